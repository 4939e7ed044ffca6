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

// The codes are written as plain numbers, so the test also pins which number carries which text.
// Values on both sides of 0 to 5, such as -1 and 6, must give "Unknown".
TEST(gui_Texts, StateAndModeNamesWithUnknownValues) {
  struct Case {
    int state;
    const char* text;
  } states[] = {{0, "Disconnected"},
                {1, "Inviting peer"},
                {2, "Waiting invitation"},
                {3, "Connected"},
                {4, "Authentication required"},
                {5, "Refused"},
                {6, "Unknown"},
                {99, "Unknown"},
                {-1, "Unknown"}};
  // Called with the state alone, so 5 must give the bare "Refused" without any reason after it.
  for (const Case& c : states) EXPECT_EQ(SessionStateName(c.state), c.text) << c.state;
  EXPECT_EQ(SessionModeName(0), "MIDI 1.0 / RTP-MIDI");
  EXPECT_EQ(SessionModeName(1), "MIDI 1.0 / NetUMP");
  EXPECT_EQ(SessionModeName(2), "Unknown");
  // 0xFFFFFFFF is -1 stored as an unsigned mode, which is what a session gets when its dialog is
  // confirmed with no mode selected.
  EXPECT_EQ(SessionModeName(0xFFFFFFFFu), "Unknown");
}

// A refused session says why when the host gave one of the known reasons,
// and the reason is never attached to another state.
TEST(gui_Texts, RefusedStateWithTheHostsReason) {
  // 0x3F and 0x46 lie just outside the known reasons 0x40 to 0x45, so a range widened by one at
  // either end fails here. 0x01 is the ordinary "user terminated" code of a BYE and must add
  // nothing.
  struct Case {
    int reason;
    const char* text;
  } cases[] = {{0x40, "Refused: too many sessions"},
               {0x41, "Refused: authentication out of order"},
               {0x42, "Refused: not accepted by the host"},
               {0x43, "Refused: authentication failed"},
               {0x44, "Refused: unknown user"},
               {0x45, "Refused: no common authentication method"},
               {0x3F, "Refused"},
               {0x46, "Refused"},
               {0x01, "Refused"},
               {-1, "Refused"}};
  for (const Case& c : cases)
    EXPECT_EQ(SessionStateName(SESSION_STATUS_REFUSED, c.reason), c.text) << c.reason;
  // The state is decided first: 0x43 gives "authentication failed" for a refused session, but an
  // open one ignores it.
  EXPECT_EQ(SessionStateName(SESSION_STATUS_OPEN, 0x43), "Connected");
  EXPECT_EQ(SessionStateName(SESSION_STATUS_INVITING, 0x40), "Inviting peer");
}

TEST(gui_Texts, AddressesAndTheRefusalLine) {
  EXPECT_EQ(EndpointText(0x7F000002, 5004), "127.0.0.2:5004");
  // Addresses are in host byte order with the first part in the top byte: C0 A8 01 14 reads as
  // 192, 168, 1, 20.
  EXPECT_EQ(EndpointText(0xC0A80114, 65535), "192.168.1.20:65535");
  EXPECT_EQ(EndpointText(0, 0), "0.0.0.0:0");
  EXPECT_EQ(RefusalLineText(0x7F000003, 5004, "Studio", 3),
            "Refused 127.0.0.3:5004 for \"Studio\" (3 refused)");
  // Without a session name the whole 'for "..."' part is dropped, rather than shown with empty
  // quotes.
  EXPECT_EQ(RefusalLineText(0x7F000003, 6000, "", 1), "Refused 127.0.0.3:6000 (1 refused)");
}

// Codes the window cannot meet with this engine, and the fall-back texts.
TEST(gui_Texts, MessagesOfCodesTheWindowRarelyMeets) {
  EXPECT_EQ(AddSessionErrorMessage(ENGINE_NOT_CONNECTED), "Unknown error");
  // Each command has its own message function, so one code can read differently:
  // ENGINE_NO_SUCH_SESSION has one text here, another when connecting and a third when enabling.
  EXPECT_EQ(DeleteSessionErrorMessage(ENGINE_NO_SUCH_SESSION),
            "Invalid session number\n(Please report this error to developer)");
  EXPECT_EQ(DeleteSessionErrorMessage(ENGINE_LOCAL_PORT_TAKEN), "Unknown error");
  EXPECT_EQ(EnableSessionErrorMessage(ENGINE_NO_TIMER_THREAD), "Unknown error");
  EXPECT_EQ(ConnectErrorMessage(ENGINE_NO_SUCH_SESSION),
            "Local session is not created\nPlease report error to developer");
  EXPECT_EQ(ConnectErrorMessage(ENGINE_NOT_STARTED),
            "Session can not be initiated with remote peer\nPlease report error to developer");
  // These share the fall-back text of connecting. For an unresolved host the window shows a box of
  // its own that names the host, so this text is not what the user sees then.
  for (int code : {ENGINE_NOT_CONNECTED, ENGINE_NO_VIRTUAL_PORT, ENGINE_HOST_UNRESOLVED})
    EXPECT_EQ(ConnectErrorMessage(code),
              "An unknown problem occurred while connecting session to RTP engine\nPlease report "
              "error to developer")
        << code;
}

// One number, one meaning: the codes that used to share a number with
// another meaning have numbers of their own, and the window says the right
// thing for each (a peer on port 65535 is no port "already used").
TEST(gui_Texts, EachCodeHasItsOwnMessage) {
  EXPECT_EQ(AddSessionErrorMessage(ENGINE_SESSIONS_FULL),
            "Too many sessions created\nCan not create a new one");
  EXPECT_EQ(ConnectErrorMessage(ENGINE_NO_HANDLER),
            "Can not create handler for this session\nPlease report issue to developer");
  // The data port is the control port plus one, and 65535 + 1 does not fit in 16 bits.
  EXPECT_EQ(ConnectErrorMessage(ENGINE_NO_DATA_PORT),
            "An RTP-MIDI session needs the port after its own for data\nPort 65535 has none: "
            "choose a lower port for the session or the peer");
  EXPECT_EQ(ConnectErrorMessage(ENGINE_DATA_PORT_TAKEN),
            "Can not create local UDP port for data\nThis port is probably already used");
  EXPECT_EQ(EnableSessionErrorMessage(ENGINE_NO_SUCH_SESSION),
            "Selected session does not exist\nPlease report this error to developer");
  EXPECT_EQ(ConnectErrorMessage(ENGINE_NO_SECRET),
            "The session requires clients to authenticate, but no secret is stored for it.\n"
            "Open the session's settings and enter one.");
  // Only codes listed here are compared, so a new code has to be added by hand to be covered.
  const int codes[] = {ENGINE_NO_SUCH_SESSION,
                       ENGINE_NO_SUCH_PEER,
                       ENGINE_NOT_CONNECTED,
                       ENGINE_SESSIONS_FULL,
                       ENGINE_LOCAL_PORT_TAKEN,
                       ENGINE_DATA_PORT_TAKEN,
                       ENGINE_NOT_STARTED,
                       ENGINE_NO_VIRTUAL_PORT,
                       ENGINE_NAME_IN_USE,
                       ENGINE_PORT_IN_USE,
                       ENGINE_NO_TIMER_THREAD,
                       ENGINE_ALREADY_CONNECTED,
                       ENGINE_INVALID_SESSION,
                       ENGINE_SESSION_ENABLED,
                       ENGINE_NO_HANDLER,
                       ENGINE_NO_DATA_PORT,
                       ENGINE_DIRECTORY_FULL,
                       ENGINE_FILE_UNREADABLE,
                       ENGINE_FILE_NOT_A_CONFIGURATION,
                       ENGINE_FILE_NOT_WRITTEN};
  // Starting j at i + 1 compares each pair once and never a code with itself: 190 pairs for 20
  // codes. A failure prints the positions in the array, not the values.
  for (size_t i = 0; i < sizeof(codes) / sizeof(codes[0]); i++)
    for (size_t j = i + 1; j < sizeof(codes) / sizeof(codes[0]); j++)
      EXPECT_NE(codes[i], codes[j]) << i << " " << j;
}

TEST(gui_Texts, RtMidiVersionLineOfTheHeadersBuiltWith) {
  // RTMIDI_VERSION is "major.minor.patch"; the line adds a fourth number 0.
  EXPECT_EQ(RtMidiVersionText(), wxString("Using rtmidi V") + RTMIDI_VERSION + ".0");
  // This check and the next hold whatever the macro contains: four numbers are separated by three
  // dots, and the prefix has none.
  EXPECT_TRUE(RtMidiVersionText().StartsWith("Using rtmidi V"));
  EXPECT_EQ(RtMidiVersionText().Freq('.'), 3u);
}

TEST(gui_Texts, LogoIsCompiledInUnderItsName) {
  // Starts wxWidgets without an application object or a display. It is declared before the images
  // so that it is destroyed after them.
  wxInitializer init;
  // wxImage takes ownership of the handler; without it the PNG data could not be decoded.
  wxImage::AddHandler(new wxPNGHandler);
  wxImage logo;
  // Stops the test on failure, because asking an invalid image for its size would trip a wxWidgets
  // assertion.
  ASSERT_TRUE(LoadPNGResourceImage(logo, "LOGOCL-red"));
  EXPECT_EQ(logo.GetWidth(), 278);
  EXPECT_EQ(logo.GetHeight(), 253);
  wxImage none;
  // The name differs from the real one only after the hyphen, so a match on the first part is not
  // enough. The image must stay invalid after the failed lookup.
  EXPECT_FALSE(LoadPNGResourceImage(none, "LOGOCL-blue"));
  EXPECT_FALSE(none.IsOk());
  // Deletes the handler added above, so later tests in the same process do not inherit it.
  wxImage::CleanUpHandlers();
}

// The start-up box's lines about entries not loaded: none, all of them up
// to the cap, then the cap and a count of the rest.
TEST(gui_Texts, LoadProblemsAreListedUpToTheCap) {
  // The heading ends in a line break and each problem starts with one, which leaves an empty line
  // between the heading and the list.
  const wxString heading =
      "Some entries of config.xml were not loaded (the file is kept as config.xml.bad when the "
      "settings are saved):\n";
  // Exactly 20 problems are listed without a tail. With 21 the first 20 are listed and one is
  // counted; with 45 the count is 45 - 20 = 25.
  struct Case {
    size_t count;
    size_t listed;
    const char* tail;
  } cases[] = {
      {0, 0, ""}, {1, 1, ""}, {20, 20, ""}, {21, 20, "\nand 1 more"}, {45, 20, "\nand 25 more"}};
  for (const Case& c : cases) {
    std::vector<wxString> problems;
    // The numbered texts show which entries are listed and in what order: above the cap, "problem
    // 0" to "problem 19".
    for (size_t i = 0; i < c.count; i++) problems.push_back(wxString::Format("problem %zu", i));
    wxString expected;
    // With no problems the expected text stays empty, so the heading must be missing too.
    if (c.count > 0) {
      expected = heading;
      for (size_t i = 0; i < c.listed; i++) expected += "\n" + problems[i];
      expected += c.tail;
    }
    EXPECT_EQ(LoadProblemsText("config.xml", problems), expected) << c.count;
  }
}

}  // namespace
