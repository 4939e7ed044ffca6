// SPDX-License-Identifier: MIT
// NetUMP sessions on 127.0.0.1, driven tick by tick (1 ms of a manual clock
// and one run): invitations, PING and watchdog, BYE, error correction through
// a lossy relay, the transmit ring fed from another thread, and the deadlines
// the handler reports.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "netump/NetUMPHandler.h"
#include "tests/common/TestUtil.h"
#include "tests/netump/NetUMPTestUtil.h"
#include "ump/UMPTranscode.h"

namespace {

typedef std::vector<uint32_t> TWords;

const TBytes kDefaultInvitation = Bytes("'MIDI' 01 05 02 00 'NetUMP' 0000 'DefaultID' 000000");
const TBytes kDefaultAccepted = Bytes("'MIDI' 10 05 02 00 'NetUMP' 0000 'DefaultID' 000000");

// One handler on a free port, with plain peers on 127.0.0.1 and 127.0.0.2.
class netump_Session : public ::testing::Test {
 protected:
  netump_Session() { h.SetClock(TManualClock::Read, &clock); }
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
    for (int i = 0; i < count; i++) RunTick(h);
  }
  // The next datagram `at` receives, or empty after timeoutMs.
  static TBytes Next(CAddrPeer& at, int timeoutMs = 2000) {
    TBytes d;
    at.Receive(&d, timeoutMs);
    return d;
  }

  TCollector rx;
  TManualClock clock;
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
  EXPECT_TRUE(h.Idle);  // untouched
  StartListener();
  EXPECT_EQ(h.GetSessionStatus(), 2);
  h.SetCallback(TCollector::Callback, &other);
  EXPECT_FALSE(h.Idle);
  EXPECT_EQ(h.CallbackContext, &other);
  StartInitiator();
  EXPECT_EQ(h.GetSessionStatus(), 1);
  EXPECT_FALSE(h.ReadAndResetConnectionLost());
}

TEST_F(netump_Session, InitiatorInvitesEvery1000TicksUntilItsPeerAccepts) {
  StartInitiator();
  RunTick(h);  // tick 1
  EXPECT_EQ(Hex(Next(peer)), Hex(kDefaultInvitation));
  for (int round = 0; round < 2; round++) {
    Ticks(999);
    EXPECT_TRUE(Next(peer, 50).empty()) << "invited early";
    RunTick(h);  // ticks 1001, 2001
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
  TBytes d;
  while (peer.Receive(&d, 50))
    EXPECT_NE(d[4], CNetUMPHandler::CMD_INVITATION) << "invites while connected";
}

TEST_F(netump_Session, InvitationToAnInitiatorIsRefusedWithBye40) {
  StartInitiator();
  RunTick(h);  // tick 1
  EXPECT_EQ(Hex(Next(peer)), Hex(kDefaultInvitation));
  other.SendTo(port, kDefaultInvitation);
  ASSERT_TRUE(TickWhenReadable(h));  // tick 2
  EXPECT_EQ(Hex(Next(other)), Hex(Bytes("'MIDI' F0 00 40 00")));
  EXPECT_EQ(h.GetSessionStatus(), 1);
  EXPECT_EQ(h.PeerIP, kLoopback);
  // It keeps inviting its own peer at tick 1001.
  Ticks(998);
  EXPECT_TRUE(Next(peer, 50).empty());
  RunTick(h);
  EXPECT_EQ(Hex(Next(peer)), Hex(kDefaultInvitation));
}

TEST_F(netump_Session, ListenerAcceptsTheFirstInvitationFromAnyAddressOnly) {
  ConnectListener();  // from 127.0.0.2
  EXPECT_EQ(h.PeerIP, kLoopback2);
  EXPECT_EQ(h.PeerPort, other.Port());
  // A second client is told that this session has its partner.
  peer.SendTo(port, kDefaultInvitation);
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_EQ(Hex(Next(peer)), Hex(Bytes("'MIDI' F0 00 40 00")));
  EXPECT_TRUE(Next(other, 0).empty());
  EXPECT_EQ(h.PeerIP, kLoopback2);
  EXPECT_EQ(h.GetSessionStatus(), 3);
}

TEST_F(netump_Session, ConnectedListenerTakesANewInvitationFromItsPeerAsAFreshSession) {
  ConnectListener();  // from 127.0.0.2
  // UMP Data commands 0 to 2, each a note-on of the given note.
  auto sendNotes = [&](CAddrPeer& from, uint8_t note) {
    for (uint8_t q = 0; q < 3; q++) {
      TBytes d = Bytes("'MIDI' FF 01 00");
      d.push_back(q);
      d.insert(d.end(), {0x20, 0x90, note, static_cast<uint8_t>(q + 1)});
      from.SendTo(port, d);
      ASSERT_TRUE(TickWhenReadable(h));
    }
  };
  sendNotes(other, 0x3C);
  ASSERT_EQ(rx.Umps.size(), 3u);
  unsigned int note = 0x20803C00;
  ASSERT_TRUE(h.SendUMPMessage(&note));
  RunTick(h);
  EXPECT_EQ(Hex(Next(other)), Hex(Bytes("'MIDI' FF 01 0000 20803C00")));

  // Invitations without proper texts from the peer's host do not end the
  // working session.
  CAddrPeer restarted(kLoopback2);
  for (const char* bad : {
           "'MIDI' 01 00 00 00",                          // no texts
           "'MIDI' 01 02 00 00 00000000 'ID' 0000",       // no name words
           "'MIDI' 01 01 02 00 'Ab' 0000",                // more name words than words
           "'MIDI' 01 02 01 00 00000000 'ID' 0000",       // empty name
           "'MIDI' 01 02 01 00 'A' 0A 0000 'ID' 0000",    // control character
           "'MIDI' 01 02 01 00 'A' 00 'B' 00 'ID' 0000",  // bytes after the padding
           "'MIDI' 01 02 01 00 'Ab' 0000 'I' FF 0000",    // identifier not ASCII
           "'MIDI' 01 02 01 00 'A' C328 00 'ID' 0000",    // name not UTF-8
           "'MIDI' 01 02 01 04 'Ab' 0000 'ID' 0000",      // unknown capability bit
       }) {
    SCOPED_TRACE(bad);
    restarted.SendTo(port, Bytes(bad));
    ASSERT_TRUE(TickWhenReadable(h));
    EXPECT_TRUE(Next(restarted, 50).empty());
    EXPECT_EQ(h.PeerPort, other.Port());
  }

  // The peer's host invites again from another port (its program restarted),
  // here as other peers may write it (a capability bit in byte 3, a UTF-8
  // name "Kéys", an identifier that fills its word): accepted at once,
  // answered on the new port, which becomes the peer's.
  restarted.SendTo(port, Bytes("'MIDI' 01 03 02 01 'K' C3A9 'ys' 000000 'P1ab'"));
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_EQ(Hex(Next(restarted)), Hex(kDefaultAccepted));
  EXPECT_EQ(h.GetSessionStatus(), 3);
  EXPECT_EQ(h.PeerPort, restarted.Port());
  EXPECT_FALSE(h.ReadAndResetConnectionLost());

  // A new session: its commands 0 to 2 are new, its first one starts the
  // sequence again and carries no command of the old session.
  sendNotes(restarted, 0x40);
  // The old port: not delivered, refused as not expected.
  other.SendTo(port, Bytes("'MIDI' FF 01 0003 20903C7F"));
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_EQ(Hex(Next(other)), Hex(Bytes("'MIDI' 8F 01 0200 FF010003")));
  ASSERT_EQ(rx.Umps.size(), 6u);
  EXPECT_EQ(rx.Umps[3], TWords{0x20904001});
  EXPECT_EQ(rx.Umps[5], TWords{0x20904003});
  ASSERT_TRUE(h.SendUMPMessage(&note));
  RunTick(h);
  EXPECT_EQ(Hex(Next(restarted)), Hex(Bytes("'MIDI' FF 01 0000 20803C00")));
  EXPECT_TRUE(Next(other, 50).empty());
}

TEST_F(netump_Session, PingsAreAnsweredOnlyToThePeerOfAnOpenSession) {
  struct {
    const char* what;
    bool connected;
    bool fromPeerAddress;
    bool fromPeerPort;
    bool answered;
  } cases[] = {
      {"connected, from the peer", true, true, true, true},
      {"connected, the peer's address, another port", true, true, false, false},
      {"connected, another address", true, false, true, false},
      {"inviting, from the invited address and port", false, true, true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    CNetUMPHandler initiator(nullptr, nullptr);
    TManualClock initiatorClock;
    initiator.SetClock(TManualClock::Read, &initiatorClock);
    CAddrPeer invited, samePeerAddress, elsewhere(kLoopback2);
    const uint16_t local = FindFreeUdpPort(false);
    ASSERT_EQ(initiator.InitiateSession(kLoopback, invited.Port(), local, true), 0);
    RunTick(initiator);  // tick 1 invites
    EXPECT_EQ(Hex(Next(invited)), Hex(kDefaultInvitation));
    if (c.connected) {
      invited.SendTo(local, kDefaultAccepted);
      ASSERT_TRUE(TickWhenReadable(initiator));
      ASSERT_EQ(initiator.GetSessionStatus(), 3);
    }
    CAddrPeer& from = !c.fromPeerAddress ? elsewhere : c.fromPeerPort ? invited : samePeerAddress;
    from.SendTo(local, Bytes("'MIDI' 20 01 0000 0000002A"));
    ASSERT_TRUE(TickWhenReadable(initiator));
    TBytes d = Next(invited, 100);
    if (c.answered) {
      EXPECT_EQ(Hex(d), Hex(Bytes("'MIDI' 21 01 0000 0000002A")));
    } else {
      EXPECT_TRUE(d.empty()) << Hex(d);
    }
    EXPECT_TRUE(Next(from, 0).empty());
  }

  // A listener that started over (restarted, waiting for an invitation) does
  // not answer the initiator that still holds the old session either, and
  // once connected it answers its own peer only.
  StartListener();
  other.SendTo(port, Bytes("'MIDI' 20 01 0000 0000002A"));
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_TRUE(Next(other, 100).empty());
  other.SendTo(port, kDefaultInvitation);
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_EQ(Hex(Next(other)), Hex(kDefaultAccepted));
  peer.SendTo(port, Bytes("'MIDI' 20 01 0000 0000002B"));
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_TRUE(Next(peer, 100).empty());
  other.SendTo(port, Bytes("'MIDI' 20 01 0000 0000002C"));
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_EQ(Hex(Next(other)), Hex(Bytes("'MIDI' 21 01 0000 0000002C")));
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

TEST_F(netump_Session, SilentPeerIsPingedAndLostWithinFiveSeconds) {
  ConnectListener();  // the accepting tick
  // A peer that only pings keeps the session, and needs no PING of ours.
  for (int ticks = 1; ticks <= 9000; ticks++) {
    if (ticks % 900 == 0) {
      other.SendTo(port, Bytes("'MIDI' 20 01 0000 0000002A"));
      ASSERT_TRUE(TickWhenReadable(h));
    } else {
      RunTick(h);
    }
  }
  TBytes d;
  int replies = 0;
  while (other.Receive(&d, 50)) {
    EXPECT_EQ(Hex(d), Hex(Bytes("'MIDI' 21 01 0000 0000002A")));
    replies++;
  }
  EXPECT_EQ(replies, 10);

  // Then silence: PINGs after PING_SILENCE_INVITED_MS of it (this side was
  // invited), then every PING_RETRY_MS, and the session ends at WATCHDOG_MS
  // (under 5 s) with BYE 0x04.
  int ticks = 0;
  while (h.GetSessionStatus() == 3 && ticks < 40000) {
    ticks++;
    RunTick(h);
  }
  EXPECT_EQ(ticks, static_cast<int>(CNetUMPHandler::WATCHDOG_MS));
  EXPECT_LE(CNetUMPHandler::WATCHDOG_MS, 5000u);
  EXPECT_EQ(h.GetSessionStatus(), 2);
  EXPECT_TRUE(h.ReadAndResetConnectionLost());
  EXPECT_EQ(h.PeerIP, kLoopback2);  // a listener keeps its peer's address
  int pings = 0, byes = 0;
  while (other.Receive(&d, 100)) {
    if (d.size() == 12 && d[4] == CNetUMPHandler::CMD_PING) pings++;
    if (d == Bytes("'MIDI' F0 00 04 00")) byes++;
  }
  // At PING_SILENCE_INVITED_MS + k * PING_RETRY_MS, before WATCHDOG_MS.
  EXPECT_EQ(pings, static_cast<int>((CNetUMPHandler::WATCHDOG_MS -
                                     CNetUMPHandler::PING_SILENCE_INVITED_MS +
                                     CNetUMPHandler::PING_RETRY_MS - 1) /
                                    CNetUMPHandler::PING_RETRY_MS));
  EXPECT_EQ(byes, 1);
  // It takes a new Invitation.
  other.SendTo(port, kDefaultInvitation);
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_EQ(h.GetSessionStatus(), 3);
}

TEST_F(netump_Session, InitiatorThatGetsByeWhileInvitingRestarts) {
  StartInitiator();
  RunTick(h);  // tick 1
  EXPECT_EQ(Hex(Next(peer)), Hex(kDefaultInvitation));
  peer.SendTo(port, Bytes("'MIDI' F0 00 01 00"));
  ASSERT_TRUE(TickWhenReadable(h));  // tick 2
  EXPECT_EQ(Hex(Next(peer)), Hex(Bytes("'MIDI' F1 00 00 00")));
  EXPECT_TRUE(h.ReadAndResetConnectionLost());
  EXPECT_FALSE(h.ReadAndResetConnectionLost());  // once per event
  EXPECT_EQ(h.GetSessionStatus(), 1);
  Ticks(999);
  EXPECT_TRUE(Next(peer, 50).empty());
  RunTick(h);  // 1000 ticks after the BYE
  EXPECT_EQ(Hex(Next(peer)), Hex(kDefaultInvitation));
}

TEST_F(netump_Session, CloseSessionSendsNothingUnlessConnected) {
  StartInitiator();
  RunTick(h);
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
  EXPECT_EQ(Hex(p.Relay->Log[0].Data),
            Hex(Bytes("'MIDI' 01 05 02 00 'Alpha' 000000 'DefaultID' 000000")));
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
  EXPECT_EQ(p.A.TxSequence, 0u);
  EXPECT_FALSE(p.A.RxSequenceKnown);
  EXPECT_FALSE(p.B.RxSequenceKnown);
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
  EXPECT_EQ(p.B.TxSequence, 0u);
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

// ---------------------------------------------------------------------------
// Forward error correction through a relay that drops chosen datagrams

// Sends one UMP per tick of A through the relay, which drops A's datagrams
// whose newest command is in dropped, each once (what A sends again passes).
// earlyReceiver: B takes A for a peer that never retransmits, as early
// NetUMP peers: only error correction repairs, and B never asks. Otherwise B
// asks for what is missing, and ticks go on until everything but the unseen
// first commands is in (the first command a session receives may carry any
// number, so that commands lost before it are not missed).
void SendThroughDroppingRelay(CNetUMPPair& p, const std::vector<std::vector<uint32_t>>& umps,
                              std::set<int> dropped, bool earlyReceiver, size_t unseen = 0) {
  if (earlyReceiver) p.B.RxPeerIgnoresRequests = true;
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

// ---------------------------------------------------------------------------
// Bursts: a peer that sends one UMP per datagram

// A standard peer may put each UMP in a datagram of its own: a burst of them
// must all be read, however many come within one tick.
TEST_F(netump_Session, BurstOfOneUMPDatagramsArrivesWholeAndInOrder) {
  ConnectListener();  // the peer is `other`
  const uint32_t kCount = 1000;
  auto umpOf = [](uint32_t i) { return 0x20900000u | (i >> 7) << 8 | (i & 0x7F); };
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    for (uint32_t i = 0; i < kCount; i++) {
      TBytes d = Bytes("'MIDI' FF 01");
      d.push_back(static_cast<uint8_t>(i >> 8));
      d.push_back(static_cast<uint8_t>(i));
      for (int shift = 24; shift >= 0; shift -= 8)
        d.push_back(static_cast<uint8_t>(umpOf(i) >> shift));
      other.SendTo(port, d);
    }
    sent = true;
  });
  // The socket asks for RX_SOCKET_BUFFER_BYTES.
  const long reported = ReportedReceiveBuffer(CNetUMPHandler::RX_SOCKET_BUFFER_BYTES);
  ASSERT_GT(reported, 0);
  EXPECT_GE(ReceiveBufferBytes(h.Socket), reported);
  EXPECT_EQ(ReceiveBufferBytes(-1), -1);
  EXPECT_FALSE(SetReceiveBufferBytes(-1, 4096));

  // The timer thread's pace: a tick every millisecond. Once the peer has
  // sent everything, a generous number of ticks more.
  int after = 0;
  while (rx.Umps.size() < kCount && after < 5000) {
    if (sent) after++;
    RunTick(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sender.join();
  ASSERT_EQ(rx.Umps.size(), kCount);
  for (uint32_t i = 0; i < kCount; i++) ASSERT_EQ(rx.Umps[i], TWords{umpOf(i)}) << "UMP " << i;
  EXPECT_EQ(h.GetSessionStatus(), 3);
}

// Several datagrams waiting at one tick act in their order, each on the
// state the one before it left, as they would in ticks of their own.
TEST_F(netump_Session, DatagramsOfOneTickActInTheirOrder) {
  // An inviting initiator: the Invitation Accepted opens the session, so the
  // UMP Data behind it is delivered and the PING after it answered.
  StartInitiator();
  RunTick(h);
  ASSERT_EQ(Hex(Next(peer)), Hex(kDefaultInvitation));
  peer.SendTo(port, kDefaultAccepted);
  peer.SendTo(port, Bytes("'MIDI' FF 01 0000 20903C64"));
  peer.SendTo(port, Bytes("'MIDI' 20 01 0000 00000007"));
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_EQ(h.GetSessionStatus(), 3);
  EXPECT_EQ(rx.Umps, std::vector<TWords>{{0x20903C64}});
  EXPECT_EQ(Hex(Next(peer)), Hex(Bytes("'MIDI' 21 01 0000 00000007")));
  // It sends from the next tick on.
  unsigned int note = 0x20803C00;
  ASSERT_TRUE(h.SendUMPMessage(&note));
  RunTick(h);
  EXPECT_EQ(Hex(Next(peer)), Hex(Bytes("'MIDI' FF 01 0000 20803C00")));

  // A listener whose peer says BYE, then another address invites: the
  // session ends and a new one opens with that address.
  CNetUMPHandler listener(nullptr, nullptr);
  TManualClock listenerClock;
  listener.SetClock(TManualClock::Read, &listenerClock);
  const uint16_t listenerPort = FindFreeUdpPort(false);
  ASSERT_EQ(listener.InitiateSession(0, 0, listenerPort, false), 0);
  other.SendTo(listenerPort, kDefaultInvitation);
  ASSERT_TRUE(TickWhenReadable(listener));
  ASSERT_EQ(Hex(Next(other)), Hex(kDefaultAccepted));
  other.SendTo(listenerPort, Bytes("'MIDI' F0 00 01 00"));
  peer.SendTo(listenerPort, kDefaultInvitation);
  ASSERT_TRUE(TickWhenReadable(listener));
  EXPECT_EQ(Hex(Next(other)), Hex(Bytes("'MIDI' F1 00 0000")));
  EXPECT_EQ(Hex(Next(peer)), Hex(kDefaultAccepted));
  EXPECT_EQ(listener.GetSessionStatus(), 3);
  EXPECT_EQ(listener.PeerIP, kLoopback);
  EXPECT_EQ(listener.PeerPort, peer.Port());
  EXPECT_TRUE(listener.ReadAndResetConnectionLost());
}

// A datagram of up to 1400 bytes, as peers keep them, is read whole: its
// last command, past what our own sender ever builds (1304 bytes), counts.
TEST_F(netump_Session, DatagramOf1400BytesIsReadWhole) {
  ConnectListener();
  TBytes d = Bytes("'MIDI' 55 FF 0000");  // an unknown command of 255 words
  d.resize(d.size() + 1020);
  const TBytes second = Bytes("55 5A 0000");  // and one of 90 words
  d.insert(d.end(), second.begin(), second.end());
  d.resize(d.size() + 360);
  const TBytes data = Bytes("FF 01 0000 20903C64");
  d.insert(d.end(), data.begin(), data.end());
  ASSERT_EQ(d.size(), 1400u);
  other.SendTo(port, d);
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_EQ(rx.Umps, std::vector<TWords>{{0x20903C64}});
}

// A peer's UMP Data command of 0 words (a flush) is taken quietly: nothing is
// delivered or answered, and the session goes on.
TEST_F(netump_Session, CommandOfZeroWordsIsTakenQuietly) {
  ConnectListener();
  other.SendTo(port, Bytes("'MIDI' FF 00 0000"));
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_TRUE(rx.Umps.empty());
  EXPECT_TRUE(Next(other, 50).empty());
  EXPECT_EQ(h.GetSessionStatus(), 3);
  other.SendTo(port, Bytes("'MIDI' FF 00 0000 FF 01 0001 20903C64"));
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_EQ(rx.Umps, std::vector<TWords>{{0x20903C64}});
}

// ---------------------------------------------------------------------------
// Deadlines: when the handler asks to run again

// Microseconds of a number of milliseconds on the handlers' clocks.
uint64_t Us(uint64_t ms) {
  return ms * 1000;
}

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
         p.Relay->SideA.SendTo(p.PortA, Bytes("'MIDI' 12 00 0000"));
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
         return std::make_pair(&p.A, p.ClockA.Micros + Us(CNetUMPHandler::FLUSH_FIRST_MS));
       }},
      {"a gap seen: the Retransmit Request",
       [&](CNetUMPPair& p) {
         EXPECT_TRUE(p.Connect());
         p.Relay->SideB.SendTo(p.PortB, Bytes("'MIDI' FF 01 0000 20903C00 FF 01 0002 20903C02"));
         EXPECT_TRUE(TickWhenReadable(p.B));
         EXPECT_TRUE(p.B.RxGap);
         return std::make_pair(&p.B, p.ClockB.Micros + Us(CNetUMPHandler::RETRANSMIT_WAIT_MS));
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
  ASSERT_EQ(p.A.FlushesLeft, CNetUMPHandler::FLUSH_COUNT);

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
  EXPECT_EQ(p.A.FlushesLeft, CNetUMPHandler::FLUSH_COUNT - 1);
  EXPECT_EQ(p.A.FlushTimer.Deadline(), p.A.Now + Us(2 * CNetUMPHandler::FLUSH_FIRST_MS));
  EXPECT_EQ(p.A.PingTimer.Deadline(), p.A.Now + Us(CNetUMPHandler::PING_RETRY_MS));
  EXPECT_EQ(p.A.GetSessionStatus(), 3);
  const uint64_t next = p.A.NextDeadline();
  EXPECT_EQ(next, p.A.FlushTimer.Deadline());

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
  EXPECT_EQ(p.A.FlushesLeft, CNetUMPHandler::FLUSH_COUNT - 2);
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

// A run reads at most MAX_DATAGRAMS_PER_RUN datagrams and sends at most
// MAX_TX_DATAGRAMS_PER_RUN; either way it asks for the next run at once,
// which takes the rest.
TEST_F(netump_Session, RunsThatReachTheirCapsAskForTheNextAtOnce) {
  ConnectListener();  // the peer is `other`
  // Receive: the cap and then some, one UMP per datagram.
  const uint32_t kCount = CNetUMPHandler::MAX_DATAGRAMS_PER_RUN + 20;
  for (uint32_t i = 0; i < kCount; i++) {
    TBytes d = Bytes("'MIDI' FF 01");
    d.push_back(static_cast<uint8_t>(i >> 8));
    d.push_back(static_cast<uint8_t>(i));
    d.insert(d.end(), {0x20, 0x90, static_cast<uint8_t>(i & 0x7F), 0x01});
    ASSERT_TRUE(other.SendTo(port, d));
  }
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_EQ(rx.Umps.size(), CNetUMPHandler::MAX_DATAGRAMS_PER_RUN);
  EXPECT_LE(h.NextDeadline(), h.Now);
  h.RunSession();  // at once: the clock has not moved
  EXPECT_EQ(rx.Umps.size(), kCount);
  EXPECT_GT(h.NextDeadline(), h.Now);

  // Transmit: a full ring (1023 words) behind 16 words of stream replies
  // (the answers to an Endpoint Discovery) makes 17 commands of 64 words at
  // most: 16 datagrams leave, the last one in the next run, at once.
  while (Next(other, 0).size() > 0) {
  }
  for (uint32_t i = 0; i < 511; i++) {
    unsigned int wide[2] = {0x40900000u | i, i};
    ASSERT_TRUE(h.SendUMPMessage(wide));
  }
  unsigned int last = 0x20803C00;
  ASSERT_TRUE(h.SendUMPMessage(&last));
  other.SendTo(port, Bytes("'MIDI' FF 04 0114 F0000101 0000001F 00000000 00000000"));
  ASSERT_TRUE(TickWhenReadable(h));
  auto countSent = [&] {
    int count = 0;
    for (TBytes d; !(d = Next(other, 50)).empty();) {
      EXPECT_EQ(d[4], CNetUMPHandler::CMD_UMP_DATA);
      last = d[d.size() - 4] << 24 | d[d.size() - 3] << 16 | d[d.size() - 2] << 8 | d.back();
      count++;
    }
    return count;
  };
  EXPECT_EQ(countSent(), static_cast<int>(CNetUMPHandler::MAX_TX_DATAGRAMS_PER_RUN));
  EXPECT_LE(h.NextDeadline(), h.Now);
  h.RunSession();
  EXPECT_EQ(countSent(), 1);
  EXPECT_EQ(last, 0x20803C00u);  // the last UMP queued
  EXPECT_GT(h.NextDeadline(), h.Now);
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

}  // namespace
