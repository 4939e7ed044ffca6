// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "engine/RTEngine.h"
#include "tests/common/TestUtil.h"

TEST(EngineTables, NewEngineDefaults) {
  CRTEngine e;
  for (int k = 0; k < MAX_SESSION_SLOTS; k++) {
    EXPECT_FALSE(e.Sessions[k].InUse);
    EXPECT_EQ(e.Sessions[k].LocalPort, 5004u + 2u * k);
    EXPECT_EQ(e.Sessions[k].PeerIndex, -1);
    EXPECT_FALSE(e.Sessions[k].Connected);
  }
  for (int k = 0; k < MAX_DIRECTORY_SLOTS; k++) EXPECT_FALSE(e.Directory[k].InUse);
  EXPECT_FALSE(e.ConfigurationChanged);
  EXPECT_EQ(e.TimerThread, nullptr);
}

TEST(EngineTables, AddSessionChecks) {
  struct Case {
    const char* name;
    uint32_t port;
    int expected;
  } cases[] = {
      {"A", 65335, ENGINE_OK},
      {"B", 65336, ENGINE_INVALID_SESSION},
      {"C", 0, ENGINE_INVALID_SESSION},
      {"", 5004, ENGINE_INVALID_SESSION},
      {"D", 1, ENGINE_OK},
  };
  for (const Case& c : cases) {
    CRTEngine e;
    EXPECT_EQ(e.AddSession(c.name, "dns", c.port, 0), c.expected) << c.name << " " << c.port;
    EXPECT_EQ(e.ConfigurationChanged.load(), c.expected == 0);
    EXPECT_EQ(e.Sessions[0].InUse, c.expected == 0);
  }
}

TEST(EngineTables, FullTableAndLowestFreeSlot) {
  CRTEngine e;
  for (int i = 0; i < MAX_SESSION_SLOTS; i++)
    ASSERT_EQ(e.AddSession(wxString::Format("S%d", i), "", 6000 + 2 * i, 1), 0);
  EXPECT_EQ(e.AddSession("X", "", 7000, 0), ENGINE_SESSIONS_FULL);
  EXPECT_EQ(e.AddSession("", "", 7000, 0),
            ENGINE_INVALID_SESSION);  // name checked before the table
  EXPECT_EQ(e.AddSession("X", "", 0, 0), ENGINE_INVALID_SESSION);

  EXPECT_EQ(e.DeleteSession(3), 0);
  EXPECT_FALSE(e.Sessions[3].InUse);
  EXPECT_EQ(e.Sessions[3].LocalPort, 0u);
  EXPECT_TRUE(e.Sessions[3].SessionName.IsEmpty());
  EXPECT_EQ(e.Sessions[3].Mode, 1u);  // mode kept
  EXPECT_EQ(e.AddSession("New", "dns", 9000, 0), 0);
  EXPECT_TRUE(e.Sessions[3].InUse);
  EXPECT_EQ(e.Sessions[3].SessionName, "New");
  EXPECT_EQ(e.Sessions[3].LocalPort, 9000u);
  EXPECT_EQ(e.Sessions[3].PeerIndex, -1);
}

TEST(EngineTables, DuplicatesAreAcceptedHere) {
  CRTEngine e;
  EXPECT_EQ(e.AddSession("Same", "", 5004, 0), 0);
  EXPECT_EQ(e.AddSession("Same", "", 5004, 0), 0);
  EXPECT_EQ(e.GetSessionIndexFromName("Same"), 0);
  EXPECT_EQ(e.GetSessionIndexFromName("same"), -1);  // case-sensitive
  EXPECT_EQ(e.DeleteSession(0), 0);
  EXPECT_EQ(e.GetSessionIndexFromName("Same"), 1);
}

TEST(EngineTables, DeleteAndUpdateSessionRules) {
  CRTEngine e;
  EXPECT_EQ(e.DeleteSession(-1), ENGINE_NO_SUCH_SESSION);
  EXPECT_EQ(e.DeleteSession(16), ENGINE_NO_SUCH_SESSION);
  EXPECT_FALSE(e.ConfigurationChanged);
  EXPECT_EQ(e.DeleteSession(5), 0);  // an empty slot is cleared too
  EXPECT_TRUE(e.ConfigurationChanged);
  EXPECT_EQ(e.Sessions[5].LocalPort, 0u);

  ASSERT_EQ(e.AddSession("A", "a.local", 5004, 0), 0);
  e.ConfigurationChanged = false;
  e.UpdateSessionConfiguration(0, 7, "B", "b.local", 70000);  // not checked
  EXPECT_EQ(e.Sessions[0].Mode, 7u);
  EXPECT_EQ(e.Sessions[0].SessionName, "B");
  EXPECT_EQ(e.Sessions[0].DNSName, "b.local");
  EXPECT_EQ(e.Sessions[0].LocalPort, 70000u);
  EXPECT_TRUE(e.ConfigurationChanged);

  e.ConfigurationChanged = false;
  e.UpdateSessionConfiguration(16, 0, "C", "", 1);
  e.UpdateSessionConfiguration(-1, 0, "C", "", 1);
  EXPECT_FALSE(e.ConfigurationChanged);

  // An enabled session is neither deleted nor updated.
  e.Sessions[0].Enabled = true;
  EXPECT_EQ(e.DeleteSession(0), ENGINE_SESSION_ENABLED);
  e.UpdateSessionConfiguration(0, 0, "C", "", 1);
  EXPECT_EQ(e.Sessions[0].SessionName, "B");
  EXPECT_TRUE(e.Sessions[0].InUse);
  EXPECT_FALSE(e.ConfigurationChanged);
  e.Sessions[0].Enabled = false;
}

TEST(EngineTables, Directory) {
  CRTEngine e;
  for (int i = 0; i < MAX_DIRECTORY_SLOTS; i++)
    ASSERT_EQ(e.AddPeerEntry(wxString::Format("P%d", i), 0x7F000001, 5004, i % 2), 0);
  EXPECT_EQ(e.AddPeerEntry("33rd", 0x7F000001, 5004, false), ENGINE_DIRECTORY_FULL);

  EXPECT_EQ(e.DeletePeerEntry(-1), ENGINE_NO_SUCH_PEER);
  EXPECT_EQ(e.DeletePeerEntry(32), ENGINE_NO_SUCH_PEER);
  e.ConfigurationChanged = false;
  EXPECT_EQ(e.DeletePeerEntry(7), 0);
  EXPECT_FALSE(e.Directory[7].InUse);
  EXPECT_TRUE(e.Directory[7].Name.IsEmpty());
  EXPECT_EQ(e.Directory[7].IPAddress, 0u);
  EXPECT_EQ(e.Directory[7].Port, 0u);
  EXPECT_TRUE(e.Directory[7].Passive);  // kept
  EXPECT_TRUE(e.ConfigurationChanged);
  EXPECT_EQ(e.AddPeerEntry("again", 0x0A000001, 6000, false), 0);
  EXPECT_TRUE(e.Directory[7].InUse);
  EXPECT_EQ(e.Directory[7].Name, "again");

  e.ConfigurationChanged = false;
  e.UpdatePeerConfiguration(32, "x", 1, 2, true);
  EXPECT_FALSE(e.ConfigurationChanged);
  e.UpdatePeerConfiguration(0, "renamed", 0x0A000002, 7000, true);
  EXPECT_EQ(e.Directory[0].Name, "renamed");
  EXPECT_EQ(e.Directory[0].IPAddress, 0x0A000002u);
  EXPECT_EQ(e.Directory[0].Port, 7000u);
  EXPECT_TRUE(e.Directory[0].Passive);
  EXPECT_TRUE(e.ConfigurationChanged);

  // Deleting an empty slot still succeeds and marks the change.
  CRTEngine f;
  EXPECT_EQ(f.DeletePeerEntry(31), 0);
  EXPECT_TRUE(f.ConfigurationChanged);
}

// A quirk kept on purpose: DeletePeerEntry releases only the sessions
// connected to the peer. A session that merely refers to it (stored with it
// in config.xml, or enabled while the peer could not be reached) keeps the
// deleted entry's index in PeerIndex, and enabling it later connects it to
// whatever entry then holds that index.
TEST(EngineTables, DeletePeerKeepsReferenceOfUnconnectedSession) {
  CRTEngine e;
  ASSERT_EQ(e.AddPeerEntry("P", 0x7F000001, 5004, false), 0);
  ASSERT_EQ(e.AddSession("A", "", FindFreeUdpPort(), 0), 0);
  e.Sessions[0].PeerIndex = 0;  // refers to the peer, not connected
  EXPECT_EQ(e.DeletePeerEntry(0), 0);
  EXPECT_EQ(e.Sessions[0].PeerIndex, 0);
  // What enabling does with the stored peer: nothing while the slot is free,
  // the next peer added in it once there is one.
  EXPECT_EQ(e.CreateAllRTPHandlers(0), ENGINE_NO_SUCH_PEER);
  ASSERT_EQ(e.AddPeerEntry("Q", 0x7F000001, FindFreeUdpPort(), false), 0);
  EXPECT_EQ(e.CreateAllRTPHandlers(0), 0);
  EXPECT_TRUE(e.Sessions[0].Connected);
  EXPECT_EQ(e.Sessions[0].PeerIndex, 0);
  EXPECT_EQ(e.DisconnectSessionFromPeer(0), 0);
}
