// NetUMP sessions on 127.0.0.1, driven tick by tick: invitations, PING and
// watchdog, BYE, error correction through a lossy relay, and the transmit
// ring fed from another thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "netump/NetUMPHandler.h"
#include "tests/common/TestUtil.h"
#include "tests/netump/NetUMPTestUtil.h"

namespace {

typedef std::vector<uint32_t> TWords;

const TBytes kDefaultInvitation = Bytes("'MIDI' 01 05 02 00 'NetUMP' 0000 'DefaultID' 000000");
const TBytes kDefaultAccepted = Bytes("'MIDI' 10 05 02 00 'NetUMP' 0000 'DefaultID' 000000");

// One handler on a free port, with plain peers on 127.0.0.1 and 127.0.0.2.
class netump_Session : public ::testing::Test {
 protected:
  void StartInitiator() {
    port = FindFreeUdpPort(false);
    ASSERT_EQ(h.InitiateSession(kLoopback, peer.Port(), port, true), 0);
  }
  void StartListener() {
    port = FindFreeUdpPort(false);
    ASSERT_EQ(h.InitiateSession(0, 0, port, false), 0);
  }
  // A listener connected to `other` (127.0.0.2).
  void ConnectListener() {
    StartListener();
    other.SendTo(port, kDefaultInvitation);
    ASSERT_TRUE(TickWhenReadable(h));
    ASSERT_EQ(h.GetSessionStatus(), 3);
    TBytes d;
    ASSERT_TRUE(other.Receive(&d, 2000));
    EXPECT_EQ(Hex(d), Hex(kDefaultAccepted));
  }
  void Ticks(int count) {
    for (int i = 0; i < count; i++) h.RunSession();
  }
  // The next datagram `at` receives, or empty after timeoutMs.
  static TBytes Next(CAddrPeer& at, int timeoutMs = 2000) {
    TBytes d;
    at.Receive(&d, timeoutMs);
    return d;
  }

  TCollector rx;
  CNetUMPHandler h{TCollector::Callback, &rx};
  CAddrPeer peer;
  CAddrPeer other{kLoopback2};
  uint16_t port = 0;
};

TEST_F(netump_Session, LifecycleAndStatus) {
  Ticks(5);  // not initiated: nothing happens
  EXPECT_TRUE(h.Idle);
  EXPECT_EQ(h.GetSessionStatus(), 0);
  EXPECT_EQ(h.Socket, -1);
  unsigned int ump = 0x20903C64;
  EXPECT_FALSE(h.SendUMPMessage(&ump));

  // A port held by another socket: -1, and the handler stays idle.
  EXPECT_EQ(h.InitiateSession(kLoopback, 5004, peer.Port(), true), -1);
  EXPECT_TRUE(h.Idle);
  EXPECT_EQ(h.Socket, -1);

  TCollector other;
  h.SetCallback(TCollector::Callback, &other);
  EXPECT_TRUE(h.Idle);  // restored to what it was
  StartListener();
  EXPECT_EQ(h.GetSessionStatus(), 2);
  h.SetCallback(TCollector::Callback, &other);
  EXPECT_FALSE(h.Idle);
  EXPECT_EQ(h.CallbackContext, &other);
  StartInitiator();
  EXPECT_EQ(h.GetSessionStatus(), 1);
  EXPECT_FALSE(h.RemotePeerClosedSession());
  EXPECT_FALSE(h.ReadAndResetConnectionLost());
}

TEST_F(netump_Session, InitiatorInvitesEvery1000TicksUntilItsPeerAccepts) {
  StartInitiator();
  h.RunSession();  // tick 1
  EXPECT_EQ(Hex(Next(peer)), Hex(kDefaultInvitation));
  for (int round = 0; round < 2; round++) {
    Ticks(999);
    EXPECT_TRUE(Next(peer, 50).empty()) << "invited early";
    h.RunSession();  // ticks 1001, 2001
    EXPECT_EQ(Hex(Next(peer)), Hex(kDefaultInvitation));
  }

  // Invitation Accepted from another address: ignored.
  other.SendTo(port, kDefaultAccepted);
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_EQ(h.GetSessionStatus(), 1);
  // From the invited address: connected.
  peer.SendTo(port, kDefaultAccepted);
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_EQ(h.GetSessionStatus(), 3);
  Ticks(1500);
  EXPECT_TRUE(Next(peer, 50).empty()) << "invites while connected";
}

TEST_F(netump_Session, InvitationToAnInitiatorIsRefusedWithBye40) {
  StartInitiator();
  h.RunSession();  // tick 1
  EXPECT_EQ(Hex(Next(peer)), Hex(kDefaultInvitation));
  other.SendTo(port, kDefaultInvitation);
  ASSERT_TRUE(TickWhenReadable(h));  // tick 2
  EXPECT_EQ(Hex(Next(other)), Hex(Bytes("'MIDI' F0 00 40 00")));
  EXPECT_EQ(h.GetSessionStatus(), 1);
  EXPECT_EQ(h.PeerIP, kLoopback);
  // It keeps inviting its own peer at tick 1001.
  Ticks(998);
  EXPECT_TRUE(Next(peer, 50).empty());
  h.RunSession();
  EXPECT_EQ(Hex(Next(peer)), Hex(kDefaultInvitation));
}

TEST_F(netump_Session, ListenerAcceptsTheFirstInvitationFromAnyAddressOnly) {
  ConnectListener();  // from 127.0.0.2
  EXPECT_EQ(h.PeerIP, kLoopback2);
  EXPECT_EQ(h.PeerPort, other.Port());
  peer.SendTo(port, kDefaultInvitation);
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_TRUE(Next(peer, 100).empty()) << "a second Invitation was answered";
  EXPECT_TRUE(Next(other, 0).empty());
  EXPECT_EQ(h.PeerIP, kLoopback2);
  EXPECT_EQ(h.GetSessionStatus(), 3);
}

TEST_F(netump_Session, ConnectedListenerAnswersPingsAndForeignByes) {
  ConnectListener();
  // Two PINGs in one datagram: one reply, with the second identifier.
  other.SendTo(port, Bytes("'MIDI' 20 01 0000 00000001 20 01 0000 00000002"));
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_EQ(Hex(Next(other)), Hex(Bytes("'MIDI' 21 01 0000 00000002")));
  EXPECT_TRUE(Next(other, 50).empty());

  // A BYE from an address that is not the peer's: BYE Reply to it, nothing else.
  peer.SendTo(port, Bytes("'MIDI' F0 00 01 00"));
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_EQ(Hex(Next(peer)), Hex(Bytes("'MIDI' F1 00 00 00")));
  EXPECT_EQ(h.GetSessionStatus(), 3);
  EXPECT_FALSE(h.ReadAndResetConnectionLost());

  // UMP Data from the peer's address but another port is ignored.
  CAddrPeer sameAddress(kLoopback2);
  sameAddress.SendTo(port, Bytes("'MIDI' FF 01 0000 20903C64"));
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_TRUE(rx.Umps.empty());
  other.SendTo(port, Bytes("'MIDI' FF 01 0000 20903C64"));
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_EQ(rx.Umps, std::vector<TWords>{{0x20903C64}});
}

TEST_F(netump_Session, PeerThatOnlySendsPingsIsLostAfter30000Ticks) {
  ConnectListener();  // the accepting tick
  int ticks = 0;
  while (h.GetSessionStatus() == 3 && ticks < 40000) {
    ticks++;
    if (ticks % 5000 == 0) {
      other.SendTo(port, Bytes("'MIDI' 20 01 0000 0000002A"));
      ASSERT_TRUE(TickWhenReadable(h));
    } else {
      h.RunSession();
    }
  }
  EXPECT_EQ(ticks, 30000);
  EXPECT_EQ(h.GetSessionStatus(), 2);
  EXPECT_TRUE(h.ReadAndResetConnectionLost());
  EXPECT_EQ(h.PeerIP, kLoopback2);  // a listener keeps its peer's address
  TBytes d;
  int replies = 0, byes = 0;
  while (other.Receive(&d, 100)) {
    if (d == Bytes("'MIDI' 21 01 0000 0000002A")) replies++;
    if (d == Bytes("'MIDI' F0 00 04 00")) byes++;
  }
  EXPECT_EQ(replies, 6);  // answered, but PINGs do not feed the watchdog
  EXPECT_EQ(byes, 1);
  // It takes a new Invitation.
  other.SendTo(port, kDefaultInvitation);
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_EQ(h.GetSessionStatus(), 3);
}

TEST_F(netump_Session, InitiatorThatGetsByeWhileInvitingRestarts) {
  StartInitiator();
  h.RunSession();  // tick 1
  EXPECT_EQ(Hex(Next(peer)), Hex(kDefaultInvitation));
  peer.SendTo(port, Bytes("'MIDI' F0 00 01 00"));
  ASSERT_TRUE(TickWhenReadable(h));  // tick 2
  EXPECT_EQ(Hex(Next(peer)), Hex(Bytes("'MIDI' F1 00 00 00")));
  EXPECT_TRUE(h.ReadAndResetConnectionLost());
  EXPECT_FALSE(h.ReadAndResetConnectionLost());  // once per event
  EXPECT_EQ(h.GetSessionStatus(), 1);
  Ticks(999);
  EXPECT_TRUE(Next(peer, 50).empty());
  h.RunSession();  // 1000 ticks after the BYE
  EXPECT_EQ(Hex(Next(peer)), Hex(kDefaultInvitation));
}

TEST_F(netump_Session, CloseSessionSendsNothingUnlessConnected) {
  StartInitiator();
  h.RunSession();
  EXPECT_EQ(Hex(Next(peer)), Hex(kDefaultInvitation));
  h.CloseSession();
  EXPECT_TRUE(Next(peer, 100).empty());
  EXPECT_EQ(h.GetSessionStatus(), 1);
}

// ---------------------------------------------------------------------------
// An initiator A and a listener B through a relay

TEST(netump_Pair, ConnectAndExchangeBothWays) {
  CNetUMPPair p;
  p.A.SetEndpointName(const_cast<char*>("Alpha"));
  p.B.SetEndpointName(const_cast<char*>("Beta"));
  ASSERT_TRUE(p.Connect());
  ASSERT_GE(p.Relay->Log.size(), 2u);
  EXPECT_EQ(Hex(p.Relay->Log[0].Data), Hex(Bytes("'MIDI' 01 05 02 00 'Alpha' 000000 'DefaultID' 000000")));
  EXPECT_EQ(Hex(p.Relay->Log[1].Data), Hex(Bytes("'MIDI' 10 05 02 00 'Beta' 00000000 'DefaultID' 000000")));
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

TEST(netump_Pair, PingsEvery10001TicksKeepTheConnectionAlive) {
  CNetUMPPair p;
  ASSERT_TRUE(p.Connect());  // A became connected in the last tick
  for (uint32_t id = 1; id <= 3; id++) {
    p.Tick(10000);
    EXPECT_EQ(p.A.PingID, id - 1);
    p.Tick(1);
    EXPECT_EQ(p.A.PingID, id);
  }
  ASSERT_TRUE(p.TickUntil([&] {
    return !p.Relay->Find(CUdpRelay::BtoA, Bytes("'MIDI' 21 01 0000 00000003")).empty();
  }));
  std::vector<CUdpRelay::TEntry> pings = p.Relay->Find(CUdpRelay::AtoB, Bytes("'MIDI' 20"));
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_EQ(Hex(pings[0].Data), Hex(Bytes("'MIDI' 20 01 0000 00000001")));
  EXPECT_EQ(Hex(pings[1].Data), Hex(Bytes("'MIDI' 20 01 0000 00000002")));
  EXPECT_EQ(Hex(pings[2].Data), Hex(Bytes("'MIDI' 20 01 0000 00000003")));
  // More than 30000 ticks without UMP Data: the PING Replies fed both watchdogs.
  EXPECT_TRUE(p.BothConnected());
  EXPECT_FALSE(p.A.ReadAndResetConnectionLost());
  EXPECT_FALSE(p.B.ReadAndResetConnectionLost());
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
  EXPECT_EQ(ticks, 30000);
  EXPECT_EQ(p.A.GetSessionStatus(), 1);
  EXPECT_TRUE(p.A.ReadAndResetConnectionLost());
  EXPECT_EQ(p.RxB.Umps.size(), 6u);
  const long lostAt = p.Ticks;
  EXPECT_EQ(p.Relay->Find(CUdpRelay::AtoB, Bytes("'MIDI' F0 00 04 00"), lostAt).size(), 1u);

  // B answers the BYE, raises ConnectionLost and waits again.
  ASSERT_TRUE(p.TickUntil([&] { return p.B.GetSessionStatus() == 2; }));
  ASSERT_TRUE(p.TickUntil(
      [&] { return !p.Relay->Find(CUdpRelay::BtoA, Bytes("'MIDI' F1 00 00 00"), lostAt).empty(); }));
  EXPECT_TRUE(p.B.ReadAndResetConnectionLost());
  EXPECT_EQ(p.B.PeerIP, 0u);
  EXPECT_EQ(p.B.PeerPort, 0u);

  // A invites again 1000 ticks after the loss, and B accepts.
  p.Relay->Drop = nullptr;
  p.Tick(lostAt + 999 - p.Ticks);
  EXPECT_TRUE(p.Relay->Find(CUdpRelay::AtoB, Bytes("'MIDI' 01"), lostAt).empty());
  EXPECT_EQ(p.A.TimerTicks, 1u);
  ASSERT_TRUE(p.Connect());
  std::vector<CUdpRelay::TEntry> invitations =
      p.Relay->Find(CUdpRelay::AtoB, Bytes("'MIDI' 01"), lostAt);
  ASSERT_EQ(invitations.size(), 1u);
  EXPECT_GE(invitations[0].Tick, lostAt + 1000);

  // Fresh sequence numbers and empty duplicate filters on both sides: A's
  // command 0 reaches B although B took a command 0 in the first connection.
  EXPECT_EQ(p.A.TxSequence, 0u);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(p.A.RxHistory[i], 0xFFFF);
    EXPECT_EQ(p.B.RxHistory[i], 0xFFFF);
  }
  unsigned int note = 0x20903C64;
  ASSERT_TRUE(p.A.SendUMPMessage(&note));
  ASSERT_TRUE(p.TickUntil([&] { return p.RxB.Umps.size() == 7; }));
  EXPECT_EQ(p.RxB.Umps.back(), TWords{0x20903C64});
}

TEST(netump_Pair, InitiatorClosesWithBye) {
  CNetUMPPair p;
  ASSERT_TRUE(p.Connect());
  const long closedAt = p.Ticks;
  p.A.CloseSession();
  EXPECT_EQ(p.A.GetSessionStatus(), 0);
  ASSERT_TRUE(p.TickUntil([&] { return p.B.GetSessionStatus() == 2; }));
  EXPECT_EQ(p.Relay->Find(CUdpRelay::AtoB, Bytes("'MIDI' F0 00 01 00"), closedAt).size(), 1u);
  ASSERT_TRUE(p.TickUntil(
      [&] { return !p.Relay->Find(CUdpRelay::BtoA, Bytes("'MIDI' F1 00 00 00"), closedAt).empty(); }));
  EXPECT_TRUE(p.B.ReadAndResetConnectionLost());
  EXPECT_FALSE(p.A.ReadAndResetConnectionLost());
  EXPECT_EQ(p.B.PeerIP, 0u);
  // The closed initiator stays closed.
  p.Tick(1500);
  EXPECT_EQ(p.A.GetSessionStatus(), 0);
  EXPECT_TRUE(p.Relay->Find(CUdpRelay::AtoB, Bytes("'MIDI' 01"), closedAt).empty());
}

TEST(netump_Pair, ListenerClosesWithBye) {
  CNetUMPPair p;
  ASSERT_TRUE(p.Connect());
  const long closedAt = p.Ticks;
  p.B.CloseSession();
  EXPECT_EQ(p.B.GetSessionStatus(), 0);
  ASSERT_TRUE(p.TickUntil([&] { return p.A.GetSessionStatus() == 1; }));
  EXPECT_TRUE(p.A.ReadAndResetConnectionLost());
  EXPECT_EQ(p.Relay->Find(CUdpRelay::BtoA, Bytes("'MIDI' F0 00 01 00"), closedAt).size(), 1u);
  ASSERT_TRUE(p.TickUntil(
      [&] { return !p.Relay->Find(CUdpRelay::AtoB, Bytes("'MIDI' F1 00 00 00"), closedAt).empty(); }));
  // A invites again; the closed listener does not answer.
  p.Tick(1100);
  EXPECT_FALSE(p.Relay->Find(CUdpRelay::AtoB, Bytes("'MIDI' 01"), closedAt).empty());
  EXPECT_TRUE(p.Relay->Find(CUdpRelay::BtoA, Bytes("'MIDI' 10"), closedAt).empty());
  EXPECT_EQ(p.A.GetSessionStatus(), 1);
}

// ---------------------------------------------------------------------------
// Forward error correction through a relay that drops chosen datagrams

TEST(netump_ErrorCorrection, LostDatagramsThroughARelay) {
  const uint32_t kCommands = 30;
  struct {
    std::set<int> dropped;  // by the newest command the datagram carries
    std::set<int> missing;
  } cases[] = {
      {{}, {}},
      {{11, 12}, {}},  // datagram 13 brings 11, 12 and 13
      {{20, 21, 22, 23}, {}},
      {{10, 11, 12, 13, 14}, {10}},
      {{3, 4, 5, 6, 7, 8, 9}, {3, 4, 5}},
      {{0, 1, 2, 3, 4, 5}, {0, 1}},
      {{28, 29}, {28, 29}},  // nothing follows them
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "dropped " << testing::PrintToString(c.dropped));
    CNetUMPPair p;
    ASSERT_TRUE(p.Connect());
    p.Relay->Drop = [&](int direction, const TBytes& d) {
      return direction == CUdpRelay::AtoB && c.dropped.count(NewestSequence(d)) > 0;
    };
    std::vector<TWords> expected;
    for (uint32_t q = 0; q < kCommands; q++) {
      unsigned int ump = 0x20900040 | q << 8;
      ASSERT_TRUE(p.A.SendUMPMessage(&ump));
      if (!c.missing.count(static_cast<int>(q))) expected.push_back({ump});
      p.A.RunSession();  // one datagram with commands q-4 .. q
      ASSERT_EQ(p.Relay->PumpWait(2000), 1);
      ASSERT_EQ(NewestSequence(p.Relay->Log.back().Data), static_cast<int>(q));
      if (!p.Relay->Log.back().Dropped) {
        ASSERT_TRUE(TickWhenReadable(p.B));
      }
    }
    EXPECT_EQ(p.RxB.Umps, expected);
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

// ---------------------------------------------------------------------------
// The ring between the MIDI input thread and the timer thread

TEST(netump_Concurrency, ProducerThreadFeedsTheRingWhileTicking) {
  CNetUMPPair p;
  ASSERT_TRUE(p.Connect());
  const uint32_t kCount = 6000;
  std::atomic<bool> produced{false};
  std::thread producer([&] {
    for (uint32_t i = 0; i < kCount;) {
      unsigned int ump[2] = {(i % 3 ? 0x40000000u : 0x20000000u) | (i & 0xFFFFFF), ~i};
      if (p.A.SendUMPMessage(ump))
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
