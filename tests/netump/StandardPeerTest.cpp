// SPDX-License-Identifier: MIT
// The standard peer and the lossy relay checked on their own: byte-exact
// output against the protocol's examples, and two peers through the relay.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/netump/StandardPeer.h"

namespace {

// Next datagram on raw, which must start with the signature and equal expected.
void ExpectNext(CUdpPeer& raw, const char* expected, int timeoutMs = 2000) {
  TBytes got;
  ASSERT_TRUE(raw.Receive(&got, timeoutMs)) << "nothing received, expected " << expected;
  EXPECT_EQ(Hex(Bytes(expected)), Hex(got));
}

void ExpectSilence(CUdpPeer& raw, int ms) {
  TBytes got;
  EXPECT_FALSE(raw.Receive(&got, ms)) << "unexpected " << Hex(got);
}

TSTANDARD_PEER_CONFIG Quiet() {
  TSTANDARD_PEER_CONFIG c;
  c.SendFlushes = false;
  return c;
}

}  // namespace

// Client output: invitation, UMP Data with two FEC copies, flushes, replies.
TEST(StandardPeer, ClientBytesMatchTheProtocolExamples) {
  CUdpPeer raw;
  TSTANDARD_PEER_CONFIG c;  // "Client" / "ABC123", K = 2, flushes on
  c.FirstSeq = 3;
  CStandardPeer client(c);
  client.Invite(raw.Port());
  ExpectNext(raw, "4D494449 01040200 436C6965 6E740000 41424331 32330000");
  // Repeated every second until a reply.
  ExpectNext(raw, "4D494449 01040200 436C6965 6E740000 41424331 32330000", 3000);
  raw.SendTo(client.Port(), Bytes("4D494449 10020100 'Host' 'H1' 0000"));
  ASSERT_TRUE(client.WaitFor([&] { return client.State() == kPeerEstablished; }));
  EXPECT_EQ("Host", client.PartnerName());
  EXPECT_EQ("H1", client.PartnerProductId());
  raw.Drain();

  const uint32_t umps[3] = {0x20903C64, 0x20803C00, 0x20903E64};
  for (uint32_t u : umps) client.SendUMP(&u, 1);
  ExpectNext(raw, "4D494449 FF010003 20903C64");
  ExpectNext(raw, "4D494449 FF010003 20903C64 FF010004 20803C00");
  ExpectNext(raw, "4D494449 FF010003 20903C64 FF010004 20803C00 FF010005 20903E64");
  // K + 1 zero-length flushes, each with its FEC copies, then nothing.
  ExpectNext(raw, "4D494449 FF010004 20803C00 FF010005 20903E64 FF000006");
  ExpectNext(raw, "4D494449 FF010005 20903E64 FF000006 FF000007");
  ExpectNext(raw, "4D494449 FF000006 FF000007 FF000008");
  ExpectSilence(raw, 300);

  struct {
    const char* In;
    const char* Out;
  } replies[] = {
      {"4D494449 20010000 12345678", "4D494449 21010000 12345678"},  // ping
      {"4D494449 55000000", "4D494449 8F010100 55000000"},           // unknown command
      {"4D494449 20020000 12345678", "4D494449 8F010300 20020000"},  // length past the end
      {"4D494449 FF010009 40903C00", "4D494449 8F010300 FF010009"},  // UMP cut short
      {"4D494449 F0000100", "4D494449 F1000000"},                    // BYE
  };
  for (const auto& r : replies) {
    raw.SendTo(client.Port(), Bytes(r.In));
    ExpectNext(raw, r.Out);
  }
  // No signature, or not word-aligned: dropped without an answer.
  raw.SendTo(client.Port(), Bytes("4D494448 55000000"));
  raw.SendTo(client.Port(), Bytes("4D494449 550000"));
  ExpectSilence(raw, 200);
  TSTANDARD_PEER_COUNTS n = client.Counts();
  EXPECT_EQ(2, n.DatagramsDropped);
  EXPECT_EQ(1, n.LastByeReason);
  EXPECT_EQ(kPeerClosed, client.State());
  EXPECT_TRUE(client.Received().empty());  // the cut-short UMP was refused
}

TEST(StandardPeer, ByeWaitsForItsReply) {
  CUdpPeer raw;
  CStandardPeer client(Quiet());
  client.Invite(raw.Port());
  ExpectNext(raw, "4D494449 01040200 'Client' 0000 'ABC123' 0000");
  raw.SendTo(client.Port(), Bytes("4D494449 10000000"));
  ASSERT_TRUE(client.WaitFor([&] { return client.State() == kPeerEstablished; }));
  client.Bye(0x01);
  ExpectNext(raw, "4D494449 F0000100");
  raw.SendTo(client.Port(), Bytes("4D494449 F1000000"));
  EXPECT_TRUE(client.WaitFor([&] { return client.Counts().ByeRepliesReceived == 1; }));
  EXPECT_EQ(kPeerClosed, client.State());
}

// The host's answers to an invitation, one configuration per row.
TEST(StandardPeer, HostAnswersInvitationsAsConfigured) {
  struct {
    const char* First;
    const char* Later;  // nullptr: nothing more
    int Answer;
    int State;
  } rows[] = {
      {"4D494449 10020100 'Host' 'H1' 0000", nullptr, kAnswerAccept, kPeerEstablished},
      {"4D494449 11020100 'Host' 'H1' 0000", "4D494449 10020100 'Host' 'H1' 0000", kAnswerPending,
       kPeerEstablished},
      {"4D494449 12060100 '0123456789ABCDEF' 'Host' 'H1' 0000", nullptr, kAnswerAuthRequired,
       kPeerAuthRequired},
      {"4D494449 F0004000", nullptr, kAnswerRefuse, kPeerClosed},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Answer);
    CUdpPeer raw;
    TSTANDARD_PEER_CONFIG c = Quiet();
    c.Host = true;
    c.EndpointName = "Host";
    c.ProductInstanceId = "H1";
    c.InviteAnswer = r.Answer;
    c.PendingDelayMs = 100;
    CStandardPeer host(c);
    // Data before any session is refused.
    raw.SendTo(host.Port(), Bytes("4D494449 FF010000 20903C64"));
    ExpectNext(raw, "4D494449 F0000500");
    raw.SendTo(host.Port(), Bytes("4D494449 01040200 'Client' 0000 'ABC123' 0000"));
    ExpectNext(raw, r.First);
    if (r.Later) ExpectNext(raw, r.Later);
    EXPECT_TRUE(host.WaitFor([&] { return host.State() == r.State; }));
    EXPECT_EQ("Client", host.PartnerName());
    EXPECT_EQ("ABC123", host.PartnerProductId());
    EXPECT_EQ(raw.Port(), host.PartnerPort());
  }
}

// Retransmission in both roles, Session Reset, and pings until BYE 0x04.
TEST(StandardPeer, RetransmitResetAndLiveness) {
  CUdpPeer raw;
  TSTANDARD_PEER_CONFIG c = Quiet();
  c.Host = true;
  c.FecCount = 0;
  c.HistorySize = 4;
  c.RetransmitTries = 2;
  c.PingAfterMs = 600;
  CStandardPeer host(c);
  raw.SendTo(host.Port(), Bytes("4D494449 01000000"));
  ExpectNext(raw, "4D494449 10040200 'Client' 0000 'ABC123' 0000");

  // As sender: stored commands with their own seq, or an error when gone.
  for (uint32_t i = 0; i < 6; ++i) {
    uint32_t u = 0x20903C00 + i;
    host.SendUMP(&u, 1);
  }
  TBytes got;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(raw.Receive(&got, 2000));
  raw.SendTo(host.Port(), Bytes("4D494449 80010003 00020000"));
  ExpectNext(raw, "4D494449 FF010003 20903C03 FF010004 20903C04");
  raw.SendTo(host.Port(), Bytes("4D494449 80010004 00000000"));  // 0: up to the newest
  ExpectNext(raw, "4D494449 FF010004 20903C04 FF010005 20903C05");
  raw.SendTo(host.Port(), Bytes("4D494449 80010001 00010000"));
  ExpectNext(raw, "4D494449 81010100 00010000");

  // As receiver: a gap is requested after a short wait, again, then reset.
  raw.SendTo(host.Port(), Bytes("4D494449 FF010010 20903C10"));
  raw.SendTo(host.Port(), Bytes("4D494449 FF010013 20903C13"));
  ExpectNext(raw, "4D494449 80010011 00020000");
  ExpectNext(raw, "4D494449 80010011 00020000");
  ExpectNext(raw, "4D494449 82000000");
  raw.SendTo(host.Port(), Bytes("4D494449 83000000"));
  ASSERT_TRUE(host.WaitFor([&] { return host.Counts().SessionResetRepliesReceived == 1; }));
  // After the reset any number starts again; the held command was dropped.
  raw.SendTo(host.Port(), Bytes("4D494449 FF010100 20903C20 FF010101 20903C21"));
  ASSERT_TRUE(host.WaitFor([&] { return host.ReceivedCount() == 3; }));
  std::vector<std::vector<uint32_t>> want = {{0x20903C10}, {0x20903C20}, {0x20903C21}};
  EXPECT_EQ(want, host.Received());

  // Being reset: reply, and the next number is a new base.
  raw.SendTo(host.Port(), Bytes("4D494449 82000000"));
  ExpectNext(raw, "4D494449 83000000");
  raw.SendTo(host.Port(), Bytes("4D494449 FF010050 20903C30"));
  ASSERT_TRUE(host.WaitFor([&] { return host.ReceivedCount() == 4; }));

  // Silence: three pings 100 ms apart, then BYE timeout.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(raw.Receive(&got, 2000));
    ASSERT_EQ(12u, got.size()) << Hex(got);
    EXPECT_EQ(Hex(Bytes("4D494449 20010000")), Hex(TBytes(got.begin(), got.begin() + 8)));
  }
  ExpectNext(raw, "4D494449 F0000400");
  EXPECT_EQ(kPeerClosed, host.State());
  EXPECT_EQ(3, host.Counts().PingsSent);
}

// The relay's loss model on its own: the share lost is the rate asked for,
// runs reach the maximum, and the same seed loses the same datagrams.
TEST(LossyRelay, LossModelKeepsTheAverageRate) {
  std::vector<int> first;
  for (int round = 0; round < 2; ++round) {
    CUdpPeer a, b;
    TRELAY_CONFIG rc;
    rc.PortA = a.Port();
    rc.LossToA.Rate = 0.20;
    rc.LossToA.Seed = 42;
    CLossyRelay relay(rc);
    const int total = 20000;
    const TBytes data = Bytes("4D494449 FF010000 20903C64");
    for (int sent = 0; sent < total;) {
      // In bursts the socket buffers hold, so the relay sees every one.
      for (int i = 0; i < 100; ++i, ++sent) b.SendTo(relay.PortB(), data);
      double end = NowMs() + 5000;
      for (;;) {
        TRELAY_COUNTS n = relay.Counts();
        if (n.Forwarded[CLossyRelay::ToA] + n.Dropped[CLossyRelay::ToA] == sent) break;
        ASSERT_LT(NowMs(), end);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      a.Drain();
    }
    TRELAY_COUNTS n = relay.Counts();
    ASSERT_EQ(total, n.Forwarded[CLossyRelay::ToA] + n.Dropped[CLossyRelay::ToA]);
    double share = double(n.Dropped[CLossyRelay::ToA]) / total;
    EXPECT_NEAR(0.20, share, 0.02);
    EXPECT_EQ(10, n.LongestRun[CLossyRelay::ToA]);
    EXPECT_EQ(0, n.Dropped[CLossyRelay::ToB]);
    first.push_back(n.Dropped[CLossyRelay::ToA]);
  }
  EXPECT_EQ(first[0], first[1]);
}

// Host and client through the relay: every UMP arrives once and in order.
class StandardPeerLoss : public ::testing::TestWithParam<double> {};

TEST_P(StandardPeerLoss, AllUMPsArriveInOrder) {
  TSTANDARD_PEER_CONFIG c;
  c.FecCount = 3;  // one UMP per command, K = 3, reorder buffer and requests
  c.HistorySize = kPeerMaxHistory;
  // More tries than the usual 5 so that a run of 10 lost requests does not
  // end in a Session Reset (which loses data by design).
  c.RetransmitTries = 15;
  TSTANDARD_PEER_CONFIG hc = c;
  hc.Host = true;
  hc.EndpointName = "Host";
  CStandardPeer host(hc);
  CStandardPeer client(c);

  TRELAY_CONFIG rc;
  rc.PortA = host.Port();
  rc.LossToA.Rate = rc.LossToB.Rate = GetParam();
  rc.LossToA.Seed = 1234;
  rc.LossToB.Seed = 5678;
  // Losses start once the session is up, then hit every kind of datagram.
  rc.DropWhen = [&] {
    return host.State() == kPeerEstablished && client.State() == kPeerEstablished;
  };
  CLossyRelay relay(rc);
  client.Invite(relay.PortB());
  ASSERT_TRUE(client.WaitFor([&] { return client.State() == kPeerEstablished; }));

  const int count = 2000;
  std::vector<std::vector<uint32_t>> sent;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int i = 0; i < count; ++i) {
    uint32_t status = i % 2 ? 0x8 : 0x9;
    uint32_t u =
        0x20000000 | status << 20 | uint32_t(i / 128 % 16) << 16 | uint32_t(i % 128) << 8 | 0x40;
    sent.push_back({u});
    client.SendUMP(&u, 1);
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  EXPECT_TRUE(host.WaitFor([&] { return host.ReceivedCount() >= size_t(count); }, 60000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // late duplicates would show
  EXPECT_EQ(sent, host.Received());
  TRELAY_COUNTS r = relay.Counts();
  TSTANDARD_PEER_COUNTS h = host.Counts(), cl = client.Counts();
  EXPECT_GT(r.Dropped[CLossyRelay::ToA], 0);
  EXPECT_GT(h.RetransmitRequestsSent, 0);
  EXPECT_GT(cl.RetransmitRequestsReceived, 0);
  EXPECT_EQ(0, h.SessionResetsSent);
  RecordProperty("dropped", r.Dropped[CLossyRelay::ToA]);
  RecordProperty("longest_run", r.LongestRun[CLossyRelay::ToA]);
  std::printf(
      "loss %.2f: forwarded %d dropped %d (longest run %d) to host, %d dropped to client;"
      " %d retransmit requests, %d errors\n",
      GetParam(), r.Forwarded[0], r.Dropped[0], r.LongestRun[0], r.Dropped[1],
      h.RetransmitRequestsSent, h.RetransmitErrorsReceived);
}

INSTANTIATE_TEST_SUITE_P(Rates, StandardPeerLoss, ::testing::Values(0.05, 0.20));
