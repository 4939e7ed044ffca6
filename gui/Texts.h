// SPDX-License-Identifier: MIT
// What the window says for the engine's codes, modes and states, and the
// small texts it builds (addresses, the RtMidi version). Any thread; never
// blocks.
#ifndef ORV_TEXTS_H
#define ORV_TEXTS_H

#include <stdint.h>

#include <vector>

#include <wx/string.h>

// Texts of the codes the commands show; "Unknown" and "Unknown error" for
// codes not listed.
wxString SessionModeName(uint32_t mode);
// The status column: a SESSION_STATUS_... code; for SESSION_STATUS_REFUSED
// with the reason the host gave when it is one of RefusalReasonText's
// ("Refused: authentication failed"), else "Refused".
wxString SessionStateName(int state, int refusalReason = -1);
// Why a host refused a session (its reason, NetUMP BYE 0x40 to 0x45), empty
// for any other value.
wxString RefusalReasonText(int reason);
wxString AddSessionErrorMessage(int code);
wxString DeleteSessionErrorMessage(int code);
wxString EnableSessionErrorMessage(int code);
wxString ConnectErrorMessage(int code);
// The lines the start-up box shows when fileName loaded with problems
// (CRTEngine::LoadProblems): a heading, then one line per problem, at most
// MAX_LOAD_PROBLEM_LINES of them and "and N more"; empty when there are
// none.
constexpr size_t MAX_LOAD_PROBLEM_LINES = 20;
wxString LoadProblemsText(const wxString& fileName, const std::vector<wxString>& problems);
// "RTP-MIDI" or "NetUMP" (DISCOVERY_MODE_...).
wxString DiscoveryProtocolName(uint32_t mode);
// A dotted IPv4 address (host byte order).
wxString AddressText(uint32_t address);
// "127.0.0.2:5004": a dotted IPv4 address (host byte order) and a port.
wxString EndpointText(uint32_t address, uint16_t port);
// The line about the last refused invitation: Refused 127.0.0.3:5004 for
// "Studio" (3 refused); without the session part when session is empty.
wxString RefusalLineText(uint32_t address, uint16_t port, const wxString& session, uint32_t count);
// "Using rtmidi V<major>.<minor>.<patch>.0" for the RtMidi the program is
// built with.
wxString RtMidiVersionText();

#endif
