// Connecting sessions to directory peers with the real transports on
// 127.0.0.1, the engine's timer thread driving them. No MIDI ports needed.
#include <gtest/gtest.h>

#include <functional>

#include "engine/RTEngine.h"
#include "netump/NetUMPHandler.h"
#include "platform/Platform.h"
#include "rtpmidi/RTP_MIDI.h"
#include "tests/bridge/BridgeSupport.h"
#include "tests/common/TestUtil.h"

namespace {

const uint32_t Loopback = 0x7F000001;

int Status(CRTEngine& e, int slot) { return SessionStatus(e, slot); }

class Connection : public testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { RTEngine = &Engine; }
  void TearDown() override {
    Engine.StopEngine();
    RTEngine = nullptr;
  }
  uint32_t Mode() const { return GetParam(); }
  // Sessions 0 (initiator) and 1 (listener) of this engine, connected to
  // each other through directory entries 0 and 1 on 127.0.0.1.
  void MakePair() {
    PortA = FindFreeUdpPort(true, true);
    PortB = FindFreeUdpPort(true, true);
    ASSERT_EQ(Engine.AddSession("Initiator", "", PortA, Mode()), 0);
    ASSERT_EQ(Engine.AddSession("Listener", "", PortB, Mode()), 0);
    ASSERT_EQ(Engine.AddPeerEntry("to listener", Loopback, PortB, false), 0);
    ASSERT_EQ(Engine.AddPeerEntry("to initiator", Loopback, PortA, true), 0);
    ASSERT_EQ(Engine.ConnectSessionToPeer(1, 1), 0);
    ASSERT_EQ(Engine.ConnectSessionToPeer(0, 0), 0);
    ASSERT_EQ(Engine.StartEngine(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Status(Engine, 0) == 3 && Status(Engine, 1) == 3; }, 5000))
        << Status(Engine, 0) << " " << Status(Engine, 1);
  }
  CRTEngine Engine;
  uint16_t PortA = 0, PortB = 0;
};

TEST_P(Connection, ConnectTwiceKeepsTheRunningHandler) {
  MakePair();
  void* before = Mode() == 0 ? static_cast<void*>(Engine.Sessions[0].RTPHandler)
                             : static_cast<void*>(Engine.Sessions[0].UMPHandler);
  EXPECT_EQ(Engine.ConnectSessionToPeer(0, 0), -14);
  void* after = Mode() == 0 ? static_cast<void*>(Engine.Sessions[0].RTPHandler)
                            : static_cast<void*>(Engine.Sessions[0].UMPHandler);
  EXPECT_EQ(before, after);
  EXPECT_TRUE(Engine.Sessions[0].Connected);
  EXPECT_EQ(Status(Engine, 0), 3);
}

TEST_P(Connection, LocalPortsHeldByAnotherSocket) {
  uint16_t port = FindFreeUdpPort(true, true);
  ASSERT_EQ(Engine.AddSession("Held", "", port, Mode()), 0);
  ASSERT_EQ(Engine.AddPeerEntry("P", Loopback, FindFreeUdpPort(true, true), false), 0);

  struct Case {
    uint16_t heldPort;
    int expected;
  };
  std::vector<Case> cases = {{port, -5}};
  if (Mode() == 0) cases.push_back({static_cast<uint16_t>(port + 1), -6});
  for (const Case& c : cases) {
    int holder = -1;
    ASSERT_TRUE(CreateUDPSocket(&holder, c.heldPort, false));
    EXPECT_EQ(Engine.ConnectSessionToPeer(0, 0), c.expected);
    EXPECT_FALSE(Engine.Sessions[0].Connected);
    EXPECT_EQ(Engine.Sessions[0].RTPHandler, nullptr);
    EXPECT_EQ(Engine.Sessions[0].UMPHandler, nullptr);
    EXPECT_EQ(Engine.Sessions[0].PeerIndex, -1);
    CloseSocket(&holder);
    // No socket left open: both ports can be bound again.
    int probe = -1;
    EXPECT_TRUE(CreateUDPSocket(&probe, port, false));
    CloseSocket(&probe);
    EXPECT_TRUE(CreateUDPSocket(&probe, static_cast<uint16_t>(port + 1), false));
    CloseSocket(&probe);
  }
}

TEST_P(Connection, DeletePeerDisconnectsUsersButNotMereReferences) {
  MakePair();
  ASSERT_EQ(Engine.AddSession("Refers", "", FindFreeUdpPort(true, true), Mode()), 0);
  Engine.Sessions[2].PeerIndex = 0;  // refers to peer 0, not connected
  Engine.ConfigurationChanged = false;
  EXPECT_EQ(Engine.DeletePeerEntry(0), 0);
  EXPECT_FALSE(Engine.Sessions[0].Connected);
  EXPECT_EQ(Engine.Sessions[0].PeerIndex, -1);
  EXPECT_EQ(Engine.Sessions[0].RTPHandler, nullptr);
  EXPECT_EQ(Engine.Sessions[0].UMPHandler, nullptr);
  EXPECT_EQ(Engine.Sessions[2].PeerIndex, 0);
  EXPECT_TRUE(Engine.ConfigurationChanged);
}

TEST_P(Connection, PeerClosingDisconnectsAnInitiatorButNotAListener) {
  MakePair();
  // The listener (slot 1) ends the session: the initiator's peer entry is
  // not passive, so the RTP-MIDI initiator is disconnected at its next tick.
  ASSERT_EQ(Engine.DisconnectSessionFromPeer(1), 0);
  if (Mode() == 0) {
    EXPECT_TRUE(WaitUntil([&] { return !Engine.Sessions[0].Connected; }, 2000));
    EXPECT_EQ(Engine.Sessions[0].PeerIndex, -1);
  } else {
    // A NetUMP handler deals with the peer's BYE itself and keeps running.
    SystemSleepMillis(200);
    EXPECT_TRUE(Engine.Sessions[0].Connected);
  }

  // The other way round: the initiator ends, the listener keeps its handler
  // and waits for the next invitation.
  ASSERT_EQ(Engine.ConnectSessionToPeer(1, 1), 0);
  if (Mode() == 0) {
    ASSERT_EQ(Engine.ConnectSessionToPeer(0, 0), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return Status(Engine, 0) == 3 && Status(Engine, 1) == 3; }, 5000));
  ASSERT_EQ(Engine.DisconnectSessionFromPeer(0), 0);
  SystemSleepMillis(200);
  EXPECT_TRUE(Engine.Sessions[1].Connected);
  EXPECT_EQ(Engine.Sessions[1].PeerIndex, 1);
  EXPECT_TRUE(WaitUntil([&] { return Status(Engine, 1) == 2; }, 2000)) << Status(Engine, 1);
}

TEST_P(Connection, PeerClosingFollowsTheRoleTheSessionWasConnectedWith) {
  if (Mode() != 0) GTEST_SKIP() << "a NetUMP session handles its peer's BYE itself";
  MakePair();
  // The user edits both entries while connected: "Session listener" flipped.
  // The running sessions keep the role they were connected with.
  Engine.UpdatePeerConfiguration(0, "to listener", Loopback, PortB, true);
  Engine.UpdatePeerConfiguration(1, "to initiator", Loopback, PortA, false);

  // The listener ends the session: the initiator is released, not left
  // closed for ever as if it were waiting to be invited.
  ASSERT_EQ(Engine.DisconnectSessionFromPeer(1), 0);
  EXPECT_TRUE(WaitUntil([&] { return !Engine.Sessions[0].Connected; }, 2000)) << Status(Engine, 0);

  // Connected again with their original roles, then the initiator ends the
  // session: the listener keeps waiting for the next invitation.
  Engine.UpdatePeerConfiguration(0, "to listener", Loopback, PortB, false);
  Engine.UpdatePeerConfiguration(1, "to initiator", Loopback, PortA, true);
  ASSERT_EQ(Engine.ConnectSessionToPeer(1, 1), 0);
  ASSERT_EQ(Engine.ConnectSessionToPeer(0, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return Status(Engine, 0) == 3 && Status(Engine, 1) == 3; }, 5000));
  Engine.UpdatePeerConfiguration(1, "to initiator", Loopback, PortA, false);
  ASSERT_EQ(Engine.DisconnectSessionFromPeer(0), 0);
  SystemSleepMillis(200);
  EXPECT_TRUE(Engine.Sessions[1].Connected);
  EXPECT_TRUE(WaitUntil([&] { return Status(Engine, 1) == 2; }, 2000)) << Status(Engine, 1);
}

TEST_P(Connection, StopEngineReleasesHandlersButKeepsFlags) {
  MakePair();
  Engine.StopEngine();
  EXPECT_EQ(Engine.Sessions[0].RTPHandler, nullptr);
  EXPECT_EQ(Engine.Sessions[0].UMPHandler, nullptr);
  EXPECT_TRUE(Engine.Sessions[0].Connected);  // left for a later save
  EXPECT_EQ(Engine.Sessions[0].PeerIndex, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, Connection, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 0 ? std::string("RTPMIDI") : std::string("NetUMP");
                         });

}  // namespace
