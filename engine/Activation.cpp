// SPDX-License-Identifier: MIT
// Session activation (virtual ports) and connection to a directory peer
// (transport handlers). User-interface thread.
#include <rtmidi/RtMidi.h>

#include <exception>
#include <string>
#include <vector>

#include "discovery/Discovery.h"
#include "engine/HostResolver.h"
#include "engine/JackPorts.h"
#include "engine/RTEngine.h"
#include "netump/NetUMPHandler.h"
#include "rtpmidi/RTP_MIDI.h"

namespace {

// Bytes of an RTP-MIDI handler's buffer for incoming SysEx: a received
// SysEx of up to 2047 bytes reaches the virtual output whole.
constexpr unsigned int RTP_SYSEX_BUFFER_BYTES = 2048;

// Errors that RtMidi reports after the port is open (for instance a failed
// send on the timer thread) must not escape as exceptions on that thread.
void IgnoreRtMidiError(RtMidiError::Type, const std::string&, void*) {}

// Port names follow the session name in the C library's encoding; a name the
// locale cannot express is passed as UTF-8 rather than as an empty name.
std::string PortName(const wxString& name) {
  std::string narrow = name.ToStdString(wxConvLibc);
  if (narrow.empty() && !name.IsEmpty()) narrow = name.ToStdString(wxConvUTF8);
  return narrow;
}

// Each host MIDI system RtMidi was built with, but JACK, in RtMidi's order
// (the host's default first): RtMidi itself throws instead of falling back
// when the default cannot be opened (no ALSA sequencer). JACK ports are the
// engine's own (engine/JackPorts.h): RtMidi opens a JACK client per port and
// closes it in an order that races with JACK's threads. Returns nullptr
// when no system can open the port.
template <class TPort, class TMake>
TPort* OpenVirtual(const std::string& portName, TMake make) {
  std::vector<RtMidi::Api> compiled;
  RtMidi::getCompiledApi(compiled);
  for (RtMidi::Api api : compiled) {
    if (api == RtMidi::UNIX_JACK || api == RtMidi::RTMIDI_DUMMY) continue;
    TPort* port = nullptr;
    try {
      port = make(api);
      port->openVirtualPort(portName);
      port->setErrorCallback(IgnoreRtMidiError, nullptr);
      return port;
    } catch (const std::exception&) {
      delete port;
    }
  }
  return nullptr;
}

// The last UDP port a session uses: a NetUMP session its port only, an
// RTP-MIDI session (as any other mode) its control port and the data port
// after it.
uint32_t LastPort(const TSESSION_CONTROL& s) {
  return s.Mode == SESSION_MODE_NETUMP ? s.LocalPort : s.LocalPort + 1;
}

}  // namespace

int CRTEngine::CreateVirtualPort(unsigned int index) {
  if (index >= MAX_SESSION_SLOTS) return -8;
  TSESSION_CONTROL& s = Sessions[index];
  if (s.Mode != SESSION_MODE_RTPMIDI && s.Mode != SESSION_MODE_NETUMP) return -8;
  // A previous failed attempt may have left ports behind.
  ReleaseVirtualPorts(index);
  std::string name = PortName(s.SessionName);

  RtMidiIn* in = OpenVirtual<RtMidiIn>(
      name, [](RtMidi::Api api) { return new RtMidiIn(api, "RtMidi Input Client", 100); });
  RtMidiOut* out = nullptr;
  if (in != nullptr) {
    try {
      // The slot is the context: the callback finds its session without a
      // lookup (and so without any lock).
      in->setCallback(RtMidiCallback, &s);
      in->ignoreTypes(false, false, false);
      out = OpenVirtual<RtMidiOut>(
          name, [](RtMidi::Api api) { return new RtMidiOut(api, "RtMidi Output Client"); });
    } catch (const std::exception&) {
    }
  }
  if (in != nullptr && out != nullptr) {
    std::lock_guard<std::mutex> guard(s.Lock);
    s.MIDIIn = in;
    s.MIDIOut = out;
    return 0;
  }
  // No half-open session: an input without its output goes as well.
  CloseRtMidiPorts(in, out);

  if (!Jack->OpenPorts(index, name.c_str())) return -8;
  std::lock_guard<std::mutex> guard(s.Lock);
  s.JackPorts = true;
  return 0;
}

int CRTEngine::EnableSession(int index) {
  if (index < 0 || index >= MAX_SESSION_SLOTS) return -1;
  TSESSION_CONTROL& s = Sessions[index];
  if (!s.InUse) return -1;
  if (s.Enabled) return 0;
  for (int i = 0; i < MAX_SESSION_SLOTS; i++) {
    const TSESSION_CONTROL& other = Sessions[i];
    if (i == index || !other.InUse) continue;
    if (other.SessionName == s.SessionName) return -9;
    // The same port or the one after the other's, whatever the modes (as
    // always); and any overlap of the two ranges of ports, whichever session
    // lies below (an RTP-MIDI session one port below another session would
    // take that session's port as its data port).
    if (s.LocalPort == other.LocalPort || s.LocalPort == other.LocalPort + 1) return -10;
    if (s.LocalPort <= LastPort(other) && other.LocalPort <= LastPort(s)) return -10;
  }
  int result = CreateVirtualPort(static_cast<unsigned int>(index));
  if (result != 0) return result;
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    s.Enabled = true;
  }
  AdvertiseSession(static_cast<unsigned int>(index));
  CreateAllRTPHandlers(static_cast<unsigned int>(index));
  ConfigurationChanged = true;
  return 0;
}

int CRTEngine::CreateAllRTPHandlers(unsigned int index) {
  if (index >= MAX_SESSION_SLOTS) return 0;
  int peer = Sessions[index].PeerIndex;
  if (peer == -1) return 0;
  // A named peer is looked up by the timer thread: enabling (and starting the stored
  // sessions) does not wait for name servers.
  return ConnectSession(index, static_cast<unsigned int>(peer), false);
}

int CRTEngine::StartConfiguration(int* codes) {
  // Reconnecting what was stored marks the configuration changed; nothing
  // in it changed, and an unchanged configuration leaves the file untouched.
  const bool changedBefore = ConfigurationChanged.load();
  for (unsigned int i = 0; i < MAX_SESSION_SLOTS; i++) {
    if (codes != nullptr) codes[i] = 0;
    if (!Sessions[i].InUse || !Sessions[i].Enabled) continue;
    int code = CreateVirtualPort(i);
    AdvertiseSession(i);
    int connect = CreateAllRTPHandlers(i);
    if (code == 0) code = connect;
    if (codes != nullptr) codes[i] = code;
  }
  ConfigurationChanged = changedBefore;
  return 0;
}

int CRTEngine::DisableSession(int index) {
  if (index < 0 || index >= MAX_SESSION_SLOTS) return -1;
  TSESSION_CONTROL& s = Sessions[index];
  if (!s.InUse) return -1;
  if (!s.Enabled) return 0;
  THandlers handlers;
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    s.Enabled = false;
    if (s.Connected) handlers = DetachHandlersLocked(static_cast<unsigned int>(index));
    s.PeerIndex = -1;
  }
  handlers.Delete();
  AdvertiseSession(static_cast<unsigned int>(index));
  ReleaseVirtualPorts(static_cast<unsigned int>(index));
  ConfigurationChanged = true;
  return 0;
}

int CRTEngine::ConnectSessionToPeer(unsigned int sessionIndex, unsigned int peerIndex) {
  return ConnectSession(sessionIndex, peerIndex, true);
}

int CRTEngine::ConnectSession(unsigned int sessionIndex, unsigned int peerIndex, bool resolveNow) {
  if (sessionIndex >= MAX_SESSION_SLOTS || !Sessions[sessionIndex].InUse) return -1;
  if (peerIndex >= MAX_DIRECTORY_SLOTS || !Directory[peerIndex].InUse) return -2;
  TSESSION_CONTROL& s = Sessions[sessionIndex];
  TREMOTE_ENTRY& peer = Directory[peerIndex];
  uint32_t address = peer.IPAddress;
  uint32_t port = peer.Port;
  bool initiator = !peer.Passive;
  if (s.Connected) return -14;

  // A peer known by its name is invited at the address the name has now; a
  // listener takes whoever invites it and needs none.
  const bool byName = initiator && !peer.HostName.IsEmpty();
  bool resolved = !byName;
  if (byName) {
    const std::string hostName(peer.HostName.utf8_str().data());
    uint32_t found = 0;
    if (resolveNow &&
        Resolver->ResolveNow(hostName, HOST_RESOLVE_TIMEOUT_MS, &found) == RESOLVE_OK) {
      address = found;
      peer.IPAddress = found;
      resolved = true;
    }
    Resolver->Watch(sessionIndex, hostName);
  } else {
    Resolver->Unwatch(sessionIndex);
  }

  // The handler is made, given its callback and started before it is stored
  // under the slot lock and Connected is set: no other thread sees it before.
  const wxScopedCharBuffer utf8 = s.SessionName.utf8_str();
  if (s.Mode == SESSION_MODE_RTPMIDI) {
    // The data port is the next port: a control port of 65535 has none, on
    // either side (the peer's would be port 0, which no datagram can reach).
    if (s.LocalPort + 1 > MAX_UDP_PORT || port + 1 > MAX_UDP_PORT) return -6;
    CRTP_MIDI* handler = new (std::nothrow) CRTP_MIDI(RTP_SYSEX_BUFFER_BYTES, nullptr, nullptr);
    if (handler == nullptr) return -4;
    // The slot is the context: the receive callback reaches its session
    // without a lookup.
    handler->SetCallback(RTPMIDICallback, &s);
    handler->setSessionName(const_cast<char*>(utf8.data()));
    handler->SetJournalEnabled(s.RecoveryJournal);
    int result = handler->InitiateSession(address, static_cast<unsigned short>(port),
                                          static_cast<unsigned short>(port + 1),
                                          static_cast<unsigned short>(s.LocalPort),
                                          static_cast<unsigned short>(s.LocalPort + 1), initiator);
    if (result != 0) {
      delete handler;
      if (result == -1) return -5;
      if (result == -2) return -6;
      return -7;
    }
    if (!resolved) handler->SetPeerAddress(0);
    std::lock_guard<std::mutex> guard(s.Lock);
    s.RTPHandler = handler;
  } else if (s.Mode == SESSION_MODE_NETUMP) {
    CNetUMPHandler* handler = new (std::nothrow) CNetUMPHandler(nullptr, nullptr);
    if (handler == nullptr) return -4;
    handler->SetCallback(NetUMPCallback, &s);
    handler->SetEndpointName(const_cast<char*>(utf8.data()));
    if (Discovery != nullptr) {
      // The Product Instance Id the stream replies give is the one advertised.
      std::string id = Discovery->ProductInstanceId();
      handler->SetProductInstanceID(&id[0]);
    }
    int result = handler->InitiateSession(address, static_cast<unsigned short>(port),
                                          static_cast<unsigned short>(s.LocalPort), initiator);
    if (result != 0) {
      delete handler;
      if (result == -1) return -5;
      return -7;
    }
    if (!resolved) handler->SetPeerAddress(0);
    std::lock_guard<std::mutex> guard(s.Lock);
    s.UMPHandler = handler;
  } else {
    return -4;
  }
  std::lock_guard<std::mutex> guard(s.Lock);
  // Not connected, so no run consumes the input ring now: what an earlier
  // connection left in it is not for this one.
  s.MIDIInput.Clear();
  s.PeerByName = byName;
  // Unresolved: looked up at once; resolved: again should it stop answering.
  s.ResolveDueUs =
      resolved ? MonotonicMicros() + static_cast<uint64_t>(HOST_RESOLVE_PERIOD_MS) * 1000 : 0;
  s.LastStatus = -1;
  s.PeerIndex = static_cast<int32_t>(peerIndex);
  // The timer thread runs the new handler at once (it invites, or starts
  // listening) and from then on whenever one of its sockets has a datagram.
  WatchSocketsLocked(sessionIndex);
  s.ImmediateRuns = 0;
  s.NextRunUs.store(0, std::memory_order_release);
  s.RunRequested.store(true, std::memory_order_release);
  s.Connected = true;
  ConfigurationChanged = true;
  Wake();
  return resolveNow && !resolved ? CONNECT_HOST_UNRESOLVED : 0;
}
