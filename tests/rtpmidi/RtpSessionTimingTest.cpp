// SPDX-License-Identifier: MIT
// The session's timers and the pacing of its runs, driven tick by tick over
// real loopback sockets: invitation repeats, the waits that give a half-made
// session up, the deadline each run names, runs that come early or late,
// and the read cap.
#include <gtest/gtest.h>

#include <stdio.h>

#include "tests/rtpmidi/RtpTestSupport.h"

namespace {

// Test suites carry the library's name so that ctest -R rtpmidi selects them.
using rtpmidi_ScriptedInitiator = ScriptedInitiator;
using rtpmidi_ScriptedListener = ScriptedListener;

TEST_F(rtpmidi_ScriptedListener, InvitationTimingOfTheInitiator) {
  TBytes got;
  // Control port: at the first tick, then every 1000 ms while nobody answers.
  ExpectDatagramAtTick(Handler, Clock, Peer.Control, 1, &got);
  EXPECT_EQ(Hex(SessionCommand("IN", Handler.Commands.InitiatorToken, Handler.Commands.SSRC, "")),
            Hex(got));
  ExpectDatagramAtTick(Handler, Clock, Peer.Control, 1000, &got);
  ExpectDatagramAtTick(Handler, Clock, Peer.Control, 1000, &got);
  EXPECT_EQ(3u, Handler.InvitationCount);
  EXPECT_EQ(1, Handler.getSessionStatus());

  // The peer accepts on the control port: "IN" on the data port at once,
  // 100 ms later, then every 1000 ms while the timer count stays at most 12.
  SendControl(SessionCommand("OK", Handler.Commands.InitiatorToken, Peer.SSRC, ""));
  ExpectDatagramAtTick(Handler, Clock, Peer.Data, 1, &got);
  EXPECT_EQ(Hex(SessionCommand("IN", Handler.Commands.InitiatorToken, Handler.Commands.SSRC, "")),
            Hex(got));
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
  EXPECT_EQ(RTP_INVITATION_PERIOD_MS, DeadlineMs(Handler, Clock));
  SendControl(SessionCommand("OK", Handler.Commands.InitiatorToken, Peer.SSRC, ""));
  Ticks(1);
  ReceiveData();
  EXPECT_EQ(RTP_FIRST_DATA_INVITATION_MS, DeadlineMs(Handler, Clock));
  SendData(SessionCommand("OK", Handler.Commands.InitiatorToken, Peer.SSRC, ""));
  Ticks(1);
  EXPECT_EQ(unsigned(RTP_STATE_SYNC_START), Handler.SessionState.load());
  EXPECT_EQ(1, DeadlineMs(Handler, Clock));
  Ticks(1);
  const TBytes count0 = ReceiveData();
  ASSERT_EQ(36u, count0.size());
  EXPECT_EQ(RTP_SYNC_WAIT_TIMEOUT_MS, DeadlineMs(Handler, Clock));
  SendData(SyncCommand(Peer.SSRC, 1, ReadU32(count0, 16), 1000, 0));
  Ticks(1);
  ASSERT_EQ(unsigned(RTP_STATE_OPENED), Handler.SessionState.load());
  ReceiveData();  // count 2
  TakeFirstPacket();
  EXPECT_EQ(RTP_SHORT_SYNC_PERIOD_MS, DeadlineMs(Handler, Clock));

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
  EXPECT_EQ(RTP_SHORT_SYNC_PERIOD_MS - 3, DeadlineMs(Handler, Clock));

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
  EXPECT_EQ(RTP_LISTENER_DATA_TIMEOUT_MS, DeadlineMs(Handler, Clock));
  SendData(SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator"));
  Ticks(1);
  ReceiveData();
  EXPECT_EQ(RTP_LISTENER_SYNC_TIMEOUT_MS, DeadlineMs(Handler, Clock));
  SendData(SyncCommand(Peer.SSRC, 0, 1000, 0, 0));
  Ticks(1);
  const TBytes count1 = ReceiveData();
  SendData(SyncCommand(Peer.SSRC, 2, 1000, ReadU32(count1, 24), 1005));
  Ticks(1);
  ASSERT_EQ(unsigned(RTP_STATE_OPENED), Handler.SessionState.load());
  EXPECT_EQ(RTP_SHORT_SYNC_PERIOD_MS, DeadlineMs(Handler, Clock));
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

  Clock.AdvanceMs(10 * RTP_INVITATION_PERIOD_MS + 500);
  Handler.RunSession();
  EXPECT_TRUE(Peer.Control.Receive(&got, 2000));
  EXPECT_FALSE(Peer.Control.Receive(&got, 50)) << "a second invitation in one run";
  EXPECT_EQ(2u, Handler.InvitationCount);
  EXPECT_EQ(RTP_INVITATION_PERIOD_MS, DeadlineMs(Handler, Clock));
}

TEST_F(rtpmidi_ScriptedInitiator, ALateRunSendsOneGuardAndEndsOneSyncPeriod) {
  Open();
  unsigned char note[] = {0x00, 0x90, 0x3C, 0x64};
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(note), note));
  Ticks(1);
  ReceiveData();
  ASSERT_EQ(Seq(2), U16(Handler.Packets.TxSequence));
  // Five seconds late: past the guards at 1, 3, 7 ... ms and three sync periods.
  Clock.AdvanceMs(5000);
  Handler.RunSession();
  EXPECT_EQ(Seq(3), U16(Handler.Packets.TxSequence));
  TBytes got = ReceiveData();
  EXPECT_EQ("C0 00", Hex(TBytes(got.begin() + 12, got.begin() + 14)));  // empty list, journal
  EXPECT_FALSE(Peer.Data.Receive(&got, 50)) << Hex(got);
  EXPECT_EQ(RTP_SYNC_WATCHDOG - 1, Handler.ClockSync.SyncWatchdog);
  EXPECT_EQ(unsigned(RTP_STATE_OPENED), Handler.SessionState.load());
  EXPECT_EQ(2, DeadlineMs(Handler, Clock));  // the next guard, twice the delay
}

// Edge-triggered waits see a socket once: a run reads what waits up to the
// cap and, when it stopped there, asks to run again at once; the next run
// takes the rest. Each "CK" count 0 read is answered by a count 1.
TEST_F(rtpmidi_ScriptedInitiator, AReadStoppedAtTheCapAsksForAnotherRunAtOnce) {
  Open();
  ASSERT_TRUE(SetReceiveBufferBytes(Handler.Commands.DataSocket, 1 << 20));
  ASSERT_TRUE(SetReceiveBufferBytes(Peer.Data.Socket, 1 << 20));
  const int kSent = RTP_MAX_DATAGRAMS_PER_RUN + 44;
  for (int i = 0; i < kSent; i++)
    ASSERT_TRUE(Peer.Data.SendTo(LocalPort + 1, SyncCommand(Peer.SSRC, 0, 1000 + i, 0, 0)));
  ASSERT_TRUE(WaitReadable(Handler.Commands.DataSocket));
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
  const long reported = ReportedReceiveBuffer(UDP_RECEIVE_BUFFER_BYTES);
  ASSERT_GT(reported, 0);
  EXPECT_GE(ReceiveBufferBytes(Handler.Commands.DataSocket), reported);
  EXPECT_GE(ReceiveBufferBytes(Handler.Commands.ControlSocket), reported);
  if (reported < 2 * UDP_RECEIVE_BUFFER_BYTES) GTEST_SKIP() << "net.core.rmem_max is below 1 MB";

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

TEST_F(rtpmidi_ScriptedListener, InitiatorWithoutClockAnswerStartsOver) {
  AcceptOnControlPort();
  SendData(SessionCommand("OK", Handler.Commands.InitiatorToken, Peer.SSRC, ""));
  Ticks(1);
  EXPECT_EQ(unsigned(RTP_STATE_SYNC_START), Handler.SessionState.load());
  EXPECT_EQ(2, Handler.getSessionStatus());
  Ticks(1);  // count 0 goes out at the next tick
  EXPECT_EQ(Hex(SyncCommand(Handler.Commands.SSRC, 0, Handler.SessionClock, 0, 0)),
            Hex(ReceiveData()));
  EXPECT_EQ(unsigned(RTP_STATE_SYNC_WAIT), Handler.SessionState.load());
  EXPECT_EQ(2, Handler.getSessionStatus());

  Ticks(RTP_SYNC_WAIT_TIMEOUT_MS - 1);
  EXPECT_EQ(unsigned(RTP_STATE_SYNC_WAIT), Handler.SessionState.load());
  Ticks(1);
  EXPECT_EQ(unsigned(RTP_STATE_INVITE_CONTROL), Handler.SessionState.load());
  TBytes got;
  ExpectDatagramAtTick(Handler, Clock, Peer.Control, RTP_INVITATION_PERIOD_MS, &got);
}

TEST_F(rtpmidi_ScriptedInitiator, ListenerGivesUpHalfMadeSessions) {
  // Control port invited, data port never: back to waiting after 5000 ms.
  SendControl(SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator"));
  Ticks(1);
  ReceiveControl();
  Ticks(RTP_LISTENER_DATA_TIMEOUT_MS - 1);
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_DATA_INVITATION), Handler.SessionState.load());
  Ticks(1);
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_INVITATION), Handler.SessionState.load());

  // Both ports invited, the clock exchange never ends: back after 2000 ms.
  SendControl(SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator"));
  Ticks(1);
  ReceiveControl();
  SendData(SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator"));
  Ticks(1);
  EXPECT_EQ(Hex(SessionCommand("OK", Peer.Token, Handler.Commands.SSRC, "Listener")),
            Hex(ReceiveData()));
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_SYNC), Handler.SessionState.load());
  EXPECT_EQ(Peer.Data.Port(), Handler.Commands.PartnerDataPort);
  Ticks(RTP_LISTENER_SYNC_TIMEOUT_MS - 1);
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_SYNC), Handler.SessionState.load());
  Ticks(1);
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_INVITATION), Handler.SessionState.load());
}

}  // namespace
