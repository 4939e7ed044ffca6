// SPDX-License-Identifier: MIT
// The engine with discovery, against a real mDNS daemon in the private
// namespace: sessions advertised while they listen, and sessions that
// invite a peer known by its host name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "discovery/Discovery.h"
#include "engine/RTEngine.h"
#include "tests/common/TestUtil.h"
#include "tests/mdns/MdnsTestUtil.h"

namespace {

// Drives an engine whose sessions publish themselves through a started CDiscovery, and checks the
// outcome from two sides: the name D says it advertises and what a browse of the network shows.
// The fixture waits for the daemon before it hands D to the engine. The first two tests follow
// listeners as they are connected, disconnected, disabled and silenced by policy. The
// parameterised ones join two sessions of one engine, where the inviting one starts with a host
// name in place of an address.
bool Listed(const std::string& type, const std::string& name, TMDNS_RECORD* found = nullptr) {
  for (const TMDNS_RECORD& r : BrowseMdns(type, 1500)) {
    if (r.Name != name) continue;
    if (found != nullptr) *found = r;
    return true;
  }
  return false;
}

class EngineDiscovery : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(D.Start());
    ASSERT_TRUE(WaitUntil([&] { return D.Available(); }, 5000));
    Engine.SetDiscovery(&D);
  }
  void TearDown() override {
    // The engine stops while D is still attached and running, so that it can withdraw its
    // sessions; the pointer is taken away after that.
    Engine.StopEngine();
    Engine.SetDiscovery(nullptr);
  }
  // Declared before Engine and so destroyed after it, since the engine is given this object's
  // address.
  CDiscovery D;
  CRTEngine Engine;
};

}  // namespace

// A session is advertised while it can answer an invitation: enabled and
// connected to a "Session listener" entry. One that only invites never is;
// one that listens goes when it is disconnected, disabled, or at quitting.
TEST_F(EngineDiscovery, SessionsAreAdvertisedWhileTheyListen) {
  const uint16_t rtpPort = FindFreeUdpPort(true, true);
  const uint16_t umpPort = FindFreeUdpPort(true, true);
  // Desk has a network name of its own and must appear under that; Keys passes an empty one and
  // must appear under its session name.
  ASSERT_EQ(Engine.AddSession("Desk", "Desk on the network", rtpPort, SESSION_MODE_RTPMIDI), 0);
  ASSERT_EQ(Engine.AddSession("Keys", "", umpPort, SESSION_MODE_NETUMP), 0);
  ASSERT_EQ(Engine.AddSession("Caller", "", FindFreeUdpPort(true, true), SESSION_MODE_RTPMIDI), 0);
  ASSERT_EQ(Engine.AddPeerEntry("Desk listener", 0, 0, true), 0);
  ASSERT_EQ(Engine.AddPeerEntry("Keys listener", 0, 0, true), 0);
  // Nobody answers there: the caller keeps inviting.
  ASSERT_EQ(Engine.AddPeerEntry("Far away", 0x7F000001, FindFreeUdpPort(true, true), false), 0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(Engine.EnableSession(i), 0) << i;
  // The caller connects first, so it has had at least as long as the two listeners to show up when
  // its absence is checked.
  ASSERT_EQ(Engine.ConnectSessionToPeer(2, 2), 0);
  ASSERT_EQ(Engine.ConnectSessionToPeer(0, 0), 0);
  ASSERT_EQ(Engine.ConnectSessionToPeer(1, 1), 0);

  TMDNS_RECORD rtp;
  ASSERT_TRUE(WaitForMdns("_apple-midi._udp", "Desk on the network", 10000, &rtp));
  EXPECT_EQ(rtp.Port, rtpPort);
  TMDNS_RECORD ump;
  ASSERT_TRUE(WaitForMdns("_midi2._udp", "Keys", 10000, &ump));
  EXPECT_EQ(ump.Port, umpPort);
  std::string value;
  EXPECT_TRUE(TxtValue(ump, "UMPEndpointName", &value));
  EXPECT_EQ(value, "Keys");
  EXPECT_TRUE(TxtValue(ump, "ProductInstanceId", &value));
  EXPECT_EQ(value, D.ProductInstanceId());
  EXPECT_EQ(D.AdvertisedName(0), "Desk on the network");
  EXPECT_FALSE(Listed("_apple-midi._udp", "Caller"));
  EXPECT_EQ(D.AdvertisedName(2), "");

  // D's own name must be empty as soon as the call returns, but the network may list the service a
  // little longer, so the browse is repeated until it is gone.
  ASSERT_EQ(Engine.DisconnectSessionFromPeer(0), 0);
  EXPECT_EQ(D.AdvertisedName(0), "");
  EXPECT_TRUE(WaitUntil([&] { return !Listed("_apple-midi._udp", "Desk on the network"); }, 10000));
  EXPECT_TRUE(Listed("_midi2._udp", "Keys"));
  // Connected again, so that disabling starts from an advertised session and not from one already
  // withdrawn.
  ASSERT_EQ(Engine.ConnectSessionToPeer(0, 0), 0);
  EXPECT_TRUE(WaitForMdns("_apple-midi._udp", "Desk on the network", 10000, &rtp));
  ASSERT_EQ(Engine.DisableSession(0), 0);
  EXPECT_EQ(D.AdvertisedName(0), "");
  EXPECT_TRUE(WaitUntil([&] { return !Listed("_apple-midi._udp", "Desk on the network"); }, 10000));
  // Quitting withdraws what is still advertised.
  Engine.StopEngine();
  // D has not been stopped here, so this checks the engine's own withdrawal.
  EXPECT_TRUE(WaitUntil([&] { return !Listed("_midi2._udp", "Keys"); }, 10000));
}

// Under the listen policy "nobody" no listener answers: nothing is
// advertised until another policy is set.
TEST_F(EngineDiscovery, ListenPolicyNobodyWithdrawsListeners) {
  ASSERT_EQ(Engine.AddSession("Desk", "", FindFreeUdpPort(true, true), SESSION_MODE_RTPMIDI), 0);
  ASSERT_EQ(Engine.AddPeerEntry("Desk listener", 0, 0, true), 0);
  ASSERT_EQ(Engine.EnableSession(0), 0);
  ASSERT_EQ(Engine.ConnectSessionToPeer(0, 0), 0);
  TMDNS_RECORD record;
  ASSERT_TRUE(WaitForMdns("_apple-midi._udp", "Desk", 10000, &record));

  Engine.SetListenPolicy(LISTEN_NOBODY);
  EXPECT_EQ(D.AdvertisedName(0), "");
  EXPECT_TRUE(WaitUntil([&] { return !Listed("_apple-midi._udp", "Desk"); }, 10000));
  // Nothing reconnects the session here: changing the policy alone must bring the listener back.
  Engine.SetListenPolicy(LISTEN_DIRECTORY);
  EXPECT_TRUE(WaitForMdns("_apple-midi._udp", "Desk", 10000, &record));
  Engine.SetListenPolicy(LISTEN_NOBODY);
  EXPECT_TRUE(WaitUntil([&] { return !Listed("_apple-midi._udp", "Desk"); }, 10000));
  // A listener connected while the policy is "nobody" is not advertised
  // either.
  ASSERT_EQ(Engine.DisconnectSessionFromPeer(0), 0);
  ASSERT_EQ(Engine.ConnectSessionToPeer(0, 0), 0);
  // Expected to time out: the name has to stay empty for the whole three seconds.
  EXPECT_FALSE(WaitUntil([&] { return !D.AdvertisedName(0).empty(); }, 3000));
  EXPECT_FALSE(Listed("_apple-midi._udp", "Desk"));
}

// The parameter is the session mode, given to both sessions so that they speak the same protocol.
class HostNamePeer : public EngineDiscovery, public testing::WithParamInterface<uint32_t> {
 protected:
  // Session 0 invites directory entry 0, named hostName; session 1 listens
  // (entry 1) on every address of the namespace.
  int Connect(const std::string& hostName) {
    PortA = FindFreeUdpPort(true, true);
    PortB = FindFreeUdpPort(true, true);
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // returning int.
    EXPECT_EQ(Engine.AddSession("Initiator", "", PortA, GetParam()), 0);
    EXPECT_EQ(Engine.AddSession("Listener", "", PortB, GetParam()), 0);
    EXPECT_EQ(Engine.AddPeerEntry("by name", 0, PortB, false), 0);
    Engine.SetPeerHostName(0, hostName);
    EXPECT_EQ(Engine.AddPeerEntry("to initiator", 0, PortA, true), 0);
    EXPECT_EQ(Engine.ConnectSessionToPeer(1, 1), 0);
    EXPECT_EQ(Engine.StartEngine(), 0);
    return Engine.ConnectSessionToPeer(0, 0);
  }
  bool Open(int timeoutMs) {
    return WaitUntil([&] { return Engine.SessionStatus(0) == SESSION_STATUS_OPEN; }, timeoutMs);
  }
  uint16_t PortA = 0, PortB = 0;
};

TEST_P(HostNamePeer, ALocalNameResolvesAtConnect) {
  CTestProcess host({"avahi-publish", "-a", "-R", "studio.local", "10.99.0.1"});
  uint32_t address = 0;
  ASSERT_TRUE(WaitUntil([&] { return D.ResolveHost("studio.local", 2000, &address) == 0; }, 10000));
  ASSERT_EQ(Connect("studio.local"), 0);
  EXPECT_EQ(Engine.Directory[0].IPAddress, 0x0A630001u);
  EXPECT_TRUE(Open(5000)) << Engine.SessionStatus(0);
}

TEST_P(HostNamePeer, AnInvitingSessionWaitsForItsNameToResolve) {
  // The code does not mean the session was refused: it counts as connected and goes on inviting
  // although its peer has no address yet.
  ASSERT_EQ(Connect("later.local"), ENGINE_HOST_UNRESOLVED);
  EXPECT_TRUE(Engine.Sessions[0].Connected);
  EXPECT_EQ(Engine.SessionStatus(0), SESSION_STATUS_INVITING);
  usleep(1500 * 1000);
  EXPECT_EQ(Engine.SessionStatus(0), SESSION_STATUS_INVITING);
  // The test makes no further connect call, so the session opens only if the engine looks the name
  // up again by itself.
  CTestProcess host({"avahi-publish", "-a", "-R", "later.local", "10.99.0.1"});
  EXPECT_TRUE(Open(15000)) << Engine.SessionStatus(0);
}

TEST_P(HostNamePeer, AnInvitingSessionFollowsItsNameToANewAddress) {
  CTestProcess before({"avahi-publish", "-a", "-R", "moving.local", "10.99.0.9"});
  uint32_t address = 0;
  ASSERT_TRUE(WaitUntil([&] { return D.ResolveHost("moving.local", 2000, &address) == 0; }, 10000));
  ASSERT_EQ(Connect("moving.local"), 0);
  EXPECT_EQ(Engine.Directory[0].IPAddress, 0x0A630009u);
  usleep(1500 * 1000);
  EXPECT_EQ(Engine.SessionStatus(0), SESSION_STATUS_INVITING);  // nobody at .9
  // The old record has to go first, or the name would be claimed for two addresses at once.
  before.Stop();
  CTestProcess after({"avahi-publish", "-a", "-R", "moving.local", "10.99.0.1"});
  EXPECT_TRUE(Open(15000)) << Engine.SessionStatus(0);
}

INSTANTIATE_TEST_SUITE_P(Modes, HostNamePeer,
                         testing::Values(SESSION_MODE_RTPMIDI, SESSION_MODE_NETUMP),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                           // Becomes the end of the test name, where GoogleTest accepts only
                           // letters, digits and underscores.
                           return info.param == SESSION_MODE_RTPMIDI ? "RTPMIDI" : "NetUMP";
                         });
