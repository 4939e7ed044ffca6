// SPDX-License-Identifier: MIT
// Connecting sessions to directory peers with the real transports on
// 127.0.0.1, the engine's timer thread driving them. No MIDI ports needed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include "engine/RTEngine.h"
#include "netump/NetUMPHandler.h"
#include "platform/Platform.h"
#include "rtpmidi/RTP_MIDI.h"
#include "tests/bridge/BridgeSupport.h"
#include "tests/common/TestUtil.h"
#include "tests/endurance/MidiTap.h"

namespace {

const uint32_t Loopback = 0x7F000001;

int Status(CRTEngine& e, int slot) {
  return e.SessionStatus(static_cast<unsigned int>(slot));
}

class Connection : public testing::TestWithParam<uint32_t> {
 protected:
  void TearDown() override { Engine.StopEngine(); }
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
  EXPECT_EQ(Engine.ConnectSessionToPeer(0, 0), ENGINE_ALREADY_CONNECTED);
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
  // Refers to peer 0 without being connected: it keeps the deleted entry's
  // index (see EngineTables.DeletePeerKeepsReferenceOfUnconnectedSession).
  Engine.Sessions[2].PeerIndex = 0;
  Engine.ConfigurationChanged = false;
  EXPECT_EQ(Engine.DeletePeerEntry(0), 0);
  EXPECT_FALSE(Engine.Sessions[0].Connected);
  EXPECT_EQ(Engine.Sessions[0].PeerIndex, -1);
  EXPECT_EQ(Engine.Sessions[0].RTPHandler, nullptr);
  EXPECT_EQ(Engine.Sessions[0].UMPHandler, nullptr);
  EXPECT_EQ(Engine.Sessions[2].PeerIndex, 0);
  EXPECT_TRUE(Engine.ConfigurationChanged);
}

// Closing a session from either side, each way the engine closes one, with
// the two sessions in two engines (as on two computers). The closing side
// says goodbye; an RTP-MIDI session that invited is released by it, a
// NetUMP one deals with it itself and keeps running, and a listener keeps
// its handler and waits for the next invitation.
TEST_P(Connection, ClosingFromEitherSide) {
  enum TWay { Disconnect, DeletePeer, Stop };
  struct Case {
    const char* what;
    bool initiatorCloses;
    TWay way;
  } cases[] = {
      {"listener disconnects", false, Disconnect},
      {"listener's peer entry deleted", false, DeletePeer},
      {"listener's engine stopped", false, Stop},
      {"initiator disconnects", true, Disconnect},
      {"initiator's peer entry deleted", true, DeletePeer},
      {"initiator's engine stopped", true, Stop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CRTEngine inviting, listening;
    const uint16_t portI = FindFreeUdpPort(true, true), portL = FindFreeUdpPort(true, true);
    ASSERT_EQ(inviting.AddSession("Initiator", "", portI, Mode()), 0);
    ASSERT_EQ(inviting.AddPeerEntry("to listener", Loopback, portL, false), 0);
    ASSERT_EQ(listening.AddSession("Listener", "", portL, Mode()), 0);
    ASSERT_EQ(listening.AddPeerEntry("to initiator", Loopback, portI, true), 0);
    ASSERT_EQ(listening.ConnectSessionToPeer(0, 0), 0);
    ASSERT_EQ(inviting.ConnectSessionToPeer(0, 0), 0);
    ASSERT_EQ(inviting.StartEngine(), 0);
    ASSERT_EQ(listening.StartEngine(), 0);
    ASSERT_TRUE(
        WaitUntil([&] { return Status(inviting, 0) == 3 && Status(listening, 0) == 3; }, 5000));

    CRTEngine& closer = c.initiatorCloses ? inviting : listening;
    CRTEngine& other = c.initiatorCloses ? listening : inviting;
    other.ConfigurationChanged = false;
    switch (c.way) {
      case Disconnect:
        EXPECT_EQ(closer.DisconnectSessionFromPeer(0), 0);
        break;
      case DeletePeer:
        EXPECT_EQ(closer.DeletePeerEntry(0), 0);
        break;
      case Stop:
        closer.StopEngine();
        break;
    }
    // The closing side has no handler left; only a stopped engine keeps the
    // connection in its table, for the configuration saved at exit.
    EXPECT_EQ(Status(closer, 0), -1);
    EXPECT_EQ(closer.Sessions[0].Connected.load(), c.way == Stop);
    EXPECT_EQ(closer.Sessions[0].PeerIndex, c.way == Stop ? 0 : -1);

    if (Mode() == SESSION_MODE_RTPMIDI && !c.initiatorCloses) {
      // The peer's goodbye releases the initiator but keeps the user's link.
      EXPECT_TRUE(WaitUntil([&] { return !other.Sessions[0].Connected; }, 2000));
      EXPECT_EQ(other.Sessions[0].PeerIndex, 0);
      EXPECT_EQ(Status(other, 0), -1);
      EXPECT_FALSE(other.ConfigurationChanged);
      // Saved anyway (an unchanged configuration is not written): the link
      // is still in it.
      const std::string file = testing::TempDir() + "remote-bye.xml";
      other.ConfigurationChanged = true;
      ASSERT_EQ(other.SaveConfiguration(file), 0);
      std::ifstream saved(file);
      const std::string text((std::istreambuf_iterator<char>(saved)), {});
      EXPECT_NE(text.find("connect=\"1\""), std::string::npos) << text;
      std::remove(file.c_str());
    } else {
      // The initiator's goodbye leaves the listener waiting; the listener's
      // leaves a NetUMP initiator inviting again.
      const int expected = c.initiatorCloses ? SESSION_STATUS_WAITING : SESSION_STATUS_INVITING;
      EXPECT_TRUE(WaitUntil([&] { return Status(other, 0) == expected; }, 2000))
          << Status(other, 0);
      EXPECT_TRUE(other.Sessions[0].Connected);
      EXPECT_EQ(other.Sessions[0].PeerIndex, 0);
      EXPECT_FALSE(other.ConfigurationChanged);
    }
    inviting.StopEngine();
    listening.StopEngine();
  }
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

// The longest input message through the whole path: into the initiator's
// input, over the network, out of the listener's output. A virtual input
// takes up to 2048 bytes, but an RTP-MIDI block is the message behind a
// delta-time byte and the handler takes blocks of up to 2047 bytes: such a
// session refuses longer messages at the input check, counted as overlong,
// instead of queueing what it can never send. NetUMP carries 2048 bytes,
// and the far side reassembles them whole.
TEST_P(Connection, LongestInputMessageForTheTransport) {
  MakePair();
  CMidiTap in(Engine, 0), out(Engine, 1);
  ASSERT_TRUE(out.Attach());
  std::vector<TTapRecord> got;
  ASSERT_TRUE(WaitUntil(
      [&] {
        in.Send(NoteFor(1));
        SystemSleepMillis(20);
        out.Drain(&got);
        return !got.empty();
      },
      5000));
  struct Case {
    size_t length;
    bool taken, delivered;
  };
  const std::vector<Case> cases =
      Mode() == SESSION_MODE_RTPMIDI
          ? std::vector<Case>{{2046, true, true}, {2047, false, false}, {2048, false, false}}
          : std::vector<Case>{{256, true, true}, {2048, true, true}, {2049, false, false}};
  uint32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes");
    const uint32_t overlong = Engine.Sessions[0].MalformedInputDropped;
    out.Drain(&got);
    got.clear();
    EXPECT_EQ(in.Send(SysExFor(++id, c.length)), c.taken);
    EXPECT_EQ(Engine.Sessions[0].MalformedInputDropped, overlong + (c.taken ? 0u : 1u));
    // A note behind it: once the note is out, so is the SysEx before it.
    ASSERT_TRUE(in.Send(NoteFor(++id)));
    ASSERT_TRUE(WaitUntil(
        [&] {
          out.Drain(&got);
          return !got.empty() && got.back().Kind == TapNote && got.back().Id == id;
        },
        5000));
    ASSERT_EQ(got.size(), c.delivered ? 2u : 1u);
    if (c.delivered) {
      EXPECT_EQ(got[0].Kind, TapSysEx);
      EXPECT_EQ(got[0].Id, id - 1);
      EXPECT_EQ(got[0].Length, c.length);
    }
  }
  EXPECT_EQ(Engine.Sessions[0].InputDropped, 0u) << "a message was taken but never sent";
  EXPECT_EQ(out.Overflows, 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, Connection, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 0 ? std::string("RTPMIDI") : std::string("NetUMP");
                         });

}  // namespace
