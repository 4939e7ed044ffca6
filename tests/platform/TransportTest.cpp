// SPDX-License-Identifier: MIT
// The transport toolbox the session handlers share. Suites start with
// "Sockets", so that ctest -R Sockets selects them with the socket tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/Transport.h"
#include "tests/common/TestUtil.h"

namespace {

// Every read, at an offset or at the cursor, that needs one byte more than
// the view holds fails and leaves the value and the cursor as they were.
TEST(Sockets_DatagramReader, NoReadGoesPastTheView) {
  const TBytes bytes = Bytes("01 02 03 04 05 06 07");
  const CDatagramReader all(bytes.data(), bytes.size());
  uint8_t u8 = 0xEE;
  uint16_t u16 = 0xEEEE;
  uint32_t u32 = 0xEEEEEEEE;
  EXPECT_TRUE(all.U32(3, &u32));
  EXPECT_EQ(0x04050607u, u32);
  EXPECT_TRUE(all.U16(5, &u16));
  EXPECT_EQ(0x0607, u16);
  EXPECT_TRUE(all.U8(6, &u8));
  EXPECT_EQ(0x07, u8);
  EXPECT_FALSE(all.U32(4, &u32));
  EXPECT_FALSE(all.U16(6, &u16));
  EXPECT_FALSE(all.U8(7, &u8));
  EXPECT_FALSE(all.U32(SIZE_MAX - 1, &u32));  // an offset that wraps around
  EXPECT_EQ(0x04050607u, u32);
  EXPECT_EQ(0x0607, u16);
  EXPECT_EQ(0x07, u8);

  // A sub-view ends where it was cut, whatever follows it.
  const CDatagramReader middle = all.Sub(1, 4);  // 02 03 04 05
  EXPECT_EQ(4u, middle.Length());
  EXPECT_TRUE(middle.U32(0, &u32));
  EXPECT_EQ(0x02030405u, u32);
  EXPECT_FALSE(middle.U16(3, &u16));
  EXPECT_EQ(0u, all.Sub(5, 3).Length());  // not all there: empty
  EXPECT_EQ(0u, all.Sub(8, 0).Length());
  EXPECT_EQ(0u, CDatagramReader(nullptr, 10).Length());

  // The cursor moves only over what was read.
  CDatagramReader cursor(bytes.data(), bytes.size());
  EXPECT_TRUE(cursor.ReadU16(&u16));
  EXPECT_EQ(0x0102, u16);
  EXPECT_FALSE(cursor.Skip(6));
  EXPECT_TRUE(cursor.Skip(2));
  EXPECT_FALSE(cursor.ReadU32(&u32));
  EXPECT_EQ(4u, cursor.Position());
  EXPECT_EQ(3u, cursor.Remaining());
  const CDatagramReader next = cursor.Next(2);
  EXPECT_EQ("05 06", Hex(next.Bytes(), next.Length()));
  EXPECT_EQ(0u, cursor.Next(4).Length());
  EXPECT_TRUE(cursor.ReadU16(&u16));
  EXPECT_EQ(0x0506, u16);
  EXPECT_TRUE(cursor.ReadU8(&u8));
  EXPECT_TRUE(cursor.AtEnd());
  EXPECT_FALSE(cursor.ReadU8(&u8));
  EXPECT_FALSE(cursor.Skip(1));
  EXPECT_EQ(7u, cursor.Position());
}

// Fields go out big-endian; the first one that does not fit is dropped with
// everything after it, and nothing is written past the capacity.
TEST(Sockets_DatagramWriter, BigEndianFieldsWithinItsCapacity) {
  uint8_t buffer[12];
  memset(buffer, 0xEE, sizeof(buffer));
  CDatagramWriter out(buffer, 9);
  out.PutU16(0xFFFF);
  out.PutU8(0x49);
  out.PutBytes("N", 1);
  out.PutU32(0x00000002);
  EXPECT_EQ(8u, out.Length());
  EXPECT_FALSE(out.Overflowed());
  out.PutU16(0x1234);  // one byte short
  out.PutU8(0x56);     // would fit, but comes after a dropped field
  out.PutZeros(1);
  EXPECT_EQ(8u, out.Length());
  EXPECT_TRUE(out.Overflowed());
  EXPECT_EQ(Hex(Bytes("FF FF 'IN' 00000002 EE EE EE EE")), Hex(buffer, sizeof(buffer)));

  uint8_t word[4];
  PutU32(word, 0x4D494449);
  EXPECT_EQ(Hex(Bytes("'MIDI'")), Hex(word, 4));
  PutU16(word, 0x494E);
  EXPECT_EQ(Hex(Bytes("'IN' 'DI'")), Hex(word, 4));
}

struct TReceived {
  std::vector<TBytes> Data;
  std::vector<uint32_t> FromIP;
  std::vector<uint16_t> FromPort;
};

void Collect(void* context, const uint8_t* data, size_t length, uint32_t fromIP,
             uint16_t fromPort) {
  TReceived* r = static_cast<TReceived*>(context);
  r->Data.push_back(TBytes(data, data + length));
  r->FromIP.push_back(fromIP);
  r->FromPort.push_back(fromPort);
}

// At most maxCount datagrams a call, and none more once those read hold
// maxBytes, in arrival order, each with its sender; an empty datagram counts
// as one; a longer one is cut to the buffer. A call that stopped at a limit
// says so: more may wait.
TEST(Sockets, ReceiveDatagramsReadsWhatWaitsUpToItsLimits) {
  const uint16_t port = FindFreeUdpPort(false);
  int s = -1;
  ASSERT_TRUE(CreateUDPSocket(&s, port, false));
  CUdpPeer a, b(0, kLoopback2);
  uint8_t buffer[4];
  TReceived got;
  bool limited = true;
  EXPECT_EQ(0u, ReceiveDatagrams(s, buffer, sizeof(buffer), 8, 1000, Collect, &got, &limited));
  EXPECT_FALSE(limited);  // nothing waits
  EXPECT_EQ(0u, ReceiveDatagrams(-1, buffer, sizeof(buffer), 8, 1000, Collect, &got));

  ASSERT_TRUE(a.SendTo(port, Bytes("01 02")));
  ASSERT_TRUE(b.SendTo(port, TBytes()));
  ASSERT_TRUE(a.SendTo(port, Bytes("01 02 03 04 05 06")));
  ASSERT_TRUE(b.SendTo(port, Bytes("09")));
  for (int i = 0; i < 200 && !DataAvail(s, 10); i++) {
  }
  SystemSleepMillis(20);  // all four are in the socket's queue
  // Two bytes read reach a budget of two.
  EXPECT_EQ(1u, ReceiveDatagrams(s, buffer, sizeof(buffer), 8, 2, Collect, &got, &limited));
  EXPECT_TRUE(limited);
  EXPECT_EQ(2u, ReceiveDatagrams(s, buffer, sizeof(buffer), 2, 1000, Collect, &got, &limited));
  EXPECT_TRUE(limited);
  ASSERT_EQ(3u, got.Data.size());
  EXPECT_EQ("01 02", Hex(got.Data[0]));
  EXPECT_EQ("", Hex(got.Data[1]));
  EXPECT_EQ("01 02 03 04", Hex(got.Data[2]));
  EXPECT_EQ((std::vector<uint32_t>{kLoopback, kLoopback2, kLoopback}), got.FromIP);
  EXPECT_EQ((std::vector<uint16_t>{a.Port(), b.Port(), a.Port()}), got.FromPort);
  EXPECT_EQ(1u, ReceiveDatagrams(s, buffer, sizeof(buffer), 3, 1000, Collect, &got, &limited));
  EXPECT_FALSE(limited);
  EXPECT_EQ("09", Hex(got.Data[3]));
  CloseSocket(&s);
}

TEST(Sockets, SendDatagramAndSayGoodbyeReachThePeer) {
  CUdpPeer peer;
  int s = -1;
  ASSERT_TRUE(CreateUDPSocket(&s, 0, false));
  const TBytes bye = Bytes("FF FF 'BY' 00000002");
  SendDatagram(-1, bye.data(), bye.size(), kLoopback, peer.Port());  // nothing, no crash
  SendDatagram(s, bye.data(), bye.size(), kLoopback, peer.Port());
  TBytes got;
  ASSERT_TRUE(peer.Receive(&got, 2000));
  EXPECT_EQ(Hex(bye), Hex(got));

  // The goodbye waits after sending, so that a socket closed right after it
  // has let the datagram go.
  const double t0 = NowMs();
  SayGoodbye(s, bye.data(), bye.size(), kLoopback, peer.Port());
  EXPECT_GE(NowMs() - t0, GOODBYE_WAIT_MS - 1.0);
  CloseSocket(&s);
  ASSERT_TRUE(peer.Receive(&got, 2000));
  EXPECT_EQ(Hex(bye), Hex(got));
  SayGoodbye(-1, bye.data(), bye.size(), kLoopback, peer.Port());
  EXPECT_FALSE(peer.Receive(&got, 50));
}

// Expired(now) is true once, at the first check at or after the deadline,
// checked every millisecond as a handler driven by a manual clock would be
// (Arm(now, 0) runs out 1 ms later, never at the run that armed it); a check
// long after the deadline fires it once, without a burst for the missed
// milliseconds; Stop() ends it without running out.
TEST(Sockets_DeadlineTimer, RunsOutOnceAtItsDeadline) {
  const struct {
    uint32_t armedMs;
    int runsOutAt;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}, {1000, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.armedMs);
    TManualClock clock;
    TClockSource source{TManualClock::Read, &clock};
    TDeadlineTimer timer;
    EXPECT_FALSE(timer.Running());
    EXPECT_EQ(NO_DEADLINE, timer.Deadline());
    EXPECT_FALSE(timer.Expired(source.Now()));
    timer.Arm(source.Now(), c.armedMs);
    EXPECT_FALSE(timer.Expired(source.Now()));  // not at the run that armed it
    EXPECT_EQ(clock.Micros + static_cast<uint64_t>(c.runsOutAt) * 1000, timer.Deadline());
    int ranOut = 0, times = 0;
    for (int ms = 1; ms <= 2000; ms++) {
      clock.AdvanceMs(1);
      EXPECT_EQ(ms <= c.runsOutAt, timer.Running()) << "ms " << ms;
      if (timer.Expired(source.Now())) {
        ranOut = ms;
        times++;
      }
    }
    EXPECT_EQ(c.runsOutAt, ranOut);
    EXPECT_EQ(1, times);
  }
  TManualClock clock;
  TDeadlineTimer timer;
  timer.Arm(clock.Micros, 2);
  clock.AdvanceMs(1);
  EXPECT_FALSE(timer.Expired(clock.Micros));
  timer.Stop();
  EXPECT_FALSE(timer.Running());
  EXPECT_FALSE(timer.Expired(clock.Micros + 10000000));
  timer.Arm(clock.Micros, 5);  // armed again: counts from the new arming
  clock.AdvanceMs(60000);      // checked only a minute later: runs out once
  EXPECT_TRUE(timer.Expired(clock.Micros));
  EXPECT_FALSE(timer.Expired(clock.Micros));
}

// The monotonic clock moves forward with real time, in microseconds, and a
// default clock source reads it.
TEST(Sockets_DeadlineTimer, MonotonicClockMoves) {
  const uint64_t a = MonotonicMicros();
  SystemSleepMillis(5);
  const uint64_t b = TClockSource().Now();
  EXPECT_GE(b - a, 4000u);
  EXPECT_LT(b - a, 5000000u);
}

}  // namespace
