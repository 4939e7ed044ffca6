// SPDX-License-Identifier: MIT
// Peers given by host name in the peer dialog, and a connection to a name
// that does not resolve.
#include "tests/gui/GuiTestSupport.h"

namespace {

class gui_HostName : public GuiTest {
 public:
  // Opens "+" under Directory, types the address field and clicks OK; the
  // dialog is expected to accept.
  void AddPeer(const char* name, const char* address, const char* port, bool listener = false) {
    wxTEST_DIALOG(Click(Frame->AddPeerButton),
                  ExpectDialog<AddRemotePeerDialog>([&](AddRemotePeerDialog* d) {
                    d->PeerNameText->SetValue(name);
                    d->IPAddressText->SetValue(address);
                    d->PeerPortText->SetValue(port);
                    d->ListenerCheck->SetValue(listener);
                    return ClickOK(d);
                  }));
  }
};

// The address field takes a dotted address or a host name; anything else,
// including dotted numbers that are no address, is refused as before.
TEST_F(gui_HostName, DialogTakesHostNamesAndRefusesJunk) {
  struct Case {
    const char* text;
    bool taken;
    uint32_t address;  // when taken
    const char* hostName;
  } cases[] = {
      {"10.0.0.1", true, 0x0A000001, ""},
      {"studio.local", true, 0, "studio.local"},
      {"Keys-2", true, 0, "Keys-2"},
      {"studio.local.", true, 0, "studio.local."},
      {"a_b.example.org", true, 0, "a_b.example.org"},
      // A label of 63 bytes is the longest.
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.local", true, 0,
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.local"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.local", false, 0, ""},
      {"10.0.0.256", false, 0, ""},
      {"255.255.255.255", false, 0, ""},
      {"1.2.3.4.5", false, 0, ""},
      {"", false, 0, ""},
      {"studio..local", false, 0, ""},
      {".studio", false, 0, ""},
      {"-studio.local", false, 0, ""},
      {"studio-.local", false, 0, ""},
      {"my studio", false, 0, ""},
      {"studio.local:5004", false, 0, ""},
  };
  StartWindow();
  int slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const wxString text = wxString::FromUTF8(c.text);
    if (!c.taken) {
      wxTEST_DIALOG(Click(Frame->AddPeerButton),
                    ExpectDialog<AddRemotePeerDialog>([&](AddRemotePeerDialog* d) {
                      d->PeerNameText->SetValue("Keys");
                      d->IPAddressText->SetValue(text);
                      d->PeerPortText->SetValue("5004");
                      EXPECT_EQ(ClickOK(d), 0) << "the dialog stays open";
                      EXPECT_EQ(d->IPAddressText->GetValue(), text);
                      return ClickCancel(d);
                    }),
                    ExpectBox("Invalid IP address", "Remote peer IP address", wxICON_ERROR));
      EXPECT_FALSE(RTEngine->Directory[slot].InUse);
      continue;
    }
    AddPeer("Keys", c.text, "5004");
    const TREMOTE_ENTRY& e = RTEngine->Directory[slot];
    ASSERT_TRUE(e.InUse);
    EXPECT_EQ(e.IPAddress, c.address);
    EXPECT_EQ(e.HostName, wxString(c.hostName));
    EXPECT_EQ(e.Port, 5004u);
    EXPECT_FALSE(e.Passive);
    slot++;
  }
}

// A named entry shows its name when edited; changing it to an address
// clears the name; a listener keeps its name: the one host it admits.
TEST_F(gui_HostName, EditingKeepsOrDropsTheHostName) {
  RTEngine->AddPeerEntry("Keys", 0, 5004, false);
  RTEngine->SetPeerHostName(0, "keys.local");
  StartWindow();
  RTEngine->ConfigurationChanged = false;
  wxTEST_DIALOG(DoubleClickRow(Frame->DirectoryListBox, 0),
                ExpectDialog<AddRemotePeerDialog>([](AddRemotePeerDialog* d) {
                  EXPECT_EQ(d->IPAddressText->GetValue(), "keys.local");
                  EXPECT_EQ(d->PeerPortText->GetValue(), "5004");
                  d->IPAddressText->SetValue("piano.local");
                  return ClickOK(d);
                }));
  EXPECT_EQ(RTEngine->Directory[0].HostName, "piano.local");
  EXPECT_TRUE(RTEngine->ConfigurationChanged);

  wxTEST_DIALOG(DoubleClickRow(Frame->DirectoryListBox, 0),
                ExpectDialog<AddRemotePeerDialog>([](AddRemotePeerDialog* d) {
                  EXPECT_EQ(d->IPAddressText->GetValue(), "piano.local");
                  d->IPAddressText->SetValue("10.0.0.7");
                  return ClickOK(d);
                }));
  EXPECT_EQ(RTEngine->Directory[0].HostName, "");
  EXPECT_EQ(RTEngine->Directory[0].IPAddress, 0x0A000007u);

  RTEngine->SetPeerHostName(0, "keys.local");
  wxTEST_DIALOG(DoubleClickRow(Frame->DirectoryListBox, 0),
                ExpectDialog<AddRemotePeerDialog>([](AddRemotePeerDialog* d) {
                  d->ListenerCheck->SetValue(true);
                  return ClickOK(d);
                }));
  EXPECT_TRUE(RTEngine->Directory[0].Passive);
  EXPECT_EQ(RTEngine->Directory[0].HostName, "keys.local");
  EXPECT_EQ(RTEngine->Directory[0].IPAddress, 0u);
  wxTEST_DIALOG(DoubleClickRow(Frame->DirectoryListBox, 0),
                ExpectDialog<AddRemotePeerDialog>([](AddRemotePeerDialog* d) {
                  EXPECT_EQ(d->IPAddressText->GetValue(), "keys.local");
                  EXPECT_TRUE(d->ListenerCheck->GetValue());
                  return ClickCancel(d);
                }));

  AddPeer("Laptop", "laptop.local", "", true);
  EXPECT_TRUE(RTEngine->Directory[1].Passive);
  EXPECT_EQ(RTEngine->Directory[1].HostName, "laptop.local");
  EXPECT_EQ(RTEngine->Directory[1].Port, 0u);
}

// A name that does not resolve: the session is connected all the same (the
// participant row shows the peer), and one box says the name is tried again.
TEST_F(gui_HostName, UnresolvedHostConnectsAndSaysSo) {
  DefineSession(0, "Studio", FindFreeUdpPort(true, true));
  RTEngine->AddPeerEntry("Keys", 0, 5004, false);
  RTEngine->SetPeerHostName(0, "no-such-host.invalid");
  StartWindow();
  EnableSession(0);
  SelectRow(Frame->DirectoryListBox, 0);
  wxTEST_DIALOG(Click(Frame->ConnectButton),
                ExpectBox("no-such-host.invalid could not be resolved.\nThe session keeps trying "
                          "and invites the peer as soon as the name resolves.",
                          "Session connect", wxICON_INFORMATION));
  EXPECT_TRUE(RTEngine->Sessions[0].Connected);
  EXPECT_EQ(RTEngine->Sessions[0].PeerIndex, 0);
  EXPECT_EQ(Cell(Frame->ParticipantsList, 0), "Keys");
}

// A stored session connected to a name that does not resolve starts without
// the "could not be started" box.
TEST_F(gui_HostName, UnresolvedStoredPeerIsNoStartFailure) {
  uint16_t port = FindFreeUdpPort(true, true);
  DefineSession(0, "Studio", port);
  RTEngine->Sessions[0].Enabled = true;
  RTEngine->Sessions[0].PeerIndex = 0;
  RTEngine->AddPeerEntry("Keys", 0, 5004, false);
  RTEngine->SetPeerHostName(0, "no-such-host.invalid");
  {
    RecordingHook noBox;
    StartWindow();
    RunFor(300);
    noBox.CheckUnmetExpectations();
  }
  EXPECT_TRUE(RTEngine->Sessions[0].Connected);
}

}  // namespace
