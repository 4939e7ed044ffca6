// SPDX-License-Identifier: MIT
// A session that ends releases what its peer left sounding: two engines in
// this process, A inviting B, A plays notes to B and leaves some held (one
// re-struck, others released with 8n or with 9n velocity 0, a sustain pedal
// held in some cases). However the session ends on B's side or on A's, B's
// output then receives exactly one NoteOff (8n kk 40) per held note, channels
// then notes ascending, and a CC 64 value 0 where the pedal is down, and
// nothing else, then or later. A, which received nothing, writes nothing.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/common/TestUtil.h"
#include "tests/endurance/EnduranceSupport.h"
#include "tests/endurance/MidiTap.h"

namespace {

enum TEnd { LocalDisconnect, LocalDisable, LocalStop, LocalDeletePeer, PeerSaysGoodbye };

struct TEndCase {
  const char* Name;
  uint32_t Mode;
  TEnd End;
  bool Sustain;
};

const TEndCase Cases[] = {
    {"RTPMIDI_Disconnect", SESSION_MODE_RTPMIDI, LocalDisconnect, false},
    {"RTPMIDI_DisableWithSustain", SESSION_MODE_RTPMIDI, LocalDisable, true},
    {"RTPMIDI_StopEngine", SESSION_MODE_RTPMIDI, LocalStop, false},
    {"RTPMIDI_DeletePeerEntry", SESSION_MODE_RTPMIDI, LocalDeletePeer, false},
    {"RTPMIDI_PeerSaysGoodbye", SESSION_MODE_RTPMIDI, PeerSaysGoodbye, true},
    {"NetUMP_PeerSaysGoodbye", SESSION_MODE_NETUMP, PeerSaysGoodbye, false},
    {"NetUMP_DisconnectWithSustain", SESSION_MODE_NETUMP, LocalDisconnect, true},
    {"NetUMP_StopEngine", SESSION_MODE_NETUMP, LocalStop, false},
};

void PrintTo(const TEndCase& c, std::ostream* os) {
  *os << c.Name;
}

class endurance_SessionEnd : public testing::TestWithParam<TEndCase> {};

TEST_P(endurance_SessionEnd, HeldNotesAreReleasedOnce) {
  const TEndCase& c = GetParam();
  uint16_t portA = FindFreeUdpPort(true, true), portB = FindFreeUdpPort(true, true);
  CRTEngine a, b;
  int slotA = AddConnectedSession(a, "endA", portA, portB, c.Mode, true);
  int slotB = AddConnectedSession(b, "endB", portB, portA, c.Mode, false);
  ASSERT_GE(slotA, 0);
  ASSERT_GE(slotB, 0);
  // DisableSession ends only an enabled session: B is enabled without
  // virtual ports, the tap standing in for them.
  if (c.End == LocalDisable) b.Sessions[slotB].Enabled = true;
  CMidiTap tapA(a, slotA), tapB(b, slotB);
  ASSERT_TRUE(tapA.Attach() && tapB.Attach());
  ASSERT_EQ(a.StartEngine(), 0);
  ASSERT_EQ(b.StartEngine(), 0);
  ASSERT_TRUE(WaitFor([&] { return tapA.Status() == 3 && tapB.Status() == 3; }, 10000))
      << tapA.Status() << " " << tapB.Status();

  // A probe controller until one arrives: the session carries MIDI.
  std::vector<TTapRecord> got;
  bool through = false;
  for (int i = 0; i < 100 && !through; i++) {
    tapA.Send(Bytes("BF 77 01"));
    SystemSleepMillis(30);
    tapB.Drain(&got);
    for (const TTapRecord& r : got) through = through || r.Data[0] == 0xBF;
  }
  ASSERT_TRUE(through);

  std::vector<TBytes> played = {
      Bytes("90 3E 50"), Bytes("90 3C 40"), Bytes("95 28 7F"), Bytes("90 3C 60"),  // 60 re-struck
      Bytes("90 40 30"), Bytes("80 40 00"),                                        // 64 released
      Bytes("92 41 30"), Bytes("92 41 00"),  // released by a note-on with velocity 0
      Bytes("B0 07 64"), Bytes("B5 40 00"),  // pedal up on channel 5
      Bytes("E0 00 50")};
  if (c.Sustain) played.push_back(Bytes("B2 40 7F"));  // pedal down on channel 2
  for (const TBytes& m : played) ASSERT_TRUE(tapA.Send(m)) << Hex(m);
  got.clear();
  ASSERT_TRUE(WaitFor(
      [&] {
        tapB.Drain(&got);
        size_t n = 0;
        for (const TTapRecord& r : got) n += r.Data[0] != 0xBF;
        return n >= played.size();
      },
      5000))
      << got.size();
  std::vector<std::string> heard;
  for (const TTapRecord& r : got)  // a late copy of the probe aside
    if (r.Data[0] != 0xBF) heard.push_back(Hex(r.Data, r.Length < 3 ? r.Length : 3));
  std::vector<std::string> sent;
  for (const TBytes& m : played) sent.push_back(Hex(m));
  ASSERT_EQ(heard, sent);
  got.clear();
  tapA.Drain(&got);
  got.clear();

  switch (c.End) {
    case LocalDisconnect:
      EXPECT_EQ(b.DisconnectSessionFromPeer(static_cast<unsigned int>(slotB)), 0);
      break;
    case LocalDisable:
      EXPECT_EQ(b.DisableSession(slotB), 0);
      break;
    case LocalStop:
      b.StopEngine();
      break;
    case LocalDeletePeer:
      EXPECT_EQ(b.DeletePeerEntry(b.Sessions[slotB].PeerIndex), 0);
      break;
    case PeerSaysGoodbye:
      EXPECT_EQ(a.DisconnectSessionFromPeer(static_cast<unsigned int>(slotA)), 0);
      break;
  }
  // Also long enough for the status to leave "open" on B after a goodbye,
  // and for any second release to show.
  SleepMs(c.End == PeerSaysGoodbye ? 1500 : 500);
  tapB.Drain(&got);
  std::vector<std::string> offs, others;
  for (const TTapRecord& r : got) {
    std::string m = Hex(r.Data, r.Length < 3 ? r.Length : 3);
    (r.Kind == TapNoteOff ? offs : others).push_back(m);
  }
  const std::vector<std::string> expectedOffs = {"80 3C 40", "80 3E 40", "85 28 40"};
  EXPECT_EQ(offs, expectedOffs);
  EXPECT_EQ(others, c.Sustain ? std::vector<std::string>{"B2 40 00"} : std::vector<std::string>{});
  got.clear();
  tapA.Drain(&got);
  EXPECT_EQ(got.size(), 0u) << "A, which received no notes, wrote to its output";
  if (c.End == PeerSaysGoodbye) {
    EXPECT_NE(tapB.Status(), 3);
  }
  a.StopEngine();
  b.StopEngine();
  got.clear();
  tapB.Drain(&got);
  EXPECT_EQ(got.size(), 0u) << "released again when the engine stopped";
}

INSTANTIATE_TEST_SUITE_P(Ends, endurance_SessionEnd, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<TEndCase>& p) {
                           return std::string(p.param.Name);
                         });

}  // namespace
