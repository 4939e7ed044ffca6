// SPDX-License-Identifier: MIT
// The private mDNS fixture (tests/fixtures/avahi.sh run): its namespace, its
// daemon seen through the avahi tools, runs side by side, its end; and the
// reading of avahi-browse's output that the other mDNS tests rely on.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/mdns/MdnsTestUtil.h"

namespace {

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

std::string Wrapper() {
  return Env("ORV_SOURCE_DIR") + "/tests/fixtures/avahi.sh";
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Pids of the processes of this namespace whose name is in names.
std::set<int> ProcessesNamed(const std::set<std::string>& names) {
  std::set<int> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (struct dirent* e = readdir(proc)) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    if (names.count(ReadFirstLine("/proc/" + std::string(e->d_name) + "/comm")) != 0)
      pids.insert(pid);
  }
  closedir(proc);
  return pids;
}

}  // namespace

TEST(MdnsFixture, NamespaceHoldsOnlyItsOwnInterfacesAndDaemons) {
  std::string out;
  ASSERT_EQ(RunCapture({"ip", "-o", "link", "show"}, &out), 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // "2: d1@d0: <BROADCAST,..."
    size_t start = line.find(": ") + 2;
    names.insert(line.substr(start, line.find_first_of("@:", start) - start));
  }
  EXPECT_EQ(names, (std::set<std::string>{"lo", "d0", "d1"})) << out;
  ASSERT_EQ(RunCapture({"ip", "-o", "-4", "addr", "show", "dev", "d0"}, &out), 0) << out;
  EXPECT_NE(out.find("inet 10.99.0.1/24"), std::string::npos) << out;

  EXPECT_EQ(Env("ORV_MDNS_ADDRESS"), "10.99.0.1");
  EXPECT_EQ(Env("ORV_MDNS_HOST"), "orvtest.local");
  // The private bus, not the machine's.
  EXPECT_EQ(Env("DBUS_SYSTEM_BUS_ADDRESS").rfind("unix:path=/run/avahi-daemon/orv.", 0), 0u)
      << Env("DBUS_SYSTEM_BUS_ADDRESS");
  // The daemon's pid file is in the private /run/avahi-daemon.
  std::string pid = ReadFirstLine("/run/avahi-daemon/pid");
  EXPECT_EQ(ReadFirstLine("/proc/" + pid + "/comm"), "avahi-daemon") << "pid file: " << pid;
  ASSERT_EQ(RunCapture({"avahi-resolve", "-4", "-n", "orvtest.local"}, &out), 0) << out;
  EXPECT_NE(out.find("10.99.0.1"), std::string::npos) << out;
}

TEST(MdnsFixture, PublishedServiceIsBrowsedResolvedAndWithdrawn) {
  CTestProcess publisher({"avahi-publish", "-s", "Studio", "_apple-midi._udp", "5004"});
  ASSERT_GT(publisher.Pid(), 0);
  TMDNS_RECORD r;
  ASSERT_TRUE(WaitForMdns("_apple-midi._udp", "Studio", 10000, &r));
  EXPECT_EQ(r.Interface, "d0");
  EXPECT_EQ(r.Protocol, "IPv4");
  EXPECT_EQ(r.Type, "_apple-midi._udp");
  EXPECT_EQ(r.Domain, "local");
  EXPECT_EQ(r.Host, "orvtest.local");
  EXPECT_EQ(r.Address, "10.99.0.1");
  EXPECT_EQ(r.Port, 5004);

  publisher.Stop();
  for (const TMDNS_RECORD& gone : BrowseMdns("_apple-midi._udp", 1500))
    EXPECT_NE(gone.Name, "Studio") << "still there after its publisher stopped";
}

TEST(MdnsFixture, TxtStringsComeThrough) {
  CTestProcess publisher({"avahi-publish", "-s", "Keys NM2", "_midi2._udp", "5673",
                          "UMPEndpointName=Keys", "ProductInstanceId=1"});
  TMDNS_RECORD r;
  ASSERT_TRUE(WaitForMdns("_midi2._udp", "Keys NM2", 10000, &r));
  EXPECT_EQ(r.Port, 5673);
  std::string value;
  ASSERT_TRUE(TxtValue(r, "UMPEndpointName", &value));
  EXPECT_EQ(value, "Keys");
  ASSERT_TRUE(TxtValue(r, "ProductInstanceId", &value));
  EXPECT_EQ(value, "1");
  EXPECT_FALSE(TxtValue(r, "UMPEndpoint", &value));
}

TEST(MdnsFixture, BrowseLinesAreUnescaped) {
  // As avahi-browse -rpk prints them; names escape blanks, ';', '.', '\' and
  // non-ASCII bytes, TXT strings are quoted and may hold ';'.
  TMDNS_RECORD r;
  ASSERT_TRUE(ParseBrowseLine(
      "=;d0;IPv4;Keys\\032NM2\\059a\\.b\\\\c\\032\\195\\169;_midi2._udp;local;orvtest.local;"
      "10.99.0.1;5673;\"q=\\\"x\\\" \\\\y;z\" \"ProductInstanceId=1\" \"UMPEndpointName=Keys\"",
      &r));
  EXPECT_EQ(r.Name, "Keys NM2;a.b\\c \xC3\xA9");
  EXPECT_EQ(r.Port, 5673);
  EXPECT_EQ(r.Txt, (std::vector<std::string>{"q=\"x\" \\y;z", "ProductInstanceId=1",
                                             "UMPEndpointName=Keys"}));
  ASSERT_TRUE(
      ParseBrowseLine("=;d0;IPv4;Studio;_apple-midi._udp;local;orvtest.local;10.99.0.1;5004;", &r));
  EXPECT_EQ(r.Name, "Studio");
  EXPECT_TRUE(r.Txt.empty());
  for (const char* other :
       {"+;d0;IPv4;Studio;_apple-midi._udp;local", "-;d0;IPv4;Studio;_apple-midi._udp;local",
        "=;d0;IPv4;Studio;_apple-midi._udp;local;orvtest.local", ""})
    EXPECT_FALSE(ParseBrowseLine(other, &r)) << other;
}

TEST(MdnsFixture, RunsSideBySideDoNotSeeEachOther) {
  const std::string mine = "Outer " + std::to_string(getpid());
  CTestProcess publisher({"avahi-publish", "-s", mine, "_apple-midi._udp", "5004"});
  TMDNS_RECORD r;
  ASSERT_TRUE(WaitForMdns("_apple-midi._udp", mine, 10000, &r));

  // A second fixture started from here: its own network, daemon and
  // /run/avahi-daemon. It sees its own service and not this one.
  std::string out;
  int status = RunCapture({Wrapper(), "run", "sh", "-c",
                           "avahi-publish -s Inner _apple-midi._udp 5006 >/dev/null 2>&1 & "
                           "timeout 3 avahi-browse -rpk _apple-midi._udp; exit 0"},
                          &out, 60000);
  ASSERT_EQ(status, 0) << out;
  std::set<std::string> seen;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (ParseBrowseLine(line, &r)) seen.insert(r.Name);
  EXPECT_EQ(seen, std::set<std::string>{"Inner"}) << out;

  // This fixture's daemon was not disturbed by the other one.
  EXPECT_EQ(ReadFirstLine("/proc/" + ReadFirstLine("/run/avahi-daemon/pid") + "/comm"),
            "avahi-daemon");
  std::vector<TMDNS_RECORD> here = BrowseMdns("_apple-midi._udp", 1500);
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0].Name, mine);
}

TEST(MdnsFixture, GivesTheCommandsExitStatus) {
  std::string out;
  EXPECT_EQ(RunCapture({Wrapper(), "run", "sh", "-c", "exit 7"}, &out, 60000), 7) << out;
  EXPECT_EQ(RunCapture({Wrapper(), "run-nodaemon", "true"}, &out, 60000), 0) << out;
  EXPECT_EQ(RunCapture({Wrapper(), "run", "sh", "-c", "kill -9 $$"}, &out, 60000), 128 + 9) << out;
  EXPECT_EQ(RunCapture({Wrapper(), "bogus", "true"}, &out, 60000), 2) << out;
}

TEST(MdnsFixture, EverythingEndsWhenTheRunIsKilled) {
  // ctest ends a test that runs too long with KILL, to the wrapper alone.
  const std::set<std::string> names = {"avahi-daemon", "dbus-daemon", "sleep"};
  for (int sig : {SIGKILL, SIGTERM, SIGINT}) {
    const std::set<int> before = ProcessesNamed(names);
    pid_t run = StartProcess({Wrapper(), "run", "sleep", "600"});
    ASSERT_GT(run, 0);
    // Up when its daemons and the command run.
    bool up = false;
    for (int i = 0; i < 300 && !up; i++) {
      up = ProcessesNamed(names).size() == before.size() + 3;
      if (!up) usleep(100000);
    }
    ASSERT_TRUE(up) << "signal " << sig;
    kill(run, sig);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; i++) {
      gone = ProcessesNamed(names) == before;
      if (!gone) usleep(100000);
    }
    EXPECT_TRUE(gone) << "signal " << sig;
    StopProcess(run, 5000);
  }
}
