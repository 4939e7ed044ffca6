// SPDX-License-Identifier: MIT
// Session activation against a real JACK server (no transport needed).
#include <gtest/gtest.h>

#include "engine/RTEngine.h"
#include "tests/bridge/JackProbe.h"
#include "tests/common/TestUtil.h"

namespace {

class Activation : public testing::Test {
 protected:
  void TearDown() override { Engine.StopEngine(); }
  // Ports of a session: its input and its output, both named after it.
  static size_t PortsOf(const std::string& name) { return JackMidiPorts(":" + name).size(); }
  CRTEngine Engine;
};

TEST_F(Activation, EnableCreatesOnePairOfPortsAndDisableRemovesThem) {
  ASSERT_EQ(Engine.AddSession("ActA", "", 5004, 0), 0);
  ASSERT_EQ(Engine.EnableSession(0), 0);
  EXPECT_TRUE(Engine.Sessions[0].Enabled);
  EXPECT_TRUE(HasVirtualPorts(Engine.Sessions[0]));
  EXPECT_EQ(PortsOf("ActA"), 2u);
  EXPECT_EQ(Engine.EnableSession(0), 0);  // already enabled: nothing more
  EXPECT_EQ(PortsOf("ActA"), 2u);

  Engine.Sessions[0].PeerIndex = 3;  // refers to a peer, not connected
  Engine.ConfigurationChanged = false;
  EXPECT_EQ(Engine.DisableSession(0), 0);
  EXPECT_FALSE(Engine.Sessions[0].Enabled);
  EXPECT_FALSE(HasVirtualPorts(Engine.Sessions[0]));
  EXPECT_EQ(Engine.Sessions[0].PeerIndex, -1);  // a disabled session forgets its peer
  EXPECT_TRUE(Engine.ConfigurationChanged);
  EXPECT_EQ(PortsOf("ActA"), 0u);
  EXPECT_EQ(Engine.DisableSession(0), 0);  // not enabled: nothing happens
}

TEST_F(Activation, IndexAndSlotChecks) {
  EXPECT_EQ(Engine.EnableSession(-1), ENGINE_NO_SUCH_SESSION);
  EXPECT_EQ(Engine.EnableSession(16), ENGINE_NO_SUCH_SESSION);
  EXPECT_EQ(Engine.EnableSession(0), ENGINE_NO_SUCH_SESSION);  // free slot
  EXPECT_EQ(Engine.DisableSession(16), ENGINE_NO_SUCH_SESSION);
  EXPECT_EQ(Engine.DisableSession(0), ENGINE_NO_SUCH_SESSION);
  EXPECT_EQ(Engine.ConnectSessionToPeer(16, 0), ENGINE_NO_SUCH_SESSION);
  EXPECT_EQ(Engine.ConnectSessionToPeer(0, 0), ENGINE_NO_SUCH_SESSION);
  ASSERT_EQ(Engine.AddSession("Idx", "", 5004, 0), 0);
  EXPECT_EQ(Engine.ConnectSessionToPeer(0, 0), ENGINE_NO_SUCH_PEER);  // free directory slot
  EXPECT_EQ(Engine.ConnectSessionToPeer(0, 32), ENGINE_NO_SUCH_PEER);
  EXPECT_FALSE(Engine.Sessions[0].Connected);
}

// An RTP-MIDI session uses its port N and N + 1, a NetUMP session N only:
// enabling is refused when those ports overlap another defined session's,
// whichever of the two lies below.
TEST_F(Activation, ConflictsWithOtherDefinedSessions) {
  const uint32_t R = SESSION_MODE_RTPMIDI, U = SESSION_MODE_NETUMP;
  struct Case {
    const char* otherName;
    uint32_t otherPort, otherMode;
    const char* name;
    uint32_t port, mode;
    int expected;
  } cases[] = {
      {"Same", 6000, R, "Same", 7000, U, -9},    // same name, other session disabled
      {"Other", 5004, R, "Mine", 5004, U, -10},  // same port
      {"Other", 5004, R, "Mine", 5005, U, -10},  // its data port
      {"Other", 5004, R, "Mine", 5003, U, 0},    // one below passes
      {"Same", 5004, R, "same", 9000, U, 0},     // names are case-sensitive
      {"Other", 5004, R, "Mine", 5003, R, -10},  // my data port is its control port
      {"Other", 5004, U, "Mine", 5003, R, -10},  // my data port is its one port
      {"Other", 5004, R, "Mine", 5002, R, 0},    // 5002-5003 below 5004-5005
      {"Other", 5004, U, "Mine", 5005, R, -10},  // the port after another's stays refused
      {"Other", 5004, U, "Mine", 5006, R, 0},    // above it
      {"Other", 5004, U, "Mine", 5004, U, -10},  // the same one port
  };
  for (const Case& c : cases) {
    CRTEngine e;
    ASSERT_EQ(e.AddSession(c.otherName, "", c.otherPort, c.otherMode), 0);
    ASSERT_EQ(e.AddSession(c.name, "", c.port, c.mode), 0);
    EXPECT_EQ(e.EnableSession(1), c.expected)
        << c.name << " " << c.port << " mode " << c.mode << " beside " << c.otherPort << " mode "
        << c.otherMode;
    EXPECT_EQ(e.Sessions[1].Enabled, c.expected == 0);
    EXPECT_EQ(HasVirtualPorts(e.Sessions[1]), c.expected == 0);
    e.StopEngine();
  }
}

TEST_F(Activation, AnUnknownModeMakesNoPortAndNoHandler) {
  ASSERT_EQ(Engine.AddSession("ModeTwo", "", 5004, 2), 0);
  EXPECT_EQ(Engine.EnableSession(0), ENGINE_NO_VIRTUAL_PORT);
  EXPECT_FALSE(Engine.Sessions[0].Enabled);
  EXPECT_FALSE(HasVirtualPorts(Engine.Sessions[0]));
  EXPECT_EQ(PortsOf("ModeTwo"), 0u);
  // Connecting it is refused as well.
  ASSERT_EQ(Engine.AddPeerEntry("P", 0x7F000001, 5004, false), 0);
  EXPECT_EQ(Engine.ConnectSessionToPeer(0, 0), ENGINE_NO_HANDLER);
}

TEST_F(Activation, StartConfigurationSkipsConflictChecks) {
  ASSERT_EQ(Engine.AddSession("Twin", "", 5004, 0), 0);
  ASSERT_EQ(Engine.AddSession("Twin", "", 5004, 1), 0);
  Engine.Sessions[1].Enabled = true;  // as loaded from a file
  EXPECT_EQ(Engine.StartConfiguration(), 0);
  EXPECT_TRUE(HasVirtualPorts(Engine.Sessions[1]));
  EXPECT_FALSE(HasVirtualPorts(Engine.Sessions[0]));
}

TEST_F(Activation, EnableWithVanishedPeerStillSucceeds) {
  ASSERT_EQ(Engine.AddSession("Lonely", "", 5004, 0), 0);
  Engine.Sessions[0].PeerIndex = 7;  // directory slot 7 is free
  EXPECT_EQ(Engine.EnableSession(0), 0);
  EXPECT_TRUE(Engine.Sessions[0].Enabled);
  EXPECT_FALSE(Engine.Sessions[0].Connected);
  EXPECT_EQ(Engine.Sessions[0].PeerIndex, 7);
}

TEST_F(Activation, AControlPortWithoutDataPortIsRefused) {
  // 65535 + 1 is no port: refused rather than letting the system choose one.
  ASSERT_EQ(Engine.AddSession("Edge", "", 5004, 0), 0);
  Engine.UpdateSessionConfiguration(0, 0, "Edge", "", 65535);
  ASSERT_EQ(Engine.AddPeerEntry("P", 0x7F000001, 5004, false), 0);
  EXPECT_EQ(Engine.ConnectSessionToPeer(0, 0), ENGINE_NO_DATA_PORT);
  EXPECT_FALSE(Engine.Sessions[0].Connected);
  EXPECT_EQ(Engine.Sessions[0].RTPHandler, nullptr);
}

TEST_F(Activation, APeerPortWithoutDataPortIsRefused) {
  // An RTP-MIDI peer on 65535 has no data port: it would be invited on port
  // 0 for ever. A NetUMP peer needs one port only and may use 65535.
  ASSERT_EQ(Engine.AddSession("EdgeR", "", FindFreeUdpPort(), 0), 0);
  ASSERT_EQ(Engine.AddSession("EdgeU", "", FindFreeUdpPort(), 1), 0);
  ASSERT_EQ(Engine.AddPeerEntry("Top", 0x7F000001, 65535, false), 0);
  EXPECT_EQ(Engine.ConnectSessionToPeer(0, 0), ENGINE_NO_DATA_PORT);
  EXPECT_FALSE(Engine.Sessions[0].Connected);
  EXPECT_EQ(Engine.Sessions[0].RTPHandler, nullptr);
  EXPECT_EQ(Engine.ConnectSessionToPeer(1, 0), 0);
  EXPECT_TRUE(Engine.Sessions[1].Connected);
}

TEST_F(Activation, StartConfigurationNamesFailuresAndChangesNothingToStore) {
  // As loaded from config.xml: two sessions stored enabled and connected,
  // one of them on a port that another program holds.
  uint16_t freePort = FindFreeUdpPort();
  uint16_t heldPort = FindFreeUdpPort();
  CUdpPeer holder(heldPort);
  ASSERT_EQ(Engine.AddSession("StartsFine", "", freePort, 0), 0);
  ASSERT_EQ(Engine.AddSession("PortTaken", "", heldPort, 1), 0);
  ASSERT_EQ(Engine.AddSession("Disabled", "", FindFreeUdpPort(), 0), 0);
  ASSERT_EQ(Engine.AddPeerEntry("Far", 0x7F000001, FindFreeUdpPort(), false), 0);
  for (int i = 0; i < 2; i++) {
    Engine.Sessions[i].Enabled = true;
    Engine.Sessions[i].PeerIndex = 0;
  }
  Engine.ConfigurationChanged = false;

  int codes[MAX_SESSION_SLOTS];
  for (int& c : codes) c = 99;
  EXPECT_EQ(Engine.StartConfiguration(codes), 0);
  EXPECT_EQ(codes[0], 0);
  EXPECT_TRUE(Engine.Sessions[0].Connected);
  EXPECT_EQ(codes[1], -5);  // the local UDP port is taken
  EXPECT_FALSE(Engine.Sessions[1].Connected);
  EXPECT_TRUE(HasVirtualPorts(Engine.Sessions[1]));  // its ports are there
  for (int i = 2; i < MAX_SESSION_SLOTS; i++) EXPECT_EQ(codes[i], 0) << i;
  // Starting what was stored is no change: quitting must not rewrite the file.
  EXPECT_FALSE(Engine.ConfigurationChanged);

  // A real change is still noticed.
  EXPECT_EQ(Engine.DisconnectSessionFromPeer(0), 0);
  EXPECT_TRUE(Engine.ConfigurationChanged);
}

TEST_F(Activation, MessageForUnconnectedSessionGoesNowhere) {
  ASSERT_EQ(Engine.AddSession("Quiet", "", 5004, 0), 0);
  ASSERT_EQ(Engine.EnableSession(0), 0);
  std::vector<unsigned char> noteOn = {0x90, 0x3C, 0x64};
  RtMidiCallback(0.0, &noteOn, &Engine.Sessions[0]);  // no handler: dropped quietly
  EXPECT_FALSE(Engine.Sessions[0].Connected);
  EXPECT_TRUE(Engine.Sessions[0].MIDIInput.Empty());
  EXPECT_EQ(Engine.Sessions[0].MalformedInputDropped, 0u);
}

}  // namespace
