// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/common/TestUtil.h"

TEST(EngineLifecycle, StartThenStopAtOnce) {
  // No session exists here, so the timer thread starts and stops with nothing to drive.
  CRTEngine e;
  ASSERT_EQ(e.StartEngine(), 0);
  ASSERT_NE(e.TimerThread, nullptr);
  double t0 = NowMs();
  e.StopEngine();
  EXPECT_LT(NowMs() - t0, 500.0);
  EXPECT_EQ(e.TimerThread, nullptr);
  e.StopEngine();  // twice is harmless
  EXPECT_EQ(e.TimerThread, nullptr);
}

TEST(EngineLifecycle, StopOnNeverStartedEngine) {
  CRTEngine e;
  ASSERT_EQ(e.AddSession("A", "", 5004, 0), 0);
  e.StopEngine();
  // Stopping leaves the session table alone, even when there was no timer thread to end.
  EXPECT_TRUE(e.Sessions[0].InUse);
}

TEST(EngineLifecycle, TickWithNothingConnectedOnlyScans) {
  CRTEngine e;
  ASSERT_EQ(e.AddSession("A", "", 5004, 0), 0);
  // The ticks run on the test's own thread, as StartEngine is not called.
  for (int i = 0; i < 1000; i++) e.MMTimerTask();
  EXPECT_FALSE(e.Sessions[0].Connected);
  EXPECT_FALSE(e.ConfigurationChanged == false);  // only AddSession changed it
}

TEST(EngineLifecycle, DisconnectCodes) {
  CRTEngine e;
  EXPECT_EQ(e.DisconnectSessionFromPeer(16), ENGINE_NO_SUCH_SESSION);
  EXPECT_EQ(e.DisconnectSessionFromPeer(0), ENGINE_NO_SUCH_SESSION);  // free slot
  ASSERT_EQ(e.AddSession("A", "", 5004, 0), 0);
  // Set by hand, the index refers to a peer without a connection; the refused disconnect must keep
  // it.
  e.Sessions[0].PeerIndex = 4;
  // AddSession raised this flag, so it is cleared to show that the refusal does not raise it
  // again.
  e.ConfigurationChanged = false;
  EXPECT_EQ(e.DisconnectSessionFromPeer(0), ENGINE_NOT_CONNECTED);
  EXPECT_EQ(e.Sessions[0].PeerIndex, 4);
  EXPECT_FALSE(e.ConfigurationChanged);
}
