// SPDX-License-Identifier: MIT
// tests/fixtures/avahi.sh run-nodaemon: the private namespace and system bus
// without avahi-daemon.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/mdns/MdnsTestUtil.h"

// Checks the fixture's mode without the daemon from inside it: the bus lists its names with no
// Avahi name among them, avahi-browse exits nonzero and there is no pid file, while d0 still has
// its address.
TEST(MdnsNoDaemon, TheBusAnswersAndNoDaemonIsOnIt) {
  std::string out;
  ASSERT_EQ(RunCapture({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"},
                       &out),
            0)
      << out;
  EXPECT_EQ(out.find("org.freedesktop.Avahi"), std::string::npos) << out;
  // RunCapture clears out first, so the text shown on failure is this command's alone.
  EXPECT_NE(RunCapture({"avahi-browse", "-rpkt", "_apple-midi._udp"}, &out), 0) << out;
  struct stat st;
  EXPECT_NE(stat("/run/avahi-daemon/pid", &st), 0);

  ASSERT_EQ(RunCapture({"ip", "-o", "-4", "addr", "show", "dev", "d0"}, &out), 0) << out;
  EXPECT_NE(out.find("inet 10.99.0.1/24"), std::string::npos) << out;
}
