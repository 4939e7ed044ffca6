// SPDX-License-Identifier: MIT
// main of the GUI tests: joins the private Xvfb display, starts the toolkit
// with a plain application object, and runs the tests.
//
// Tests of this binary run one at a time per display (a lock file next to
// the display file): they use real pointer and key events and screenshots,
// which windows of a second test process would intercept or hide.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/modalhook.h>

namespace {

// The DISPLAY of the private Xvfb, when the fixture gives one.
void JoinTestDisplay() {
  const char* file = getenv("ORV_XVFB_DISPLAY_FILE");
  if (file == nullptr) return;
  std::ifstream in(file);
  std::string display;
  in >> display;
  if (display.empty()) {
    fprintf(stderr, "no display in %s: is the xvfb fixture running?\n", file);
    return;
  }
  setenv("DISPLAY", display.c_str(), 1);
}

// Serialises the GUI test processes that share one display.
int LockDisplay() {
  const char* file = getenv("ORV_XVFB_DISPLAY_FILE");
  std::string lock =
      file != nullptr ? std::string(file) + ".lock" : std::string("/tmp/orv-gui-tests.lock");
  int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd >= 0 && flock(fd, LOCK_EX) != 0) perror("flock");
  return fd;
}

// Any dialog that a test did not expect and that opens while no test hook
// is in place (for instance from a timer during a wait) is a failure, and
// is answered at once instead of waiting for a user who never comes.
class CUnexpectedDialogGuard : public wxModalDialogHook {
 protected:
  int Enter(wxDialog* dialog) override {
    ADD_FAILURE() << "unexpected dialog \"" << dialog->GetTitle().utf8_string() << "\"";
    return wxID_CANCEL;
  }
  void Exit(wxDialog*) override {}
};

// A failed toolkit assertion is a test failure, not a dialog.
void AssertHandler(const wxString& file, int line, const wxString& func, const wxString& cond,
                   const wxString& msg) {
  ADD_FAILURE_AT(file.utf8_string().c_str(), line)
      << "wx assertion " << cond.utf8_string() << " in " << func.utf8_string() << ": "
      << msg.utf8_string();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (getenv("DISPLAY") == nullptr || getenv("ORV_XVFB_DISPLAY_FILE") != nullptr) JoinTestDisplay();
  int lock = LockDisplay();

  wxApp::SetInstance(new wxApp());
  if (!wxEntryStart(argc, argv)) {
    fprintf(stderr, "cannot start the toolkit (DISPLAY=%s)\n",
            getenv("DISPLAY") ? getenv("DISPLAY") : "");
    return 2;
  }
  wxTheApp->CallOnInit();
  wxSetAssertHandler(AssertHandler);
  wxInitAllImageHandlers();
  CUnexpectedDialogGuard guard;
  guard.Register();

  int rc = RUN_ALL_TESTS();

  guard.Unregister();
  wxTheApp->OnExit();
  wxEntryCleanup();
  if (lock >= 0) close(lock);
  return rc;
}
