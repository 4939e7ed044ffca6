// SPDX-License-Identifier: MIT
// NetUMP sessions of one handler on 127.0.0.1 with plain peers, driven tick
// by tick (1 ms of a manual clock and one run): invitations, PING and
// watchdog, BYE, several datagrams in one run, and the caps of a run. Pairs
// of handlers are in NetUMPPairTest.cpp, their error correction in
// NetUMPErrorCorrectionTest.cpp, the deadlines in NetUMPDeadlineTest.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "netump/NetUMPHandler.h"
#include "tests/common/TestUtil.h"
#include "tests/netump/NetUMPTestUtil.h"

namespace {

typedef std::vector<uint32_t> TWords;

const TBytes kDefaultInvitation = Bytes("'MIDI' 01 05 02 00 'NetUMP' 0000 'DefaultID' 000000");
// What the handler sends: the same, offering both kinds of authentication.
const TBytes kOurInvitation = Bytes("'MIDI' 01 05 02 03 'NetUMP' 0000 'DefaultID' 000000");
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
  EXPECT_EQ(Hex(Next(peer)), Hex(kOurInvitation));
  for (int round = 0; round < 2; round++) {
    Ticks(999);
    EXPECT_TRUE(Next(peer, 50).empty()) << "invited early";
    RunTick(h);  // ticks 1001, 2001
    EXPECT_EQ(Hex(Next(peer)), Hex(kOurInvitation));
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
  EXPECT_EQ(Hex(Next(peer)), Hex(kOurInvitation));
  other.SendTo(port, kDefaultInvitation);
  ASSERT_TRUE(TickWhenReadable(h));  // tick 2
  EXPECT_EQ(Hex(Next(other)), Hex(Bytes("'MIDI' F0 00 40 00")));
  EXPECT_EQ(h.GetSessionStatus(), 1);
  EXPECT_EQ(h.PeerIP, kLoopback);
  // It keeps inviting its own peer at tick 1001.
  Ticks(998);
  EXPECT_TRUE(Next(peer, 50).empty());
  RunTick(h);
  EXPECT_EQ(Hex(Next(peer)), Hex(kOurInvitation));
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

  // Invitations without proper texts from the peer's address and port do not
  // end the working session.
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
    other.SendTo(port, Bytes(bad));
    ASSERT_TRUE(TickWhenReadable(h));
    EXPECT_TRUE(Next(other, 50).empty());
    EXPECT_FALSE(h.ReadAndResetRestarted());
  }

  // The peer invites again from its address and port (its program
  // restarted), here as other peers may write it (a capability bit in byte
  // 3, a UTF-8 name "Kéys", an identifier that fills its word): accepted at
  // once, a new session with the same peer.
  other.SendTo(port, Bytes("'MIDI' 01 03 02 01 'K' C3A9 'ys' 000000 'P1ab'"));
  ASSERT_TRUE(TickWhenReadable(h));
  EXPECT_EQ(Hex(Next(other)), Hex(kDefaultAccepted));
  EXPECT_EQ(h.GetSessionStatus(), 3);
  EXPECT_EQ(h.PeerPort, other.Port());
  EXPECT_TRUE(h.ReadAndResetRestarted());
  EXPECT_FALSE(h.ReadAndResetConnectionLost());

  // A new session: its commands 0 to 2 are new, its first one starts the
  // sequence again and carries no command of the old session.
  sendNotes(other, 0x40);
  ASSERT_EQ(rx.Umps.size(), 6u);
  EXPECT_EQ(rx.Umps[3], TWords{0x20904001});
  EXPECT_EQ(rx.Umps[5], TWords{0x20904003});
  ASSERT_TRUE(h.SendUMPMessage(&note));
  RunTick(h);
  EXPECT_EQ(Hex(Next(other)), Hex(Bytes("'MIDI' FF 01 0000 20803C00")));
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
    EXPECT_EQ(Hex(Next(invited)), Hex(kOurInvitation));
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
  EXPECT_EQ(Hex(Next(peer)), Hex(kOurInvitation));
  peer.SendTo(port, Bytes("'MIDI' F0 00 01 00"));
  ASSERT_TRUE(TickWhenReadable(h));  // tick 2
  EXPECT_EQ(Hex(Next(peer)), Hex(Bytes("'MIDI' F1 00 00 00")));
  EXPECT_TRUE(h.ReadAndResetConnectionLost());
  EXPECT_FALSE(h.ReadAndResetConnectionLost());  // once per event
  EXPECT_EQ(h.GetSessionStatus(), 1);
  Ticks(999);
  EXPECT_TRUE(Next(peer, 50).empty());
  RunTick(h);  // 1000 ticks after the BYE
  EXPECT_EQ(Hex(Next(peer)), Hex(kOurInvitation));
}

// Closed while its Invitation is open, an initiator withdraws it with one
// BYE 0x80 and waits for no reply; closed before any Invitation left, or
// while waiting for one, a handler sends nothing.
TEST_F(netump_Session, CloseSessionWithdrawsAnOpenInvitationOnly) {
  StartInitiator();
  h.CloseSession();  // nothing sent yet
  EXPECT_EQ(h.GetSessionStatus(), 0);
  EXPECT_TRUE(Next(peer, 100).empty());

  StartInitiator();
  RunTick(h);
  EXPECT_EQ(Hex(Next(peer)), Hex(kOurInvitation));
  h.CloseSession();
  EXPECT_EQ(Hex(Next(peer)), Hex(Bytes("'MIDI' F0 00 80 00")));
  EXPECT_TRUE(Next(peer, 100).empty());
  EXPECT_EQ(h.GetSessionStatus(), 0);
  Ticks(2000);
  EXPECT_TRUE(Next(peer, 50).empty()) << "invites after the close";

  // Pending: still open, withdrawn the same way (also by the destructor).
  {
    CNetUMPHandler pending(nullptr, nullptr);
    TManualClock pendingClock;
    pending.SetClock(TManualClock::Read, &pendingClock);
    const uint16_t local = FindFreeUdpPort(false);
    ASSERT_EQ(pending.InitiateSession(kLoopback, peer.Port(), local, true), 0);
    RunTick(pending);
    EXPECT_EQ(Hex(Next(peer)), Hex(kOurInvitation));
    peer.SendTo(local, Bytes("'MIDI' 11 05 02 00 'NetUMP' 0000 'DefaultID' 000000"));
    ASSERT_TRUE(TickWhenReadable(pending));
    ASSERT_EQ(pending.SessionState, CNetUMPHandler::InvitationPending);
  }
  EXPECT_EQ(Hex(Next(peer)), Hex(Bytes("'MIDI' F0 00 80 00")));

  StartListener();
  h.CloseSession();
  EXPECT_EQ(h.GetSessionStatus(), 2);
  EXPECT_TRUE(Next(peer, 100).empty());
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
  // The socket asks for UDP_RECEIVE_BUFFER_BYTES.
  const long reported = ReportedReceiveBuffer(UDP_RECEIVE_BUFFER_BYTES);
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
  ASSERT_EQ(Hex(Next(peer)), Hex(kOurInvitation));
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
  // The next sequence number after the datagrams above.
  TBytes discovery = Bytes("'MIDI' FF 04");
  discovery.push_back(static_cast<uint8_t>(kCount >> 8));
  discovery.push_back(static_cast<uint8_t>(kCount));
  const TBytes request = Bytes("F0000101 0000001F 00000000 00000000");
  discovery.insert(discovery.end(), request.begin(), request.end());
  other.SendTo(port, discovery);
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

}  // namespace
