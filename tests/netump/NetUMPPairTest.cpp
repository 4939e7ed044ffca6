// SPDX-License-Identifier: MIT
// Pairs of NetUMP handlers on 127.0.0.1, an initiator A and a listener B
// talking through a relay that can drop datagrams, each driven tick by tick
// on a manual clock of its own: connecting, PING after silence, the watchdog
// on either side, a restarted initiator, closing with BYE; and queuing from
// another thread under a lock shared with the runs.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "netump/NetUMPHandler.h"
#include "tests/common/TestUtil.h"
#include "tests/netump/NetUMPTestUtil.h"

namespace {

typedef std::vector<uint32_t> TWords;

TEST(netump_Pair, ConnectAndExchangeBothWays) {
  CNetUMPPair p;
  p.A.SetEndpointName(const_cast<char*>("Alpha"));
  p.B.SetEndpointName(const_cast<char*>("Beta"));
  ASSERT_TRUE(p.Connect());
  ASSERT_GE(p.Relay->Log.size(), 2u);
  EXPECT_EQ(Hex(p.Relay->Log[0].Data),
            Hex(Bytes("'MIDI' 01 05 02 03 'Alpha' 000000 'DefaultID' 000000")));
  EXPECT_EQ(Hex(p.Relay->Log[1].Data),
            Hex(Bytes("'MIDI' 10 05 02 00 'Beta' 00000000 'DefaultID' 000000")));
  EXPECT_EQ(p.B.PeerIP, kLoopback);
  EXPECT_EQ(p.B.PeerPort, p.Relay->SideB.Port());

  unsigned int note[1] = {0x20903C64};
  unsigned int sysex[2] = {0x30047E7F, 0x06010000};
  ASSERT_TRUE(p.A.SendUMPMessage(note));
  ASSERT_TRUE(p.B.SendUMPMessage(sysex));
  ASSERT_TRUE(p.TickUntil([&] { return p.RxA.Umps.size() == 1 && p.RxB.Umps.size() == 1; }));
  EXPECT_EQ(p.RxB.Umps[0], TWords{0x20903C64});
  EXPECT_EQ(p.RxA.Umps[0], (TWords{0x30047E7F, 0x06010000}));
}

TEST(netump_Pair, PingsAfterSilenceKeepTheConnectionAlive) {
  CNetUMPPair p;
  ASSERT_TRUE(p.Connect());  // A became connected in the last tick
  // A second of silence and a PING goes, from the inviting side A: B, which
  // waits longer, hears it first and only answers. Its reply feeds the
  // watchdog, so ten times the watchdog without data loses nothing.
  p.Tick(CNetUMPHandler::PING_SILENCE_MS - 10);
  EXPECT_EQ(p.A.PingID + p.B.PingID, 0u);
  ASSERT_TRUE(p.TickUntil([&] { return p.A.PingID + p.B.PingID == 1; }));
  ASSERT_EQ(p.A.PingID, 1u);
  const int from = CUdpRelay::AtoB;
  EXPECT_EQ(Hex(p.Relay->Find(from, Bytes("'MIDI' 20"))[0].Data),
            Hex(Bytes("'MIDI' 20 01 0000 00000001")));
  ASSERT_TRUE(p.TickUntil(
      [&] { return !p.Relay->Find(1 - from, Bytes("'MIDI' 21 01 0000 00000001")).empty(); }));
  for (int i = 0; i < 10; i++) p.Tick(CNetUMPHandler::WATCHDOG_MS);
  EXPECT_TRUE(p.BothConnected());
  EXPECT_FALSE(p.A.ReadAndResetConnectionLost());
  EXPECT_FALSE(p.B.ReadAndResetConnectionLost());
  // The PINGs were spaced by the silence, not sent every tick: about one
  // exchange a second for the pair, all started by A.
  const size_t pings = p.Relay->Find(CUdpRelay::AtoB, Bytes("'MIDI' 20")).size() +
                       p.Relay->Find(CUdpRelay::BtoA, Bytes("'MIDI' 20")).size();
  EXPECT_GE(pings, 10u * CNetUMPHandler::WATCHDOG_MS / CNetUMPHandler::PING_SILENCE_MS - 2);
  EXPECT_LE(pings, 10u * CNetUMPHandler::WATCHDOG_MS / CNetUMPHandler::PING_SILENCE_MS + 1);
  EXPECT_EQ(p.B.PingID, 0u);
  EXPECT_TRUE(p.Relay->Find(CUdpRelay::BtoA, Bytes("'MIDI' 20")).empty());
  EXPECT_EQ(p.Relay->Find(CUdpRelay::BtoA, Bytes("'MIDI' 21")).size(), pings);
}

TEST(netump_Pair, WatchdogLossAndReconnection) {
  CNetUMPPair p;
  ASSERT_TRUE(p.Connect());
  // B hears A (UMP Data keeps B's watchdog fed) but A hears nothing from B.
  p.Relay->Drop = [](int direction, const TBytes&) { return direction == CUdpRelay::BtoA; };
  unsigned int clock = 0x10F80000;
  long ticks = 0;
  while (p.A.GetSessionStatus() == 3 && ticks < 40000) {
    if (ticks % 5000 == 0) {
      ASSERT_TRUE(p.A.SendUMPMessage(&clock));
    }
    p.Tick();
    ticks++;
  }
  // Lost within 5 s of silence, although A pinged B all along.
  EXPECT_EQ(ticks, static_cast<long>(CNetUMPHandler::WATCHDOG_MS));
  EXPECT_LE(CNetUMPHandler::WATCHDOG_MS, 5000u);
  EXPECT_EQ(p.A.GetSessionStatus(), 1);
  EXPECT_TRUE(p.A.ReadAndResetConnectionLost());
  EXPECT_EQ(p.RxB.Umps.size(), 1u);
  EXPECT_GT(p.Relay->Find(CUdpRelay::AtoB, Bytes("'MIDI' 20")).size(), 10u);
  const long lostAt = p.Ticks;
  EXPECT_EQ(p.Relay->Find(CUdpRelay::AtoB, Bytes("'MIDI' F0 00 04 00"), lostAt).size(), 1u);

  // B answers the BYE, raises ConnectionLost and waits again.
  ASSERT_TRUE(p.TickUntil([&] { return p.B.GetSessionStatus() == 2; }));
  ASSERT_TRUE(p.TickUntil([&] {
    return !p.Relay->Find(CUdpRelay::BtoA, Bytes("'MIDI' F1 00 00 00"), lostAt).empty();
  }));
  EXPECT_TRUE(p.B.ReadAndResetConnectionLost());
  EXPECT_EQ(p.B.PeerIP, 0u);
  EXPECT_EQ(p.B.PeerPort, 0u);

  // A invites again 1000 ticks after the loss, and B accepts.
  p.Relay->Drop = nullptr;
  p.Tick(lostAt + 999 - p.Ticks);
  EXPECT_TRUE(p.Relay->Find(CUdpRelay::AtoB, Bytes("'MIDI' 01"), lostAt).empty());
  EXPECT_EQ(p.A.Timer.Deadline(), p.ClockA.Micros + 1000);  // the next tick invites
  ASSERT_TRUE(p.Connect());
  std::vector<CUdpRelay::TEntry> invitations =
      p.Relay->Find(CUdpRelay::AtoB, Bytes("'MIDI' 01"), lostAt);
  ASSERT_EQ(invitations.size(), 1u);
  EXPECT_GE(invitations[0].Tick, lostAt + 1000);

  // Fresh sequence numbers on both sides: A's command 0 reaches B although B
  // took commands with higher numbers in the first connection.
  EXPECT_EQ(p.A.History.NextSequence, 0u);
  EXPECT_FALSE(p.A.Receive.SequenceKnown);
  EXPECT_FALSE(p.B.Receive.SequenceKnown);
  unsigned int note = 0x20903C64;
  ASSERT_TRUE(p.A.SendUMPMessage(&note));
  ASSERT_TRUE(p.TickUntil([&] { return p.RxB.Umps.size() == 2; }));
  EXPECT_EQ(p.RxB.Umps.back(), TWords{0x20903C64});
}

// The inviting program dies (no BYE) and a new one comes back on the same port
// well within the listener's watchdog.
TEST(netump_Pair, InitiatorRestartedOnTheSamePortReopensTheSessionAtOnce) {
  CNetUMPPair p;
  ASSERT_TRUE(p.Connect());
  for (unsigned int q = 0; q < 3; q++) {  // commands 0 to 2 each way
    unsigned int toB = 0x20904000 | (q + 1), toA = 0x20905000 | (q + 1);
    ASSERT_TRUE(p.A.SendUMPMessage(&toB));
    ASSERT_TRUE(p.B.SendUMPMessage(&toA));
    ASSERT_TRUE(
        p.TickUntil([&] { return p.RxB.Umps.size() == q + 1 && p.RxA.Umps.size() == q + 1; }));
  }

  // A vanishes: its socket closes and it never ticks again.
  p.A.CloseSockets();
  p.A.Idle = true;
  TCollector rxA2;
  CNetUMPHandler a2(TCollector::Callback, &rxA2);
  TManualClock clockA2;
  a2.SetClock(TManualClock::Read, &clockA2);
  ASSERT_EQ(a2.InitiateSession(kLoopback, p.Relay->SideA.Port(), p.PortA, true), 0);
  auto tickAll = [&](long count) {
    for (long i = 0; i < count; i++) {
      RunTick(a2);
      p.Tick();
    }
  };
  auto tickUntil = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 50 && !done(); i++) {
      WaitReadable(p.Relay->SideA.Socket, 2);
      tickAll(1);
    }
    return done();
  };

  // While its Invitations are lost, the new A does not answer B's PING: B
  // must not keep a session with it alive.
  p.Relay->Drop = [](int direction, const TBytes& d) {
    return direction == CUdpRelay::AtoB && d.size() > 4 && d[4] == CNetUMPHandler::CMD_INVITATION;
  };
  const long restartedAt = p.Ticks;
  p.B.PingTimer.Arm(p.ClockB.Micros, 1);  // B's next tick sends a PING
  tickAll(1);
  ASSERT_TRUE(tickUntil(
      [&] { return !p.Relay->Find(CUdpRelay::BtoA, Bytes("'MIDI' 20"), restartedAt).empty(); }));
  tickAll(20);
  EXPECT_TRUE(p.Relay->Find(CUdpRelay::AtoB, Bytes("'MIDI' 21"), restartedAt).empty())
      << "PING answered";
  EXPECT_EQ(a2.GetSessionStatus(), 1);
  EXPECT_LT(p.B.Watchdog.Deadline(),
            p.ClockB.Micros + (CNetUMPHandler::WATCHDOG_MS - 20) * uint64_t{1000});

  // The next Invitation gets through: B accepts it in the tick it arrives.
  ASSERT_EQ(a2.GetSessionStatus(), 1);
  tickAll(static_cast<long>((a2.Timer.Deadline() - clockA2.Micros) / 1000) - 1);
  p.Relay->Drop = nullptr;
  const long invitedAt = p.Ticks;
  ASSERT_TRUE(tickUntil([&] { return a2.GetSessionStatus() == 3; }))
      << "B status " << p.B.GetSessionStatus();
  EXPECT_EQ(p.B.GetSessionStatus(), 3);
  std::vector<CUdpRelay::TEntry> invitations =
      p.Relay->Find(CUdpRelay::AtoB, Bytes("'MIDI' 01"), invitedAt);
  std::vector<CUdpRelay::TEntry> accepted =
      p.Relay->Find(CUdpRelay::BtoA, Bytes("'MIDI' 10"), invitedAt);
  ASSERT_EQ(invitations.size(), 1u);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_LE(accepted[0].Tick, invitations[0].Tick + 2);
  EXPECT_FALSE(p.B.ReadAndResetConnectionLost());

  // A fresh session on both sides: sequences from 0, nothing of the old
  // session repeated, and MIDI both ways in order.
  EXPECT_EQ(p.B.History.NextSequence, 0u);
  for (unsigned int q = 0; q < 3; q++) {
    unsigned int toB = 0x20906000 | (q + 1), toA = 0x20907000 | (q + 1);
    ASSERT_TRUE(a2.SendUMPMessage(&toB));
    ASSERT_TRUE(p.B.SendUMPMessage(&toA));
    tickAll(1);
  }
  ASSERT_TRUE(tickUntil([&] { return p.RxB.Umps.size() == 6 && rxA2.Umps.size() == 3; }));
  tickAll(20);
  EXPECT_EQ(std::vector<TWords>(p.RxB.Umps.begin() + 3, p.RxB.Umps.end()),
            (std::vector<TWords>{{0x20906001}, {0x20906002}, {0x20906003}}));
  EXPECT_EQ(rxA2.Umps, (std::vector<TWords>{{0x20907001}, {0x20907002}, {0x20907003}}));
  std::vector<CUdpRelay::TEntry> fromB =
      p.Relay->Find(CUdpRelay::BtoA, Bytes("'MIDI' FF"), invitedAt);
  ASSERT_FALSE(fromB.empty());
  EXPECT_EQ(Hex(fromB[0].Data), Hex(Bytes("'MIDI' FF 01 0000 20907001")));
}

// Either side ends an open session with BYE 0x01, repeated until the BYE
// Reply comes: the other side answers, reports the loss once, and the closed
// side stays closed. A peer that answers nothing gets BYE_TRIES of them.
TEST(netump_Pair, ClosingWithByeFromEitherSide) {
  struct {
    const char* what;
    bool initiatorCloses;
    bool otherHears;
    int otherStatusAfter;       // once it has read the BYE
    uint32_t otherPeerIPAfter;  // a listener forgets its peer, an initiator keeps it
    bool invitedAgain;          // Invitations from A after the close
  } cases[] = {
      {"the initiator closes: the listener waits again", true, true, 2, 0, false},
      {"the listener closes: the initiator invites it again, unanswered", false, true, 1, kLoopback,
       true},
      {"the initiator closes, its BYEs are lost", true, false, 3, kLoopback, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CNetUMPPair p;
    ASSERT_TRUE(p.Connect());
    CNetUMPHandler& closer = c.initiatorCloses ? p.A : p.B;
    CNetUMPHandler& other = c.initiatorCloses ? p.B : p.A;
    const int toOther = c.initiatorCloses ? CUdpRelay::AtoB : CUdpRelay::BtoA;
    const int toCloser = c.initiatorCloses ? CUdpRelay::BtoA : CUdpRelay::AtoB;
    if (!c.otherHears)
      p.Relay->Drop = [&](int direction, const TBytes&) { return direction == toOther; };
    const long closedAt = p.Ticks;
    // CloseSession waits for the reply on its own socket: the closer is not
    // ticked meanwhile, the other side and the relay are.
    std::atomic<bool> closed(false);
    std::thread closing([&] {
      closer.CloseSession();
      closed = true;
    });
    while (!closed) {
      WaitReadable(p.Relay->SideA.Socket, 1);
      RunTick(other);
      p.Relay->Tick = ++p.Ticks;
      p.Relay->Pump();
    }
    closing.join();
    p.Relay->Drop = nullptr;
    EXPECT_EQ(closer.GetSessionStatus(), 0);
    const size_t byes = p.Relay->Find(toOther, Bytes("'MIDI' F0 00 01 00"), closedAt).size();
    EXPECT_EQ(byes, c.otherHears ? 1u : CNetUMPHandler::BYE_TRIES);
    if (!c.otherHears) continue;
    ASSERT_TRUE(p.TickUntil([&] { return other.GetSessionStatus() == c.otherStatusAfter; }));
    EXPECT_EQ(p.Relay->Find(toCloser, Bytes("'MIDI' F1 00 00 00"), closedAt).size(), 1u);
    EXPECT_TRUE(other.ReadAndResetConnectionLost());
    EXPECT_FALSE(closer.ReadAndResetConnectionLost());
    EXPECT_EQ(other.PeerIP, c.otherPeerIPAfter);

    p.Tick(1500);
    EXPECT_EQ(closer.GetSessionStatus(), 0);
    EXPECT_EQ(other.GetSessionStatus(), c.otherStatusAfter);
    EXPECT_EQ(!p.Relay->Find(CUdpRelay::AtoB, Bytes("'MIDI' 01"), closedAt).empty(),
              c.invitedAgain);
    EXPECT_TRUE(p.Relay->Find(CUdpRelay::BtoA, Bytes("'MIDI' 10"), closedAt).empty());
  }
}

// Only the inviting side pings while both live, yet either side that no
// longer hears its peer pings it after its own silence and loses it at
// WATCHDOG_MS after the last command heard, as before.
TEST(netump_Pair, EachSideLosesASilentPeerAtTheWatchdog) {
  struct {
    const char* what;
    bool initiatorDeaf;  // the side that hears nothing: A, or B
    uint32_t silenceMs;  // before its first PING
    int statusAfter;
  } cases[] = {
      {"the inviting side", true, CNetUMPHandler::PING_SILENCE_MS, 1},
      {"the invited side", false, CNetUMPHandler::PING_SILENCE_INVITED_MS, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CNetUMPPair p;
    ASSERT_TRUE(p.Connect());
    CNetUMPHandler& deaf = c.initiatorDeaf ? p.A : p.B;
    TManualClock& clock = c.initiatorDeaf ? p.ClockA : p.ClockB;
    const int toDeaf = c.initiatorDeaf ? CUdpRelay::BtoA : CUdpRelay::AtoB;
    p.Relay->Drop = [&](int direction, const TBytes&) { return direction == toDeaf; };
    const uint64_t heard = deaf.Watchdog.Deadline() - Us(CNetUMPHandler::WATCHDOG_MS);
    const long from = p.Ticks;
    uint64_t firstPing = 0;
    while (deaf.GetSessionStatus() == 3 && clock.Micros < heard + Us(10000)) {
      p.Tick();
      if (firstPing == 0 && deaf.PingID > 0) firstPing = clock.Micros;
    }
    EXPECT_EQ(clock.Micros - heard, Us(CNetUMPHandler::WATCHDOG_MS));
    EXPECT_EQ(deaf.GetSessionStatus(), c.statusAfter);
    EXPECT_TRUE(deaf.ReadAndResetConnectionLost());
    EXPECT_EQ(firstPing - heard, Us(c.silenceMs));
    const int fromDeaf = 1 - toDeaf;
    EXPECT_EQ(p.Relay->Find(fromDeaf, Bytes("'MIDI' 20"), from).size(),
              (CNetUMPHandler::WATCHDOG_MS - c.silenceMs + CNetUMPHandler::PING_RETRY_MS - 1) /
                  CNetUMPHandler::PING_RETRY_MS);
  }
}

// ---------------------------------------------------------------------------
// Queuing from another thread, under the lock the runs take (as the engine's
// timer thread queues under the session's lock)

TEST(netump_Concurrency, ProducerThreadFeedsTheRingWhileTicking) {
  CNetUMPPair p;
  ASSERT_TRUE(p.Connect());
  const uint32_t kCount = 6000;
  std::atomic<bool> produced{false};
  std::thread producer([&] {
    for (uint32_t i = 0; i < kCount;) {
      unsigned int ump[2] = {(i % 3 ? 0x40000000u : 0x20000000u) | (i & 0xFFFFFF), ~i};
      std::unique_lock<std::mutex> runs(p.RunLock);
      const bool queued = p.A.SendUMPMessage(ump);
      runs.unlock();
      if (queued)
        i++;
      else
        std::this_thread::yield();  // ring full
    }
    produced = true;
  });
  std::thread statusReader([&] {  // the window timer's reads
    while (!produced) {
      EXPECT_EQ(p.A.GetSessionStatus(), 3);
      EXPECT_FALSE(p.B.ReadAndResetConnectionLost());
      std::this_thread::yield();
    }
  });
  bool all = p.TickUntil([&] { return p.RxB.Umps.size() >= kCount; }, 200000);
  producer.join();
  statusReader.join();
  ASSERT_TRUE(all) << p.RxB.Umps.size() << " of " << kCount;
  ASSERT_EQ(p.RxB.Umps.size(), kCount);
  for (uint32_t i = 0; i < kCount; i++) {
    TWords expected = {(i % 3 ? 0x40000000u : 0x20000000u) | (i & 0xFFFFFF)};
    if (i % 3) expected.push_back(~i);
    ASSERT_EQ(p.RxB.Umps[i], expected) << "UMP " << i;
  }
}

}  // namespace
