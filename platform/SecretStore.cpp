// SPDX-License-Identifier: MIT
// The secret store: the desktop's secret service through libsecret, or a
// private file (see SecretStore.h).
#include "platform/SecretStore.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <libsecret/secret.h>

#include "platform/Platform.h"

// The file store's first line.
static const char* const FILE_FORMAT_LINE = "orvalis-secrets 1";
// The bus name of a secret service.
static const char* const SECRET_SERVICE_NAME = "org.freedesktop.secrets";

std::string SessionSecretKey(const std::string& sessionName) {
  return "session:" + sessionName;
}

std::string PeerSecretKey(const std::string& peerName) {
  return "peer:" + peerName;
}

void WipeSecret(std::string& text) {
  // The bytes past the end as well: a shorter value may have replaced a
  // longer one in the same buffer.
  text.resize(text.capacity());
  explicit_bzero(&text[0], text.size());
  text.clear();
}

// Sets *why (when given) and returns result.
static int Failure(std::string* why, int result, const std::string& text) {
  if (why != nullptr) *why = text;
  return result;
}

static int Failure(std::string* why, int result, const std::string& text, int error) {
  char buffer[256];
  // GNU strerror_r: the text may be in buffer or a static string.
  return Failure(why, result, text + ": " + strerror_r(error, buffer, sizeof(buffer)));
}

// --- The file's entries -------------------------------------------------------

struct TSecretEntry {
  std::string Key;
  std::string Secret;
};

// The entries of the file store. Every secret is wiped when it goes.
class CSecretEntries {
 public:
  CSecretEntries() = default;
  CSecretEntries(const CSecretEntries&) = delete;
  CSecretEntries& operator=(const CSecretEntries&) = delete;
  ~CSecretEntries() {
    for (TSecretEntry& e : Items) WipeSecret(e.Secret);
  }

  TSecretEntry* Find(const std::string& key) {
    for (TSecretEntry& e : Items)
      if (e.Key == key) return &e;
    return nullptr;
  }
  // Room for count more entries: a vector that grows copies short secrets
  // (kept inside the string object) and leaves the old copies unwiped.
  void Reserve(size_t count) { Items.reserve(Items.size() + count); }
  void Set(const std::string& key, const std::string& secret) {
    TSecretEntry* e = Find(key);
    if (e == nullptr) {
      Reserve(1);
      Items.emplace_back();
      e = &Items.back();
      e->Key = key;
    }
    WipeSecret(e->Secret);
    e->Secret = secret;
  }
  bool Erase(const std::string& key) {
    for (size_t i = 0; i < Items.size(); i++) {
      if (Items[i].Key != key) continue;
      WipeSecret(Items[i].Secret);
      Items.erase(Items.begin() + static_cast<ptrdiff_t>(i));
      return true;
    }
    return false;
  }

  std::vector<TSecretEntry> Items;
};

// --- The file's format ----------------------------------------------------------

static const char HEX_DIGITS[] = "0123456789ABCDEF";

static void AppendEscaped(std::string& out, const std::string& text) {
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += HEX_DIGITS[c >> 4];
      out += HEX_DIGITS[c & 15];
    } else {
      out += ch;
    }
  }
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes text[begin, end) into *out; false when it is not in the format
// (a bare control byte, an unknown or short escape).
static bool Unescape(const std::string& text, size_t begin, size_t end, std::string* out) {
  out->clear();
  out->reserve(end - begin);  // never longer than the escaped text
  for (size_t i = begin; i < end; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c != '\\') {
      *out += text[i];
    } else if (i + 1 < end && text[i + 1] == '\\') {
      *out += '\\';
      i++;
    } else if (i + 3 < end && text[i + 1] == 'x' && HexValue(text[i + 2]) >= 0 &&
               HexValue(text[i + 3]) >= 0) {
      *out += static_cast<char>(HexValue(text[i + 2]) * 16 + HexValue(text[i + 3]));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// The entries of the file's text into *entries. 0 when it is in the format,
// else the number of the first line that is not.
static size_t ParseSecretFile(const std::string& text, CSecretEntries* entries) {
  const std::string first = std::string(FILE_FORMAT_LINE) + "\n";
  if (text.compare(0, first.size(), first) != 0) return 1;
  size_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  entries->Reserve(lines);
  size_t line = 1;
  for (size_t at = first.size(); at < text.size();) {
    line++;
    size_t end = text.find('\n', at);
    size_t tab = text.find('\t', at);
    if (end == std::string::npos || tab == std::string::npos || tab > end) return line;
    TSecretEntry entry;
    if (!Unescape(text, at, tab, &entry.Key) || !Unescape(text, tab + 1, end, &entry.Secret)) {
      WipeSecret(entry.Secret);
      return line;
    }
    entries->Set(entry.Key, entry.Secret);
    WipeSecret(entry.Secret);
    at = end + 1;
  }
  return 0;
}

static void BuildSecretFile(const CSecretEntries& entries, std::string* text) {
  // Room for the longest escaped form: the text is never moved while built.
  size_t size = strlen(FILE_FORMAT_LINE) + 1;
  for (const TSecretEntry& e : entries.Items) size += 4 * (e.Key.size() + e.Secret.size()) + 2;
  text->reserve(size);
  *text = FILE_FORMAT_LINE;
  *text += '\n';
  for (const TSecretEntry& e : entries.Items) {
    AppendEscaped(*text, e.Key);
    *text += '\t';
    AppendEscaped(*text, e.Secret);
    *text += '\n';
  }
}

// --- Reading and writing the file -------------------------------------------------

// Reads all of fd (size bytes, as fstat said) into *text. false on a read
// error or when the file changed size meanwhile, errno telling why.
static bool ReadAll(int fd, size_t size, std::string* text) {
  text->assign(size, '\0');
  size_t done = 0;
  for (;;) {
    char extra;
    ssize_t n = done < size ? read(fd, &(*text)[done], size - done) : read(fd, &extra, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (done == size) {
      errno = EAGAIN;  // it grew while read
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (done == size) return true;
  errno = EAGAIN;  // it shrank while read
  return false;
}

// Why a file that opened is refused, empty when it is not.
static std::string Unsafe(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (st.st_uid != geteuid()) return path + " belongs to another user";
  if ((st.st_mode & 077) == 0) return "";
  char mode[8];
  snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return path + " can be read or changed by other users (mode " + mode +
         "): its secrets are not used, and they may be known to others. Change them, then "
         "remove the file or make it private (chmod 600)";
}

// Reads the file store into *entries. SECRET_OK, with *exists false when
// there is no file (entries then empty); SECRET_UNSAFE_FILE;
// SECRET_FILE_ERROR.
static int ReadSecretFile(const std::string& path, CSecretEntries* entries, bool* exists,
                          std::string* why) {
  *exists = false;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return SECRET_OK;
  if (fd < 0 && errno == ELOOP)
    return Failure(why, SECRET_UNSAFE_FILE, path + " is a symbolic link: not used");
  if (fd < 0) return Failure(why, SECRET_FILE_ERROR, path + " could not be opened", errno);
  *exists = true;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close(fd);
    return Failure(why, SECRET_FILE_ERROR, path + " could not be read", error);
  }
  std::string refused = Unsafe(path, st);
  if (!refused.empty()) {
    close(fd);
    return Failure(why, SECRET_UNSAFE_FILE, refused);
  }
  std::string text;
  bool read = ReadAll(fd, static_cast<size_t>(st.st_size), &text);
  int error = errno;
  close(fd);
  int result = SECRET_OK;
  if (!read) {
    result = Failure(why, SECRET_FILE_ERROR, path + " could not be read", error);
  } else if (size_t line = ParseSecretFile(text, entries); line != 0) {
    result = Failure(why, SECRET_FILE_ERROR,
                     "line " + std::to_string(line) + " of " + path +
                         " is not in the format of a secret file: the file is left as it is");
  }
  WipeSecret(text);
  return result;
}

// Writes text to a new file "<path>.tmp" that only the user may read (made
// 0600 whatever the umask), flushes it and renames it over path.
static int ReplaceSecretFile(const std::string& path, const std::string& text, std::string* why) {
  const std::string temp = path + ".tmp";
  unlink(temp.c_str());  // a stale one from an interrupted write
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Failure(why, SECRET_FILE_ERROR, temp + " could not be created", errno);
  std::string failed;
  int error = 0;
  if (fchmod(fd, 0600) != 0) failed = " could not be made private";
  if (failed.empty() && !WriteAllBytes(fd, text)) failed = " could not be written";
  if (failed.empty() && fsync(fd) != 0) failed = " could not be flushed to disk";
  if (!failed.empty()) error = errno;
  if (close(fd) != 0 && failed.empty()) {
    failed = " could not be written";
    error = errno;
  }
  if (failed.empty() && rename(temp.c_str(), path.c_str()) != 0) {
    failed = " could not be renamed to " + path;
    error = errno;
  }
  if (!failed.empty()) {
    unlink(temp.c_str());
    return Failure(why, SECRET_FILE_ERROR, temp + failed, error);
  }
  int dir = open(FolderOfPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return SECRET_OK;
}

static int WriteSecretFile(const std::string& path, const CSecretEntries& entries,
                           std::string* why) {
  std::string text;
  BuildSecretFile(entries, &text);
  int result = ReplaceSecretFile(path, text, why);
  WipeSecret(text);
  return result;
}

// Applies one change to the file store: secret set under key, or key
// removed (secret nullptr). A file that does not exist is created only to
// hold a secret.
static int ChangeSecretFile(const std::string& path, const std::string& key,
                            const std::string* secret, std::string* why) {
  CSecretEntries entries;
  bool exists = false;
  int result = ReadSecretFile(path, &entries, &exists, why);
  if (result != SECRET_OK) return result;
  if (secret != nullptr)
    entries.Set(key, *secret);
  else if (!entries.Erase(key))
    return SECRET_OK;
  return WriteSecretFile(path, entries, why);
}

// --- Finding the secret service -----------------------------------------------

// The session bus's address as GLib finds it, without ever starting a bus:
// DBUS_SESSION_BUS_ADDRESS, else the user's bus socket in XDG_RUNTIME_DIR.
// Empty when there is neither.
static std::string SessionBusAddress() {
  const gchar* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return address;
  const gchar* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] == '\0') return "";
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st;
  if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string result = std::string("unix:path=") + escaped;
  g_free(escaped);
  return result;
}

// Asks the bus itself; the reply into *reply (to be unreferenced) when
// given. false on an error or after timeoutMs.
static bool AskBus(GDBusConnection* bus, const char* method, GVariant* arguments,
                   const char* replyType, int timeoutMs, GVariant** reply) {
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      arguments, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr,
      nullptr);
  if (answer == nullptr) return false;
  if (reply != nullptr)
    *reply = answer;
  else
    g_variant_unref(answer);
  return true;
}

static bool IsActivatable(GDBusConnection* bus) {
  GVariant* reply = nullptr;
  if (!AskBus(bus, "ListActivatableNames", nullptr, "(as)", SECRET_SERVICE_PROBE_MS, &reply))
    return false;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const gchar* name = nullptr;
  bool found = false;
  while (!found && g_variant_iter_next(names, "&s", &name))
    found = strcmp(name, SECRET_SERVICE_NAME) == 0;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

// True when the bus at address has a secret service running, or one that it
// starts on demand and that started within SECRET_SERVICE_START_MS. Blocks
// on the bus (each question has its time limit).
static bool SecretServiceOnBus(const std::string& address) {
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = nullptr;
  gboolean owned = FALSE;
  if (AskBus(bus, "NameHasOwner", g_variant_new("(s)", SECRET_SERVICE_NAME), "(b)",
             SECRET_SERVICE_PROBE_MS, &reply)) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  bool found = owned != FALSE ||
               (IsActivatable(bus) &&
                AskBus(bus, "StartServiceByName", g_variant_new("(su)", SECRET_SERVICE_NAME, 0u),
                       "(u)", SECRET_SERVICE_START_MS, nullptr));
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return found;
}

// The answer of a look-up on its own thread, shared with the thread that
// waits for it: a look-up that hangs is left behind, still holding it.
struct TServiceProbe {
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  bool Found = false;
};

// True when the session bus has a secret service (SecretServiceOnBus),
// found within SECRET_SERVICE_WAIT_MS; false otherwise, also when there is
// no session bus. Never starts a bus.
static bool SecretServiceAvailable() {
  const std::string address = SessionBusAddress();
  if (address.empty()) return false;
  auto probe = std::make_shared<TServiceProbe>();
  std::thread([probe, address] {
    bool found = SecretServiceOnBus(address);
    std::lock_guard<std::mutex> guard(probe->Lock);
    probe->Found = found;
    probe->Finished = true;
    probe->Done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> wait(probe->Lock);
  probe->Done.wait_for(wait, std::chrono::milliseconds(SECRET_SERVICE_WAIT_MS),
                       [&probe] { return probe->Finished; });
  return probe->Finished && probe->Found;
}

// --- The secret service --------------------------------------------------------

static const SecretSchema* Schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = SECRET_SCHEMA_NAME;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "key";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// The item's attributes: {"key": key}. The table refers to key's text.
static GHashTable* Attributes(const std::string& key) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("key"), const_cast<char*>(key.c_str()));
  return attributes;
}

// The bus carries the key as text: valid UTF-8 without a NUL.
static bool KeyIsText(const std::string& key, std::string* why) {
  if (g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr)) return true;
  Failure(why, SECRET_SERVICE_ERROR, "the key \"" + key + "\" is not valid text");
  return false;
}

// Takes error: SECRET_SERVICE_ERROR with its message.
static int ServiceFailure(std::string* why, const char* what, GError* error) {
  std::string text = std::string("the secret service could not ") + what + " the secret";
  if (error != nullptr) text += std::string(": ") + error->message;
  g_clear_error(&error);
  return Failure(why, SECRET_SERVICE_ERROR, text);
}

static int ServiceStore(const std::string& key, const std::string& secret, std::string* why) {
  if (!KeyIsText(key, why)) return SECRET_SERVICE_ERROR;
  GHashTable* attributes = Attributes(key);
  // Copied into the library's non-swappable memory.
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  const std::string label = "Orvalis Control Panel: " + key;
  GError* error = nullptr;
  gboolean stored = secret_password_storev_binary_sync(
      Schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  return stored ? SECRET_OK : ServiceFailure(why, "store", error);
}

static int ServiceLookup(const std::string& key, std::string* secret, std::string* why) {
  if (!KeyIsText(key, why)) return SECRET_SERVICE_ERROR;
  GHashTable* attributes = Attributes(key);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookupv_binary_sync(Schema(), attributes, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) return ServiceFailure(why, "look up", error);
  if (value == nullptr) return SECRET_NOT_FOUND;
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  secret->assign(data, length);
  secret_value_unref(value);
  return SECRET_OK;
}

static int ServiceRemove(const std::string& key, std::string* why) {
  if (!KeyIsText(key, why)) return SECRET_SERVICE_ERROR;
  GHashTable* attributes = Attributes(key);
  GError* error = nullptr;
  secret_password_clearv_sync(Schema(), attributes, nullptr, &error);
  g_hash_table_unref(attributes);
  return error == nullptr ? SECRET_OK : ServiceFailure(why, "remove", error);
}

// --- The store ------------------------------------------------------------------

CSecretStore::CSecretStore(const std::string& filePath, bool useService)
    : Path(filePath), Service(useService ? -1 : 0) {}

bool CSecretStore::UsesService() {
  if (Service < 0) Service = SecretServiceAvailable() ? 1 : 0;
  return Service == 1;
}

int CSecretStore::Store(const std::string& key, const std::string& secret, std::string* why) {
  if (why != nullptr) why->clear();
  if (!UsesService()) return ChangeSecretFile(Path, key, &secret, why);
  int result = ServiceStore(key, secret, why);
  // A copy left in the file from a time without the service goes: the
  // service's one is the secret now. The file is left alone when it
  // cannot be used.
  if (result == SECRET_OK) ChangeSecretFile(Path, key, nullptr, nullptr);
  return result;
}

int CSecretStore::Lookup(const std::string& key, std::string* secret, std::string* why) {
  if (why != nullptr) why->clear();
  WipeSecret(*secret);
  if (UsesService()) {
    int result = ServiceLookup(key, secret, why);
    if (result != SECRET_NOT_FOUND) return result;
  }
  CSecretEntries entries;
  bool exists = false;
  int result = ReadSecretFile(Path, &entries, &exists, why);
  if (result != SECRET_OK) return result;
  const TSecretEntry* entry = entries.Find(key);
  if (entry == nullptr) return SECRET_NOT_FOUND;
  *secret = entry->Secret;
  return SECRET_OK;
}

int CSecretStore::Remove(const std::string& key, std::string* why) {
  if (why != nullptr) why->clear();
  if (UsesService()) {
    int result = ServiceRemove(key, why);
    if (result != SECRET_OK) return result;
  }
  return ChangeSecretFile(Path, key, nullptr, why);
}
