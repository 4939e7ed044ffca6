// SPDX-License-Identifier: MIT
// Peer dialog logic.
#include "gui/AddRemotePeerDialog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <wx/msgdlg.h>

#include "discovery/Discovery.h"
#include "gui/Texts.h"

namespace {

// Text made of digits and dots only is meant as an IPv4 address, never as
// a host name, even when inet_addr refuses it ("10.0.0.256").
bool LooksLikeAddress(const wxString& text) {
  for (wxUniChar c : text)
    if (c != '.' && (c < '0' || c > '9')) return false;
  return true;
}

}  // namespace

AddRemotePeerDialog::AddRemotePeerDialog(wxWindow* parent)
    : CAddRemoteDialog(parent, wxID_ANY, "Remote peer", wxDefaultPosition, wxSize(338, 319),
                       wxDEFAULT_DIALOG_STYLE) {
  IPAddressText->SetToolTip(
      "For a session listener: the one host that may invite it. Empty: whoever \"Who may "
      "connect\" admits.");
  // As wide as before, and tall enough for the authentication box.
  SetSize(wxSize(GetSize().GetWidth(), GetBestSize().GetHeight()));
}

AddRemotePeerDialog::~AddRemotePeerDialog() {
  WipeSecret(PeerData.Auth.Secret);
}

void AddRemotePeerDialog::OnListenerCheck(wxCommandEvent& event) {
  EnableAuthFields(Auth, !ListenerCheck->GetValue());
}

void AddRemotePeerDialog::OnAuthChoice(wxCommandEvent& event) {
  EnableAuthFields(Auth, !ListenerCheck->GetValue());
}

void AddRemotePeerDialog::CleanEditionBoxes() {
  PeerNameText->SetValue(wxEmptyString);
  IPAddressText->SetValue(wxEmptyString);
  PeerPortText->SetValue(wxEmptyString);
  ListenerCheck->SetValue(false);
  ShowAuthSettings(Auth, TAUTH_SETTINGS());
  EnableAuthFields(Auth, true);
}

void AddRemotePeerDialog::UpdateEditionBoxes() {
  PeerNameText->SetValue(PeerData.Name);
  if (!PeerData.HostName.IsEmpty()) {
    IPAddressText->SetValue(PeerData.HostName);
  } else if (PeerData.Passive && PeerData.IPAddress == 0) {
    IPAddressText->SetValue(wxEmptyString);
  } else {
    IPAddressText->SetValue(AddressText(PeerData.IPAddress));
  }
  if (PeerData.Passive && PeerData.Port == 0) {
    PeerPortText->SetValue(wxEmptyString);
  } else {
    PeerPortText->SetValue(wxString::Format("%d", static_cast<int>(PeerData.Port)));
  }
  ListenerCheck->SetValue(PeerData.Passive);
  ShowAuthSettings(Auth, PeerData.Auth);
  EnableAuthFields(Auth, !PeerData.Passive);
}

bool AddRemotePeerDialog::ReadPort() {
  // strtol: a number too long for an int is out of range, not undefined.
  // Empty text is port 0.
  long port = strtol(PeerPortText->GetValue().mb_str(), nullptr, 10);
  if (port < 0 || port > 65535) {
    wxMessageBox("Invalid port number", "Remote peer UDP port", wxOK | wxICON_ERROR, nullptr);
    return false;
  }
  PeerData.Port = static_cast<uint32_t>(port);
  return true;
}

bool AddRemotePeerDialog::ReadAddress() {
  const wxString text = IPAddressText->GetValue();
  // inet_addr's error value is all ones, the value of 255.255.255.255 too:
  // that address is refused like malformed text.
  in_addr_t address = inet_addr(text.mb_str());
  if (PeerData.Passive && text.IsEmpty()) {
    PeerData.IPAddress = 0;
    PeerData.HostName.clear();
  } else if (address != INADDR_NONE) {
    PeerData.IPAddress = ntohl(address);
    PeerData.HostName.clear();
  } else if (!LooksLikeAddress(text) && IsValidHostName(text.utf8_string())) {
    // Resolved when a session connects to the peer.
    PeerData.IPAddress = 0;
    PeerData.HostName = text;
  } else {
    wxMessageBox("Invalid IP address", "Remote peer IP address", wxOK | wxICON_ERROR, nullptr);
    return false;
  }
  return true;
}

void AddRemotePeerDialog::OnOKBtn(wxCommandEvent& event) {
  PeerData.Name = PeerNameText->GetValue();
  if (PeerData.Name.IsEmpty()) {
    wxMessageBox("Name can not be empty", "Remote peer name", wxOK | wxICON_ERROR, nullptr);
    return;
  }
  PeerData.Passive = ListenerCheck->GetValue();
  if (!ReadPort() || !ReadAddress()) return;
  if (!PeerData.Passive && !ReadAuthSettings(Auth, &PeerData.Auth)) return;
  SetReturnCode(wxID_OK);
  EndDialog(wxID_OK);
}

void AddRemotePeerDialog::OnCancelBtn(wxCommandEvent& event) {
  SetReturnCode(wxID_CANCEL);
  EndDialog(wxID_CANCEL);
}
