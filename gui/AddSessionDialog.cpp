// SPDX-License-Identifier: MIT
// Session dialog logic.
#include "gui/AddSessionDialog.h"

#include <stdlib.h>

#include <wx/msgdlg.h>

#include "engine/RTEngine.h"

AddSessionDialog::AddSessionDialog(wxWindow* parent)
    : CAddSessionDialog(parent, wxID_ANY, "Session parameters", wxDefaultPosition, wxSize(338, 281),
                        wxDEFAULT_DIALOG_STYLE) {
  // As wide as before, and tall enough for the authentication box.
  SetSize(wxSize(GetSize().GetWidth(), GetBestSize().GetHeight()));
}

AddSessionDialog::~AddSessionDialog() {
  WipeSecret(Parameters.Auth.Secret);
}

bool AddSessionDialog::NetUMPChosen() const {
  return ModeChoice->GetSelection() == static_cast<int>(SESSION_MODE_NETUMP);
}

void AddSessionDialog::UpdateEditionBoxes() {
  // A mode other than 0 or 1 selects no entry.
  ModeChoice->SetSelection(Parameters.Mode <= 1 ? static_cast<int>(Parameters.Mode) : wxNOT_FOUND);
  LocalPortText->SetValue(wxString::Format("%i", static_cast<int>(Parameters.LocalPort)));
  SessionNameText->SetValue(Parameters.SessionName);
  JournalCheck->SetValue(Parameters.RecoveryJournal);
  ShowAuthSettings(Auth, Parameters.Auth);
  EnableAuthFields(Auth, NetUMPChosen());
}

void AddSessionDialog::OnModeChoice(wxCommandEvent& event) {
  EnableAuthFields(Auth, NetUMPChosen());
}

void AddSessionDialog::OnAuthChoice(wxCommandEvent& event) {
  EnableAuthFields(Auth, NetUMPChosen());
}

void AddSessionDialog::OnOKBtn(wxCommandEvent& event) {
  // strtol: a number too long for an int is out of range, not undefined.
  long port = strtol(LocalPortText->GetValue().mb_str(), nullptr, 10);
  if (port < 0 || port > 65535) {
    wxMessageBox("Invalid local port number entered", "Local UDP port number error",
                 wxOK | wxICON_ERROR, nullptr);
    return;
  }
  if (NetUMPChosen() && !ReadAuthSettings(Auth, &Parameters.Auth)) return;
  Parameters.SessionName = SessionNameText->GetValue();
  Parameters.LocalPort = static_cast<uint32_t>(port);
  // No entry selected gives -1, all bits set.
  Parameters.Mode = static_cast<uint32_t>(ModeChoice->GetSelection());
  Parameters.RecoveryJournal = JournalCheck->GetValue();
  SetReturnCode(wxID_OK);
  EndDialog(wxID_OK);
}

void AddSessionDialog::OnCancelBtn(wxCommandEvent& event) {
  SetReturnCode(wxID_CANCEL);
  EndDialog(wxID_CANCEL);
}
