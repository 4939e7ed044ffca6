// SPDX-License-Identifier: MIT
// The clock exchange of an RTP-MIDI session ("CK" counts 0, 1 and 2), the
// round trip it measures, the synchronisation periods of an open session
// (six short ones, then long ones) and the watchdog they feed: a session
// whose periods pass without a completed exchange is lost.
//
// Threads: the timer thread owns an instance; RoundTrip may be read from
// any thread. Nothing blocks.
#ifndef ORV_RTP_CLOCK_SYNC_H
#define ORV_RTP_CLOCK_SYNC_H

#include <stdint.h>

#include <atomic>

#include "rtpmidi/RtpProtocol.h"

// One "CK" as it travels: its count and its three 64-bit timestamps as six
// 32-bit words, high word first. This side's timestamps are the session
// clock (units of 100 us) in the low words.
struct TRtpSync {
  uint8_t Count;
  uint32_t Words[6];
};

// What a received "CK" did.
enum TRtpSyncStep {
  RTP_SYNC_IGNORED,   // a count other than 0, 1 or 2
  RTP_SYNC_ANSWERED,  // count 0: the peer starts an exchange; answer with count 1
  RTP_SYNC_MEASURED,  // count 1: the peer answered ours; round trip measured, count 2 to send
  RTP_SYNC_COMPLETED  // count 2: the peer ended an exchange we answered; round trip measured
};

class CRtpClockSync {
 public:
  // A session starts or starts over: RTP_RESTART_WATCHDOG until an exchange.
  void Restart() { SyncWatchdog = RTP_RESTART_WATCHDOG; }
  // The next open session starts again with short periods.
  void ResetPeriods() { SyncCount = 0; }

  // The "CK" count 0 that starts an exchange at sessionClock.
  static TRtpSync Start(uint32_t sessionClock);
  // Takes a received "CK" at sessionClock: keeps its timestamps, measures
  // the round trip and feeds the watchdog when it ends an exchange, and
  // puts the answer to send, if any, into *answer.
  TRtpSyncStep Receive(const TRtpSync& received, uint32_t sessionClock, TRtpSync* answer);

  // The length of the next synchronisation period, in ms: six short ones
  // since ResetPeriods, then long ones.
  uint32_t NextPeriodMs();
  // A synchronisation period ended: one fewer left before a loss.
  void PeriodEnded() {
    if (SyncWatchdog > 0) SyncWatchdog--;
  }
  // The partner was heard in an open session (a packet, its count 0 or its
  // feedback, each from its address, port and SSRC): it is there, even when
  // the exchanges fail because the other way loses datagrams.
  void Heard() { SyncWatchdog = RTP_SYNC_WATCHDOG; }
  // The watchdog ran out: the partner is lost.
  bool Lost() const { return SyncWatchdog <= 0; }
  // The last round trip measured, in units of 100 us; -1 before the first.
  int32_t RoundTrip() const { return Latency.load(std::memory_order_relaxed); }

  // Periods left before a loss; an exchange, or the partner heard in an
  // open session, sets it to RTP_SYNC_WATCHDOG.
  int32_t SyncWatchdog = RTP_SYNC_WATCHDOG;
  // Short periods armed since ResetPeriods (at most RTP_SHORT_SYNC_PERIODS).
  uint32_t SyncCount = 0;
  std::atomic<int32_t> Latency{-1};
  // The six words of the last exchange, as far as it went.
  uint32_t SyncTimestamps[6] = {0, 0, 0, 0, 0, 0};
};

#endif
