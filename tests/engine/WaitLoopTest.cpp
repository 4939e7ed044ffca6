// SPDX-License-Identifier: MIT
// The timer thread's wait loop on its own: what wakes it, and what it says
// woke it.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/WaitLoop.h"
#include "platform/Platform.h"
#include "tests/common/TestUtil.h"

namespace {

void Collect(void* context, uint32_t tag) {
  static_cast<std::vector<uint32_t>*>(context)->push_back(tag);
}

// Waits once (at most timeoutMs) and returns how long it took, in ms.
double TimedWait(CWaitLoop& loop, int timeoutMs, std::vector<uint32_t>* tags) {
  const double start = NowMs();
  loop.Wait(static_cast<uint64_t>(timeoutMs) * 1000, Collect, tags);
  return NowMs() - start;
}

TEST(WaitLoop, ADatagramOrAWakeEndsTheWaitAndOnlyADatagramIsReported) {
  CWaitLoop loop;
  ASSERT_TRUE(loop.Ready());
  CUdpPeer sender;
  CUdpPeer receiver;
  ASSERT_TRUE(loop.Watch(receiver.Socket, 7));
  std::vector<uint32_t> tags;

  // Nothing: the whole timeout passes, and nothing is reported.
  EXPECT_GE(TimedWait(loop, 30, &tags), 25.0);
  EXPECT_TRUE(tags.empty());

  // A datagram: reported with its tag, once (edge-triggered: the next wait
  // does not see the same datagram again, read or not).
  ASSERT_TRUE(sender.SendTo(receiver.Port(), Bytes("01 02 03")));
  EXPECT_LT(TimedWait(loop, 2000, &tags), 1000.0);
  EXPECT_EQ(std::vector<uint32_t>({7}), tags);
  tags.clear();
  EXPECT_GE(TimedWait(loop, 30, &tags), 25.0);
  EXPECT_TRUE(tags.empty());

  // A wake from another thread: the wait ends, no socket is reported.
  std::thread waker([&loop] {
    SystemSleepMillis(20);
    loop.Wake();
  });
  EXPECT_LT(TimedWait(loop, 2000, &tags), 1000.0);
  waker.join();
  EXPECT_TRUE(tags.empty());

  // Out of the set: a datagram wakes nobody.
  loop.Unwatch(receiver.Socket);
  ASSERT_TRUE(sender.SendTo(receiver.Port(), Bytes("04")));
  EXPECT_GE(TimedWait(loop, 30, &tags), 25.0);
  EXPECT_TRUE(tags.empty());
}

// One eventfd write per wake-up: a second Wake before the waiting thread
// took the first writes nothing more, and after TakeWake the next Wake
// writes again. Either way a Wake is never lost.
TEST(WaitLoop, WakesAreNeitherLostNorRepeated) {
  CWaitLoop loop;
  std::vector<uint32_t> tags;
  loop.Wake();
  loop.Wake();
  EXPECT_LT(TimedWait(loop, 2000, &tags), 1000.0);  // the first write
  EXPECT_GE(TimedWait(loop, 30, &tags), 25.0);      // no second one
  loop.TakeWake();
  loop.Wake();
  EXPECT_LT(TimedWait(loop, 2000, &tags), 1000.0);
  // A stop request wakes it even while a wake-up is pending.
  loop.WakeToStop();
  EXPECT_LT(TimedWait(loop, 2000, &tags), 1000.0);
}

}  // namespace
