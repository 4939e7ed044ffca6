// SPDX-License-Identifier: MIT
// Start-up of the program: the application object, the main window's
// constructor with and without "config.xml", and the layout it shows.
#include "tests/gui/GuiTestSupport.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/filename.h>
#include <wx/menu.h>
#include <wx/statbox.h>
#include <wx/utils.h>

namespace {

class gui_Startup : public GuiTest {};

TEST_F(gui_Startup, WithoutConfigTheWindowOpensEmptyAndSilent) {
  ASSERT_FALSE(FileExists("config.xml"));
  {
    ThrowingHook noDialog;
    StartWindow();
    noDialog.CheckUnmetExpectations();
  }
  EXPECT_EQ(Frame->GetTitle(), "RTP-MIDI / NetUMP Control Panel ");
  EXPECT_EQ(Frame->SessionListBox->GetCount(), 0u);
  EXPECT_EQ(Frame->DirectoryListBox->GetCount(), 0u);
  for (int32_t index : Frame->SessionRowMap) EXPECT_EQ(index, -1);
  for (int32_t index : Frame->PeerRowMap) EXPECT_EQ(index, -1);
  EXPECT_EQ(Frame->CurrentSession, -1);
  EXPECT_FALSE(Frame->EnableCheck->IsEnabled());
  EXPECT_EQ(Frame->SessionModeText->GetValue(), "");
  EXPECT_EQ(Frame->PortText->GetValue(), "");
  EXPECT_EQ(Frame->LocalNameText->GetValue(), "");
  EXPECT_EQ(Frame->HostName, wxGetHostName());
  EXPECT_EQ(Frame->NextSessionPort, 5002);
  EXPECT_EQ(Frame->SessionCounter, 0);

  // One participant row with three empty cells under "Name", "Status" and
  // "Address".
  wxListCtrl* p = Frame->ParticipantsList;
  ASSERT_EQ(p->GetColumnCount(), 3);
  ASSERT_EQ(p->GetItemCount(), 1);
  wxListItem column;
  column.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_WIDTH | wxLIST_MASK_FORMAT);
  const char* names[] = {"Name", "Status", "Address"};
  const int widths[] = {120, 200, 120};
  for (int c = 0; c < 3; c++) {
    ASSERT_TRUE(p->GetColumn(c, column));
    EXPECT_EQ(column.GetText(), names[c]);
    EXPECT_EQ(column.GetWidth(), widths[c]);
    EXPECT_EQ(column.GetAlign(), wxLIST_FORMAT_LEFT);
    EXPECT_EQ(Cell(p, c), "");
  }

  // The engine runs and so does the 500 ms refresh; nothing was written.
  EXPECT_NE(RTEngine->TimerThread, nullptr);
  EXPECT_TRUE(Frame->RefreshTimer.IsRunning());
  EXPECT_EQ(Frame->RefreshTimer.GetInterval(), 500);
  EXPECT_FALSE(Frame->RefreshTimer.IsOneShot());
  EXPECT_FALSE(FileExists("config.xml"));
}

TEST_F(gui_Startup, ConfigWithGapsFillsListsAndRowMapsAndActivatesEnabledSessions) {
  WriteFile(
      "config.xml",
      "<?xml version='1.0' encoding='utf-8'?>\n"
      "<orvalisconfig>\n"
      "\t<sessions>\n"
      "\t\t<session index=\"1\" name=\"Alpha\"  DNS=\"\" enable=\"0\" mode=\"0\" port=\"5004\" "
      "connect=\"0\" />\n"
      "\t\t<session index=\"3\" name=\"Gamma\"  DNS=\"\" enable=\"1\" mode=\"1\" port=\"5008\" "
      "connect=\"0\" />\n"
      "\t\t<session index=\"6\" name=\"Zeta\"  DNS=\"\" enable=\"0\" mode=\"0\" port=\"5014\" "
      "connect=\"0\" />\n"
      "\t</sessions>\n"
      "\t<directory>\n"
      "\t\t<peer index=\"2\" name=\"Keys\" address=\"10.0.0.7\" passive=\"0\" port=\"5004\" />\n"
      "\t\t<peer index=\"4\" name=\"Laptop\" address=\"0.0.0.0\" passive=\"1\" port=\"0\" />\n"
      "\t</directory>\n"
      "</orvalisconfig>\n");
  {
    ThrowingHook noDialog;
    StartWindow();
    noDialog.CheckUnmetExpectations();
  }
  ASSERT_EQ(Frame->SessionListBox->GetCount(), 3u);
  EXPECT_EQ(Frame->SessionListBox->GetString(0), "Alpha");
  EXPECT_EQ(Frame->SessionListBox->GetString(1), "Gamma");
  EXPECT_EQ(Frame->SessionListBox->GetString(2), "Zeta");
  EXPECT_EQ(Frame->SessionRowMap[0], 0);
  EXPECT_EQ(Frame->SessionRowMap[1], 2);
  EXPECT_EQ(Frame->SessionRowMap[2], 5);
  EXPECT_EQ(Frame->SessionRowMap[3], -1);
  EXPECT_EQ(Frame->SessionListBox->GetSelection(), wxNOT_FOUND);
  EXPECT_EQ(Frame->CurrentSession, -1);
  ASSERT_EQ(Frame->DirectoryListBox->GetCount(), 2u);
  EXPECT_EQ(Frame->DirectoryListBox->GetString(0), "Keys");
  EXPECT_EQ(Frame->PeerRowMap[0], 1);
  EXPECT_EQ(Frame->PeerRowMap[1], 3);
  EXPECT_EQ(Frame->PeerRowMap[2], -1);
  // The session stored as enabled has its virtual ports.
  EXPECT_TRUE(RTEngine->Sessions[2].Enabled);
  EXPECT_TRUE(HasVirtualPorts(RTEngine->Sessions[2]));
  EXPECT_FALSE(HasVirtualPorts(RTEngine->Sessions[0]));
}

TEST_F(gui_Startup, UnreadableConfigStartsSilentlyWithEmptyLists) {
  WriteFile("config.xml", "this is <not xml");
  ThrowingHook noDialog;
  StartWindow();
  noDialog.CheckUnmetExpectations();
  EXPECT_EQ(Frame->SessionListBox->GetCount(), 0u);
  EXPECT_EQ(Frame->DirectoryListBox->GetCount(), 0u);
}

// --- Stored sessions that cannot start --------------------------------------

// A message box with only OK: its text, caption and icon are recorded, with
// whether the main window was on the screen when it opened.
struct TBoxSeen {
  std::atomic<int> Count{0};
  wxString Message;
  wxString Caption;
  long Style = 0;
  bool WindowShown = false;
};

class ExpectAnyBox : public wxExpectModalBase<wxMessageDialog, ExpectAnyBox> {
 public:
  ExpectAnyBox(TBoxSeen* seen, const wxWeakRef<OrvalisMainFrame>* frame)
      : Seen(seen), Frame(frame) {
    m_description = "message box";
  }

 protected:
  int OnInvoked(wxMessageDialog* dialog) const override {
    Seen->Message = dialog->GetMessage();
    Seen->Caption = dialog->GetCaption();
    Seen->Style = dialog->GetMessageDialogStyle();
    Seen->WindowShown = *Frame && (*Frame)->IsShown();
    Seen->Count++;
    return wxID_OK;
  }
  TBoxSeen* Seen;
  const wxWeakRef<OrvalisMainFrame>* Frame;
};

class gui_StartFailure : public GuiTest {
 public:
  // "<session index=... enable="1" .../>" of RTP-MIDI session slot + 1.
  static std::string Session(int slot, const char* name, uint16_t port, int connect) {
    return "\t\t<session index=\"" + std::to_string(slot + 1) + "\" name=\"" + name +
           "\"  DNS=\"\" enable=\"1\" mode=\"0\" port=\"" + std::to_string(port) + "\" connect=\"" +
           std::to_string(connect) + "\" />\n";
  }
  // morePeers: further <peer> lines.
  void WriteConfig(const std::string& sessions, uint16_t peerPort,
                   const std::string& morePeers = "") {
    Config = "<?xml version='1.0' encoding='utf-8'?>\n<orvalisconfig>\n\t<sessions>\n" + sessions +
             "\t</sessions>\n\t<directory>\n\t\t<peer index=\"1\" name=\"Keys\" "
             "address=\"127.0.0.1\" passive=\"0\" port=\"" +
             std::to_string(peerPort) + "\" />\n" + morePeers +
             "\t</directory>\n</orvalisconfig>\n";
    WriteFile("config.xml", Config);
  }
  // Starts the window and waits for its one box, then for more refreshes:
  // a second box would be a failure of the hook.
  void StartAndSeeOneBox(const char* caption = "Session activation", long icon = wxICON_ERROR) {
    RecordingHook hook;
    ExpectAnyBox box(&Seen, &Frame);
    hook.AddExpectation(box);
    StartWindow();
    EXPECT_TRUE(RunUntil([&] { return Seen.Count > 0; }, 5000));
    RunFor(1200);
    hook.CheckUnmetExpectations();
    EXPECT_EQ(Seen.Count, 1);
    EXPECT_EQ(Seen.Caption, caption);
    EXPECT_EQ(Seen.Style & wxICON_MASK, icon);
    EXPECT_EQ(Seen.Style & (wxOK | wxYES_NO | wxCANCEL), wxOK);
    EXPECT_TRUE(Seen.WindowShown) << "the box opens once the window is up";
    EXPECT_TRUE(Frame->RefreshTimer.IsRunning());
  }
  std::string Config;
  TBoxSeen Seen;
};

TEST_F(gui_StartFailure, SessionWhosePortIsTakenIsNamedWithItsReason) {
  uint16_t port = FindFreeUdpPort(true, true);
  CUdpPeer holder(port);
  WriteConfig(Session(0, "Studio", port, 1), 5004);
  StartAndSeeOneBox();
  EXPECT_EQ(Seen.Message, "This session could not be started:\n\nStudio: " +
                              ConnectErrorMessage(ENGINE_LOCAL_PORT_TAKEN));
  // Enabled with its ports, not connected; the rest of the window as usual.
  EXPECT_TRUE(RTEngine->Sessions[0].Enabled);
  EXPECT_TRUE(HasVirtualPorts(RTEngine->Sessions[0]));
  EXPECT_FALSE(RTEngine->Sessions[0].Connected);
  EXPECT_EQ(Frame->SessionListBox->GetCount(), 1u);
}

TEST_F(gui_StartFailure, SeveralFailingSessionsShareOneBoxInSlotOrder) {
  uint16_t controlTaken = FindFreeUdpPort(true, true);
  CUdpPeer holdControl(controlTaken);
  uint16_t dataTaken = FindFreeUdpPort(true, true);
  CUdpPeer holdData(static_cast<uint16_t>(dataTaken + 1));
  uint16_t fine = FindFreeUdpPort(true, true);
  WriteConfig(Session(1, "Alpha", controlTaken, 1) + Session(2, "Beta", fine, 0) +
                  Session(5, "Gamma", dataTaken, 1),
              5004);
  StartAndSeeOneBox();
  EXPECT_EQ(Seen.Message, "These sessions could not be started:\n\nAlpha: " +
                              ConnectErrorMessage(ENGINE_LOCAL_PORT_TAKEN) +
                              "\n\nGamma: " + ConnectErrorMessage(ENGINE_DATA_PORT_TAKEN));
  EXPECT_TRUE(HasVirtualPorts(RTEngine->Sessions[2])) << "Beta started";
}

// A hand-edited file: the entries not loaded head the one start-up box,
// above the sessions that did not start; alone they are a warning.
TEST_F(gui_StartFailure, EntriesNotLoadedAreNamedInTheSameBox) {
  const std::string badPeer =
      "\t\t<peer index=\"2\" name=\"Typo\" address=\"10.0.0.999\" passive=\"0\" "
      "port=\"5004\" />\n";
  uint16_t port = FindFreeUdpPort(true, true);
  CUdpPeer holder(port);
  WriteConfig(Session(0, "Studio", port, 1), 5004, badPeer);
  StartAndSeeOneBox("Start-up", wxICON_ERROR);
  const std::vector<wxString>& problems = RTEngine->LoadProblems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].Find("10.0.0.999"), wxNOT_FOUND) << problems[0];
  EXPECT_EQ(Seen.Message, LoadProblemsText("config.xml", problems) +
                              "\n\nThis session could not be started:\n\nStudio: " +
                              ConnectErrorMessage(ENGINE_LOCAL_PORT_TAKEN));
  EXPECT_TRUE(Seen.Message.StartsWith("Some entries of config.xml were not loaded"));
  EXPECT_FALSE(RTEngine->Directory[1].InUse);
}

TEST_F(gui_StartFailure, EntriesNotLoadedAloneAreAWarning) {
  WriteConfig("", 5004, "\t\t<peer index=\"2\" name=\"Odd\" colour=\"blue\" />\n");
  StartAndSeeOneBox("Start-up", wxICON_WARNING);
  ASSERT_FALSE(RTEngine->LoadProblems().empty());
  EXPECT_EQ(Seen.Message, LoadProblemsText("config.xml", RTEngine->LoadProblems()));
}

// No MIDI system: a JACK server that does not exist (and none may be started)
// while the window starts.
class CEnvironment {
 public:
  // Sets name to value until the object goes.
  CEnvironment(const char* name, const std::string& value) : Name(name) {
    const char* old = getenv(name);
    Had = old != nullptr;
    if (Had) Old = old;
    setenv(name, value.c_str(), 1);
  }
  ~CEnvironment() {
    if (Had)
      setenv(Name, Old.c_str(), 1);
    else
      unsetenv(Name);
  }

 private:
  const char* Name;
  bool Had;
  std::string Old;
};

TEST_F(gui_StartFailure, SessionWithoutVirtualPortsIsNamedWithItsReason) {
  WriteConfig(Session(0, "Solo", FindFreeUdpPort(true, true), 0), 5004);
  {
    CEnvironment server("JACK_DEFAULT_SERVER", "orv_none_" + std::to_string(getpid()));
    CEnvironment noStart("JACK_NO_START_SERVER", "1");
    StartAndSeeOneBox();
  }
  EXPECT_EQ(Seen.Message, "This session could not be started:\n\nSolo: " +
                              EnableSessionErrorMessage(ENGINE_NO_VIRTUAL_PORT));
  EXPECT_FALSE(HasVirtualPorts(RTEngine->Sessions[0]));
}

// Everything stored starts, the connected session included: no box, and
// since nothing changed, quitting leaves config.xml as it was.
TEST_F(gui_StartFailure, CleanStartShowsNothingAndQuittingLeavesTheFile) {
  CFakeRTPPeer keys("Keys");
  WriteConfig(Session(0, "Studio", FindFreeUdpPort(true, true), 1) +
                  Session(1, "Other", FindFreeUdpPort(true, true), 0),
              keys.Port);
  struct stat before;
  ASSERT_EQ(stat("config.xml", &before), 0);
  {
    RecordingHook noBox;
    StartWindow();
    EXPECT_TRUE(RunUntil([&] { return keys.Opened(); }, 5000));
    RunFor(600);
    noBox.CheckUnmetExpectations();
  }
  EXPECT_TRUE(RTEngine->Sessions[0].Connected);
  EXPECT_TRUE(HasVirtualPorts(RTEngine->Sessions[1]));
  wxTEST_DIALOG(Frame->Close(), ExpectClosingQuestion(wxID_YES));
  EXPECT_TRUE(RunUntil([&] { return !Frame; }, 2000));
  struct stat after;
  ASSERT_EQ(stat("config.xml", &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile("config.xml"), Config);
}

// The application object creates and publishes the engine and the
// discovery, shows the main window, and deletes both on exit. The tests see
// no system bus, so no mDNS daemon: start-up shows no box and does not wait
// for one, and "On the network" says once that discovery is unavailable.
TEST(gui_App, OnInitPublishesEngineAndShowsWindowOnExitDeletesIt) {
  char pattern[] = "/tmp/orvapp.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
  ASSERT_EQ(chdir(pattern), 0);

  wxAppConsole* testApp = wxApp::GetInstance();
  wxImage::CleanUpHandlers();  // OnInit registers them again
  {
    OrvalisApp app;
    wxApp::SetInstance(testApp);  // the tests' application stays in charge
    ASSERT_EQ(RTEngine, nullptr);
    ASSERT_EQ(NetDiscovery, nullptr);
    OrvalisMainFrame* frame = nullptr;
    {
      RecordingHook noBox;
      const double start = NowMs();
      ASSERT_TRUE(app.OnInit());
      EXPECT_LT(NowMs() - start, 5000.0) << "start-up waited for the daemon";
      ASSERT_NE(RTEngine, nullptr);
      ASSERT_NE(NetDiscovery, nullptr);
      EXPECT_FALSE(NetDiscovery->Available());
      for (wxWindow* w : wxTopLevelWindows)
        if (dynamic_cast<OrvalisMainFrame*>(w) != nullptr && !w->IsBeingDeleted())
          frame = static_cast<OrvalisMainFrame*>(w);
      ASSERT_NE(frame, nullptr);
      RunFor(1200);  // two refreshes
      noBox.CheckUnmetExpectations();
    }
    EXPECT_TRUE(frame->IsShown());
    EXPECT_NE(RTEngine->TimerThread, nullptr);
    EXPECT_TRUE(frame->DiscoveryStateText->IsShown());
    EXPECT_EQ(frame->DiscoveryStateText->GetLabel(),
              "Network discovery unavailable\n(no mDNS daemon)");
    EXPECT_EQ(frame->FoundList->GetItemCount(), 0);
    EXPECT_EQ(frame->PublishedText->GetValue(), "");
    wxWeakRef<OrvalisMainFrame> alive(frame);
    wxTEST_DIALOG(frame->Close(), ExpectClosingQuestion(wxID_YES));
    RunUntil([&] { return !alive; }, 2000);
    EXPECT_FALSE(alive);
    EXPECT_EQ(RTEngine->TimerThread, nullptr);
    EXPECT_EQ(app.OnExit(), 0);
    EXPECT_EQ(RTEngine, nullptr);
    EXPECT_EQ(NetDiscovery, nullptr);
  }
  wxApp::SetInstance(testApp);
  EXPECT_EQ(chdir(old), 0);
  wxFileName::Rmdir(pattern, wxPATH_RMDIR_RECURSIVE);
}

// --- Layout --------------------------------------------------------------

class gui_Layout : public GuiTest {};

TEST_F(gui_Layout, FixedSizeFrameWithSessionBoxOnTheRight) {
  StartWindow();
  const long style = Frame->GetWindowStyleFlag();
  EXPECT_FALSE(style & wxRESIZE_BORDER);
  EXPECT_FALSE(style & wxMAXIMIZE_BOX);
  EXPECT_TRUE(style & wxCAPTION);
  EXPECT_TRUE(style & wxCLOSE_BOX);
  EXPECT_TRUE(style & wxMINIMIZE_BOX);
  EXPECT_EQ(Frame->GetSize(), wxSize(880, 600));
  // Centred on the 1280 x 800 screen of the test display.
  wxRect screen = wxGetClientDisplayRect();
  wxRect r = Frame->GetScreenRect();
  EXPECT_NEAR(r.x, screen.x + (screen.width - r.width) / 2, 2);
  EXPECT_NEAR(r.y, screen.y + (screen.height - r.height) / 2, 2);

  // "My Sessions" and "Directory" on the left, "Session" on the right.
  wxRect sessions = Frame->SessionListBox->GetParent()->GetScreenRect();
  wxRect directory = Frame->DirectoryListBox->GetParent()->GetScreenRect();
  wxRect session = Frame->SessionBoxSizer->GetStaticBox()->GetScreenRect();
  EXPECT_LT(sessions.GetBottom(), directory.GetTop());
  EXPECT_LT(sessions.GetRight(), session.GetLeft());
  EXPECT_EQ(Frame->SessionBoxSizer->GetStaticBox()->GetLabel(), "Session");
  EXPECT_EQ(Frame->SessionListBox->GetParent()->GetLabel(), "My Sessions");
  EXPECT_EQ(Frame->DirectoryListBox->GetParent()->GetLabel(), "Directory");

  // "On the network" under "Directory": its four columns, "Add to
  // directory" under them. Nothing reaches out of the window's client area
  // (the found list's columns must not widen the left side).
  wxStaticBox* networkBox = Frame->NetworkBoxSizer->GetStaticBox();
  wxRect network = networkBox->GetScreenRect();
  EXPECT_EQ(networkBox->GetLabel(), "On the network");
  EXPECT_LT(directory.GetBottom(), network.GetTop());
  EXPECT_LT(network.GetRight(), session.GetLeft());
  ASSERT_EQ(Frame->FoundList->GetColumnCount(), 4);
  const char* columns[] = {"Name", "Address", "Port", "Protocol"};
  for (int c = 0; c < 4; c++) {
    wxListItem item;
    item.SetMask(wxLIST_MASK_TEXT);
    Frame->FoundList->GetColumn(c, item);
    EXPECT_EQ(item.GetText(), columns[c]);
  }
  EXPECT_TRUE(Frame->FoundList->GetWindowStyleFlag() & wxLC_REPORT);
  EXPECT_EQ(Frame->AddFoundButton->GetLabel(), "Add to directory");
  EXPECT_EQ(Frame->AddFoundButton->GetParent(), networkBox);
  EXPECT_GT(Frame->AddFoundButton->GetScreenRect().GetTop(),
            Frame->FoundList->GetScreenRect().GetBottom());
  // (No window manager here: the frame's rectangle is its client area and
  // menu bar. The boxes' own rectangles are not compared: GTK reports them
  // lower than they are drawn.)
  wxRect client = Frame->GetScreenRect();
  for (wxWindow* w :
       {static_cast<wxWindow*>(Frame->LocalNameText), static_cast<wxWindow*>(Frame->PublishedText),
        static_cast<wxWindow*>(Frame->ParticipantsList),
        static_cast<wxWindow*>(Frame->DisconnectButton), static_cast<wxWindow*>(Frame->FoundList),
        static_cast<wxWindow*>(Frame->AddFoundButton),
        static_cast<wxWindow*>(Frame->ListenPolicyChoice),
        static_cast<wxWindow*>(Frame->RefusalText),
        static_cast<wxWindow*>(Frame->AddRefusedButton)})
    EXPECT_TRUE(client.Contains(w->GetScreenRect())) << w->GetLabel();
  EXPECT_EQ(Frame->PublishedLabel->GetLabel(), "Published as");
  // The participant row's columns fit the list: no sideways scrolling.
  int columnsWidth = 0;
  for (int c = 0; c < Frame->ParticipantsList->GetColumnCount(); c++)
    columnsWidth += Frame->ParticipantsList->GetColumnWidth(c);
  EXPECT_LE(columnsWidth, Frame->ParticipantsList->GetClientSize().GetWidth());

  // "Who may connect" under "Session": the three policies, then the refusal
  // line with its command, hidden while nothing was refused.
  wxStaticBox* listenBox = Frame->ListenBoxSizer->GetStaticBox();
  EXPECT_EQ(listenBox->GetLabel(), "Who may connect");
  EXPECT_LT(Frame->DisconnectButton->GetScreenRect().GetBottom(),
            Frame->ListenPolicyChoice->GetScreenRect().GetTop());
  EXPECT_GT(Frame->ListenPolicyChoice->GetScreenRect().GetLeft(), sessions.GetRight());
  ASSERT_EQ(Frame->ListenPolicyChoice->GetCount(), 3u);
  EXPECT_EQ(Frame->ListenPolicyChoice->GetString(LISTEN_ANYONE), "Anyone");
  EXPECT_EQ(Frame->ListenPolicyChoice->GetString(LISTEN_DIRECTORY), "Peers in my directory");
  EXPECT_EQ(Frame->ListenPolicyChoice->GetString(LISTEN_NOBODY), "Nobody");
  for (wxWindow* w : {static_cast<wxWindow*>(Frame->ListenPolicyChoice),
                      static_cast<wxWindow*>(Frame->RefusalText),
                      static_cast<wxWindow*>(Frame->AddRefusedButton)})
    EXPECT_EQ(w->GetParent(), listenBox);
  EXPECT_EQ(Frame->AddRefusedButton->GetLabel(), "Add to directory");
  EXPECT_FALSE(Frame->AddRefusedButton->IsShown());
  EXPECT_EQ(Frame->RefusalText->GetLabel(), "");

  // "Connect" at the right end of the Directory buttons; "+" and "-" at
  // most 50 wide; controls of a box are children of the box.
  wxRect connect = Frame->ConnectButton->GetScreenRect();
  wxRect minus = Frame->DeletePeerButton->GetScreenRect();
  EXPECT_GT(connect.GetLeft(), minus.GetRight() + 20);
  EXPECT_NEAR(connect.GetRight(), directory.GetRight(), 16);
  for (wxButton* b : {Frame->AddSessionButton, Frame->DeleteSessionButton, Frame->AddPeerButton,
                      Frame->DeletePeerButton})
    EXPECT_LE(b->GetSize().GetWidth(), 50);
  EXPECT_EQ(Frame->ConnectButton->GetParent(), Frame->DirectoryListBox->GetParent());
  EXPECT_EQ(Frame->DisconnectButton->GetParent(), Frame->SessionBoxSizer->GetStaticBox());
  EXPECT_EQ(Frame->ConnectButton->GetLabel(), "Connect");
  EXPECT_EQ(Frame->DisconnectButton->GetLabel(), "Disconnect");
  EXPECT_EQ(Frame->EnableCheck->GetLabel(), "Enable");

  // Display fields refuse input; the participant list is a one-selection
  // report view with vertical rules, at most 100 high.
  for (wxTextCtrl* t :
       {Frame->SessionModeText, Frame->PortText, Frame->LocalNameText, Frame->PublishedText})
    EXPECT_FALSE(t->IsEnabled());
  const long listStyle = Frame->ParticipantsList->GetWindowStyleFlag();
  EXPECT_TRUE(listStyle & wxLC_REPORT);
  EXPECT_TRUE(listStyle & wxLC_SINGLE_SEL);
  EXPECT_TRUE(listStyle & wxLC_VRULES);
  EXPECT_LE(Frame->ParticipantsList->GetSize().GetHeight(), 100);

  // One menu, "Help", with one ordinary item "About" (not the stock id).
  ASSERT_EQ(Frame->GetMenuBar()->GetMenuCount(), 1u);
  EXPECT_EQ(Frame->GetMenuBar()->GetMenuLabelText(0), "Help");
  ASSERT_EQ(Frame->HelpMenu->GetMenuItemCount(), 1u);
  wxMenuItem* about = Frame->HelpMenu->FindItemByPosition(0);
  EXPECT_EQ(about->GetItemLabelText(), "About");
  EXPECT_NE(about->GetId(), wxID_ABOUT);
  EXPECT_EQ(about->GetKind(), wxITEM_NORMAL);
}

}  // namespace
