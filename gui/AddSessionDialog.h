// SPDX-License-Identifier: MIT
// The session dialog: name, mode, recovery journal and local port of a new or
// edited session.
// User-interface thread only.
#ifndef ORV_ADDSESSIONDIALOG_H
#define ORV_ADDSESSIONDIALOG_H

#include <stdint.h>

#include <wx/string.h>

#include "gui/GUIFrame.h"

typedef struct TSESSION_PARAMETERS {
  wxString SessionName;
  wxString DNSName;  // kept with the session, not shown
  uint32_t LocalPort = 0;
  uint32_t Mode = 0;  // 0 RTP-MIDI, 1 NetUMP
  // RTP-MIDI packets carry a recovery journal; kept but unused in NetUMP mode.
  bool RecoveryJournal = true;
} TSESSION_PARAMETERS;

class AddSessionDialog : public CAddSessionDialog {
 public:
  explicit AddSessionDialog(wxWindow* parent);

  // Copies Parameters into the controls.
  void UpdateEditionBoxes();

  TSESSION_PARAMETERS Parameters;

 protected:
  // Checks the port (0..65535, read as atoi reads it) and ends the dialog
  // with wxID_OK, or shows "Invalid local port number entered" and stays.
  void OnOKBtn(wxCommandEvent& event) override;
  void OnCancelBtn(wxCommandEvent& event) override;
};

#endif
