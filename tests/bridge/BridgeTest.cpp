// SPDX-License-Identifier: MIT
// The bridge end to end: JACK clients write into one session's virtual input
// and read the other session's virtual output; the two sessions of one engine
// are connected to each other over 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/bridge/BridgeSupport.h"
#include "tests/bridge/JackProbe.h"
#include "tests/common/TestUtil.h"

namespace {

class Bridge : public testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    uint32_t mode = GetParam();
    // Test processes run in parallel on one JACK server: names carry the pid.
    std::string suffix = (mode == 0 ? "R" : "U") + std::to_string(getpid());
    NameA = "BridgeA" + suffix;
    NameB = "BridgeB" + suffix;
    ASSERT_TRUE(ConnectPairInEngine(Engine, 0, 1, NameA, NameB, mode));
    ProbeA.reset(new CMidiProbe(NameA));
    ProbeB.reset(new CMidiProbe(NameB));
    ASSERT_TRUE(ProbeA->Ok() && ProbeB->Ok());
  }
  void TearDown() override {
    ProbeA.reset();
    ProbeB.reset();
    Engine.StopEngine();
  }
  // Sends every message into from's session and expects them, in order, out
  // of to's session. Paced: each waits for the one before to arrive, so that
  // what is checked is the path, not the capacity of the queues (bursts are
  // measured by the benchmarks and the endurance tests).
  void Carry(CMidiProbe& from, CMidiProbe& to, const std::vector<TMidiMessage>& messages,
             bool paced = false) {
    to.Clear();
    for (size_t i = 0; i < messages.size(); i++) {
      from.Send(messages[i]);
      if (paced) {
        EXPECT_TRUE(to.WaitFor(i + 1, 5000)) << "message " << i;
      }
    }
    EXPECT_TRUE(to.WaitFor(messages.size(), 5000));
    SystemSleepMillis(50);  // nothing more must come
    std::vector<TMidiMessage> got = to.Received();
    ASSERT_EQ(got.size(), messages.size());
    for (size_t i = 0; i < messages.size(); i++)
      EXPECT_EQ(Hex(got[i]), Hex(messages[i])) << "message " << i;
  }
  CRTEngine Engine;
  std::string NameA, NameB;
  std::unique_ptr<CMidiProbe> ProbeA, ProbeB;
};

TEST_P(Bridge, ChannelAndSystemMessagesBothWays) {
  std::vector<TMidiMessage> messages = {
      Bytes("90 3C 64"),  // note on
      Bytes("90 3E 64"), Bytes("90 40 64"),
      Bytes("80 3C 00"),                     // a running-status stream
      Bytes("C0 05"),    Bytes("D0 40"),     // program change, channel pressure
      Bytes("E0 00 40"), Bytes("B0 07 7F"),  // pitch bend, control change
      Bytes("F8"),       Bytes("FA"),
      Bytes("FC"),        // real time
      Bytes("F2 10 20"),  // song position
      Bytes("F1 23"),    Bytes("F3 05"),
      Bytes("F6"),  // MTC quarter frame, song select, tune request
  };
  Carry(*ProbeA, *ProbeB, messages);
  Carry(*ProbeB, *ProbeA, messages);
}

TEST_P(Bridge, SysExBothWays) {
  const std::vector<size_t> sizes = {8, 13, 200, 2000};
  std::vector<TMidiMessage> messages;
  for (size_t size : sizes) messages.push_back(SysEx(size, static_cast<uint8_t>(size)));
  messages.push_back(Bytes("90 3C 64"));  // a note right behind still comes after
  Carry(*ProbeA, *ProbeB, messages, true);
  Carry(*ProbeB, *ProbeA, messages, true);
}

TEST_P(Bridge, OverlongInputMessageIsDropped) {
  // 2049 bytes are more than a virtual input forwards; the note after it is
  // carried as usual.
  TMidiMessage tooLong = SysEx(2049, 1);
  std::vector<unsigned char> v(tooLong.begin(), tooLong.end());
  ProbeB->Clear();
  RtMidiCallback(0.0, &v, &Engine.Sessions[0]);
  ProbeA->Send(Bytes("90 3C 64"));
  ASSERT_TRUE(ProbeB->WaitFor(1, 3000));
  SystemSleepMillis(100);
  ASSERT_EQ(ProbeB->Received().size(), 1u);
  EXPECT_EQ(Hex(ProbeB->Received()[0]), "90 3C 64");
}

TEST_P(Bridge, OnlyWellFormedMessagesLeaveForTheNetwork) {
  // What other programs write into the virtual input, through JACK: each
  // malformed message is dropped and counted, the others are carried.
  struct {
    const char* bytes;
    bool carried;
  } input[] = {
      {"90 3C 40", true},
      {"3E 41", false},  // no status byte: running status across messages
      {"B0 07 64", true},
      {"90 3C", false},        // a data byte short
      {"90 3C 40 3E", false},  // a data byte too many
      {"C0 05 06", false},
      {"90 3C 80", false},  // a status byte among the data
      {"F2 01", false},
      {"F4", false},  // undefined
      {"F7", false},  // an end of SysEx on its own
      {"F0 01 F8 02 F7", false},
      {"F0 01 02 F7 F7", false},
      {"F0 7E 01 F7", true},
      {"F8", true},
      {"F3 05", true},
  };
  std::vector<TMidiMessage> expected;
  uint32_t malformed = 0;
  ProbeB->Clear();
  for (const auto& m : input) {
    ProbeA->Send(Bytes(m.bytes));
    if (m.carried)
      expected.push_back(Bytes(m.bytes));
    else
      malformed++;
  }
  ASSERT_TRUE(ProbeB->WaitFor(expected.size(), 5000));
  SystemSleepMillis(100);  // nothing more must come
  std::vector<TMidiMessage> got = ProbeB->Received();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(Hex(got[i]), Hex(expected[i])) << i;
  EXPECT_EQ(Engine.Sessions[0].MalformedInputDropped, malformed);
  EXPECT_EQ(Engine.Sessions[0].InputDropped, 0u);
}

TEST_P(Bridge, BurstOfSysExArrivesWholeOrNotAtAll) {
  // More SysEx at once than the input ring holds: each one is carried whole
  // or dropped whole (and counted), never sent with a piece missing. The
  // input callback is called directly, as JACK's thread would, while the
  // test holds the slot's lock: the timer thread, which would otherwise take
  // them from the ring as fast as they come, waits, as it would behind a
  // run busy with a flood.
  const int count = 120;
  std::vector<std::vector<unsigned char>> sent;
  for (int i = 0; i < count; i++) {
    TMidiMessage m = SysEx(200, static_cast<uint8_t>(i));
    m[1] = static_cast<uint8_t>(i);  // tells them apart
    sent.emplace_back(m.begin(), m.end());
  }
  ProbeB->Clear();
  {
    std::lock_guard<std::mutex> busy(Engine.Sessions[0].Lock);
    for (auto& m : sent) RtMidiCallback(0.0, &m, &Engine.Sessions[0]);
  }
  const uint32_t dropped = Engine.Sessions[0].InputDropped;  // the ring was full
  EXPECT_GT(dropped, 0u);
  ProbeB->WaitFor(count - dropped, 10000);
  SystemSleepMillis(200);
  std::vector<TMidiMessage> got = ProbeB->Received();
  EXPECT_EQ(got.size() + Engine.Sessions[0].InputDropped, static_cast<size_t>(count));
  // In order, each equal to one that was sent.
  size_t next = 0;
  for (size_t i = 0; i < got.size(); i++) {
    while (next < sent.size() && TMidiMessage(sent[next].begin(), sent[next].end()) != got[i])
      next++;
    ASSERT_LT(next, sent.size()) << "message " << i << " was never sent: " << Hex(got[i]);
    next++;
  }
  printf("%zu of %d carried, %u dropped whole\n", got.size(), count,
         Engine.Sessions[0].InputDropped.load());
  EXPECT_EQ(Engine.Sessions[1].OutputDropped, 0u);  // the output ring took what came
}

TEST_P(Bridge, DataForOneSessionLeavesOnlyItsOwnPort) {
  // A second pair in slots 4 and 5: what session 4 sends comes out of
  // session 5 only.
  uint32_t mode = GetParam();
  std::string suffix = (mode == 0 ? "R" : "U") + std::to_string(getpid());
  std::string c = "BridgeC" + suffix;
  std::string d = "BridgeD" + suffix;
  ASSERT_TRUE(ConnectPairInEngine(Engine, 4, 5, c, d, mode));
  CMidiProbe probeC(c), probeD(d);
  ASSERT_TRUE(probeC.Ok() && probeD.Ok());
  ProbeA->Clear();
  ProbeB->Clear();
  probeC.Send(Bytes("91 40 7F"));
  ASSERT_TRUE(probeD.WaitFor(1, 3000));
  SystemSleepMillis(100);
  EXPECT_EQ(Hex(probeD.Received().at(0)), "91 40 7F");
  EXPECT_TRUE(ProbeA->Received().empty());
  EXPECT_TRUE(ProbeB->Received().empty());
  EXPECT_TRUE(probeC.Received().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, Bridge, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 0 ? std::string("RTPMIDI") : std::string("NetUMP");
                         });

}  // namespace
