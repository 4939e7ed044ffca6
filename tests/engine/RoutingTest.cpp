// SPDX-License-Identifier: MIT
// What the MIDI input path lets through to the transports, and the queue that
// takes it from the MIDI thread to the tick without a lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/RTEngine.h"
#include "tests/common/TestUtil.h"

namespace {

TEST(Routing, WellFormedMessages) {
  struct {
    const char* bytes;
    bool wellFormed;
  } cases[] = {
      // clang-format off
      {"90 3C 40", true},        {"80 3C 00", true},     {"A0 3C 10", true},
      {"B0 07 64", true},        {"C0 05", true},        {"D0 40", true},
      {"E0 00 40", true},        {"F1 23", true},        {"F2 10 20", true},
      {"F3 05", true},           {"F6", true},           {"F8", true},
      {"F9", true},              {"FE", true},           {"FF", true},
      {"F0 F7", true},           {"F0 7E 01 02 F7", true},
      {"3E 41", false},          // no status byte
      {"00", false},             {"90", false},          {"90 3C", false},
      {"90 3C 40 3E", false},    // running status inside one message
      {"C0", false},             {"C0 05 06", false},    {"90 3C 80", false},
      {"B0 FF 00", false},       {"E0 00 C0", false},    {"F1", false},
      {"F2 10", false},          {"F6 00", false},       {"F8 00", false},
      {"F4", false},             {"F5", false},          {"F7", false},
      {"F0", false},             {"F0 01 02", false},    {"F0 01 90 F7", false},
      {"F0 01 F8 F7", false},    {"F0 01 F7 F7", false}, {"F0 01 F7 02", false},
      // clang-format on
  };
  for (const auto& c : cases) {
    TBytes m = Bytes(c.bytes);
    EXPECT_EQ(IsWellFormedMIDIMessage(m.data(), m.size()), c.wellFormed) << c.bytes;
  }
  EXPECT_FALSE(IsWellFormedMIDIMessage(nullptr, 3));
  EXPECT_FALSE(IsWellFormedMIDIMessage(Bytes("90 3C 40").data(), 0));
}

TEST(Routing, InputIsCheckedCountedAndQueuedOnlyWhileConnected) {
  CRTEngine engine;
  TSESSION_CONTROL& s = engine.Sessions[3];
  s.Mode = SESSION_MODE_NETUMP;  // carries the longest input message
  std::vector<unsigned char> note = {0x90, 0x3C, 0x40}, bad = {0x3E, 0x41};
  // The callback's context is the slot itself.
  RtMidiCallback(0.0, &note, &s);
  RtMidiCallback(0.0, &bad, &s);
  EXPECT_TRUE(s.MIDIInput.Empty());  // not connected: goes nowhere
  EXPECT_EQ(s.MalformedInputDropped, 1u);

  s.Connected = true;  // as ConnectSessionToPeer leaves it
  RtMidiCallback(0.0, &note, &s);
  RtMidiCallback(0.0, &bad, &s);
  std::vector<unsigned char> tooLong(MAX_MIDI_INPUT_MESSAGE + 1, 0x01);
  tooLong.front() = 0xF0;
  tooLong.back() = 0xF7;
  RtMidiCallback(0.0, &tooLong, &s);
  EXPECT_EQ(s.MalformedInputDropped, 3u);
  uint8_t out[8];
  ASSERT_EQ(s.MIDIInput.Pop(out, sizeof(out)), 3u);
  EXPECT_EQ(Hex(out, 3), "90 3C 40");
  EXPECT_TRUE(s.MIDIInput.Empty());

  // Room for whole messages only: when the ring is full they are counted.
  std::vector<unsigned char> sysex(MAX_MIDI_INPUT_MESSAGE, 0x01);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  for (int i = 0; i < 10; i++) RtMidiCallback(0.0, &sysex, &s);
  EXPECT_EQ(s.InputDropped, 3u);  // 7 of 2050 bytes fit in 16383
  s.Connected = false;
}

}  // namespace
