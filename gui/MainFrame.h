// SPDX-License-Identifier: MIT
// The application object and the main window's logic: start-up and
// shut-down, the lists, the Session box with its 500 ms status display, and
// the session, directory, connection and about commands.
// Everything here runs on the user-interface thread.
#ifndef ORV_MAINFRAME_H
#define ORV_MAINFRAME_H

#include <stdint.h>

#include <wx/app.h>
#include <wx/string.h>

#include "engine/RTEngine.h"
#include "gui/GUIFrame.h"

class OrvalisApp : public wxApp {
 public:
  // Creates the engine, publishes it in RTEngine, shows the main window.
  bool OnInit() override;
  // Deletes the engine and clears RTEngine.
  int OnExit() override;
};

class OrvalisMainFrame : public MainFrame {
 public:
  // Loads "config.xml" from the current directory when it exists, fills the
  // lists, starts the engine and the stored sessions, starts the 500 ms
  // refresh. Stored sessions that could not be started are reported in one
  // box once the event loop runs. RTEngine must be set. May block briefly
  // (ports, sockets).
  explicit OrvalisMainFrame(wxWindow* parent);

  // Refill a list from the engine tables (rows are the slots in use, in
  // slot order). UpdateSessionList also clears CurrentSession.
  void UpdateSessionList();
  void UpdateDirectory();
  // The Session box: properties of the current session, then its participant
  // name (UpdateParticipantsList) and its connection state (status display).
  void DisplayCurrentSessionProperties();
  void DisplayParticipantsStatus();
  void UpdateParticipantsList();

  wxString HostName;
  int32_t NextSessionPort;
  int32_t SessionCounter;
  int32_t SessionRowMap[MAX_SESSION_SLOTS];
  int32_t PeerRowMap[MAX_DIRECTORY_SLOTS];
  int32_t CurrentSession;

 protected:
  // The closing question. Yes saves config.xml when it changed; a save that
  // fails asks whether to quit anyway (No keeps everything running, as No
  // to the question does). Quitting stops the engine and destroys the
  // window. Blocks while the file is written and the engine stops.
  void OnClose(wxCloseEvent& event) override;
  void OnSessionListClick(wxCommandEvent& event) override;
  void OnSessionListDblClick(wxCommandEvent& event) override;
  void OnSessionAdd(wxCommandEvent& event) override;
  void OnSessionDelete(wxCommandEvent& event) override;
  void OnDirectoryListBoxDblClick(wxCommandEvent& event) override;
  void OnDirectoryAdd(wxCommandEvent& event) override;
  void OnDirectoryDelete(wxCommandEvent& event) override;
  void OnConnect(wxCommandEvent& event) override;
  void OnEnableSession(wxCommandEvent& event) override;
  void OnDisconnect(wxCommandEvent& event) override;
  void OnTimer(wxTimerEvent& event) override;
  void OnAbout(wxCommandEvent& event) override;
  // Ctrl+Q (wxID_EXIT): a forced close, through the closing question.
  void OnQuit(wxCommandEvent& event);

 private:
  // codes: StartConfiguration's failure code of each slot. Names every
  // failed session with the text of its code in one message box, shown
  // from the event loop once the window is up; nothing when all started.
  // Never blocks.
  void ReportStartFailures(const int* codes);
  // Selects again the row showing session index and makes it current.
  void SelectSession(int32_t index);
  // Name of directory entry peerIndex, empty outside 0..31.
  wxString PeerName(int32_t peerIndex) const;
};

// Texts of the codes the commands show; "Unknown" and "Unknown error" for
// codes not listed.
wxString SessionModeName(uint32_t mode);
wxString SessionStateName(int state);
wxString AddSessionErrorMessage(int code);
wxString DeleteSessionErrorMessage(int code);
wxString EnableSessionErrorMessage(int code);
wxString ConnectErrorMessage(int code);
// "Using rtmidi V<major>.<minor>.<patch>.0" for the RtMidi the program is
// built with.
wxString RtMidiVersionText();

#endif
