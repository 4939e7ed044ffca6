// SPDX-License-Identifier: MIT
// A peer process that vanishes (SIGKILL: no goodbye) and comes back on the
// same ports with a new token and SSRC. This engine holds two sessions with
// the peer: one that invites it and one that waits for its invitation. Both
// must notice the loss on their own (RTP-MIDI: the initiator re-invites, the
// listener waits again; NetUMP: the watchdog), keep their connection without
// any user action, and carry MIDI again once the peer is back.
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
