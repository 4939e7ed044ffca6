// Start-up of the program: the application object, the main window's
// constructor with and without "config.xml", and the layout it shows.
#include "tests/gui/GuiTestSupport.h"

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

  // One participant row with two empty cells under "Name" and "Status".
  wxListCtrl* p = Frame->ParticipantsList;
  ASSERT_EQ(p->GetColumnCount(), 2);
  ASSERT_EQ(p->GetItemCount(), 1);
  wxListItem column;
  column.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_WIDTH | wxLIST_MASK_FORMAT);
  const char* names[] = {"Name", "Status"};
  const int widths[] = {170, 150};
  for (int c = 0; c < 2; c++) {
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
  WriteFile("config.xml",
            "<?xml version='1.0' encoding='utf-8'?>\n"
            "<orvalisconfig>\n"
            "\t<sessions>\n"
            "\t\t<session index=\"1\" name=\"Alpha\"  DNS=\"\" enable=\"0\" mode=\"0\" port=\"5004\" connect=\"0\" />\n"
            "\t\t<session index=\"3\" name=\"Gamma\"  DNS=\"\" enable=\"1\" mode=\"1\" port=\"5008\" connect=\"0\" />\n"
            "\t\t<session index=\"6\" name=\"Zeta\"  DNS=\"\" enable=\"0\" mode=\"0\" port=\"5014\" connect=\"0\" />\n"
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
  EXPECT_NE(RTEngine->Sessions[2].MIDIIn, nullptr);
  EXPECT_NE(RTEngine->Sessions[2].MIDIOut, nullptr);
  EXPECT_EQ(RTEngine->Sessions[0].MIDIIn, nullptr);
}

TEST_F(gui_Startup, UnreadableConfigStartsSilentlyWithEmptyLists) {
  WriteFile("config.xml", "this is <not xml");
  ThrowingHook noDialog;
  StartWindow();
  noDialog.CheckUnmetExpectations();
  EXPECT_EQ(Frame->SessionListBox->GetCount(), 0u);
  EXPECT_EQ(Frame->DirectoryListBox->GetCount(), 0u);
}

// The application object creates and publishes the engine, shows the main
// window, and deletes the engine on exit.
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
    ASSERT_TRUE(app.OnInit());
    ASSERT_NE(RTEngine, nullptr);
    OrvalisMainFrame* frame = nullptr;
    for (wxWindow* w : wxTopLevelWindows)
      if (dynamic_cast<OrvalisMainFrame*>(w) != nullptr && !w->IsBeingDeleted())
        frame = static_cast<OrvalisMainFrame*>(w);
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->IsShown());
    EXPECT_NE(RTEngine->TimerThread, nullptr);
    wxWeakRef<OrvalisMainFrame> alive(frame);
    wxTEST_DIALOG(frame->Close(), ExpectClosingQuestion(wxID_YES));
    RunUntil([&] { return !alive; }, 2000);
    EXPECT_FALSE(alive);
    EXPECT_EQ(RTEngine->TimerThread, nullptr);
    EXPECT_EQ(app.OnExit(), 0);
    EXPECT_EQ(RTEngine, nullptr);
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
  EXPECT_EQ(Frame->GetSize(), wxSize(692, 397));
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
  for (wxTextCtrl* t : {Frame->SessionModeText, Frame->PortText, Frame->LocalNameText})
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
