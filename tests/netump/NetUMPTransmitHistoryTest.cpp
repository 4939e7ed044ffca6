// SPDX-License-Identifier: MIT
// The NetUMP transmit history on its own, without a socket: the numbering of
// the UMP Data commands, the error-correction repeats, the answers to
// Retransmit Request (and the Retransmit Error once commands have left the
// history), and the zero-word flushes after the last data.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "netump/NetUMPTransmitHistory.h"
#include "tests/common/TestUtil.h"
#include "tests/netump/NetUMPTestUtil.h"

namespace {

typedef std::vector<uint32_t> TWords;

class netump_TransmitHistory : public ::testing::Test {
 protected:
  // The datagram of the next command, carrying payload.
  TBytes Build(const TWords& payload, uint64_t now = 0) {
    uint32_t out[CNetUMPWire::MAX_DATAGRAM_WORDS];
    const uint32_t n =
        History.BuildDatagram(payload.data(), static_cast<uint32_t>(payload.size()), now, out);
    EXPECT_LE(n, CNetUMPWire::MAX_DATAGRAM_WORDS);
    return DatagramBytes(out, n);
  }
  // What the next Retransmit Request makes the history send.
  std::vector<TBytes> Answer(uint16_t sequence, uint16_t count, uint32_t maxDatagrams = 8) {
    Sent.clear();
    const uint32_t sent = History.AnswerRetransmitRequest(sequence, count, maxDatagrams);
    EXPECT_EQ(sent, Sent.size());
    return Sent;
  }
  static bool Send(void* context, const void* datagram, size_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(datagram);
    static_cast<netump_TransmitHistory*>(context)->Sent.emplace_back(bytes, bytes + length);
    return true;
  }

  std::vector<TBytes> Sent;
  CNetUMPTransmitHistory History{Send, this};
};

TEST_F(netump_TransmitHistory, NoteOnWithoutErrorCorrection) {
  History.SetErrorCorrection(false);
  EXPECT_EQ(Hex(Build({0x20903C64})), Hex(Bytes("'MIDI' FF 01 0000 20903C64")));
  EXPECT_EQ(Hex(Build({0x20803C00})), Hex(Bytes("'MIDI' FF 01 0001 20803C00")));
}

TEST_F(netump_TransmitHistory, ErrorCorrectionRepeatsTheLastFiveCommandsOldestFirst) {
  std::vector<TBytes> datagrams;
  for (uint32_t i = 0; i < 7; i++) datagrams.push_back(Build({0x20903C00 | i}));
  EXPECT_EQ(Hex(datagrams[0]), Hex(Bytes("'MIDI' FF010000 20903C00")));
  EXPECT_EQ(Hex(datagrams[1]), Hex(Bytes("'MIDI' FF010000 20903C00 FF010001 20903C01")));
  EXPECT_EQ(Hex(datagrams[4]), Hex(Bytes("'MIDI' FF010000 20903C00 FF010001 20903C01 FF010002 "
                                         "20903C02 FF010003 20903C03 FF010004 20903C04")));
  for (int i = 0; i < 7; i++) {
    std::vector<std::pair<int, int>> expected;
    for (int q = std::max(0, i - 4); q <= i; q++) expected.push_back({q, 1});
    EXPECT_EQ(UMPDataCommands(datagrams[i]), expected) << "datagram " << i;
  }
}

TEST_F(netump_TransmitHistory, SequenceWrapsFrom65535To0) {
  History.SetErrorCorrection(false);
  History.NextSequence = 65535;
  EXPECT_EQ(Hex(Build({0x10F80000})), Hex(Bytes("'MIDI' FF 01 FFFF 10F80000")));
  EXPECT_EQ(Hex(Build({0x10F80000})), Hex(Bytes("'MIDI' FF 01 0000 10F80000")));
}

// A request is answered with the commands asked for, their own numbers, as
// far as the newest; anything not in the history gets Retransmit Error.
TEST_F(netump_TransmitHistory, RetransmitRequestsAreAnsweredFromTheHistory) {
  for (uint32_t q = 0; q < 8; q++) Build({0x20903C00 | q});
  struct {
    uint16_t sequence, count;
    const char* answer;
  } cases[] = {
      {3, 2, "'MIDI' FF010003 20903C03 FF010004 20903C04"},
      {6, 0, "'MIDI' FF010006 20903C06 FF010007 20903C07"},  // 0: up to the newest
      {6, 5, "'MIDI' FF010006 20903C06 FF010007 20903C07"},  // no further
      {0, 1, "'MIDI' FF010000 20903C00"},
      {8, 1, "'MIDI' 81 01 0100 00080000"},  // never sent
      {0xFFFF, 2, "'MIDI' 81 01 0100 FFFF0000"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::vector<TBytes> sent = Answer(c.sequence, c.count);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Hex(sent[0]), Hex(Bytes(c.answer)));
  }
  EXPECT_EQ(History.Counts.RequestsAnswered, 4u);
  EXPECT_EQ(History.Counts.ErrorsSent, 2u);

  // A Session Reset from the peer: numbering from 0, nothing to resend.
  History.Reset();
  EXPECT_EQ(Hex(Answer(2, 1)[0]), Hex(Bytes("'MIDI' 81 01 0100 00020000")));
  EXPECT_EQ(UMPDataCommands(Build({0x20903C7F})), (std::vector<std::pair<int, int>>{{0, 1}}));
}

// Seven commands of 64 words: five fill a datagram (1304 bytes), the other
// two go in a second one. An answer stops at the datagrams it may take (the
// peer asks again for the rest).
TEST_F(netump_TransmitHistory, LongAnswersAreSplitIntoDatagramsThatFit) {
  for (uint32_t q = 0; q < 7; q++) Build(TWords(64, q));
  const std::vector<TBytes> sent = Answer(0, 0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), 1304u);
  EXPECT_EQ(UMPDataCommands(sent[0]),
            (std::vector<std::pair<int, int>>{{0, 64}, {1, 64}, {2, 64}, {3, 64}, {4, 64}}));
  EXPECT_EQ(UMPDataCommands(sent[1]), (std::vector<std::pair<int, int>>{{5, 64}, {6, 64}}));

  const std::vector<TBytes> capped = Answer(0, 0, 1);
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(Hex(capped[0]), Hex(sent[0]));
  EXPECT_TRUE(Answer(0, 0, 0).empty());
}

// The oldest commands leave when HISTORY_COMMANDS are kept, or when the new
// one's words would pass HISTORY_WORDS; what stays is answered word for
// word, also across the end of the word ring.
TEST_F(netump_TransmitHistory, OldestCommandsLeaveByCountAndByWords) {
  struct {
    const char* what;
    uint32_t commands, words;
    uint32_t kept;
  } cases[] = {
      {"by count", CNetUMPTransmitHistory::HISTORY_COMMANDS + 1, 1,
       CNetUMPTransmitHistory::HISTORY_COMMANDS},
      {"by words", 127, 64, 126},  // 127 commands of 65 words pass 8192
      {"by words, the ring wrapped", 300, 64, 126},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    CNetUMPTransmitHistory history(Send, this);
    history.SetErrorCorrection(false);
    TBytes newest;
    for (uint32_t q = 0; q < c.commands; q++) {
      const TWords payload(c.words, 0x20900000 | q);
      uint32_t out[CNetUMPWire::MAX_DATAGRAM_WORDS];
      newest = DatagramBytes(out, history.BuildDatagram(payload.data(), c.words, 0, out));
    }
    EXPECT_EQ(history.Count, c.kept);
    EXPECT_LE(history.WordEnd - history.WordStart, CNetUMPTransmitHistory::HISTORY_WORDS);
    const uint16_t oldest = static_cast<uint16_t>(c.commands - c.kept);
    Sent.clear();
    history.AnswerRetransmitRequest(static_cast<uint16_t>(oldest - 1), 1, 1);
    history.AnswerRetransmitRequest(oldest, 1, 1);
    history.AnswerRetransmitRequest(static_cast<uint16_t>(c.commands - 1), 1, 1);
    ASSERT_EQ(Sent.size(), 3u);
    EXPECT_EQ(Sent[0][4], CNetUMPWire::CMD_RETRANSMIT_ERROR);
    EXPECT_EQ(UMPDataCommands(Sent[1]),
              (std::vector<std::pair<int, int>>{{oldest, static_cast<int>(c.words)}}));
    EXPECT_EQ(Hex(Sent[2]), Hex(newest));  // without error correction, its own datagram
  }
}

// After the last data: FLUSH_COUNT zero-word commands, the first
// FLUSH_FIRST_MS later, each next one twice as late, at most
// FLUSH_MAX_INTERVAL_MS apart. New data starts them over.
TEST_F(netump_TransmitHistory, FlushesComeAtGrowingIntervalsAfterTheLastData) {
  const uint64_t start = 5000000;
  auto flushTimes = [&](uint64_t from, uint64_t untilMs, int stopAfter) {
    std::vector<uint64_t> times;
    for (uint64_t ms = 1; ms <= untilMs && static_cast<int>(times.size()) < stopAfter; ms++) {
      if (!History.TakeFlushDue(from + ms * 1000)) continue;
      times.push_back(ms);
      EXPECT_EQ(UMPDataCommands(Build({}, from + ms * 1000)).back().second, 0);
    }
    return times;
  };
  Build({0x20903C64}, start);
  EXPECT_EQ(History.Deadline(), start + 10000);
  EXPECT_EQ(flushTimes(start, 10000, 100),
            (std::vector<uint64_t>{10, 30, 70, 150, 310, 630, 1270, 2270, 3270, 4270, 5270, 6270}));
  EXPECT_EQ(History.FlushesLeft, 0u);
  EXPECT_EQ(History.Deadline(), NO_DEADLINE);

  // Three flushes, then data again: the schedule starts over from it.
  const uint64_t again = start + 20000000;
  Build({0x20803C00}, again);
  EXPECT_EQ(flushTimes(again, 10000, 3), (std::vector<uint64_t>{10, 30, 70}));
  Build({0x20903C64}, again + 100000);
  EXPECT_EQ(History.FlushesLeft, CNetUMPTransmitHistory::FLUSH_COUNT);
  EXPECT_EQ(History.Deadline(), again + 110000);
}

}  // namespace
