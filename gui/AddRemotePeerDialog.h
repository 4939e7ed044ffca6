// SPDX-License-Identifier: MIT
// The peer dialog: name, IPv4 address, UDP port and "Session listener" of a
// directory entry. User-interface thread only.
#ifndef ORV_ADDREMOTEPEERDIALOG_H
#define ORV_ADDREMOTEPEERDIALOG_H

#include <stdint.h>

#include <wx/string.h>

#include "gui/GUIFrame.h"

typedef struct TREMOTE_PEER_DATA {
  wxString Name;
  uint32_t IPAddress = 0;  // host byte order
  uint32_t Port = 0;
  bool Passive = false;  // "Session listener": wait for the peer's invitation
} TREMOTE_PEER_DATA;

class AddRemotePeerDialog : public CAddRemoteDialog {
 public:
  explicit AddRemotePeerDialog(wxWindow* parent);

  // Empties the three fields and unticks "Session listener"; PeerData stays.
  void CleanEditionBoxes();
  // Copies PeerData into the controls (address and port empty for a listener).
  void UpdateEditionBoxes();

  TREMOTE_PEER_DATA PeerData;

 protected:
  // Checks name, then (unless "Session listener" is ticked) port and
  // address; ends the dialog with wxID_OK or shows why and stays open.
  void OnOKBtn(wxCommandEvent& event) override;
  void OnCancelBtn(wxCommandEvent& event) override;
};

#endif
