#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Platform.h"
#include "tests/common/TestUtil.h"

TEST(Sockets, PortZeroGivesUnboundSocket) {
  int s = -1;
  ASSERT_TRUE(CreateUDPSocket(&s, 0, false));
  EXPECT_GE(s, 0);
  CloseSocket(&s);
  EXPECT_EQ(s, -1);
  CloseSocket(&s);  // closing -1 does nothing
  EXPECT_EQ(s, -1);
}

TEST(Sockets, BindConflictGivesFalseAndMinusOne) {
  uint16_t port = FindFreeUdpPort(false);
  int first = -1, second = 123;
  ASSERT_TRUE(CreateUDPSocket(&first, port, false));
  EXPECT_FALSE(CreateUDPSocket(&second, port, false));
  EXPECT_EQ(second, -1);
  CloseSocket(&first);
  // The port is free again once closed.
  ASSERT_TRUE(CreateUDPSocket(&second, port, false));
  CloseSocket(&second);
}

TEST(Sockets, ReusePortLetsTwoSocketsShare) {
  uint16_t port = FindFreeUdpPort(false);
  int a = -1, b = -1;
  ASSERT_TRUE(CreateUDPSocket(&a, port, true));
  EXPECT_TRUE(CreateUDPSocket(&b, port, true));
  CloseSocket(&a);
  CloseSocket(&b);
}

TEST(Sockets, DataAvailPollsWithoutWaiting) {
  EXPECT_FALSE(DataAvail(-1, 0));
  uint16_t port = FindFreeUdpPort(false);
  int s = -1;
  ASSERT_TRUE(CreateUDPSocket(&s, port, false));
  double t0 = NowMs();
  EXPECT_FALSE(DataAvail(s, 0));  // idle socket
  EXPECT_LT(NowMs() - t0, 100.0);

  CUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(port, Bytes("90 3C 64")));
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; i++) seen = DataAvail(s, 1);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(DataAvail(s, 0));  // still waiting, not consumed
  CloseSocket(&s);
}

namespace {
std::atomic<int> gTicks{0};
void* CountingBody(void* arg) {
  CThread* t = static_cast<CThread*>(arg);
  CTickClock clock;
  while (!t->StopRequest) {
    gTicks++;
    clock.WaitNextTick();
  }
  t->Finished = true;
  return nullptr;
}
void* QuickBody(void* arg) {
  static_cast<CThread*>(arg)->Finished = true;
  return nullptr;
}
}  // namespace

TEST(Thread, RunsAndStopsWithinATick) {
  gTicks = 0;
  int dummy = 7;
  CThread thread(CountingBody, static_cast<unsigned int>(sched_get_priority_max(SCHED_FIFO)), &dummy);
  EXPECT_EQ(thread.UserData, &dummy);
  double t0 = NowMs();
  while (NowMs() - t0 < 1000.0) SystemSleepMillis(10);
  int ticks = gTicks;
  printf("ticks in ~1 s: %d (mean period %.3f ms), real-time: %s\n", ticks,
         ticks ? (NowMs() - t0) / ticks : 0.0, thread.RealTime ? "yes" : "no");
  EXPECT_GT(ticks, 500);
  double s0 = NowMs();
  EXPECT_EQ(thread.StopThread(2000), 0);
  printf("stopped after %.3f ms\n", NowMs() - s0);
  EXPECT_TRUE(thread.Finished);
}

TEST(Thread, StopThreadOnFinishedThreadReturnsAtOnce) {
  CThread thread(QuickBody, 1, nullptr);
  for (int i = 0; i < 1000 && !thread.Finished; i++) SystemSleepMillis(1);
  ASSERT_TRUE(thread.Finished);
  double t0 = NowMs();
  EXPECT_EQ(thread.StopThread(2000), 0);
  EXPECT_LT(NowMs() - t0, 50.0);
}

TEST(Thread, UnacceptablePriorityStillRuns) {
  // 1000 is outside every SCHED_FIFO range: the attributes refuse it and the
  // thread falls back to default scheduling.
  gTicks = 0;
  testing::internal::CaptureStdout();
  {
    CThread thread(CountingBody, 1000, nullptr);
    EXPECT_FALSE(thread.RealTime);
    for (int i = 0; i < 200 && gTicks == 0; i++) SystemSleepMillis(1);
    EXPECT_EQ(thread.StopThread(2000), 0);
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("CThread : pthread_attr_setschedparam failed (22)\n"), std::string::npos) << out;
  EXPECT_GT(gTicks.load(), 0);
}

TEST(Sleep, SystemSleepMillisSleeps) {
  double t0 = NowMs();
  SystemSleepMillis(20);
  EXPECT_GE(NowMs() - t0, 19.0);
}
