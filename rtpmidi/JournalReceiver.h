// SPDX-License-Identifier: MIT
// The receiving side of the recovery journal: what this side has played on
// each of the 16 channels (notes, controllers, program and bank, pitch wheel,
// channel and poly pressure) and of the system commands (resets, tune
// requests, song and sequencer), and the MIDI 1.0 messages that bring the
// output back to a received journal's state after packets were lost: at most
// one repair per note, controller tool and channel state of each channel a
// journal names (a counted controller repeated as often as it was lost, a
// pedal lifted and pressed again), within a budget of messages. Storage is
// fixed; nothing is allocated. Not thread-safe: one thread owns an instance.
#ifndef ORV_JOURNAL_RECEIVER_H
#define ORV_JOURNAL_RECEIVER_H

#include <stddef.h>
#include <stdint.h>

#include <bitset>

#include "rtpmidi/RecoveryJournal.h"

// Receives one complete MIDI 1.0 message produced by a repair.
typedef void (*TRepairSink)(void* context, const uint8_t* message, size_t length);

constexpr size_t JOURNAL_RECEIVER_CHANNELS = 16;
constexpr uint16_t JOURNAL_RECEIVER_BEND_CENTRE = 0x2000;
// Velocity of the NoteOffs the repairs send (the MIDI default release).
constexpr uint8_t JOURNAL_RECEIVER_RELEASE_VELOCITY = 0x40;

// What this side has played on one channel.
struct TReceiverChannel {
  uint8_t Velocity[128];    // 0: the note is not sounding
  uint32_t NoteOnSeq[128];  // extended sequence number of the note's last NoteOn
  uint8_t Controller[128];
  bool ControllerKnown[128];
  // Per controller, as a sender's chapter C counts them (modulo 64): the
  // commands played since the session began (count tool), and the changes
  // between off (0 to 63) and on (64 to 127) since it or the last Reset
  // State began, CC 121 included (toggle tool). A toggle count is odd while
  // the controller is on: it starts at 1 for those whose CC 121 value is on.
  uint8_t ControllerCount[128];
  uint8_t ToggleCount[128];
  uint8_t Program;
  bool ProgramKnown;
  // The bank select the next program change takes: a CC 0, and the last
  // CC 32 after it (0 when none), as the journal's chapter P counts them.
  uint8_t BankMsb;
  bool BankMsbKnown;
  uint8_t BankLsb;
  bool BankLsbKnown;
  // The bank the last program change took (known: a CC 0 came before it).
  uint8_t ProgramBankMsb;
  uint8_t ProgramBankLsb;
  bool ProgramBankKnown;
  uint16_t PitchWheel;  // 14 bits
  uint8_t ChannelPressure;
  uint8_t PolyPressure[128];
};

// What this side has played of the system commands the system journal
// follows: the counts of System Reset and Tune Request (modulo 128, over the
// whole session), the last Song Select, and the sequencer: Running after
// Start or Continue, Position the song position in MIDI clocks (19 bits),
// Reached once a Clock played it (the next Clock moves on).
struct TReceiverSystem {
  uint8_t ResetCount;
  uint8_t TuneCount;
  uint8_t Song;
  bool SongKnown;
  bool Running;
  bool Reached;
  uint32_t Position;
};

class CJournalReceiver {
 public:
  CJournalReceiver();

  // Records one complete MIDI 1.0 message that was delivered to the output;
  // extendedSeq is the extended sequence number of the packet it came in.
  // Note on/off (a NoteOn of velocity 0 is an off), control change (CC 120
  // and 123 to 127 end every note of the channel, CC 121 resets the
  // controllers), program change, pitch bend, channel and poly pressure, and
  // System Reset or a Reset State SysEx (GM/GM2/DLS on or off: forgets
  // everything but the controllers' command counts and the counts of System
  // Reset and Tune Request), Tune Request, Song Select, Song Position, Clock,
  // Start, Continue and Stop. Anything else is ignored. Timer thread (the one
  // decoding the session's packets); never blocks.
  void Played(const uint8_t* message, size_t length, uint32_t extendedSeq);

  // Sends through sink the messages that bring the output to the state that
  // journal describes, and records them as played. singleLoss: exactly one
  // packet was lost, so structures whose S bit is set (and OFFBITS with B
  // set) are skipped; otherwise everything is examined. packetSeq: the
  // extended sequence number of the packet that carried the journal (0: the
  // one after the last message played); the repairs are stamped one before
  // it. The system journal comes first. Chapter D: a System Reset count that
  // differs from ResetCount tells of a lost reset: every note sounding is
  // ended and the sustain pedal lifted (as Uncovered), then System Reset is
  // sent and played (outside the budget); a Tune Request count that differs
  // sends one Tune Request; a Song Select that differs is sent. Chapter Q:
  // the sender stopped and this side runs: Stop; the sender runs and this
  // side does not: Song Position (the sixteenth at or before the sender's
  // next clock) when that is nearer to the sender's than this side's
  // position, then Continue; both stopped: the same Song Position. Both
  // running, nothing (no Clocks are sent to catch up). Each channel is
  // repaired once, in it each note (OFFBITS and note logs together: a NoteOff
  // and a NoteOn at most), each controller by each chapter C tool, each poly
  // pressure once: the first item that names it counts, any later one is
  // skipped; program (with its bank select), pitch wheel and channel pressure
  // at most once each. Chapter C: a value log sets the value; a count log
  // repeats the controller as many times as its count is ahead of
  // ControllerCount (what the command does, such as ending the notes or
  // resetting the controllers, is recorded); a toggle log ahead of
  // ToggleCount sets the controller on (127) or off (0) as the parity of its
  // count says, or, when the pedal is on at both ends, lifts and presses it
  // again, so that what it held ends as it did at the sender. A note log for
  // a note sounding at the same velocity whose NoteOn was played before the
  // journal's checkpoint tells of a NoteOn struck again: NoteOff, then NoteOn
  // (Y set). Every message counts against the budget (SetRepairBudget); when
  // it runs out the repair stops there, and every note sounding is ended (as
  // Uncovered, not counted), so that no note the sender ended keeps sounding.
  // false then, true when the repair was whole. Timer thread; never blocks
  // (the sink must not either).
  bool Repair(const TRecoveryJournal& journal, bool singleLoss, TRepairSink sink, void* context,
              uint32_t packetSeq = 0);

  // How many messages the repairs may still send (none set: no limit).
  // Timer thread; never blocks.
  void SetRepairBudget(uint32_t messages) { RepairsLeft = messages; }
  uint32_t RepairBudget() const { return RepairsLeft; }

  // The journal does not cover the loss, or cannot be read: sends a NoteOff
  // for every sounding note, channels and notes ascending, and on each
  // channel whose sustain pedal is down then lifts it (CC 64 0), and records
  // them (outside the budget: at most one per note and channel). Timer
  // thread; never blocks.
  void Uncovered(TRepairSink sink, void* context);

  // The session ends: the same messages as Uncovered. Timer thread; never
  // blocks.
  void ReleaseAll(TRepairSink sink, void* context);

  // Forgets everything played. Timer thread; never blocks.
  void Reset();

  // The state of channel (0 to 15). Timer thread; never blocks.
  const TReceiverChannel& Channel(uint8_t channel) const { return Channels[channel & 0x0F]; }

  // The system commands' state. Timer thread; never blocks.
  const TReceiverSystem& System() const { return SystemState; }

 private:
  // What one channel's repair has already taken: the first item that names
  // a note, a controller or a poly pressure.
  struct TRepaired {
    std::bitset<128> Notes;
    std::bitset<128> Controllers;  // by a value log
    std::bitset<128> Toggles;
    std::bitset<128> Counts;
    std::bitset<128> PolyPressures;
  };

  void Emit(TRepairSink sink, void* context, const uint8_t* message, size_t length);
  void Release(TRepairSink sink, void* context, const uint8_t* message, size_t length);
  void RepairChannel(const TChannelJournal& journal, bool singleLoss, TRepairSink sink,
                     void* context);
  void RepairProgram(const TChannelJournal& journal, TRepairSink sink, void* context);
  void RepairControllers(const TChannelJournal& journal, bool singleLoss, TRepaired* taken,
                         TRepairSink sink, void* context);
  void RepairNotes(const TChannelJournal& journal, bool singleLoss, TRepaired* taken,
                   TRepairSink sink, void* context);
  void RepairPolyPressure(const TChannelJournal& journal, bool singleLoss, TRepaired* taken,
                          TRepairSink sink, void* context);
  void RepairCount(uint8_t channel, uint8_t number, uint8_t count, TRepairSink sink, void* context);
  void RepairToggle(uint8_t channel, uint8_t number, uint8_t count, TRepairSink sink,
                    void* context);
  void PlayedSystem(const uint8_t* message, size_t length);
  void RepairSystem(const TRecoveryJournal& journal, bool singleLoss, TRepairSink sink,
                    void* context);
  void RepairReset(uint8_t count, TRepairSink sink, void* context);
  void RepairSequencer(const TJournalChapterQ& q, TRepairSink sink, void* context);
  void EndNotes(TReceiverChannel* channel);
  void Control(TReceiverChannel* channel, uint8_t number, uint8_t value);
  void SetController(TReceiverChannel* channel, uint8_t number, uint8_t value);
  void ResetControllers(TReceiverChannel* channel);

  TReceiverChannel Channels[JOURNAL_RECEIVER_CHANNELS];
  TReceiverSystem SystemState;
  uint32_t LastSeq;        // of the last message played; stamps the repairs' NoteOns
  uint32_t CheckpointSeq;  // the checkpoint of the journal repaired from, extended
  uint32_t RepairsLeft;
  bool BudgetSpent;  // the current repair wanted more than RepairsLeft
};

#endif
