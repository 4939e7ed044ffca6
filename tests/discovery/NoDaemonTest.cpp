// SPDX-License-Identifier: MIT
// No mDNS daemon (tests/fixtures/avahi.sh run-nodaemon: a system bus without
// it): discovery says it is unavailable, and everything else works as
// without discovery.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "discovery/Discovery.h"
#include "engine/RTEngine.h"
#include "tests/common/TestUtil.h"

TEST(NoDaemon, DiscoveryIsUnavailableAndHarmless) {
  CDiscovery d;
  d.Start();  // may succeed (waiting for a daemon) or not; neither is an error
  EXPECT_FALSE(d.Available());
  EXPECT_EQ(d.Advertise(0, "Studio", DISCOVERY_MODE_RTPMIDI, 5004, ""), 0);
  EXPECT_EQ(d.AdvertisedName(0), "");
  TFOUND_PEER peers[4];
  EXPECT_EQ(d.FoundPeers(peers, 4), 0);
  uint32_t address = 0;
  const auto start = std::chrono::steady_clock::now();
  const int result = d.ResolveHost("studio.local", 1000, &address);
  EXPECT_TRUE(result == RESOLVE_NOT_FOUND || result == RESOLVE_TIMEOUT) << result;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  d.Withdraw(0);
  d.Stop();
}

TEST(NoDaemon, SessionsConnectAsBefore) {
  CDiscovery d;
  d.Start();
  CRTEngine engine;
  engine.SetDiscovery(&d);
  const uint16_t portA = FindFreeUdpPort(true, true);
  const uint16_t portB = FindFreeUdpPort(true, true);
  ASSERT_EQ(engine.AddSession("Initiator", "", portA, SESSION_MODE_RTPMIDI), 0);
  ASSERT_EQ(engine.AddSession("Listener", "", portB, SESSION_MODE_RTPMIDI), 0);
  ASSERT_EQ(engine.AddPeerEntry("to listener", 0, portB, false), 0);
  engine.SetPeerHostName(0, "localhost");
  ASSERT_EQ(engine.AddPeerEntry("to initiator", 0x7F000001, portA, true), 0);
  ASSERT_EQ(engine.ConnectSessionToPeer(1, 1), 0);
  ASSERT_EQ(engine.ConnectSessionToPeer(0, 0), 0);
  EXPECT_EQ(engine.Directory[0].IPAddress, 0x7F000001u);
  ASSERT_EQ(engine.StartEngine(), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return engine.SessionStatus(0) == SESSION_STATUS_OPEN && engine.SessionStatus(1) == 3;
      },
      5000));
  engine.StopEngine();
  engine.SetDiscovery(nullptr);
}
