// SPDX-License-Identifier: MIT
// Who may change a NetUMP session, on real sockets over 127.0.0.x with plain
// peers written here from the protocol reference, each handler driven tick
// by tick on a manual clock: re-invitations from another port, spoofed
// replies and BYEs, the admission, authentication in both roles (with plain
// peers and with a pair of handlers), the host's refusals, and what one
// received datagram may cost in datagrams sent.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "netump/NetUMPAuth.h"
#include "netump/NetUMPHandler.h"
#include "tests/common/TestUtil.h"
#include "tests/netump/NetUMPTestUtil.h"

namespace {

const uint32_t kLoopback3 = 0x7F000003;  // 127.0.0.3, a third "host"

// A client's Invitation: "Client" / "ABC123", capabilities in byte 3.
TBytes Invitation(uint8_t capabilities = 0) {
  TBytes d = Bytes("'MIDI' 01 04 02 00 'Client' 0000 'ABC123' 0000");
  d[7] = capabilities;
  return d;
}
const TBytes kAccepted = Bytes("'MIDI' 10 05 02 00 'NetUMP' 0000 'DefaultID' 000000");
const TBytes kOurInvitation = Bytes("'MIDI' 01 05 02 03 'NetUMP' 0000 'DefaultID' 000000");

TBytes Bye(uint8_t reason) {
  TBytes d = Bytes("'MIDI' F0 00 00 00");
  d[6] = reason;
  return d;
}

// The nonce of an Authentication Required datagram.
TBytes NonceOf(const TBytes& ask) {
  return ask.size() >= 24 ? TBytes(ask.begin() + 8, ask.begin() + 24) : TBytes(16, 0);
}

// An Invitation with Authentication (user empty) or User Authentication,
// with the digest over nonce.
TBytes Answer(const TBytes& nonce, const std::string& secret, const std::string& user = "") {
  uint8_t digest[NETUMP_DIGEST_BYTES];
  NetUMPDigest(nonce.data(), user.data(), user.size(),
               reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), digest);
  TBytes d = Bytes(user.empty() ? "'MIDI' 02 08 0000" : "'MIDI' 03 08 0000");
  d.insert(d.end(), digest, digest + sizeof(digest));
  if (!user.empty()) {
    const size_t words = (user.size() + 4) / 4;
    d[5] = static_cast<uint8_t>(8 + words);
    d.insert(d.end(), user.begin(), user.end());
    d.insert(d.end(), 4 * words - user.size(), 0);
  }
  return d;
}

TNetUMPCredentials Credentials(uint8_t method, const std::string& user, const std::string& secret) {
  TNetUMPCredentials c;
  c.Method = method;
  c.User = user;
  c.Secret = secret;
  return c;
}
const TNetUMPCredentials kSecret = Credentials(NETUMP_AUTH_SECRET, "", "secret");
const TNetUMPCredentials kUser = Credentials(NETUMP_AUTH_USER, "user", "pass");

// The admission: every address and port asked, and its verdict.
struct TAdmission {
  bool Verdict = true;
  std::vector<std::pair<uint32_t, uint16_t>> Asked;
  static bool Admit(void* context, uint32_t address, uint16_t port) {
    TAdmission* a = static_cast<TAdmission*>(context);
    a->Asked.push_back({address, port});
    return a->Verdict;
  }
};

// The next datagram `at` receives, or empty after timeoutMs.
TBytes Next(CAddrPeer& at, int timeoutMs = 2000) {
  TBytes d;
  at.Receive(&d, timeoutMs);
  return d;
}

// One handler on its own port and manual clock, with an admission.
struct TSide {
  TSide() {
    H.SetClock(TManualClock::Read, &Clock);
    H.SetAdmission(TAdmission::Admit, &Admission);
    Port = FindFreeUdpPort(false);
  }
  // The test is over: the handler closes without waiting for BYE Replies.
  ~TSide() { H.CloseSockets(); }
  void Listen(const TNetUMPCredentials& required = TNetUMPCredentials()) {
    EXPECT_TRUE(H.SetRequiredCredentials(required));
    EXPECT_EQ(H.InitiateSession(0, 0, Port, false), 0);
  }
  // Invites host; the first Invitation leaves (the first tick).
  void Invite(CAddrPeer& host, const TNetUMPCredentials& given = TNetUMPCredentials()) {
    EXPECT_TRUE(H.SetCredentials(given));
    EXPECT_EQ(H.InitiateSession(kLoopback, host.Port(), Port, true), 0);
    RunTick(H);
    EXPECT_EQ(Hex(Next(host)), Hex(kOurInvitation));
  }
  // from sends d; one tick; what from gets back (empty after waitMs).
  TBytes Exchange(CAddrPeer& from, const TBytes& d, int waitMs = 2000) {
    from.SendTo(Port, d);
    EXPECT_TRUE(TickWhenReadable(H));
    return Next(from, waitMs);
  }
  void Ticks(int count) {
    for (int i = 0; i < count; i++) RunTick(H);
  }
  bool PartnerIs(uint32_t address, uint16_t port) const {
    uint32_t a = 0;
    uint16_t p = 0;
    return H.Partner(&a, &p) && a == address && p == port;
  }

  TManualClock Clock;
  TAdmission Admission;
  CNetUMPHandler H{nullptr, nullptr};
  uint16_t Port = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Nothing from outside the session changes it

// An open session restarts only on an Invitation from its peer's address
// and port. Another port of the peer's host, or another host, is asked
// about and refused with BYE 0x40; once the session has ended (BYE, or the
// watchdog), the new port is taken like any inviter.
TEST(netump_Security, ListenerRestartsOnlyForItsPeersAddressAndPort) {
  enum { kNone, kPeerBye, kPeerSilent };
  struct {
    const char* what;
    bool samePort;   // from the peer's own socket
    bool otherHost;  // from 127.0.0.3
    int endedBy;
    const char* reply;
    bool taken;
  } cases[] = {
      {"the peer's address and port: a fresh session", true, false, kNone, nullptr, true},
      {"the peer's host, another port", false, false, kNone, "'MIDI' F0 00 40 00", false},
      {"another host", false, true, kNone, "'MIDI' F0 00 40 00", false},
      {"another port after the peer's BYE", false, false, kPeerBye, nullptr, true},
      {"another port after the peer fell silent", false, false, kPeerSilent, nullptr, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TSide s;
    s.Listen();
    CAddrPeer peer(kLoopback2), peerHost(kLoopback2), elsewhere(kLoopback3);
    ASSERT_EQ(Hex(s.Exchange(peer, Invitation())), Hex(kAccepted));
    ASSERT_EQ(s.Admission.Asked.size(), 1u);
    if (c.endedBy == kPeerBye) {
      EXPECT_EQ(Hex(s.Exchange(peer, Bye(0x01))), Hex(Bytes("'MIDI' F1 00 0000")));
    } else if (c.endedBy == kPeerSilent) {
      s.Ticks(CNetUMPHandler::WATCHDOG_MS);
      TBytes d;
      while (peer.Receive(&d, 50)) {  // PINGs, then BYE 0x04
      }
    }
    ASSERT_EQ(s.H.GetSessionStatus(), c.endedBy == kNone ? 3 : 2);
    s.H.ReadAndResetConnectionLost();

    CAddrPeer& from = c.samePort ? peer : c.otherHost ? elsewhere : peerHost;
    const TBytes got = s.Exchange(from, Invitation());
    EXPECT_EQ(Hex(got), Hex(c.reply ? Bytes(c.reply) : kAccepted));
    EXPECT_EQ(s.H.GetSessionStatus(), 3);
    EXPECT_TRUE(s.PartnerIs(c.taken ? (c.otherHost ? kLoopback3 : kLoopback2) : kLoopback2,
                            c.taken ? from.Port() : peer.Port()));
    EXPECT_EQ(s.H.ReadAndResetRestarted(), c.taken && c.endedBy == kNone);
    EXPECT_FALSE(s.H.ReadAndResetConnectionLost());
    // The partner is never asked about; anyone else is, once.
    EXPECT_EQ(s.Admission.Asked.size(), c.samePort ? 1u : 2u);
    if (!c.taken) {
      EXPECT_TRUE(Next(peer, 50).empty()) << "the peer heard of it";
    }
  }
}

// The admission's no is BYE 0x42 to the inviter and changes nothing, while
// waiting and while open; the partner's own re-invitation is not asked about.
TEST(netump_Security, AdmissionRefusalIsAnsweredBye42) {
  TSide s;
  s.Listen();
  CAddrPeer client(kLoopback2), stranger(kLoopback3);
  uint32_t address = 0;
  uint16_t port = 0;
  EXPECT_FALSE(s.H.Partner(&address, &port));

  s.Admission.Verdict = false;
  EXPECT_EQ(Hex(s.Exchange(client, Invitation())), Hex(Bytes("'MIDI' F0 00 42 00")));
  EXPECT_EQ(s.H.GetSessionStatus(), 2);
  ASSERT_EQ(s.Admission.Asked.size(), 1u);
  EXPECT_EQ(s.Admission.Asked[0], std::make_pair(kLoopback2, client.Port()));

  s.Admission.Verdict = true;
  EXPECT_EQ(Hex(s.Exchange(client, Invitation())), Hex(kAccepted));
  EXPECT_TRUE(s.PartnerIs(kLoopback2, client.Port()));
  s.Admission.Verdict = false;
  EXPECT_EQ(Hex(s.Exchange(stranger, Invitation())), Hex(Bytes("'MIDI' F0 00 42 00")));
  EXPECT_EQ(Hex(s.Exchange(client, Invitation())), Hex(kAccepted));  // a restart
  EXPECT_EQ(s.Admission.Asked.size(), 3u);
  EXPECT_TRUE(s.PartnerIs(kLoopback2, client.Port()));
  EXPECT_TRUE(Next(client, 50).empty());
}

// An initiator takes Invitation replies and BYE only from the invited
// address and port, and replies only while inviting: spoofed ones from the
// host's address on another port, or from another host, change nothing (it
// invites on schedule), and an open session ignores late ones.
TEST(netump_Security, InitiatorTakesRepliesOnlyFromTheInvitedPort) {
  TSide s;
  CAddrPeer host, hostOtherPort, elsewhere(kLoopback2);
  s.Invite(host);  // tick 1
  const TBytes replies[] = {
      kAccepted,
      Bytes("'MIDI' 11 05 02 00 'NetUMP' 0000 'DefaultID' 000000"),
      Bytes("'MIDI' 12 07 02 00 '0123456789ABCDEF' 'Host' 00000000 'H1' 0000"),
      Bytes("'MIDI' 13 07 02 00 '0123456789ABCDEF' 'Host' 00000000 'H1' 0000"),
      Bye(0x43),
      Bye(0x01),
  };
  for (const TBytes& reply : replies) {
    SCOPED_TRACE(Hex(reply));
    for (CAddrPeer* spoofer : {&hostOtherPort, &elsewhere}) {
      const TBytes got = s.Exchange(*spoofer, reply, 50);
      // A BYE is answered, nothing else is.
      EXPECT_EQ(Hex(got), reply[4] == 0xF0 ? Hex(Bytes("'MIDI' F1 00 0000")) : "");
      EXPECT_EQ(s.H.SessionState, CNetUMPHandler::Inviting);
      EXPECT_FALSE(s.H.ReadAndResetConnectionLost());
    }
  }
  EXPECT_TRUE(Next(host, 50).empty());
  s.Ticks(1000 - 1 - 12);  // the next Invitation at tick 1001, as scheduled
  EXPECT_TRUE(Next(host, 50).empty());
  RunTick(s.H);
  EXPECT_EQ(Hex(Next(host)), Hex(kOurInvitation));

  // From the host itself: Pending, then Accepted.
  s.Exchange(host, replies[1], 50);
  EXPECT_EQ(s.H.SessionState, CNetUMPHandler::InvitationPending);
  s.Exchange(host, kAccepted, 50);
  ASSERT_EQ(s.H.GetSessionStatus(), 3);
  // Open: late replies change nothing and are not answered.
  for (int i = 1; i <= 3; i++) {
    EXPECT_TRUE(s.Exchange(host, replies[i], 50).empty());
    EXPECT_EQ(s.H.GetSessionStatus(), 3);
  }
}

// A host's BYE 0x40 to 0x45 while inviting ends the inviting: status
// refused with the reason, a BYE Reply, no more Invitations, and a late
// Invitation Accepted opens nothing.
TEST(netump_Security, HostRefusalsStopTheInvitations) {
  for (uint8_t reason = 0x40; reason <= 0x45; reason++) {
    SCOPED_TRACE(reason);
    TSide s;
    CAddrPeer host;
    s.Invite(host);
    EXPECT_EQ(s.H.RefusalReason(), -1);
    EXPECT_EQ(Hex(s.Exchange(host, Bye(reason))), Hex(Bytes("'MIDI' F1 00 0000")));
    EXPECT_EQ(s.H.GetSessionStatus(), SESSION_STATUS_REFUSED);
    EXPECT_EQ(s.H.RefusalReason(), reason);
    EXPECT_EQ(s.H.NextDeadline(), NO_DEADLINE);
    s.Ticks(3000);
    EXPECT_TRUE(Next(host, 50).empty()) << "invites after the refusal";
    EXPECT_TRUE(s.Exchange(host, kAccepted, 50).empty());
    EXPECT_EQ(s.H.GetSessionStatus(), SESSION_STATUS_REFUSED);
  }
}

// ---------------------------------------------------------------------------
// Authentication: a listener that requires it, with plain clients

TEST(netump_Security, ListenerRequiresASharedSecret) {
  TSide s;
  s.Listen(kSecret);
  CAddrPeer client(kLoopback2), clientOtherPort(kLoopback2), stranger(kLoopback3);

  // Asked with a fresh nonce; the session stays waiting, the client is the
  // partner being accepted, and another client is turned away meanwhile.
  const TBytes ask = s.Exchange(client, Invitation(CNetUMPWire::CAN_AUTHENTICATE));
  ASSERT_EQ(ask.size(), 44u);
  TBytes expected = Bytes("'MIDI' 12 09 02 00");
  expected.insert(expected.end(), ask.begin() + 8, ask.begin() + 24);
  AppendWords(&expected, {0x4E657455, 0x4D500000, 0x44656661, 0x756C7449, 0x44000000});
  EXPECT_EQ(Hex(ask), Hex(expected));
  EXPECT_EQ(s.H.GetSessionStatus(), 2);
  EXPECT_TRUE(s.PartnerIs(kLoopback2, client.Port()));
  EXPECT_EQ(Hex(s.Exchange(stranger, Invitation(3))), Hex(Bytes("'MIDI' F0 00 40 00")));

  // A wrong digest: BYE 0x43; the nonce is spent (the right digest for it
  // now finds none: BYE 0x41).
  EXPECT_EQ(Hex(s.Exchange(client, Answer(NonceOf(ask), "Secret"))),
            Hex(Bytes("'MIDI' F0 00 43 00")));
  EXPECT_EQ(s.H.GetSessionStatus(), 2);
  EXPECT_FALSE(s.PartnerIs(kLoopback2, client.Port()));
  EXPECT_EQ(Hex(s.Exchange(client, Answer(NonceOf(ask), "secret"))),
            Hex(Bytes("'MIDI' F0 00 41 00")));

  // A new Invitation, a new nonce. The right digest from another port is
  // not the asked client's (BYE 0x41); from the client's port it opens the
  // session.
  const TBytes again = s.Exchange(client, Invitation(CNetUMPWire::CAN_AUTHENTICATE));
  ASSERT_EQ(again[4], CNetUMPWire::CMD_INVITATION_AUTH_REQUIRED);
  EXPECT_NE(Hex(NonceOf(again)), Hex(NonceOf(ask)));
  EXPECT_EQ(Hex(s.Exchange(clientOtherPort, Answer(NonceOf(again), "secret"))),
            Hex(Bytes("'MIDI' F0 00 41 00")));
  EXPECT_EQ(Hex(s.Exchange(client, Answer(NonceOf(again), "secret"))), Hex(kAccepted));
  EXPECT_EQ(s.H.GetSessionStatus(), 3);
  EXPECT_TRUE(s.PartnerIs(kLoopback2, client.Port()));
  // A late copy of it changes nothing and is not answered.
  EXPECT_TRUE(s.Exchange(client, Answer(NonceOf(again), "secret"), 50).empty());
  EXPECT_FALSE(s.H.ReadAndResetRestarted());
}

// User name and password: each wrong answer has its reason; the method is
// the one asked for; a client whose capabilities lack it is refused at once.
TEST(netump_Security, ListenerRequiresAUserAndPassword) {
  struct {
    const char* what;
    uint8_t capabilities;
    std::string user, password;
    bool secretMethod;  // answers 0x02 to the ask for 0x03
    const char* reply;  // to the answer (to the Invitation for capabilities 0x01)
  } cases[] = {
      {"right", 3, "user", "pass", false, nullptr},
      {"an unknown user", 2, "usr", "pass", false, "'MIDI' F0 00 44 00"},
      {"a wrong password", 2, "user", "pasS", false, "'MIDI' F0 00 43 00"},
      {"a shared secret's answer", 3, "", "pass", true, "'MIDI' F0 00 45 00"},
      {"capabilities without user authentication", 1, "", "", false, "'MIDI' F0 00 45 00"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TSide s;
    s.Listen(kUser);
    CAddrPeer client(kLoopback2);
    const TBytes ask = s.Exchange(client, Invitation(c.capabilities));
    if (c.capabilities == 1) {
      EXPECT_EQ(Hex(ask), Hex(Bytes(c.reply)));
      EXPECT_FALSE(s.PartnerIs(kLoopback2, client.Port()));
      continue;
    }
    ASSERT_EQ(ask[4], CNetUMPWire::CMD_INVITATION_USER_AUTH_REQUIRED);
    const TBytes answer = c.secretMethod ? Answer(NonceOf(ask), c.password)
                                         : Answer(NonceOf(ask), c.password, c.user);
    EXPECT_EQ(Hex(s.Exchange(client, answer)), Hex(c.reply ? Bytes(c.reply) : kAccepted));
    EXPECT_EQ(s.H.GetSessionStatus(), c.reply ? 2 : 3);
  }
}

// ---------------------------------------------------------------------------
// Authentication: an initiator that is asked, with a plain host

TEST(netump_Security, InitiatorAnswersAsksWithItsCredentials) {
  const TBytes ask12 = Bytes("'MIDI' 12 07 02 00 '0123456789ABCDEF' 'Host' 00000000 'H1' 0000");
  const TBytes ask13 = Bytes("'MIDI' 13 07 02 00 '0123456789ABCDEF' 'Host' 00000000 'H1' 0000");
  const TBytes nonce = NonceOf(ask12);
  TBytes wrongDigest = ask12, unknownUser = ask13;
  wrongDigest[7] = CNetUMPWire::AUTH_STATE_WRONG_DIGEST;
  unknownUser[7] = CNetUMPWire::AUTH_STATE_USER_NOT_FOUND;
  enum { kAccepts, kAsksAgain, kByes, kSilent };
  struct {
    const char* what;
    TNetUMPCredentials given;
    TBytes ask;
    TBytes answer;  // empty: it gives up, BYE 0x80
    int host;       // what the host does after the answer
    TBytes hostSays;
    int status;
    int reason;
  } cases[] = {
      {"a shared secret", kSecret, ask12, Answer(nonce, "secret"), kAccepts, kAccepted, 3, -1},
      {"user and password", kUser, ask13, Answer(nonce, "pass", "user"), kAccepts, kAccepted, 3,
       -1},
      {"asked again: wrong digest", kSecret, ask12, Answer(nonce, "secret"), kAsksAgain,
       wrongDigest, SESSION_STATUS_REFUSED, 0x43},
      {"asked again: unknown user", kUser, ask13, Answer(nonce, "pass", "user"), kAsksAgain,
       unknownUser, SESSION_STATUS_REFUSED, 0x44},
      {"refused with BYE 0x43", kSecret, ask12, Answer(nonce, "secret"), kByes, Bye(0x43),
       SESSION_STATUS_REFUSED, 0x43},
      {"no credentials", TNetUMPCredentials(), ask12, TBytes(), kSilent, TBytes(),
       SESSION_STATUS_AUTH_REQUIRED, -1},
      {"a secret, asked for a user", kSecret, ask13, TBytes(), kSilent, TBytes(),
       SESSION_STATUS_AUTH_REQUIRED, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TSide s;
    CAddrPeer host;
    s.Invite(host, c.given);
    const TBytes answer = s.Exchange(host, c.ask);
    if (c.answer.empty()) {
      EXPECT_EQ(Hex(answer), Hex(Bye(0x80)));
    } else {
      EXPECT_EQ(Hex(answer), Hex(c.answer));
      EXPECT_EQ(s.H.GetSessionStatus(), 1);
      const TBytes after = s.Exchange(host, c.hostSays, c.host == kAccepts ? 50 : 2000);
      if (c.host == kAsksAgain) {
        EXPECT_EQ(Hex(after), Hex(Bye(0x80)));
      } else if (c.host == kByes) {
        EXPECT_EQ(Hex(after), Hex(Bytes("'MIDI' F1 00 0000")));
      }
    }
    EXPECT_EQ(s.H.GetSessionStatus(), c.status);
    EXPECT_EQ(s.H.RefusalReason(), c.reason);
    if (c.status == 3) continue;
    s.Ticks(2500);
    EXPECT_TRUE(Next(host, 50).empty()) << "invites after giving up";
  }

  // A digest that gets no answer: the Invitation goes again a second later,
  // and the next ask is answered over its own nonce.
  TSide s;
  CAddrPeer host;
  s.Invite(host, kSecret);
  EXPECT_EQ(Hex(s.Exchange(host, ask12)), Hex(Answer(nonce, "secret")));
  s.Ticks(CNetUMPHandler::INVITATION_INTERVAL_MS - 1);
  EXPECT_TRUE(Next(host, 50).empty());
  RunTick(s.H);
  EXPECT_EQ(Hex(Next(host)), Hex(kOurInvitation));
  TBytes fresh = ask12;
  fresh[8] = 'X';
  EXPECT_EQ(Hex(s.Exchange(host, fresh)), Hex(Answer(NonceOf(fresh), "secret")));
}

// ---------------------------------------------------------------------------
// Authentication between two handlers

TEST(netump_Security, PairAuthenticatesBothWays) {
  struct {
    const char* what;
    TNetUMPCredentials required, given;
    int statusA, statusB;
    int reasonA;
    const char* seen;  // a BYE on the wire, and its direction
    int direction;
  } cases[] = {
      {"a shared secret", kSecret, kSecret, 3, 3, -1, nullptr, 0},
      {"user and password", kUser, kUser, 3, 3, -1, nullptr, 0},
      {"a wrong secret", kSecret, Credentials(NETUMP_AUTH_SECRET, "", "secreT"),
       SESSION_STATUS_REFUSED, 2, 0x43, "'MIDI' F0 00 43 00", CUdpRelay::BtoA},
      {"a wrong user", kUser, Credentials(NETUMP_AUTH_USER, "root", "pass"), SESSION_STATUS_REFUSED,
       2, 0x44, "'MIDI' F0 00 44 00", CUdpRelay::BtoA},
      {"no secret", kSecret, TNetUMPCredentials(), SESSION_STATUS_AUTH_REQUIRED, 2, -1,
       "'MIDI' F0 00 80 00", CUdpRelay::AtoB},
      {"a secret, a user required", kUser, kSecret, SESSION_STATUS_AUTH_REQUIRED, 2, -1,
       "'MIDI' F0 00 80 00", CUdpRelay::AtoB},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    CNetUMPPair p;
    ASSERT_TRUE(p.B.SetRequiredCredentials(c.required));
    ASSERT_TRUE(p.A.SetCredentials(c.given));
    EXPECT_TRUE(p.TickUntil([&] { return p.A.GetSessionStatus() == c.statusA; }));
    p.Tick(5);
    EXPECT_EQ(p.A.GetSessionStatus(), c.statusA);
    EXPECT_EQ(p.B.GetSessionStatus(), c.statusB);
    EXPECT_EQ(p.A.RefusalReason(), c.reasonA);
    if (c.seen) {
      EXPECT_EQ(p.Relay->Find(c.direction, Bytes(c.seen)).size(), 1u);
    }
    // The host holds no nonce for a client that gave up or was refused.
    uint32_t address = 0;
    uint16_t port = 0;
    EXPECT_EQ(p.B.Partner(&address, &port), c.statusB == 3);
  }
}

// ---------------------------------------------------------------------------
// What one received datagram may cost

namespace {

// A datagram of the signature and count copies of command.
TBytes Repeated(const std::string& command, size_t count) {
  const TBytes one = Bytes(command.c_str());
  TBytes d = Bytes("'MIDI'");
  for (size_t i = 0; i < count; i++) d.insert(d.end(), one.begin(), one.end());
  return d;
}

// UMP Data commands numbered from first, each of 16 UMP Stream requests.
TBytes StreamRequests(uint16_t first, uint32_t request, int commands) {
  TBytes d = Bytes("'MIDI'");
  for (int c = 0; c < commands; c++) {
    const uint16_t q = static_cast<uint16_t>(first + c);
    AppendWords(&d, {0xFF400000u | q});
    for (int u = 0; u < 16; u++) AppendWords(&d, {request, 0x1F, 0, 0});
  }
  return d;
}

// Every datagram that arrives at `at` within a short wait.
std::vector<TBytes> Drain(CAddrPeer& at) {
  std::vector<TBytes> got;
  TBytes d;
  while (at.Receive(&d, 30)) got.push_back(d);
  return got;
}

}  // namespace

// Worst-case datagrams, each sent once by the session's peer and once by a
// stranger to a connected listener with a full history, one run each with
// the clock held (no timer runs): what comes back, counted on real sockets
// and by the handler, never passes MAX_ANSWERS_PER_DATAGRAM datagrams, a
// stranger never gets a NAK, and nothing goes to the peer for a stranger's
// datagram. The figures are printed.
TEST(netump_Security, OneDatagramCostsAtMostFourDatagrams) {
  TSide s;
  s.Listen();
  CAddrPeer peer(kLoopback2), stranger(kLoopback3);
  ASSERT_EQ(Hex(s.Exchange(peer, Invitation())), Hex(kAccepted));
  // A history of twelve commands of 64 words, all sent.
  for (uint32_t c = 0; c < 12; c++) {
    uint32_t block[64];
    for (uint32_t w = 0; w < 64; w += 2) {
      block[w] = 0x40903C00 | c;
      block[w + 1] = w;
    }
    ASSERT_TRUE(s.H.SendUMPBlock(block, 64));
    RunTick(s.H);
  }
  Drain(peer);

  TBytes mixture = Bytes(
      "'MIDI' 20 01 0000 00000001 55 00 0000 80 01 0000 00000000 82 00 0000 F1 00 0000 8F 01 "
      "0100 55000000 81 01 0100 00000000 02 00 0000 20 00 0000");
  AppendWords(&mixture, {0xFF040063, 0xF0000101, 0x1F, 0, 0, 0x55000000});
  mixture.insert(mixture.end(), {0xFF, 0x08, 0x00, 0x65});  // cut short
  const TBytes named = Invitation(3);
  TBytes invitations = Bytes("'MIDI'");
  for (int i = 0; i < 36; i++)
    invitations.insert(invitations.end(), named.begin() + 4, named.end());
  struct {
    const char* what;
    TBytes datagram;
  } rows[] = {
      {"183 Retransmit Requests for everything", Repeated("80 01 0000 00000000", 183)},
      {"367 unknown commands", Repeated("55 00 0000", 367)},
      {"183 PINGs", Repeated("20 01 0000 12345678", 183)},
      {"a mixture of commands", mixture},
      {"5 UMP Data of 16 Endpoint Discoveries", StreamRequests(100, 0xF0000101, 5)},
      {"5 UMP Data of 16 Stream Configuration Requests", StreamRequests(105, 0xF0050100, 5)},
      {"367 Session Resets", Repeated("82 00 0000", 367)},
      {"36 Invitations with Authentication", Repeated("02 08 0000 " + std::string(64, '0'), 36)},
      {"36 Invitations", invitations},
      {"367 BYEs", Repeated("F0 00 0100", 367)},
  };
  for (bool fromStranger : {true, false}) {
    for (auto& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (fromStranger ? ", from a stranger" : ", from the peer"));
      ASSERT_LE(r.datagram.size(), CNetUMPHandler::RX_BUFFER_BYTES);
      const uint64_t datagrams = s.H.DatagramsSent(), bytes = s.H.BytesSent();
      (fromStranger ? stranger : peer).SendTo(s.Port, r.datagram);
      ASSERT_TRUE(WaitReadable(s.H.Socket));
      s.H.RunSession();  // the clock held: only the datagram acts
      const std::vector<TBytes> toPeer = Drain(peer), toStranger = Drain(stranger);
      const uint64_t sent = s.H.DatagramsSent() - datagrams;
      EXPECT_EQ(sent, toPeer.size() + toStranger.size());
      EXPECT_LE(sent, CNetUMPHandler::MAX_ANSWERS_PER_DATAGRAM);
      EXPECT_LE(s.H.BytesSent() - bytes, uint64_t{CNetUMPHandler::MAX_ANSWERS_PER_DATAGRAM} * 4 *
                                             CNetUMPHandler::MAX_DATAGRAM_WORDS);
      if (fromStranger) {
        EXPECT_TRUE(toPeer.empty());
        for (const TBytes& d : toStranger) EXPECT_NE(d[4], CNetUMPWire::CMD_NAK) << Hex(d);
      }
      printf("  %-52s %-8s %5zu bytes in, %llu datagrams and %llu bytes out\n", r.what,
             fromStranger ? "stranger" : "peer", r.datagram.size(),
             static_cast<unsigned long long>(sent),
             static_cast<unsigned long long>(s.H.BytesSent() - bytes));
    }
  }
  EXPECT_EQ(s.H.GetSessionStatus(), 2);  // the peer's BYEs, last
}

// NAKs: one per datagram, MAX_NAKS_PER_SECOND a second, to the peer only.
TEST(netump_Security, NaksAreRateLimited) {
  TSide s;
  s.Listen();
  CAddrPeer peer(kLoopback2);
  ASSERT_EQ(Hex(s.Exchange(peer, Invitation())), Hex(kAccepted));
  int naks = 0;
  for (uint32_t i = 0; i < 3 * CNetUMPHandler::MAX_NAKS_PER_SECOND; i++) {
    peer.SendTo(s.Port, Bytes("'MIDI' 55 00 0000 56 00 0000"));
    ASSERT_TRUE(WaitReadable(s.H.Socket));
    s.H.RunSession();  // within the same second
  }
  for (const TBytes& d : Drain(peer)) naks += d[4] == CNetUMPWire::CMD_NAK;
  EXPECT_EQ(naks, static_cast<int>(CNetUMPHandler::MAX_NAKS_PER_SECOND));
  s.Clock.AdvanceMs(1000);
  EXPECT_EQ(Hex(s.Exchange(peer, Bytes("'MIDI' 55 00 0000"))),
            Hex(Bytes("'MIDI' 8F 01 0100 55000000")));
}
