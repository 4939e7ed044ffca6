// SPDX-License-Identifier: MIT
// Who may connect, and that nobody outside a session can end or feed it,
// across two processes: this test's engine and a bridge_peer process, each
// with one session, over loopback. Strangers are plain sockets of this test
// on 127.0.0.1 (another port) and on 127.0.0.2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/bridge/BridgeSupport.h"
#include "tests/bridge/JackProbe.h"
#include "tests/common/TestUtil.h"

#ifndef ORV_BRIDGE_PEER
#error ORV_BRIDGE_PEER must name the bridge_peer program
#endif

namespace {

const uint32_t Loopback = 0x7F000001;
const uint32_t Host2 = 0x7F000002;

class Trust : public testing::TestWithParam<uint32_t> {
 protected:
  uint32_t Mode() const { return GetParam(); }
  std::string Name(const char* what) const {
    return what + std::string(Mode() == 0 ? "R" : "U") + std::to_string(getpid());
  }
};

// What strangers send to a session: a goodbye, a refusal and an invitation
// with a token and SSRC of their own, and MIDI (a note-on) with an SSRC of
// their own. NetUMP: a BYE, an Invitation, and UMP Data.
std::vector<TBytes> Spoofs(uint32_t mode) {
  if (mode == SESSION_MODE_RTPMIDI) {
    return {Bytes("FF FF 'BY' 00000002 12345678 0BADCAFE"),
            Bytes("FF FF 'NO' 00000002 12345678 0BADCAFE"),
            Bytes("FF FF 'IN' 00000002 12345678 0BADCAFE 'spoof' 00")};
  }
  return {Bytes("'MIDI' F0 00 00 00"), Bytes("'MIDI' 01 03 02 00 'spoo' 'f' 000000 'X' 000000")};
}
TBytes SpoofedMIDI(uint32_t mode) {
  return mode == SESSION_MODE_RTPMIDI ? Bytes("80 61 1234 00000000 0BADCAFE | 03 90 3C 64")
                                      : Bytes("'MIDI' FF 01 0000 | 2090 3C64");
}

// The listener of this test admits only the host of its entry: bridge_peer
// (127.0.0.1) is refused while the entry names 127.0.0.2 and let in when it
// names 127.0.0.1. Then strangers try to end, take over or feed the open
// session: it stays open, and only the partner's MIDI comes out.
TEST_P(Trust, OnlyTheAdmittedHostConnectsAndStrangersChangeNothing) {
  const std::string local = Name("TLocal"), remote = Name("TRemote");
  const uint16_t localPort = FindFreeUdpPort(true, true);
  const uint16_t remotePort = FindFreeUdpPort(true, true);

  CRTEngine engine;
  ASSERT_EQ(engine.AddSession(wxString::FromUTF8(local.c_str()), "", localPort, Mode()), 0);
  ASSERT_EQ(engine.AddPeerEntry("only host 2", Host2, 0, true), 0);
  ASSERT_EQ(engine.EnableSession(0), 0);
  ASSERT_EQ(engine.ConnectSessionToPeer(0, 0), 0);
  ASSERT_EQ(engine.StartEngine(), 0);

  {
    // Refused: bridge_peer's session invites no more.
    CChildProcess refused({ORV_BRIDGE_PEER, std::to_string(Mode()), remote,
                           std::to_string(remotePort), std::to_string(localPort), "0"});
    ASSERT_GT(refused.Pid, 0);
    ASSERT_EQ(refused.ReadLine(10000), "ready 0 0\n");
    ASSERT_TRUE(WaitUntil([&] { return engine.LastRefusal().Count > 0; }, 5000));
    EXPECT_EQ(engine.LastRefusal().Address, Loopback);
    EXPECT_EQ(engine.SessionStatus(0), SESSION_STATUS_WAITING);
    refused.Stop();
  }

  // The entry now names bridge_peer's host: its invitation is taken.
  ASSERT_EQ(engine.DisconnectSessionFromPeer(0), 0);
  engine.UpdatePeerConfiguration(0, "only host 1", Loopback, 0, true);
  ASSERT_EQ(engine.ConnectSessionToPeer(0, 0), 0);
  CChildProcess child({ORV_BRIDGE_PEER, std::to_string(Mode()), remote, std::to_string(remotePort),
                       std::to_string(localPort), "0"});
  ASSERT_GT(child.Pid, 0);
  ASSERT_EQ(child.ReadLine(10000), "ready 0 0\n");
  ASSERT_TRUE(WaitUntil([&] { return engine.SessionStatus(0) == SESSION_STATUS_OPEN; }, 10000));
  uint32_t partner = 0;
  uint16_t partnerPort = 0;
  ASSERT_TRUE(engine.SessionPartner(0, &partner, &partnerPort));
  EXPECT_EQ(partner, Loopback);
  EXPECT_EQ(partnerPort, remotePort);
  SystemSleepMillis(100);

  CMidiProbe near(local), farSide(remote);
  ASSERT_TRUE(near.Ok() && farSide.Ok());
  CUdpPeer sameHost(0, Loopback), otherHost(0, Host2);
  for (CUdpPeer* stranger : {&sameHost, &otherHost}) {
    for (const TBytes& spoof : Spoofs(Mode())) {
      stranger->SendTo(localPort, spoof);
      if (Mode() == SESSION_MODE_RTPMIDI) stranger->SendTo(localPort + 1, spoof);
    }
    stranger->SendTo(Mode() == SESSION_MODE_RTPMIDI ? localPort + 1 : localPort,
                     SpoofedMIDI(Mode()));
  }
  SystemSleepMillis(300);
  EXPECT_EQ(engine.SessionStatus(0), SESSION_STATUS_OPEN);
  EXPECT_TRUE(near.Received().empty()) << "a stranger's MIDI came out";

  // The session still carries the partner's MIDI both ways.
  farSide.Send(Bytes("90 3D 64"));
  ASSERT_TRUE(near.WaitFor(1, 5000));
  EXPECT_EQ(Hex(near.Received()[0]), "90 3D 64");
  near.Send(Bytes("90 3E 64"));
  ASSERT_TRUE(farSide.WaitFor(1, 5000));
  child.Stop();
  engine.StopEngine();
}

// The peer's goodbye ends a session that this engine invited, but the
// user's link to the peer stays in the saved file.
TEST_P(Trust, APeersGoodbyeKeepsTheStoredLink) {
  if (Mode() != SESSION_MODE_RTPMIDI) GTEST_SKIP() << "a NetUMP initiator invites again by itself";
  const std::string local = Name("TBye"), remote = Name("TByeRemote");
  const uint16_t localPort = FindFreeUdpPort(true, true);
  const uint16_t remotePort = FindFreeUdpPort(true, true);
  CChildProcess child({ORV_BRIDGE_PEER, std::to_string(Mode()), remote, std::to_string(remotePort),
                       std::to_string(localPort), "1", "0.0.0.0"});
  ASSERT_GT(child.Pid, 0);
  ASSERT_EQ(child.ReadLine(10000), "ready 0 0\n");
  CRTEngine engine;
  ASSERT_EQ(engine.AddSession(wxString::FromUTF8(local.c_str()), "", localPort, Mode()), 0);
  ASSERT_EQ(engine.AddPeerEntry("remote", Loopback, remotePort, false), 0);
  ASSERT_EQ(engine.ConnectSessionToPeer(0, 0), 0);
  ASSERT_EQ(engine.StartEngine(), 0);
  ASSERT_TRUE(WaitUntil([&] { return engine.SessionStatus(0) == SESSION_STATUS_OPEN; }, 10000));
  child.Stop();  // its engine says goodbye
  ASSERT_TRUE(WaitUntil([&] { return !engine.Sessions[0].Connected; }, 5000));
  EXPECT_EQ(engine.Sessions[0].PeerIndex, 0);
  const std::string file = testing::TempDir() + "trust-bye.xml";
  engine.ConfigurationChanged = true;
  ASSERT_EQ(engine.SaveConfiguration(file), 0);
  std::ifstream saved(file);
  const std::string text((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_NE(text.find("connect=\"1\""), std::string::npos) << text;
  std::remove(file.c_str());
  engine.StopEngine();
}

INSTANTIATE_TEST_SUITE_P(Transports, Trust, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 0 ? std::string("RTPMIDI") : std::string("NetUMP");
                         });

}  // namespace
