// SPDX-License-Identifier: MIT
// Session commands: add, edit, delete, enable/disable, and the session
// dialog's own checks.
#include "tests/gui/GuiTestSupport.h"

#include <wx/uiaction.h>

namespace {

class gui_Sessions : public GuiTest {};

// Plays the user of the session dialog: sets the fields and clicks OK.
std::function<int(AddSessionDialog*)> Fill(const wxString& name, const wxString& port,
                                           int mode = 0) {
  return [=](AddSessionDialog* d) {
    d->ModeChoice->SetSelection(mode);
    d->SessionNameText->SetValue(name);
    d->LocalPortText->SetValue(port);
    return ClickOK(d);
  };
}

TEST_F(gui_Sessions, AddProposesHostNameAndNextPortAlsoAfterCancel) {
  StartWindow();
  const wxString host = wxGetHostName();
  wxTEST_DIALOG(Click(Frame->AddSessionButton),
                ExpectDialog<AddSessionDialog>([&](AddSessionDialog* d) {
                  EXPECT_EQ(d->GetTitle(), "Session parameters");
                  EXPECT_EQ(d->GetSize().GetWidth(), 338);
                  EXPECT_GE(d->GetSize().GetHeight(), 281) << "room for the authentication box";
                  EXPECT_EQ(d->ModeChoice->GetCount(), 2u);
                  EXPECT_EQ(d->ModeChoice->GetString(0), "MIDI 1.0 / RTP-MIDI");
                  EXPECT_EQ(d->ModeChoice->GetString(1), "MIDI 1.0 / NetUMP");
                  EXPECT_EQ(d->ModeChoice->GetSelection(), 0);
                  EXPECT_EQ(d->SessionNameText->GetValue(), host + "(1)");
                  EXPECT_EQ(d->LocalPortText->GetValue(), "5004");
                  return ClickCancel(d);
                }));
  EXPECT_EQ(Frame->SessionListBox->GetCount(), 0u);
  EXPECT_FALSE(RTEngine->Sessions[0].InUse);

  wxTEST_DIALOG(Click(Frame->AddSessionButton),
                ExpectDialog<AddSessionDialog>([&](AddSessionDialog* d) {
                  EXPECT_EQ(d->SessionNameText->GetValue(), host + "(2)");
                  EXPECT_EQ(d->LocalPortText->GetValue(), "5006");
                  d->ModeChoice->SetSelection(1);
                  return ClickOK(d);
                }));
  ASSERT_TRUE(RTEngine->Sessions[0].InUse);
  EXPECT_EQ(RTEngine->Sessions[0].SessionName, host + "(2)");
  EXPECT_EQ(RTEngine->Sessions[0].LocalPort, 5006u);
  EXPECT_EQ(RTEngine->Sessions[0].Mode, 1u);
  EXPECT_EQ(RTEngine->Sessions[0].DNSName, "");
  ASSERT_EQ(Frame->SessionListBox->GetCount(), 1u);
  EXPECT_EQ(Frame->SessionListBox->GetString(0), host + "(2)");
  // Nothing selected afterwards: the Session box is cleared.
  EXPECT_EQ(Frame->SessionListBox->GetSelection(), wxNOT_FOUND);
  EXPECT_EQ(Frame->CurrentSession, -1);
  EXPECT_FALSE(Frame->EnableCheck->IsEnabled());
  EXPECT_EQ(Frame->LocalNameText->GetValue(), "");
}

// What the engine refuses: the message, and the list left as it was.
TEST_F(gui_Sessions, EngineRefusalsOfAdd) {
  struct Case {
    const char* what;
    const char* name;
    const char* port;
    int fillSlots;  // sessions defined beforehand
    const char* message;
  } cases[] = {
      {"empty name", "", "5010", 0, "Session name and/or port is not valid"},
      {"port 0 passes the dialog", "A", "0", 0, "Session name and/or port is not valid"},
      {"no leading digits read as 0", "A", "abc", 0, "Session name and/or port is not valid"},
      {"65400 is above the engine's 65335", "A", "65400", 0,
       "Session name and/or port is not valid"},
      {"all 16 slots in use", "A", "5010", 16,
       "Too many sessions created\nCan not create a new one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    delete RTEngine;
    RTEngine = new CRTEngine();
    for (int i = 0; i < c.fillSlots; i++)
      DefineSession(i, wxString::Format("S%d", i), 6000 + 2 * i);
    if (Frame) Frame->Destroy();
    StartWindow();
    const unsigned int rows = Frame->SessionListBox->GetCount();
    wxTEST_DIALOG(Click(Frame->AddSessionButton),
                  ExpectDialog<AddSessionDialog>(Fill(c.name, c.port)),
                  ExpectBox(c.message, "Add new session", wxICON_ERROR));
    EXPECT_EQ(Frame->SessionListBox->GetCount(), rows);
    int used = 0;
    for (const TSESSION_CONTROL& s : RTEngine->Sessions) used += s.InUse ? 1 : 0;
    EXPECT_EQ(used, c.fillSlots);
    Frame->RefreshTimer.Stop();
    RTEngine->StopEngine();
  }
}

// The dialog's own port check: out of range keeps the dialog open; text is
// read as strtol reads it.
TEST_F(gui_Sessions, DialogPortCheck) {
  StartWindow();
  for (const char* bad : {"-5", "70000"}) {
    SCOPED_TRACE(bad);
    wxTEST_DIALOG(Click(Frame->AddSessionButton),
                  ExpectDialog<AddSessionDialog>([&](AddSessionDialog* d) {
                    d->SessionNameText->SetValue("Bad");
                    d->LocalPortText->SetValue(bad);
                    EXPECT_EQ(ClickOK(d), 0) << "the dialog stays open";
                    EXPECT_EQ(d->SessionNameText->GetValue(), "Bad") << "the input stays";
                    return ClickCancel(d);
                  }),
                  ExpectBox("Invalid local port number entered", "Local UDP port number error",
                            wxICON_ERROR));
    EXPECT_FALSE(RTEngine->Sessions[0].InUse);
  }
  // Typed on the keyboard, "5010abc" stops at the field's 5 characters and
  // "5010a" reads as 5010.
  RecordingHook hook;
  ExpectDialog<AddSessionDialog> typed([](AddSessionDialog* d) {
    d->Show();
    d->SessionNameText->SetValue("Digits");
    d->LocalPortText->Clear();
    d->LocalPortText->SetFocus();
    wxUIActionSimulator sim;
    sim.MouseMove(d->LocalPortText->GetScreenRect().GetPosition() + wxPoint(5, 5));
    RunFor(100);
    sim.Text("5010abc");
    RunUntil([&] { return d->LocalPortText->GetValue().length() >= 5; }, 3000);
    EXPECT_EQ(d->LocalPortText->GetValue(), "5010a");
    int rc = ClickOK(d);
    d->Hide();
    return rc;
  });
  hook.AddExpectation(typed);
  Click(Frame->AddSessionButton);
  hook.CheckUnmetExpectations();
  ASSERT_TRUE(RTEngine->Sessions[0].InUse);
  EXPECT_EQ(RTEngine->Sessions[0].LocalPort, 5010u);
}

// Edit: the dialog shows the session, the DNS name survives, and the edited
// session stays selected although rows and slots differ (slot 0 is free).
TEST_F(gui_Sessions, EditKeepsDNSNameAndSelectionWithGapInSlots) {
  DefineSession(1, "One", 6002);
  DefineSession(2, "Two", 6004, 1, "two.local");
  StartWindow();
  SelectSession(2);
  EXPECT_EQ(Frame->LocalNameText->GetValue(), "Two");
  EXPECT_EQ(Frame->PortText->GetValue(), "6004");
  EXPECT_EQ(Frame->SessionModeText->GetValue(), "MIDI 1.0 / NetUMP");
  EXPECT_TRUE(Frame->EnableCheck->IsEnabled());
  EXPECT_FALSE(Frame->EnableCheck->GetValue());

  wxTEST_DIALOG(DoubleClickRow(Frame->SessionListBox, 1),
                ExpectDialog<AddSessionDialog>([](AddSessionDialog* d) {
                  EXPECT_EQ(d->SessionNameText->GetValue(), "Two");
                  EXPECT_EQ(d->LocalPortText->GetValue(), "6004");
                  EXPECT_EQ(d->ModeChoice->GetSelection(), 1);
                  d->SessionNameText->SetValue("Deux");
                  d->LocalPortText->SetValue("6010");
                  d->ModeChoice->SetSelection(0);
                  return ClickOK(d);
                }));
  const TSESSION_CONTROL& s = RTEngine->Sessions[2];
  EXPECT_EQ(s.SessionName, "Deux");
  EXPECT_EQ(s.LocalPort, 6010u);
  EXPECT_EQ(s.Mode, 0u);
  EXPECT_EQ(s.DNSName, "two.local");
  EXPECT_EQ(Frame->SessionListBox->GetString(1), "Deux");
  EXPECT_EQ(Frame->SessionListBox->GetSelection(), 1);
  EXPECT_EQ(Frame->CurrentSession, 2);
  EXPECT_EQ(Frame->LocalNameText->GetValue(), "Deux");
  EXPECT_EQ(Frame->PortText->GetValue(), "6010");
  EXPECT_EQ(Frame->SessionModeText->GetValue(), "MIDI 1.0 / RTP-MIDI");

  // The saved file keeps the DNS name too.
  RTEngine->SaveConfiguration("config.xml");
  EXPECT_NE(ReadFile("config.xml").find("DNS=\"two.local\""), std::string::npos);
}

// "Recovery journal": checked for a new session; what the box holds on OK
// goes to the session (added or edited), and off is saved as journal="0".
TEST_F(gui_Sessions, RecoveryJournalCheckBox) {
  DefineSession(0, "Taken", 6002);  // the add below fills slot 1
  StartWindow();
  wxTEST_DIALOG(Click(Frame->AddSessionButton),
                ExpectDialog<AddSessionDialog>([](AddSessionDialog* d) {
                  EXPECT_EQ(d->JournalCheck->GetLabel(), "Recovery journal");
                  EXPECT_TRUE(d->JournalCheck->IsEnabled());
                  EXPECT_TRUE(d->JournalCheck->GetValue());
                  // It fits the dialog's fixed size: whole, below the mode,
                  // above the name box.
                  d->Layout();
                  const wxRect box = d->JournalCheck->GetScreenRect();
                  EXPECT_GE(box.GetHeight(), d->JournalCheck->GetBestSize().GetHeight());
                  EXPECT_GE(box.GetTop(), d->ModeChoice->GetScreenRect().GetBottom());
                  EXPECT_LT(box.GetBottom(), d->SessionNameText->GetScreenRect().GetTop());
                  d->SessionNameText->SetValue("Plain");
                  d->JournalCheck->SetValue(false);
                  return ClickOK(d);
                }));
  ASSERT_TRUE(RTEngine->Sessions[1].InUse);
  EXPECT_FALSE(RTEngine->Sessions[1].RecoveryJournal);
  EXPECT_TRUE(RTEngine->Sessions[0].RecoveryJournal);

  // Edit slot 0: shown checked, unchecked by a click, applied on OK.
  SelectSession(0);
  RTEngine->ConfigurationChanged = false;
  wxTEST_DIALOG(DoubleClickRow(Frame->SessionListBox, RowOfSession(0)),
                ExpectDialog<AddSessionDialog>([](AddSessionDialog* d) {
                  EXPECT_TRUE(d->JournalCheck->GetValue());
                  ClickCheck(d->JournalCheck);
                  EXPECT_FALSE(d->JournalCheck->GetValue());
                  return ClickOK(d);
                }));
  EXPECT_FALSE(RTEngine->Sessions[0].RecoveryJournal);
  EXPECT_TRUE(RTEngine->ConfigurationChanged);
  ASSERT_EQ(RTEngine->SaveConfiguration("config.xml"), 0);
  const std::string text = ReadFile("config.xml");
  EXPECT_NE(
      text.find("name=\"Taken\"  DNS=\"\" enable=\"0\" mode=\"0\" port=\"6002\" connect=\"0\" "
                "journal=\"0\" />"),
      std::string::npos)
      << text;

  // Edit again: shown unchecked; cancelling changes nothing.
  wxTEST_DIALOG(DoubleClickRow(Frame->SessionListBox, RowOfSession(0)),
                ExpectDialog<AddSessionDialog>([](AddSessionDialog* d) {
                  EXPECT_FALSE(d->JournalCheck->GetValue());
                  d->JournalCheck->SetValue(true);
                  return ClickCancel(d);
                }));
  EXPECT_FALSE(RTEngine->Sessions[0].RecoveryJournal);
}

// A mode the dialog cannot show selects no entry; confirming without a
// selection stores mode -1, shown as "Unknown".
TEST_F(gui_Sessions, EditWithUnknownModeSelectsNoEntry) {
  DefineSession(0, "Odd", 6002, 7);
  StartWindow();
  SelectSession(0);
  EXPECT_EQ(Frame->SessionModeText->GetValue(), "Unknown");
  wxTEST_DIALOG(DoubleClickRow(Frame->SessionListBox, 0),
                ExpectDialog<AddSessionDialog>([](AddSessionDialog* d) {
                  EXPECT_EQ(d->ModeChoice->GetSelection(), wxNOT_FOUND);
                  return ClickOK(d);
                }));
  EXPECT_EQ(RTEngine->Sessions[0].Mode, 0xFFFFFFFFu);
  EXPECT_EQ(Frame->SessionModeText->GetValue(), "Unknown");
}

TEST_F(gui_Sessions, EnabledSessionCanBeNeitherEditedNorDeleted) {
  DefineSession(0, "Live", FindFreeUdpPort());
  StartWindow();
  EnableSession(0);
  // Information only, and no session dialog.
  wxTEST_DIALOG(
      DoubleClickRow(Frame->SessionListBox, 0),
      ExpectBox(
          "Enabled sessions can not be edited.\nYou must disable the session before editing it",
          "Edit session parameters", wxICON_INFORMATION));
  wxTEST_DIALOG(Click(Frame->DeleteSessionButton),
                ExpectBox("Can not delete an active session\nSession must be disabled first",
                          "Delete session", wxICON_ERROR));
  EXPECT_TRUE(RTEngine->Sessions[0].InUse);
  EXPECT_EQ(Frame->SessionListBox->GetCount(), 1u);
  EXPECT_EQ(Frame->CurrentSession, 0);
}

TEST_F(gui_Sessions, DeleteClearsTheSessionBox) {
  DefineSession(0, "A", 6002);
  DefineSession(3, "B", 6004);
  StartWindow();
  SelectSession(3);
  {
    ThrowingHook noDialog;
    Click(Frame->DeleteSessionButton);
    noDialog.CheckUnmetExpectations();
  }
  EXPECT_FALSE(RTEngine->Sessions[3].InUse);
  ASSERT_EQ(Frame->SessionListBox->GetCount(), 1u);
  EXPECT_EQ(Frame->SessionRowMap[0], 0);
  EXPECT_EQ(Frame->SessionRowMap[1], -1);
  EXPECT_EQ(Frame->CurrentSession, -1);
  EXPECT_FALSE(Frame->EnableCheck->IsEnabled());
  EXPECT_EQ(Frame->LocalNameText->GetValue(), "");
  // The next add fills the freed slot.
  wxTEST_DIALOG(Click(Frame->AddSessionButton), ExpectDialog<AddSessionDialog>(Fill("C", "6010")));
  EXPECT_EQ(RTEngine->Sessions[1].SessionName, "C");
}

// Enabling keeps the selection with a gap in the slots; disabling releases
// the ports. The check box follows the session.
TEST_F(gui_Sessions, EnableAndDisableKeepSelection) {
  DefineSession(1, "One", FindFreeUdpPort());
  DefineSession(2, "Two", FindFreeUdpPort());
  StartWindow();
  EnableSession(2);
  EXPECT_TRUE(HasVirtualPorts(RTEngine->Sessions[2]));
  EXPECT_EQ(Frame->SessionListBox->GetSelection(), 1);
  EXPECT_EQ(Frame->CurrentSession, 2);
  EXPECT_EQ(Frame->LocalNameText->GetValue(), "Two");

  {
    ThrowingHook noDialog;
    ClickCheck(Frame->EnableCheck);
    noDialog.CheckUnmetExpectations();
  }
  EXPECT_FALSE(RTEngine->Sessions[2].Enabled);
  EXPECT_FALSE(HasVirtualPorts(RTEngine->Sessions[2]));
  EXPECT_FALSE(Frame->EnableCheck->GetValue());
  EXPECT_TRUE(Frame->EnableCheck->IsEnabled());
  EXPECT_EQ(Frame->CurrentSession, 2);
}

// Every refusal of "Enable": its message, the check box unchecked again,
// and the session still disabled.
TEST_F(gui_Sessions, EnableRefusals) {
  struct Case {
    const char* what;
    std::function<void(gui_Sessions*)> prepare;  // sessions to define; slot 0 is enabled
    std::function<void()> meanwhile;             // after selecting, before the click
    const char* message;
  } cases[] = {
      {"same name as another defined session",
       [](gui_Sessions* t) {
         t->DefineSession(0, "Dup", 6100);
         t->DefineSession(1, "Dup", 6200);
       },
       [] {}, "Session name is already used"},
      {"port one above another session's port",
       [](gui_Sessions* t) {
         t->DefineSession(0, "Upper", 6101);
         t->DefineSession(1, "Lower", 6100);
       },
       [] {}, "Local port is already used"},
      {"unknown mode", [](gui_Sessions* t) { t->DefineSession(0, "Odd", 6100, 5); }, [] {},
       "Virtual MIDI port can not be created.\nPlease make sure that MIDI driver has been "
       "installed correctly."},
      {"session deleted meanwhile", [](gui_Sessions* t) { t->DefineSession(0, "Gone", 6100); },
       [] { RTEngine->DeleteSession(0); },
       "Selected session does not exist\nPlease report this error to developer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    delete RTEngine;
    RTEngine = new CRTEngine();
    c.prepare(this);
    if (Frame) Frame->Destroy();
    StartWindow();
    SelectSession(0);
    c.meanwhile();
    wxTEST_DIALOG(ClickCheck(Frame->EnableCheck),
                  ExpectBox(c.message, "Session activation", wxICON_ERROR));
    EXPECT_FALSE(Frame->EnableCheck->GetValue());
    EXPECT_FALSE(RTEngine->Sessions[0].Enabled);
    EXPECT_FALSE(HasVirtualPorts(RTEngine->Sessions[0]));
    Frame->RefreshTimer.Stop();
    RTEngine->StopEngine();
  }
}

// Unticking "Enable" for a slot that is no longer in use: the warning, then
// the box shows the session's real state.
TEST_F(gui_Sessions, DisableRefusal) {
  DefineSession(0, "Gone", 6100);
  StartWindow();
  SelectSession(0);
  RTEngine->DeleteSession(0);
  Frame->EnableCheck->SetValue(true);  // as the box showed it before
  wxTEST_DIALOG(
      ClickCheck(Frame->EnableCheck),
      ExpectBox(
          "An error occurred while deactivating session.\nPlease report this error to developer",
          "Session deactivation", wxICON_WARNING));
  EXPECT_FALSE(Frame->EnableCheck->GetValue());
}

// A selection event that leaves no row selected leaves no current session:
// "-", "Enable" and "Disconnect" do nothing, "Connect" asks for a session.
TEST_F(gui_Sessions, NoCurrentSessionAfterDeselection) {
  DefineSession(0, "A", 6100);
  RTEngine->AddPeerEntry("P", Loopback, 6200, false);
  StartWindow();
  SelectSession(0);
  SelectRow(Frame->SessionListBox, wxNOT_FOUND);
  EXPECT_EQ(Frame->CurrentSession, -1);
  {
    ThrowingHook noDialog;
    Click(Frame->DeleteSessionButton);
    ClickCheck(Frame->EnableCheck);
    Click(Frame->DisconnectButton);
    noDialog.CheckUnmetExpectations();
  }
  EXPECT_TRUE(RTEngine->Sessions[0].InUse);
  EXPECT_FALSE(RTEngine->Sessions[0].Enabled);
  EXPECT_TRUE(Frame->EnableCheck->GetValue()) << "the box keeps what the click gave it";
  SelectRow(Frame->DirectoryListBox, 0);
  wxTEST_DIALOG(Click(Frame->ConnectButton),
                ExpectBox("Please select a session first", "Session connect", wxICON_WARNING));
}

}  // namespace
