// SPDX-License-Identifier: MIT
// Who may invite a listening session: the entry's own address, else the
// program's listen policy. The engine's timer thread runs the listener on
// 127.0.0.1; invitations come from plain sockets on other loopback
// addresses, and the answer on the wire is what counts ("OK" or "NO" for
// RTP-MIDI, Invitation Reply Accepted or BYE 0x42 for NetUMP).
#include <gtest/gtest.h>

#include <cstdio>

#include "engine/RTEngine.h"
#include "netump/NetUMPHandler.h"
#include "platform/SecretStore.h"
#include "tests/common/TestUtil.h"

namespace {

const uint32_t Host2 = 0x7F000002;
const uint32_t Host3 = 0x7F000003;

// An invitation to a listener of the mode, and whether the answer admits.
TBytes Invitation(uint32_t mode) {
  return mode == SESSION_MODE_RTPMIDI ? Bytes("FF FF 'IN' 00000002 12345678 0BADCAFE 'guest' 00")
                                      : Bytes("'MIDI' 01 03 02 00 'gues' 't' 000000 'X' 000000");
}

enum TAnswer { NoAnswer, Admitted, Refused };

TAnswer Answer(uint32_t mode, const TBytes& reply) {
  if (mode == SESSION_MODE_RTPMIDI) {
    if (reply.size() >= 4 && reply[2] == 'O' && reply[3] == 'K') return Admitted;
    if (reply.size() >= 4 && reply[2] == 'N' && reply[3] == 'O') return Refused;
    return NoAnswer;
  }
  // "MIDI", then the first command: 0x10 accepted, BYE 0xF0 with reason 0x42.
  if (reply.size() >= 8 && reply[4] == 0x10) return Admitted;
  if (reply.size() >= 8 && reply[4] == 0xF0 && reply[6] == 0x42) return Refused;
  return NoAnswer;
}

struct TCase {
  const char* What;
  uint32_t Policy;
  uint32_t EntryAddress;  // the listener entry's own address (0: none)
  bool DirectoryHasHost2;
  uint32_t From;
  TAnswer Expected;
};

const TCase CASES[] = {
    {"anyone, open entry", LISTEN_ANYONE, 0, false, Host3, Admitted},
    {"anyone, entry of another host", LISTEN_ANYONE, Host2, false, Host3, Refused},
    {"anyone, entry of that host", LISTEN_ANYONE, Host2, false, Host2, Admitted},
    {"directory, host not listed", LISTEN_DIRECTORY, 0, true, Host3, Refused},
    {"directory, host listed", LISTEN_DIRECTORY, 0, true, Host2, Admitted},
    {"nobody, open entry", LISTEN_NOBODY, 0, true, Host2, Refused},
    {"nobody, entry of that host", LISTEN_NOBODY, Host2, false, Host2, Refused},
};

class Admission : public testing::TestWithParam<uint32_t> {};

TEST_P(Admission, ListenersAdmitOnlyWhomTheEntryAndPolicyAllow) {
  const uint32_t mode = GetParam();
  for (const TCase& c : CASES) {
    SCOPED_TRACE(c.What);
    CRTEngine engine;
    const uint16_t port = FindFreeUdpPort(true, true);
    ASSERT_EQ(engine.AddSession("Listener", "", port, mode), 0);
    ASSERT_EQ(engine.AddPeerEntry("guests", c.EntryAddress, 0, true), 0);
    if (c.DirectoryHasHost2) {
      ASSERT_EQ(engine.AddPeerEntry("known", Host2, 5004, false), 0);
    }
    engine.SetListenPolicy(c.Policy);
    ASSERT_EQ(engine.ConnectSessionToPeer(0, 0), 0);
    ASSERT_EQ(engine.StartEngine(), 0);
    ASSERT_TRUE(WaitUntil([&] { return engine.SessionStatus(0) == SESSION_STATUS_WAITING; }, 2000));

    CUdpPeer guest(0, c.From);
    ASSERT_TRUE(guest.SendTo(static_cast<uint16_t>(port), Invitation(mode)));
    TBytes reply;
    ASSERT_TRUE(guest.Receive(&reply, 2000)) << "no answer";
    EXPECT_EQ(Answer(mode, reply), c.Expected) << Hex(reply);

    const TRefusal refusal = engine.LastRefusal();
    if (c.Expected == Refused) {
      EXPECT_EQ(refusal.Count, 1u);
      EXPECT_EQ(refusal.Address, c.From);
      EXPECT_EQ(refusal.Port, guest.Port());
      EXPECT_EQ(refusal.Slot, 0u);
      EXPECT_EQ(engine.Sessions[0].RefusedInvitations.load(), 1u);
      EXPECT_EQ(engine.SessionStatus(0), SESSION_STATUS_WAITING) << "a refusal changes nothing";
    } else {
      EXPECT_EQ(refusal.Count, 0u);
      uint32_t address = 0;
      uint16_t from = 0;
      ASSERT_TRUE(engine.SessionPartner(0, &address, &from));
      EXPECT_EQ(address, c.From);
      EXPECT_EQ(from, guest.Port());
    }
    engine.StopEngine();
  }
}

// NetUMP authentication between two engines, the secrets in a file store:
// the listener requires a shared secret or a user and password, the
// initiator's directory entry gives what the user stored for that peer.
TEST(NetUMPAuthentication, SecretsFromTheStoreDecide) {
  struct TCase {
    const char* What;
    uint32_t Method;
    const char* User;  // the user the host admits, and the one the client gives
    const char* ClientUser;
    const char* Secret;  // the host's
    const char* Given;   // the client's; nullptr: none stored
    int Status;          // the initiator's
    int Reason;
  } cases[] = {
      {"shared secret", AUTH_SECRET, "", "", "s3cret", "s3cret", SESSION_STATUS_OPEN, -1},
      {"wrong secret", AUTH_SECRET, "", "", "s3cret", "guess", SESSION_STATUS_REFUSED, 0x43},
      {"no secret", AUTH_SECRET, "", "", "s3cret", nullptr, SESSION_STATUS_AUTH_REQUIRED, -1},
      {"user and password", AUTH_USER, "ann", "ann", "pa55", "pa55", SESSION_STATUS_OPEN, -1},
      {"unknown user", AUTH_USER, "ann", "bob", "pa55", "pa55", SESSION_STATUS_REFUSED, 0x44},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string path = testing::TempDir() + "admission-secrets";
    std::remove(path.c_str());
    CSecretStore store(path, false);
    CRTEngine host, client;
    host.SetSecretStore(&store);
    client.SetSecretStore(&store);
    const uint16_t hostPort = FindFreeUdpPort(true, true), clientPort = FindFreeUdpPort(true, true);
    ASSERT_EQ(host.AddSession("Host", "", hostPort, SESSION_MODE_NETUMP), 0);
    host.Sessions[0].AuthMethod = c.Method;
    host.Sessions[0].AuthUser = c.User;
    ASSERT_EQ(store.Store(SessionSecretKey("Host"), c.Secret), SECRET_OK);
    ASSERT_EQ(host.AddPeerEntry("clients", 0, 0, true), 0);
    ASSERT_EQ(client.AddSession("Client", "", clientPort, SESSION_MODE_NETUMP), 0);
    ASSERT_EQ(client.AddPeerEntry("host", 0x7F000001, hostPort, false), 0);
    client.Directory[0].AuthMethod = c.Method;
    client.Directory[0].AuthUser = c.ClientUser;
    if (c.Given != nullptr) {
      ASSERT_EQ(store.Store(PeerSecretKey("host"), c.Given), SECRET_OK);
    }
    ASSERT_EQ(host.ConnectSessionToPeer(0, 0), 0);
    ASSERT_EQ(client.ConnectSessionToPeer(0, 0), 0);
    ASSERT_EQ(host.StartEngine(), 0);
    ASSERT_EQ(client.StartEngine(), 0);
    EXPECT_TRUE(WaitUntil([&] { return client.SessionStatus(0) == c.Status; }, 5000))
        << client.SessionStatus(0);
    if (c.Status == SESSION_STATUS_OPEN) {
      EXPECT_TRUE(WaitUntil([&] { return host.SessionStatus(0) == SESSION_STATUS_OPEN; }, 2000));
    } else {
      EXPECT_EQ(host.SessionStatus(0), SESSION_STATUS_WAITING);
    }
    EXPECT_EQ(client.Sessions[0].UMPHandler->RefusalReason(), c.Reason);
    client.StopEngine();
    host.StopEngine();
    std::remove(path.c_str());
  }
}

// A host that requires a secret the store does not have cannot listen.
TEST(NetUMPAuthentication, AHostWithoutItsSecretDoesNotStart) {
  const std::string path = testing::TempDir() + "admission-no-secret";
  std::remove(path.c_str());
  CSecretStore store(path, false);
  CRTEngine host;
  host.SetSecretStore(&store);
  ASSERT_EQ(host.AddSession("Host", "", FindFreeUdpPort(true, true), SESSION_MODE_NETUMP), 0);
  host.Sessions[0].AuthMethod = AUTH_SECRET;
  ASSERT_EQ(host.AddPeerEntry("clients", 0, 0, true), 0);
  EXPECT_EQ(host.ConnectSessionToPeer(0, 0), ENGINE_NO_SECRET);
  EXPECT_FALSE(host.Sessions[0].Connected);
}

INSTANTIATE_TEST_SUITE_P(Transports, Admission,
                         testing::Values(SESSION_MODE_RTPMIDI, SESSION_MODE_NETUMP),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                           return std::string(info.param == 0 ? "RTPMIDI" : "NetUMP");
                         });

}  // namespace
