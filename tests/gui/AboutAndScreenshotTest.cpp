// SPDX-License-Identifier: MIT
// The about box, and the two screenshots of the README (main window with two
// sessions, one connected; about box), written to ORV_SCREENSHOT_DIR.
#include "tests/gui/GuiTestSupport.h"

#include <rtmidi/RtMidi.h>
#include <sys/stat.h>

#include <wx/filename.h>
#include <wx/utils.h>

namespace {

class gui_About : public GuiTest {};

// port and port + 1 when both are free now, else another free pair: the
// picture shows the usual ports when it can.
uint16_t PortOrFree(uint16_t port) {
  try {
    CUdpPeer control(port);
    CUdpPeer data(static_cast<uint16_t>(port + 1));
    return port;
  } catch (const std::exception&) {
    return FindFreeUdpPort(true, true);
  }
}

// Content of the about box, opened from the "Help" menu; "Close" ends it.
TEST_F(gui_About, ShowsVersionsAndLogoAndCloseEndsIt) {
  StartWindow();
  // The version of the RtMidi headers the program is built with.
  wxString expectedDriver = wxString("Using rtmidi V") + RTMIDI_VERSION + ".0";
  wxTEST_DIALOG(
      ClickMenu(Frame->HelpMenu, "About"), ExpectDialog<AboutDialogMac>([&](AboutDialogMac* d) {
        EXPECT_EQ(d->GetTitle(), "About Orvalis");
        EXPECT_EQ(d->GetSize(), wxSize(461, 469));
        EXPECT_EQ(d->GetParent(), Frame.get());
        EXPECT_EQ(d->TitleText->GetLabel(), "RTP-MIDI / NetUMP Control Panel");
        wxFont font = d->TitleText->GetFont();
        EXPECT_EQ(font.GetPointSize(), 18);
        EXPECT_EQ(font.GetWeight(), wxFONTWEIGHT_BOLD);
        EXPECT_EQ(font.GetStyle(), wxFONTSTYLE_NORMAL);
        EXPECT_EQ(d->AppVersionText->GetLabel(), "Version " ORV_VERSION);
        EXPECT_EQ(d->DriverVersionText->GetLabel(), expectedDriver);
        EXPECT_EQ(d->BuiltWithText->GetLabel(), "This application is built using wxWidgets 3.2");
        EXPECT_EQ(d->CloseButton->GetLabel(), "Close");
        EXPECT_EQ(d->CloseButton->GetId(), wxID_CANCEL);
        wxBitmap logo = d->LogoBitmap->GetBitmap();
        EXPECT_TRUE(logo.IsOk());
        EXPECT_EQ(logo.GetSize(), wxSize(278, 253));
        EXPECT_EQ(d->LogoBitmap->GetSize(), wxSize(278, 253));
        // From top to bottom: logo, title, versions, toolkit, Close;
        // the texts centred.
        wxWindow* order[] = {d->LogoBitmap,        d->TitleText,     d->AppVersionText,
                             d->DriverVersionText, d->BuiltWithText, d->CloseButton};
        for (int i = 1; i < 6; i++)
          EXPECT_GT(order[i]->GetPosition().y, order[i - 1]->GetPosition().y);
        int middle = d->GetClientSize().GetWidth() / 2;
        for (wxWindow* w : order) EXPECT_NEAR(w->GetRect().x + w->GetRect().width / 2, middle, 2);
        // "Close" goes through the dialog's own cancel handling.
        d->Show();
        Click(d->CloseButton);
        EXPECT_FALSE(d->IsShown());
        return wxID_CANCEL;
      }));
}

// The README's pictures: the main window with "Studio" connected to "Keys",
// and "Stage" listening to "Laptop" while only peers of the directory may
// connect, so that an invitation from elsewhere was refused; and the about
// box.
TEST_F(gui_About, Screenshots) {
  CFakeRTPPeer keys("Keys");
  const uint16_t stagePort = PortOrFree(5006);
  DefineSession(0, "Studio", PortOrFree(5004));
  DefineSession(1, "Stage", stagePort, 1);
  RTEngine->AddPeerEntry("Keys", Loopback, keys.Port, false);
  RTEngine->AddPeerEntry("Laptop", 0, 0, true);
  StartWindow();
  for (int slot : {1, 0}) {
    EnableSession(slot);
    SelectRow(Frame->DirectoryListBox, slot == 0 ? 0 : 1);
    ThrowingHook noDialog;
    Click(Frame->ConnectButton);
    noDialog.CheckUnmetExpectations();
  }
  Choose(Frame->ListenPolicyChoice, LISTEN_DIRECTORY);
  CUdpPeer stranger(0, 0x7F000003);
  ASSERT_TRUE(stranger.SendTo(stagePort, NetUMPInvitation("Stranger")));
  ASSERT_TRUE(RunUntil([&] { return Frame->AddRefusedButton->IsShown(); }, 5000));
  ASSERT_TRUE(RunUntil([&] { return Cell(Frame->ParticipantsList, 1) == "Connected"; }, 5000));
  SelectRow(Frame->DirectoryListBox, wxNOT_FOUND);
  Frame->Raise();
  RunFor(300);
  EXPECT_TRUE(Screenshot(Frame, "main-window.png"));

  std::atomic<bool> shot{false};
  RecordingHook hook;
  ExpectDialog<AboutDialogMac> about([&](AboutDialogMac* d) {
    d->Show();
    d->Raise();
    RunFor(300);
    shot = Screenshot(d, "about-box.png");
    d->Hide();
    return wxID_CANCEL;
  });
  hook.AddExpectation(about);
  ClickMenu(Frame->HelpMenu, "About");
  hook.CheckUnmetExpectations();
  EXPECT_TRUE(shot);

  struct stat st;
  EXPECT_EQ(stat(ORV_SCREENSHOT_DIR "/main-window.png", &st), 0);
  EXPECT_EQ(stat(ORV_SCREENSHOT_DIR "/about-box.png", &st), 0);
}

}  // namespace
