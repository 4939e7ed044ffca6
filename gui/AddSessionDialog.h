// SPDX-License-Identifier: MIT
// The session dialog: name, mode, recovery journal, local port and, for
// NetUMP, what clients must give (authentication) of a new or edited
// session.
// User-interface thread only.
#ifndef ORV_ADDSESSIONDIALOG_H
#define ORV_ADDSESSIONDIALOG_H

#include <stdint.h>

#include <wx/string.h>

#include "gui/AuthFields.h"
#include "gui/GUIFrame.h"

typedef struct TSESSION_PARAMETERS {
  wxString SessionName;
  wxString DNSName;  // kept with the session, not shown
  uint32_t LocalPort = 0;
  uint32_t Mode = 0;  // 0 RTP-MIDI, 1 NetUMP
  // RTP-MIDI packets carry a recovery journal; kept but unused in NetUMP mode.
  bool RecoveryJournal = true;
  // NetUMP, as the invited host: what clients must give. Read on OK only in
  // NetUMP mode; in another mode it stays as it was shown, with no secret.
  TAUTH_SETTINGS Auth;
} TSESSION_PARAMETERS;

class AddSessionDialog : public CAddSessionDialog {
 public:
  explicit AddSessionDialog(wxWindow* parent);
  // Wipes a secret still held in Parameters.
  ~AddSessionDialog() override;

  // Copies Parameters into the controls.
  void UpdateEditionBoxes();

  TSESSION_PARAMETERS Parameters;

 protected:
  // Checks the port (0..65535, read as atoi reads it), then in NetUMP mode
  // the authentication fields (ReadAuthSettings), and ends the dialog with
  // wxID_OK, or shows why and stays.
  void OnOKBtn(wxCommandEvent& event) override;
  void OnCancelBtn(wxCommandEvent& event) override;
  // The authentication fields follow the mode and the method.
  void OnModeChoice(wxCommandEvent& event) override;
  void OnAuthChoice(wxCommandEvent& event) override;

 private:
  bool NetUMPChosen() const;
};

#endif
