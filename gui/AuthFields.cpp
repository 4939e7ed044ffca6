// SPDX-License-Identifier: MIT
// Authentication fields of the dialogs.
#include "gui/AuthFields.h"

#include <wx/msgdlg.h>

#include "engine/RTEngine.h"
#include "netump/NetUMPAuth.h"

const char* const UnchangedSecretHint = "(unchanged)";

namespace {

const char* const AuthCaption = "Authentication";

// The secret field's text in UTF-8. The control is emptied and the
// wxString that held the text overwritten in place; the toolkit's own
// copies are out of reach.
std::string TakeSecretText(wxTextCtrl* field) {
  wxString text = field->GetValue();
  std::string secret = text.utf8_string();
  text.replace(0, text.length(), text.length(), wxUniChar(' '));
  field->ChangeValue(wxEmptyString);
  return secret;
}

bool Refuse(const wxString& why) {
  wxMessageBox(why, AuthCaption, wxOK | wxICON_ERROR, nullptr);
  return false;
}

// A method of the choice, AUTH_NONE for no selection.
uint32_t ChosenMethod(const TAuthControls& controls) {
  const int choice = controls.Method->GetSelection();
  return choice == AUTH_SECRET || choice == AUTH_USER ? static_cast<uint32_t>(choice) : AUTH_NONE;
}

}  // namespace

void ShowAuthSettings(const TAuthControls& controls, const TAUTH_SETTINGS& settings) {
  controls.Method->SetSelection(settings.Method == AUTH_SECRET || settings.Method == AUTH_USER
                                    ? static_cast<int>(settings.Method)
                                    : static_cast<int>(AUTH_NONE));
  controls.User->ChangeValue(settings.User);
  controls.Secret->ChangeValue(wxEmptyString);
  controls.Secret->SetHint(settings.Method != AUTH_NONE ? UnchangedSecretHint : "");
}

void EnableAuthFields(const TAuthControls& controls, bool active) {
  const uint32_t method = ChosenMethod(controls);
  controls.Method->Enable(active);
  controls.UserLabel->Enable(active && method == AUTH_USER);
  controls.User->Enable(active && method == AUTH_USER);
  controls.SecretLabel->Enable(active && method != AUTH_NONE);
  controls.Secret->Enable(active && method != AUTH_NONE);
}

bool ReadAuthSettings(const TAuthControls& controls, TAUTH_SETTINGS* settings) {
  const uint32_t method = ChosenMethod(controls);
  const wxString user = method == AUTH_USER ? controls.User->GetValue() : wxString();
  if (method == AUTH_USER && user.IsEmpty()) return Refuse("Enter the user name");
  if (user.utf8_string().size() > NETUMP_MAX_USER)
    return Refuse(wxString::Format("The user name is longer than %u bytes",
                                   static_cast<unsigned int>(NETUMP_MAX_USER)));
  const bool typed = !controls.Secret->GetValue().IsEmpty();
  // A secret newly asked for has none stored yet.
  if (method != AUTH_NONE && settings->Method == AUTH_NONE && !typed)
    return Refuse("Enter the secret or password");
  if (typed) {
    std::string secret = TakeSecretText(controls.Secret);
    // Typed before None was chosen: not kept.
    if (method == AUTH_NONE) WipeSecret(secret);
    if (secret.size() > NETUMP_MAX_SECRET) {
      WipeSecret(secret);
      return Refuse(wxString::Format("The secret or password is longer than %u bytes",
                                     static_cast<unsigned int>(NETUMP_MAX_SECRET)));
    }
    settings->Secret.swap(secret);
    WipeSecret(secret);
  }
  settings->Method = method;
  settings->User = user;
  return true;
}
