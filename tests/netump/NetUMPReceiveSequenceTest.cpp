// SPDX-License-Identifier: MIT
// NetUMP receive sequencing: the next command expected, repeats taken once,
// commands held behind a gap, the Retransmit Requests that ask for the
// missing ones and their timing, giving a gap up with a Session Reset, the
// peer's Session Reset, and the SysEx7 hold. The sequence alone, on a clock
// moved by hand, and through a connected handler's walk (without a socket)
// where commands of the peer other than UMP Data take part.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "netump/NetUMPHandler.h"
#include "netump/NetUMPReceiveSequence.h"
#include "tests/common/TestUtil.h"
#include "tests/netump/NetUMPTestUtil.h"
#include "ump/UMPTranscode.h"

namespace {

typedef std::vector<uint32_t> TWords;

class netump_ReceiveSequence : public ::testing::Test {
 protected:
  static const uint16_t kPeerPort = 5000;

  // One UMP Data command numbered sequence, of one one-word UMP (the
  // sequence number in its last byte), at the current time.
  void Take(uint16_t sequence) {
    const uint32_t ump = 0x20900000u | (sequence & 0xFFFF);
    Sequence.CommandReceived(sequence, &ump, 1, Now);
  }
  // The UMPs of the commands numbered first ..., as Take makes them.
  static std::vector<TWords> UMPs(std::initializer_list<uint16_t> sequences) {
    std::vector<TWords> umps;
    for (uint16_t q : sequences) umps.push_back({0x20900000u | q});
    return umps;
  }
  // Moves the clock on ms milliseconds, the timers checked at each.
  void Advance(uint32_t ms) {
    for (uint32_t i = 0; i < ms; i++) {
      Now += 1000;
      Sequence.AdvanceTimers(Now);
    }
  }
  // What was sent since the last call: milliseconds after Start, and the
  // bytes as hex.
  std::vector<std::pair<uint64_t, std::string>> TakeSent() {
    std::vector<std::pair<uint64_t, std::string>> sent;
    sent.swap(Sent);
    return sent;
  }
  static void Deliver(void* context, unsigned int* ump) {
    static_cast<netump_ReceiveSequence*>(context)->Delivered.emplace_back(
        ump, ump + UMPSize[ump[0] >> 28]);
  }
  static bool Send(void* context, const void* datagram, size_t length) {
    netump_ReceiveSequence* t = static_cast<netump_ReceiveSequence*>(context);
    t->Sent.push_back(
        {(t->Now - t->Start) / 1000, Hex(static_cast<const uint8_t*>(datagram), length)});
    return true;
  }

  const uint64_t Start = 1000000;
  uint64_t Now = Start;
  std::vector<TWords> Delivered;
  std::vector<std::pair<uint64_t, std::string>> Sent;
  CNetUMPReceiveSequence Sequence{Deliver, Send, this};
};

// A gap nobody fills is asked for RETRANSMIT_WAIT_MS after it is seen, then
// every RETRANSMIT_INTERVAL_MS, RETRANSMIT_TRIES times; then what is held is
// delivered, and Session Reset goes SESSION_RESET_TRIES times,
// SESSION_RESET_MS apart, until the peer is taken to go on as it likes.
TEST_F(netump_ReceiveSequence, GapIsAskedForThenGivenUpWithASessionReset) {
  Take(0);
  Take(3);  // 1 and 2 missing
  EXPECT_EQ(Delivered, UMPs({0}));
  EXPECT_TRUE(Sequence.Gap);
  EXPECT_EQ(Sequence.Deadline(), Now + 10000);
  Advance(800);
  std::vector<std::pair<uint64_t, std::string>> expected;
  for (uint64_t ms = 10; ms <= 450; ms += 40)
    expected.push_back({ms, Hex(Bytes("'MIDI' 80 01 0001 00020000"))});
  for (uint64_t ms : {490, 590, 690}) expected.push_back({ms, Hex(Bytes("'MIDI' 82 00 0000"))});
  EXPECT_EQ(TakeSent(), expected);
  EXPECT_EQ(Delivered, UMPs({0, 3}));
  EXPECT_EQ(Sequence.Counts.RequestsSent, CNetUMPReceiveSequence::RETRANSMIT_TRIES);
  EXPECT_EQ(Sequence.Counts.GapsGivenUp, 1u);
  EXPECT_EQ(Sequence.Counts.SessionResetsSent, 1u);
  EXPECT_EQ(Sequence.Deadline(), NO_DEADLINE);

  // No reply came: the peer goes on from any number, with no gap.
  Take(1234);
  EXPECT_EQ(Delivered, UMPs({0, 3, 1234}));
  EXPECT_FALSE(Sequence.Gap);
  EXPECT_TRUE(TakeSent().empty());
}

// Each request names the first missing command and how many follow it up
// to the next one held; once the peer answers, what is still missing is
// asked for at once.
TEST_F(netump_ReceiveSequence, AnsweredRequestsAskAtOnceForWhatIsStillMissing) {
  for (uint16_t q : {0, 2, 3, 6}) Take(q);  // 1, 4 and 5 missing
  Advance(10);
  Take(1);  // the answer
  EXPECT_EQ(Delivered, UMPs({0, 1, 2, 3}));
  Advance(1);
  EXPECT_EQ(TakeSent(), (std::vector<std::pair<uint64_t, std::string>>{
                            {10, Hex(Bytes("'MIDI' 80 01 0001 00010000"))},
                            {11, Hex(Bytes("'MIDI' 80 01 0004 00020000"))}}));
  Take(4);
  Take(5);
  EXPECT_EQ(Delivered, UMPs({0, 1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(Sequence.Gap);
  EXPECT_TRUE(Sequence.PeerRetransmits);
  EXPECT_EQ(Sequence.Counts.GapsRepaired, 1u);
  Advance(1000);
  EXPECT_TRUE(TakeSent().empty());
}

// Two gaps whose requests all went unanswered, and the peer is taken for
// one that skips them: the second gap is given up without a Session Reset
// and the next one is delivered at once, unasked.
TEST_F(netump_ReceiveSequence, PeerThatNeverAnswersIsNotAskedAgain) {
  Take(0);
  Take(2);
  Advance(500);
  Sequence.SessionResetReplyReceived();
  Take(10);  // after the Session Reset: any number
  Take(12);
  Advance(500);
  EXPECT_TRUE(Sequence.PeerIgnoresRequests);
  EXPECT_EQ(Sequence.Counts.RequestsSent, 2 * CNetUMPReceiveSequence::RETRANSMIT_TRIES);
  EXPECT_EQ(Sequence.Counts.SessionResetsSent, 1u);
  TakeSent();
  Take(20);
  Advance(500);
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(Delivered, UMPs({0, 2, 10, 12, 20}));
  EXPECT_EQ(Sequence.Counts.GapsGivenUp, 2u);
}

// Commands up to RX_HOLD_COMMANDS after the next one expected are held; the
// ones beyond are dropped and asked for once the front of the gap is in.
TEST_F(netump_ReceiveSequence, HoldKeepsWhatFitsAndAsksForTheRest) {
  Take(0);
  for (uint16_t q = 2; q <= 70; q++) Take(q);
  EXPECT_EQ(Delivered, UMPs({0}));
  Take(1);  // before the first request
  ASSERT_EQ(Delivered.size(), 1u + CNetUMPReceiveSequence::RX_HOLD_COMMANDS);
  EXPECT_EQ(Delivered.back(), TWords{0x20900000u | 64});
  Advance(10);
  EXPECT_EQ(TakeSent(), (std::vector<std::pair<uint64_t, std::string>>{
                            {10, Hex(Bytes("'MIDI' 80 01 0041 00060000"))}}));
}

// A number RX_RENUMBER_DISTANCE or more away from the next one expected,
// either way, is a peer numbering anew: taken at once, no gap.
TEST_F(netump_ReceiveSequence, CommandsFarFromTheNextStartANewNumbering) {
  const uint16_t next = 10;
  const int distance = CNetUMPReceiveSequence::RX_RENUMBER_DISTANCE;
  struct {
    int ahead;
    bool taken, gap;
  } cases[] = {
      {distance + 1, true, false},
      {distance, false, true},    // a gap, held and asked for
      {-distance, false, false},  // a repeat
      {-distance - 1, true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.ahead);
    std::vector<TWords> got;
    CNetUMPReceiveSequence sequence(
        [](void* context, unsigned int* ump) {
          static_cast<std::vector<TWords>*>(context)->push_back({ump[0]});
        },
        [](void*, const void*, size_t) { return true; }, &got);
    for (uint16_t q = 0; q < next; q++) {
      const uint32_t ump = 0x20900000u | q;
      sequence.CommandReceived(q, &ump, 1, Now);
    }
    const uint16_t number = static_cast<uint16_t>(next + c.ahead);
    const uint32_t ump = 0x20907F7F;
    sequence.CommandReceived(number, &ump, 1, Now);
    EXPECT_EQ(got.size(), next + (c.taken ? 1u : 0u));
    EXPECT_EQ(sequence.Gap, c.gap);
    if (c.taken) {
      EXPECT_EQ(sequence.NextSequence, static_cast<uint16_t>(number + 1));
    }
  }
}

// The first command of a session may carry any number (peers start at 0, at
// 1, or keep counting across a Session Reset); after it, numbers behind the
// next one expected are repeats.
TEST_F(netump_ReceiveSequence, FirstCommandMayCarryAnyNumberThenRepeatsAreDropped) {
  for (uint16_t first : {0, 1, 0xFFFF, 0x8000}) {
    SCOPED_TRACE(first);
    TCollector got;
    CNetUMPHandler other(TCollector::Callback, &got);
    ConnectWithoutSocket(&other, kPeerPort);
    for (uint16_t q = 0; q < 5; q++) {
      const TBytes d = OneUMPCommand(static_cast<uint16_t>(first + q), 0x20903C00u | q);
      other.ProcessDatagram(d.data(), d.size(), kLoopback, kPeerPort);
      // The same command again, and the first one, are repeats.
      other.ProcessDatagram(d.data(), d.size(), kLoopback, kPeerPort);
    }
    const TBytes old = OneUMPCommand(first, 0x20903C7F);
    other.ProcessDatagram(old.data(), old.size(), kLoopback, kPeerPort);
    ASSERT_EQ(got.Umps.size(), 5u);
    EXPECT_EQ(got.Umps[4], TWords{0x20903C04});
    EXPECT_FALSE(other.Receive.Gap);
  }
}

// After a Session Reset (the peer's, or ours once answered) the peer goes on
// with its numbering and repeats its last commands, or starts again at 0, or
// at any number: repeats are not taken again, and no gap is asked for.
TEST_F(netump_ReceiveSequence, AfterSessionResetNumberingGoesOnOrStartsOver) {
  struct {
    const char* what;
    const char* after;  // the datagram after the reset
    std::vector<TWords> delivered;
  } cases[] = {
      {"goes on, repeating commands 4 and 5",
       "'MIDI' FF 01 0004 20903C04 FF 01 0005 20903C05 FF 01 0006 20903C06",
       {{0x20903C06}}},
      {"starts again at 0", "'MIDI' FF 01 0000 20903C10", {{0x20903C10}}},
      {"starts at any number", "'MIDI' FF 01 0123 20903C11", {{0x20903C11}}},
  };
  for (bool ours : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << (ours ? "our reset: " : "the peer's reset: ") << c.what);
      TCollector got;
      CNetUMPHandler other(TCollector::Callback, &got);
      ConnectWithoutSocket(&other, kPeerPort);
      for (uint16_t q = 0; q < 6; q++) {
        const TBytes d = OneUMPCommand(q, 0x20903C00u | q);
        other.ProcessDatagram(d.data(), d.size(), kLoopback, kPeerPort);
      }
      ASSERT_EQ(got.Umps.size(), 6u);
      got.Umps.clear();
      if (ours) {
        other.Receive.ResetTriesLeft =
            CNetUMPReceiveSequence::SESSION_RESET_TRIES;  // sent, reply awaited
        const TBytes reply = Bytes("'MIDI' 83 00 0000");
        other.ProcessDatagram(reply.data(), reply.size(), kLoopback, kPeerPort);
        EXPECT_EQ(other.Receive.ResetTriesLeft, 0u);
      } else {
        const TBytes reset = Bytes("'MIDI' 82 00 0000");
        other.ProcessDatagram(reset.data(), reset.size(), kLoopback, kPeerPort);
        EXPECT_EQ(other.Receive.Counts.SessionResetsReceived, 1u);
      }
      const TBytes d = Bytes(c.after);
      other.ProcessDatagram(d.data(), d.size(), kLoopback, kPeerPort);
      EXPECT_EQ(got.Umps, c.delivered);
      EXPECT_FALSE(other.Receive.Gap);
    }
  }
}

// After a gap in the command sequence, and at the start of a session, SysEx7
// continue (status 2) and end (3) UMPs are held back until a start (1) or a
// complete (0) SysEx7 UMP has been delivered; everything else goes through.
TEST_F(netump_ReceiveSequence, SysExTailsAreHeldBackAfterAGap) {
  // Each datagram: the UMPs expected out of it.
  struct TStep {
    const char* datagram;
    std::vector<TWords> delivered;
  };
  struct {
    const char* what;
    std::vector<TStep> steps;
  } cases[] = {
      {"session start: tails held back, the first command is no gap",
       {{"'MIDI' FF 03 0064 30260102 03040506 20903C64", {{0x20903C64}}},
        {"'MIDI' FF 02 0065 30310100 00000000", {}},
        {"'MIDI' FF 04 0066 30160102 03040506 30310700 00000000",
         {{0x30160102, 0x03040506}, {0x30310700, 0}}}}},
      {"a gap the peer cannot fill: the tail is held back up to the next start",
       {{"'MIDI' FF 02 0000 30160102 03040506", {{0x30160102, 0x03040506}}},
        {"'MIDI' FF 02 0001 30260708 090A0B0C", {{0x30260708, 0x090A0B0C}}},
        {"'MIDI' FF 03 0003 30261314 15161718 20903C64", {}},  // held behind the gap
        {"'MIDI' 81 01 0100 00020000", {{0x20903C64}}},        // Retransmit Error
        {"'MIDI' FF 02 0004 30311900 00000000", {}},
        {"'MIDI' FF 04 0005 30160102 03040506 30310700 00000000",
         {{0x30160102, 0x03040506}, {0x30310700, 0}}}}},
      {"complete SysEx and other UMPs are never held",
       {{"'MIDI' FF 02 0000 30160102 03040506", {{0x30160102, 0x03040506}}},
        {"'MIDI' FF 03 0009 10F80000 30260708 090A0B0C", {}},
        {"'MIDI' 81 01 0100 00010000", {{0x10F80000}}},
        {"'MIDI' FF 04 000A 30037E7F 06000000 40903C00 80000000",
         {{0x30037E7F, 0x06000000}, {0x40903C00, 0x80000000}}}}},
      {"65535 to 0 is no gap",
       {{"'MIDI' FF 01 FFFA 20903C01", {{0x20903C01}}},
        {"'MIDI' FF 01 FFFB 20903C02", {{0x20903C02}}},
        {"'MIDI' FF 01 FFFC 20903C03", {{0x20903C03}}},
        {"'MIDI' FF 01 FFFD 20903C04", {{0x20903C04}}},
        {"'MIDI' FF 02 FFFE 30160102 03040506", {{0x30160102, 0x03040506}}},
        {"'MIDI' FF 02 FFFF 30260708 090A0B0C", {{0x30260708, 0x090A0B0C}}},
        {"'MIDI' FF 02 0000 30310D00 00000000", {{0x30310D00, 0}}}}},
      {"a repeat from error correction is no gap",
       {{"'MIDI' FF 02 0000 30160102 03040506", {{0x30160102, 0x03040506}}},
        {"'MIDI' FF 02 0000 30160102 03040506 FF 02 0001 30260708 090A0B0C",
         {{0x30260708, 0x090A0B0C}}},
        {"'MIDI' FF 02 0001 30260708 090A0B0C FF 02 0002 30310D00 00000000", {{0x30310D00, 0}}}}},
      {"a command of 0 words takes its number: no gap after it",
       {{"'MIDI' FF 02 0000 30160102 03040506", {{0x30160102, 0x03040506}}},
        {"'MIDI' FF 02 0000 30160102 03040506 FF 00 0001", {}},
        {"'MIDI' FF 00 0001 FF 02 0002 30310D00 00000000", {{0x30310D00, 0}}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TCollector got;
    CNetUMPHandler handler(TCollector::Callback, &got);
    ConnectWithoutSocket(&handler, kPeerPort);
    for (const TStep& step : c.steps) {
      SCOPED_TRACE(step.datagram);
      got.Umps.clear();
      TBytes d = Bytes(step.datagram);
      handler.ProcessDatagram(d.data(), d.size(), kLoopback, kPeerPort);
      EXPECT_EQ(got.Umps, step.delivered);
    }
  }
}

}  // namespace
