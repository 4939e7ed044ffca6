// SPDX-License-Identifier: MIT
// When a NetUMP handler asks to run again (NextDeadline) in each state of a
// session, what a run that comes late or early does with its deadlines, and
// everything queued leaving in one run.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "netump/NetUMPHandler.h"
#include "tests/common/TestUtil.h"
#include "tests/netump/NetUMPTestUtil.h"
#include "ump/UMPTranscode.h"

namespace {

typedef std::vector<uint32_t> TWords;

// NextDeadline is the earliest timer that matters in the session's state.
TEST(netump_Deadline, NextDeadlineFollowsTheTimers) {
  // The peer was last heard where its watchdog started.
  auto lastHeard = [](const CNetUMPHandler& h) {
    return h.Watchdog.Deadline() - Us(CNetUMPHandler::WATCHDOG_MS);
  };
  CNetUMPHandler idle(nullptr, nullptr);
  struct {
    const char* what;
    // Brings the pair into the state; returns the handler to ask and the
    // deadline it must report.
    std::function<std::pair<const CNetUMPHandler*, uint64_t>(CNetUMPPair&)> setUp;
  } cases[] = {
      {"not initiated: none", [&](CNetUMPPair&) { return std::make_pair(&idle, NO_DEADLINE); }},
      {"a listener waiting for an Invitation: none",
       [&](CNetUMPPair& p) {
         p.Tick();
         return std::make_pair(&p.B, NO_DEADLINE);
       }},
      {"inviting: the next Invitation",
       [&](CNetUMPPair& p) {
         p.Relay->Drop = [](int, const TBytes&) { return true; };
         p.Tick();
         return std::make_pair(&p.A, p.ClockA.Micros + Us(CNetUMPHandler::INVITATION_INTERVAL_MS));
       }},
      {"the invited host answered Pending: the end of the wait",
       [&](CNetUMPPair& p) {
         p.Relay->Drop = [](int, const TBytes&) { return true; };
         p.Tick();
         p.Relay->SideA.SendTo(p.PortA, Bytes("'MIDI' 11 00 0000"));
         EXPECT_TRUE(TickWhenReadable(p.A));
         EXPECT_EQ(p.A.SessionState, CNetUMPHandler::InvitationPending);
         return std::make_pair(&p.A, p.ClockA.Micros + Us(CNetUMPHandler::PENDING_WAIT_MS));
       }},
      {"the invited host asks for authentication: none",
       [&](CNetUMPPair& p) {
         p.Relay->Drop = [](int, const TBytes&) { return true; };
         p.Tick();
         p.Relay->SideA.SendTo(p.PortA, Bytes("'MIDI' 12 04 0000 '0123456789ABCDEF'"));
         EXPECT_TRUE(TickWhenReadable(p.A));
         return std::make_pair(&p.A, NO_DEADLINE);
       }},
      {"open, nothing sent: the inviting side's PING",
       [&](CNetUMPPair& p) {
         EXPECT_TRUE(p.Connect());
         return std::make_pair(&p.A, lastHeard(p.A) + Us(CNetUMPHandler::PING_SILENCE_MS));
       }},
      {"open, nothing sent: the invited side's PING",
       [&](CNetUMPPair& p) {
         EXPECT_TRUE(p.Connect());
         return std::make_pair(&p.B, lastHeard(p.B) + Us(CNetUMPHandler::PING_SILENCE_INVITED_MS));
       }},
      {"UMPs sent: the first flush",
       [&](CNetUMPPair& p) {
         EXPECT_TRUE(p.Connect());
         unsigned int note = 0x20903C64;
         EXPECT_TRUE(p.A.SendUMPMessage(&note));
         p.Tick();
         return std::make_pair(&p.A, p.ClockA.Micros + Us(CNetUMPTransmitHistory::FLUSH_FIRST_MS));
       }},
      {"a gap seen: the Retransmit Request",
       [&](CNetUMPPair& p) {
         EXPECT_TRUE(p.Connect());
         p.Relay->SideB.SendTo(p.PortB, Bytes("'MIDI' FF 01 0000 20903C00 FF 01 0002 20903C02"));
         EXPECT_TRUE(TickWhenReadable(p.B));
         EXPECT_TRUE(p.B.Receive.Gap);
         return std::make_pair(&p.B,
                               p.ClockB.Micros + Us(CNetUMPReceiveSequence::RETRANSMIT_WAIT_MS));
       }},
      {"UMPs queued after the run: at once",
       [&](CNetUMPPair& p) {
         EXPECT_TRUE(p.Connect());
         unsigned int note = 0x20903C64;
         EXPECT_TRUE(p.A.SendUMPMessage(&note));
         return std::make_pair(&p.A, p.A.Now);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    CNetUMPPair p;
    const std::pair<const CNetUMPHandler*, uint64_t> got = c.setUp(p);
    EXPECT_EQ(got.first->NextDeadline(), got.second);
  }
}

// A run far past its deadlines acts on each once and starts them over from
// its own time; a run just before a deadline does nothing.
TEST(netump_Deadline, LateRunFiresEachDeadlineOnceAndEarlyRunNone) {
  CNetUMPPair p;
  ASSERT_TRUE(p.Connect());
  unsigned int note = 0x20903C64;
  ASSERT_TRUE(p.A.SendUMPMessage(&note));
  p.Tick();
  ASSERT_EQ(p.A.History.FlushesLeft, CNetUMPTransmitHistory::FLUSH_COUNT);

  // Three seconds late: the first flush and the first PING are long due
  // (several flushes and retries would have gone by), the watchdog not yet.
  p.ClockA.AdvanceMs(3000);
  const size_t before = p.Relay->Log.size();
  p.A.RunSession();
  p.Relay->PumpWait(2000);
  p.Relay->Pump();
  std::vector<TBytes> sent;
  for (size_t i = before; i < p.Relay->Log.size(); i++) sent.push_back(p.Relay->Log[i].Data);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Hex(sent[0]), Hex(Bytes("'MIDI' FF 01 0000 20903C64 FF 00 0001")));  // the flush
  EXPECT_EQ(Hex(sent[1]), Hex(Bytes("'MIDI' 20 01 0000 00000001")));
  EXPECT_EQ(p.A.History.FlushesLeft, CNetUMPTransmitHistory::FLUSH_COUNT - 1);
  EXPECT_EQ(p.A.History.FlushTimer.Deadline(),
            p.A.Now + Us(2 * CNetUMPTransmitHistory::FLUSH_FIRST_MS));
  EXPECT_EQ(p.A.PingTimer.Deadline(), p.A.Now + Us(CNetUMPHandler::PING_RETRY_MS));
  EXPECT_EQ(p.A.GetSessionStatus(), 3);
  const uint64_t next = p.A.NextDeadline();
  EXPECT_EQ(next, p.A.History.FlushTimer.Deadline());

  // A microsecond before it: nothing. At it: the next flush.
  p.ClockA.Micros = next - 1;
  p.A.RunSession();
  EXPECT_EQ(p.Relay->PumpWait(50), 0);
  EXPECT_EQ(p.A.NextDeadline(), next);
  p.ClockA.Micros = next;
  p.A.RunSession();
  EXPECT_EQ(p.Relay->PumpWait(2000), 1);
  EXPECT_EQ(Hex(p.Relay->Log.back().Data),
            Hex(Bytes("'MIDI' FF 01 0000 20903C64 FF 00 0001 FF 00 0002")));
  EXPECT_EQ(p.A.History.FlushesLeft, CNetUMPTransmitHistory::FLUSH_COUNT - 2);
}

// Everything queued leaves in one run, in order, in as many datagrams as it
// takes (each command up to 64 words, as one per run would group them).
TEST(netump_Deadline, LongSysExAndNotesQueuedTogetherLeaveInOneRun) {
  CNetUMPPair p;
  ASSERT_TRUE(p.Connect());
  std::vector<uint8_t> sysex(2000);
  sysex[0] = 0xF0;
  for (size_t i = 1; i + 1 < sysex.size(); i++) sysex[i] = static_cast<uint8_t>((i * 5) & 0x7F);
  sysex.back() = 0xF7;
  TWords words;
  uint32_t ump[4];
  unsigned int position = 0;
  while (TranscodeSYSEX_UMP(sysex.data(), static_cast<unsigned int>(sysex.size()), &position, ump))
    words.insert(words.end(), ump, ump + 2);
  ASSERT_EQ(words.size(), 666u);  // 333 UMPs of six bytes
  ASSERT_TRUE(p.A.SendUMPBlock(words.data(), static_cast<uint32_t>(words.size())));
  for (uint32_t n = 0; n < 20; n++) {
    unsigned int note = 0x20903C00 | n;
    ASSERT_TRUE(p.A.SendUMPMessage(&note));
    words.push_back(note);
  }

  RunTick(p.A);
  EXPECT_TRUE(p.A.TxQueue.Empty());
  EXPECT_GT(p.A.NextDeadline(), p.A.Now);  // nothing left: not at once
  int datagrams = 0;
  while (p.Relay->PumpWait(100) > 0) {
  }
  for (const CUdpRelay::TEntry& e : p.Relay->Log)
    if (e.Direction == CUdpRelay::AtoB && NewestSequence(e.Data) >= 0) datagrams++;
  EXPECT_EQ(datagrams, 11);  // 686 words

  ASSERT_TRUE(p.TickUntil([&] { return p.RxB.Umps.size() >= 353; }, 200));
  TWords got;
  for (const TWords& u : p.RxB.Umps) got.insert(got.end(), u.begin(), u.end());
  EXPECT_EQ(got, words);
}

}  // namespace
