// SPDX-License-Identifier: MIT
// Where the NetUMP shared secrets and passwords of sessions and peers are
// kept: never in config.xml.
//
// On a desktop whose session bus has a secret service (the keyring), the
// secrets live there, as items of the schema SECRET_SCHEMA_NAME with one
// attribute "key" (SessionSecretKey, PeerSecretKey). Elsewhere they live in
// a file of their own that only the user may read (mode 0600), beside
// config.xml. Its format, one secret a line after a first line that names
// the format:
//   orvalis-secrets 1
//   <key>\t<secret>
// key and secret escaped: a backslash as "\\", every byte below 0x20 and
// 0x7F as "\xHH"; any other byte as it is. The file is replaced as a whole
// (a temporary file in the same folder, created 0600, renamed over it).
//
// A file that another user could read or write (any bit of 077 set), that is
// not a regular file of this user, or that is a symbolic link is refused:
// nothing is read from it, nothing is written to it, and the operation
// returns SECRET_UNSAFE_FILE with a text that says so. The user decides what
// to do with it (its secrets may have been seen by others).
//
// Nothing here logs or prints a secret; the texts of failures name files
// and keys only. Buffers that held secrets are wiped before they are freed,
// where the code owns them.
#ifndef ORV_SECRETSTORE_H
#define ORV_SECRETSTORE_H

#include <stddef.h>

#include <string>

// The name of the secret service schema of this program's items.
constexpr const char* SECRET_SCHEMA_NAME = "org.orvalis.ControlPanel";
// The usual name of the file store, in the folder of config.xml.
constexpr const char* SECRET_FILE_NAME = "secrets";
// Finding out whether the session bus has a secret service: each question
// to the bus may take SECRET_SERVICE_PROBE_MS, starting a service that the
// bus starts on demand SECRET_SERVICE_START_MS, and the whole
// SECRET_SERVICE_WAIT_MS; past that, the file is used. (A secret service
// that is not there can make the library's calls wait for a long time: it
// is only called once the bus said the service runs.)
constexpr int SECRET_SERVICE_PROBE_MS = 1000;
constexpr int SECRET_SERVICE_START_MS = 3000;
constexpr int SECRET_SERVICE_WAIT_MS = 5000;

// Results of the store's operations.
enum TSecretResult : int {
  SECRET_OK = 0,
  SECRET_NOT_FOUND = 1,      // Lookup: nothing stored under the key
  SECRET_UNSAFE_FILE = 2,    // the file is refused (see the top of this file)
  SECRET_FILE_ERROR = 3,     // the file could not be read or written, or is not in its format
  SECRET_SERVICE_ERROR = 4,  // the secret service answered with an error
};

// The keys of a session's and a peer's secret (names in UTF-8):
// "session:<name>", "peer:<name>".
std::string SessionSecretKey(const std::string& sessionName);
std::string PeerSecretKey(const std::string& peerName);

// Overwrites the bytes of text (explicit_bzero), then empties it.
void WipeSecret(std::string& text);

// One store for the whole program. Every operation runs on the
// user-interface thread and may block: on the file, on the session bus
// (finding the service, once: up to SECRET_SERVICE_WAIT_MS), and while the desktop
// asks the user to unlock the keyring. why, when given, receives a short
// text for the user when the result is neither SECRET_OK nor
// SECRET_NOT_FOUND (empty otherwise); it never holds a secret.
class CSecretStore {
 public:
  // filePath: the file store (usually SECRET_FILE_NAME beside config.xml).
  // useService false: the file alone, whatever the desktop has. Touches
  // neither the file nor the bus.
  explicit CSecretStore(const std::string& filePath, bool useService = true);
  CSecretStore(const CSecretStore&) = delete;
  CSecretStore& operator=(const CSecretStore&) = delete;

  // Keeps secret under key, replacing what was there. In the secret service
  // when there is one (the key's copy in the file, left from a time without
  // it, is then removed), else in the file.
  int Store(const std::string& key, const std::string& secret, std::string* why = nullptr);
  // The secret stored under key into *secret (emptied otherwise): looked up
  // in the secret service when there is one, then in the file when it
  // exists. SECRET_NOT_FOUND when neither has it.
  int Lookup(const std::string& key, std::string* secret, std::string* why = nullptr);
  // Removes what is stored under key, in the service and in the file.
  // SECRET_OK also when nothing was stored.
  int Remove(const std::string& key, std::string* why = nullptr);

  // True when secrets go to the desktop's secret service, false when they
  // go to the file. The session bus is asked once, at the first call of
  // this or of an operation above.
  bool UsesService();
  const std::string& FilePath() const { return Path; }

 private:
  std::string Path;
  // -1 not known yet, 0 the file, 1 the secret service.
  int Service;
};

#endif
