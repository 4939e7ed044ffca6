// SPDX-License-Identifier: MIT
// The application object and the main window's logic: start-up and
// shut-down, the lists (the peers found on the network among them), the
// Session box with its 500 ms status display, and the session, directory,
// connection and about commands.
// Everything here runs on the user-interface thread.
#ifndef ORV_MAINFRAME_H
#define ORV_MAINFRAME_H

#include <stdint.h>

#include <wx/app.h>
#include <wx/string.h>

#include "discovery/Discovery.h"
#include "engine/RTEngine.h"
#include "gui/GUIFrame.h"
#include "gui/Texts.h"

// The program's DNS-SD object (OrvalisApp sets it and gives it to the
// engine; nullptr: none, and the window shows discovery as unavailable).
extern CDiscovery* NetDiscovery;

// Shown in "On the network" while discovery is not available.
extern const char* const DiscoveryUnavailableText;

class OrvalisApp : public wxApp {
 public:
  // Creates the engine and publishes it in RTEngine, creates and starts the
  // discovery (NetDiscovery) and gives it to the engine, then shows the main
  // window. Without an mDNS daemon the discovery stays idle: no box, no
  // wait.
  bool OnInit() override;
  // Deletes the engine and clears RTEngine, then stops and deletes the
  // discovery and clears NetDiscovery. May block (engine stop).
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
  // "On the network": refilled from NetDiscovery when its generation moved
  // or its availability changed (force: in any case); the selected peer
  // stays selected while it is listed. Never blocks.
  void UpdateFoundPeers(bool force = false);
  // "Published as": the name the current session is advertised under.
  void DisplayPublishedName();

  wxString HostName;
  int32_t NextSessionPort;
  int32_t SessionCounter;
  int32_t SessionRowMap[MAX_SESSION_SLOTS];
  int32_t PeerRowMap[MAX_DIRECTORY_SLOTS];
  int32_t CurrentSession;
  // The rows of "On the network", as NetDiscovery listed them.
  TFOUND_PEER FoundPeers[MAX_FOUND_PEERS];
  int FoundCount = 0;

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
  // "Add to directory" and a double click in "On the network": the selected
  // found peer becomes a directory entry (its address and port, inviting),
  // selected so that Connect takes it. Nothing is connected.
  void OnFoundPeerAdd(wxCommandEvent& event) override;
  void OnFoundListActivated(wxListEvent& event) override;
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
  // Adds found peer row to the directory (see OnFoundPeerAdd).
  void AddFoundPeer(long row);
  // AddPeerEntry, saying why when it fails: the slot taken, or -1.
  int AddPeer(const wxString& name, uint32_t address, uint32_t port, bool passive);
  // Selects the Directory row of entry peerIndex.
  void SelectPeer(int32_t peerIndex);
  // Name of directory entry peerIndex, empty outside 0..31.
  wxString PeerName(int32_t peerIndex) const;

  // What "On the network" shows now: NetDiscovery's generation and whether
  // it was available.
  uint32_t FoundGeneration = 0;
  bool DiscoveryShown = false;
  bool FoundListed = false;
};

#endif
