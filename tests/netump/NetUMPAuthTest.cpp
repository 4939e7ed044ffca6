// SPDX-License-Identifier: MIT
// NetUMP authentication on its own: SHA-256 against the FIPS 180-2 vectors,
// the digest against the protocol reference's vectors, the handler's copy of
// credentials, and the fields of the authentication commands as read from a
// datagram.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "netump/NetUMPAuth.h"
#include "netump/NetUMPCommand.h"
#include "tests/common/TestUtil.h"

namespace {

const uint8_t kNonce[NETUMP_NONCE_BYTES] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                            '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

std::string DigestHex(const uint8_t* digest) {
  return Hex(TBytes(digest, digest + NETUMP_DIGEST_BYTES));
}

std::string Sha256Hex(const std::string& message) {
  CSHA256 sha;
  sha.Update(message.data(), message.size());
  uint8_t digest[CSHA256::DIGEST_BYTES];
  sha.Final(digest);
  return DigestHex(digest);
}

TNetUMPCredentials Credentials(uint8_t method, const std::string& user, const std::string& secret) {
  TNetUMPCredentials c;
  c.Method = method;
  c.User = user;
  c.Secret = secret;
  return c;
}

}  // namespace

// The FIPS 180-2 examples (one block, two blocks, a million bytes), the empty
// message, and messages that end at each side of the padding's boundary,
// given whole or byte by byte.
TEST(netump_Auth, Sha256MatchesTheStandardVectors) {
  struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c442 98fc1c14 9afbf4c8 996fb924 27ae41e4 649b934c a495991b 7852b855"},
      {"abc", "ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 96177a9c b410ff61 f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61 d20638b8 e5c02693 0c3e6039 a33ce459 64ff2167 f6ecedd4 19db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c 9914fb92 81a1c7e2 84d73e67 f1809a48 a497200e 046d39cc c7112cd0"},
      {std::string(55, 'a'),
       "9f4390f8 d30c2dd9 2ec9f095 b65e2b9a e9b0a925 a5258e24 1c9f1e91 0f734318"},
      {std::string(56, 'a'),
       "b35439a4 ac6f0948 b6d6f9e3 c6af0f5f 590ce20f 1bde7090 ef797068 6ec6738a"},
      {std::string(64, 'a'),
       "ffe054fe 7ae0cb6d c65c3af9 b61d5209 f439851d b43d0ba5 997337df 154668eb"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message.size());
    const std::string expected = Hex(Bytes(c.digest));
    EXPECT_EQ(Sha256Hex(c.message), expected);
    if (c.message.size() > 100) continue;
    CSHA256 sha;
    for (char ch : c.message) sha.Update(&ch, 1);
    uint8_t digest[CSHA256::DIGEST_BYTES];
    sha.Final(digest);
    EXPECT_EQ(DigestHex(digest), expected);
    // Final starts it over.
    sha.Update("abc", 3);
    sha.Final(digest);
    EXPECT_EQ(DigestHex(digest), Sha256Hex("abc"));
  }
}

// The reference's vectors: nonce "0123456789ABCDEF", then the secret, or the
// user name and then the password, with no terminators.
TEST(netump_Auth, DigestMatchesTheReferenceVectors) {
  uint8_t digest[NETUMP_DIGEST_BYTES];
  NetUMPDigest(kNonce, nullptr, 0, reinterpret_cast<const uint8_t*>("secret"), 6, digest);
  EXPECT_EQ(DigestHex(digest), Hex(Bytes("2e4dff35 20844fe7 dff1c0a1 5a57824c 4caf430e 65c20314 "
                                         "b5a838e6 5aef0fd4")));
  NetUMPDigest(kNonce, "user", 4, reinterpret_cast<const uint8_t*>("pass"), 4, digest);
  EXPECT_EQ(DigestHex(digest), Hex(Bytes("be7c7c99 22fc212a 04d1b228 44452d4a b75303f5 53278d2a "
                                         "0d69777f 551f1a8c")));

  // The same through a handler's copy of the credentials.
  CNetUMPCredentialStore secret, user;
  ASSERT_TRUE(secret.Set(Credentials(NETUMP_AUTH_SECRET, "", "secret")));
  ASSERT_TRUE(user.Set(Credentials(NETUMP_AUTH_USER, "user", "pass")));
  user.Digest(kNonce, digest);
  EXPECT_TRUE(user.Proves(kNonce, digest));
  EXPECT_FALSE(secret.Proves(kNonce, digest));
  digest[31] ^= 1;
  EXPECT_FALSE(user.Proves(kNonce, digest));
  EXPECT_TRUE(user.IsUser("user", 4));
  EXPECT_FALSE(user.IsUser("use", 3));
  EXPECT_FALSE(user.IsUser("usex", 4));
}

TEST(netump_Auth, CredentialsAreKeptOnlyWhenTheyMakeSense) {
  const std::string longest(NETUMP_MAX_SECRET, 's'), longestUser(NETUMP_MAX_USER, 'u');
  struct {
    const char* what;
    TNetUMPCredentials credentials;
    bool kept;
    uint8_t method;
  } cases[] = {
      {"none", Credentials(NETUMP_AUTH_NONE, "", ""), true, NETUMP_AUTH_NONE},
      {"a secret", Credentials(NETUMP_AUTH_SECRET, "", "s"), true, NETUMP_AUTH_SECRET},
      {"the longest texts", Credentials(NETUMP_AUTH_USER, longestUser, longest), true,
       NETUMP_AUTH_USER},
      {"an empty secret", Credentials(NETUMP_AUTH_SECRET, "", ""), false, NETUMP_AUTH_NONE},
      {"a user name with a secret", Credentials(NETUMP_AUTH_SECRET, "u", "s"), false,
       NETUMP_AUTH_NONE},
      {"no user name", Credentials(NETUMP_AUTH_USER, "", "p"), false, NETUMP_AUTH_NONE},
      {"a secret too long", Credentials(NETUMP_AUTH_SECRET, "", longest + "s"), false,
       NETUMP_AUTH_NONE},
      {"a user name too long", Credentials(NETUMP_AUTH_USER, longestUser + "u", "p"), false,
       NETUMP_AUTH_NONE},
      {"an unknown method", Credentials(3, "", "s"), false, NETUMP_AUTH_NONE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    CNetUMPCredentialStore store;
    ASSERT_TRUE(store.Set(Credentials(NETUMP_AUTH_SECRET, "", "old")));
    EXPECT_EQ(store.Set(c.credentials), c.kept);
    EXPECT_EQ(store.Method(), c.method);  // a refused set keeps nothing of the old
  }
}

// Nonces are fresh: two in a row differ.
TEST(netump_Auth, NoncesAreFresh) {
  uint8_t a[NETUMP_NONCE_BYTES], b[NETUMP_NONCE_BYTES];
  ASSERT_TRUE(NetUMPNonce(a));
  ASSERT_TRUE(NetUMPNonce(b));
  EXPECT_NE(Hex(TBytes(a, a + sizeof(a))), Hex(TBytes(b, b + sizeof(b))));
  CNetUMPChallenge challenge;
  ASSERT_TRUE(challenge.Ask(kLoopback, 5000, 1000000, 2000));
  EXPECT_TRUE(challenge.OutstandingFor(kLoopback, 5000, 1000000));
  EXPECT_FALSE(challenge.OutstandingFor(kLoopback, 5001, 1000000));
  EXPECT_FALSE(challenge.OutstandingFor(kLoopback, 5000, 3000000));  // too late
  challenge.Clear();
  EXPECT_FALSE(challenge.Outstanding(1000000));
}

// The fields of the authentication commands, read from what arrived only.
TEST(netump_Auth, AuthenticationFieldsAreReadWithinTheirCommand) {
  struct {
    std::string command;
    bool nonce;   // 16 bytes after the header
    bool digest;  // 32 bytes after the header
    std::string user;
    size_t userLength;
  } cases[] = {
      {"13 04 0000 '0123456789ABCDEF'", true, false, "", 0},
      {"12 03 0000 '0123456789AB'", false, false, "", 0},
      {"02 08 0000 " + std::string(64, '1'), true, true, "", 0},
      {"02 07 0000 " + std::string(56, '1'), true, false, "", 0},
      {"03 0A 0000 " + std::string(64, '1') + " 'user' 00000000", true, true, "user", 4},
      // A name that fills its words has no zero byte; one too long is
      // reported by its length.
      {"03 09 0000 " + std::string(64, '1') + " 'usrs'", true, true, "usrs", 4},
      {"03 0A 0000 " + std::string(64, '1') + " 'abcdefgh'", true, true, "abcd", 8},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    const TBytes bytes = Bytes(("'MIDI' " + c.command).c_str());
    CNetUMPCommandWalk walk(bytes.data(), bytes.size());
    TNETUMP_COMMAND command;
    ASSERT_EQ(walk.Next(&command), CNetUMPCommandWalk::WALK_COMMAND);
    uint8_t nonce[NETUMP_NONCE_BYTES], digest[NETUMP_DIGEST_BYTES];
    EXPECT_EQ(CNetUMPCommand::ChallengeNonce(command, nonce), c.nonce);
    EXPECT_EQ(CNetUMPCommand::InvitationDigest(command, digest), c.digest);
    char user[4];
    const size_t length = CNetUMPCommand::InvitationUser(command, user, sizeof(user));
    EXPECT_EQ(length, c.userLength);
    EXPECT_EQ(std::string(user, std::min(length, sizeof(user))), c.user);
  }
}
