// SPDX-License-Identifier: MIT
// What the window says for the engine's codes, modes and states, and the
// small texts it builds (addresses, the RtMidi version). Any thread; never
// blocks.
#ifndef ORV_TEXTS_H
#define ORV_TEXTS_H

#include <stdint.h>

#include <wx/string.h>

// Texts of the codes the commands show; "Unknown" and "Unknown error" for
// codes not listed.
wxString SessionModeName(uint32_t mode);
wxString SessionStateName(int state);
wxString AddSessionErrorMessage(int code);
wxString DeleteSessionErrorMessage(int code);
wxString EnableSessionErrorMessage(int code);
wxString ConnectErrorMessage(int code);
// "RTP-MIDI" or "NetUMP" (DISCOVERY_MODE_...).
wxString DiscoveryProtocolName(uint32_t mode);
// A dotted IPv4 address (host byte order).
wxString AddressText(uint32_t address);
// "Using rtmidi V<major>.<minor>.<patch>.0" for the RtMidi the program is
// built with.
wxString RtMidiVersionText();

#endif
