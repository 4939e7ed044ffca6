// SPDX-License-Identifier: MIT
// Error correction and retransmission between two NetUMP handlers, through a
// relay that drops chosen datagrams: what arrives, with a receiver that asks
// for what is missing and with one that takes the sender for an early peer,
// and SysEx that arrives whole or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "netump/NetUMPHandler.h"
#include "tests/common/TestUtil.h"
#include "tests/netump/NetUMPTestUtil.h"
#include "ump/UMPTranscode.h"

namespace {

typedef std::vector<uint32_t> TWords;

// Sends one UMP per tick of A through the relay, which drops A's datagrams
// whose newest command is in dropped, each once (what A sends again passes).
// earlyReceiver: B takes A for a peer that never retransmits, as early
// NetUMP peers: only error correction repairs, and B never asks. Otherwise B
// asks for what is missing, and ticks go on until everything but the unseen
// first commands is in (the first command a session receives may carry any
// number, so that commands lost before it are not missed).
void SendThroughDroppingRelay(CNetUMPPair& p, const std::vector<std::vector<uint32_t>>& umps,
                              std::set<int> dropped, bool earlyReceiver, size_t unseen = 0) {
  if (earlyReceiver) p.B.Receive.PeerIgnoresRequests = true;
  p.Relay->Drop = [&dropped](int direction, const TBytes& d) {
    return direction == CUdpRelay::AtoB && dropped.erase(NewestSequence(d)) > 0;
  };
  for (size_t q = 0; q < umps.size(); q++) {
    std::vector<uint32_t> ump = umps[q];
    ASSERT_TRUE(p.A.SendUMPMessage(ump.data()));
    if (!earlyReceiver) {
      p.Tick();
      continue;
    }
    RunTick(p.A);  // one datagram with commands q-4 .. q
    ASSERT_EQ(p.Relay->PumpWait(2000), 1);
    ASSERT_EQ(NewestSequence(p.Relay->Log.back().Data), static_cast<int>(q));
    if (!p.Relay->Log.back().Dropped) {
      ASSERT_TRUE(TickWhenReadable(p.B));
    }
  }
  if (!earlyReceiver) {
    ASSERT_TRUE(p.TickUntil([&] { return p.RxB.Umps.size() >= umps.size() - unseen; }, 3000));
    p.Tick(100);  // nothing more comes
  }
}

TEST(netump_ErrorCorrection, LostDatagramsThroughARelay) {
  const uint32_t kCommands = 30;
  struct {
    std::set<int> dropped;  // by the newest command the datagram carries
    std::set<int> missing;  // with a receiver that does not ask again
    std::set<int> unseen;   // with one that does
  } cases[] = {
      {{}, {}, {}},
      {{11, 12}, {}, {}},  // datagram 13 brings 11, 12 and 13
      {{20, 21, 22, 23}, {}, {}},
      {{10, 11, 12, 13, 14}, {10}, {}},
      {{3, 4, 5, 6, 7, 8, 9}, {3, 4, 5}, {}},
      {{0, 1, 2, 3, 4, 5}, {0, 1}, {0, 1}},
      {{28, 29}, {28, 29}, {}},  // nothing follows them but the zero-word commands
  };
  for (bool early : {true, false}) {
    for (auto& c : cases) {
      SCOPED_TRACE(testing::Message() << (early ? "early receiver, " : "") << "dropped "
                                      << testing::PrintToString(c.dropped));
      CNetUMPPair p;
      ASSERT_TRUE(p.Connect());
      std::vector<std::vector<uint32_t>> umps;
      std::vector<TWords> expected;
      for (uint32_t q = 0; q < kCommands; q++) {
        umps.push_back({0x20900040 | q << 8});
        if (!(early ? c.missing : c.unseen).count(static_cast<int>(q)))
          expected.push_back(umps.back());
      }
      SendThroughDroppingRelay(p, umps, c.dropped, early, c.unseen.size());
      EXPECT_EQ(p.RxB.Umps, expected);
    }
  }
}

// Long SysEx split into start, continue and end UMPs, one UMP per datagram,
// through a relay that drops chosen datagrams. Received UMPs are turned back
// into MIDI 1.0 messages as the engine does; whatever comes out must be a
// message that was sent, whole.
TEST(netump_ErrorCorrection, SysExIsDeliveredWholeOrNotAtAll) {
  typedef std::vector<uint8_t> TMessage;
  auto sysEx = [](uint8_t id, size_t dataBytes) {
    TMessage m = {0xF0, 0x7D, id};
    for (size_t k = 2; k < dataBytes; k++) m.push_back(static_cast<uint8_t>((id * 16 + k) & 0x7F));
    m.push_back(0xF7);
    return m;
  };
  // Commands (= datagrams) of each message: 0 | 1-4 | 5 | 6-10 | 11-13 | 14 | 15 | 16-19 | 20-27
  std::vector<TMessage> messages = {{0x90, 0x3C, 0x01}, sysEx(1, 24), {0x90, 0x3C, 0x02},
                                    sysEx(2, 30),       sysEx(3, 18), {0x90, 0x3C, 0x03},
                                    sysEx(4, 6),        sysEx(5, 24)};
  for (uint8_t n = 4; n < 12; n++) messages.push_back({0x90, 0x3C, n});

  std::vector<std::vector<uint32_t>> umps;  // as the engine queues them
  std::vector<size_t> messageOf;
  for (size_t i = 0; i < messages.size(); i++) {
    const TMessage& m = messages[i];
    uint32_t ump[4] = {0, 0, 0, 0};
    if (TranscodeMIDI1_UMP(m.data(), static_cast<unsigned int>(m.size()), ump)) {
      umps.push_back({ump[0], ump[1]});
      messageOf.push_back(i);
      continue;
    }
    unsigned int position = 0;
    while (TranscodeSYSEX_UMP(m.data(), static_cast<unsigned int>(m.size()), &position, ump)) {
      umps.push_back({ump[0], ump[1]});
      messageOf.push_back(i);
    }
  }
  ASSERT_EQ(umps.size(), 28u);
  ASSERT_EQ(messageOf[10], 3u);
  ASSERT_EQ(messageOf[16], 7u);

  struct {
    std::set<int> dropped;  // datagrams, by the newest command they carry
    std::set<size_t> lost;  // messages, with a receiver that does not ask again
  } cases[] = {
      {{}, {}},
      {{8}, {}},  // error correction fills it
      {{8, 9}, {}},
      {{8, 9, 10, 11, 12}, {3}},           // command 8 lost: the middle of message 3
      {{10, 11, 12, 13, 14, 15}, {3, 4}},  // commands 10 and 11: the end of 3, the start of 4
      {{2, 3, 4, 5, 6, 7, 8, 9}, {1, 2}},  // commands 2 to 5: the start of 3 is back
      {{14, 15, 16, 17, 18}, {5}},         // command 14 lost: a note between two SysEx
  };
  for (bool early : {true, false}) {
    for (auto& c : cases) {
      SCOPED_TRACE(testing::Message() << (early ? "early receiver, " : "") << "dropped "
                                      << testing::PrintToString(c.dropped));
      CNetUMPPair p;
      ASSERT_TRUE(p.Connect());
      SendThroughDroppingRelay(p, umps, c.dropped, early);

      std::vector<TMessage> received, expected;
      TUMP_SYSEX_STATE state = {};
      for (const TWords& u : p.RxB.Umps) {
        uint8_t bytes[8];
        const unsigned int count = TranscodeUMP_MIDI1(u.data(), bytes);
        if (count > 0) {
          received.emplace_back(bytes, bytes + count);
          continue;
        }
        const unsigned int length = RebuildSYSEXFromUMP(u.data(), &state);
        if (length > 0) received.emplace_back(state.Buffer, state.Buffer + length);
      }
      for (size_t i = 0; i < messages.size(); i++)
        if (!early || !c.lost.count(i)) expected.push_back(messages[i]);
      EXPECT_EQ(received, expected);
    }
  }
}

TEST(netump_ErrorCorrection, FullDatagramsArriveWhole) {
  CNetUMPPair p;
  ASSERT_TRUE(p.Connect());
  // 320 words at once: five commands of 64 words, the fifth datagram carrying
  // all five (1304 bytes). The last commands must not be cut off.
  for (uint32_t i = 0; i < 160; i++) {
    unsigned int ump[2] = {0x40000000 | i, i};
    ASSERT_TRUE(p.A.SendUMPMessage(ump));
  }
  ASSERT_TRUE(p.TickUntil([&] { return p.RxB.Umps.size() == 160; }, 100));
  for (uint32_t i = 0; i < 160; i++) ASSERT_EQ(p.RxB.Umps[i], (TWords{0x40000000 | i, i}));
  size_t largest = 0;
  for (const CUdpRelay::TEntry& e : p.Relay->Log) largest = std::max(largest, e.Data.size());
  EXPECT_EQ(largest, 1304u);
}

}  // namespace
