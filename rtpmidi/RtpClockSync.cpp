// SPDX-License-Identifier: MIT
// The clock exchange, the synchronisation periods and the watchdog.
#include "rtpmidi/RtpClockSync.h"

TRtpSync CRtpClockSync::Start(uint32_t sessionClock) {
  return TRtpSync{0, {0, sessionClock, 0, 0, 0, 0}};
}

TRtpSyncStep CRtpClockSync::Receive(const TRtpSync& received, uint32_t sessionClock,
                                    TRtpSync* answer) {
  const uint32_t* ts = received.Words;
  switch (received.Count) {
    case 0:  // the peer starts an exchange
      SyncTimestamps[0] = ts[0];
      SyncTimestamps[1] = ts[1];
      *answer = TRtpSync{1, {ts[0], ts[1], 0, sessionClock, 0, 0}};
      return RTP_SYNC_ANSWERED;
    case 1:  // the peer answers our count 0
      for (int i = 0; i < 4; i++) SyncTimestamps[i] = ts[i];
      Latency = static_cast<int32_t>(sessionClock - ts[1]);
      SyncWatchdog = RTP_SYNC_WATCHDOG;
      *answer = TRtpSync{2, {ts[0], ts[1], ts[2], ts[3], 0, sessionClock}};
      return RTP_SYNC_MEASURED;
    case 2:  // the peer ends an exchange that we answered
      for (int i = 0; i < 6; i++) SyncTimestamps[i] = ts[i];
      Latency = static_cast<int32_t>(sessionClock - ts[3]);
      SyncWatchdog = RTP_SYNC_WATCHDOG;
      return RTP_SYNC_COMPLETED;
    default:
      return RTP_SYNC_IGNORED;
  }
}

uint32_t CRtpClockSync::NextPeriodMs() {
  if (SyncCount >= RTP_SHORT_SYNC_PERIODS) return RTP_LONG_SYNC_PERIOD_MS;
  SyncCount += 1;
  return RTP_SHORT_SYNC_PERIOD_MS;
}
