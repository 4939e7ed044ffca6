// SPDX-License-Identifier: MIT
// NetUMP authentication in the window: the session and peer dialogs' fields,
// where their secrets go (the secret store's file in the test's folder,
// never config.xml), renames and deletions, the box for a session without
// its secret, and two sessions of the window authenticating with what the
// dialogs stored.
#include "tests/gui/GuiTestSupport.h"

#include <sys/stat.h>

#include "platform/SecretStore.h"

namespace {

class gui_Auth : public GuiTest {
 public:
  // The store the window uses: the file beside config.xml.
  std::string Lookup(const std::string& key) {
    CSecretStore store(Dir + "/" + SECRET_FILE_NAME, false);
    std::string secret;
    const int result = store.Lookup(key, &secret);
    return result == SECRET_OK ? secret : "<" + std::to_string(result) + ">";
  }
  std::string Saved() {
    EXPECT_EQ(RTEngine->SaveConfiguration("config.xml"), ENGINE_OK);
    return ReadFile("config.xml");
  }
  void Connect(int peerRow, const wxString& box = wxEmptyString) {
    SelectRow(Frame->DirectoryListBox, peerRow);
    if (box.IsEmpty()) {
      ThrowingHook noDialog;
      Click(Frame->ConnectButton);
      noDialog.CheckUnmetExpectations();
    } else {
      wxTEST_DIALOG(Click(Frame->ConnectButton),
                    ExpectBox(box, "Connecting session to RTP", wxICON_ERROR));
    }
  }
  bool ShowsState(const wxString& state) {
    return RunUntil([&] { return Cell(Frame->ParticipantsList, 1) == state; }, 5000);
  }
};

const std::string NotFound = "<" + std::to_string(SECRET_NOT_FOUND) + ">";

// What the user does in the authentication fields.
struct TAuthInput {
  int method;
  const char* user;
  const char* secret;
};

void TypeAuth(const TAuthControls& auth, const TAuthInput& in) {
  Choose(auth.Method, in.method);
  auth.User->SetValue(in.user);
  auth.Secret->SetValue(in.secret);
}

std::function<int(AddSessionDialog*)> NetUMPSession(const wxString& name, const wxString& port,
                                                    const TAuthInput& in) {
  return [=](AddSessionDialog* d) {
    Choose(d->ModeChoice, SESSION_MODE_NETUMP);
    d->SessionNameText->SetValue(name);
    d->LocalPortText->SetValue(port);
    TypeAuth(d->Auth, in);
    return ClickOK(d);
  };
}

// Adding, editing with the secret field left empty (kept, also across a
// rename), and choosing None; config.xml carries the method and user only.
TEST_F(gui_Auth, SessionSecretLivesInTheStoreAndFollowsTheSession) {
  StartWindow();
  wxTEST_DIALOG(Click(Frame->AddSessionButton),
                ExpectDialog<AddSessionDialog>(
                    NetUMPSession("Studio", "5010", {AUTH_USER, "ann", "correct horse\tbattery"})));
  const TSESSION_CONTROL& s = RTEngine->Sessions[0];
  ASSERT_TRUE(s.InUse);
  EXPECT_EQ(s.AuthMethod, AUTH_USER);
  EXPECT_EQ(s.AuthUser, "ann");
  EXPECT_EQ(Lookup(SessionSecretKey("Studio")), "correct horse\tbattery");
  std::string config = Saved();
  EXPECT_NE(config.find("auth=\"2\""), std::string::npos) << config;
  EXPECT_NE(config.find("user=\"ann\""), std::string::npos) << config;
  EXPECT_EQ(config.find("horse"), std::string::npos) << "no secret in config.xml";

  // Rename, secret field left empty: the secret moves to the new name.
  SelectSession(0);
  wxTEST_DIALOG(DoubleClickRow(Frame->SessionListBox, 0),
                ExpectDialog<AddSessionDialog>([](AddSessionDialog* d) {
                  EXPECT_TRUE(d->Auth.Method->IsEnabled());
                  EXPECT_EQ(d->Auth.Method->GetSelection(), static_cast<int>(AUTH_USER));
                  EXPECT_EQ(d->Auth.User->GetValue(), "ann");
                  EXPECT_EQ(d->Auth.Secret->GetValue(), "");
                  EXPECT_EQ(d->Auth.Secret->GetHint(), "(unchanged)");
                  EXPECT_TRUE(d->Auth.Secret->HasFlag(wxTE_PASSWORD));
                  d->SessionNameText->SetValue("Stage");
                  return ClickOK(d);
                }));
  EXPECT_EQ(Lookup(SessionSecretKey("Stage")), "correct horse\tbattery");
  EXPECT_EQ(Lookup(SessionSecretKey("Studio")), NotFound);
  EXPECT_EQ(s.AuthMethod, AUTH_USER);

  // A new secret replaces it; then None removes it.
  const TAuthInput edits[] = {{AUTH_SECRET, "", "new one"}, {AUTH_NONE, "", ""}};
  const std::string expected[] = {"new one", NotFound};
  for (int i = 0; i < 2; i++) {
    SelectSession(0);
    wxTEST_DIALOG(DoubleClickRow(Frame->SessionListBox, 0),
                  ExpectDialog<AddSessionDialog>([&](AddSessionDialog* d) {
                    TypeAuth(d->Auth, edits[i]);
                    return ClickOK(d);
                  }));
    EXPECT_EQ(s.AuthMethod, static_cast<uint32_t>(edits[i].method));
    EXPECT_EQ(s.AuthUser, "") << "a user name only for AUTH_USER";
    EXPECT_EQ(Lookup(SessionSecretKey("Stage")), expected[i]);
  }
  config = Saved();
  EXPECT_EQ(config.find("auth="), std::string::npos) << config;

  // Deleting a session removes its secret.
  DefineSession(1, "Gone", 5020, SESSION_MODE_NETUMP);
  RTEngine->Sessions[1].AuthMethod = AUTH_SECRET;
  ASSERT_EQ(CSecretStore(Dir + "/" + SECRET_FILE_NAME, false).Store(SessionSecretKey("Gone"), "x"),
            SECRET_OK);
  Frame->UpdateSessionList();
  SelectSession(1);
  {
    ThrowingHook noDialog;
    Click(Frame->DeleteSessionButton);
    noDialog.CheckUnmetExpectations();
  }
  EXPECT_FALSE(RTEngine->Sessions[1].InUse);
  EXPECT_EQ(Lookup(SessionSecretKey("Gone")), NotFound);
}

// What the fields refuse (the dialog stays open, nothing is stored), and
// RTP-MIDI greys them and leaves the session without authentication.
TEST_F(gui_Auth, SessionDialogRefusalsAndRtpMidiMode) {
  const std::string longUser(65, 'u');
  const std::string longSecret(129, 's');
  const struct {
    const char* what;
    TAuthInput in;
    const char* message;
  } cases[] = {
      {"user method without a user", {AUTH_USER, "", "pw"}, "Enter the user name"},
      {"a new method without a secret", {AUTH_SECRET, "", ""}, "Enter the secret or password"},
      {"user name too long",
       {AUTH_USER, longUser.c_str(), "pw"},
       "The user name is longer than 64 bytes"},
      {"secret too long",
       {AUTH_SECRET, "", longSecret.c_str()},
       "The secret or password is longer than 128 bytes"},
  };
  StartWindow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wxTEST_DIALOG(Click(Frame->AddSessionButton),
                  ExpectDialog<AddSessionDialog>([&](AddSessionDialog* d) {
                    Choose(d->ModeChoice, SESSION_MODE_NETUMP);
                    TypeAuth(d->Auth, c.in);
                    EXPECT_EQ(ClickOK(d), 0) << "the dialog stays open";
                    return ClickCancel(d);
                  }),
                  ExpectBox(c.message, "Authentication", wxICON_ERROR));
  }
  EXPECT_FALSE(RTEngine->Sessions[0].InUse);

  wxTEST_DIALOG(Click(Frame->AddSessionButton),
                ExpectDialog<AddSessionDialog>([](AddSessionDialog* d) {
                  EXPECT_FALSE(d->Auth.Method->IsEnabled()) << "RTP-MIDI is the default";
                  Choose(d->ModeChoice, SESSION_MODE_NETUMP);
                  EXPECT_TRUE(d->Auth.Method->IsEnabled());
                  EXPECT_FALSE(d->Auth.Secret->IsEnabled()) << "None needs no secret";
                  Choose(d->Auth.Method, AUTH_SECRET);
                  EXPECT_TRUE(d->Auth.Secret->IsEnabled());
                  EXPECT_FALSE(d->Auth.User->IsEnabled());
                  d->Auth.Secret->SetValue("pw");
                  Choose(d->ModeChoice, SESSION_MODE_RTPMIDI);
                  EXPECT_FALSE(d->Auth.Secret->IsEnabled());
                  return ClickOK(d);
                }));
  ASSERT_TRUE(RTEngine->Sessions[0].InUse);
  EXPECT_EQ(RTEngine->Sessions[0].AuthMethod, AUTH_NONE);
  EXPECT_FALSE(FileExists(SECRET_FILE_NAME)) << "nothing stored for an RTP-MIDI session";
}

// The peer dialog stores what a session gives the peer; a listener entry
// greys the fields; a rename moves the secret and deleting removes it.
TEST_F(gui_Auth, PeerSecretLivesInTheStoreAndFollowsThePeer) {
  StartWindow();
  wxTEST_DIALOG(Click(Frame->AddPeerButton),
                ExpectDialog<AddRemotePeerDialog>([](AddRemotePeerDialog* d) {
                  d->PeerNameText->SetValue("Host");
                  d->IPAddressText->SetValue("127.0.0.1");
                  d->PeerPortText->SetValue("5004");
                  ClickCheck(d->ListenerCheck);
                  EXPECT_FALSE(d->Auth.Method->IsEnabled()) << "a listener is never asked";
                  ClickCheck(d->ListenerCheck);
                  TypeAuth(d->Auth, {AUTH_SECRET, "", "peer pw"});
                  return ClickOK(d);
                }));
  const TREMOTE_ENTRY& e = RTEngine->Directory[0];
  ASSERT_TRUE(e.InUse);
  EXPECT_EQ(e.AuthMethod, AUTH_SECRET);
  EXPECT_EQ(Lookup(PeerSecretKey("Host")), "peer pw");
  std::string config = Saved();
  EXPECT_NE(config.find("auth=\"1\""), std::string::npos) << config;
  EXPECT_EQ(config.find("peer pw"), std::string::npos) << "no secret in config.xml";

  wxTEST_DIALOG(DoubleClickRow(Frame->DirectoryListBox, 0),
                ExpectDialog<AddRemotePeerDialog>([](AddRemotePeerDialog* d) {
                  EXPECT_EQ(d->Auth.Method->GetSelection(), static_cast<int>(AUTH_SECRET));
                  EXPECT_EQ(d->Auth.Secret->GetValue(), "");
                  EXPECT_EQ(d->Auth.Secret->GetHint(), "(unchanged)");
                  d->PeerNameText->SetValue("Host 2");
                  return ClickOK(d);
                }));
  EXPECT_EQ(Lookup(PeerSecretKey("Host 2")), "peer pw");
  EXPECT_EQ(Lookup(PeerSecretKey("Host")), NotFound);

  SelectRow(Frame->DirectoryListBox, 0);
  {
    ThrowingHook noDialog;
    Click(Frame->DeletePeerButton);
    noDialog.CheckUnmetExpectations();
  }
  EXPECT_EQ(Lookup(PeerSecretKey("Host 2")), NotFound);
}

// A store that refuses (a file others may read) is named in a box with its
// reason; the secret is in no box.
TEST_F(gui_Auth, StoreFailureShowsTheStoresReason) {
  WriteFile(SECRET_FILE_NAME, "orvalis-secrets 1\n");
  ASSERT_EQ(chmod(SECRET_FILE_NAME, 0644), 0);
  std::string why;
  {
    CSecretStore probe(Dir + "/" + SECRET_FILE_NAME, false);
    ASSERT_EQ(probe.Store("x", "y", &why), SECRET_UNSAFE_FILE);
  }
  StartWindow();
  wxTEST_DIALOG(
      Click(Frame->AddSessionButton),
      ExpectDialog<AddSessionDialog>(NetUMPSession("Studio", "5010", {AUTH_SECRET, "", "hidden"})),
      ExpectBox(wxString::FromUTF8(why), "Secret store", wxICON_ERROR));
  EXPECT_EQ(why.find("hidden"), std::string::npos);
}

// Session 1 "Host" listens and requires a secret, session 0 invites it
// through entry "ToHost"; both set through the dialogs. Without its
// secret the host cannot connect; a wrong secret is refused; the right one
// opens the session.
TEST_F(gui_Auth, TwoSessionsAuthenticateWithTheDialogsSecrets) {
  const uint16_t clientPort = FindFreeUdpPort(false);
  const uint16_t hostPort = FindFreeUdpPort(false);
  DefineSession(0, "Client", clientPort, SESSION_MODE_NETUMP);
  DefineSession(1, "Host", hostPort, SESSION_MODE_NETUMP);
  RTEngine->AddPeerEntry("ToHost", Loopback, hostPort, false);
  RTEngine->AddPeerEntry("FromClient", 0, 0, true);
  RTEngine->Sessions[1].AuthMethod = AUTH_SECRET;  // as a file names it
  StartWindow();

  EnableSession(1);
  Connect(1, ConnectErrorMessage(ENGINE_NO_SECRET));
  EXPECT_FALSE(RTEngine->Sessions[1].Connected);

  // The host's secret through its dialog (a session is edited disabled).
  ClickCheck(Frame->EnableCheck);
  wxTEST_DIALOG(DoubleClickRow(Frame->SessionListBox, RowOfSession(1)),
                ExpectDialog<AddSessionDialog>([](AddSessionDialog* d) {
                  d->Auth.Secret->SetValue("open sesame");
                  return ClickOK(d);
                }));
  EnableSession(1);
  Connect(1);
  ASSERT_TRUE(ShowsState("Waiting invitation"));

  const struct {
    const char* secret;
    const char* state;
  } attempts[] = {{"wrong", "Refused: authentication failed"}, {"open sesame", "Connected"}};
  EnableSession(0);
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.secret);
    wxTEST_DIALOG(DoubleClickRow(Frame->DirectoryListBox, 0),
                  ExpectDialog<AddRemotePeerDialog>([&](AddRemotePeerDialog* d) {
                    TypeAuth(d->Auth, {AUTH_SECRET, "", a.secret});
                    return ClickOK(d);
                  }));
    SelectSession(0);
    if (RTEngine->Sessions[0].Connected) RTEngine->DisconnectSessionFromPeer(0);
    Connect(0);
    EXPECT_TRUE(ShowsState(a.state)) << "shown: " << Cell(Frame->ParticipantsList, 1);
  }
  SelectSession(1);
  EXPECT_TRUE(ShowsState("Connected"));
}

}  // namespace
