// SPDX-License-Identifier: MIT
// The secret store: the private file (format, permissions, refusals) and,
// where a secret service can be started on a private session bus, the
// service with the file beside it.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "platform/SecretStore.h"
#include "tests/common/TestUtil.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

std::set<std::string> ListFolder(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.insert(e.path().filename().string());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Keys and secrets that the format must carry: escapes, control bytes, NUL,
// UTF-8, empty texts, a long one.
struct TOddEntry {
  std::string Key;
  std::string Secret;
};
const std::vector<TOddEntry>& OddEntries() {
  static const std::vector<TOddEntry> entries = {
      {"session:Studio", "s3cret"},
      {"peer:Piano", ""},
      {"session:tab\there\nnew\\line\r", "back\\slash \\x41 \t\n\x01\x1F\x7F end"},
      {"peer:Grüße 日本 \xF0\x9F\x8E\xB9", "ünï \xE6\x97\xA5"},
      {std::string("nul\0key", 7), std::string("nul\0\0secret", 11)},
      {"", "an empty key"},
      {"peer:long", std::string(5000, 'x') + "\xFF\x80"},
  };
  return entries;
}

class SecretFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orv_secrets_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Dir = pattern;
    Path = Dir + "/" + SECRET_FILE_NAME;
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }

  std::string Dir;
  std::string Path;
};

TEST_F(SecretFile, StoreLookupAndRemove) {
  CSecretStore store(Path, false);
  EXPECT_FALSE(store.UsesService());
  std::string secret = "left over";
  std::string why = "left over";
  // Nothing stored: no file is made by looking or removing.
  EXPECT_EQ(store.Lookup("session:Studio", &secret, &why), SECRET_NOT_FOUND);
  EXPECT_EQ(secret, "");
  EXPECT_EQ(why, "");
  EXPECT_EQ(store.Remove("session:Studio", &why), SECRET_OK);
  EXPECT_TRUE(ListFolder(Dir).empty());

  for (const TOddEntry& e : OddEntries()) ASSERT_EQ(store.Store(e.Key, e.Secret, &why), 0) << why;
  ASSERT_EQ(store.Store("session:Studio", "replaced"), SECRET_OK);

  // Read back by another store on the same file.
  CSecretStore again(Path, false);
  for (const TOddEntry& e : OddEntries()) {
    ASSERT_EQ(again.Lookup(e.Key, &secret), SECRET_OK) << e.Key;
    EXPECT_EQ(secret, e.Key == "session:Studio" ? "replaced" : e.Secret) << e.Key;
  }
  EXPECT_EQ(again.Lookup("session:studio", &secret), SECRET_NOT_FOUND);  // keys are exact
  EXPECT_EQ(again.Lookup("peer:Piano ", &secret), SECRET_NOT_FOUND);

  ASSERT_EQ(again.Remove("peer:Piano"), SECRET_OK);
  ASSERT_EQ(again.Remove(std::string("nul\0key", 7)), SECRET_OK);
  EXPECT_EQ(again.Remove("never stored"), SECRET_OK);
  EXPECT_EQ(store.Lookup("peer:Piano", &secret), SECRET_NOT_FOUND);
  EXPECT_EQ(store.Lookup(std::string("nul\0key", 7), &secret), SECRET_NOT_FOUND);
  EXPECT_EQ(store.Lookup("nul", &secret), SECRET_NOT_FOUND);
  ASSERT_EQ(store.Lookup("", &secret), SECRET_OK);
  EXPECT_EQ(secret, "an empty key");

  // One line a secret after the format's line, nothing raw that would break
  // a line, and no temporary file left.
  const std::string text = ReadText(Path);
  EXPECT_EQ(text.rfind("orvalis-secrets 1\nsession:Studio\treplaced\n", 0), 0u) << text;
  EXPECT_NE(text.find("session:tab\\x09here\\x0Anew\\\\line\\x0D\t"
                      "back\\\\slash \\\\x41 \\x09\\x0A\\x01\\x1F\\x7F end\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  EXPECT_EQ(ListFolder(Dir), std::set<std::string>{SECRET_FILE_NAME});
}

TEST_F(SecretFile, FileIsPrivateWhateverTheUmask) {
  const mode_t saved = umask(0);
  CSecretStore store(Path, false);
  EXPECT_EQ(store.Store("peer:Piano", "one"), SECRET_OK);
  EXPECT_EQ(ModeOf(Path), 0600u);
  // A stale temporary file of an interrupted write, open to all, is not
  // reused as it is.
  WriteText(Path + ".tmp", "stale", 0666);
  EXPECT_EQ(store.Store("peer:Piano", "two"), SECRET_OK);
  umask(saved);
  EXPECT_EQ(ModeOf(Path), 0600u);
  EXPECT_EQ(ListFolder(Dir), std::set<std::string>{SECRET_FILE_NAME});
  std::string secret;
  ASSERT_EQ(store.Lookup("peer:Piano", &secret), SECRET_OK);
  EXPECT_EQ(secret, "two");
}

TEST_F(SecretFile, FileOthersCanReachIsRefused) {
  const std::string content = "orvalis-secrets 1\npeer:Piano\tvisible\n";
  const struct {
    mode_t mode;
    const char* shown;
  } modes[] = {{0640, "0640"}, {0604, "0604"}, {0620, "0620"},
               {0602, "0602"}, {0644, "0644"}, {0610, "0610"}};
  for (const auto& m : modes) {
    WriteText(Path, content, m.mode);
    CSecretStore store(Path, false);
    std::string secret = "left over";
    std::string why;
    EXPECT_EQ(store.Lookup("peer:Piano", &secret, &why), SECRET_UNSAFE_FILE) << m.shown;
    EXPECT_EQ(secret, "");
    EXPECT_EQ(why, Path + " can be read or changed by other users (mode " + m.shown +
                       "): its secrets are not used, and they may be known to others. Change "
                       "them, then remove the file or make it private (chmod 600)");
    // Nothing is written to it either: it stays as the user left it.
    EXPECT_EQ(store.Store("peer:Piano", "new", &why), SECRET_UNSAFE_FILE) << m.shown;
    EXPECT_EQ(store.Remove("peer:Piano", &why), SECRET_UNSAFE_FILE) << m.shown;
    EXPECT_EQ(ReadText(Path), content);
    EXPECT_EQ(ModeOf(Path), m.mode);
  }

  // Another user's file, a link and a folder are refused the same way.
  WriteText(Path, content);
  CSecretStore store(Path, false);
  std::string secret;
  std::string why;
  if (geteuid() == 0 && chown(Path.c_str(), 1, 1) == 0) {
    EXPECT_EQ(store.Lookup("peer:Piano", &secret, &why), SECRET_UNSAFE_FILE);
    EXPECT_EQ(why, Path + " belongs to another user");
  }
  std::filesystem::remove(Path);
  WriteText(Dir + "/real", content);
  ASSERT_EQ(symlink("real", Path.c_str()), 0);
  EXPECT_EQ(store.Lookup("peer:Piano", &secret, &why), SECRET_UNSAFE_FILE);
  EXPECT_EQ(why, Path + " is a symbolic link: not used");
  EXPECT_EQ(store.Store("peer:Piano", "new", &why), SECRET_UNSAFE_FILE);
  EXPECT_EQ(ReadText(Dir + "/real"), content);
  std::filesystem::remove(Path);
  ASSERT_EQ(mkdir(Path.c_str(), 0700), 0);
  EXPECT_EQ(store.Lookup("peer:Piano", &secret, &why), SECRET_UNSAFE_FILE);
  EXPECT_EQ(why, Path + " is not a regular file");
}

TEST_F(SecretFile, FileNotInItsFormatIsLeftAlone) {
  const struct {
    const char* text;
    int line;
  } cases[] = {
      {"", 1},
      {"orvalis-secrets 2\n", 1},
      {"orvalis-secrets 1", 1},
      {"orvalis-secrets 1\npeer:A\tone\nno tab here\n", 3},
      {"orvalis-secrets 1\npeer:A\tno newline at the end", 2},
      {"orvalis-secrets 1\npeer:A\tbad \\q escape\n", 2},
      {"orvalis-secrets 1\npeer:A\tshort \\x4\n", 2},
      {"orvalis-secrets 1\npeer:A\tnot hex \\xG0\n", 2},
      {"orvalis-secrets 1\npeer:A\ttrailing \\\n", 2},
      {"orvalis-secrets 1\npeer:A\ttwo\ttabs\n", 2},
      {"orvalis-secrets 1\npeer:A\tone\n\n", 3},
  };
  for (const auto& c : cases) {
    WriteText(Path, c.text);
    CSecretStore store(Path, false);
    std::string secret;
    std::string why;
    const std::string expected = "line " + std::to_string(c.line) + " of " + Path +
                                 " is not in the format of a secret file: the file is left as "
                                 "it is";
    EXPECT_EQ(store.Lookup("peer:A", &secret, &why), SECRET_FILE_ERROR) << c.text;
    EXPECT_EQ(why, expected) << c.text;
    EXPECT_EQ(store.Store("peer:B", "new", &why), SECRET_FILE_ERROR) << c.text;
    EXPECT_EQ(store.Remove("peer:A", &why), SECRET_FILE_ERROR) << c.text;
    EXPECT_EQ(ReadText(Path), c.text);
  }

  // Hand-written escapes in small letters read too.
  WriteText(Path, "orvalis-secrets 1\npeer:A\ta\\x0a\\x7fb\n");
  CSecretStore store(Path, false);
  std::string secret;
  ASSERT_EQ(store.Lookup("peer:A", &secret), SECRET_OK);
  EXPECT_EQ(secret,
            "a\n\x7F"
            "b");
}

// Sets an environment variable for the test's life (unset: value nullptr).
class CScopedEnv {
 public:
  CScopedEnv(const char* name, const char* value) : Name(name) {
    const char* old = getenv(name);
    Had = old != nullptr;
    if (Had) Old = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~CScopedEnv() {
    if (Had)
      setenv(Name.c_str(), Old.c_str(), 1);
    else
      unsetenv(Name.c_str());
  }
  CScopedEnv(const CScopedEnv&) = delete;
  CScopedEnv& operator=(const CScopedEnv&) = delete;

 private:
  std::string Name;
  std::string Old;
  bool Had = false;
};

TEST_F(SecretFile, WithoutASessionBusTheFileIsUsed) {
  const std::string noBus = "unix:path=" + Dir + "/no-bus";
  const struct {
    const char* address;
    const char* runtime;
  } cases[] = {
      {noBus.c_str(), nullptr},      // a bus that is not there
      {nullptr, nullptr},            // no bus named at all
      {nullptr, Dir.c_str()},        // a runtime folder without a bus socket
      {"", "/nonexistent-orv-dir"},  // empty: as if unset
  };
  for (const auto& c : cases) {
    CScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    CScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    CSecretStore store(Path);
    EXPECT_FALSE(store.UsesService());
    ASSERT_EQ(store.Store("session:Studio", "in the file"), SECRET_OK);
    EXPECT_EQ(ModeOf(Path), 0600u);
    std::string secret;
    ASSERT_EQ(CSecretStore(Path, false).Lookup("session:Studio", &secret), SECRET_OK);
    EXPECT_EQ(secret, "in the file");
    std::filesystem::remove(Path);
  }
}

bool ThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

// A private session bus (dbus-daemon with a configuration of its own that
// starts nothing on demand) and a secret service on it (gnome-keyring-daemon
// with a new keyring, unlocked), both stopped by process id.
class SecretService : public SecretFile {
 protected:
  void SetUp() override {
    SecretFile::SetUp();
    if (ThreadSanitizer())
      GTEST_SKIP() << "libsecret is not built with TSan, which then misreads its locks: the "
                   << "secret service is tested in the plain and ASan builds";
    for (const char* tool : {DBUS_DAEMON, KEYRING_DAEMON, SETPRIV})
      if (access(tool, X_OK) != 0)
        GTEST_SKIP() << tool
                     << " is not installed (packages dbus, gnome-keyring and util-linux): the "
                     << "secret service is not tested here";
    ASSERT_EQ(mkdir((Dir + "/run").c_str(), 0700), 0);
    WriteText(Dir + "/bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:path=" +
                  Dir +
                  "/run/bus</listen><auth>EXTERNAL</auth>"
                  "<policy context=\"default\"><allow send_destination=\"*\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // Both die with the test process, also when it ends without its
    // destructors (a sanitizer's halt).
    Bus.reset(
        new CChildProcess({SETPRIV, "--pdeathsig", "KILL", DBUS_DAEMON,
                           "--config-file=" + Dir + "/bus.conf", "--nofork", "--print-address"},
                          Dir + "/bus.log"));
    const std::string address = Bus->ReadLine(10000);
    ASSERT_FALSE(address.empty()) << "the private bus did not start: "
                                  << ReadText(Dir + "/bus.log");
    Env.emplace_back(new CScopedEnv("DBUS_SESSION_BUS_ADDRESS", address.c_str()));
    Env.emplace_back(new CScopedEnv("XDG_RUNTIME_DIR", (Dir + "/run").c_str()));
    Env.emplace_back(new CScopedEnv("XDG_DATA_HOME", (Dir + "/data").c_str()));
    Env.emplace_back(new CScopedEnv("HOME", Dir.c_str()));
    // --unlock reads the new keyring's password up to the end of its input.
    WriteText(Dir + "/password", "orv-test");
    Keyring.reset(
        new CChildProcess({"/bin/sh", "-c",
                           std::string("exec ") + SETPRIV + " --pdeathsig KILL " + KEYRING_DAEMON +
                               " --foreground --unlock --components=secrets <\"$0\"",
                           Dir + "/password"},
                          Dir + "/keyring.log"));
    // The library's shared bus connection must not end the test process
    // when the private bus stops.
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(shared, nullptr);
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    g_object_unref(shared);
    ASSERT_TRUE(WaitUntil([this] { return CSecretStore(Path + ".probe").UsesService(); }, 20000))
        << "the secret service did not come up: " << ReadText(Dir + "/keyring.log");
  }
  void TearDown() override {
    secret_service_disconnect();
    Keyring.reset();
    Bus.reset();
    Env.clear();
    SecretFile::TearDown();
  }

  static constexpr const char* DBUS_DAEMON = "/usr/bin/dbus-daemon";
  static constexpr const char* KEYRING_DAEMON = "/usr/bin/gnome-keyring-daemon";
  static constexpr const char* SETPRIV = "/usr/bin/setpriv";
  std::unique_ptr<CChildProcess> Bus;
  std::unique_ptr<CChildProcess> Keyring;
  std::vector<std::unique_ptr<CScopedEnv>> Env;
};

TEST_F(SecretService, SecretsLiveInTheServiceAndLeaveTheFile) {
  // A secret kept in the file while there was no service.
  ASSERT_EQ(CSecretStore(Path, false).Store("peer:Old", "from the file"), SECRET_OK);
  const std::string fileBefore = ReadText(Path);

  CSecretStore store(Path);
  ASSERT_TRUE(store.UsesService());
  std::string secret;
  std::string why;
  ASSERT_EQ(store.Lookup("peer:Old", &secret, &why), SECRET_OK) << why;
  EXPECT_EQ(secret, "from the file");

  for (const TOddEntry& e : OddEntries()) {
    if (e.Key.find('\0') != std::string::npos) continue;  // the bus carries text keys only
    ASSERT_EQ(store.Store(e.Key, e.Secret, &why), SECRET_OK) << e.Key << ": " << why;
  }
  EXPECT_EQ(ReadText(Path), fileBefore);  // new secrets do not go to the file
  CSecretStore again(Path);
  for (const TOddEntry& e : OddEntries()) {
    if (e.Key.find('\0') != std::string::npos) continue;
    ASSERT_EQ(again.Lookup(e.Key, &secret, &why), SECRET_OK) << e.Key << ": " << why;
    EXPECT_EQ(secret, e.Secret) << e.Key;
  }
  EXPECT_EQ(again.Lookup("session:studio", &secret), SECRET_NOT_FOUND);

  // Storing the file's secret moves it to the service.
  ASSERT_EQ(store.Store("peer:Old", "now in the service", &why), SECRET_OK) << why;
  EXPECT_EQ(CSecretStore(Path, false).Lookup("peer:Old", &secret), SECRET_NOT_FOUND);
  ASSERT_EQ(again.Lookup("peer:Old", &secret), SECRET_OK);
  EXPECT_EQ(secret, "now in the service");

  ASSERT_EQ(store.Remove("session:Studio", &why), SECRET_OK) << why;
  EXPECT_EQ(again.Lookup("session:Studio", &secret), SECRET_NOT_FOUND);
  EXPECT_EQ(store.Remove("never stored", &why), SECRET_OK) << why;

  // A key the bus cannot carry is refused, and named.
  EXPECT_EQ(store.Store("peer:\xFF", "x", &why), SECRET_SERVICE_ERROR);
  EXPECT_EQ(why, "the key \"peer:\xFF\" is not valid text");
}

}  // namespace
