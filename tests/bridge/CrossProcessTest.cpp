// SPDX-License-Identifier: MIT
// The bridge across two processes: this test's engine and a bridge_peer
// process, each with one session, connected over 127.0.0.1; JACK clients of
// the test write into and read from both processes' virtual ports.
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/bridge/BridgeSupport.h"
#include "tests/bridge/JackProbe.h"
#include "tests/common/TestUtil.h"

#ifndef ORV_BRIDGE_PEER
#error ORV_BRIDGE_PEER must name the bridge_peer program
#endif

namespace {

// Checks that MIDI written into a virtual port of one process leaves the other process's port
// unchanged, in both directions and over both transports. The child process is started first with
// its session name and both UDP ports; once it reports ready, the local engine connects to it as
// the initiator. Probes on the two sessions then exchange the messages one at a time.
class CrossProcess : public testing::TestWithParam<uint32_t> {};

TEST_P(CrossProcess, MidiBothWaysBetweenTwoProcesses) {
  uint32_t mode = GetParam();
  std::string suffix = (mode == 0 ? "R" : "U") + std::to_string(getpid());
  std::string local = "XLocal" + suffix;
  std::string remote = "XRemote" + suffix;
  uint16_t localPort = FindFreeUdpPort(true, true);
  uint16_t remotePort = FindFreeUdpPort(true, true);
  CChildProcess child({ORV_BRIDGE_PEER, std::to_string(mode), remote, std::to_string(remotePort),
                       std::to_string(localPort), "1"});
  ASSERT_GT(child.Pid, 0);
  ASSERT_EQ(child.ReadLine(10000), "ready 0 0\n");

  CRTEngine engine;
  ASSERT_EQ(engine.AddSession(wxString::FromUTF8(local.c_str()), "", localPort, mode), 0);
  ASSERT_EQ(engine.AddPeerEntry("remote", 0x7F000001, remotePort, false), 0);
  ASSERT_EQ(engine.EnableSession(0), 0);
  // Both indexes are 0 because the engine is new and holds one session and one directory entry.
  ASSERT_EQ(engine.ConnectSessionToPeer(0, 0), 0);
  ASSERT_EQ(engine.StartEngine(), 0);
  ASSERT_TRUE(WaitUntil([&] { return engine.SessionStatus(0) == 3; }, 5000));
  // The listener opens after the initiator's last clock message arrived.
  SystemSleepMillis(100);

  // A probe looks up the session's ports by name when it is built, so both sessions must already
  // have theirs.
  CMidiProbe near(local), farSide(remote);
  ASSERT_TRUE(near.Ok() && farSide.Ok());
  std::vector<TMidiMessage> messages = {Bytes("90 3C 64"), Bytes("C0 05"), Bytes("F8"),
                                        Bytes("F2 10 20"), SysEx(13, 3),   SysEx(200, 4)};
  if (mode == 0) messages.push_back(SysEx(2000, 5));
  for (CMidiProbe* from : {&near, &farSide}) {
    CMidiProbe* to = from == &near ? &farSide : &near;
    // WaitFor counts from the last Clear, so each direction has to start from an empty list.
    to->Clear();
    for (size_t i = 0; i < messages.size(); i++) {
      from->Send(messages[i]);
      // Stopping at the first message that fails to arrive also guarantees that got has an entry
      // for each index compared below.
      ASSERT_TRUE(to->WaitFor(i + 1, 5000)) << "message " << i;
    }
    std::vector<TMidiMessage> got = to->Received();
    for (size_t i = 0; i < messages.size(); i++) EXPECT_EQ(Hex(got[i]), Hex(messages[i]));
  }
  child.Stop();
  engine.StopEngine();
}

INSTANTIATE_TEST_SUITE_P(Transports, CrossProcess, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 0 ? std::string("RTPMIDI") : std::string("NetUMP");
                         });

}  // namespace
