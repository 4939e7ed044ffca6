// SPDX-License-Identifier: MIT
// Peer dialog logic.
#include "gui/AddRemotePeerDialog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <wx/msgdlg.h>

#include "discovery/Discovery.h"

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
                       wxDEFAULT_DIALOG_STYLE) {}

void AddRemotePeerDialog::CleanEditionBoxes() {
  PeerNameText->SetValue(wxEmptyString);
  IPAddressText->SetValue(wxEmptyString);
  PeerPortText->SetValue(wxEmptyString);
  ListenerCheck->SetValue(false);
}

void AddRemotePeerDialog::UpdateEditionBoxes() {
  PeerNameText->SetValue(PeerData.Name);
  if (PeerData.Passive) {
    IPAddressText->SetValue(wxEmptyString);
    PeerPortText->SetValue(wxEmptyString);
  } else if (!PeerData.HostName.IsEmpty()) {
    IPAddressText->SetValue(PeerData.HostName);
    PeerPortText->SetValue(wxString::Format("%d", static_cast<int>(PeerData.Port)));
  } else {
    in_addr address;
    address.s_addr = htonl(PeerData.IPAddress);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    IPAddressText->SetValue(wxString(text));
    PeerPortText->SetValue(wxString::Format("%d", static_cast<int>(PeerData.Port)));
  }
  ListenerCheck->SetValue(PeerData.Passive);
}

void AddRemotePeerDialog::OnOKBtn(wxCommandEvent& event) {
  PeerData.Name = PeerNameText->GetValue();
  // strtol: a number too long for an int is out of range, not undefined.
  long port = strtol(PeerPortText->GetValue().mb_str(), nullptr, 10);
  // inet_addr's error value is all ones, the value of 255.255.255.255 too:
  // that address is refused like malformed text.
  in_addr_t address = inet_addr(IPAddressText->GetValue().mb_str());
  if (PeerData.Name.IsEmpty()) {
    wxMessageBox("Name can not be empty", "Remote peer name", wxOK | wxICON_ERROR, nullptr);
    return;
  }
  PeerData.Passive = ListenerCheck->GetValue();
  if (PeerData.Passive) {
    PeerData.IPAddress = 0;
    PeerData.HostName.clear();
    PeerData.Port = 0;
  } else {
    if (port < 0 || port > 65535) {
      wxMessageBox("Invalid port number", "Remote peer UDP port", wxOK | wxICON_ERROR, nullptr);
      return;
    }
    const wxString text = IPAddressText->GetValue();
    if (address != INADDR_NONE) {
      PeerData.IPAddress = ntohl(address);
      PeerData.HostName.clear();
    } else if (!LooksLikeAddress(text) && IsValidHostName(text.utf8_string())) {
      // Resolved when a session connects to the peer.
      PeerData.IPAddress = 0;
      PeerData.HostName = text;
    } else {
      wxMessageBox("Invalid IP address", "Remote peer IP address", wxOK | wxICON_ERROR, nullptr);
      return;
    }
    PeerData.Port = static_cast<uint32_t>(port);
  }
  SetReturnCode(wxID_OK);
  EndDialog(wxID_OK);
}

void AddRemotePeerDialog::OnCancelBtn(wxCommandEvent& event) {
  SetReturnCode(wxID_CANCEL);
  EndDialog(wxID_CANCEL);
}
