// SPDX-License-Identifier: MIT
// Layout classes of the desktop program: the main window, the session and
// peer dialogs and the about box. They build the controls and connect the
// events to virtual handlers that only skip the event; the logic classes
// (MainFrame.h, AddSessionDialog.h, AddRemotePeerDialog.h) override them.
// Everything here runs on the user-interface thread.
#ifndef ORV_GUIFRAME_H
#define ORV_GUIFRAME_H

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

// Frame style of the main window: caption, close and minimise boxes, tab
// traversal; no resize border and no maximise box.
#define ORV_MAINFRAME_STYLE (wxCAPTION | wxCLOSE_BOX | wxMINIMIZE_BOX | wxTAB_TRAVERSAL)

class MainFrame : public wxFrame {
 public:
  MainFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
            const wxSize& size, long style);
  ~MainFrame() override;

  wxListBox* SessionListBox;
  wxButton* AddSessionButton;
  wxButton* DeleteSessionButton;
  wxListBox* DirectoryListBox;
  wxButton* AddPeerButton;
  wxButton* DeletePeerButton;
  wxButton* ConnectButton;
  // "On the network": the peers found by DNS-SD, apart from the stored
  // entries; the state line stands in for them while discovery is
  // unavailable.
  wxStaticBoxSizer* NetworkBoxSizer;
  wxListCtrl* FoundList;
  wxStaticText* DiscoveryStateText;
  wxButton* AddFoundButton;
  wxCheckBox* EnableCheck;
  wxStaticText* SessionModeLabel;
  wxTextCtrl* SessionModeText;
  wxStaticText* PortLabel;
  wxTextCtrl* PortText;
  wxStaticText* LocalNameLabel;
  wxTextCtrl* LocalNameText;
  wxStaticText* PublishedLabel;
  wxTextCtrl* PublishedText;
  wxStaticText* ParticipantsLabel;
  wxListCtrl* ParticipantsList;
  wxButton* DisconnectButton;
  // "Who may connect": the listen policy (items in the order of
  // TListenPolicy), the last refused invitation, and the command that adds
  // its host to the directory (hidden while nothing was refused).
  wxStaticBoxSizer* ListenBoxSizer;
  wxChoice* ListenPolicyChoice;
  wxStaticText* RefusalText;
  wxButton* AddRefusedButton;
  wxTimer RefreshTimer;
  wxMenuBar* MenuBar;
  wxMenu* HelpMenu;
  wxStaticBoxSizer* SessionBoxSizer;
  wxFlexGridSizer* SessionGridSizer;

 protected:
  virtual void OnClose(wxCloseEvent& event) { event.Skip(); }
  virtual void OnSessionListClick(wxCommandEvent& event) { event.Skip(); }
  virtual void OnSessionListDblClick(wxCommandEvent& event) { event.Skip(); }
  virtual void OnSessionAdd(wxCommandEvent& event) { event.Skip(); }
  virtual void OnSessionDelete(wxCommandEvent& event) { event.Skip(); }
  virtual void OnDirectoryListClick(wxCommandEvent& event) { event.Skip(); }
  virtual void OnDirectoryListBoxDblClick(wxCommandEvent& event) { event.Skip(); }
  virtual void OnDirectoryAdd(wxCommandEvent& event) { event.Skip(); }
  virtual void OnDirectoryDelete(wxCommandEvent& event) { event.Skip(); }
  virtual void OnConnect(wxCommandEvent& event) { event.Skip(); }
  virtual void OnFoundPeerAdd(wxCommandEvent& event) { event.Skip(); }
  virtual void OnFoundListActivated(wxListEvent& event) { event.Skip(); }
  virtual void OnEnableSession(wxCommandEvent& event) { event.Skip(); }
  virtual void OnDisconnect(wxCommandEvent& event) { event.Skip(); }
  virtual void OnListenPolicyChoice(wxCommandEvent& event) { event.Skip(); }
  virtual void OnRefusedPeerAdd(wxCommandEvent& event) { event.Skip(); }
  virtual void OnTimer(wxTimerEvent& event) { event.Skip(); }
  virtual void OnAbout(wxCommandEvent& event) { event.Skip(); }

 private:
  int AboutItemId;
};

// The NetUMP authentication fields of the session and peer dialogs: the
// method (items in the order of AUTH_NONE, AUTH_SECRET, AUTH_USER), the user
// name, and the secret or password (a password field). Built by
// BuildAuthBox; the dialogs' logic is in gui/AuthFields.h.
struct TAuthControls {
  wxChoice* Method = nullptr;
  wxStaticText* UserLabel = nullptr;
  wxTextCtrl* User = nullptr;
  wxStaticText* SecretLabel = nullptr;
  wxTextCtrl* Secret = nullptr;
};

// A box titled title on parent holding the authentication fields, stored in
// *controls.
wxStaticBoxSizer* BuildAuthBox(wxWindow* parent, const wxString& title, TAuthControls* controls);

class CAddSessionDialog : public wxDialog {
 public:
  CAddSessionDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                    const wxSize& size, long style);
  ~CAddSessionDialog() override;

  wxChoice* ModeChoice;
  wxCheckBox* JournalCheck;
  wxTextCtrl* SessionNameText;
  wxTextCtrl* LocalPortText;
  // "Clients must authenticate": NetUMP only.
  TAuthControls Auth;
  wxButton* AcceptButton;
  wxButton* CancelButton;

 protected:
  virtual void OnOKBtn(wxCommandEvent& event) { event.Skip(); }
  virtual void OnCancelBtn(wxCommandEvent& event) { event.Skip(); }
  // The mode or the authentication method was chosen.
  virtual void OnModeChoice(wxCommandEvent& event) { event.Skip(); }
  virtual void OnAuthChoice(wxCommandEvent& event) { event.Skip(); }
};

class CAddRemoteDialog : public wxDialog {
 public:
  CAddRemoteDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                   const wxSize& size, long style);
  ~CAddRemoteDialog() override;

  wxTextCtrl* PeerNameText;
  wxTextCtrl* IPAddressText;
  wxTextCtrl* PeerPortText;
  wxCheckBox* ListenerCheck;
  // What a NetUMP session gives this peer when the peer asks for it.
  TAuthControls Auth;
  wxButton* AcceptButton;
  wxButton* CancelButton;

 protected:
  virtual void OnOKBtn(wxCommandEvent& event) { event.Skip(); }
  virtual void OnCancelBtn(wxCommandEvent& event) { event.Skip(); }
  // "Session listener" was ticked or unticked, or the method was chosen.
  virtual void OnListenerCheck(wxCommandEvent& event) { event.Skip(); }
  virtual void OnAuthChoice(wxCommandEvent& event) { event.Skip(); }
};

// The about box. "Close" carries wxID_CANCEL, so the dialog's standard
// handling ends it with the Cancel result; it has no handlers of its own.
class AboutDialogMac : public wxDialog {
 public:
  AboutDialogMac(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                 const wxSize& size, long style);

  wxStaticText* TitleText;
  wxStaticText* BuiltWithText;
  wxButton* CloseButton;
  wxStaticBitmap* LogoBitmap;
  wxStaticText* AppVersionText;
  wxStaticText* DriverVersionText;
};

#endif
