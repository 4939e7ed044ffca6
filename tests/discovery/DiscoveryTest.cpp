// SPDX-License-Identifier: MIT
// The DNS-SD object against a real mDNS daemon in the private namespace
// (tests/fixtures/avahi.sh): what it advertises as the avahi tools see it,
// what it finds of services they publish, name conflicts, and host names.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "discovery/Discovery.h"
#include "tests/common/TestUtil.h"
#include "tests/mdns/MdnsTestUtil.h"

namespace {

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

std::vector<TFOUND_PEER> Found(const CDiscovery& d) {
  std::vector<TFOUND_PEER> peers(MAX_FOUND_PEERS);
  peers.resize(static_cast<size_t>(d.FoundPeers(peers.data(), MAX_FOUND_PEERS)));
  return peers;
}

const TFOUND_PEER* FindPeer(const std::vector<TFOUND_PEER>& peers, const std::string& name) {
  for (const TFOUND_PEER& p : peers) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

bool GoneFromBrowse(const std::string& type, const std::string& name, int timeoutMs) {
  return WaitUntil(
      [&] {
        for (const TMDNS_RECORD& r : BrowseMdns(type, 1500)) {
          if (r.Name == name) return false;
        }
        return true;
      },
      timeoutMs);
}

// How many services of type the daemon knows whose instance name starts
// with prefix, resolved or not (avahi-browse without resolving).
int Browsed(const std::string& type, const std::string& prefix) {
  std::string output;
  RunCapture({"avahi-browse", "-p", "-t", type}, &output);
  int count = 0;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    if (line.rfind("+;", 0) == 0 && line.find(";" + prefix) != std::string::npos) count++;
    start = end + 1;
  }
  return count;
}

// The names listed, checked every 200 ms for durationMs; false as soon as
// the list is anything but names.
bool ListsOnly(const CDiscovery& d, const std::vector<std::string>& names, int durationMs) {
  const bool changed = !WaitUntil(
      [&] {
        std::vector<TFOUND_PEER> peers = Found(d);
        if (peers.size() != names.size()) return true;
        for (const std::string& name : names) {
          if (FindPeer(peers, name) == nullptr) return true;
        }
        return false;
      },
      durationMs);
  return changed;
}

class Discovery : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(D.Start());
    ASSERT_TRUE(WaitUntil([&] { return D.Available(); }, 5000));
  }
  CDiscovery D;
};

}  // namespace

TEST_F(Discovery, AdvertisesBothTypesWithTheirPortsAndTxt) {
  ASSERT_EQ(D.Advertise(0, "Studio A", DISCOVERY_MODE_RTPMIDI, 5004, "ignored"), 0);
  ASSERT_EQ(D.Advertise(3, "Keys NM2", DISCOVERY_MODE_NETUMP, 5673, "Keys"), 0);
  TMDNS_RECORD rtp;
  ASSERT_TRUE(WaitForMdns("_apple-midi._udp", "Studio A", 10000, &rtp));
  EXPECT_EQ(rtp.Port, 5004);
  EXPECT_EQ(rtp.Address, "10.99.0.1");
  EXPECT_TRUE(rtp.Txt.empty());
  TMDNS_RECORD ump;
  ASSERT_TRUE(WaitForMdns("_midi2._udp", "Keys NM2", 10000, &ump));
  EXPECT_EQ(ump.Port, 5673);
  std::string value;
  EXPECT_TRUE(TxtValue(ump, "UMPEndpointName", &value));
  EXPECT_EQ(value, "Keys");
  EXPECT_TRUE(TxtValue(ump, "ProductInstanceId", &value));
  EXPECT_EQ(value, D.ProductInstanceId());
  EXPECT_TRUE(WaitUntil([&] { return D.AdvertisedName(0) == "Studio A"; }, 5000));
  EXPECT_EQ(D.AdvertisedName(3), "Keys NM2");
  EXPECT_EQ(D.AdvertisedName(1), "");

  // Our own services are not peers.
  EXPECT_TRUE(Found(D).empty());

  D.Withdraw(0);
  EXPECT_EQ(D.AdvertisedName(0), "");
  EXPECT_TRUE(GoneFromBrowse("_apple-midi._udp", "Studio A", 10000));
  // Stopping withdraws the rest.
  D.Stop();
  EXPECT_FALSE(D.Available());
  EXPECT_TRUE(GoneFromBrowse("_midi2._udp", "Keys NM2", 10000));
}

TEST_F(Discovery, ANameInUseGivesTheDaemonsAlternative) {
  CTestProcess other({"avahi-publish", "-s", "Studio", "_apple-midi._udp", "6000"});
  TMDNS_RECORD record;
  ASSERT_TRUE(WaitForMdns("_apple-midi._udp", "Studio", 10000, &record));
  ASSERT_EQ(D.Advertise(2, "Studio", DISCOVERY_MODE_RTPMIDI, 5010, ""), 0);
  ASSERT_TRUE(WaitUntil([&] { return !D.AdvertisedName(2).empty(); }, 10000));
  EXPECT_EQ(D.AdvertisedName(2), "Studio #2");
  ASSERT_TRUE(WaitForMdns("_apple-midi._udp", "Studio #2", 10000, &record));
  EXPECT_EQ(record.Port, 5010);
}

TEST_F(Discovery, LongNamesAreCutAtACharacterBoundary) {
  // 31 two-byte characters and one more: 64 bytes, one over a label.
  std::string name;
  for (int i = 0; i < 32; i++) name += "\xC3\xA9";
  ASSERT_EQ(D.Advertise(1, name, DISCOVERY_MODE_RTPMIDI, 5020, ""), 0);
  ASSERT_TRUE(WaitUntil([&] { return !D.AdvertisedName(1).empty(); }, 10000));
  EXPECT_EQ(D.AdvertisedName(1), name.substr(0, 62));
}

TEST_F(Discovery, FindsPublishedPeersAndLosesThemWhenWithdrawn) {
  CTestProcess rtp({"avahi-publish", "-s", "Studio", "_apple-midi._udp", "5004"});
  CTestProcess ump({"avahi-publish", "-s", "Keys NM2", "_midi2._udp", "5673",
                    "UMPEndpointName=Keys", "ProductInstanceId=1"});
  // Another type is none of ours.
  CTestProcess web({"avahi-publish", "-s", "Web", "_http._tcp", "80"});
  // Services the tests before withdrew stay in the daemon's cache for a
  // second and may be listed until then.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::vector<TFOUND_PEER> peers = Found(D);
        return peers.size() == 2 && FindPeer(peers, "Studio") && FindPeer(peers, "Keys NM2");
      },
      10000))
      << Found(D).size();
  const uint32_t before = D.Generation();
  std::vector<TFOUND_PEER> peers = Found(D);
  const TFOUND_PEER* studio = FindPeer(peers, "Studio");
  ASSERT_NE(studio, nullptr);
  EXPECT_EQ(studio->Mode, DISCOVERY_MODE_RTPMIDI);
  EXPECT_EQ(studio->Port, 5004u);
  EXPECT_EQ(studio->IPAddress, 0x0A630001u);
  EXPECT_EQ(studio->HostName, Env("ORV_MDNS_HOST"));
  const TFOUND_PEER* keys = FindPeer(peers, "Keys NM2");
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->Mode, DISCOVERY_MODE_NETUMP);
  EXPECT_EQ(keys->Port, 5673u);
  EXPECT_EQ(keys->EndpointName, "Keys");
  EXPECT_EQ(keys->ProductInstanceId, "1");

  rtp.Stop();
  ASSERT_TRUE(WaitUntil([&] { return FindPeer(Found(D), "Studio") == nullptr; }, 10000));
  EXPECT_NE(D.Generation(), before);
  EXPECT_NE(FindPeer(Found(D), "Keys NM2"), nullptr);
}

TEST_F(Discovery, ResolvesHostNamesThroughTheDaemon) {
  uint32_t address = 0;
  EXPECT_EQ(D.ResolveHost(Env("ORV_MDNS_HOST"), 5000, &address), RESOLVE_OK);
  EXPECT_EQ(address, 0x0A630001u);
  CTestProcess host({"avahi-publish", "-a", "-R", "studio.local", "10.99.0.7"});
  ASSERT_TRUE(WaitUntil([&] { return D.ResolveHost("studio.local", 2000, &address) == RESOLVE_OK; },
                        10000));
  EXPECT_EQ(address, 0x0A630007u);
  EXPECT_EQ(D.ResolveHost("STUDIO.local.", 2000, &address), RESOLVE_OK);
  const int missing = D.ResolveHost("nobody.local", 1500, &address);
  EXPECT_TRUE(missing == RESOLVE_NOT_FOUND || missing == RESOLVE_TIMEOUT) << missing;
}

// Services whose host has no address never resolve: more of them than the
// found list, the pending table and the resolvers in flight hold together
// are on the network before the good peers appear. The good peers are
// listed, also while the others fail and are tried again; the others never
// are.
TEST_F(Discovery, AFloodOfUnresolvableServicesLeavesRoomForGoodPeers) {
  constexpr int Flood = MAX_FOUND_PEERS + MAX_PENDING_SERVICES + MAX_RESOLVERS_IN_FLIGHT;
  std::vector<std::unique_ptr<CTestProcess>> flood;
  for (int i = 0; i < Flood; i++) {
    flood.push_back(std::make_unique<CTestProcess>(std::vector<std::string>{
        "avahi-publish", "-s", "-H", "nowhere.local", "Ghost-" + std::to_string(i),
        DISCOVERY_TYPE_RTPMIDI, std::to_string(6000 + i)}));
  }
  ASSERT_TRUE(WaitUntil([&] { return Browsed(DISCOVERY_TYPE_RTPMIDI, "Ghost-") == Flood; }, 30000));
  EXPECT_TRUE(Found(D).empty());

  CTestProcess studio({"avahi-publish", "-s", "Studio", DISCOVERY_TYPE_RTPMIDI, "5004"});
  ASSERT_TRUE(WaitUntil([&] { return FindPeer(Found(D), "Studio") != nullptr; }, 30000));
  const TFOUND_PEER peer = *FindPeer(Found(D), "Studio");
  EXPECT_EQ(peer.IPAddress, 0x0A630001u);
  EXPECT_EQ(peer.Port, 5004u);
  // Past the time the first resolvers of the flood fail and are given up.
  EXPECT_TRUE(ListsOnly(D, {"Studio"}, RESOLVE_GIVE_UP_MS + 2000));

  CTestProcess keys({"avahi-publish", "-s", "Keys NM2", DISCOVERY_TYPE_NETUMP, "5673"});
  ASSERT_TRUE(WaitUntil([&] { return FindPeer(Found(D), "Keys NM2") != nullptr; }, 30000));
  EXPECT_TRUE(ListsOnly(D, {"Studio", "Keys NM2"}, 2000));
}

// A peer is listed only while its address is known: its host's address
// appears after the service, goes, and comes back elsewhere.
TEST_F(Discovery, APeerIsListedOnlyWhileItsAddressIsKnown) {
  CTestProcess service(
      {"avahi-publish", "-s", "-H", "studio.local", "Studio", DISCOVERY_TYPE_RTPMIDI, "5004"});
  ASSERT_TRUE(WaitUntil([&] { return Browsed(DISCOVERY_TYPE_RTPMIDI, "Studio") == 1; }, 10000));
  EXPECT_TRUE(ListsOnly(D, {}, 1000));

  auto addressIs = [&](uint32_t address) {
    const std::vector<TFOUND_PEER> peers = Found(D);
    const TFOUND_PEER* p = FindPeer(peers, "Studio");
    return p != nullptr && p->IPAddress == address && p->HostName == "studio.local";
  };
  {
    CTestProcess host({"avahi-publish", "-a", "-R", "studio.local", "10.99.0.7"});
    ASSERT_TRUE(WaitUntil([&] { return addressIs(0x0A630007u); }, 30000));
  }
  ASSERT_TRUE(WaitUntil([&] { return Found(D).empty(); }, 30000));
  EXPECT_EQ(Browsed(DISCOVERY_TYPE_RTPMIDI, "Studio"), 1);

  CTestProcess moved({"avahi-publish", "-a", "-R", "studio.local", "10.99.0.8"});
  EXPECT_TRUE(WaitUntil([&] { return addressIs(0x0A630008u); }, 30000));
}
