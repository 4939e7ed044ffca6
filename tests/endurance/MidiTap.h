// SPDX-License-Identifier: MIT
// Stand-ins for a session's virtual ports, used by the endurance tests and
// the benchmarks where JACK is not wanted (sanitizer builds, two engines in
// one process, a peer process without ports). Both ends go through the
// engine's own MIDI path:
//  - CMidiTap::Send puts the message into the slot exactly where a virtual
//    input puts it (CRTEngine::SendMIDI: checked, queued in the slot's input
//    ring, handed to the handler by the next tick);
//  - Attach makes the tap the slot's output hook: it receives every message
//    the engine's receive path writes to the slot's virtual output (NetUMP
//    already converted back to MIDI 1.0, SysEx reassembled), checks it
//    against the test message formats below and stores it in a ring that the
//    test thread drains.
#ifndef ORV_MIDITAP_H
#define ORV_MIDITAP_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

class CRTEngine;

// Test messages carry an identifier so that loss, order, duplicates and
// corruption can be told apart.
//  - note-on: channel, note and velocity (1..127) encode id < NoteIdLimit
//  - SysEx: F0 7D, id in three 7-bit bytes, then (id + k) & 0x7F, ..., F7
const uint32_t NoteIdLimit = 16u * 128u * 127u;
std::vector<uint8_t> NoteFor(uint32_t id);
std::vector<uint8_t> SysExFor(uint32_t id, size_t size);  // size >= 6

// Other channel messages are told apart from garbage too: the receive path
// writes note-offs of its own (a session that ends, repair after a loss) and
// the state tests send every kind of channel message.
//  - TapNoteOff: 8n kk vv, or 9n kk 00;
//  - TapChannel: any other complete channel voice message (An, Bn, Cn, Dn,
//    En with their data bytes).
enum TTapKind : uint8_t {
  TapForeign = 0,
  TapNote = 1,
  TapSysEx = 2,
  TapNoteOff = 3,
  TapChannel = 4
};
// Kind of a received message; id is set for TapNote and TapSysEx. A message
// that is none of these formats is TapForeign.
TTapKind DecodeTestMessage(const uint8_t* data, size_t length, uint32_t* id);

struct TTapRecord {
  double TimeUs;  // CLOCK_MONOTONIC, when the callback ran
  uint32_t Id;
  uint32_t Length;  // bytes of the MIDI 1.0 message
  TTapKind Kind;
  // The message's first bytes: the whole of any channel message.
  uint8_t Data[3];
};

class CMidiTap {
 public:
  // Any thread. Nothing is attached until Attach.
  CMidiTap(CRTEngine& engine, int slot, size_t capacity = 1 << 16);
  // Test thread; takes the tap out of the slot (waits for a tick in progress).
  ~CMidiTap();
  CMidiTap(const CMidiTap&) = delete;
  CMidiTap& operator=(const CMidiTap&) = delete;

  // Test thread. Makes the tap the slot's output hook, which it stays across
  // reconnections. false when the slot has no handler (not connected).
  bool Attach();
  // The slot's input, through CRTEngine::SendMIDI: one thread only, and not
  // on a tap that echoes (its echoes are the slot's input; Send then refuses).
  // false when the message was not queued (malformed, too long for the
  // transport, session not connected, input ring full). A queued message
  // that the handler cannot take at the next tick (session not open) is
  // dropped and counted in the slot's InputDropped, as from a virtual input.
  bool Send(const uint8_t* message, size_t length);
  bool Send(const std::vector<uint8_t>& m) { return Send(m.data(), m.size()); }

  // Test thread: moves every record received so far to the end of out.
  size_t Drain(std::vector<TTapRecord>* out);

  // CRTEngine::SessionStatus of the slot; -1 without handler.
  int Status();
  // CRTEngine::TakeConnectionLost of the slot.
  bool ConnectionLost();

  // When set (before Attach), every test message received is sent back into
  // the slot's input from the hook, on the timer thread (the slot's only
  // input producer then): the echo leaves at the next tick.
  bool Echo = false;
  // Records lost because the test did not drain in time (a harness fault).
  std::atomic<uint64_t> Overflows{0};
  std::atomic<uint64_t> EchoRefused{0};

 private:
  static void OnOutput(void* context, unsigned int slot, const uint8_t* data, size_t length);
  void Deliver(const uint8_t* data, size_t length);

  CRTEngine& Engine;
  int Slot;
  std::vector<TTapRecord> Ring;
  std::atomic<size_t> WriteIndex{0};  // timer thread only
  std::atomic<size_t> ReadIndex{0};   // test thread only
};

// Test thread. Sends a probe note (firstId) through tap until it comes back
// (a session may need a moment after it reports itself open), then count notes
// with the ids after it, and checks that exactly those come back, in order.
// "" on success, else what went wrong.
std::string CheckEchoes(CMidiTap& tap, uint32_t firstId, int count, int timeoutMs);

#endif
