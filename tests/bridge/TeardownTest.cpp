// SPDX-License-Identifier: MIT
// Closing JACK ports while JACK's threads still work on them: ports closed
// with MIDI still queued for the process callback, ports closed right after
// they were opened, and sessions disabled and enabled while MIDI pours into
// their outputs. Nothing may crash, and nothing may be left behind (ports,
// JACK clients with their threads, descriptors).
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <memory>
#include <set>

#include "engine/JackPorts.h"
#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/bridge/BridgeSupport.h"
#include "tests/bridge/JackProbe.h"
#include "tests/common/TestUtil.h"

namespace {

size_t EntriesOf(const char* folder) {
  size_t n = 0;
  if (DIR* d = opendir(folder)) {
    while (readdir(d) != nullptr) n++;
    closedir(d);
  }
  return n;
}
size_t Threads() {
  return EntriesOf("/proc/self/task");
}
size_t Descriptors() {
  return EntriesOf("/proc/self/fd");
}

// What the input function of the ports saw, on JACK's thread.
struct TSeen {
  std::atomic<uint32_t> Messages{0};
};
void CountInput(void* seen, unsigned int, const uint8_t*, size_t) {
  static_cast<TSeen*>(seen)->Messages++;
}

TEST(Teardown, PortsClosedWithMidiQueuedOrJustOpened) {
  // RtMidi's JACK ports crashed JACK's thread in both cases, within a few
  // dozen rounds. Each round here opens a session's two ports, connects a
  // reader to the output and a writer to the input, queues 12 kB, and closes
  // at once (every other round without waiting for anything to arrive).
  TSeen seen;
  CJackPorts ports(CountInput, &seen);
  const std::string name = "orv-teardown-" + std::to_string(getpid());
  std::vector<uint8_t> sysex = SysEx(300, 1);
  size_t threads = 0, descriptors = 0;
  for (int round = 0; round < 60; round++) {
    if (round == 1) {  // after what the first round leaves for the process
      threads = Threads();
      descriptors = Descriptors();
    }
    const unsigned int slot = static_cast<unsigned int>(round % CJackPorts::SLOTS);
    ASSERT_TRUE(ports.OpenPorts(slot, name.c_str()));
    EXPECT_FALSE(ports.OpenPorts(slot, name.c_str()));  // one pair per slot
    std::unique_ptr<CMidiProbe> probe;
    if (round % 3 == 0) {
      probe.reset(new CMidiProbe(name));
      ASSERT_TRUE(probe->Ok());
      probe->Send(Bytes("90 3C 40"));
    }
    for (int k = 0; k < 40; k++) ports.Send(slot, sysex.data(), sysex.size());
    if (round % 2 == 1 && probe) {
      EXPECT_TRUE(probe->WaitFor(1, 2000));
    }
    ports.ClosePorts(slot);
    EXPECT_FALSE(ports.HasPorts(slot));
    EXPECT_FALSE(ports.Send(slot, sysex.data(), sysex.size()));
  }
  EXPECT_TRUE(JackMidiPorts(name).empty());
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(Descriptors(), descriptors);
  EXPECT_GT(seen.Messages.load(), 0u);
  ports.CloseAll();
}

TEST(Teardown, OneJackClientPairHoldsEverySession) {
  CRTEngine engine;
  const std::string suffix = std::to_string(getpid());
  for (int i = 0; i < 6; i++) {
    ASSERT_EQ(engine.AddSession(wxString::Format("Many%d-%s", i, suffix.c_str()), "",
                                FindFreeUdpPort(), i % 2),
              0);
    ASSERT_EQ(engine.EnableSession(i), 0);
  }
  // Six inputs on one client and six outputs on another.
  std::vector<std::string> ports = JackMidiPorts(":Many");
  std::set<std::string> clients;
  for (const std::string& p : ports)
    if (p.find(suffix) != std::string::npos) clients.insert(p.substr(0, p.rfind(':')));
  EXPECT_EQ(ports.size(), 12u);
  EXPECT_EQ(clients.size(), 2u);
  engine.StopEngine();
  EXPECT_TRUE(JackMidiPorts(":Many0-" + suffix).empty());
}

// Once a client of the process is shut down, libjack frees every client
// still open at the next open anywhere in the process. Here the engine's
// clients are shut down by a server that stops, another client of the
// process (a port lister) opens first, and only then does the engine use its
// clients again: it must not touch what libjack would have freed.
TEST(Teardown, AServerThatStopsUnderOpenPortsLeavesNothingToCrashOn) {
  const char* source = getenv("ORV_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string name = "orv_gone_" + std::to_string(getpid());
  const std::string pidFile = "/tmp/" + name + ".pid";
  auto server = [&](const char* what) {
    const std::string command = std::string(source) + "/tests/fixtures/jack.sh " + what + " " +
                                name + " " + pidFile + " >/dev/null";
    return system(command.c_str()) == 0;
  };
  const char* shared = getenv("JACK_DEFAULT_SERVER");
  const std::string sharedServer = shared != nullptr ? shared : "";
  ASSERT_TRUE(server("start"));
  setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  {
    CRTEngine engine;
    ASSERT_EQ(engine.AddSession("Gone", "", FindFreeUdpPort(), 1), 0);
    ASSERT_EQ(engine.AddSession("Back", "", FindFreeUdpPort(), 1), 0);
    ASSERT_EQ(engine.EnableSession(0), 0);
    EXPECT_EQ(JackMidiPorts(":Gone").size(), 2u);

    EXPECT_TRUE(server("stop"));
    SystemSleepMillis(300);  // the clients learn that their server went
    EXPECT_TRUE(server("start"));
    EXPECT_TRUE(JackMidiPorts(":Gone").empty());

    ASSERT_EQ(engine.EnableSession(1), 0);
    EXPECT_EQ(JackMidiPorts(":Back").size(), 2u);
    EXPECT_EQ(engine.DisableSession(0), 0);
    EXPECT_EQ(engine.DisableSession(1), 0);
    EXPECT_TRUE(JackMidiPorts(":Back").empty());
    engine.StopEngine();
  }
  server("stop");
  if (shared != nullptr) setenv("JACK_DEFAULT_SERVER", sharedServer.c_str(), 1);
}

class TeardownSessions : public testing::TestWithParam<uint32_t> {};

TEST_P(TeardownSessions, DisableAndEnableWhileMidiPoursIntoTheOutputs) {
  const uint32_t mode = GetParam();
  CRTEngine engine;
  std::string suffix = (mode == 0 ? "R" : "U") + std::to_string(getpid());
  const std::string nameA = "TearA" + suffix, nameB = "TearB" + suffix;
  ASSERT_TRUE(ConnectPairInEngine(engine, 0, 1, nameA, nameB, mode));
  const int peerOfA = engine.Sessions[1].PeerIndex;  // B listens to A
  const int peerOfB = engine.Sessions[0].PeerIndex;

  // Notes and SysEx into both sessions' inputs: each side's output is busy.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    std::vector<unsigned char> note = {0x90, 0x3C, 0x40};
    std::vector<unsigned char> sysex = SysEx(120, 3);
    for (unsigned k = 0; !stop; k++) {
      RtMidiCallback(0.0, k % 8 == 0 ? &sysex : &note, &engine.Sessions[0]);
      RtMidiCallback(0.0, &note, &engine.Sessions[1]);
      usleep(200);
    }
  });

  size_t threads = 0, descriptors = 0;
  for (int round = 0; round < 25; round++) {
    // Both open again, MIDI flowing for a moment, then B goes while its
    // output is being fed; on odd rounds A (the initiator) goes too.
    ASSERT_TRUE(WaitUntil(
        [&] { return engine.SessionStatus(0) == 3 && engine.SessionStatus(1) == 3; }, 5000))
        << "round " << round << ": " << engine.SessionStatus(0) << " " << engine.SessionStatus(1);
    SystemSleepMillis(static_cast<uint32_t>(10 + round % 7));
    if (round == 1) {
      threads = Threads();
      descriptors = Descriptors();
    }
    ASSERT_EQ(engine.DisableSession(1), 0);
    if (round % 2 == 1) {
      ASSERT_EQ(engine.DisableSession(0), 0);
    }
    ASSERT_EQ(engine.EnableSession(1), 0);
    ASSERT_EQ(engine.ConnectSessionToPeer(1, static_cast<unsigned>(peerOfA)), 0);
    // The initiator starts over at once instead of waiting to notice the loss.
    if (engine.Sessions[0].Enabled)
      engine.DisconnectSessionFromPeer(0);
    else
      ASSERT_EQ(engine.EnableSession(0), 0);
    ASSERT_EQ(engine.ConnectSessionToPeer(0, static_cast<unsigned>(peerOfB)), 0);
  }
  ASSERT_TRUE(WaitUntil(
      [&] { return engine.SessionStatus(0) == 3 && engine.SessionStatus(1) == 3; }, 5000));
  // Each round made and closed two JACK clients per session: none is left.
  EXPECT_EQ(JackMidiPorts(":" + nameA).size(), 2u);
  EXPECT_EQ(JackMidiPorts(":" + nameB).size(), 2u);
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(Descriptors(), descriptors);
  stop = true;
  feeder.join();
  printf("messages dropped for lack of room: %u, %u; malformed: %u\n",
         engine.Sessions[0].InputDropped.load(), engine.Sessions[1].InputDropped.load(),
         engine.Sessions[0].MalformedInputDropped.load() +
             engine.Sessions[1].MalformedInputDropped.load());
  EXPECT_EQ(engine.Sessions[0].MalformedInputDropped + engine.Sessions[1].MalformedInputDropped,
            0u);
  engine.StopEngine();
  EXPECT_TRUE(JackMidiPorts(":" + nameA).empty());
  EXPECT_TRUE(JackMidiPorts(":" + nameB).empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, TeardownSessions, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 0 ? std::string("RTPMIDI") : std::string("NetUMP");
                         });

}  // namespace
