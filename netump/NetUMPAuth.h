// SPDX-License-Identifier: MIT
// NetUMP authentication: the digest a client proves its secret with, and what
// a handler holds to ask for it or to give it.
//
// The digest is SHA-256 over the 16 bytes of the host's nonce directly
// followed by the UTF-8 bytes of the shared secret, or of the user name and
// then the password, with no terminators. The host picks a fresh random
// nonce (getrandom) for every Authentication Required it sends, keeps the one
// it sent to one client (CNetUMPChallenge) and compares the client's digest
// with its own in constant time.
//
// Secrets: the handler keeps its own copy of the credentials it is given, in
// fixed arrays (CNetUMPCredentialStore), wipes the copy (explicit_bzero) when
// it is replaced and in its destructor, and wipes what the digest left on the
// stack. Nothing here logs or shows a secret.
//
// Threads: nothing here is shared between threads. The user-interface thread
// sets the credentials before the session starts; the timer thread uses them
// in the handler's runs. Nothing blocks (getrandom is asked not to).
#ifndef ORV_NETUMPAUTH_H
#define ORV_NETUMPAUTH_H

#include <stddef.h>
#include <stdint.h>

#include <string>

// SHA-256 of a message given in parts. Any thread; never blocks. The state is
// wiped by Final and by the destructor.
class CSHA256 {
 public:
  static constexpr size_t DIGEST_BYTES = 32;

  CSHA256();
  ~CSHA256();
  CSHA256(const CSHA256&) = delete;
  CSHA256& operator=(const CSHA256&) = delete;

  void Update(const void* data, size_t length);
  // The digest of everything given so far; the object starts over after it.
  void Final(uint8_t digest[DIGEST_BYTES]);

 private:
  void Start();
  void Block(const uint8_t* block);

  uint32_t State[8];
  uint8_t Pending[64];
  size_t PendingBytes;
  uint64_t TotalBytes;
};

// How a session authenticates (the numbers of the engine's AUTH_... values).
constexpr uint8_t NETUMP_AUTH_NONE = 0;
constexpr uint8_t NETUMP_AUTH_SECRET = 1;  // a shared secret (Invitation 0x02)
constexpr uint8_t NETUMP_AUTH_USER = 2;    // a user name and password (Invitation 0x03)

constexpr size_t NETUMP_NONCE_BYTES = 16;
constexpr size_t NETUMP_DIGEST_BYTES = CSHA256::DIGEST_BYTES;
// The longest user name and secret (or password) a handler takes, in bytes.
constexpr size_t NETUMP_MAX_USER = 64;
constexpr size_t NETUMP_MAX_SECRET = 128;

// What the user interface gives a handler: what this host requires of its
// clients, or what this client gives its host. Secret is the shared secret
// (NETUMP_AUTH_SECRET) or the password (NETUMP_AUTH_USER).
struct TNetUMPCredentials {
  uint8_t Method = NETUMP_AUTH_NONE;
  std::string User;
  std::string Secret;
};

// The digest of nonce, then user (userLength bytes; none for a shared
// secret), then secret. Any thread; never blocks.
void NetUMPDigest(const uint8_t nonce[NETUMP_NONCE_BYTES], const char* user, size_t userLength,
                  const uint8_t* secret, size_t secretLength, uint8_t digest[NETUMP_DIGEST_BYTES]);
// true when the count bytes of a and b are equal; takes as long whatever they
// hold. Any thread; never blocks.
bool NetUMPEqualBytes(const uint8_t* a, const uint8_t* b, size_t count);
// A fresh random nonce from getrandom(2), never blocking: false when the
// system has none to give yet. Any thread.
bool NetUMPNonce(uint8_t nonce[NETUMP_NONCE_BYTES]);

// A handler's own copy of credentials, in fixed arrays. The thread that owns
// the handler; never blocks.
class CNetUMPCredentialStore {
 public:
  CNetUMPCredentialStore();
  ~CNetUMPCredentialStore() { Wipe(); }
  CNetUMPCredentialStore(const CNetUMPCredentialStore&) = delete;
  CNetUMPCredentialStore& operator=(const CNetUMPCredentialStore&) = delete;

  // Takes a copy (the old one wiped first). false, and none kept (method
  // none), for an unknown method, a user name for a shared secret, a missing
  // user name for NETUMP_AUTH_USER, an empty secret, or texts longer than
  // NETUMP_MAX_USER / NETUMP_MAX_SECRET.
  bool Set(const TNetUMPCredentials& credentials);
  // Wipes the copy; method none.
  void Wipe();

  uint8_t Method() const { return AuthMethod; }
  // The digest over nonce with these credentials.
  void Digest(const uint8_t nonce[NETUMP_NONCE_BYTES], uint8_t digest[NETUMP_DIGEST_BYTES]) const;
  // true when digest is the one these credentials give over nonce (constant
  // time).
  bool Proves(const uint8_t nonce[NETUMP_NONCE_BYTES],
              const uint8_t digest[NETUMP_DIGEST_BYTES]) const;
  // true when user (length bytes) is this user name.
  bool IsUser(const char* user, size_t length) const;
  const char* UserName() const { return User; }
  size_t UserLength() const { return UserBytes; }

 private:
  uint8_t AuthMethod;
  char User[NETUMP_MAX_USER + 1];
  size_t UserBytes;
  uint8_t Secret[NETUMP_MAX_SECRET];
  size_t SecretBytes;
};

// The one client a host has asked to authenticate: its address and port, the
// nonce sent to it, and until when its answer is taken. Timer thread; never
// blocks.
class CNetUMPChallenge {
 public:
  // A new nonce for ip:port, taken until now + waitMs (microsecond clock);
  // replaces any other. false when no nonce could be had.
  bool Ask(uint32_t ip, uint16_t port, uint64_t now, uint32_t waitMs);
  // A nonce sent to ip:port is still waiting for its answer at now.
  bool OutstandingFor(uint32_t ip, uint16_t port, uint64_t now) const {
    return Outstanding(now) && ip == IP && port == Port;
  }
  // Any client's nonce is waiting at now.
  bool Outstanding(uint64_t now) const { return Active && now < Expires; }
  // The answer came (or the client went): the nonce is never taken again.
  void Clear();

  bool Active = false;
  uint32_t IP = 0;
  uint16_t Port = 0;
  uint64_t Expires = 0;
  uint8_t Nonce[NETUMP_NONCE_BYTES] = {};
};

#endif
