// Handler-level stand-ins for a session's virtual ports, used by the
// endurance tests and the benchmarks where JACK is not wanted (sanitizer
// builds, two engines in one process, a peer process without ports).
//
// CMidiTap::Send does what the MIDI input path does (VirtualMIDITask: an
// RTP-MIDI block 00 + message, or the message converted to UMPs) under the
// slot's lock. Attach replaces the handler's receive callback with one that
// does what the engine's receive path does (RTP-MIDI bytes as delivered;
// NetUMP converted back to MIDI 1.0 with SysEx reassembly) but stores each
// message, checked against the test message formats below, in a ring that
// the test thread drains.
#ifndef ORV_MIDITAP_H
#define ORV_MIDITAP_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "ump/UMPTranscode.h"

class CRTEngine;

// Test messages carry an identifier so that loss, order, duplicates and
// corruption can be told apart.
//  - note-on: channel, note and velocity (1..127) encode id < NoteIdLimit
//  - SysEx: F0 7D, id in three 7-bit bytes, then (id + k) & 0x7F, ..., F7
const uint32_t NoteIdLimit = 16u * 128u * 127u;
std::vector<uint8_t> NoteFor(uint32_t id);
std::vector<uint8_t> SysExFor(uint32_t id, size_t size);  // size >= 6

enum TTapKind : uint8_t { TapForeign = 0, TapNote = 1, TapSysEx = 2 };
// Kind of a received message; id is set for TapNote and TapSysEx. A message
// that is not exactly one of the two formats is TapForeign.
TTapKind DecodeTestMessage(const uint8_t* data, size_t length, uint32_t* id);

struct TTapRecord {
  double TimeUs;    // CLOCK_MONOTONIC, when the callback ran
  uint32_t Id;
  uint32_t Length;  // bytes of the MIDI 1.0 message
  TTapKind Kind;
};

class CMidiTap {
 public:
  // Any thread. Nothing is attached until Attach.
  CMidiTap(CRTEngine& engine, int slot, size_t capacity = 1 << 16);
  // Test thread; gives the engine's own callback back to the handler.
  ~CMidiTap();
  CMidiTap(const CMidiTap&) = delete;
  CMidiTap& operator=(const CMidiTap&) = delete;

  // Test thread, takes the slot lock. Gives the slot's current handler this
  // tap's callback; call it again after a reconnection (the slot then has a
  // new handler). false when the slot has no handler.
  bool Attach();
  // Test thread, takes the slot lock. false when the message was not queued
  // (session not connected, handler refused it, or for NetUMP any of its UMPs).
  bool Send(const uint8_t* message, size_t length);
  bool Send(const std::vector<uint8_t>& m) { return Send(m.data(), m.size()); }

  // Test thread: moves every record received so far to the end of out.
  size_t Drain(std::vector<TTapRecord>* out);

  // Status code of the slot's handler under its lock; -1 without handler.
  int Status();
  // The handler's one-shot loss report, read under the slot lock.
  bool ConnectionLost();

  // When set (before Attach), every test message received is sent back.
  bool Echo = false;
  // Records lost because the test did not drain in time (a harness fault).
  std::atomic<uint64_t> Overflows{0};
  std::atomic<uint64_t> EchoRefused{0};

 private:
  static void OnRTP(void* context, unsigned int length, unsigned char* data, unsigned int ts);
  static void OnUMP(void* context, unsigned int* ump);
  void Deliver(const uint8_t* data, size_t length);
  void DetachLocked();

  CRTEngine& Engine;
  int Slot;
  void* Attached = nullptr;  // the handler whose callback is ours
  std::vector<TTapRecord> Ring;
  std::atomic<size_t> WriteIndex{0};  // timer thread only
  std::atomic<size_t> ReadIndex{0};   // test thread only
  TUMP_SYSEX_STATE SysExState = {};   // timer thread only
};

// Test thread. Sends a probe note (firstId) through tap until it comes back
// (a session may need a moment after it reports itself open), then count notes
// with the ids after it, and checks that exactly those come back, in order.
// "" on success, else what went wrong.
std::string CheckEchoes(CMidiTap& tap, uint32_t firstId, int count, int timeoutMs);

#endif
