// SPDX-License-Identifier: MIT
// Closing the main window: the question, what No and Yes do, and Ctrl+Q.
#include "tests/gui/GuiTestSupport.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/uiaction.h>

namespace {

// chattr +i on a folder: not even root can create, rename or remove a file
// in it. Cleared when the guard goes, whatever the test did before.
class CImmutableFolder {
 public:
  explicit CImmutableFolder(const std::string& path) : Path(path) {
    Set = SetImmutable(Path, true);
  }
  ~CImmutableFolder() { Clear(); }
  void Clear() {
    if (Set) Set = !SetImmutable(Path, false);
  }
  bool Set = false;

 private:
  std::string Path;
};

// The question after a failed save: Yes and No, No the default, error icon;
// answered with answer. message receives its text.
class ExpectSaveFailure : public wxExpectModalBase<wxMessageDialog, ExpectSaveFailure> {
 public:
  ExpectSaveFailure(int answer, wxString* message) : Answer(answer), Message(message) {
    m_description = "question after a failed save";
  }

 protected:
  int OnInvoked(wxMessageDialog* dialog) const override {
    const long style = dialog->GetMessageDialogStyle();
    *Message = dialog->GetMessage();
    EXPECT_EQ(dialog->GetCaption(), "Closing Orvalis");
    EXPECT_EQ(style & wxICON_MASK, wxICON_ERROR);
    EXPECT_EQ(style & (wxYES_NO | wxOK | wxCANCEL), wxYES_NO);
    EXPECT_TRUE(style & wxNO_DEFAULT);
    return Answer;
  }
  int Answer;
  wxString* Message;
};

// The text of the question when config.xml's folder refuses new files.
wxString SaveFailureText() {
  return wxString(
             "The sessions and the directory could not be saved to config.xml:\n"
             "config.xml.tmp could not be created: ") +
         strerror(EPERM) + "\n\nQuit anyway? The changes will be lost.";
}

class gui_Closing : public GuiTest {
 public:
  // A config with one enabled session and one peer; the window started
  // from it.
  void StartFromConfig() {
    Port = FindFreeUdpPort();
    Config =
        "<?xml version='1.0' encoding='utf-8'?>\n<orvalisconfig>\n\t<sessions>\n"
        "\t\t<session index=\"1\" name=\"Live\"  DNS=\"\" enable=\"1\" mode=\"0\" port=\"" +
        std::to_string(Port) +
        "\" connect=\"0\" />\n\t</sessions>\n\t<directory>\n"
        "\t\t<peer index=\"1\" name=\"Keys\" address=\"10.0.0.7\" passive=\"0\" port=\"5004\" />\n"
        "\t</directory>\n</orvalisconfig>\n";
    WriteFile("config.xml", Config);
    struct stat st;
    ASSERT_EQ(stat("config.xml", &st), 0);
    Written = st.st_mtim;
    StartWindow();
    ASSERT_TRUE(RTEngine->Sessions[0].Enabled);
    ASSERT_TRUE(HasVirtualPorts(RTEngine->Sessions[0]));
  }
  bool FileUntouched() {
    struct stat st;
    if (stat("config.xml", &st) != 0) return false;
    return ReadFile("config.xml") == Config && st.st_mtim.tv_sec == Written.tv_sec &&
           st.st_mtim.tv_nsec == Written.tv_nsec;
  }
  void ExpectStillRunning() {
    EXPECT_TRUE(Frame);
    EXPECT_TRUE(Frame && Frame->IsShown());
    EXPECT_TRUE(Frame && Frame->RefreshTimer.IsRunning());
    EXPECT_NE(RTEngine->TimerThread, nullptr);
    EXPECT_TRUE(HasVirtualPorts(RTEngine->Sessions[0]));
    EXPECT_TRUE(FileUntouched());
  }
  uint16_t Port = 0;
  std::string Config;
  timespec Written = {};
};

TEST_F(gui_Closing, NoKeepsEverythingRunningAndTheFileUntouched) {
  StartFromConfig();
  RTEngine->AddPeerEntry("Changed", 0x0A000002, 5004, false);  // even with changes
  wxTEST_DIALOG(Frame->Close(), ExpectClosingQuestion(wxID_NO));
  RunFor(100);
  ExpectStillRunning();
}

TEST_F(gui_Closing, YesSavesChangesAndStopsTheEngine) {
  StartFromConfig();
  RTEngine->AddPeerEntry("Added", 0x0A000002, 5006, true);
  wxTEST_DIALOG(Frame->Close(), ExpectClosingQuestion(wxID_YES));
  EXPECT_EQ(RTEngine->TimerThread, nullptr);
  EXPECT_FALSE(HasVirtualPorts(RTEngine->Sessions[0]));
  EXPECT_TRUE(RunUntil([&] { return !Frame; }, 2000)) << "the window is destroyed";
  std::string saved = ReadFile("config.xml");
  EXPECT_NE(saved.find("name=\"Added\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("name=\"Live\""), std::string::npos);
  EXPECT_NE(saved.find("enable=\"1\""), std::string::npos) << "saved before the engine stopped";
}

TEST_F(gui_Closing, YesWithoutChangesLeavesTheFileUntouched) {
  StartFromConfig();
  wxTEST_DIALOG(Frame->Close(), ExpectClosingQuestion(wxID_YES));
  EXPECT_TRUE(RunUntil([&] { return !Frame; }, 2000));
  EXPECT_TRUE(FileUntouched());
}

// A save that fails says why and lets the user stay: No leaves everything
// running and the edits in memory, so that a later close saves them.
TEST_F(gui_Closing, FailedSaveNoKeepsEverythingRunningAndTheEdits) {
  StartFromConfig();
  RTEngine->AddPeerEntry("Added", 0x0A000002, 5006, true);
  CImmutableFolder frozen(Dir);
  if (!frozen.Set) GTEST_SKIP() << "cannot make a folder immutable here";
  wxString message;
  wxTEST_DIALOG(EXPECT_FALSE(Frame->Close()), ExpectClosingQuestion(wxID_YES),
                ExpectSaveFailure(wxID_NO, &message));
  EXPECT_EQ(message, SaveFailureText());
  RunFor(100);
  ExpectStillRunning();
  EXPECT_TRUE(Frame && Frame->ParticipantsList->IsShown());
  EXPECT_TRUE(RTEngine->ConfigurationChanged);

  frozen.Clear();
  wxTEST_DIALOG(Frame->Close(), ExpectClosingQuestion(wxID_YES));
  EXPECT_TRUE(RunUntil([&] { return !Frame; }, 2000));
  EXPECT_NE(ReadFile("config.xml").find("name=\"Added\""), std::string::npos);
}

TEST_F(gui_Closing, FailedSaveYesQuitsAnywayAndLeavesTheFile) {
  StartFromConfig();
  RTEngine->AddPeerEntry("Added", 0x0A000002, 5006, true);
  CImmutableFolder frozen(Dir);
  if (!frozen.Set) GTEST_SKIP() << "cannot make a folder immutable here";
  wxString message;
  wxTEST_DIALOG(Frame->Close(), ExpectClosingQuestion(wxID_YES),
                ExpectSaveFailure(wxID_YES, &message));
  EXPECT_EQ(message, SaveFailureText());
  EXPECT_EQ(RTEngine->TimerThread, nullptr);
  EXPECT_FALSE(HasVirtualPorts(RTEngine->Sessions[0]));
  EXPECT_TRUE(RunUntil([&] { return !Frame; }, 2000)) << "the window is destroyed";
  frozen.Clear();
  EXPECT_TRUE(FileUntouched());
  EXPECT_FALSE(FileExists("config.xml.tmp"));
}

// Ctrl+Q, typed on the keyboard, asks the same question; No keeps the
// program running, Yes ends it.
TEST_F(gui_Closing, CtrlQAsksTheSameQuestion) {
  StartFromConfig();
  RTEngine->AddPeerEntry("Added", 0x0A000002, 5006, true);
  wxUIActionSimulator sim;
  // No window manager: the keyboard goes to the window under the pointer.
  sim.MouseMove(Frame->GetScreenRect().GetPosition() + wxPoint(20, 60));
  RunFor(100);
  for (int answer : {wxID_NO, wxID_YES}) {
    std::atomic<bool> asked{false};
    RecordingHook hook;
    ExpectClosingQuestion question(answer, &asked);
    hook.AddExpectation(question);
    sim.Char('q', wxMOD_CONTROL);
    EXPECT_TRUE(RunUntil([&] { return asked.load(); }, 3000));
    hook.CheckUnmetExpectations();
    if (answer == wxID_NO) {
      RunFor(100);
      EXPECT_TRUE(Frame && Frame->IsShown());
      EXPECT_NE(RTEngine->TimerThread, nullptr);
      EXPECT_TRUE(FileUntouched());
    }
  }
  EXPECT_TRUE(RunUntil([&] { return !Frame; }, 2000));
  EXPECT_EQ(RTEngine->TimerThread, nullptr);
  EXPECT_NE(ReadFile("config.xml").find("name=\"Added\""), std::string::npos);
}

}  // namespace
