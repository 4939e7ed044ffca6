// SPDX-License-Identifier: MIT
// The session state machine, driven tick by tick over real loopback sockets.
#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <memory>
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
  EXPECT_EQ(-1, handler.ControlSocket);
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
  handler.Latency = 42;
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
  EXPECT_EQ(-1, handler.ControlSocket);
  EXPECT_EQ(-1, handler.DataSocket);
  EXPECT_TRUE(handler.SessionClosed);
  EXPECT_EQ(0, handler.getSessionStatus());

  uint16_t other = FindFreeUdpPort(true, true);
  CUdpPeer dataHolder(other + 1);
  EXPECT_EQ(-2, handler.InitiateSession(kLoopback, 5004, 5005, other, other + 1, true));
  EXPECT_EQ(-1, handler.ControlSocket);
  EXPECT_EQ(-1, handler.DataSocket);
  EXPECT_EQ(-2, handler.InitiateSession(kLoopback, 5004, 5005, port, other + 1, true));
}

TEST(rtpmidi_Session, TokensAndSSRCsDifferAndKeepTheirForm) {
  CRTP_MIDI a(16, nullptr, nullptr), b(16, nullptr, nullptr);
  uint16_t pa = FindFreeUdpPort(true, true), pb = FindFreeUdpPort(true, true);
  ASSERT_EQ(0, a.InitiateSession(kLoopback, pb, pb + 1, pa, pa + 1, false));
  ASSERT_EQ(0, b.InitiateSession(kLoopback, pa, pa + 1, pb, pb + 1, false));
  EXPECT_NE(a.SSRC, b.SSRC);
  EXPECT_NE(a.InitiatorToken, b.InitiatorToken);
  EXPECT_NE(a.SSRC, a.InitiatorToken);
  // Negation of a non-negative 31-bit draw: 0 or from 0x80000000 up.
  for (uint32_t v : {a.SSRC, b.SSRC, a.InitiatorToken, b.InitiatorToken}) {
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
  EXPECT_EQ(pair.A.InitiatorToken, pair.B.InitiatorToken);
  EXPECT_EQ(pair.PortA, pair.B.PartnerControlPort);
  EXPECT_EQ(pair.PortA + 1, pair.B.PartnerDataPort);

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
  EXPECT_GE(pair.A.TxSequence, 3);  // three segments, the note-off riding with the last
}

// The three threads of the program on one session: the MIDI input thread
// queues, the timer thread ticks, the user-interface thread reads the status.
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
      if (pair.A.SendRTPMIDIBlock(sizeof(block), block)) {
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

// Ticks the handler (1 ms on clock, then a run) n - 1 times expecting nothing
// on the peer's socket, then once more expecting one datagram there.
void ExpectDatagramAtTick(CRTP_MIDI& handler, TManualClock& clock, CUdpPeer& peer, int n,
                          TBytes* got) {
  for (int i = 1; i < n; i++) {
    clock.AdvanceMs(1);
    handler.RunSession();
  }
  EXPECT_FALSE(peer.Receive(got, 0)) << "early datagram " << Hex(*got);
  clock.AdvanceMs(1);
  handler.RunSession();
  EXPECT_TRUE(peer.Receive(got, 2000)) << "nothing at tick " << n;
}

TEST_F(rtpmidi_ScriptedListener, InvitationTimingOfTheInitiator) {
  TBytes got;
  // Control port: at the first tick, then every 1000 ms while nobody answers.
  ExpectDatagramAtTick(Handler, Clock, Peer.Control, 1, &got);
  EXPECT_EQ(Hex(SessionCommand("IN", Handler.InitiatorToken, Handler.SSRC, "")), Hex(got));
  ExpectDatagramAtTick(Handler, Clock, Peer.Control, 1000, &got);
  ExpectDatagramAtTick(Handler, Clock, Peer.Control, 1000, &got);
  EXPECT_EQ(3u, Handler.InvitationCount);
  EXPECT_EQ(1, Handler.getSessionStatus());

  // The peer accepts on the control port: "IN" on the data port at once,
  // 100 ms later, then every 1000 ms while the timer count stays at most 12.
  SendControl(SessionCommand("OK", Handler.InitiatorToken, 7, ""));
  ExpectDatagramAtTick(Handler, Clock, Peer.Data, 1, &got);
  EXPECT_EQ(Hex(SessionCommand("IN", Handler.InitiatorToken, Handler.SSRC, "")), Hex(got));
  EXPECT_EQ(unsigned(RTP_STATE_INVITE_DATA), Handler.SessionState.load());
  ExpectDatagramAtTick(Handler, Clock, Peer.Data, 100, &got);
  int dataInvitations = 2;
  while (Handler.InvitationCount <= RTP_MAX_TIMER_INVITATIONS) {
    ExpectDatagramAtTick(Handler, Clock, Peer.Data, 1000, &got);
    dataInvitations++;
    ASSERT_LT(dataInvitations, 20);
  }
  // Control and data invitations by the timer are counted together: 3 + 10.
  EXPECT_EQ(11, dataInvitations);
  EXPECT_EQ(13u, Handler.InvitationCount);

  // The next expiry gives up and starts over; the control port is invited
  // again 1000 ms later.
  Ticks(1000);
  EXPECT_EQ(unsigned(RTP_STATE_INVITE_CONTROL), Handler.SessionState.load());
  EXPECT_EQ(0u, Handler.InvitationCount);
  EXPECT_FALSE(Peer.Data.Receive(&got, 0));
  EXPECT_FALSE(Peer.Control.Receive(&got, 0));
  ExpectDatagramAtTick(Handler, Clock, Peer.Control, 1000, &got);
  EXPECT_EQ(1, Handler.getSessionStatus());
}

// Milliseconds from the handler's last run to its next deadline; -1 for
// NO_DEADLINE, 0 for "at once".
int64_t DeadlineMs(const CRTP_MIDI& handler, const TManualClock& clock) {
  const uint64_t deadline = handler.NextDeadline();
  if (deadline == NO_DEADLINE) return -1;
  if (deadline <= clock.Micros) return 0;
  return static_cast<int64_t>(deadline - clock.Micros) / 1000;
}

// After every run the initiator names its next deadline: the invitation
// repeat, the first data-port repeat, the step to the clock exchange, the
// wait for its answer, the synchronisation period, then the guard packets
// while the journal has something to cover.
TEST_F(rtpmidi_ScriptedListener, NextDeadlineFollowsTheInitiatorsTimers) {
  EXPECT_EQ(1, DeadlineMs(Handler, Clock));  // the first run, 1 ms after the start
  Ticks(1);
  ReceiveControl();
  EXPECT_EQ(RTP_INVITATION_PERIOD, DeadlineMs(Handler, Clock));
  SendControl(SessionCommand("OK", Handler.InitiatorToken, 7, ""));
  Ticks(1);
  ReceiveData();
  EXPECT_EQ(RTP_FIRST_DATA_INVITATION, DeadlineMs(Handler, Clock));
  SendData(SessionCommand("OK", Handler.InitiatorToken, 7, ""));
  Ticks(1);
  EXPECT_EQ(unsigned(RTP_STATE_SYNC_START), Handler.SessionState.load());
  EXPECT_EQ(1, DeadlineMs(Handler, Clock));
  Ticks(1);
  const TBytes count0 = ReceiveData();
  ASSERT_EQ(36u, count0.size());
  EXPECT_EQ(RTP_SYNC_WAIT_TIMEOUT, DeadlineMs(Handler, Clock));
  SendData(SyncCommand(Peer.SSRC, 1, ReadU32(count0, 16), 1000, 0));
  Ticks(1);
  ASSERT_EQ(unsigned(RTP_STATE_OPENED), Handler.SessionState.load());
  ReceiveData();  // count 2
  TakeFirstPacket();
  EXPECT_EQ(RTP_SHORT_SYNC_PERIOD, DeadlineMs(Handler, Clock));

  unsigned char note[] = {0x00, 0x90, 0x3C, 0x64};
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(note), note));
  EXPECT_EQ(0, DeadlineMs(Handler, Clock));  // queued MIDI: at once
  Ticks(1);
  ReceiveData();
  EXPECT_EQ(1, DeadlineMs(Handler, Clock));  // the first guard
  Ticks(1);
  ReceiveData();
  EXPECT_EQ(2, DeadlineMs(Handler, Clock));
  // The partner acknowledges every packet: no guard is due any more.
  SendControl(Bytes(("FF FF 'RS' " + U32(Peer.SSRC) + " " + Seq(2) + " 0000").c_str()));
  Ticks(1);
  EXPECT_EQ(TimerLeftMs(), DeadlineMs(Handler, Clock));
  EXPECT_EQ(RTP_SHORT_SYNC_PERIOD - 3, DeadlineMs(Handler, Clock));

  Handler.CloseSession();
  EXPECT_EQ(-1, DeadlineMs(Handler, Clock));
}

// A listener has nothing to do until it is invited, then waits 5000 ms for
// the data port, 2000 ms for the clock exchange, and runs its
// synchronisation period once open; the partner's "BY" leaves it waiting
// again.
TEST_F(rtpmidi_ScriptedInitiator, NextDeadlineFollowsTheListenersTimers) {
  EXPECT_EQ(-1, DeadlineMs(Handler, Clock));
  SendControl(SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator"));
  Ticks(1);
  ReceiveControl();
  EXPECT_EQ(RTP_LISTENER_DATA_TIMEOUT, DeadlineMs(Handler, Clock));
  SendData(SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator"));
  Ticks(1);
  ReceiveData();
  EXPECT_EQ(RTP_LISTENER_SYNC_TIMEOUT, DeadlineMs(Handler, Clock));
  SendData(SyncCommand(Peer.SSRC, 0, 1000, 0, 0));
  Ticks(1);
  const TBytes count1 = ReceiveData();
  SendData(SyncCommand(Peer.SSRC, 2, 1000, ReadU32(count1, 24), 1005));
  Ticks(1);
  ASSERT_EQ(unsigned(RTP_STATE_OPENED), Handler.SessionState.load());
  EXPECT_EQ(RTP_SHORT_SYNC_PERIOD, DeadlineMs(Handler, Clock));
  SendControl(SessionCommand("BY", Peer.Token, Peer.SSRC, ""));
  Ticks(1);
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_INVITATION), Handler.SessionState.load());
  EXPECT_EQ(-1, DeadlineMs(Handler, Clock));
}

// The timer thread may run a handler at any time. A run 1 us before a
// deadline fires nothing; a run long after it fires it once, and the next
// deadline counts from that run: no burst of the repeats it missed.
TEST_F(rtpmidi_ScriptedListener, EarlyRunsFireNothingAndLateRunsFireOnce) {
  TBytes got;
  Clock.Micros = Handler.NextDeadline() - 1;
  Handler.RunSession();
  EXPECT_FALSE(Peer.Control.Receive(&got, 20)) << Hex(got);
  Clock.Micros += 1;
  Handler.RunSession();
  EXPECT_TRUE(Peer.Control.Receive(&got, 2000));  // the first "IN"
  Clock.Micros = Handler.NextDeadline() - 1;
  Handler.RunSession();
  EXPECT_FALSE(Peer.Control.Receive(&got, 20)) << Hex(got);

  Clock.AdvanceMs(10 * RTP_INVITATION_PERIOD + 500);
  Handler.RunSession();
  EXPECT_TRUE(Peer.Control.Receive(&got, 2000));
  EXPECT_FALSE(Peer.Control.Receive(&got, 50)) << "a second invitation in one run";
  EXPECT_EQ(2u, Handler.InvitationCount);
  EXPECT_EQ(RTP_INVITATION_PERIOD, DeadlineMs(Handler, Clock));
}

TEST_F(rtpmidi_ScriptedInitiator, ALateRunSendsOneGuardAndEndsOneSyncPeriod) {
  Open();
  unsigned char note[] = {0x00, 0x90, 0x3C, 0x64};
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(note), note));
  Ticks(1);
  ReceiveData();
  ASSERT_EQ(Seq(2), U16(Handler.TxSequence));
  // Five seconds late: past the guards at 1, 3, 7 ... ms and three sync periods.
  Clock.AdvanceMs(5000);
  Handler.RunSession();
  EXPECT_EQ(Seq(3), U16(Handler.TxSequence));
  TBytes got = ReceiveData();
  EXPECT_EQ("C0 00", Hex(TBytes(got.begin() + 12, got.begin() + 14)));  // empty list, journal
  EXPECT_FALSE(Peer.Data.Receive(&got, 50)) << Hex(got);
  EXPECT_EQ(RTP_SYNC_WATCHDOG - 1, Handler.SyncWatchdog);
  EXPECT_EQ(unsigned(RTP_STATE_OPENED), Handler.SessionState.load());
  EXPECT_EQ(2, DeadlineMs(Handler, Clock));  // the next guard, twice the delay
}

// Edge-triggered waits see a socket once: a run reads what waits up to the
// cap and, when it stopped there, asks to run again at once; the next run
// takes the rest. Each "CK" count 0 read is answered by a count 1.
TEST_F(rtpmidi_ScriptedInitiator, AReadStoppedAtTheCapAsksForAnotherRunAtOnce) {
  Open();
  ASSERT_TRUE(SetReceiveBufferBytes(Handler.DataSocket, 1 << 20));
  ASSERT_TRUE(SetReceiveBufferBytes(Peer.Data.Socket, 1 << 20));
  const int kSent = RTP_MAX_DATAGRAMS_PER_RUN + 44;
  for (int i = 0; i < kSent; i++)
    ASSERT_TRUE(Peer.Data.SendTo(LocalPort + 1, SyncCommand(Peer.SSRC, 0, 1000 + i, 0, 0)));
  ASSERT_TRUE(WaitReadable(Handler.DataSocket));
  SystemSleepMillis(20);  // loopback delivery of the last ones
  Ticks(1);
  EXPECT_EQ(RTP_MAX_DATAGRAMS_PER_RUN, DrainCount(Peer.Data.Socket));
  EXPECT_EQ(0, DeadlineMs(Handler, Clock));
  Handler.RunSession();  // at once: the clock has not moved
  EXPECT_EQ(kSent - RTP_MAX_DATAGRAMS_PER_RUN, DrainCount(Peer.Data.Socket));
  EXPECT_GT(DeadlineMs(Handler, Clock), 0);
}

// A peer may put each message in a packet of its own and send a burst of
// them while the timer thread is busy elsewhere: they wait in the data port's
// receive buffer, which the handler asks to be large (the usual default holds
// about 160 such datagrams), and the runs deliver every one, in order.
TEST_F(rtpmidi_ScriptedInitiator, BurstOfOneMessagePacketsWaitsInTheSocket) {
  Open();
  const long reported = ReportedReceiveBuffer(RTP_RX_SOCKET_BUFFER_BYTES);
  ASSERT_GT(reported, 0);
  EXPECT_GE(ReceiveBufferBytes(Handler.DataSocket), reported);
  EXPECT_GE(ReceiveBufferBytes(Handler.ControlSocket), reported);
  if (reported < 2 * RTP_RX_SOCKET_BUFFER_BYTES) GTEST_SKIP() << "net.core.rmem_max is below 1 MB";

  const int kCount = 1000;  // held at once in a 1 MB buffer
  char text[96];
  for (int i = 0; i < kCount; i++) {
    snprintf(text, sizeof(text), "80 61 %04X %08X %08X | 03 9%X %02X 40", i + 1, 2000 + i,
             Peer.SSRC, i / 128 % 16, i % 128);
    ASSERT_TRUE(Peer.Data.SendTo(LocalPort + 1, Bytes(text)));
  }
  SystemSleepMillis(20);  // loopback delivery of the last ones
  for (int run = 0; run < 20 && Delivered.size() < kCount; run++) Ticks(1);
  ASSERT_EQ(size_t(kCount), Delivered.size());
  for (int i = 0; i < kCount; i++) {
    snprintf(text, sizeof(text), "9%X %02X 40", i / 128 % 16, i % 128);
    ASSERT_EQ(text, Hex(Delivered[static_cast<size_t>(i)].Message)) << "message " << i;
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
  ExpectDatagramAtTick(Handler, Clock, Peer.Data, RTP_FIRST_DATA_INVITATION, &got);
  EXPECT_EQ(Hex(SessionCommand("IN", Handler.InitiatorToken, Handler.SSRC, "")), Hex(got));
  EXPECT_EQ(unsigned(RTP_STATE_INVITE_DATA), Handler.SessionState.load());

  // The peer accepts and answers the clock exchange: open.
  SendData(SessionCommand("OK", Handler.InitiatorToken, 7, ""));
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
  Ticks(RTP_LISTENER_SYNC_TIMEOUT);
  EXPECT_EQ(unsigned(RTP_STATE_OPENED), Handler.SessionState.load());
}

TEST_F(rtpmidi_ScriptedListener, InitiatorWithoutClockAnswerStartsOver) {
  AcceptOnControlPort();
  SendData(SessionCommand("OK", 1, 7, ""));
  Ticks(1);
  EXPECT_EQ(unsigned(RTP_STATE_SYNC_START), Handler.SessionState.load());
  EXPECT_EQ(2, Handler.getSessionStatus());
  Ticks(1);  // count 0 goes out at the next tick
  EXPECT_EQ(Hex(SyncCommand(Handler.SSRC, 0, Handler.SessionClock, 0, 0)), Hex(ReceiveData()));
  EXPECT_EQ(unsigned(RTP_STATE_SYNC_WAIT), Handler.SessionState.load());
  EXPECT_EQ(2, Handler.getSessionStatus());

  Ticks(RTP_SYNC_WAIT_TIMEOUT - 1);
  EXPECT_EQ(unsigned(RTP_STATE_SYNC_WAIT), Handler.SessionState.load());
  Ticks(1);
  EXPECT_EQ(unsigned(RTP_STATE_INVITE_CONTROL), Handler.SessionState.load());
  TBytes got;
  ExpectDatagramAtTick(Handler, Clock, Peer.Control, RTP_INVITATION_PERIOD, &got);
}

TEST_F(rtpmidi_ScriptedInitiator, ListenerGivesUpHalfMadeSessions) {
  // Control port invited, data port never: back to waiting after 5000 ms.
  SendControl(SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator"));
  Ticks(1);
  ReceiveControl();
  Ticks(RTP_LISTENER_DATA_TIMEOUT - 1);
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_DATA_INVITATION), Handler.SessionState.load());
  Ticks(1);
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_INVITATION), Handler.SessionState.load());

  // Both ports invited, the clock exchange never ends: back after 2000 ms.
  SendControl(SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator"));
  Ticks(1);
  ReceiveControl();
  SendData(SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator"));
  Ticks(1);
  EXPECT_EQ(Hex(SessionCommand("OK", Peer.Token, Handler.SSRC, "Listener")), Hex(ReceiveData()));
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_SYNC), Handler.SessionState.load());
  EXPECT_EQ(Peer.Data.Port(), Handler.PartnerDataPort);
  Ticks(RTP_LISTENER_SYNC_TIMEOUT - 1);
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_SYNC), Handler.SessionState.load());
  Ticks(1);
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_INVITATION), Handler.SessionState.load());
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
  EXPECT_EQ(Hex(Bytes(("FF FF 'CK' " + U32(Handler.SSRC) +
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
  EXPECT_EQ(1005u, Handler.SyncTimestamps[5]);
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
  EXPECT_EQ(Hex(Bytes(("FF FF 'RS' " + U32(Handler.SSRC) + " 0005 0000").c_str())),
            Hex(ReceiveControl()));

  Ticks(TimerLeftMs());  // nothing new since
  EXPECT_FALSE(Peer.Control.Receive(&got, 50)) << Hex(got);
  EXPECT_EQ(5, Handler.AckedSequence);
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
  const TBytes ok = SessionCommand("OK", Peer.Token, Handler.SSRC, "Listener");
  const TBytes feedback = Bytes(("FF FF 'RS' " + U32(Handler.SSRC) + " 0005 0000").c_str());
  int invitations = 0, oks = 0, feedbacks = 0;
  TBytes got;
  for (int tick = 1; tick <= RTP_SYNC_WATCHDOG * RTP_SHORT_SYNC_PERIOD; tick++) {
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
  EXPECT_EQ(Hex(SessionCommand("OK", Peer.Token, Handler.SSRC, "Listener")), Hex(ReceiveControl()));
  SendData(Bytes("80 61 0002 00000000 55667788 03 F7 02 F7"));
  Ticks(1);
  ASSERT_EQ(1u, Delivered.size());
  EXPECT_EQ("F0 01 02 F7", Hex(Delivered[0].Message));

  SendData(Bytes("80 61 0003 00000000 55667788 03 F0 03 F0"));
  Ticks(1);
  const uint32_t newToken = 0x0A0B0C0D, newSSRC = 0x01020304;
  TBytes reply;
  OpenWith(newToken, newSSRC, &reply);
  EXPECT_EQ(Hex(SessionCommand("OK", newToken, Handler.SSRC, "Listener")), Hex(reply));
  EXPECT_EQ(newToken, Handler.InitiatorToken);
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
    DrainCount(silent.DataSocket);
    // Only one side runs from here. It opened with a full watchdog and a
    // fresh period.
    const uint32_t left = pair.TimerLeftMs(runs);
    EXPECT_EQ(RTP_SYNC_WATCHDOG, runs.SyncWatchdog);
    for (uint32_t i = 0; i < left + 3 * RTP_SHORT_SYNC_PERIOD - 1; i++) pair.Run(runs);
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
    EXPECT_EQ(c.clockExchangesSent, DrainCount(silent.DataSocket, &sent));
    for (const TBytes& d : sent) EXPECT_EQ("FF FF 43 4B", Hex(TBytes(d.begin(), d.begin() + 4)));
  }
}

TEST(rtpmidi_Session, ClockExchangesKeepAnOpenSessionAlive) {
  TPair pair;
  ASSERT_TRUE(pair.Open());
  // Past the six short periods and into the long ones, nobody is lost.
  for (int i = 0; i < 6 * RTP_SHORT_SYNC_PERIOD + 2 * RTP_LONG_SYNC_PERIOD; i++) pair.Tick();
  EXPECT_EQ(unsigned(RTP_STATE_OPENED), pair.A.SessionState.load());
  EXPECT_EQ(unsigned(RTP_STATE_OPENED), pair.B.SessionState.load());
  EXPECT_FALSE(pair.A.ReadAndResetConnectionLost());
  EXPECT_FALSE(pair.B.ReadAndResetConnectionLost());
  EXPECT_EQ(unsigned(RTP_SHORT_SYNC_PERIODS), pair.A.SyncCount);
  EXPECT_GT(pair.A.SyncWatchdog, 2);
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
    ASSERT_TRUE(WaitReadable(other.ControlSocket));
    pair.Run(other);
    EXPECT_EQ(c.otherStateAfter, other.SessionState.load());
    EXPECT_EQ(0u, other.PartnerIP);
    EXPECT_TRUE(other.RemotePeerHasClosedSession());
    EXPECT_FALSE(other.RemotePeerHasClosedSession());
    EXPECT_FALSE(other.RemotePeerHasRefusedSession());

    other.CloseSession();
    EXPECT_EQ(c.otherClosedAfterItsClose, other.SessionClosed.load());
    EXPECT_FALSE(DataAvail(closer.ControlSocket, 50));
    closer.CloseSession();  // already closed: nothing
    EXPECT_FALSE(DataAvail(other.ControlSocket, 50));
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
  ASSERT_TRUE(WaitReadable(pair.B.ControlSocket));
  pair.Run(pair.B);  // "NO"
  ASSERT_TRUE(WaitReadable(late.ControlSocket));
  pair.Run(late);
  EXPECT_EQ(unsigned(RTP_STATE_CLOSED), late.SessionState.load());
  EXPECT_EQ(0u, late.PartnerIP);
  EXPECT_TRUE(late.RemotePeerHasClosedSession());
  EXPECT_TRUE(late.RemotePeerHasRefusedSession());
  EXPECT_FALSE(late.RemotePeerHasClosedSession());
  EXPECT_FALSE(late.RemotePeerHasRefusedSession());
  EXPECT_EQ(unsigned(RTP_STATE_OPENED), pair.B.SessionState.load());
  EXPECT_EQ(pair.PortA, pair.B.PartnerControlPort);
}

TEST(rtpmidi_Session, ListenerInvitedAgainStartsWithAFreshDecoder) {
  TPair pair;
  ASSERT_TRUE(pair.Open());
  // A running status and a SysEx left open.
  const TBytes open = Bytes("80 61 0001 00000000 00000000 06 90 3C 64 00 F0 01");
  pair.B.ProcessDatagram(RTP_DATA_PORT, open.data(), open.size(), kLoopback, pair.PortA + 1);
  ASSERT_EQ(1u, pair.ToB.size());
  EXPECT_TRUE(pair.B.SysExActive);
  EXPECT_EQ(0x90, pair.B.RunningStatus);
  pair.A.CloseSession();
  ASSERT_TRUE(WaitReadable(pair.B.ControlSocket));
  pair.Run(pair.B);
  ASSERT_EQ(unsigned(RTP_STATE_WAIT_INVITATION), pair.B.SessionState.load());

  CRTP_MIDI again(2048, nullptr, nullptr);
  again.SetClock(TManualClock::Read, &pair.Clock);
  uint16_t port = FindFreeUdpPort(true, true);
  ASSERT_EQ(0, again.InitiateSession(kLoopback, pair.PortB, pair.PortB + 1, port, port + 1, true));
  pair.Run(again);
  ASSERT_TRUE(WaitReadable(pair.B.ControlSocket));
  pair.Run(pair.B);
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_DATA_INVITATION), pair.B.SessionState.load());
  EXPECT_FALSE(pair.B.SysExActive);
  EXPECT_EQ(0u, pair.B.SysExLength);
  EXPECT_EQ(0, pair.B.RunningStatus);
}

}  // namespace
