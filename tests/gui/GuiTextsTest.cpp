// SPDX-License-Identifier: MIT
// Parts of the program that need no display: the texts of codes, the
// RtMidi version line and the compiled-in logo.
#include <gtest/gtest.h>
#include <rtmidi/RtMidi.h>

#include <wx/image.h>
#include <wx/init.h>

#include "gui/MainFrame.h"
#include "gui/Resources.h"

namespace {

TEST(gui_Texts, StateAndModeNamesWithUnknownValues) {
  struct Case {
    int state;
    const char* text;
  } states[] = {{0, "Disconnected"},
                {1, "Inviting peer"},
                {2, "Waiting invitation"},
                {3, "Connected"},
                {4, "Authentication required"},
                {5, "Unknown"},
                {99, "Unknown"},
                {-1, "Unknown"}};
  for (const Case& c : states) EXPECT_EQ(SessionStateName(c.state), c.text) << c.state;
  EXPECT_EQ(SessionModeName(0), "MIDI 1.0 / RTP-MIDI");
  EXPECT_EQ(SessionModeName(1), "MIDI 1.0 / NetUMP");
  EXPECT_EQ(SessionModeName(2), "Unknown");
  EXPECT_EQ(SessionModeName(0xFFFFFFFFu), "Unknown");
}

// Codes the window cannot meet with this engine, and the fall-back texts.
TEST(gui_Texts, MessagesOfCodesTheWindowRarelyMeets) {
  EXPECT_EQ(AddSessionErrorMessage(-3), "Unknown error");
  EXPECT_EQ(DeleteSessionErrorMessage(-1),
            "Invalid session number\n(Please report this error to developer)");
  EXPECT_EQ(DeleteSessionErrorMessage(-5), "Unknown error");
  EXPECT_EQ(EnableSessionErrorMessage(-11), "Unknown error");
  EXPECT_EQ(ConnectErrorMessage(-1),
            "Local session is not created\nPlease report error to developer");
  EXPECT_EQ(ConnectErrorMessage(-7),
            "Session can not be initiated with remote peer\nPlease report error to developer");
  for (int code : {-3, -8, 1})
    EXPECT_EQ(ConnectErrorMessage(code),
              "An unknown problem occured while connecting session to RTP engine\nPlease report "
              "error to developer")
        << code;
}

TEST(gui_Texts, RtMidiVersionLineOfTheHeadersBuiltWith) {
  // RTMIDI_VERSION is "major.minor.patch"; the line adds a fourth number 0.
  EXPECT_EQ(RtMidiVersionText(), wxString("Using rtmidi V") + RTMIDI_VERSION + ".0");
  EXPECT_TRUE(RtMidiVersionText().StartsWith("Using rtmidi V"));
  EXPECT_EQ(RtMidiVersionText().Freq('.'), 3u);
}

TEST(gui_Texts, LogoIsCompiledInUnderItsName) {
  wxInitializer init;
  wxImage::AddHandler(new wxPNGHandler);
  wxImage logo;
  ASSERT_TRUE(LoadPNGResourceImage(logo, "LOGOCL-red"));
  EXPECT_EQ(logo.GetWidth(), 278);
  EXPECT_EQ(logo.GetHeight(), 253);
  wxImage none;
  EXPECT_FALSE(LoadPNGResourceImage(none, "LOGOCL-blue"));
  EXPECT_FALSE(none.IsOk());
  wxImage::CleanUpHandlers();
}

}  // namespace
