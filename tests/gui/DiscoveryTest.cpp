// SPDX-License-Identifier: MIT
// "On the network", "Published as" and found peers added to the directory,
// against a real avahi-daemon: every test process runs inside
// tests/fixtures/avahi.sh (its own network namespace, daemon and bus; the
// namespace's address is ORV_MDNS_ADDRESS). Also the README's picture of
// the window with found peers, written to ORV_SCREENSHOT_DIR.
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "tests/gui/GuiTestSupport.h"
#include "tests/mdns/MdnsTestUtil.h"

#include <wx/filename.h>
#include <wx/utils.h>

namespace {

// The namespace's address in host byte order.
uint32_t NamespaceAddress() {
  const char* text = getenv("ORV_MDNS_ADDRESS");
  in_addr a;
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return 0;
  return ntohl(a.s_addr);
}

std::string NamespaceAddressText() {
  const char* text = getenv("ORV_MDNS_ADDRESS");
  return text != nullptr ? text : "";
}

class gui_Discovery : public GuiTest {
 protected:
  // The engine of GuiTest with a started discovery, as the application
  // sets them up.
  void SetUp() override {
    GuiTest::SetUp();
    ASSERT_NE(NamespaceAddress(), 0u) << "not inside tests/fixtures/avahi.sh";
    NetDiscovery = new CDiscovery();
    ASSERT_TRUE(NetDiscovery->Start());
    ASSERT_TRUE(RunUntil([] { return NetDiscovery->Available(); }, 5000));
    RTEngine->SetDiscovery(NetDiscovery);
  }
  // The engine goes first, then the discovery, as on exit.
  void TearDown() override {
    GuiTest::TearDown();
    delete NetDiscovery;
    NetDiscovery = nullptr;
  }

 public:
  // Row of the found peer called name, wxNOT_FOUND when it is not listed.
  long FoundRow(const wxString& name) {
    for (long row = 0; row < Frame->FoundList->GetItemCount(); row++)
      if (Frame->FoundList->GetItemText(row, 0) == name) return row;
    return wxNOT_FOUND;
  }
  bool WaitListed(const wxString& name, bool listed) {
    return RunUntil([&] { return (FoundRow(name) != wxNOT_FOUND) == listed; }, 10000);
  }
  long SelectedFound() {
    return Frame->FoundList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  }
  // Publishes a service with avahi-publish (stopped by pid when the object
  // goes).
  static std::vector<std::string> Publish(const std::string& name, const std::string& type,
                                          int port) {
    return {"avahi-publish", "-s", name, type, std::to_string(port)};
  }
};

// Services published on the network are listed with their address, port
// and protocol, and go when withdrawn; the selected one stays selected
// while it is listed. The "unavailable" line is not shown.
TEST_F(gui_Discovery, FoundPeersAppearAndGo) {
  StartWindow();
  EXPECT_FALSE(Frame->DiscoveryStateText->IsShown());
  EXPECT_EQ(Frame->FoundList->GetItemCount(), 0);
  CTestProcess keys(Publish("Keys", DISCOVERY_TYPE_RTPMIDI, 5004));
  CTestProcess stage({"avahi-publish", "-s", "Stage NM2", DISCOVERY_TYPE_NETUMP, "5673",
                      "UMPEndpointName=Stage", "ProductInstanceId=1"});
  ASSERT_TRUE(WaitListed("Keys", true));
  ASSERT_TRUE(WaitListed("Stage NM2", true));
  struct Row {
    const char* name;
    const char* port;
    const char* protocol;
  } rows[] = {{"Keys", "5004", "RTP-MIDI"}, {"Stage NM2", "5673", "NetUMP"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    long row = FoundRow(r.name);
    EXPECT_EQ(Frame->FoundList->GetItemText(row, 1), NamespaceAddressText());
    EXPECT_EQ(Frame->FoundList->GetItemText(row, 2), r.port);
    EXPECT_EQ(Frame->FoundList->GetItemText(row, 3), r.protocol);
  }
  // Nothing found goes into the directory by itself.
  EXPECT_EQ(Frame->DirectoryListBox->GetCount(), 0u);

  long stageRow = FoundRow("Stage NM2");
  Frame->FoundList->SetItemState(stageRow, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  ASSERT_GT(keys.Stop(), -1);
  ASSERT_TRUE(WaitListed("Keys", false));
  ASSERT_EQ(Frame->FoundList->GetItemCount(), 1);
  EXPECT_EQ(SelectedFound(), FoundRow("Stage NM2"));
  ASSERT_GT(stage.Stop(), -1);
  ASSERT_TRUE(WaitListed("Stage NM2", false));
  EXPECT_EQ(Frame->FoundList->GetItemCount(), 0);
}

// "Add to directory" makes an inviting entry of the found peer's address and
// port, selected: Connect then connects the current session to it, here a
// listener on the namespace's address.
TEST_F(gui_Discovery, FoundPeerIsAddedAndConnects) {
  CFakeRTPPeer keys("Keys", NamespaceAddress());
  CTestProcess publisher(Publish("Keys", DISCOVERY_TYPE_RTPMIDI, keys.Port));
  RTEngine->AddPeerEntry("Laptop", 0, 0, true);
  DefineSession(0, "Studio", FindFreeUdpPort(true, true));
  StartWindow();
  EnableSession(0);
  ASSERT_TRUE(WaitListed("Keys", true));
  long row = FoundRow("Keys");
  Frame->FoundList->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  {
    ThrowingHook noDialog;
    Click(Frame->AddFoundButton);
    noDialog.CheckUnmetExpectations();
  }
  const TREMOTE_ENTRY& e = RTEngine->Directory[1];
  ASSERT_TRUE(e.InUse);
  EXPECT_EQ(e.Name, "Keys");
  EXPECT_EQ(e.IPAddress, NamespaceAddress());
  EXPECT_EQ(e.Port, keys.Port);
  EXPECT_FALSE(e.Passive);
  ASSERT_EQ(Frame->DirectoryListBox->GetCount(), 2u);
  EXPECT_EQ(Frame->DirectoryListBox->GetSelection(), RowOfPeer(1));
  EXPECT_FALSE(RTEngine->Sessions[0].Connected) << "nothing connects by itself";
  {
    ThrowingHook noDialog;
    Click(Frame->ConnectButton);
    noDialog.CheckUnmetExpectations();
  }
  EXPECT_TRUE(RunUntil([&] { return Cell(Frame->ParticipantsList, 1) == "Connected"; }, 10000));
  EXPECT_EQ(Cell(Frame->ParticipantsList, 0), "Keys");
  EXPECT_TRUE(keys.Opened());

  // A double click adds the row as well; the directory's limit is said as
  // for "+".
  wxListEvent activate(wxEVT_LIST_ITEM_ACTIVATED, Frame->FoundList->GetId());
  activate.m_itemIndex = FoundRow("Keys");
  activate.SetEventObject(Frame->FoundList);
  {
    ThrowingHook noDialog;
    Frame->FoundList->GetEventHandler()->ProcessEvent(activate);
    noDialog.CheckUnmetExpectations();
  }
  ASSERT_TRUE(RTEngine->Directory[2].InUse);
  EXPECT_EQ(RTEngine->Directory[2].Port, keys.Port);
  for (int i = 3; i < MAX_DIRECTORY_SLOTS; i++) RTEngine->AddPeerEntry("P", 0, 0, true);
  wxTEST_DIALOG(Frame->FoundList->GetEventHandler()->ProcessEvent(activate),
                ExpectBox("Too many peers created.\nCan not create a new one",
                          "Can not create new peer", wxICON_ERROR));
}

// The program's own session, once it listens for an invitation, is on the
// network under its name, type and port, shown as "Published as", and not
// among the peers it lists; "Nobody" under "Who may connect" withdraws it.
TEST_F(gui_Discovery, OwnSessionIsAdvertisedNotListed) {
  CTestProcess other(Publish("Keys", DISCOVERY_TYPE_RTPMIDI, 5004));
  uint16_t port = FindFreeUdpPort(true, true);
  DefineSession(0, "Studio", port);
  DefineSession(1, "Stage", FindFreeUdpPort(), SESSION_MODE_NETUMP);
  RTEngine->AddPeerEntry("Laptop", 0, 0, true);
  StartWindow();
  EnableSession(0);
  SelectSession(1);
  EXPECT_EQ(Frame->PublishedText->GetValue(), "") << "a disabled session is not published";
  SelectSession(0);
  RunFor(1200);
  EXPECT_EQ(Frame->PublishedText->GetValue(), "") << "a session that listens to nobody";
  SelectRow(Frame->DirectoryListBox, 0);
  {
    ThrowingHook noDialog;
    Click(Frame->ConnectButton);
    noDialog.CheckUnmetExpectations();
  }
  EXPECT_TRUE(RunUntil([&] { return Frame->PublishedText->GetValue() == "Studio"; }, 10000));
  TMDNS_RECORD record;
  ASSERT_TRUE(WaitForMdns(DISCOVERY_TYPE_RTPMIDI, "Studio", 10000, &record));
  EXPECT_EQ(record.Type, DISCOVERY_TYPE_RTPMIDI);
  EXPECT_EQ(record.Port, port);
  EXPECT_EQ(record.Address, NamespaceAddressText());
  ASSERT_TRUE(WaitListed("Keys", true));
  RunFor(1200);  // a few more refreshes
  EXPECT_EQ(FoundRow("Studio"), wxNOT_FOUND);
  EXPECT_EQ(Frame->FoundList->GetItemCount(), 1);

  Choose(Frame->ListenPolicyChoice, LISTEN_NOBODY);
  EXPECT_TRUE(RunUntil([&] { return Frame->PublishedText->GetValue() == ""; }, 10000));
}

// The README's picture: "Studio" listening to "Laptop", so published, and
// selected; two peers found, one of them added to the directory.
TEST_F(gui_Discovery, Screenshot) {
  CTestProcess keys(Publish("Keys", DISCOVERY_TYPE_RTPMIDI, 5004));
  CTestProcess stage({"avahi-publish", "-s", "Stage NM2", DISCOVERY_TYPE_NETUMP, "5673",
                      "UMPEndpointName=Stage", "ProductInstanceId=1"});
  // The namespace has ports of its own: 5004 is free.
  DefineSession(0, "Studio", 5004);
  RTEngine->AddPeerEntry("Laptop", 0, 0, true);
  StartWindow();
  EnableSession(0);
  SelectRow(Frame->DirectoryListBox, 0);
  {
    ThrowingHook noDialog;
    Click(Frame->ConnectButton);
    noDialog.CheckUnmetExpectations();
  }
  ASSERT_TRUE(WaitListed("Keys", true));
  ASSERT_TRUE(WaitListed("Stage NM2", true));
  Frame->FoundList->SetItemState(FoundRow("Keys"), wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  {
    ThrowingHook noDialog;
    Click(Frame->AddFoundButton);
    noDialog.CheckUnmetExpectations();
  }
  SelectSession(0);
  ASSERT_TRUE(RunUntil([&] { return Frame->PublishedText->GetValue() == "Studio"; }, 10000));
  Frame->Raise();
  RunFor(300);
  EXPECT_TRUE(Screenshot(Frame, "directory-discovery.png"));
  struct stat st;
  EXPECT_EQ(stat(ORV_SCREENSHOT_DIR "/directory-discovery.png", &st), 0);
}

}  // namespace
