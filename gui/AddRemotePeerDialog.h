// SPDX-License-Identifier: MIT
// The peer dialog: name, IPv4 address or host name, UDP port, "Session
// listener" and, for a NetUMP session inviting the peer, what to give it
// when it asks (authentication) of a directory entry. User-interface thread only.
#ifndef ORV_ADDREMOTEPEERDIALOG_H
#define ORV_ADDREMOTEPEERDIALOG_H

#include <stdint.h>

#include <wx/string.h>

#include "gui/AuthFields.h"
#include "gui/GUIFrame.h"

typedef struct TREMOTE_PEER_DATA {
  wxString Name;
  uint32_t IPAddress = 0;  // host byte order; 0 for a peer given by its host name
  // The peer's host name ("studio.local"), empty when it is given by its
  // address (or, for a listener, by nothing).
  wxString HostName;
  uint32_t Port = 0;
  // "Session listener": wait for the peer's invitation. With an address or
  // a host name only that host may invite; without, whoever the listen
  // policy admits.
  bool Passive = false;
  // What a session inviting the peer gives it when it asks. Read on OK only
  // for an entry that is no listener (a listener is never asked); else it
  // stays as it was shown, with no secret.
  TAUTH_SETTINGS Auth;
} TREMOTE_PEER_DATA;

class AddRemotePeerDialog : public CAddRemoteDialog {
 public:
  explicit AddRemotePeerDialog(wxWindow* parent);
  // Wipes a secret still held in PeerData.
  ~AddRemotePeerDialog() override;

  // Empties the three fields, unticks "Session listener" and sets no
  // authentication; PeerData stays.
  void CleanEditionBoxes();
  // Copies PeerData into the controls: the host name in the address field
  // when there is one; a listener's address 0 and port 0 as empty fields.
  void UpdateEditionBoxes();

  TREMOTE_PEER_DATA PeerData;

 protected:
  // Checks name, then port, then address: a dotted IPv4 address, or else a
  // host name (IsValidHostName); text of digits and dots only must be an
  // address. A listener may leave port and address empty (0, nobody in
  // particular). Then, for an entry that is no listener, the authentication
  // fields (ReadAuthSettings). Ends the dialog with wxID_OK or shows why and
  // stays open. Never blocks: nothing is resolved.
  void OnOKBtn(wxCommandEvent& event) override;
  void OnCancelBtn(wxCommandEvent& event) override;
  // The authentication fields follow "Session listener" and the method.
  void OnListenerCheck(wxCommandEvent& event) override;
  void OnAuthChoice(wxCommandEvent& event) override;

 private:
  // The port field into PeerData.Port; false (and says why) when it is out
  // of range.
  bool ReadPort();
  // The address field into PeerData.IPAddress and HostName; false (and
  // says why) when it is neither an address nor a host name.
  bool ReadAddress();
};

#endif
