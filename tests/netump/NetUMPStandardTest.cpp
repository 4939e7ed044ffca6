// SPDX-License-Identifier: MIT
// The NetUMP handler against the stand-alone standard peer: sessions both
// ways, the exact replies to each command, stream discovery, delivery, loss
// repaired through the lossy relay, and long SysEx.
//
// The handler is run by a driver thread about once per millisecond, on the
// monotonic clock (its default): more often than the engine's timer thread,
// which runs it on datagrams, queued MIDI and its deadlines, but a handler
// may be run at any time. The test reads its state and its callback's UMPs
// under the driver's lock, and queues with SendUMPMessage / SendUMPBlock
// under it too, as the engine's timer thread queues under the session's
// lock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netump/NetUMPHandler.h"
#include "tests/netump/NetUMPTestUtil.h"
#include "tests/netump/StandardPeer.h"
#include "ump/UMPTranscode.h"

namespace {

typedef std::vector<uint32_t> TUMP;

void AddMs(timespec* t, long ms) {
  t->tv_nsec += ms * 1000000L;
  while (t->tv_nsec >= 1000000000L) {
    t->tv_nsec -= 1000000000L;
    t->tv_sec++;
  }
}

// Runs one handler every millisecond on its own thread; Locked runs a
// function between two runs.
class CDriver {
 public:
  explicit CDriver(CNetUMPHandler& handler) : Handler(handler), Stopping(false), Ticks(0) {
    Thread = std::thread([this] {
      timespec next;
      clock_gettime(CLOCK_MONOTONIC, &next);
      while (!Stopping) {
        AddMs(&next, 1);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        std::lock_guard<std::mutex> guard(Lock);
        Handler.RunSession();
        Ticks++;
      }
    });
  }
  ~CDriver() { Stop(); }
  void Stop() {
    Stopping = true;
    if (Thread.joinable()) Thread.join();
  }
  template <typename F>
  auto Locked(F f) -> decltype(f()) {
    std::lock_guard<std::mutex> guard(Lock);
    return f();
  }
  // Polls done() between ticks every millisecond, up to timeoutMs.
  bool WaitFor(const std::function<bool()>& done, int timeoutMs = 5000) {
    const double end = NowMs() + timeoutMs;
    for (;;) {
      if (Locked(done)) return true;
      if (NowMs() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  CNetUMPHandler& Handler;
  std::mutex Lock;
  std::atomic<bool> Stopping;
  std::atomic<long> Ticks;
  std::thread Thread;
};

char kName[] = "Keys";
char kProduct[] = "P1";

// A handler named "Keys" / "P1" collecting into rx.
void Name(CNetUMPHandler& h, char* name = kName) {
  h.SetEndpointName(name);
  h.SetProductInstanceID(kProduct);
}

TSTANDARD_PEER_CONFIG Quiet(bool host = false) {
  TSTANDARD_PEER_CONFIG c;
  c.Host = host;
  c.SendFlushes = false;
  return c;
}

// Index of the first datagram from port at or after *seen whose first
// command has the given code; waits up to timeoutMs. Moves *seen past it.
bool NextReply(const CStandardPeer& peer, uint16_t port, uint8_t code, size_t* seen, TBytes* out,
               int timeoutMs = 3000) {
  return peer.WaitFor(
      [&] {
        std::vector<TPEER_DATAGRAM> log = peer.Datagrams();
        for (size_t i = *seen; i < log.size(); i++) {
          if (log[i].FromPort != port || log[i].Bytes.size() < 8 || log[i].Bytes[4] != code)
            continue;
          *out = log[i].Bytes;
          *seen = i + 1;
          return true;
        }
        return false;
      },
      timeoutMs);
}

// A listener driven by its own thread with a standard client connected to it.
struct TListenerSession {
  explicit TListenerSession(const TSTANDARD_PEER_CONFIG& config, char* name = kName)
      : Client(config), Handler(TCollector::Callback, &Rx) {
    Name(Handler, name);
    Port = FindFreeUdpPort(false);
    EXPECT_EQ(0, Handler.InitiateSession(0, 0, Port, false));
    Driver.reset(new CDriver(Handler));
    Client.Invite(Port);
    Connected = Client.WaitFor([&] { return Client.State() == kPeerEstablished; }) &&
                Driver->WaitFor([&] { return Handler.GetSessionStatus() == 3; });
  }
  ~TListenerSession() { Driver->Stop(); }
  size_t RxCount() {
    return Driver->Locked([&] { return Rx.Umps.size(); });
  }
  std::vector<TUMP> RxUmps() {
    return Driver->Locked([&] { return Rx.Umps; });
  }

  TCollector Rx;
  CStandardPeer Client;  // outlives the handler, whose destructor says BYE to it
  CNetUMPHandler Handler;
  uint16_t Port;
  std::unique_ptr<CDriver> Driver;
  bool Connected;
};

// A stream text (Endpoint Name, Product Instance Id, Function Block Name) of
// status taken from umps from *index on: the UMPs of one text (format
// complete, or start, continue..., end), prefixBytes skipped in each.
std::string StreamText(const std::vector<TUMP>& umps, size_t* index, uint32_t status,
                       size_t prefixBytes) {
  std::string text;
  for (size_t n = 0; *index < umps.size(); n++) {
    const TUMP& u = umps[*index];
    EXPECT_EQ(4u, u.size());
    EXPECT_EQ(0xFu, u[0] >> 28);
    EXPECT_EQ(status, (u[0] >> 16) & 0x3FF) << "UMP " << *index;
    const uint32_t format = (u[0] >> 26) & 3;
    ++*index;
    uint8_t bytes[14];
    bytes[0] = uint8_t(u[0] >> 8);
    bytes[1] = uint8_t(u[0]);
    for (int w = 1; w < 4; w++)
      for (int b = 0; b < 4; b++) bytes[2 + 4 * (w - 1) + b] = uint8_t(u[w] >> (24 - 8 * b));
    for (size_t b = prefixBytes; b < 14 && bytes[b] != 0; b++) text += char(bytes[b]);
    if (n == 0) {
      EXPECT_TRUE(format == 0 || format == 1) << "first UMP of a text: " << format;
    } else {
      EXPECT_TRUE(format == 2 || format == 3) << "later UMP of a text: " << format;
    }
    if (format == 0 || format == 3) break;
  }
  return text;
}

}  // namespace

// Our initiator against each answer a standard host may give.
TEST(NetUMPStandard, InitiatorMeetsEachHostAnswer) {
  struct {
    int Answer;
    const char* Name;
  } rows[] = {{kAnswerAccept, "accept"},
              {kAnswerPending, "pending"},
              {kAnswerAuthRequired, "auth"},
              {kAnswerRefuse, "refuse"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    TSTANDARD_PEER_CONFIG c = Quiet(true);
    c.InviteAnswer = r.Answer;
    c.PendingDelayMs = 2500;  // longer than our Invitation interval
    CStandardPeer host(c);
    CNetUMPHandler h(nullptr, nullptr);
    Name(h);
    const uint16_t port = FindFreeUdpPort(false);
    ASSERT_EQ(0, h.InitiateSession(kLoopback, host.Port(), port, true));
    CDriver driver(h);
    ASSERT_TRUE(host.WaitFor([&] { return host.Counts().InvitationsReceived >= 1; }));
    // Capability byte 3: this side can answer both kinds of authentication.
    // The name is always followed by at least one NUL (readers cut at the
    // first).
    std::vector<TPEER_DATAGRAM> log = host.Datagrams();
    EXPECT_EQ(port, log[0].FromPort);
    EXPECT_EQ(Hex(Bytes("4D494449 01030203 'Keys' 00000000 'P1' 0000")), Hex(log[0].Bytes));
    EXPECT_EQ("Keys", host.PartnerName());
    EXPECT_EQ("P1", host.PartnerProductId());

    switch (r.Answer) {
      case kAnswerAccept:
        ASSERT_TRUE(driver.WaitFor([&] { return h.GetSessionStatus() == 3; }));
        driver.Stop();
        // BYE until the host's reply, which comes after the first.
        h.CloseSession();
        EXPECT_TRUE(host.WaitFor([&] { return host.Counts().ByesReceived >= 1; }, 1000));
        EXPECT_EQ(1, host.Counts().ByesReceived);
        EXPECT_EQ(1, host.Counts().LastByeReason);
        EXPECT_EQ(0, h.GetSessionStatus());
        break;
      case kAnswerPending:
        ASSERT_TRUE(driver.WaitFor([&] { return h.SessionState == h.InvitationPending; }));
        EXPECT_EQ(1, h.GetSessionStatus());
        ASSERT_TRUE(driver.WaitFor([&] { return h.GetSessionStatus() == 3; }, 5000));
        EXPECT_EQ(kPeerEstablished, host.State());
        EXPECT_EQ(1, host.Counts().InvitationsReceived);  // none while pending
        break;
      case kAnswerAuthRequired:
        // No credentials: it stops and withdraws its Invitation.
        ASSERT_TRUE(driver.WaitFor([&] { return h.GetSessionStatus() == 4; }));
        ASSERT_TRUE(host.WaitFor([&] { return host.Counts().ByesReceived == 1; }));
        EXPECT_EQ(0x80, host.Counts().LastByeReason);
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        EXPECT_EQ(4, h.GetSessionStatus());
        EXPECT_EQ(1, host.Counts().InvitationsReceived);
        break;
      case kAnswerRefuse:
        // BYE 0x40 is answered, and no Invitation follows.
        ASSERT_TRUE(driver.WaitFor([&] { return h.GetSessionStatus() == SESSION_STATUS_REFUSED; }));
        EXPECT_EQ(0x40, h.RefusalReason());
        ASSERT_TRUE(host.WaitFor([&] { return host.Counts().ByeRepliesReceived == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(1, host.Counts().InvitationsReceived);
        break;
    }
  }
}

// Authentication with a standard peer in both roles: its host asks with a
// fresh nonce and checks our digest; its client answers our ask. A wrong
// secret is refused, by BYE 0x43 or by a second ask with auth state 0x01.
TEST(NetUMPStandard, AuthenticationBothWays) {
  struct {
    const char* what;
    std::string user, secret;  // the peer's
    TNetUMPCredentials ours;
    bool askAgain;
    int status;  // our handler's, as host's client
  } rows[] = {
      {"a shared secret", "", "secret", {NETUMP_AUTH_SECRET, "", "secret"}, false, 3},
      {"user and password", "user", "pass", {NETUMP_AUTH_USER, "user", "pass"}, false, 3},
      {"a wrong secret",
       "",
       "secret",
       {NETUMP_AUTH_SECRET, "", "secreT"},
       false,
       SESSION_STATUS_REFUSED},
      {"a wrong secret, asked again",
       "",
       "secret",
       {NETUMP_AUTH_SECRET, "", "secreT"},
       true,
       SESSION_STATUS_REFUSED},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The peer as host, our initiator as its client.
    TSTANDARD_PEER_CONFIG c = Quiet(true);
    c.InviteAnswer = kAnswerAuthRequired;
    c.User = r.user;
    c.Secret = r.secret;
    c.AskAgain = r.askAgain;
    CStandardPeer host(c);
    CNetUMPHandler h(nullptr, nullptr);
    ASSERT_TRUE(h.SetCredentials(r.ours));
    ASSERT_EQ(0, h.InitiateSession(kLoopback, host.Port(), FindFreeUdpPort(false), true));
    {
      CDriver driver(h);
      ASSERT_TRUE(driver.WaitFor([&] { return h.GetSessionStatus() == r.status; }));
      // Refused, our side withdraws what the host still holds (BYE 0x80
      // after a second ask) or answers its BYE.
      const int peerState = r.status == 3 ? kPeerEstablished : kPeerClosed;
      EXPECT_TRUE(host.WaitFor([&] { return host.State() == peerState; }));
      if (r.status != 3) {
        EXPECT_EQ(0x43, h.RefusalReason());
        EXPECT_EQ(r.askAgain ? 1 : 0, host.Counts().ByesReceived);
      }
    }
    h.CloseSockets();
    if (r.status != 3) continue;

    // The peer as client, our listener as its host.
    TSTANDARD_PEER_CONFIG cc = Quiet();
    cc.User = r.user;
    cc.Secret = r.secret;
    CStandardPeer client(cc);
    CNetUMPHandler listener(nullptr, nullptr);
    ASSERT_TRUE(listener.SetRequiredCredentials(r.ours));
    const uint16_t port = FindFreeUdpPort(false);
    ASSERT_EQ(0, listener.InitiateSession(0, 0, port, false));
    CDriver driver(listener);
    client.Invite(port);
    EXPECT_TRUE(client.WaitFor([&] { return client.State() == kPeerEstablished; }));
    EXPECT_TRUE(driver.WaitFor([&] { return listener.GetSessionStatus() == 3; }));
    driver.Stop();
    listener.CloseSockets();
  }
}

// A standard client invites our listener; a second client is sent away.
TEST(NetUMPStandard, ListenerTakesOneStandardClient) {
  TListenerSession s(Quiet());
  ASSERT_TRUE(s.Connected);
  std::vector<TPEER_DATAGRAM> log = s.Client.Datagrams();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(Hex(Bytes("4D494449 10030200 'Keys' 00000000 'P1' 0000")), Hex(log[0].Bytes));
  EXPECT_EQ("Keys", s.Client.PartnerName());

  // From another address: an Invitation from the partner's own address is
  // taken as the partner starting over.
  TSTANDARD_PEER_CONFIG other = Quiet();
  other.BindIP = kLoopback2;
  CStandardPeer second(other);
  second.Invite(s.Port);
  ASSERT_TRUE(second.WaitFor([&] { return !second.Datagrams().empty(); }));
  EXPECT_EQ(Hex(Bytes("4D494449 F0004000")), Hex(second.Datagrams()[0].Bytes));
  EXPECT_TRUE(second.WaitFor([&] { return second.State() == kPeerClosed; }));

  // The first client's session goes on.
  const uint32_t note = 0x20903C64;
  s.Client.SendUMP(&note, 1);
  ASSERT_TRUE(s.Driver->WaitFor([&] { return s.Rx.Umps.size() == 1; }));
  EXPECT_EQ(TUMP{note}, s.RxUmps()[0]);
  EXPECT_EQ(3, s.Handler.GetSessionStatus());
}

// Commands as the standard client sends them, and our exact replies.
TEST(NetUMPStandard, CommandsGetTheirExactReplies) {
  TListenerSession s(Quiet());
  ASSERT_TRUE(s.Connected);
  CStandardPeer stranger(Quiet());

  // Two UMPs in one command: sequence number 0, the first of the session.
  // Flushes follow it (numbers 1, 2, 3 within 70 ms).
  const uint32_t pair[2] = {0x20903C64, 0x20803C00};
  ASSERT_TRUE(s.Driver->Locked([&] { return s.Handler.SendUMPBlock(pair, 2); }));
  ASSERT_TRUE(s.Client.WaitFor([&] { return s.Client.ReceivedCount() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  struct {
    const char* In;
    const char* Out;
    bool FromStranger;
  } rows[] = {
      {"4D494449 20010000 12345678", "4D494449 21010000 12345678", false},  // Ping
      {"4D494449 55000000", "4D494449 8F010100 55000000", false},           // unknown
      {"4D494449 20000000", "4D494449 8F010300 20000000", false},           // Ping without id
      {"4D494449 20020000 12345678", "4D494449 8F010300 20020000", false},  // past the end
      {"4D494449 80000000", "4D494449 8F010300 80000000", false},  // Retransmit without count
      // Retransmit Request for our data: the stored commands, their numbers.
      {"4D494449 80010000 00020000", "4D494449 FF020000 20903C64 20803C00 FF000001", false},
      {"4D494449 80010000 00010000", "4D494449 FF020000 20903C64 20803C00", false},
      // For data no longer (or never) in the history.
      {"4D494449 80014000 00010000", "4D494449 81010100 40000000", false},
      // From an address with no session: no NAK, nothing changes; an
      // Invitation with Authentication without a nonce sent to it: BYE 0x41.
      {"4D494449 FF010000 20903C64", nullptr, true},
      {"4D494449 80010000 00010000", nullptr, true},
      {"4D494449 82000000", nullptr, true},
      {"4D494449 55000000", nullptr, true},
      {"4D494449 02080000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
       "00000000",
       "4D494449 F0004100", true},
  };
  size_t seen[2] = {0, 0};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.In);
    CStandardPeer& from = r.FromStranger ? stranger : s.Client;
    from.SendRaw(Bytes(r.In), s.Port);
    if (r.Out == nullptr) continue;
    TBytes got;
    const TBytes expected = Bytes(r.Out);
    ASSERT_TRUE(NextReply(from, s.Port, expected[4], &seen[r.FromStranger ? 1 : 0], &got));
    EXPECT_EQ(Hex(expected), Hex(got));
  }
  EXPECT_EQ(0u, s.RxCount());
  EXPECT_EQ(1u, stranger.Datagrams().size());  // the BYE 0x41 only
  EXPECT_EQ(3, s.Handler.GetSessionStatus());

  // Session Reset: replied, and the next UMP Data is the first whatever its
  // number (0x0123 would otherwise be a gap after 0x0005).
  s.Client.SendRaw(Bytes("4D494449 FF010005 20903C40"));
  ASSERT_TRUE(s.Driver->WaitFor([&] { return s.Rx.Umps.size() == 1; }));
  s.Client.SendRaw(Bytes("4D494449 82000000"));
  TBytes got;
  ASSERT_TRUE(NextReply(s.Client, s.Port, 0x83, &seen[0], &got));
  EXPECT_EQ(Hex(Bytes("4D494449 83000000")), Hex(got));
  s.Client.SendRaw(Bytes("4D494449 FF010123 20903C64"));
  ASSERT_TRUE(s.Driver->WaitFor([&] { return s.Rx.Umps.size() == 2; }, 2000));
  EXPECT_EQ(TUMP{0x20903C64}, s.RxUmps()[1]);

  // BYE ends the session with a reply; the listener waits again.
  s.Client.SendRaw(Bytes("4D494449 F0000100"));
  ASSERT_TRUE(NextReply(s.Client, s.Port, 0xF1, &seen[0], &got));
  EXPECT_EQ(Hex(Bytes("4D494449 F1000000")), Hex(got));
  EXPECT_TRUE(s.Driver->WaitFor([&] { return s.Handler.GetSessionStatus() == 2; }));
}

// Stream discovery is answered to the peer and never delivered to our
// callback; the other UMPs reach it unchanged and in order.
TEST(NetUMPStandard, StreamDiscoveryAnsweredOtherUMPsDelivered) {
  char shortName[] = "Keys";
  char longName[] = "Studio Keyboard Controller Left";  // 31: three UMPs of each text
  char* names[] = {shortName, longName};
  for (char* name : names) {
    SCOPED_TRACE(name);
    TListenerSession s(Quiet(), name);
    ASSERT_TRUE(s.Connected);
    const TUMP sent[] = {
        {0x40903C00, 0xFFFF0000},        // MT 4 note on
        {0x00201234},                    // MT 0 JR timestamp
        {0xF0000101, 0x0000001F, 0, 0},  // Endpoint Discovery, all filters
        {0xF010FF03, 0, 0, 0},           // Function Block Discovery, all blocks
        {0xF0010101, 0x81000100, 0, 0},  // Endpoint Info notification: not answered
        {0x20803C00},                    // MT 2 note off
    };
    for (const TUMP& u : sent) s.Client.SendUMP(u.data(), int(u.size()));
    ASSERT_TRUE(s.Driver->WaitFor([&] { return s.Rx.Umps.size() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<TUMP> expectedRx = {sent[0], sent[1], sent[5]};
    EXPECT_EQ(expectedRx, s.RxUmps());

    const size_t textUmps = strlen(name) > 14 ? 3 : 1;  // 14 and 13 bytes per UMP
    const size_t replies = 1 + textUmps + 1 + 1 + 1 + textUmps;
    ASSERT_TRUE(s.Client.WaitFor([&] { return s.Client.ReceivedCount() >= replies; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<TUMP> got = s.Client.Received();
    ASSERT_EQ(replies, got.size());
    size_t i = 0;
    EXPECT_EQ((TUMP{0xF0010101, 0x81000100, 0, 0}), got[i++]);  // Endpoint Info
    EXPECT_EQ(name, StreamText(got, &i, 0x003, 0));
    if (textUmps == 1) {
      EXPECT_EQ((TUMP{0xF0034B65, 0x79730000, 0, 0}), got[1]);
    }
    EXPECT_EQ((TUMP{0xF0045031, 0, 0, 0}), got[i]);  // Product Instance Id "P1"
    EXPECT_EQ("P1", StreamText(got, &i, 0x004, 0));
    EXPECT_EQ((TUMP{0xF0060100, 0, 0, 0}), got[i++]);           // Stream Configuration
    EXPECT_EQ((TUMP{0xF0118037, 0x00010000, 0, 0}), got[i++]);  // FB Info
    const size_t fbName = i;
    EXPECT_EQ(name, StreamText(got, &i, 0x012, 1));
    for (size_t k = fbName; k < i; k++) EXPECT_EQ(0u, (got[k][0] >> 8) & 0xFF);  // block 0
    if (textUmps == 1) {
      EXPECT_EQ((TUMP{0xF012004B, 0x65797300, 0, 0}), got[fbName]);
    }
    EXPECT_EQ(replies, i);
  }
}

namespace {

// Note i as an MT 2 UMP (group 0 or 1 by side, note and velocity from i).
uint32_t NumberedNote(uint32_t group, int i) {
  return 0x20900000u | group << 24 | uint32_t(i & 0x7F) << 8 | uint32_t(i >> 7);
}

// "" when got equals expected, otherwise where they part.
std::string Difference(const std::vector<TUMP>& expected, const std::vector<TUMP>& got) {
  size_t i = 0;
  while (i < expected.size() && i < got.size() && expected[i] == got[i]) i++;
  if (i == expected.size() && i == got.size()) return "";
  char text[160];
  snprintf(text, sizeof(text), "%zu UMPs of %zu received, the first %zu in order, then %08X",
           got.size(), expected.size(), i, i < got.size() ? got[i][0] : 0u);
  return text;
}

}  // namespace

// 2000 notes each way through the lossy relay, on at 5 % and 20 % once the
// session is up: everything arrives, once and in order. The last row gives
// the standard peer a short history and few requests.
TEST(NetUMPStandard, LossyRelayLosesNothingEitherWay) {
  struct {
    double Rate;
    int HistorySize;
    int RetransmitTries;
    const char* Name;
  } rows[] = {{0.05, kPeerMaxHistory, 12, "5%"},
              {0.20, kPeerMaxHistory, 12, "20%"},
              {0.05, 64, 5, "5% short history"}};
  const int kCount = 2000;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    TCollector rx;
    CNetUMPHandler h(TCollector::Callback, &rx);
    Name(h);
    const uint16_t port = FindFreeUdpPort(false);
    ASSERT_EQ(0, h.InitiateSession(0, 0, port, false));
    TSTANDARD_PEER_CONFIG c;
    c.HistorySize = r.HistorySize;
    c.RetransmitTries = r.RetransmitTries;
    CStandardPeer peer(c);
    std::atomic<bool> established(false);
    TRELAY_CONFIG rc;
    rc.PortA = port;
    rc.LossToA.Rate = rc.LossToB.Rate = r.Rate;
    rc.LossToA.Seed = 11;
    rc.LossToB.Seed = 23;
    rc.DropWhen = [&] { return established.load(); };
    // The standard peer ends with three zero-word commands 100 ms apart, all
    // of which a run of ten could take with its last data: nothing would
    // then show that it was lost. Losses towards us end with its last data
    // (ours end with twelve such commands over six seconds, and stay lossy).
    std::atomic<bool> peerDone(false);
    rc.StopToAWhen = [&] { return peerDone.load(); };
    CLossyRelay relay(rc);
    CDriver driver(h);
    peer.Invite(relay.PortB());
    ASSERT_TRUE(peer.WaitFor([&] { return peer.State() == kPeerEstablished; }));
    ASSERT_TRUE(driver.WaitFor([&] { return h.GetSessionStatus() == 3; }));
    established = true;

    const double start = NowMs();
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0, mine = 0; i < kCount || mine < kCount;) {
      if (i < kCount) {
        const uint32_t theirs = NumberedNote(1, i++);
        peer.SendUMP(&theirs, 1);
        if (i == kCount) peerDone = true;
      }
      if (mine < kCount) {
        unsigned int ump = NumberedNote(0, mine);
        if (driver.Locked([&] { return h.SendUMPMessage(&ump); })) mine++;
      }
      AddMs(&next, 1);
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    const bool all = driver.WaitFor([&] { return rx.Umps.size() >= size_t(kCount); }, 30000) &&
                     peer.WaitFor([&] { return peer.ReceivedCount() >= size_t(kCount); }, 30000);
    const double elapsed = NowMs() - start;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // late duplicates
    driver.Stop();

    std::vector<TUMP> expectedUs, expectedPeer;
    for (int i = 0; i < kCount; i++) {
      expectedUs.push_back(TUMP{NumberedNote(1, i)});
      expectedPeer.push_back(TUMP{NumberedNote(0, i)});
    }
    EXPECT_TRUE(all);
    EXPECT_EQ("", Difference(expectedUs, rx.Umps)) << "to us";
    EXPECT_EQ("", Difference(expectedPeer, peer.Received())) << "to the peer";
    const TRELAY_COUNTS relayed = relay.Counts();
    const TSTANDARD_PEER_COUNTS p = peer.Counts();
    printf(
        "NetUMP vs standard peer, %s loss (runs up to 10): dropped to us %d/%d (longest %d), "
        "to peer %d/%d (longest %d); requests ours sent %u answered-by-us %u errors-by-us %u, "
        "peer sent %d received %d; gaps given up ours %u; Session Resets ours %u peer %d; "
        "all delivered in %.0f ms\n",
        r.Name, relayed.Dropped[CLossyRelay::ToA],
        relayed.Dropped[CLossyRelay::ToA] + relayed.Forwarded[CLossyRelay::ToA],
        relayed.LongestRun[CLossyRelay::ToA], relayed.Dropped[CLossyRelay::ToB],
        relayed.Dropped[CLossyRelay::ToB] + relayed.Forwarded[CLossyRelay::ToB],
        relayed.LongestRun[CLossyRelay::ToB], h.Receive.Counts.RequestsSent,
        h.History.Counts.RequestsAnswered, h.History.Counts.ErrorsSent, p.RetransmitRequestsSent,
        p.RetransmitRequestsReceived, h.Receive.Counts.GapsGivenUp,
        h.Receive.Counts.SessionResetsSent, p.SessionResetsSent, elapsed);
  }
}

// A 2048-byte SysEx each way as SysEx7 UMPs, whole.
TEST(NetUMPStandard, LongSysExBothWays) {
  TListenerSession s(Quiet());
  ASSERT_TRUE(s.Connected);
  std::vector<uint8_t> sysex(UMP_SYSEX_MAX_BYTES);
  sysex[0] = 0xF0;
  for (size_t i = 1; i + 1 < sysex.size(); i++) sysex[i] = uint8_t((i * 7 + i / 128) & 0x7F);
  sysex.back() = 0xF7;
  std::vector<uint32_t> words;
  unsigned int position = 0;
  uint32_t ump[2];
  while (TranscodeSYSEX_UMP(sysex.data(), unsigned(sysex.size()), &position, ump))
    words.insert(words.end(), ump, ump + 2);
  ASSERT_EQ(2 * 341u, words.size());

  // Ours to the peer in one block; the standard client to us one UMP per command.
  ASSERT_TRUE(s.Driver->Locked(
      [&] { return s.Handler.SendUMPBlock(words.data(), uint32_t(words.size())); }));
  for (size_t w = 0; w < words.size(); w += 2) s.Client.SendUMP(&words[w], 2);
  ASSERT_TRUE(s.Client.WaitFor([&] { return s.Client.ReceivedCount() >= 341; }, 10000));
  ASSERT_TRUE(s.Driver->WaitFor([&] { return s.Rx.Umps.size() >= 341; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const std::vector<TUMP> sides[2] = {s.Client.Received(), s.RxUmps()};
  for (const std::vector<TUMP>& got : sides) {
    ASSERT_EQ(341u, got.size());
    TUMP_SYSEX_STATE state;
    memset(&state, 0, sizeof(state));
    unsigned int length = 0;
    for (size_t i = 0; i < got.size(); i++) {
      length = RebuildSYSEXFromUMP(got[i].data(), &state);
      EXPECT_EQ(i + 1 == got.size(), length != 0) << "UMP " << i;
    }
    ASSERT_EQ(sysex.size(), length);
    EXPECT_EQ(0, memcmp(sysex.data(), state.Buffer, length));
  }
}
