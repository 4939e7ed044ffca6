// SPDX-License-Identifier: MIT
#include "netump/NetUMPAuth.h"

#include <string.h>
#include <sys/random.h>

namespace {

// Proves knowledge of a secret without sending it: a SHA-256 digest is taken over a random nonce,
// the user name if there is one, and the secret. CNetUMPCredentialStore keeps a checked copy of
// the credentials, makes the digest for a nonce and compares a received one with its own.
// CNetUMPChallenge keeps the nonce given to one client, with that client's address, port and time
// limit. Arrays that held secret data are cleared with explicit_bzero, which the compiler may not
// drop as a useless write.
constexpr uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t SHA256_START[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Rotates right. n must be 1 to 31, because a shift by 32 is undefined; the amounts used here run
// from 2 to 25.
constexpr uint32_t Rotate(uint32_t x, uint32_t n) {
  return x >> n | x << (32 - n);
}

}  // namespace

// ---------------------------------------------------------------------------
// SHA-256

CSHA256::CSHA256() {
  Start();
}

CSHA256::~CSHA256() {
  explicit_bzero(this, sizeof(*this));
}

// Also called by Final, so one object can hash several messages in turn.
void CSHA256::Start() {
  memcpy(State, SHA256_START, sizeof(State));
  PendingBytes = 0;
  TotalBytes = 0;
}

// Mixes exactly 64 bytes into State. The words are put together byte by byte, high byte first, so
// neither the machine's byte order nor the alignment of block matters.
void CSHA256::Block(const uint8_t* block) {
  uint32_t w[64];
  for (size_t i = 0; i < 16; i++)
    w[i] = static_cast<uint32_t>(block[4 * i]) << 24 |
           static_cast<uint32_t>(block[4 * i + 1]) << 16 |
           static_cast<uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
  // Stretches the 16 message words to the 64 the rounds need. The sums here and below wrap modulo
  // 2^32, as SHA-256 requires, so the words must stay unsigned.
  for (int i = 16; i < 64; i++) {
    const uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t v[8];
  memcpy(v, State, sizeof(v));
  for (int i = 0; i < 64; i++) {
    const uint32_t s1 = Rotate(v[4], 6) ^ Rotate(v[4], 11) ^ Rotate(v[4], 25);
    const uint32_t choose = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const uint32_t t1 = v[7] + s1 + choose + SHA256_K[i] + w[i];
    const uint32_t s0 = Rotate(v[0], 2) ^ Rotate(v[0], 13) ^ Rotate(v[0], 22);
    const uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    // Moves each working word one place up; the ranges overlap, hence memmove. t1, s0 and majority
    // must be computed before this, from the old places. Afterwards v[4] holds the old v[3], which
    // is why t1 is added there.
    memmove(v + 1, v, 7 * sizeof(uint32_t));
    v[4] += t1;
    v[0] = t1 + s0 + majority;
  }
  for (int i = 0; i < 8; i++) State[i] += v[i];
  explicit_bzero(w, sizeof(w));
  explicit_bzero(v, sizeof(v));
}

// Splitting the data over several calls does not change the digest. PendingBytes is below 64
// between calls: with 60 pending, 10 new bytes give 4 to complete a block, and 6 wait for the
// next.
void CSHA256::Update(const void* data, size_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  TotalBytes += length;
  while (length > 0) {
    const size_t take = length < 64 - PendingBytes ? length : 64 - PendingBytes;
    memcpy(Pending + PendingBytes, bytes, take);
    PendingBytes += take;
    bytes += take;
    length -= take;
    if (PendingBytes == 64) {
      Block(Pending);
      PendingBytes = 0;
    }
  }
}

void CSHA256::Final(uint8_t digest[DIGEST_BYTES]) {
  // Taken before the padding, because the Update calls below also count into TotalBytes.
  const uint64_t bits = TotalBytes * 8;
  const uint8_t one = 0x80;
  Update(&one, 1);
  // Zeros run until 56 bytes are pending, leaving room for the 8 length bytes. A 3-byte message
  // gets 52 zeros; a 60-byte one gets 3, which complete its block, and then 56 more in a new one.
  const uint8_t zero = 0;
  while (PendingBytes != 56) Update(&zero, 1);
  uint8_t length[8];
  for (int i = 0; i < 8; i++) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  // Fills the last block to 64 bytes, so Block runs here and State is complete before it is read
  // out.
  Update(length, sizeof(length));
  for (size_t i = 0; i < 8; i++) {
    digest[4 * i] = static_cast<uint8_t>(State[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(State[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(State[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(State[i]);
  }
  explicit_bzero(Pending, sizeof(Pending));
  Start();
}

// ---------------------------------------------------------------------------
// Digest, comparison, nonce

void NetUMPDigest(const uint8_t nonce[NETUMP_NONCE_BYTES], const char* user, size_t userLength,
                  const uint8_t* secret, size_t secretLength, uint8_t digest[NETUMP_DIGEST_BYTES]) {
  CSHA256 sha;  // its destructor wipes what it saw
  // The order nonce, user, secret is part of the protocol: both sides must feed the same bytes in
  // the same order to reach equal digests.
  sha.Update(nonce, NETUMP_NONCE_BYTES);
  if (userLength > 0) sha.Update(user, userLength);
  sha.Update(secret, secretLength);
  sha.Final(digest);
}

// Looks at every byte even after a difference, so the time taken does not tell how many leading
// bytes matched. The volatile keeps the compiler from adding an early exit.
bool NetUMPEqualBytes(const uint8_t* a, const uint8_t* b, size_t count) {
  volatile uint8_t difference = 0;
  for (size_t i = 0; i < count; i++) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

bool NetUMPNonce(uint8_t nonce[NETUMP_NONCE_BYTES]) {
  // GRND_NONBLOCK makes the call fail instead of waiting while the kernel's random source is not
  // ready. On false the nonce must not be used.
  return getrandom(nonce, NETUMP_NONCE_BYTES, GRND_NONBLOCK) ==
         static_cast<ssize_t>(NETUMP_NONCE_BYTES);
}

// ---------------------------------------------------------------------------
// The handler's copy of credentials

CNetUMPCredentialStore::CNetUMPCredentialStore() {
  Wipe();
}

void CNetUMPCredentialStore::Wipe() {
  explicit_bzero(User, sizeof(User));
  explicit_bzero(Secret, sizeof(Secret));
  UserBytes = 0;
  SecretBytes = 0;
  AuthMethod = NETUMP_AUTH_NONE;
}

bool CNetUMPCredentialStore::Set(const TNetUMPCredentials& credentials) {
  // Wiped first, so rejected credentials leave the store empty with NETUMP_AUTH_NONE, not with the
  // previous ones.
  Wipe();
  const uint8_t method = credentials.Method;
  if (method == NETUMP_AUTH_NONE) return true;
  const bool user = method == NETUMP_AUTH_USER;
  // The comparison of user with empty() rejects two cases at once: the user method without a name,
  // and the secret method with one. The lengths are checked before anything is copied.
  if ((method != NETUMP_AUTH_SECRET && !user) || user == credentials.User.empty() ||
      credentials.Secret.empty() || credentials.User.size() > NETUMP_MAX_USER ||
      credentials.Secret.size() > NETUMP_MAX_SECRET)
    return false;
  memcpy(User, credentials.User.data(), credentials.User.size());
  UserBytes = credentials.User.size();
  memcpy(Secret, credentials.Secret.data(), credentials.Secret.size());
  SecretBytes = credentials.Secret.size();
  AuthMethod = method;
  return true;
}

void CNetUMPCredentialStore::Digest(const uint8_t nonce[NETUMP_NONCE_BYTES],
                                    uint8_t digest[NETUMP_DIGEST_BYTES]) const {
  NetUMPDigest(nonce, User, UserBytes, Secret, SecretBytes, digest);
}

bool CNetUMPCredentialStore::Proves(const uint8_t nonce[NETUMP_NONCE_BYTES],
                                    const uint8_t digest[NETUMP_DIGEST_BYTES]) const {
  // Without credentials the digest would cover the nonce alone, which the other side knows, so
  // nothing counts as proof then.
  if (AuthMethod == NETUMP_AUTH_NONE) return false;
  uint8_t expected[NETUMP_DIGEST_BYTES];
  Digest(nonce, expected);
  const bool equal = NetUMPEqualBytes(expected, digest, NETUMP_DIGEST_BYTES);
  explicit_bzero(expected, sizeof(expected));
  return equal;
}

bool CNetUMPCredentialStore::IsUser(const char* user, size_t length) const {
  // The lengths are compared first, so the byte comparison stays within the stored name.
  return length == UserBytes && NetUMPEqualBytes(reinterpret_cast<const uint8_t*>(user),
                                                 reinterpret_cast<const uint8_t*>(User), length);
}

// ---------------------------------------------------------------------------
// The client asked to authenticate

bool CNetUMPChallenge::Ask(uint32_t ip, uint16_t port, uint64_t now, uint32_t waitMs) {
  // Drops an earlier challenge first; if no nonce can be had, none is active.
  Clear();
  if (!NetUMPNonce(Nonce)) return false;
  Active = true;
  IP = ip;
  Port = port;
  // now counts microseconds: 30000 ms adds 30000000. The cast comes before the multiplication,
  // which in 32 bits would overflow from 4294968 ms on.
  Expires = now + static_cast<uint64_t>(waitMs) * 1000;
  return true;
}

void CNetUMPChallenge::Clear() {
  Active = false;
  IP = 0;
  Port = 0;
  Expires = 0;
  explicit_bzero(Nonce, sizeof(Nonce));
}
