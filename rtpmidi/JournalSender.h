// SPDX-License-Identifier: MIT
// The sending side of the recovery journal: the state folded from the MIDI
// lists this side has sent (program and bank, controllers, pitch wheel,
// notes, channel and poly pressure on 16 channels; System Reset, Tune
// Request, Song Select and the sequencer's Start, Stop, Continue, Clock and
// Song Position for the system journal), and the journal written
// into each outgoing packet from it. Every journalled item carries the
// extended sequence number of the packet that last changed it; S bits come
// from those stamps, the checkpoint moves with the partner's
// acknowledgements, and items older than the checkpoint are dropped. Storage
// is fixed; nothing is allocated. Not thread-safe: the session's timer thread
// owns an instance.
#ifndef ORV_JOURNAL_SENDER_H
#define ORV_JOURNAL_SENDER_H

#include <stddef.h>
#include <stdint.h>

// A NoteOn sent less than this many clock units (100 us each) before the
// packet being built is still worth sounding on repair (Y bit set).
constexpr uint32_t JOURNAL_SENDER_RECENT = 500;
constexpr size_t JOURNAL_SENDER_CHANNELS = 16;

// One journalled item: when Stamp is 0 the item is absent. Order ranks the
// commands folded (oldest first within a list of logs).
struct TSenderItem {
  uint32_t Stamp;
  uint32_t Order;
  uint8_t Value;
};

// Note states in TSenderNote::Kind.
constexpr uint8_t JOURNAL_SENDER_NOTE_NONE = 0;
constexpr uint8_t JOURNAL_SENDER_NOTE_ON = 1;   // a note log
constexpr uint8_t JOURNAL_SENDER_NOTE_OFF = 2;  // an OFFBITS bit

struct TSenderNote {
  uint8_t Kind;
  uint8_t Velocity;
  bool Sounding;  // ended only by a NoteOff, CC 120/123-127 or a reset
  uint32_t Stamp;
  uint32_t Order;
  uint32_t Timestamp;  // RTP timestamp of the NoteOn's packet
};

struct TSenderChannel {
  // Chapter P (Stamp of Program). Bank fields as they go on the wire.
  TSenderItem Program;
  bool BankB;
  uint8_t BankMsb;
  uint8_t BankLsb;
  bool BankX;
  // The bank select waiting for the next program change.
  bool PendingMsbValid;
  uint8_t PendingMsb;
  uint8_t PendingLsb;
  bool PendingX;  // a CC 121 came after the pending CC 0
  // Chapter C: one value or count tool log per controller (Value is the
  // value, or the count of commands for IsCountedController's, kept since
  // the session started), and a toggle tool log per pedal (CC_FIRST_PEDAL
  // to CC_LAST_PEDAL) whose Value is the count of its on/off changes since
  // the session or the last Reset State began, CC 121 included; PedalDown
  // is each pedal's state.
  TSenderItem Controller[128];
  uint8_t Count[128];
  TSenderItem Toggle[128];
  bool PedalDown[128];
  // Chapter W: Value is FIRST, Second is SECOND.
  TSenderItem Wheel;
  uint8_t WheelSecond;
  TSenderNote Notes[128];
  TSenderItem ChannelPressure;  // chapter T
  TSenderItem Poly[128];        // chapter A
  bool PolyX[128];
};

// The system journal's state. Chapter D: Reset and Tune hold the counts of
// System Reset and Tune Request (modulo 128, over the whole session: they go
// on when the items are dropped), Song the last Song Select. Chapter Q
// (Sequencer the stamp of its last change): Running after Start or
// Continue, Position the song position in MIDI clocks (19 bits), Reached
// once a Clock played it (the next Clock moves on). The undefined system
// commands (F4, F5, F9, FD) and Active Sensing are not journalled.
struct TSenderSystem {
  TSenderItem Reset;
  TSenderItem Tune;
  TSenderItem Song;
  uint32_t Sequencer;
  bool Running;
  bool Reached;
  uint32_t Position;
};

class CJournalSender {
 public:
  CJournalSender();

  // Forgets everything: a new session starts. The next packet built becomes
  // the checkpoint (empty history). Timer thread; never blocks.
  void Reset();

  // Writes into out (capacity octets) the recovery journal for the packet
  // numbered seq whose RTP timestamp is timestamp (session clock, units of
  // 100 us), from the state folded from the packets before it. Returns the
  // journal's length (>= 3), or 0 only when capacity < 3. When the whole
  // journal does not fit, the oldest items are given up for good: the
  // checkpoint moves past the oldest packet stamped on an item until the rest
  // fits; at worst the 3-octet empty journal with checkpoint seq. Never writes
  // past capacity. The journal holds at most maxChannels channel journals
  // (1 to 16): the oldest items are given up in the same way until no more
  // channels are left; under a cap below 16 the system journal counts as
  // one of them. Timer thread; never blocks.
  size_t Build(uint16_t seq, uint32_t timestamp, uint8_t* out, size_t capacity,
               size_t maxChannels = JOURNAL_SENDER_CHANNELS);

  // Folds the MIDI list of the packet numbered seq (sent with timestamp),
  // exactly as it went on the wire (a delta time before every command), into
  // the state. Any octets are safe: nothing is read past length. Timer
  // thread; never blocks.
  void Fold(uint16_t seq, uint32_t timestamp, const uint8_t* list, size_t length);

  // The partner reported seq as the highest packet it received: every item
  // stamped at or before it is dropped and the checkpoint becomes seq + 1. A
  // value older than a previous acknowledgement or newer than the last packet
  // folded is ignored. Timer thread; never blocks.
  void Acknowledged(uint16_t seq);

  // Nothing left to journal. Timer thread; never blocks.
  bool Empty() const;

  // The checkpoint of the last journal built (16 bits as sent). Timer
  // thread; never blocks.
  uint16_t Checkpoint() const { return static_cast<uint16_t>(CheckpointSeq); }

 private:
  uint32_t Extend(uint16_t seq) const;
  void Apply(const uint8_t* message, size_t length, uint32_t stamp, uint32_t timestamp);
  void ApplySystem(const uint8_t* message, size_t length, uint32_t stamp);
  void ApplySequencer(uint8_t status, uint32_t position, uint32_t stamp);
  size_t SystemSize() const;
  size_t WriteSystem(uint32_t previous, uint8_t* out) const;
  void ApplyControl(TSenderChannel* channel, uint8_t number, uint8_t value, uint32_t stamp);
  void ResetControllers(TSenderChannel* channel, uint32_t stamp);
  void SetPedal(TSenderChannel* channel, uint8_t number, bool down, uint32_t stamp);
  void EndNotes(TSenderChannel* channel, uint32_t stamp);
  void DropBefore(uint32_t threshold);
  uint32_t OldestStamp() const;
  size_t ChannelSize(const TSenderChannel& channel) const;
  size_t WriteChannel(uint8_t number, const TSenderChannel& channel, uint32_t previous,
                      uint32_t timestamp, uint8_t* out) const;

  TSenderChannel Channels[JOURNAL_SENDER_CHANNELS];
  TSenderSystem System;
  // Each channel journal's size as last measured, and the channels changed
  // since (bit c: channel c), which Build measures again.
  static constexpr uint16_t ALL_CHANNELS = 0xFFFF;
  uint16_t ChannelSizes[JOURNAL_SENDER_CHANNELS];
  uint16_t Changed;
  bool Started;     // a packet was built or folded since Reset
  bool Folded;      // a packet was folded since Reset
  uint32_t Latest;  // highest extended sequence number seen
  uint32_t LastFolded;
  bool Acked;
  uint32_t LastAck;
  uint32_t CheckpointSeq;  // extended
  uint32_t NextOrder;
};

#endif
