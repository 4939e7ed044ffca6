// SPDX-License-Identifier: MIT
// A peer process that vanishes (SIGKILL: no goodbye) and comes back on the
// same ports with a new token and SSRC. This engine holds two sessions with
// the peer: one that invites it and one that waits for its invitation. Both
// must notice the loss on their own (RTP-MIDI: the initiator re-invites, the
// listener waits again; NetUMP: the watchdog), keep their connection without
// any user action, and carry MIDI again once the peer is back. The notes the
// peer echoed are never released by it: once the loss is reported, each
// session's output has released every one of them, exactly once.
#include <gtest/gtest.h>

#include <stdio.h>

#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/common/TestUtil.h"
#include "tests/endurance/EnduranceSupport.h"
#include "tests/endurance/MidiTap.h"

#ifndef ORV_ENDURANCE_PEER
#error ORV_ENDURANCE_PEER must name the endurance_peer program
#endif

namespace {

const int Inviting = 1, Waiting = 2, Open = 3;

// Sends a few more notes on other channels for the peer to echo and waits for
// them, so that the session holds notes on several channels.
void HoldMoreNotes(CMidiTap& tap, uint32_t channel) {
  const uint32_t first = channel * 128u * 127u + 60u * 127u;
  for (uint32_t i = 0; i < 3; i++) tap.Send(NoteFor(first + i * 127u * 2u + 9u));
  std::vector<TTapRecord> got;
  WaitFor(
      [&] {
        tap.Drain(&got);
        return got.size() >= 3;
      },
      3000);
}

// The notes the tap was given and not released, "channel:note" ascending,
// from the echoes of CheckEchoes (ids first .. first + count) and HoldMoreNotes.
std::vector<std::string> HeldBy(uint32_t first, int count, uint32_t channel) {
  std::vector<std::string> held;
  for (uint32_t id = first; id <= first + static_cast<uint32_t>(count); id++) {
    std::vector<uint8_t> m = NoteFor(id);
    std::string n = Hex({static_cast<uint8_t>(0x80 | (m[0] & 0x0F)), m[1], 0x40});
    if (held.empty() || held.back() != n) held.push_back(n);
  }
  for (uint32_t i = 0; i < 3; i++) {
    std::vector<uint8_t> m = NoteFor(channel * 128u * 127u + 60u * 127u + i * 127u * 2u + 9u);
    held.push_back(Hex({static_cast<uint8_t>(0x80 | (m[0] & 0x0F)), m[1], 0x40}));
  }
  return held;
}

// The note-offs the tap received, and how many other messages.
std::vector<std::string> NoteOffsOf(CMidiTap& tap, size_t* others) {
  std::vector<TTapRecord> got;
  tap.Drain(&got);
  std::vector<std::string> offs;
  *others = 0;
  for (const TTapRecord& r : got) {
    if (r.Kind == TapNoteOff)
      offs.push_back(Hex(r.Data, r.Length < 3 ? r.Length : 3));
    else
      (*others)++;
  }
  return offs;
}

class endurance_VanishedPeer : public testing::TestWithParam<uint32_t> {};

TEST_P(endurance_VanishedPeer, SessionsNoticeTheLossAndReopenWhenThePeerReturns) {
  const uint32_t mode = GetParam();
  // Loss detection: RTP-MIDI after four unanswered synchronisation periods
  // (1.5 s each early in a session), NetUMP after its 30 s watchdog.
  const double detectMs = mode == 0 ? 20000 : 45000;
  uint16_t ourInviter = FindFreeUdpPort(true, true), ourListener = FindFreeUdpPort(true, true);
  uint16_t peerListener = FindFreeUdpPort(true, true), peerInviter = FindFreeUdpPort(true, true);
  std::vector<std::string> args = {
      ORV_ENDURANCE_PEER, std::to_string(mode),
      std::to_string(peerListener) + ":" + std::to_string(ourInviter) + ":0",
      std::to_string(peerInviter) + ":" + std::to_string(ourListener) + ":1"};

  std::unique_ptr<CChildProcess> peer(new CChildProcess(args));
  ASSERT_EQ(peer->ReadLine(10000), "ready 0 1\n");

  CRTEngine engine;
  int inviter = AddConnectedSession(engine, "inviter", ourInviter, peerListener, mode, true);
  int listener = AddConnectedSession(engine, "listener", ourListener, peerInviter, mode, false);
  ASSERT_EQ(inviter, 0);
  ASSERT_EQ(listener, 1);
  CMidiTap inviterTap(engine, inviter), listenerTap(engine, listener);
  ASSERT_TRUE(inviterTap.Attach() && listenerTap.Attach());
  ASSERT_EQ(engine.StartEngine(), 0);

  ASSERT_TRUE(
      WaitFor([&] { return inviterTap.Status() == Open && listenerTap.Status() == Open; }, 10000))
      << inviterTap.Status() << " " << listenerTap.Status();
  EXPECT_EQ(CheckEchoes(inviterTap, 100, 20, 5000), "");
  EXPECT_EQ(CheckEchoes(listenerTap, 200, 20, 5000), "");
  HoldMoreNotes(inviterTap, 5);
  HoldMoreNotes(listenerTap, 11);

  peer->Kill();
  double killed = NowMs();
  bool inviterLost = false, listenerLost = false;
  double inviterAt = 0, listenerAt = 0;
  bool detected = WaitFor(
      [&] {
        if (!inviterLost && inviterTap.ConnectionLost()) {
          inviterLost = true;
          inviterAt = NowMs() - killed;
        }
        if (!listenerLost && listenerTap.ConnectionLost()) {
          listenerLost = true;
          listenerAt = NowMs() - killed;
        }
        return inviterLost && listenerLost;
      },
      detectMs);
  printf("loss reported after %.1f s (inviting session) and %.1f s (listening session)\n",
         inviterAt / 1000, listenerAt / 1000);
  EXPECT_TRUE(detected) << "inviter " << inviterLost << " listener " << listenerLost;
  // Every note still sounding on each output was released, channels then
  // notes ascending, once; the outputs wrote nothing else.
  SleepMs(300);
  size_t othersInviter = 0, othersListener = 0;
  EXPECT_EQ(NoteOffsOf(inviterTap, &othersInviter), HeldBy(100, 20, 5));
  EXPECT_EQ(NoteOffsOf(listenerTap, &othersListener), HeldBy(200, 20, 11));
  EXPECT_EQ(othersInviter + othersListener, 0u);
  // The inviting side invites again, the listening side waits again; both
  // stay connected to their directory entry.
  EXPECT_TRUE(WaitFor([&] { return inviterTap.Status() == Inviting; }, 3000))
      << inviterTap.Status();
  EXPECT_EQ(listenerTap.Status(), Waiting);
  EXPECT_TRUE(engine.Sessions[inviter].Connected);
  EXPECT_TRUE(engine.Sessions[listener].Connected);

  // The peer comes back on the same ports: no user action here.
  peer.reset(new CChildProcess(args));
  ASSERT_EQ(peer->ReadLine(10000), "ready 0 1\n");
  double back = NowMs();
  EXPECT_TRUE(
      WaitFor([&] { return inviterTap.Status() == Open && listenerTap.Status() == Open; }, 15000))
      << inviterTap.Status() << " " << listenerTap.Status();
  printf("both sessions open again %.1f s after the peer returned\n", (NowMs() - back) / 1000);
  EXPECT_EQ(CheckEchoes(inviterTap, 300, 50, 5000), "");
  EXPECT_EQ(CheckEchoes(listenerTap, 400, 50, 5000), "");

  peer->Stop();
  engine.StopEngine();
}

INSTANTIATE_TEST_SUITE_P(Transports, endurance_VanishedPeer, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 0 ? std::string("RTPMIDI") : std::string("NetUMP");
                         });

}  // namespace
