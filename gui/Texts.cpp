// SPDX-License-Identifier: MIT
#include "gui/Texts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>

#include <rtmidi/RtMidi.h>

#include "discovery/Discovery.h"
#include "engine/EngineResults.h"
#include "engine/RTEngine.h"
#include "platform/SessionHandler.h"

// Turns the engine's codes, modes and states into the words the window shows, and builds its short
// texts about addresses, refusals, load problems and the RtMidi version. The code functions are
// switches whose default catches a value they do not know, so a new code shows a general text
// until it gets its own case. The functions keep no state and can be called in any order. The
// larger texts are built from smaller ones: SessionStateName asks RefusalReasonText for the
// reason, and RefusalLineText goes through EndpointText to AddressText.
wxString SessionModeName(uint32_t mode) {
  switch (mode) {
    case SESSION_MODE_RTPMIDI:
      return "MIDI 1.0 / RTP-MIDI";
    case SESSION_MODE_NETUMP:
      return "MIDI 1.0 / NetUMP";
    default:
      return "Unknown";
  }
}

namespace {

// The reasons a host gives for refusing a session, in the order of their
// codes from REFUSAL_REASON_FIRST on.
constexpr int REFUSAL_REASON_FIRST = 0x40;
// The position is the code: entry i belongs to 0x40 + i. A new reason goes at the end, since one
// put in between would shift the text of every later code.
const char* const RefusalReasons[] = {
    "too many sessions",                // 0x40
    "authentication out of order",      // 0x41
    "not accepted by the host",         // 0x42
    "authentication failed",            // 0x43
    "unknown user",                     // 0x44
    "no common authentication method",  // 0x45
};
// Taken from the table, so the range check in RefusalReasonText follows when a reason is added.
constexpr int REFUSAL_REASON_COUNT = sizeof(RefusalReasons) / sizeof(RefusalReasons[0]);

}  // namespace

// Code 0x43 gives index 3, "authentication failed". 0x46 gives 6, the table's size, and so an
// empty text. The index is signed, so a code below 0x40, such as the -1 SessionStateName has by
// default, becomes negative and is caught too.
wxString RefusalReasonText(int reason) {
  const int index = reason - REFUSAL_REASON_FIRST;
  if (index < 0 || index >= REFUSAL_REASON_COUNT) return wxEmptyString;
  return RefusalReasons[index];
}

wxString SessionStateName(int state, int refusalReason) {
  switch (state) {
    case SESSION_STATUS_CLOSED:
      return "Disconnected";
    case SESSION_STATUS_INVITING:
      return "Inviting peer";
    case SESSION_STATUS_WAITING:
      return "Waiting invitation";
    case SESSION_STATUS_OPEN:
      return "Connected";
    case SESSION_STATUS_AUTH_REQUIRED:
      return "Authentication required";
    case SESSION_STATUS_REFUSED: {
      const wxString reason = RefusalReasonText(refusalReason);
      // The explicit wxString gives both arms of the conditional the same type.
      return reason.IsEmpty() ? wxString("Refused") : "Refused: " + reason;
    }
    default:
      return "Unknown";
  }
}

wxString AddSessionErrorMessage(int code) {
  switch (code) {
    case ENGINE_SESSIONS_FULL:
      return "Too many sessions created\nCan not create a new one";
    case ENGINE_INVALID_SESSION:
      return "Session name and/or port is not valid";
    default:
      return "Unknown error";
  }
}

wxString DeleteSessionErrorMessage(int code) {
  switch (code) {
    case ENGINE_SESSION_ENABLED:
      return "Can not delete an active session\nSession must be disabled first";
    case ENGINE_NO_SUCH_SESSION:
      return "Invalid session number\n(Please report this error to developer)";
    default:
      return "Unknown error";
  }
}

wxString EnableSessionErrorMessage(int code) {
  switch (code) {
    case ENGINE_PORT_IN_USE:
      return "Local port is already used";
    case ENGINE_NAME_IN_USE:
      return "Session name is already used";
    case ENGINE_NO_VIRTUAL_PORT:
      return "Virtual MIDI port can not be created.\nPlease make sure that MIDI driver has been "
             "installed correctly.";
    case ENGINE_NO_SUCH_SESSION:
      return "Selected session does not exist\nPlease report this error to developer";
    default:
      return "Unknown error";
  }
}

// ENGINE_NO_SUCH_SESSION is also handled by the delete and enable texts, each with its own
// wording, so a code must go to the function of the command that returned it.
wxString ConnectErrorMessage(int code) {
  switch (code) {
    case ENGINE_NO_SUCH_SESSION:
      return "Local session is not created\nPlease report error to developer";
    case ENGINE_NO_SUCH_PEER:
      return "Remote peer is not created\nPlease report error to developer";
    case ENGINE_NO_HANDLER:
      return "Can not create handler for this session\nPlease report issue to developer";
    case ENGINE_LOCAL_PORT_TAKEN:
      return "Can not create local UDP port for session\nThis port is probably already used";
    case ENGINE_DATA_PORT_TAKEN:
      return "Can not create local UDP port for data\nThis port is probably already used";
    // RTP-MIDI data uses the session's port + 1, and 65535 + 1 does not fit a 16-bit UDP port.
    case ENGINE_NO_DATA_PORT:
      return "An RTP-MIDI session needs the port after its own for data\nPort 65535 has none: "
             "choose a lower port for the session or the peer";
    case ENGINE_NOT_STARTED:
      return "Session can not be initiated with remote peer\nPlease report error to developer";
    case ENGINE_NO_SECRET:
      return "The session requires clients to authenticate, but no secret is stored for it.\n"
             "Open the session's settings and enter one.";
    case ENGINE_ALREADY_CONNECTED:
      return "Session is already connected to a peer.\nPlease disconnect it before connecting to "
             "new "
             "peer";
    default:
      return "An unknown problem occurred while connecting session to RTP engine\nPlease report "
             "error to developer";
  }
}

wxString LoadProblemsText(const wxString& fileName, const std::vector<wxString>& problems) {
  if (problems.empty()) return wxEmptyString;
  // The engine copies the file aside before it first overwrites it.
  wxString text = "Some entries of " + fileName + " were not loaded (the file is kept as " +
                  fileName + ".bad when the settings are saved):\n";
  // With 23 problems the box lists 20 and ends with "and 3 more"; with exactly 20 it lists them
  // all and adds no last line.
  const size_t shown =
      problems.size() < MAX_LOAD_PROBLEM_LINES ? problems.size() : MAX_LOAD_PROBLEM_LINES;
  for (size_t i = 0; i < shown; i++) text += "\n" + problems[i];
  if (shown < problems.size())
    text += wxString::Format("\nand %u more", static_cast<unsigned int>(problems.size() - shown));
  return text;
}

// There is no "Unknown" here: every mode other than DISCOVERY_MODE_NETUMP reads as RTP-MIDI.
wxString DiscoveryProtocolName(uint32_t mode) {
  return mode == DISCOVERY_MODE_NETUMP ? "NetUMP" : "RTP-MIDI";
}

wxString AddressText(uint32_t address) {
  in_addr a;
  a.s_addr = htonl(address);
  // INET_ADDRSTRLEN has room for the longest dotted address and its end zero. Starting empty makes
  // the result an empty text should the conversion fail.
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return wxString(text);
}

wxString EndpointText(uint32_t address, uint16_t port) {
  return AddressText(address) + wxString::Format(":%u", static_cast<unsigned int>(port));
}

wxString RefusalLineText(uint32_t address, uint16_t port, const wxString& session, uint32_t count) {
  wxString line = "Refused " + EndpointText(address, port);
  if (!session.IsEmpty()) line += " for \"" + session + "\"";
  return line + wxString::Format(" (%u refused)", static_cast<unsigned int>(count));
}

wxString RtMidiVersionText() {
  // The zeros stay only when no version can be read. The text form must yield all three numbers:
  // "5.0" would fill just two, and then all are set back to 0 rather than showing half a version.
  int major = 0;
  int minor = 0;
  int patch = 0;
#if defined(RTMIDI_VERSION_MAJOR)
  major = RTMIDI_VERSION_MAJOR;
  minor = RTMIDI_VERSION_MINOR;
  patch = RTMIDI_VERSION_PATCH;
#else
  // Releases before 6 give the version only as text, "5.0.0".
  // NOLINTNEXTLINE(cert-err34-c): the text is the library's own constant.
  if (sscanf(RTMIDI_VERSION, "%d.%d.%d", &major, &minor, &patch) != 3) major = minor = patch = 0;
#endif
  // The fourth number is a fixed 0; RtMidi's version supplies only the first three.
  return wxString::Format("Using rtmidi V%d.%d.%d.%d", major, minor, patch, 0);
}
