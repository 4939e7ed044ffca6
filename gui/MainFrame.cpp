// SPDX-License-Identifier: MIT
// Application object and main window logic. User-interface thread only.
//
// What a transport handler reports (status, partner, connection lost) comes
// through the engine, which looks the handler up under the slot's lock: the
// timer thread may release a handler whose peer closed the session. Plain
// record fields are read directly; no lock is held while a message box is
// open.
#include "gui/MainFrame.h"

#include <memory>
#include <new>

#include <wx/accel.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "gui/AddRemotePeerDialog.h"
#include "gui/AddSessionDialog.h"
#include "gui/Resources.h"

namespace {

// Owns a dialog for the length of a command and destroys it on every way
// out of the handler.
struct TDialogDestroyer {
  void operator()(wxWindow* window) const { window->Destroy(); }
};
template <class T>
using TDialogPtr = std::unique_ptr<T, TDialogDestroyer>;

const char* const ConfigFileName = "config.xml";

// Period of the status display and of the look for lost connections.
constexpr int RefreshPeriodMs = 500;

// The participant row's columns: name, state, the partner's address.
constexpr int ParticipantColumnWidths[] = {120, 200, 120};

// The reason the host gave for refusing the slot's session, -1 when there
// is none. The handler is looked up under the slot's lock, as the engine's
// SessionStatus does (the timer thread may release it): the one place the
// window takes that lock itself, with no other lock held and no box open.
// May wait for the slot's run in progress.
}  // namespace

CDiscovery* NetDiscovery = nullptr;
// Two lines: one would widen the left side of the window.
const char* const DiscoveryUnavailableText = "Network discovery unavailable\n(no mDNS daemon)";

// --- Application object --------------------------------------------------

bool OrvalisApp::OnInit() {
  if (!wxApp::OnInit()) return false;
  wxInitAllImageHandlers();
  RTEngine = new (std::nothrow) CRTEngine();
  if (RTEngine == nullptr) {
    wxMessageBox("Can not create realtime RTP engine", "Critical error", wxOK | wxICON_ERROR,
                 nullptr);
    return false;
  }
  // Connecting to the daemon is local and quick; without one the object
  // stays idle and connects when a daemon appears. The engine advertises
  // the sessions the frame's constructor enables.
  NetDiscovery = new (std::nothrow) CDiscovery();
  if (NetDiscovery != nullptr) {
    NetDiscovery->Start();
    RTEngine->SetDiscovery(NetDiscovery);
  }
  OrvalisMainFrame* frame = new OrvalisMainFrame(nullptr);
  frame->Show(true);
  return true;
}

int OrvalisApp::OnExit() {
  if (RTEngine != nullptr) {
    delete RTEngine;
    RTEngine = nullptr;
  }
  // After the engine: it withdraws its services through the discovery.
  if (NetDiscovery != nullptr) {
    NetDiscovery->Stop();
    delete NetDiscovery;
    NetDiscovery = nullptr;
  }
  wxApp::OnExit();
  return 0;
}

// --- Main window: start-up and the lists ---------------------------------

OrvalisMainFrame::OrvalisMainFrame(wxWindow* parent, bool useSecretService)
    : MainFrame(parent, wxID_ANY, "RTP-MIDI / NetUMP Control Panel ", wxDefaultPosition,
                wxSize(880, 600), ORV_MAINFRAME_STYLE) {
  // GTK has no application menu to carry the quit command: Ctrl+Q sends it.
  Bind(wxEVT_MENU, &OrvalisMainFrame::OnQuit, this, wxID_EXIT);
  wxAcceleratorEntry quitKey(wxACCEL_CTRL, 'Q', wxID_EXIT);
  SetAcceleratorTable(wxAcceleratorTable(1, &quitKey));

  HostName = wxGetHostName();
  NextSessionPort = FIRST_SESSION_PORT - 2;  // each proposal moves on first
  SessionCounter = 0;
  for (int32_t& index : SessionRowMap) index = -1;
  for (int32_t& index : PeerRowMap) index = -1;
  CurrentSession = -1;

  const char* const columns[] = {"Name", "Status", "Address"};
  for (int c = 0; c < 3; c++) {
    ParticipantsList->InsertColumn(c, columns[c], wxLIST_FORMAT_LEFT);
    ParticipantsList->SetColumnWidth(c, ParticipantColumnWidths[c]);
  }
  ParticipantsList->InsertItem(0, wxEmptyString);

  // The secrets beside config.xml, found there whatever the current
  // directory is later. Nothing is read before a session connects.
  wxFileName secrets(ConfigFileName);
  secrets.MakeAbsolute();
  secrets.SetFullName(SECRET_FILE_NAME);
  Secrets =
      std::make_unique<CSecretStore>(std::string(secrets.GetFullPath().fn_str()), useSecretService);
  RTEngine->SetSecretStore(Secrets.get());

  // A file that cannot be read leaves the tables as the engine left them.
  if (wxFileExists(ConfigFileName)) RTEngine->LoadConfiguration(ConfigFileName);
  const uint32_t policy = RTEngine->GetListenPolicy();
  ListenPolicyChoice->SetSelection(
      static_cast<int>(policy <= LISTEN_NOBODY ? policy : LISTEN_NOBODY));

  UpdateSessionList();
  UpdateDirectory();
  UpdateFoundPeers(true);
  DisplayCurrentSessionProperties();
  // GTK selects the first row of a list that receives the keyboard focus
  // with no row selected; the window opens with no session selected, so the
  // first focus goes to "+" instead of the session list.
  AddSessionButton->SetFocus();

  RTEngine->StartEngine();
  int codes[MAX_SESSION_SLOTS];
  RTEngine->StartConfiguration(codes);
  ReportStartup(codes);

  RefreshTimer.Start(RefreshPeriodMs, wxTIMER_CONTINUOUS);
}

OrvalisMainFrame::~OrvalisMainFrame() {
  if (RTEngine != nullptr) RTEngine->SetSecretStore(nullptr);
}

void OrvalisMainFrame::ReportStartup(const int* codes) {
  const wxString problems = LoadProblemsText(ConfigFileName, RTEngine->LoadProblems());
  const wxString failures = StartFailuresText(codes);
  if (problems.IsEmpty() && failures.IsEmpty()) return;
  wxString message = problems;
  if (!problems.IsEmpty() && !failures.IsEmpty()) message += "\n\n";
  message += failures;
  // Entries not loaded alone are a warning; sessions that did not start an
  // error.
  const wxString caption = problems.IsEmpty() ? "Session activation" : "Start-up";
  const long icon = failures.IsEmpty() ? wxICON_WARNING : wxICON_ERROR;
  // Shown from the event loop, once the window is on the screen: the
  // constructor runs before the window is shown.
  CallAfter([message, caption, icon] { wxMessageBox(message, caption, wxOK | icon, nullptr); });
}

wxString OrvalisMainFrame::StartFailuresText(const int* codes) {
  wxString list;
  int failed = 0;
  for (int slot = 0; slot < MAX_SESSION_SLOTS; slot++) {
    // A named peer that did not resolve yet is no failure: the session is
    // connected and invites the peer once the name resolves.
    if (codes[slot] == ENGINE_OK || codes[slot] == ENGINE_HOST_UNRESOLVED) continue;
    // ENGINE_NO_VIRTUAL_PORT comes from the virtual ports, every other code
    // from the connection.
    wxString reason = codes[slot] == ENGINE_NO_VIRTUAL_PORT ? EnableSessionErrorMessage(codes[slot])
                                                            : ConnectErrorMessage(codes[slot]);
    if (failed++ > 0) list += "\n\n";
    list += RTEngine->Sessions[slot].SessionName + ": " + reason;
  }
  if (failed == 0) return wxEmptyString;
  return (failed == 1 ? "This session could not be started:\n\n"
                      : "These sessions could not be started:\n\n") +
         list;
}

void OrvalisMainFrame::UpdateSessionList() {
  SessionListBox->Clear();
  for (int32_t& index : SessionRowMap) index = -1;
  int row = 0;
  for (int slot = 0; slot < MAX_SESSION_SLOTS; slot++) {
    if (!RTEngine->Sessions[slot].InUse) continue;
    SessionListBox->Append(RTEngine->Sessions[slot].SessionName);
    SessionRowMap[row++] = slot;
  }
  CurrentSession = -1;
}

void OrvalisMainFrame::UpdateDirectory() {
  DirectoryListBox->Clear();
  for (int32_t& index : PeerRowMap) index = -1;
  int row = 0;
  for (int slot = 0; slot < MAX_DIRECTORY_SLOTS; slot++) {
    if (!RTEngine->Directory[slot].InUse) continue;
    DirectoryListBox->Append(RTEngine->Directory[slot].Name);
    PeerRowMap[row++] = slot;
  }
}

void OrvalisMainFrame::SelectPeer(int32_t peerIndex) {
  for (int row = 0; row < MAX_DIRECTORY_SLOTS; row++) {
    if (PeerRowMap[row] != peerIndex) continue;
    DirectoryListBox->SetSelection(row);
    return;
  }
}

void OrvalisMainFrame::UpdateFoundPeers(bool force) {
  const bool available = NetDiscovery != nullptr && NetDiscovery->Available();
  const uint32_t generation = NetDiscovery != nullptr ? NetDiscovery->Generation() : 0;
  if (!force && FoundListed && available == DiscoveryShown && generation == FoundGeneration) return;
  FoundListed = true;
  FoundGeneration = generation;
  if (available != DiscoveryShown || force) {
    DiscoveryShown = available;
    DiscoveryStateText->SetLabel(available ? wxString() : wxString(DiscoveryUnavailableText));
    DiscoveryStateText->Show(!available);
    NetworkBoxSizer->Layout();
  }
  // The selected peer, found again by name and protocol.
  std::string selectedName;
  uint32_t selectedMode = 0;
  long selected = FoundList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  if (selected >= 0 && selected < FoundCount) {
    selectedName = FoundPeers[selected].Name;
    selectedMode = FoundPeers[selected].Mode;
  }
  FoundCount = available ? NetDiscovery->FoundPeers(FoundPeers, MAX_FOUND_PEERS) : 0;
  FoundList->DeleteAllItems();
  for (int row = 0; row < FoundCount; row++) {
    const TFOUND_PEER& peer = FoundPeers[row];
    FoundList->InsertItem(row, wxString::FromUTF8(peer.Name));
    FoundList->SetItem(row, 1, AddressText(peer.IPAddress));
    FoundList->SetItem(row, 2, wxString::Format("%u", static_cast<unsigned int>(peer.Port)));
    FoundList->SetItem(row, 3, DiscoveryProtocolName(peer.Mode));
    if (!selectedName.empty() && peer.Name == selectedName && peer.Mode == selectedMode)
      FoundList->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  }
}

void OrvalisMainFrame::DisplayPublishedName() {
  wxString name;
  if (CurrentSession != -1 && NetDiscovery != nullptr)
    name =
        wxString::FromUTF8(NetDiscovery->AdvertisedName(static_cast<unsigned int>(CurrentSession)));
  if (PublishedText->GetValue() != name) PublishedText->ChangeValue(name);
}

void OrvalisMainFrame::SelectSession(int32_t index) {
  for (int row = 0; row < MAX_SESSION_SLOTS; row++) {
    if (SessionRowMap[row] != index) continue;
    SessionListBox->SetSelection(row);
    CurrentSession = index;
    return;
  }
}

wxString OrvalisMainFrame::PeerName(int32_t peerIndex) const {
  if (peerIndex < 0 || peerIndex >= MAX_DIRECTORY_SLOTS) return wxEmptyString;
  return RTEngine->Directory[peerIndex].Name;
}

// --- Session box and status display --------------------------------------

void OrvalisMainFrame::DisplayCurrentSessionProperties() {
  if (SessionListBox->GetSelection() == wxNOT_FOUND) {
    EnableCheck->Enable(false);
    SessionModeText->ChangeValue(wxEmptyString);
    PortText->ChangeValue(wxEmptyString);
    LocalNameText->ChangeValue(wxEmptyString);
    PublishedText->ChangeValue(wxEmptyString);
    return;
  }
  if (CurrentSession == -1) return;
  const TSESSION_CONTROL& session = RTEngine->Sessions[CurrentSession];
  EnableCheck->Enable(true);
  EnableCheck->SetValue(session.Enabled);
  PortText->ChangeValue(wxString::Format("%i", static_cast<int>(session.LocalPort)));
  LocalNameText->ChangeValue(session.SessionName);
  SessionModeText->ChangeValue(SessionModeName(session.Mode));
  DisplayPublishedName();
  UpdateParticipantsList();
}

void OrvalisMainFrame::DisplayParticipantsStatus() {
  int state = -1;
  int32_t peerIndex = -1;
  uint32_t address = 0;
  uint16_t port = 0;
  bool partner = false;
  if (CurrentSession != -1) {
    const unsigned int slot = static_cast<unsigned int>(CurrentSession);
    // -1 without a handler: not connected, or released by the timer thread.
    state = RTEngine->SessionStatus(slot);
    peerIndex = RTEngine->Sessions[CurrentSession].PeerIndex;
    partner = state >= 0 && RTEngine->SessionPartner(slot, &address, &port);
  }
  if (state < 0) {
    for (int c = 0; c < 3; c++) ParticipantsList->SetItem(0, c, wxEmptyString);
    return;
  }
  ParticipantsList->SetItem(0, 0, PeerName(peerIndex));
  ParticipantsList->SetItem(0, 1, StatusText(state));
  ParticipantsList->SetItem(0, 2, partner ? EndpointText(address, port) : wxString());
}

wxString OrvalisMainFrame::StatusText(int state) {
  const unsigned int slot = static_cast<unsigned int>(CurrentSession);
  if (state == SESSION_STATUS_OPEN && RTEngine->SessionJournalWithheld(slot))
    return "Connected, no journal";
  if (state == SESSION_STATUS_REFUSED)
    return SessionStateName(state, RTEngine->SessionRefusalReason(slot));
  return SessionStateName(state);
}

void OrvalisMainFrame::UpdateParticipantsList() {
  wxString name;
  if (CurrentSession != -1 && RTEngine->Sessions[CurrentSession].Connected)
    name = PeerName(RTEngine->Sessions[CurrentSession].PeerIndex);
  ParticipantsList->SetItem(0, 0, name);
  // A partner is shown by the status display, and only while there is one.
  if (name.IsEmpty()) ParticipantsList->SetItem(0, 2, wxEmptyString);
}

void OrvalisMainFrame::DisplayRefusal() {
  const TRefusal refusal = RTEngine->LastRefusal();
  if (refusal.Count == ShownRefusalCount) return;
  ShownRefusalCount = refusal.Count;
  RefusedAddress = refusal.Address;
  RefusedPort = refusal.Port;
  const bool refused = refusal.Count > 0;
  wxString line;
  if (refused) {
    wxString session;
    if (refusal.Slot < MAX_SESSION_SLOTS && RTEngine->Sessions[refusal.Slot].InUse)
      session = RTEngine->Sessions[refusal.Slot].SessionName;
    line = RefusalLineText(refusal.Address, refusal.Port, session, refusal.Count);
  }
  RefusalText->SetLabel(line);
  // The whole line, should the box cut it short.
  RefusalText->SetToolTip(line);
  AddRefusedButton->Show(refused);
  AddRefusedButton->Enable(refused);
}

void OrvalisMainFrame::OnTimer(wxTimerEvent& event) {
  DisplayParticipantsStatus();
  DisplayPublishedName();
  UpdateFoundPeers();
  DisplayRefusal();
  CollectLosses();
  ShowLosses();
}

// --- Connections lost ----------------------------------------------------

void OrvalisMainFrame::CollectLosses() {
  for (int slot = 0; slot < MAX_SESSION_SLOTS; slot++) {
    const TSESSION_CONTROL& session = RTEngine->Sessions[slot];
    if (!session.InUse || !session.Enabled || !session.Connected) continue;
    // Reading the report clears it: each loss is taken once.
    if (RTEngine->TakeConnectionLost(static_cast<unsigned int>(slot)))
      LostLines[slot] =
          session.SessionName + " has lost connection with " + PeerName(session.PeerIndex);
  }
}

void OrvalisMainFrame::ShowLosses() {
  // The refresh may run inside the box's modal loop and come back here:
  // what it takes meanwhile waits for the box to close.
  if (LostBoxOpen) return;
  LostBoxOpen = true;
  for (;;) {
    wxString message;
    for (wxString& line : LostLines) {
      if (line.IsEmpty()) continue;
      if (!message.IsEmpty()) message += "\n";
      message += line;
      line.clear();
    }
    if (message.IsEmpty()) break;
    wxMessageBox(message, "Connection lost", wxOK | wxICON_INFORMATION, nullptr);
    // What was lost while the box was open, also where the refresh did not
    // run meanwhile (GTK does not fire a timer again while its handler runs).
    CollectLosses();
  }
  LostBoxOpen = false;
}

// --- Closing -------------------------------------------------------------

void OrvalisMainFrame::OnClose(wxCloseEvent& event) {
  int answer = wxMessageBox(
      "Closing this application will terminate all active sessions.\nAre you sure you want to "
      "continue ?",
      "Closing Orvalis", wxYES_NO | wxNO_DEFAULT | wxICON_WARNING, nullptr);
  if (answer == wxYES) {
    RefreshTimer.Stop();
    ParticipantsList->Hide();
    wxString reason;
    // Blocks on file output. With the refresh stopped, no other box opens
    // while the user decides.
    if (RTEngine->SaveConfiguration(ConfigFileName, &reason) != ENGINE_OK) {
      answer = wxMessageBox("The sessions and the directory could not be saved to " +
                                wxString(ConfigFileName) + ":\n" + reason +
                                "\n\nQuit anyway? The changes will be lost.",
                            "Closing Orvalis", wxYES_NO | wxNO_DEFAULT | wxICON_ERROR, nullptr);
      if (answer != wxYES) {
        // As if the closing question had been answered No.
        ParticipantsList->Show();
        RefreshTimer.Start(RefreshPeriodMs, wxTIMER_CONTINUOUS);
        if (event.CanVeto()) event.Veto();
        return;
      }
    }
    RTEngine->StopEngine();
    Destroy();
    return;
  }
  // A forced close (Ctrl+Q) cannot be vetoed: it is simply not carried out.
  if (event.CanVeto()) event.Veto();
}

void OrvalisMainFrame::OnQuit(wxCommandEvent& event) {
  Close(true);
}

// --- Session commands ----------------------------------------------------

void OrvalisMainFrame::OnSessionListClick(wxCommandEvent& event) {
  int row = SessionListBox->GetSelection();
  if (row == wxNOT_FOUND || row >= MAX_SESSION_SLOTS) {
    CurrentSession = -1;
    return;
  }
  CurrentSession = SessionRowMap[row];
  UpdateParticipantsList();
  DisplayCurrentSessionProperties();
}

void OrvalisMainFrame::OnSessionAdd(wxCommandEvent& event) {
  TDialogPtr<AddSessionDialog> dialog(new AddSessionDialog(this));
  // The proposal moves on whether or not the dialog is confirmed.
  NextSessionPort += 2;
  SessionCounter += 1;
  dialog->Parameters.Mode = SESSION_MODE_RTPMIDI;
  dialog->Parameters.SessionName = HostName + wxString::Format("(%i)", SessionCounter);
  dialog->Parameters.LocalPort = static_cast<uint32_t>(NextSessionPort);
  dialog->UpdateEditionBoxes();
  if (dialog->ShowModal() == wxID_OK) {
    TSESSION_PARAMETERS& p = dialog->Parameters;
    CSecretWiper wiper(p.Auth.Secret);
    // AddSession takes the first free slot.
    int slot = 0;
    while (slot < MAX_SESSION_SLOTS && RTEngine->Sessions[slot].InUse) slot++;
    int code = RTEngine->AddSession(p.SessionName, wxEmptyString, p.LocalPort, p.Mode);
    if (code != ENGINE_OK) {
      wxMessageBox(AddSessionErrorMessage(code), "Add new session", wxOK | wxICON_ERROR, nullptr);
      return;
    }
    // Read on this thread when the session connects.
    RTEngine->Sessions[slot].RecoveryJournal = p.RecoveryJournal;
    RTEngine->Sessions[slot].AuthMethod = p.Auth.Method;
    RTEngine->Sessions[slot].AuthUser = p.Auth.User;
    SessionSecretsEdited(p.SessionName, AUTH_NONE, slot, p.Auth);
  }
  dialog.reset();
  UpdateSessionList();
  CurrentSession = -1;
  DisplayCurrentSessionProperties();
}

void OrvalisMainFrame::OnSessionListDblClick(wxCommandEvent& event) {
  if (CurrentSession == -1) return;
  const TSESSION_CONTROL& session = RTEngine->Sessions[CurrentSession];
  if (session.Enabled) {
    wxMessageBox(
        "Enabled sessions can not be edited.\nYou must disable the session before editing it",
        "Edit session parameters", wxOK | wxICON_INFORMATION, nullptr);
    return;
  }
  TDialogPtr<AddSessionDialog> dialog(new AddSessionDialog(this));
  dialog->Parameters.SessionName = session.SessionName;
  dialog->Parameters.DNSName = session.DNSName;
  dialog->Parameters.Mode = session.Mode;
  dialog->Parameters.LocalPort = session.LocalPort;
  dialog->Parameters.RecoveryJournal = session.RecoveryJournal;
  dialog->Parameters.Auth.Method = session.AuthMethod;
  dialog->Parameters.Auth.User = session.AuthUser;
  dialog->UpdateEditionBoxes();
  if (dialog->ShowModal() == wxID_OK) {
    int32_t index = CurrentSession;
    TSESSION_PARAMETERS& p = dialog->Parameters;
    CSecretWiper wiper(p.Auth.Secret);
    const wxString oldName = session.SessionName;
    const uint32_t oldMethod = session.AuthMethod;
    RTEngine->UpdateSessionConfiguration(index, p.Mode, p.SessionName, p.DNSName, p.LocalPort);
    // Read on this thread when the session connects: it applies from the
    // next connection, as the other settings do.
    TSESSION_CONTROL& edited = RTEngine->Sessions[index];
    if (edited.RecoveryJournal != p.RecoveryJournal) {
      edited.RecoveryJournal = p.RecoveryJournal;
      RTEngine->ConfigurationChanged = true;
    }
    if (edited.AuthMethod != p.Auth.Method || edited.AuthUser != p.Auth.User) {
      edited.AuthMethod = p.Auth.Method;
      edited.AuthUser = p.Auth.User;
      RTEngine->ConfigurationChanged = true;
    }
    SessionSecretsEdited(oldName, oldMethod, index, p.Auth);
    UpdateSessionList();
    SelectSession(index);
    DisplayCurrentSessionProperties();
  }
}

void OrvalisMainFrame::OnSessionDelete(wxCommandEvent& event) {
  if (CurrentSession == -1) return;
  const wxString name = RTEngine->Sessions[CurrentSession].SessionName;
  // Without a method nothing was stored: the store is not touched.
  const bool hadSecret = RTEngine->Sessions[CurrentSession].AuthMethod != AUTH_NONE;
  int code = RTEngine->DeleteSession(CurrentSession);
  if (code == ENGINE_OK) {
    if (hadSecret && !SessionNameShared(name, -1))
      RemoveSecret(SessionSecretKey(name.utf8_string()));
    EnableCheck->Enable(false);
    UpdateSessionList();
    DisplayCurrentSessionProperties();
    return;
  }
  wxMessageBox(DeleteSessionErrorMessage(code), "Delete session", wxOK | wxICON_ERROR, nullptr);
}

void OrvalisMainFrame::OnEnableSession(wxCommandEvent& event) {
  if (CurrentSession == -1) return;
  if (EnableCheck->GetValue()) {
    int code = RTEngine->EnableSession(CurrentSession);
    if (code < 0) {
      wxMessageBox(EnableSessionErrorMessage(code), "Session activation", wxOK | wxICON_ERROR,
                   nullptr);
      EnableCheck->SetValue(false);
    } else if (code == ENGINE_OK) {
      DisplayCurrentSessionProperties();
      int32_t index = CurrentSession;
      UpdateSessionList();
      SelectSession(index);
    }
    return;
  }
  if (RTEngine->DisableSession(CurrentSession) < 0)
    wxMessageBox(
        "An error occurred while deactivating session.\nPlease report this error to developer",
        "Session deactivation", wxOK | wxICON_WARNING, nullptr);
  DisplayCurrentSessionProperties();
}

// --- Directory commands --------------------------------------------------

int OrvalisMainFrame::AddPeer(const wxString& name, uint32_t address, uint32_t port, bool passive) {
  // AddPeerEntry takes the first free slot.
  int slot = 0;
  while (slot < MAX_DIRECTORY_SLOTS && RTEngine->Directory[slot].InUse) slot++;
  int code = RTEngine->AddPeerEntry(name, address, port, passive);
  if (code == ENGINE_OK) return slot;
  wxMessageBox(code == ENGINE_DIRECTORY_FULL ? "Too many peers created.\nCan not create a new one"
                                             : "Unknown error",
               "Can not create new peer", wxOK | wxICON_ERROR, nullptr);
  return -1;
}

void OrvalisMainFrame::OnDirectoryAdd(wxCommandEvent& event) {
  TDialogPtr<AddRemotePeerDialog> dialog(new AddRemotePeerDialog(this));
  dialog->CleanEditionBoxes();
  if (dialog->ShowModal() != wxID_OK) return;
  TREMOTE_PEER_DATA& p = dialog->PeerData;
  CSecretWiper wiper(p.Auth.Secret);
  const int slot = AddPeer(p.Name, p.IPAddress, p.Port, p.Passive);
  if (slot >= 0) {
    RTEngine->SetPeerHostName(slot, p.HostName);
    RTEngine->Directory[slot].AuthMethod = p.Auth.Method;
    RTEngine->Directory[slot].AuthUser = p.Auth.User;
    PeerSecretsEdited(p.Name, AUTH_NONE, slot, p.Auth);
  }
  UpdateDirectory();
}

void OrvalisMainFrame::OnDirectoryListBoxDblClick(wxCommandEvent& event) {
  int row = DirectoryListBox->GetSelection();
  if (row == wxNOT_FOUND || row >= MAX_DIRECTORY_SLOTS || PeerRowMap[row] == -1) return;
  int32_t index = PeerRowMap[row];
  const TREMOTE_ENTRY& entry = RTEngine->Directory[index];
  TDialogPtr<AddRemotePeerDialog> dialog(new AddRemotePeerDialog(this));
  dialog->PeerData.Name = entry.Name;
  dialog->PeerData.IPAddress = entry.IPAddress;
  dialog->PeerData.HostName = entry.HostName;
  dialog->PeerData.Port = entry.Port;
  dialog->PeerData.Passive = entry.Passive;
  dialog->PeerData.Auth.Method = entry.AuthMethod;
  dialog->PeerData.Auth.User = entry.AuthUser;
  dialog->UpdateEditionBoxes();
  if (dialog->ShowModal() != wxID_OK) return;
  TREMOTE_PEER_DATA& p = dialog->PeerData;
  CSecretWiper wiper(p.Auth.Secret);
  const wxString oldName = entry.Name;
  const uint32_t oldMethod = entry.AuthMethod;
  RTEngine->UpdatePeerConfiguration(index, p.Name, p.IPAddress, p.Port, p.Passive);
  RTEngine->SetPeerHostName(index, p.HostName);
  TREMOTE_ENTRY& edited = RTEngine->Directory[index];
  if (edited.AuthMethod != p.Auth.Method || edited.AuthUser != p.Auth.User) {
    edited.AuthMethod = p.Auth.Method;
    edited.AuthUser = p.Auth.User;
    RTEngine->ConfigurationChanged = true;
  }
  PeerSecretsEdited(oldName, oldMethod, index, p.Auth);
  UpdateDirectory();
}

void OrvalisMainFrame::AddFoundPeer(long row) {
  if (row < 0 || row >= FoundCount) return;
  const TFOUND_PEER& peer = FoundPeers[row];
  const int slot = AddPeer(wxString::FromUTF8(peer.Name), peer.IPAddress, peer.Port, false);
  if (slot < 0) return;
  UpdateDirectory();
  SelectPeer(slot);
}

void OrvalisMainFrame::OnFoundPeerAdd(wxCommandEvent& event) {
  AddFoundPeer(FoundList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED));
}

void OrvalisMainFrame::OnFoundListActivated(wxListEvent& event) {
  AddFoundPeer(event.GetIndex());
}

void OrvalisMainFrame::OnDirectoryDelete(wxCommandEvent& event) {
  int row = DirectoryListBox->GetSelection();
  if (row == wxNOT_FOUND || row >= MAX_DIRECTORY_SLOTS || PeerRowMap[row] == -1) return;
  const wxString name = RTEngine->Directory[PeerRowMap[row]].Name;
  const bool hadSecret = RTEngine->Directory[PeerRowMap[row]].AuthMethod != AUTH_NONE;
  // Disconnects every session connected to the peer first (may block).
  if (RTEngine->DeletePeerEntry(PeerRowMap[row]) < 0)
    wxMessageBox("Unknown error", "Delete remote peer", wxOK | wxICON_ERROR, nullptr);
  else if (hadSecret && !PeerNameShared(name, -1))
    RemoveSecret(PeerSecretKey(name.utf8_string()));
  UpdateParticipantsList();
  UpdateDirectory();
}

// --- Secrets -------------------------------------------------------------

bool OrvalisMainFrame::SecretStoreOK(int result, const std::string& why) {
  if (result == SECRET_OK || result == SECRET_NOT_FOUND) return true;
  wxMessageBox(wxString::FromUTF8(why), "Secret store", wxOK | wxICON_ERROR, nullptr);
  return false;
}

void OrvalisMainFrame::SecretsEdited(const TSecretEdit& edit, TAUTH_SETTINGS& auth) {
  CSecretWiper wiper(auth.Secret);
  const bool renamed = edit.OldKey != edit.Key;
  if (auth.Method == AUTH_NONE) {
    // Nothing was asked for before: nothing is stored.
    if (edit.PreviousMethod != AUTH_NONE && !edit.OldKeyShared) RemoveSecret(edit.OldKey);
    return;
  }
  if (auth.Secret.empty()) {
    MoveSecret(edit.OldKey, edit.Key, edit.OldKeyShared);
    return;
  }
  std::string why;
  if (!SecretStoreOK(Secrets->Store(edit.Key, auth.Secret, &why), why)) return;
  if (renamed && !edit.OldKeyShared) RemoveSecret(edit.OldKey);
}

void OrvalisMainFrame::MoveSecret(const std::string& from, const std::string& to, bool keepFrom) {
  if (from == to) return;
  std::string secret;
  CSecretWiper wiper(secret);
  std::string why;
  const int found = Secrets->Lookup(from, &secret, &why);
  if (!SecretStoreOK(found, why) || found != SECRET_OK) return;
  if (!SecretStoreOK(Secrets->Store(to, secret, &why), why)) return;
  if (!keepFrom) RemoveSecret(from);
}

void OrvalisMainFrame::RemoveSecret(const std::string& key) {
  std::string why;
  SecretStoreOK(Secrets->Remove(key, &why), why);
}

bool OrvalisMainFrame::SessionNameShared(const wxString& name, int slot) {
  for (int i = 0; i < MAX_SESSION_SLOTS; i++)
    if (i != slot && RTEngine->Sessions[i].InUse && RTEngine->Sessions[i].SessionName == name)
      return true;
  return false;
}

bool OrvalisMainFrame::PeerNameShared(const wxString& name, int slot) {
  for (int i = 0; i < MAX_DIRECTORY_SLOTS; i++)
    if (i != slot && RTEngine->Directory[i].InUse && RTEngine->Directory[i].Name == name)
      return true;
  return false;
}

void OrvalisMainFrame::SessionSecretsEdited(const wxString& oldName, uint32_t previousMethod,
                                            int slot, TAUTH_SETTINGS& auth) {
  TSecretEdit edit;
  edit.OldKey = SessionSecretKey(oldName.utf8_string());
  edit.Key = SessionSecretKey(RTEngine->Sessions[slot].SessionName.utf8_string());
  edit.OldKeyShared = SessionNameShared(oldName, slot);
  edit.PreviousMethod = previousMethod;
  SecretsEdited(edit, auth);
}

void OrvalisMainFrame::PeerSecretsEdited(const wxString& oldName, uint32_t previousMethod, int slot,
                                         TAUTH_SETTINGS& auth) {
  TSecretEdit edit;
  edit.OldKey = PeerSecretKey(oldName.utf8_string());
  edit.Key = PeerSecretKey(RTEngine->Directory[slot].Name.utf8_string());
  edit.OldKeyShared = PeerNameShared(oldName, slot);
  edit.PreviousMethod = previousMethod;
  SecretsEdited(edit, auth);
}

// --- Connection commands -------------------------------------------------

void OrvalisMainFrame::OnConnect(wxCommandEvent& event) {
  if (CurrentSession == -1) {
    wxMessageBox("Please select a session first", "Session connect", wxOK | wxICON_WARNING,
                 nullptr);
    return;
  }
  int row = DirectoryListBox->GetSelection();
  if (row == wxNOT_FOUND) {
    wxMessageBox("Please select a remote peer for the session", "Session connect",
                 wxOK | wxICON_WARNING, nullptr);
    return;
  }
  if (row >= MAX_DIRECTORY_SLOTS || PeerRowMap[row] == -1) return;
  int32_t peerIndex = PeerRowMap[row];
  const TSESSION_CONTROL& session = RTEngine->Sessions[CurrentSession];
  if (!session.InUse) return;
  if (!session.Enabled) {
    wxMessageBox("Connection with a RTP remote peer needs the session to be enabled first",
                 "Session connect", wxOK | wxICON_WARNING, nullptr);
    return;
  }
  int code = RTEngine->ConnectSessionToPeer(static_cast<unsigned int>(CurrentSession),
                                            static_cast<unsigned int>(peerIndex));
  if (code == ENGINE_OK) {
    UpdateParticipantsList();
    return;
  }
  if (code == ENGINE_HOST_UNRESOLVED) {
    UpdateParticipantsList();
    wxMessageBox(RTEngine->Directory[peerIndex].HostName +
                     " could not be resolved.\nThe session keeps trying and invites the peer as "
                     "soon as the name resolves.",
                 "Session connect", wxOK | wxICON_INFORMATION, nullptr);
    return;
  }
  wxMessageBox(ConnectErrorMessage(code), "Connecting session to RTP", wxOK | wxICON_ERROR,
               nullptr);
}

// --- Who may connect -----------------------------------------------------

void OrvalisMainFrame::OnListenPolicyChoice(wxCommandEvent& event) {
  const int choice = ListenPolicyChoice->GetSelection();
  if (choice == wxNOT_FOUND) return;
  // The items are in the order of TListenPolicy.
  RTEngine->SetListenPolicy(static_cast<uint32_t>(choice));
}

void OrvalisMainFrame::OnRefusedPeerAdd(wxCommandEvent& event) {
  if (ShownRefusalCount == 0) return;
  const wxString address = AddressText(RefusedAddress);
  const int slot = AddPeer(address, RefusedAddress, RefusedPort, true);
  if (slot < 0) return;
  AddRefusedButton->Enable(false);
  UpdateDirectory();
  SelectPeer(slot);
}

void OrvalisMainFrame::OnDisconnect(wxCommandEvent& event) {
  if (CurrentSession == -1) return;
  // The participant row has to be clicked (selected) first.
  if (ParticipantsList->GetSelectedItemCount() == 0) return;
  if (RTEngine->Sessions[CurrentSession].Connected)
    RTEngine->DisconnectSessionFromPeer(static_cast<unsigned int>(CurrentSession));
  UpdateParticipantsList();
}

// --- About box -----------------------------------------------------------

void OrvalisMainFrame::OnAbout(wxCommandEvent& event) {
  TDialogPtr<AboutDialogMac> dialog(new AboutDialogMac(this, wxID_ANY, "About Orvalis",
                                                       wxDefaultPosition, wxSize(461, 469),
                                                       wxDEFAULT_DIALOG_STYLE));
  // Without the image the picture area stays empty, at its 278 x 253.
  wxBitmap logo;
  if (LoadPNGResource(logo, "LOGOCL-red")) dialog->LogoBitmap->SetBitmap(logo);
  dialog->DriverVersionText->SetLabel(RtMidiVersionText());
  dialog->AppVersionText->SetLabel("Version " ORV_VERSION);
  // The texts changed width: centre them again.
  dialog->Layout();
  dialog->ShowModal();
}
