// SPDX-License-Identifier: MIT
// "Connect" and "Disconnect", and the status display of the Session box:
// real sessions over UDP on 127.0.0.1.
#include "tests/gui/GuiTestSupport.h"

#include <wx/uiaction.h>

namespace {

class gui_Connection : public GuiTest {
 public:
  // Session 0 "Studio" (RTP-MIDI) enabled and current; directory entry 0
  // "Keys" is the loopback peer.
  void StartStudioWithKeys(CFakeRTPPeer& keys) {
    DefineSession(0, "Studio", FindFreeUdpPort(true, true));
    RTEngine->AddPeerEntry("Keys", Loopback, keys.Port, false);
    StartWindow();
    EnableSession(0);
  }
  void Connect(int peerRow) {
    SelectRow(Frame->DirectoryListBox, peerRow);
    ThrowingHook noDialog;
    Click(Frame->ConnectButton);
    noDialog.CheckUnmetExpectations();
  }
  bool ShowsState(const char* state) {
    return RunUntil([&] { return Cell(Frame->ParticipantsList, 1) == state; }, 5000);
  }
};

TEST_F(gui_Connection, WarningsInOrderOfPrecedence) {
  uint16_t port = FindFreeUdpPort();
  DefineSession(0, "Studio", port);
  RTEngine->AddPeerEntry("Keys", Loopback, 6200, false);
  StartWindow();
  // No session, whether or not a peer is selected.
  wxTEST_DIALOG(Click(Frame->ConnectButton),
                ExpectBox("Please select a session first", "Session connect", wxICON_WARNING));
  SelectRow(Frame->DirectoryListBox, 0);
  wxTEST_DIALOG(Click(Frame->ConnectButton),
                ExpectBox("Please select a session first", "Session connect", wxICON_WARNING));
  // A session but no peer.
  SelectSession(0);
  SelectRow(Frame->DirectoryListBox, wxNOT_FOUND);
  wxTEST_DIALOG(
      Click(Frame->ConnectButton),
      ExpectBox("Please select a remote peer for the session", "Session connect", wxICON_WARNING));
  // Both, but the session is not enabled: no engine call, no socket.
  SelectRow(Frame->DirectoryListBox, 0);
  wxTEST_DIALOG(Click(Frame->ConnectButton),
                ExpectBox("Connection with a RTP remote peer needs the session to be enabled first",
                          "Session connect", wxICON_WARNING));
  EXPECT_FALSE(RTEngine->Sessions[0].Connected);
  EXPECT_EQ(RTEngine->Sessions[0].PeerIndex, -1);
  EXPECT_NO_THROW(CUdpPeer probe(port)) << "the session's port was not opened";
}

// Codes of ConnectSessionToPeer that the window can meet, and their
// messages; the session is left unconnected (or, for -14, as it was).
TEST_F(gui_Connection, ConnectRefusals) {
  struct Case {
    const char* what;
    std::function<void(gui_Connection*, uint16_t port, std::unique_ptr<CUdpPeer>& holder)>
        meanwhile;
    const char* message;
  } cases[] = {
      {"local control port held by another socket",
       [](gui_Connection*, uint16_t port, std::unique_ptr<CUdpPeer>& h) {
         h.reset(new CUdpPeer(port));
       },
       "Can not create local UDP port for session\nThis port is probably already used"},
      {"local data port held by another socket",
       [](gui_Connection*, uint16_t port, std::unique_ptr<CUdpPeer>& h) {
         h.reset(new CUdpPeer(port + 1));
       },
       "Can not create local UDP port for data\nThis port is probably already used"},
      {"peer deleted meanwhile",
       [](gui_Connection*, uint16_t, std::unique_ptr<CUdpPeer>&) { RTEngine->DeletePeerEntry(0); },
       "Remote peer is not created\nPlease report error to developer"},
      {"mode changed to one without a transport",
       [](gui_Connection*, uint16_t, std::unique_ptr<CUdpPeer>&) {
         RTEngine->Sessions[0].Mode = 5;
       },
       "Can not create handler for this session\nPlease report issue to developer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    delete RTEngine;
    RTEngine = new CRTEngine();
    uint16_t port = FindFreeUdpPort(true, true);
    DefineSession(0, "Studio", port);
    RTEngine->AddPeerEntry("Keys", Loopback, FindFreeUdpPort(true, true), false);
    if (Frame) Frame->Destroy();
    StartWindow();
    EnableSession(0);
    SelectRow(Frame->DirectoryListBox, 0);
    std::unique_ptr<CUdpPeer> holder;
    c.meanwhile(this, port, holder);
    wxTEST_DIALOG(Click(Frame->ConnectButton),
                  ExpectBox(c.message, "Connecting session to RTP", wxICON_ERROR));
    EXPECT_FALSE(RTEngine->Sessions[0].Connected);
    EXPECT_EQ(RTEngine->Sessions[0].RTPHandler, nullptr);
    EXPECT_EQ(Cell(Frame->ParticipantsList, 0), "");
    Frame->RefreshTimer.Stop();
    RTEngine->StopEngine();
  }
}

TEST_F(gui_Connection, ConnectingAConnectedSessionIsRefused) {
  CFakeRTPPeer keys("Keys");
  StartStudioWithKeys(keys);
  Connect(0);
  ASSERT_TRUE(RTEngine->Sessions[0].Connected);
  CRTP_MIDI* running = RTEngine->Sessions[0].RTPHandler;
  wxTEST_DIALOG(Click(Frame->ConnectButton),
                ExpectBox("Session is already connected to a peer.\nPlease disconnect it before "
                          "connecting to new peer",
                          "Connecting session to RTP", wxICON_ERROR));
  EXPECT_TRUE(RTEngine->Sessions[0].Connected);
  EXPECT_EQ(RTEngine->Sessions[0].RTPHandler, running);
}

// The peer's name at once, the state within a refresh or two.
TEST_F(gui_Connection, RTPMIDISessionShowsPeerAtOnceAndConnectedSoon) {
  CFakeRTPPeer keys("Keys");
  StartStudioWithKeys(keys);
  Connect(0);
  EXPECT_EQ(Cell(Frame->ParticipantsList, 0), "Keys");
  EXPECT_EQ(RTEngine->Sessions[0].PeerIndex, 0);
  EXPECT_TRUE(ShowsState("Connected")) << "state shown: " << Cell(Frame->ParticipantsList, 1);
  EXPECT_TRUE(keys.Opened());
  // Another session, not connected: both cells empty.
  DefineSession(1, "Other", FindFreeUdpPort());
  Frame->UpdateSessionList();
  SelectSession(1);
  EXPECT_TRUE(ShowsState(""));
  EXPECT_EQ(Cell(Frame->ParticipantsList, 0), "");
}

// A peer whose feedback shows that it misreads journals gets none, and the
// row says so while the session is open.
TEST_F(gui_Connection, APeerThatMisreadsJournalsIsShownWithoutJournal) {
  CFakeRTPPeer keys("Keys");
  keys.ReadsEveryJournal();
  StartStudioWithKeys(keys);
  Connect(0);
  EXPECT_TRUE(ShowsState("Connected, no journal"))
      << "state shown: " << Cell(Frame->ParticipantsList, 1);
  EXPECT_TRUE(RTEngine->SessionJournalWithheld(0));
  EXPECT_FALSE(RTEngine->SessionJournalWithheld(1));
}

// Two NetUMP sessions of this program, one inviting the other.
TEST_F(gui_Connection, NetUMPSessionsShowConnected) {
  uint16_t portA = FindFreeUdpPort(false);
  uint16_t portB = FindFreeUdpPort(false);
  DefineSession(0, "UmpA", portA, 1);
  DefineSession(1, "UmpB", portB, 1);
  RTEngine->AddPeerEntry("ToB", Loopback, portB, false);
  RTEngine->AddPeerEntry("FromA", 0, 0, true);  // "Session listener"
  StartWindow();
  EnableSession(1);
  Connect(1);
  EXPECT_EQ(Cell(Frame->ParticipantsList, 0), "FromA");
  EXPECT_TRUE(ShowsState("Waiting invitation"));
  EnableSession(0);
  Connect(0);
  EXPECT_EQ(Cell(Frame->ParticipantsList, 0), "ToB");
  EXPECT_TRUE(ShowsState("Connected"));
  SelectSession(1);
  EXPECT_TRUE(ShowsState("Connected"));
  EXPECT_EQ(Cell(Frame->ParticipantsList, 0), "FromA");
}

// "Disconnect" acts only once the participant row has been clicked; then
// the name cell empties at once.
TEST_F(gui_Connection, DisconnectNeedsTheParticipantRowClicked) {
  CFakeRTPPeer keys("Keys");
  StartStudioWithKeys(keys);
  Connect(0);
  ASSERT_TRUE(ShowsState("Connected"));
  {
    ThrowingHook noDialog;
    Click(Frame->DisconnectButton);
    noDialog.CheckUnmetExpectations();
  }
  EXPECT_TRUE(RTEngine->Sessions[0].Connected);

  // A real click on the row: the layout's mouse handlers skip the event, so
  // the list selects the row the usual way.
  wxRect row;
  ASSERT_TRUE(Frame->ParticipantsList->GetItemRect(0, row));
  wxPoint target =
      Frame->ParticipantsList->ClientToScreen(wxPoint(row.x + 40, row.y + row.height / 2));
  wxUIActionSimulator sim;
  sim.MouseMove(target);
  RunFor(50);
  sim.MouseClick();
  ASSERT_TRUE(RunUntil([&] { return Frame->ParticipantsList->GetSelectedItemCount() == 1; }, 3000));

  {
    ThrowingHook noDialog;
    Click(Frame->DisconnectButton);
    noDialog.CheckUnmetExpectations();
  }
  EXPECT_FALSE(RTEngine->Sessions[0].Connected);
  EXPECT_EQ(RTEngine->Sessions[0].PeerIndex, -1);
  EXPECT_EQ(Cell(Frame->ParticipantsList, 0), "");
  EXPECT_TRUE(RTEngine->Sessions[0].Enabled) << "the session stays enabled";
  EXPECT_TRUE(ShowsState(""));
}

TEST_F(gui_Connection, DeletingThePeerOfTheCurrentSessionEmptiesTheRowAtOnce) {
  CFakeRTPPeer keys("Keys");
  StartStudioWithKeys(keys);
  Connect(0);
  ASSERT_EQ(Cell(Frame->ParticipantsList, 0), "Keys");
  SelectRow(Frame->DirectoryListBox, 0);
  {
    ThrowingHook noDialog;
    Click(Frame->DeletePeerButton);
    noDialog.CheckUnmetExpectations();
  }
  EXPECT_EQ(Cell(Frame->ParticipantsList, 0), "");
  EXPECT_FALSE(RTEngine->Sessions[0].Connected);
  EXPECT_EQ(Frame->DirectoryListBox->GetCount(), 0u);
}

// A peer that falls silent: exactly one "Connection lost" box, from the
// refresh timer, naming session and peer.
TEST_F(gui_Connection, LostPeerGivesExactlyOneBox) {
  CFakeRTPPeer keys("Keys");
  StartStudioWithKeys(keys);
  Connect(0);
  ASSERT_TRUE(ShowsState("Connected"));
  std::atomic<int> seen{0};
  RecordingHook hook;
  ExpectBox lost("Studio has lost connection with Keys", "Connection lost", wxICON_INFORMATION,
                 &seen);
  hook.AddExpectation(lost);
  keys.Silent();
  EXPECT_TRUE(RunUntil([&] { return seen > 0; }, 30000));
  RunFor(1200);  // more refreshes: a second box would be reported by the hook
  EXPECT_EQ(seen, 1);
  hook.CheckUnmetExpectations();
  // The inviting side starts over: the state shows it.
  EXPECT_TRUE(ShowsState("Inviting peer"));
}

}  // namespace
