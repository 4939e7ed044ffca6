// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/MessageRing.h"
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
  CThread thread(CountingBody, static_cast<unsigned int>(sched_get_priority_max(SCHED_FIFO)),
                 &dummy);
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
  EXPECT_NE(out.find("CThread : pthread_attr_setschedparam failed (22)\n"), std::string::npos)
      << out;
  EXPECT_GT(gTicks.load(), 0);
}

namespace {
std::atomic<bool> gSlowBodyReturned{false};
// Ends 2.3 s after it is asked to: longer than any stop timeout.
void* SlowToStopBody(void* arg) {
  CThread* t = static_cast<CThread*>(arg);
  while (!t->StopRequest) SystemSleepMillis(1);
  for (int i = 0; i < 23; i++) SystemSleepMillis(100);
  t->Finished = true;  // still uses its CThread
  gSlowBodyReturned = true;
  return nullptr;
}
}  // namespace

TEST(Thread, DeletingWaitsForABodyThatOverrunsTheStopTimeout) {
  gSlowBodyReturned = false;
  CThread* thread = new CThread(SlowToStopBody, 1, nullptr);
  EXPECT_EQ(thread->StopThread(200), -1);
  EXPECT_FALSE(thread->Finished);
  // Freeing the object under a running body would be a use after free: the
  // destructor waits for the body instead of detaching it.
  delete thread;
  EXPECT_TRUE(gSlowBodyReturned);
}

TEST(Sleep, SystemSleepMillisSleeps) {
  double t0 = NowMs();
  SystemSleepMillis(20);
  EXPECT_GE(NowMs() - t0, 19.0);
}

TEST(MessageRing, WholeMessagesInOrderAcrossTheWrap) {
  CMessageRing<64> ring;  // 63 bytes usable, 2 of them per message header
  uint8_t out[64];
  EXPECT_EQ(ring.Pop(out, sizeof(out)), 0u);
  const uint8_t a[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (int round = 0; round < 20; round++) {  // walks around the storage
    ASSERT_TRUE(ring.Push(a, 10));
    ASSERT_TRUE(ring.Push(a + 3, 5));
    ASSERT_EQ(ring.Peek(out, sizeof(out)), 10u);  // Peek leaves it
    ASSERT_EQ(ring.Pop(out, sizeof(out)), 10u);
    EXPECT_EQ(Hex(out, 10), "01 02 03 04 05 06 07 08 09 0A");
    ASSERT_EQ(ring.Pop(out, sizeof(out)), 5u);
    EXPECT_EQ(Hex(out, 5), "04 05 06 07 08");
    EXPECT_TRUE(ring.Empty());
  }
  // Full: refused whole. Empty, too long and null are refused too.
  uint8_t big[61] = {};
  EXPECT_TRUE(ring.Push(big, 40));
  EXPECT_FALSE(ring.Push(big, 20));  // 42 + 22 > 63
  EXPECT_TRUE(ring.Push(big, 19));   // 42 + 21 = 63
  EXPECT_FALSE(ring.Push(big, 1));
  EXPECT_FALSE(ring.Push(big, 0));
  EXPECT_FALSE(ring.Push(nullptr, 3));
  ring.Clear();
  uint8_t huge[62] = {};
  EXPECT_FALSE(ring.Push(huge, 62));  // more than the ring can ever hold
  EXPECT_TRUE(ring.Push(huge, 61));
  // A message longer than the consumer's buffer stays until dropped.
  EXPECT_EQ(ring.Peek(out, 10), 0u);
  EXPECT_FALSE(ring.Empty());
  ring.DropFront();
  EXPECT_TRUE(ring.Empty());
}

TEST(MessageRing, OneProducerThreadOneConsumerThread) {
  // Run under TSan too: the indices are the only synchronisation.
  static CMessageRing<256> ring;
  const uint32_t total = 200000;
  std::thread producer([] {
    uint8_t m[12];
    for (uint32_t i = 0; i < total;) {
      const uint32_t length = 1 + i % 12;
      for (uint32_t k = 0; k < length; k++) m[k] = static_cast<uint8_t>(i + k);
      if (ring.Push(m, length))
        i++;
      else
        std::this_thread::yield();
    }
  });
  uint8_t out[16];
  uint32_t errors = 0;
  for (uint32_t i = 0; i < total;) {
    const uint32_t length = ring.Pop(out, sizeof(out));
    if (length == 0) {
      std::this_thread::yield();
      continue;
    }
    if (length != 1 + i % 12) errors++;
    for (uint32_t k = 0; k < length; k++)
      if (out[k] != static_cast<uint8_t>(i + k)) errors++;
    i++;
  }
  producer.join();
  EXPECT_EQ(errors, 0u);
  EXPECT_TRUE(ring.Empty());
}
