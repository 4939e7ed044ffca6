// SPDX-License-Identifier: MIT
// "Who may connect": the listen policy the window shows and sets, the line
// about the last refused invitation with its "Add to directory", and the
// state of a session that its host refused. Real sessions on 127.0.0.1,
// other hosts on 127.0.0.2 and 127.0.0.3.
#include "tests/gui/GuiTestSupport.h"

#include <string.h>

namespace {

const uint32_t Host2 = 0x7F000002;  // 127.0.0.2
const uint32_t Host3 = 0x7F000003;  // 127.0.0.3

// An RTP-MIDI "IN" for a control port: version 2, token, SSRC and name.
TBytes RtpInvitation(uint32_t token, const char* name) {
  TBytes in = Bytes("FF FF 'IN' 00000002");
  for (uint32_t value : {token, 0x51C0FFEEu})
    for (int shift = 24; shift >= 0; shift -= 8) in.push_back(static_cast<uint8_t>(value >> shift));
  in.insert(in.end(), name, name + strlen(name) + 1);
  return in;
}

class gui_Listen : public GuiTest {
 public:
  // Session 0 "Studio" (mode) enabled, current and connected to directory
  // entry 0 as entered here.
  void StartStudioWith(uint32_t mode, const wxString& peer, uint32_t address, uint32_t port,
                       bool listener) {
    StudioPort = FindFreeUdpPort(true, true);
    DefineSession(0, "Studio", StudioPort, mode);
    RTEngine->AddPeerEntry(peer, address, port, listener);
    StartWindow();
    EnableSession(0);
    SelectRow(Frame->DirectoryListBox, 0);
    ThrowingHook noDialog;
    Click(Frame->ConnectButton);
    noDialog.CheckUnmetExpectations();
    ASSERT_TRUE(RTEngine->Sessions[0].Connected);
  }
  uint16_t StudioPort = 0;
};

// The policy loaded from config.xml is shown at start; each choice is the
// engine's policy at once, and a change to save.
TEST_F(gui_Listen, ChoiceShowsTheLoadedPolicyAndSetsIt) {
  WriteFile("config.xml",
            "<?xml version='1.0' encoding='utf-8'?>\n<orvalisconfig listen=\"nobody\">\n"
            "\t<sessions>\n\t</sessions>\n\t<directory>\n\t</directory>\n</orvalisconfig>\n");
  StartWindow();
  ASSERT_EQ(RTEngine->GetListenPolicy(), LISTEN_NOBODY);
  EXPECT_EQ(Frame->ListenPolicyChoice->GetSelection(), LISTEN_NOBODY);
  EXPECT_EQ(Frame->ListenPolicyChoice->GetStringSelection(), "Nobody");
  for (uint32_t policy : {LISTEN_DIRECTORY, LISTEN_ANYONE, LISTEN_NOBODY}) {
    SCOPED_TRACE(policy);
    RTEngine->ConfigurationChanged = false;
    ThrowingHook noDialog;
    Choose(Frame->ListenPolicyChoice, static_cast<int>(policy));
    noDialog.CheckUnmetExpectations();
    EXPECT_EQ(RTEngine->GetListenPolicy(), policy);
    EXPECT_TRUE(RTEngine->ConfigurationChanged);
  }
}

// A session listening to an entry restricted to 127.0.0.2 refuses 127.0.0.3:
// the line names host, port, session and count without a box, and one click
// makes that host a listener entry of the directory, listed and selected.
TEST_F(gui_Listen, RefusedInvitationIsShownAndItsHostAddedInOneClick) {
  StartStudioWith(SESSION_MODE_RTPMIDI, "Keys", Host2, 0, true);
  RecordingHook noBox;
  RunFor(600);
  EXPECT_EQ(Frame->RefusalText->GetLabel(), "") << "nothing refused yet";
  EXPECT_FALSE(Frame->AddRefusedButton->IsShown());

  CUdpPeer stranger(0, Host3);
  for (uint32_t token : {0x1111u, 0x2222u}) {
    ASSERT_TRUE(stranger.SendTo(StudioPort, RtpInvitation(token, "Stranger")));
    TBytes reply;
    ASSERT_TRUE(stranger.Receive(&reply, 3000)) << "no answer to the invitation";
    EXPECT_EQ(Hex(TBytes(reply.begin(), reply.begin() + 4)), Hex(Bytes("FF FF 'NO'")));
  }
  const wxString line = wxString::Format("Refused 127.0.0.3:%u for \"Studio\" (2 refused)",
                                         static_cast<unsigned int>(stranger.Port()));
  EXPECT_TRUE(RunUntil([&] { return Frame->RefusalText->GetLabel() == line; }, 3000))
      << "line shown: " << Frame->RefusalText->GetLabel();
  ASSERT_TRUE(Frame->AddRefusedButton->IsShown());
  EXPECT_TRUE(Frame->AddRefusedButton->IsEnabled());
  EXPECT_EQ(Cell(Frame->ParticipantsList, 1), "Waiting invitation") << "the session waits on";

  Click(Frame->AddRefusedButton);
  const TREMOTE_ENTRY& added = RTEngine->Directory[1];
  ASSERT_TRUE(added.InUse);
  EXPECT_EQ(added.Name, "127.0.0.3");
  EXPECT_EQ(added.IPAddress, Host3);
  EXPECT_EQ(added.Port, stranger.Port());
  EXPECT_TRUE(added.Passive);
  EXPECT_EQ(added.HostName, "");
  ASSERT_EQ(Frame->DirectoryListBox->GetCount(), 2u);
  EXPECT_EQ(Frame->DirectoryListBox->GetString(1), "127.0.0.3");
  EXPECT_EQ(Frame->DirectoryListBox->GetSelection(), 1);
  // One entry per refusal: the command waits for the next one.
  EXPECT_FALSE(Frame->AddRefusedButton->IsEnabled());
  RunFor(600);
  noBox.CheckUnmetExpectations();
}

// A host that refuses the session's invitation (NetUMP BYE 0x43): the row
// says refused, and why.
TEST_F(gui_Listen, RefusedSessionShowsTheHostsReason) {
  CUdpPeer host(0, Host2);
  StartStudioWith(SESSION_MODE_NETUMP, "Host", Host2, host.Port(), false);
  TBytes invitation;
  uint16_t from = 0;
  ASSERT_TRUE(host.Receive(&invitation, 3000, &from));
  ASSERT_EQ(NetUMPCode(invitation), NETUMP_INVITATION);
  ASSERT_TRUE(host.SendTo(from, NetUMPBye(0x43)));
  EXPECT_TRUE(RunUntil(
      [&] { return Cell(Frame->ParticipantsList, 1) == "Refused: authentication failed"; }, 3000))
      << "state shown: " << Cell(Frame->ParticipantsList, 1);
  EXPECT_EQ(Cell(Frame->ParticipantsList, 0), "Host");
}

}  // namespace
