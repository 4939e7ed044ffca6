// SPDX-License-Identifier: MIT
// Host names the peer dialog takes, and look-ups that need no mDNS daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "discovery/Discovery.h"

TEST(HostNames, WhatIsAHostName) {
  const std::string label63(63, 'a');
  const std::string long254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
  struct {
    std::string Name;
    bool Valid;
  } cases[] = {
      {"studio.local", true},
      {"studio.local.", true},  // fully qualified
      {"Studio-2.example.org", true},
      {"keys", true},
      {"my_mac.local", true},       // underscores are common in mDNS names
      {"caf\xC3\xA9.local", true},  // UTF-8 names are mDNS names too
      {label63 + ".local", true},
      {std::string(64, 'a') + ".local", false},
      {long254.substr(0, 253), true},
      {long254, false},
      {"", false},
      {".", false},
      {"studio..local", false},
      {".studio", false},
      {"-studio.local", false},
      {"studio-.local", false},
      {"studio local", false},
      {"studio;rm -rf", false},
      {"a/b", false},
      {"studio:5004", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidHostName(c.Name), c.Valid) << "\"" << c.Name << "\"";
}

TEST(HostNames, ResolvedWithoutADaemon) {
  CDiscovery discovery;  // never started
  uint32_t address = 0;
  EXPECT_EQ(discovery.ResolveHost("192.168.1.20", 100, &address), RESOLVE_OK);
  EXPECT_EQ(address, 0xC0A80114u);
  EXPECT_EQ(discovery.ResolveHost("localhost", 2000, &address), RESOLVE_OK);
  EXPECT_EQ(address, 0x7F000001u);
  EXPECT_EQ(discovery.ResolveHost("studio;rm -rf", 2000, &address), RESOLVE_BAD_NAME);
  EXPECT_EQ(discovery.ResolveHost("", 2000, &address), RESOLVE_BAD_NAME);
  // The reserved ".invalid" never resolves; the answer comes within the time
  // given, whatever the system's resolver does.
  const auto start = std::chrono::steady_clock::now();
  const int result = discovery.ResolveHost("nothing-here.invalid", 1500, &address);
  EXPECT_TRUE(result == RESOLVE_NOT_FOUND || result == RESOLVE_TIMEOUT) << result;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(HostNames, ProductInstanceIdIsStableAndHidesTheMachineId) {
  CDiscovery a;
  CDiscovery b;
  EXPECT_EQ(a.ProductInstanceId(), b.ProductInstanceId());
  ASSERT_EQ(a.ProductInstanceId().size(), 16u);
  EXPECT_EQ(a.ProductInstanceId().find_first_not_of("0123456789abcdef"), std::string::npos);
  std::ifstream in("/etc/machine-id");
  std::string machine;
  std::getline(in, machine);
  if (!machine.empty()) {
    EXPECT_EQ(machine.find(a.ProductInstanceId()), std::string::npos);
  }
}
