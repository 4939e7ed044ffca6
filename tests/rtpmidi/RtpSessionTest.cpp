// SPDX-License-Identifier: MIT
// The session state machine, driven tick by tick over real loopback sockets:
// opening, MIDI both ways, the clock exchanges, closing. Its timers and the
// pacing of its runs are in RtpSessionTimingTest.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/rtpmidi/RtpTestSupport.h"

namespace {

// Test suites carry the library's name so that ctest -R rtpmidi selects them.
using rtpmidi_ScriptedInitiator = ScriptedInitiator;
using rtpmidi_ScriptedListener = ScriptedListener;

TEST(rtpmidi_Session, NewHandlerOnlyAdvancesItsClock) {
  TManualClock clock;
  CRTP_MIDI handler(2048, nullptr, nullptr);
  handler.SetClock(TManualClock::Read, &clock);
  EXPECT_EQ(0, handler.getSessionStatus());
  EXPECT_EQ(-1, handler.GetLatency());
  EXPECT_EQ(-1, handler.Commands.ControlSocket);
  for (int i = 0; i < 3; i++) {
    clock.AdvanceMs(1);
    handler.RunSession();
  }
  EXPECT_EQ(30u, handler.SessionClock);  // 100 us units
  EXPECT_EQ(NO_DEADLINE, handler.NextDeadline());
  EXPECT_EQ(unsigned(RTP_STATE_CLOSED), handler.SessionState.load());
  EXPECT_FALSE(handler.ReadAndResetConnectionLost());
  EXPECT_FALSE(handler.RemotePeerHasClosedSession());
}

TEST(rtpmidi_Session, StatusCodeOfEveryState) {
  CRTP_MIDI handler(2048, nullptr, nullptr);
  const struct {
    uint32_t state;
    int status;
  } cases[] = {{RTP_STATE_CLOSED, 0},          {RTP_STATE_INVITE_CONTROL, 1},
               {RTP_STATE_INVITE_DATA, 1},     {RTP_STATE_SYNC_START, 2},
               {RTP_STATE_SYNC_WAIT, 2},       {RTP_STATE_OPENED, 3},
               {RTP_STATE_WAIT_INVITATION, 2}, {RTP_STATE_WAIT_DATA_INVITATION, 2},
               {RTP_STATE_WAIT_SYNC, 2}};
  handler.ClockSync.Latency = 42;
  for (const auto& c : cases) {
    handler.SessionState = c.state;
    EXPECT_EQ(c.status, handler.getSessionStatus()) << "state " << c.state;
    EXPECT_EQ(c.state == RTP_STATE_OPENED ? 42 : -1, handler.GetLatency()) << "state " << c.state;
  }
}

TEST(rtpmidi_Session, PortsAlreadyTakenAreReportedAndLeaveNothingOpen) {
  uint16_t port = FindFreeUdpPort(true, true);
  CUdpPeer holder(port);  // 127.0.0.1:port blocks the wildcard bind of the same port
  CRTP_MIDI handler(2048, nullptr, nullptr);
  EXPECT_EQ(-1, handler.InitiateSession(kLoopback, 5004, 5005, port, port + 1, true));
  EXPECT_EQ(-1, handler.Commands.ControlSocket);
  EXPECT_EQ(-1, handler.Commands.DataSocket);
  EXPECT_TRUE(handler.SessionClosed);
  EXPECT_EQ(0, handler.getSessionStatus());

  uint16_t other = FindFreeUdpPort(true, true);
  CUdpPeer dataHolder(other + 1);
  EXPECT_EQ(-2, handler.InitiateSession(kLoopback, 5004, 5005, other, other + 1, true));
  EXPECT_EQ(-1, handler.Commands.ControlSocket);
  EXPECT_EQ(-1, handler.Commands.DataSocket);
  EXPECT_EQ(-2, handler.InitiateSession(kLoopback, 5004, 5005, port, other + 1, true));
}

TEST(rtpmidi_Session, TokensAndSSRCsDifferAndKeepTheirForm) {
  CRTP_MIDI a(16, nullptr, nullptr), b(16, nullptr, nullptr);
  uint16_t pa = FindFreeUdpPort(true, true), pb = FindFreeUdpPort(true, true);
  ASSERT_EQ(0, a.InitiateSession(kLoopback, pb, pb + 1, pa, pa + 1, false));
  ASSERT_EQ(0, b.InitiateSession(kLoopback, pa, pa + 1, pb, pb + 1, false));
  EXPECT_NE(a.Commands.SSRC, b.Commands.SSRC);
  EXPECT_NE(a.Commands.InitiatorToken, b.Commands.InitiatorToken);
  EXPECT_NE(a.Commands.SSRC, a.Commands.InitiatorToken);
  // Negation of a non-negative 31-bit draw: 0 or from 0x80000000 up.
  for (uint32_t v :
       {a.Commands.SSRC, b.Commands.SSRC, a.Commands.InitiatorToken, b.Commands.InitiatorToken}) {
    EXPECT_TRUE(v == 0 || v >= 0x80000000u) << std::hex << v;
  }
}

TEST(rtpmidi_Session, InitiatorOpensWithListenerAndMIDIFlowsBothWays) {
  TPair pair;
  ASSERT_TRUE(pair.Open());
  EXPECT_EQ(3, pair.A.getSessionStatus());
  EXPECT_EQ(3, pair.B.getSessionStatus());
  // Each side measured the round trip on its own clock: at least one tick.
  EXPECT_GE(pair.A.GetLatency(), 10);
  EXPECT_GE(pair.B.GetLatency(), 10);
  EXPECT_LT(pair.A.GetLatency(), 50000);
  EXPECT_LT(pair.B.GetLatency(), 50000);
  EXPECT_EQ(0, pair.A.GetLatency() % 10);
  // The listener learned the initiator's token and ports.
  EXPECT_EQ(pair.A.Commands.InitiatorToken, pair.B.Commands.InitiatorToken);
  EXPECT_EQ(pair.PortA, pair.B.Commands.PartnerControlPort);
  EXPECT_EQ(pair.PortA + 1, pair.B.Commands.PartnerDataPort);

  unsigned char noteOn[] = {0x00, 0x90, 0x3C, 0x64};
  unsigned char control[] = {0x00, 0xB0, 0x07, 0x7F};
  ASSERT_TRUE(pair.A.SendRTPMIDIBlock(sizeof(noteOn), noteOn));
  ASSERT_TRUE(pair.B.SendRTPMIDIBlock(sizeof(control), control));
  ASSERT_TRUE(pair.TickUntil([&] { return !pair.ToA.empty() && !pair.ToB.empty(); }));
  ASSERT_EQ(1u, pair.ToB.size());
  EXPECT_EQ("90 3C 64", Hex(pair.ToB[0].Message));
  ASSERT_EQ(1u, pair.ToA.size());
  EXPECT_EQ("B0 07 7F", Hex(pair.ToA[0].Message));
}

TEST(rtpmidi_Session, LongSysExCrossesAsSegmentsAndIsReassembled) {
  TPair pair;
  ASSERT_TRUE(pair.Open());
  TBytes block = {0x00, 0xF0};
  for (int i = 0; i < 2042; i++) block.push_back(static_cast<uint8_t>(i % 128));
  block.push_back(0xF7);
  TBytes noteOff = Bytes("00 80 3C 00");
  ASSERT_TRUE(pair.A.SendRTPMIDIBlock(block.size(), block.data()));
  // The note that follows at once waits behind the segments, in order.
  ASSERT_TRUE(pair.A.SendRTPMIDIBlock(noteOff.size(), noteOff.data()));
  ASSERT_TRUE(pair.TickUntil([&] { return pair.ToB.size() >= 2; }));
  ASSERT_EQ(2u, pair.ToB.size());
  EXPECT_EQ(Hex(TBytes(block.begin() + 1, block.end())), Hex(pair.ToB[0].Message));
  EXPECT_EQ("80 3C 00", Hex(pair.ToB[1].Message));
  EXPECT_GE(pair.A.Packets.TxSequence, 3);  // three segments, the note-off riding with the last
}

// The three threads of the program on one session: the MIDI input thread
// queues (under the lock the ticks hold, as the engine's session lock), the
// timer thread ticks, the user-interface thread reads the status without it.
TEST(rtpmidi_Session, InputTimerAndStatusThreadsShareAHandler) {
  TPair pair;
  ASSERT_TRUE(pair.Open());
  const int kMessages = 4000;
  std::atomic<bool> stop(false);
  std::thread input([&] {
    for (int i = 0; i < kMessages && !stop;) {
      unsigned char block[] = {0x00, static_cast<unsigned char>(0x90 | (i & 15)),
                               static_cast<unsigned char>(i & 0x7F),
                               static_cast<unsigned char>((i >> 7) & 0x7F)};
      bool queued;
      {
        std::lock_guard<std::mutex> run(pair.RunLock);
        queued = pair.A.SendRTPMIDIBlock(sizeof(block), block);
      }
      if (queued) {
        i++;
      } else {
        std::this_thread::yield();  // ring full: the timer thread drains it
      }
    }
  });
  std::thread status([&] {
    while (!stop) {
      EXPECT_EQ(3, pair.A.getSessionStatus());
      EXPECT_GE(pair.A.GetLatency(), 0);
      EXPECT_FALSE(pair.B.ReadAndResetConnectionLost());
      std::this_thread::yield();
    }
  });
  const bool all = pair.TickUntil([&] { return pair.ToB.size() >= size_t(kMessages); }, 400000);
  stop = true;
  input.join();
  status.join();
  ASSERT_TRUE(all) << pair.ToB.size() << " of " << kMessages;
  ASSERT_EQ(size_t(kMessages), pair.ToB.size());
  for (int i = 0; i < kMessages; i++) {
    const TBytes expected = {static_cast<uint8_t>(0x90 | (i & 15)), static_cast<uint8_t>(i & 0x7F),
                             static_cast<uint8_t>((i >> 7) & 0x7F)};
    ASSERT_EQ(Hex(expected), Hex(pair.ToB[i].Message)) << "message " << i;
  }
}

// An "IN" on the data port from the partner's address does not turn an
// initiator into a listener: opening, it goes on inviting; open, it goes on
// carrying MIDI and running its clock exchanges.
TEST_F(rtpmidi_ScriptedListener, InitiatorIgnoresAnInvitationOnItsDataPort) {
  const TBytes stray = SessionCommand("IN", Peer.Token, Peer.SSRC, "Peer");
  TBytes got;
  Handler.SetJournalEnabled(false);  // no guard packets between the note and the clock
  AcceptOnControlPort();

  // Opening: no answer, and the second data-port "IN" 100 ms after the first.
  SendData(stray);
  ExpectDatagramAtTick(Handler, Clock, Peer.Data, RTP_FIRST_DATA_INVITATION_MS, &got);
  EXPECT_EQ(Hex(SessionCommand("IN", Handler.Commands.InitiatorToken, Handler.Commands.SSRC, "")),
            Hex(got));
  EXPECT_EQ(unsigned(RTP_STATE_INVITE_DATA), Handler.SessionState.load());

  // The peer accepts and answers the clock exchange: open.
  SendData(SessionCommand("OK", Handler.Commands.InitiatorToken, Peer.SSRC, ""));
  Ticks(2);
  got = ReceiveData();  // count 0
  ASSERT_EQ(36u, got.size());
  SendData(SyncCommand(Peer.SSRC, 1, ReadU32(got, 16), 1000, 0));
  Ticks(1);
  ASSERT_EQ(unsigned(RTP_STATE_OPENED), Handler.SessionState.load());
  ASSERT_EQ(36u, ReceiveData().size());  // count 2

  // Open: the timer runs on untouched, a note still leaves, and the period
  // ends with a count 0, past the 2000 ms a listener would wait.
  const int left = TimerLeftMs();
  SendData(stray);
  Ticks(1);
  EXPECT_EQ(unsigned(RTP_STATE_OPENED), Handler.SessionState.load());
  EXPECT_EQ(left - 1, TimerLeftMs());
  unsigned char note[] = {0x00, 0x90, 0x3C, 0x64};
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(note), note));
  Ticks(1);
  got = ReceiveData();
  EXPECT_EQ("A0 04 00 90 3C 64", Hex(TBytes(got.begin() + 12, got.end())));
  ExpectDatagramAtTick(Handler, Clock, Peer.Data, left - 2, &got);
  EXPECT_EQ("FF FF 43 4B", Hex(TBytes(got.begin(), got.begin() + 4)));
  EXPECT_EQ(0, got[8]);
  Ticks(RTP_LISTENER_SYNC_TIMEOUT_MS);
  EXPECT_EQ(unsigned(RTP_STATE_OPENED), Handler.SessionState.load());
}

TEST_F(rtpmidi_ScriptedInitiator, ClockExchangeMeasuresTheRoundTrip) {
  SendControl(SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator"));
  Ticks(1);
  ReceiveControl();
  SendData(SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator"));
  Ticks(1);
  ReceiveData();
  // Count 0 from the peer: count 1 echoes timestamp 1 (both words) and adds our clock.
  SendData(
      Bytes("FF FF 'CK' 55667788 00 000000 0000000A 000003E8 00000000 00000000 "
            "00000000 00000000"));
  Ticks(1);
  const uint32_t clockAtCount1 = Handler.SessionClock;
  EXPECT_EQ(Hex(Bytes(("FF FF 'CK' " + U32(Handler.Commands.SSRC) +
                       " 01 000000 0000000A 000003E8 "
                       "00000000 " +
                       U32(clockAtCount1) + " 00000000 00000000")
                          .c_str())),
            Hex(ReceiveData()));
  Ticks(4);
  SendData(SyncCommand(Peer.SSRC, 2, 1000, clockAtCount1, 1005));
  Ticks(1);
  EXPECT_EQ(unsigned(RTP_STATE_OPENED), Handler.SessionState.load());
  EXPECT_EQ(50, Handler.GetLatency());  // five ticks between our count 1 and its count 2
  EXPECT_EQ(1005u, Handler.ClockSync.SyncTimestamps[5]);
}

TEST_F(rtpmidi_ScriptedInitiator, FeedbackOnlyWhenNewPacketsArrived) {
  Open();
  // The peer's first packet has sequence number 0: nothing new to report.
  SendData(Bytes("80 61 0000 00000000 55667788 03 90 3C 64"));
  Ticks(1);
  ASSERT_EQ(1u, Delivered.size());
  Ticks(TimerLeftMs());
  TBytes got;
  EXPECT_FALSE(Peer.Control.Receive(&got, 50)) << Hex(got);

  SendData(Bytes("80 61 0005 00000000 55667788 03 80 3C 00"));
  Ticks(1);
  Ticks(TimerLeftMs());
  EXPECT_EQ(Hex(Bytes(("FF FF 'RS' " + U32(Handler.Commands.SSRC) + " 0005 0000").c_str())),
            Hex(ReceiveControl()));

  Ticks(TimerLeftMs());  // nothing new since
  EXPECT_FALSE(Peer.Control.Receive(&got, 50)) << Hex(got);
  EXPECT_EQ(5, Handler.Packets.AckedSequence);
}

// A partner that re-invites an open session (every second here) gets its
// "OK" but does not hold the synchronisation timer: the feedback still goes
// out at the end of a period, and a partner that sends nothing else is lost
// after four periods.
TEST_F(rtpmidi_ScriptedInitiator, ReinvitationsKeepTheSynchronisationPeriod) {
  Open();
  SendData(Bytes("80 61 0005 00000000 55667788 03 90 3C 64"));
  Ticks(1);
  ASSERT_EQ(1u, Delivered.size());
  const TBytes invitation = SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator");
  const TBytes ok = SessionCommand("OK", Peer.Token, Handler.Commands.SSRC, "Listener");
  const TBytes feedback =
      Bytes(("FF FF 'RS' " + U32(Handler.Commands.SSRC) + " 0005 0000").c_str());
  int invitations = 0, oks = 0, feedbacks = 0;
  TBytes got;
  for (int tick = 1; tick <= RTP_SYNC_WATCHDOG * RTP_SHORT_SYNC_PERIOD_MS; tick++) {
    if (tick % 1000 == 500 && Handler.SessionState == RTP_STATE_OPENED) {
      SendControl(invitation);
      invitations++;
    }
    Ticks(1);
    while (Peer.Control.Receive(&got, 0)) {
      if (got == ok) {
        oks++;
      } else if (got == feedback) {
        feedbacks++;
      } else {
        ADD_FAILURE() << Hex(got);
      }
    }
  }
  while (Peer.Control.Receive(&got, 50)) oks += got == ok;
  EXPECT_EQ(6, invitations);
  EXPECT_EQ(invitations, oks);
  EXPECT_EQ(1, feedbacks);
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_INVITATION), Handler.SessionState.load());
  EXPECT_TRUE(Handler.ReadAndResetConnectionLost());
}

// The same invitation again leaves a SysEx in progress alone; a new token
// means the partner restarted, and nothing of the old session may be joined
// to what the new one sends (its packets are numbered afresh).
TEST_F(rtpmidi_ScriptedInitiator, ReinvitationResetsTheDecoderOnlyForANewToken) {
  Open();
  SendData(Bytes("80 61 0001 00000000 55667788 03 F0 01 F0"));
  Ticks(1);
  SendControl(SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator"));
  Ticks(1);
  EXPECT_EQ(Hex(SessionCommand("OK", Peer.Token, Handler.Commands.SSRC, "Listener")),
            Hex(ReceiveControl()));
  SendData(Bytes("80 61 0002 00000000 55667788 03 F7 02 F7"));
  Ticks(1);
  ASSERT_EQ(1u, Delivered.size());
  EXPECT_EQ("F0 01 02 F7", Hex(Delivered[0].Message));

  SendData(Bytes("80 61 0003 00000000 55667788 03 F0 03 F0"));
  Ticks(1);
  const uint32_t newToken = 0x0A0B0C0D, newSSRC = 0x01020304;
  TBytes reply;
  OpenWith(newToken, newSSRC, &reply);
  EXPECT_EQ(Hex(SessionCommand("OK", newToken, Handler.Commands.SSRC, "Listener")), Hex(reply));
  EXPECT_EQ(newToken, Handler.Commands.InitiatorToken);
  SendData(Bytes("80 61 0000 00000000 01020304 07 F7 04 F7 00 90 3C 64"));
  Ticks(1);
  ASSERT_EQ(2u, Delivered.size());
  EXPECT_EQ("90 3C 64", Hex(Delivered[1].Message));
}

// One side of an open session falls silent: the side that still runs loses
// it at the end of the fourth synchronisation period without an exchange.
TEST(rtpmidi_Session, SilentPeerIsLostAfterFourPeriods) {
  struct {
    const char* what;
    bool initiatorRuns;
    uint32_t stateAfter;
    int statusAfter;
    int clockExchangesSent;  // count 0 that reached the silent side's data port
  } cases[] = {
      {"the initiator loses a silent listener and invites again", true, RTP_STATE_INVITE_CONTROL, 1,
       4},
      {"the listener loses a silent initiator and waits for an invitation", false,
       RTP_STATE_WAIT_INVITATION, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TPair pair;
    ASSERT_TRUE(pair.Open());
    CRTP_MIDI& runs = c.initiatorRuns ? pair.A : pair.B;
    CRTP_MIDI& silent = c.initiatorRuns ? pair.B : pair.A;
    DrainCount(silent.Commands.DataSocket);
    // Only one side runs from here. It opened with a full watchdog and a
    // fresh period.
    const uint32_t left = pair.TimerLeftMs(runs);
    EXPECT_EQ(RTP_SYNC_WATCHDOG, runs.ClockSync.SyncWatchdog);
    for (uint32_t i = 0; i < left + 3 * RTP_SHORT_SYNC_PERIOD_MS - 1; i++) pair.Run(runs);
    EXPECT_EQ(unsigned(RTP_STATE_OPENED), runs.SessionState.load());
    EXPECT_FALSE(runs.ReadAndResetConnectionLost());
    pair.Run(runs);
    EXPECT_EQ(c.stateAfter, runs.SessionState.load());
    EXPECT_TRUE(runs.ReadAndResetConnectionLost());
    EXPECT_FALSE(runs.ReadAndResetConnectionLost());
    EXPECT_FALSE(runs.RemotePeerHasClosedSession());
    EXPECT_EQ(c.statusAfter, runs.getSessionStatus());
    EXPECT_EQ(-1, runs.GetLatency());
    std::vector<TBytes> sent;
    EXPECT_EQ(c.clockExchangesSent, DrainCount(silent.Commands.DataSocket, &sent));
    for (const TBytes& d : sent) EXPECT_EQ("FF FF 43 4B", Hex(TBytes(d.begin(), d.begin() + 4)));
  }
}

// A partner whose clock exchanges keep failing (the other way loses every
// answer) is still heard: its count 0 or its packets, one per period, keep
// the session open past four periods. Silent, it is lost four periods later.
TEST_F(rtpmidi_ScriptedInitiator, APartnerHeardFromIsNotLost) {
  Open();
  for (int tick = 1, period = 0; tick <= 8 * RTP_SHORT_SYNC_PERIOD_MS; tick++) {
    if (tick % RTP_SHORT_SYNC_PERIOD_MS == 0) {
      // The listener's count 1 and feedback are dropped unread.
      if (period % 2 == 0) {
        SendData(SyncCommand(Peer.SSRC, 0, 1000, 0, 0));
      } else {
        SendData(Bytes(("80 61 " + U16(static_cast<uint16_t>(period)) + " 00000000 " +
                        U32(Peer.SSRC) + " 03 B0 07 40")
                           .c_str()));
      }
      period++;
    }
    Ticks(1);
  }
  EXPECT_EQ(unsigned(RTP_STATE_OPENED), Handler.SessionState.load());
  EXPECT_FALSE(Handler.ReadAndResetConnectionLost());
  int silent = 0;
  while (Handler.SessionState == RTP_STATE_OPENED && silent <= 4 * RTP_LONG_SYNC_PERIOD_MS) {
    Ticks(1);
    silent++;
  }
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_INVITATION), Handler.SessionState.load());
  EXPECT_TRUE(Handler.ReadAndResetConnectionLost());
  EXPECT_GT(silent, 3 * RTP_SHORT_SYNC_PERIOD_MS);
}

// The initiator's side: its count 0 is never answered, but the partner's
// packets keep coming.
TEST_F(rtpmidi_ScriptedListener, APartnerHeardFromIsNotLost) {
  AcceptAndOpen();
  for (int tick = 1; tick <= 8 * RTP_SHORT_SYNC_PERIOD_MS; tick++) {
    if (tick % 1000 == 0) {
      SendData(Bytes(("80 61 " + U16(static_cast<uint16_t>(tick / 1000)) + " 00000000 " +
                      U32(Peer.SSRC) + " 03 B0 07 40")
                         .c_str()));
    }
    Ticks(1);
  }
  EXPECT_EQ(unsigned(RTP_STATE_OPENED), Handler.SessionState.load());
  EXPECT_FALSE(Handler.ReadAndResetConnectionLost());
}

TEST(rtpmidi_Session, ClockExchangesKeepAnOpenSessionAlive) {
  TPair pair;
  ASSERT_TRUE(pair.Open());
  // Past the six short periods and into the long ones, nobody is lost.
  for (int i = 0; i < 6 * RTP_SHORT_SYNC_PERIOD_MS + 2 * RTP_LONG_SYNC_PERIOD_MS; i++) pair.Tick();
  EXPECT_EQ(unsigned(RTP_STATE_OPENED), pair.A.SessionState.load());
  EXPECT_EQ(unsigned(RTP_STATE_OPENED), pair.B.SessionState.load());
  EXPECT_FALSE(pair.A.ReadAndResetConnectionLost());
  EXPECT_FALSE(pair.B.ReadAndResetConnectionLost());
  EXPECT_EQ(unsigned(RTP_SHORT_SYNC_PERIODS), pair.A.ClockSync.SyncCount);
  EXPECT_GT(pair.A.ClockSync.SyncWatchdog, 2);
}

// Either side ends an open session with "BY" (then 50 ms): the other side
// reports it once and holds no partner any more, so that closing it in turn
// sends nothing, nor does closing the closed side again.
TEST(rtpmidi_Session, ClosingIsReportedOnceByTheOtherSide) {
  struct {
    const char* what;
    bool initiatorCloses;
    uint32_t otherStateAfter;  // once it has read the "BY"
    // SessionClosed after the other side's own CloseSession: a listener that
    // waits for an invitation has nothing to close.
    bool otherClosedAfterItsClose;
  } cases[] = {
      {"the initiator closes: the listener waits for an invitation again", true,
       RTP_STATE_WAIT_INVITATION, false},
      {"the listener closes: the initiator stops", false, RTP_STATE_CLOSED, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TPair pair;
    ASSERT_TRUE(pair.Open());
    CRTP_MIDI& closer = c.initiatorCloses ? pair.A : pair.B;
    CRTP_MIDI& other = c.initiatorCloses ? pair.B : pair.A;
    closer.CloseSession();
    EXPECT_EQ(0, closer.getSessionStatus());
    EXPECT_TRUE(closer.SessionClosed);
    ASSERT_TRUE(WaitReadable(other.Commands.ControlSocket));
    pair.Run(other);
    EXPECT_EQ(c.otherStateAfter, other.SessionState.load());
    EXPECT_EQ(0u, other.Commands.PartnerIP);
    EXPECT_TRUE(other.RemotePeerHasClosedSession());
    EXPECT_FALSE(other.RemotePeerHasClosedSession());
    EXPECT_FALSE(other.RemotePeerHasRefusedSession());

    other.CloseSession();
    EXPECT_EQ(c.otherClosedAfterItsClose, other.SessionClosed.load());
    EXPECT_FALSE(DataAvail(closer.Commands.ControlSocket, 50));
    closer.CloseSession();  // already closed: nothing
    EXPECT_FALSE(DataAvail(other.Commands.ControlSocket, 50));
  }
}

TEST(rtpmidi_Session, BusyListenerRefusesASecondInitiator) {
  TPair pair;
  ASSERT_TRUE(pair.Open());
  CRTP_MIDI late(2048, nullptr, nullptr);
  late.SetClock(TManualClock::Read, &pair.Clock);
  uint16_t port = FindFreeUdpPort(true, true);
  ASSERT_EQ(0, late.InitiateSession(kLoopback, pair.PortB, pair.PortB + 1, port, port + 1, true));
  pair.Run(late);  // "IN" to the busy listener
  ASSERT_TRUE(WaitReadable(pair.B.Commands.ControlSocket));
  pair.Run(pair.B);  // "NO"
  ASSERT_TRUE(WaitReadable(late.Commands.ControlSocket));
  pair.Run(late);
  EXPECT_EQ(unsigned(RTP_STATE_CLOSED), late.SessionState.load());
  EXPECT_EQ(0u, late.Commands.PartnerIP);
  EXPECT_TRUE(late.RemotePeerHasClosedSession());
  EXPECT_TRUE(late.RemotePeerHasRefusedSession());
  EXPECT_FALSE(late.RemotePeerHasClosedSession());
  EXPECT_FALSE(late.RemotePeerHasRefusedSession());
  EXPECT_EQ(unsigned(RTP_STATE_OPENED), pair.B.SessionState.load());
  EXPECT_EQ(pair.PortA, pair.B.Commands.PartnerControlPort);
}

TEST(rtpmidi_Session, ListenerInvitedAgainStartsWithAFreshDecoder) {
  TPair pair;
  ASSERT_TRUE(pair.Open());
  // A running status and a SysEx left open.
  const TBytes open = Bytes(("80 61 " + U16(pair.A.Packets.TxSequence) + " 00000000 " +
                             U32(pair.A.Commands.SSRC) + " 06 90 3C 64 00 F0 01")
                                .c_str());
  pair.B.ProcessDatagram(RTP_DATA_PORT, open.data(), open.size(), kLoopback, pair.PortA + 1);
  ASSERT_EQ(1u, pair.ToB.size());
  EXPECT_TRUE(pair.B.Decoder.SysExActive);
  EXPECT_EQ(0x90, pair.B.Decoder.RunningStatus);
  pair.A.CloseSession();
  ASSERT_TRUE(WaitReadable(pair.B.Commands.ControlSocket));
  pair.Run(pair.B);
  ASSERT_EQ(unsigned(RTP_STATE_WAIT_INVITATION), pair.B.SessionState.load());

  CRTP_MIDI again(2048, nullptr, nullptr);
  again.SetClock(TManualClock::Read, &pair.Clock);
  uint16_t port = FindFreeUdpPort(true, true);
  ASSERT_EQ(0, again.InitiateSession(kLoopback, pair.PortB, pair.PortB + 1, port, port + 1, true));
  pair.Run(again);
  ASSERT_TRUE(WaitReadable(pair.B.Commands.ControlSocket));
  pair.Run(pair.B);
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_DATA_INVITATION), pair.B.SessionState.load());
  EXPECT_FALSE(pair.B.Decoder.SysExActive);
  EXPECT_EQ(0u, pair.B.Decoder.SysExLength);
  EXPECT_EQ(0, pair.B.Decoder.RunningStatus);
}

}  // namespace
