// Closing JACK ports while JACK's thread still works on them: a port closed
// with MIDI still queued for its process callback, a port closed right after
// it was opened, and sessions disabled and enabled while MIDI pours into
// their outputs. Nothing may crash, and nothing may be left behind (ports,
// JACK clients with their threads, descriptors).
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <rtmidi/RtMidi.h>

#include "engine/RTEngine.h"
#include "engine/VirtualPorts.h"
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
size_t Threads() { return EntriesOf("/proc/self/task"); }
size_t Descriptors() { return EntriesOf("/proc/self/fd"); }

TEST(Teardown, JackPeriodComesFromTheServer) {
  // The fixture's server runs 64 frames at 48 kHz.
  EXPECT_EQ(JackPeriodMicros(), 1333u);
}

TEST(Teardown, OutputsClosedWithMidiQueuedOrJustOpened) {
  // Closing RtMidi's JACK output with `closePort(); delete` crashes JACK's
  // thread now and then in both cases; seen here within a few dozen rounds.
  std::vector<uint8_t> sysex = SysEx(300, 1);
  const std::string name = "orv-teardown-" + std::to_string(getpid());
  size_t threads = 0, descriptors = 0;
  for (int round = 0; round < 120; round++) {
    if (round == 1) {  // after what the first client leaves for the process
      threads = Threads();
      descriptors = Descriptors();
    }
    RtMidiOut* out = new RtMidiOut(RtMidi::UNIX_JACK, "orv-teardown");
    out->openVirtualPort(name);
    const uint64_t opened = MonotonicMicros();
    // Every other round: 12 kB queued for the process callback at the close.
    if (round % 2 == 0)
      for (int k = 0; k < 40; k++) out->sendMessage(sysex.data(), sysex.size());
    CloseMIDIPorts(nullptr, 0, &out, 1, opened);
  }
  EXPECT_TRUE(JackMidiPorts(name).empty());
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(Descriptors(), descriptors);
}

class TeardownSessions : public testing::TestWithParam<uint32_t> {};

TEST_P(TeardownSessions, DisableAndEnableWhileMidiPoursIntoTheOutputs) {
  const uint32_t mode = GetParam();
  CRTEngine engine;
  RTEngine = &engine;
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
    ASSERT_TRUE(WaitUntil([&] { return SessionStatus(engine, 0) == 3 && SessionStatus(engine, 1) == 3; }, 5000))
        << "round " << round << ": " << SessionStatus(engine, 0) << " " << SessionStatus(engine, 1);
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
    if (engine.Sessions[0].Enabled) engine.DisconnectSessionFromPeer(0);
    else ASSERT_EQ(engine.EnableSession(0), 0);
    ASSERT_EQ(engine.ConnectSessionToPeer(0, static_cast<unsigned>(peerOfB)), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return SessionStatus(engine, 0) == 3 && SessionStatus(engine, 1) == 3; }, 5000));
  // Each round made and closed two JACK clients per session: none is left.
  EXPECT_EQ(JackMidiPorts(":" + nameA).size(), 2u);
  EXPECT_EQ(JackMidiPorts(":" + nameB).size(), 2u);
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(Descriptors(), descriptors);
  stop = true;
  feeder.join();
  printf("messages dropped for lack of room: %u, %u; malformed: %u\n",
         engine.Sessions[0].InputDropped.load(), engine.Sessions[1].InputDropped.load(),
         engine.Sessions[0].MalformedInputDropped.load() + engine.Sessions[1].MalformedInputDropped.load());
  EXPECT_EQ(engine.Sessions[0].MalformedInputDropped + engine.Sessions[1].MalformedInputDropped, 0u);
  engine.StopEngine();
  EXPECT_TRUE(JackMidiPorts(":" + nameA).empty());
  EXPECT_TRUE(JackMidiPorts(":" + nameB).empty());
  RTEngine = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Transports, TeardownSessions, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 0 ? std::string("RTPMIDI") : std::string("NetUMP");
                         });

}  // namespace
