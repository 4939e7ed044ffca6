// SPDX-License-Identifier: MIT
// The NetUMP authentication fields of the session and peer dialogs: what
// they show, which of them may be edited, and what OK reads from them. The
// secret itself goes no further than TAUTH_SETTINGS::Secret, which the main
// window hands to the secret store and wipes. User-interface thread only;
// nothing here blocks.
#ifndef ORV_AUTHFIELDS_H
#define ORV_AUTHFIELDS_H

#include <stdint.h>

#include <string>

#include <wx/string.h>

#include "gui/GUIFrame.h"
#include "platform/SecretStore.h"

// Shown in the secret field of an entry whose secret is kept when the
// field stays empty.
extern const char* const UnchangedSecretHint;

typedef struct TAUTH_SETTINGS {
  uint32_t Method = 0;  // AUTH_NONE, AUTH_SECRET, AUTH_USER
  wxString User;        // for AUTH_USER; empty otherwise
  // What was typed in the secret field when OK was clicked, in UTF-8; empty:
  // the stored secret stays as it is. Never shown, logged or saved in
  // config.xml: the main window stores it, then wipes it (WipeSecret).
  std::string Secret;
} TAUTH_SETTINGS;

// Wipes a secret when it goes out of scope, on every way out.
class CSecretWiper {
 public:
  explicit CSecretWiper(std::string& secret) : Secret(secret) {}
  ~CSecretWiper() { WipeSecret(Secret); }
  CSecretWiper(const CSecretWiper&) = delete;
  CSecretWiper& operator=(const CSecretWiper&) = delete;

 private:
  std::string& Secret;
};

// Copies the method and user into the controls and empties the secret
// field, whose hint says UnchangedSecretHint while a method is set (its
// secret is kept when nothing is typed).
void ShowAuthSettings(const TAuthControls& controls, const TAUTH_SETTINGS& settings);
// active false greys every field (an RTP-MIDI session, a listener entry);
// otherwise the user name is editable for AUTH_USER only and the secret for
// any method but AUTH_NONE.
void EnableAuthFields(const TAuthControls& controls, bool active);
// OK: reads the fields into *settings, which holds the settings shown
// (ShowAuthSettings). false, saying why in a box, when AUTH_USER has no
// user name, a text is longer than a handler takes (NETUMP_MAX_USER,
// NETUMP_MAX_SECRET bytes), or a method is chosen where there was none and
// no secret is typed; *settings then keeps no secret. The secret field is
// emptied when it was read.
bool ReadAuthSettings(const TAuthControls& controls, TAUTH_SETTINGS* settings);

#endif
