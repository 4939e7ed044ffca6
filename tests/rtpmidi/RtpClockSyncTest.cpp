// SPDX-License-Identifier: MIT
// The clock exchange on its own (CRtpClockSync): what each "CK" count is
// answered with, the round trip it measures, the synchronisation periods and
// the watchdog. The exchange between two sessions on the wire is in
// RtpSessionTest.cpp.
#include <gtest/gtest.h>

#include <string>

#include "rtpmidi/RtpClockSync.h"

namespace {

std::string Words(const TRtpSync& sync) {
  std::string text = std::to_string(sync.Count) + ":";
  for (uint32_t word : sync.Words) text += " " + std::to_string(word);
  return text;
}

// Each count received at session clock 1500 (0x10 for the wrap), by a
// session that has just started: the step, the answer, the round trip, and
// whether the watchdog was fed (RTP_RESTART_WATCHDOG before, RTP_SYNC_WATCHDOG
// after an exchange).
TEST(rtpmidi_ClockSync, EachCountIsAnsweredAndMeasuredFromItsOwnTimestamp) {
  struct {
    const char* what;
    TRtpSync received;
    uint32_t clock;
    TRtpSyncStep step;
    const char* answer;  // "" for none
    int32_t roundTrip;
  } cases[] = {
      {"count 0: timestamp 1 echoed, ours second",
       {0, {0, 1000, 0, 0, 0, 0}},
       1500,
       RTP_SYNC_ANSWERED,
       "1: 0 1000 0 1500 0 0",
       -1},
      {"count 1: the round trip from our timestamp 1, ours third",
       {1, {0, 1000, 0, 1200, 0, 0}},
       1500,
       RTP_SYNC_MEASURED,
       "2: 0 1000 0 1200 0 1500",
       500},
      {"count 2: the round trip from our timestamp 2",
       {2, {0, 1000, 0, 1200, 0, 1300}},
       1500,
       RTP_SYNC_COMPLETED,
       "",
       300},
      {"count 1 after the session clock wrapped",
       {1, {0, 0xFFFFFF00u, 0, 0xFFFFFF80u, 0, 0}},
       0x10,
       RTP_SYNC_MEASURED,
       "2: 0 4294967040 0 4294967168 0 16",
       0x110},
      {"count 3", {3, {0, 1000, 0, 1200, 0, 1300}}, 1500, RTP_SYNC_IGNORED, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CRtpClockSync sync;
    sync.Restart();
    TRtpSync answer{9, {0, 0, 0, 0, 0, 0}};  // count 9: left alone
    EXPECT_EQ(c.step, sync.Receive(c.received, c.clock, &answer));
    EXPECT_EQ(c.answer, answer.Count == 9 ? std::string() : Words(answer));
    EXPECT_EQ(c.roundTrip, sync.RoundTrip());
    const bool measured = c.roundTrip >= 0;
    EXPECT_EQ(measured ? RTP_SYNC_WATCHDOG : RTP_RESTART_WATCHDOG, sync.SyncWatchdog);
  }
}

// Six short periods, then long ones; a new open session starts short again.
// The watchdog runs out after as many periods without an exchange as it
// was given, and an exchange gives it RTP_SYNC_WATCHDOG again.
TEST(rtpmidi_ClockSync, PeriodsAndWatchdog) {
  CRtpClockSync sync;
  std::string periods;
  for (int i = 0; i < 8; i++) periods += std::to_string(sync.NextPeriodMs()) + " ";
  EXPECT_EQ("1500 1500 1500 1500 1500 1500 10000 10000 ", periods);
  sync.ResetPeriods();
  EXPECT_EQ(uint32_t(RTP_SHORT_SYNC_PERIOD_MS), sync.NextPeriodMs());

  sync.Restart();
  for (int i = 1; i < RTP_RESTART_WATCHDOG; i++) sync.PeriodEnded();
  EXPECT_FALSE(sync.Lost());
  TRtpSync answer;
  EXPECT_EQ(RTP_SYNC_COMPLETED, sync.Receive(TRtpSync{2, {0, 1, 0, 2, 0, 3}}, 10, &answer));
  for (int i = 1; i < RTP_SYNC_WATCHDOG; i++) sync.PeriodEnded();
  EXPECT_FALSE(sync.Lost());
  sync.PeriodEnded();
  EXPECT_TRUE(sync.Lost());
}

}  // namespace
