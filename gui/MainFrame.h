// SPDX-License-Identifier: MIT
// The application object and the main window's logic: start-up and
// shut-down, the lists (the peers found on the network among them), the
// Session box with its 500 ms status display, "Who may connect" (the listen
// policy and the last refused invitation), and the session, directory,
// connection and about commands.
// Everything here runs on the user-interface thread.
#ifndef ORV_MAINFRAME_H
#define ORV_MAINFRAME_H

#include <stdint.h>

#include <memory>
#include <string>

#include <wx/app.h>
#include <wx/string.h>

#include "discovery/Discovery.h"
#include "engine/RTEngine.h"
#include "gui/AuthFields.h"
#include "gui/GUIFrame.h"
#include "gui/Texts.h"
#include "platform/SecretStore.h"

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
  // Makes the program's secret store (SECRET_FILE_NAME beside config.xml;
  // the desktop's secret service too when useSecretService) and gives it to
  // the engine, loads "config.xml" from the current directory when it
  // exists, fills the lists, starts the engine and the stored sessions,
  // starts the 500 ms refresh. Entries of config.xml that were not loaded
  // and stored sessions that could not be started are reported in one box
  // once the event loop runs. RTEngine must be set. May block briefly
  // (ports, sockets; the secret store while a stored session connects).
  explicit OrvalisMainFrame(wxWindow* parent, bool useSecretService = true);
  // Takes the secret store back from the engine (RTEngine, when still set).
  ~OrvalisMainFrame() override;

  // Refill a list from the engine tables (rows are the slots in use, in
  // slot order). UpdateSessionList also clears CurrentSession.
  void UpdateSessionList();
  void UpdateDirectory();
  // The Session box: properties of the current session, then its participant
  // name (UpdateParticipantsList) and its connection state and partner's
  // address (status display). May wait for a slot's run in progress.
  void DisplayCurrentSessionProperties();
  void DisplayParticipantsStatus();
  void UpdateParticipantsList();
  // "Who may connect": the last refused invitation and the count, from
  // LastRefusal, when the count moved; nothing shown while none was
  // refused. Never blocks.
  void DisplayRefusal();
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
  // The policy chosen becomes the engine's (SetListenPolicy) at once.
  void OnListenPolicyChoice(wxCommandEvent& event) override;
  // The host of the refused invitation shown becomes a "Session listener"
  // directory entry (its address as name and address, the refused port),
  // listed and selected at once; the command is then off until the next
  // refusal. Nothing is connected.
  void OnRefusedPeerAdd(wxCommandEvent& event) override;
  // Every 500 ms: the status display, "On the network", the refused
  // invitation, and the connections lost (ShowLosses). Blocks while a
  // "Connection lost" box is open.
  void OnTimer(wxTimerEvent& event) override;
  void OnAbout(wxCommandEvent& event) override;
  // Ctrl+Q (wxID_EXIT): a forced close, through the closing question.
  void OnQuit(wxCommandEvent& event);

 private:
  // codes: StartConfiguration's failure code of each slot. One message box,
  // shown from the event loop once the window is up: the entries of
  // config.xml that were not loaded (LoadProblems), then every failed
  // session with the text of its code; nothing when all loaded and started.
  // Never blocks.
  void ReportStartup(const int* codes);
  // The start-up box's part about the failed sessions; empty when none.
  static wxString StartFailuresText(const int* codes);

  // The secrets of sessions and peers, kept under their names' keys
  // (SessionSecretKey, PeerSecretKey). All may block on the store; a
  // failure shows the store's reason in a box, never a secret.
  // After a dialog's OK that left the entry of OldKey (its key before) with
  // Key and auth: AUTH_NONE removes the old secret, a typed secret is
  // stored under Key, none typed moves the old one there. OldKeyShared:
  // another entry of the same kind has the old name and keeps that
  // secret. Wipes auth.Secret.
  struct TSecretEdit {
    std::string OldKey;
    std::string Key;
    bool OldKeyShared = false;
    uint32_t PreviousMethod = 0;
  };
  void SecretsEdited(const TSecretEdit& edit, TAUTH_SETTINGS& auth);
  // A rename: the secret of from goes to to; from keeps it when keepFrom
  // (another entry of the same kind has the old name).
  void MoveSecret(const std::string& from, const std::string& to, bool keepFrom);
  void RemoveSecret(const std::string& key);
  // false, after a box with why, when result is a failure.
  static bool SecretStoreOK(int result, const std::string& why);
  // Another session (peer) in use than slot has this name.
  static bool SessionNameShared(const wxString& name, int slot);
  static bool PeerNameShared(const wxString& name, int slot);
  // SecretsEdited for session (peer) slot once the tables changed: its name
  // and method were oldName and previousMethod (AUTH_NONE for a new one).
  void SessionSecretsEdited(const wxString& oldName, uint32_t previousMethod, int slot,
                            TAUTH_SETTINGS& auth);
  void PeerSecretsEdited(const wxString& oldName, uint32_t previousMethod, int slot,
                         TAUTH_SETTINGS& auth);
  // The program's secret store, given to the engine (SetSecretStore); it
  // lives as long as the window, whose closing stops the engine first.
  std::unique_ptr<CSecretStore> Secrets;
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
  // The status column of the current session's state.
  wxString StatusText(int state);

  // Connections lost: each enabled, connected session's report is taken
  // (TakeConnectionLost) and kept as its line of the next box, one line per
  // session however often it lost its peer meanwhile.
  void CollectLosses();
  // Shows the kept lines, and the losses reported since, in one
  // "Connection lost" box, and again while more came meanwhile; nothing
  // while a box of this kind is already open further up the stack (the
  // refresh may run inside its modal loop). Blocks while a box is open.
  void ShowLosses();
  wxString LostLines[MAX_SESSION_SLOTS];
  bool LostBoxOpen = false;

  // The refused invitation "Who may connect" shows: the count it had, and
  // the host and port "Add to directory" adds.
  uint32_t ShownRefusalCount = 0;
  uint32_t RefusedAddress = 0;
  uint16_t RefusedPort = 0;

  // What "On the network" shows now: NetDiscovery's generation and whether
  // it was available.
  uint32_t FoundGeneration = 0;
  bool DiscoveryShown = false;
  bool FoundListed = false;
};

#endif
