// SPDX-License-Identifier: MIT
// "Connect" and "Disconnect", and the status display of the Session box:
// real sessions over UDP on 127.0.0.1.
#include "tests/gui/GuiTestSupport.h"

#include <algorithm>
#include <set>
#include <vector>

#include <wx/evtloop.h>
#include <wx/modalhook.h>
#include <wx/tokenzr.h>
#include <wx/uiaction.h>

namespace {

// A host on ip that invites a NetUMP session at port and says goodbye as
// soon as it is accepted, again and again (cycles times, then it stops by
// itself): every cycle is a lost connection for the session.
class CComingAndGoingPeer {
 public:
  CComingAndGoingPeer(uint32_t ip, uint16_t port, int cycles)
      : Socket(0, ip), Worker([this, port, cycles] { Run(port, cycles); }) {}
  ~CComingAndGoingPeer() {
    Stop = true;
    Worker.join();
  }
  bool Done() const { return Finished; }
  int Cycles() const { return Accepted; }

 private:
  void Run(uint16_t port, int cycles) {
    for (int i = 0; i < cycles && !Stop; i++) {
      Socket.SendTo(port, NetUMPInvitation("Comer"));
      if (!Await(NETUMP_INVITATION_ACCEPTED)) continue;
      Accepted++;
      Socket.SendTo(port, NetUMPBye(NETUMP_BYE_USER_TERMINATED));
      Await(NETUMP_BYE_REPLY);
      wxMilliSleep(100);
    }
    Finished = true;
  }
  bool Await(uint8_t code) {
    TBytes datagram;
    while (!Stop && Socket.Receive(&datagram, 1000))
      if (NetUMPCode(datagram) == code) return true;
    return false;
  }
  CUdpPeer Socket;
  std::atomic<bool> Stop{false};
  std::atomic<bool> Finished{false};
  std::atomic<int> Accepted{0};
  std::thread Worker;
};

// Stands in for the user in front of "Connection lost" boxes: each is
// recorded and stays open for holdMs while the event loop runs, as a box
// does that nobody has closed yet. Meanwhile tick is called every 500 ms:
// the refresh timer firing inside the box's modal loop, as timers do on
// toolkits that dispatch them there (GTK does not run a timer's handler
// again while it is still running, so the test plays that part). Counts
// boxes open at the same time.
class CLostBoxReader : public wxModalDialogHook {
 public:
  CLostBoxReader(int holdMs, std::function<void()> tick) : HoldMs(holdMs), Tick(std::move(tick)) {
    Register();
  }
  ~CLostBoxReader() override { Unregister(); }
  std::vector<wxString> Messages;
  int Open = 0;
  int MostOpen = 0;

 protected:
  int Enter(wxDialog* dialog) override {
    wxMessageDialog* box = dynamic_cast<wxMessageDialog*>(dialog);
    if (box == nullptr || box->GetCaption() != "Connection lost") {
      ADD_FAILURE() << "unexpected dialog \"" << dialog->GetTitle().utf8_string() << "\"";
      return wxID_CANCEL;
    }
    Messages.push_back(box->GetMessage());
    MostOpen = std::max(MostOpen, ++Open);
    // A box over another is counted and closed at once.
    if (Open == 1) Hold();
    Open--;
    return wxID_OK;
  }
  void Exit(wxDialog*) override {}

 private:
  void Hold() {
    wxGUIEventLoop loop;
    wxTimer refresh;
    refresh.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Tick(); });
    refresh.Start(500);
    wxTimer close;
    close.Bind(wxEVT_TIMER, [&loop](wxTimerEvent&) { loop.ScheduleExit(); });
    close.StartOnce(HoldMs);
    loop.Run();
  }

  int HoldMs;
  std::function<void()> Tick;
};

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

// The participant row names the host the session is actually connected
// with: the invited peer's address and control port, or whoever invited a
// listener; nothing once the session is disconnected.
TEST_F(gui_Connection, ParticipantRowShowsThePartnersAddress) {
  CFakeRTPPeer keys("Keys", 0x7F000002);
  uint16_t stagePort = FindFreeUdpPort(false);
  DefineSession(0, "Studio", FindFreeUdpPort(true, true));
  DefineSession(1, "Stage", stagePort, SESSION_MODE_NETUMP);
  RTEngine->AddPeerEntry("Keys", 0x7F000002, keys.Port, false);
  RTEngine->AddPeerEntry("Anyone", 0, 0, true);
  StartWindow();
  EnableSession(0);
  Connect(0);
  EXPECT_EQ(Cell(Frame->ParticipantsList, 2), "") << "no partner before the session opens";
  ASSERT_TRUE(ShowsState("Connected"));
  const wxString keysAddress =
      wxString::Format("127.0.0.2:%u", static_cast<unsigned int>(keys.Port));
  EXPECT_TRUE(RunUntil([&] { return Cell(Frame->ParticipantsList, 2) == keysAddress; }, 2000))
      << "address shown: " << Cell(Frame->ParticipantsList, 2);
  EXPECT_EQ(Cell(Frame->ParticipantsList, 0), "Keys");

  EnableSession(1);
  Connect(1);
  ASSERT_TRUE(ShowsState("Waiting invitation"));
  EXPECT_EQ(Cell(Frame->ParticipantsList, 2), "");
  CUdpPeer tablet(0, 0x7F000003);
  ASSERT_TRUE(tablet.SendTo(stagePort, NetUMPInvitation("Tablet")));
  ASSERT_TRUE(ShowsState("Connected"));
  const wxString tabletAddress =
      wxString::Format("127.0.0.3:%u", static_cast<unsigned int>(tablet.Port()));
  EXPECT_TRUE(RunUntil([&] { return Cell(Frame->ParticipantsList, 2) == tabletAddress; }, 2000))
      << "address shown: " << Cell(Frame->ParticipantsList, 2);
  EXPECT_EQ(Cell(Frame->ParticipantsList, 0), "Anyone");

  SelectSession(0);
  ASSERT_EQ(RTEngine->DisconnectSessionFromPeer(0), ENGINE_OK);
  EXPECT_TRUE(ShowsState(""));
  EXPECT_EQ(Cell(Frame->ParticipantsList, 2), "");
}

// Two sessions whose hosts keep inviting and leaving at once: a box stays
// open a while, the refresh goes on inside it, yet never opens a second
// one over it. What was lost meanwhile comes in the next box, one line per
// session however often it was lost.
TEST_F(gui_Connection, PeersThatKeepLeavingNeverStackBoxes) {
  const uint16_t studioPort = FindFreeUdpPort(false);
  const uint16_t stagePort = FindFreeUdpPort(false);
  DefineSession(0, "Studio", studioPort, SESSION_MODE_NETUMP);
  DefineSession(1, "Stage", stagePort, SESSION_MODE_NETUMP);
  RTEngine->AddPeerEntry("Keys", 0, 0, true);
  RTEngine->AddPeerEntry("Pads", 0, 0, true);
  StartWindow();
  EnableSession(0);
  Connect(0);
  EnableSession(1);
  Connect(1);
  const wxString studioLine = "Studio has lost connection with Keys";
  const wxString stageLine = "Stage has lost connection with Pads";

  CLostBoxReader reader(1500, [this] {
    wxTimerEvent tick(Frame->RefreshTimer);
    Frame->GetEventHandler()->ProcessEvent(tick);
  });
  {
    CComingAndGoingPeer keys(0x7F000002, studioPort, 25);
    CComingAndGoingPeer pads(0x7F000003, stagePort, 25);
    EXPECT_TRUE(RunUntil([&] { return keys.Done() && pads.Done(); }, 60000));
    EXPECT_GE(keys.Cycles(), 10);
    EXPECT_GE(pads.Cycles(), 10);
  }
  // The last losses, in one more box at most.
  RunFor(1200);
  EXPECT_EQ(reader.Open, 0);
  EXPECT_EQ(reader.MostOpen, 1) << "a box opened over another";
  EXPECT_GE(reader.Messages.size(), 2u);
  bool bothInOne = false;
  for (const wxString& message : reader.Messages) {
    SCOPED_TRACE(message.utf8_string());
    const wxArrayString lines = wxStringTokenize(message, "\n", wxTOKEN_RET_EMPTY_ALL);
    std::set<wxString> seen(lines.begin(), lines.end());
    EXPECT_EQ(seen.size(), lines.size()) << "a session named twice";
    for (const wxString& line : lines) EXPECT_TRUE(line == studioLine || line == stageLine);
    bothInOne = bothInOne || seen.size() == 2;
  }
  EXPECT_TRUE(bothInOne) << "losses of both sessions while a box was open share the next box";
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
