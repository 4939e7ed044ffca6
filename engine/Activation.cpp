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
#include "engine/Transports.h"
#include "netump/NetUMPAuth.h"
#include "platform/SecretStore.h"
#include "platform/Transport.h"

namespace {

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

// The last UDP port a session uses: its own and the ones its transport
// takes after it (an RTP-MIDI session its data port). A mode no transport
// has counts as taking two, as it always did.
uint32_t LastPort(const TSESSION_CONTROL& s) {
  const TTransport* transport = TransportOf(s.Mode);
  return s.LocalPort + (transport != nullptr ? transport->Ports : 2) - 1;
}

}  // namespace

int CRTEngine::CreateVirtualPort(unsigned int index) {
  if (index >= MAX_SESSION_SLOTS) return ENGINE_NO_VIRTUAL_PORT;
  TSESSION_CONTROL& s = Sessions[index];
  if (TransportOf(s.Mode) == nullptr) return ENGINE_NO_VIRTUAL_PORT;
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

  if (!Jack->OpenPorts(index, name.c_str())) return ENGINE_NO_VIRTUAL_PORT;
  std::lock_guard<std::mutex> guard(s.Lock);
  s.JackPorts = true;
  return 0;
}

int CRTEngine::EnableSession(int index) {
  if (index < 0 || index >= MAX_SESSION_SLOTS) return ENGINE_NO_SUCH_SESSION;
  TSESSION_CONTROL& s = Sessions[index];
  if (!s.InUse) return ENGINE_NO_SUCH_SESSION;
  if (s.Enabled) return 0;
  for (int i = 0; i < MAX_SESSION_SLOTS; i++) {
    const TSESSION_CONTROL& other = Sessions[i];
    if (i == index || !other.InUse) continue;
    if (other.SessionName == s.SessionName) return ENGINE_NAME_IN_USE;
    // The same port or the one after the other's, whatever the modes (as
    // always); and any overlap of the two ranges of ports, whichever session
    // lies below (an RTP-MIDI session one port below another session would
    // take that session's port as its data port).
    if (s.LocalPort == other.LocalPort || s.LocalPort == other.LocalPort + 1)
      return ENGINE_PORT_IN_USE;
    if (s.LocalPort <= LastPort(other) && other.LocalPort <= LastPort(s)) return ENGINE_PORT_IN_USE;
  }
  int result = CreateVirtualPort(static_cast<unsigned int>(index));
  if (result != 0) return result;
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    s.Enabled = true;
  }
  CreateAllRTPHandlers(static_cast<unsigned int>(index));
  AdvertiseSession(static_cast<unsigned int>(index));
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
  PublishDirectoryAddresses();
  for (unsigned int i = 0; i < MAX_SESSION_SLOTS; i++) {
    if (codes != nullptr) codes[i] = 0;
    if (!Sessions[i].InUse || !Sessions[i].Enabled) continue;
    int code = CreateVirtualPort(i);
    int connect = CreateAllRTPHandlers(i);
    AdvertiseSession(i);
    if (code == 0) code = connect;
    if (codes != nullptr) codes[i] = code;
  }
  ConfigurationChanged = changedBefore;
  return 0;
}

int CRTEngine::DisableSession(int index) {
  if (index < 0 || index >= MAX_SESSION_SLOTS) return ENGINE_NO_SUCH_SESSION;
  TSESSION_CONTROL& s = Sessions[index];
  if (!s.InUse) return ENGINE_NO_SUCH_SESSION;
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

bool CRTEngine::ResolvePeerName(unsigned int sessionIndex, TREMOTE_ENTRY& peer, bool resolveNow,
                                uint32_t* address) {
  const std::string hostName(peer.HostName.utf8_str().data());
  bool resolved = false;
  uint32_t found = 0;
  if (resolveNow && Resolver->ResolveNow(hostName, HOST_RESOLVE_TIMEOUT_MS, &found) == RESOLVE_OK) {
    *address = found;
    peer.IPAddress = found;
    resolved = true;
  }
  Resolver->Watch(sessionIndex, hostName);
  return resolved;
}

int CRTEngine::StartSlotHandler(TSESSION_CONTROL& s, const TREMOTE_ENTRY& peer, uint32_t address,
                                bool resolved, TStartedHandler* started) {
  const TTransport* transport = TransportOf(s.Mode);
  if (transport == nullptr) return ENGINE_NO_HANDLER;
  const wxScopedCharBuffer utf8 = s.SessionName.utf8_str();
  // The Product Instance Id a NetUMP session's stream replies give is the
  // one advertised.
  std::string productInstanceId;
  if (Discovery != nullptr) productInstanceId = Discovery->ProductInstanceId();
  TTransportStart start;
  start.Name = utf8.data();
  start.RecoveryJournal = s.RecoveryJournal;
  start.ProductInstanceId = Discovery != nullptr ? productInstanceId.c_str() : nullptr;
  start.PeerAddress = address;
  start.PeerAddressKnown = resolved;
  start.PeerPort = peer.Port;
  start.LocalPort = s.LocalPort;
  start.Initiator = !peer.Passive;
  start.Admit = AdmitInvitation;
  TNetUMPCredentials required, given;
  if (transport->Authenticates) {
    if (!LoadCredentials(s, peer, &required, &given)) return ENGINE_NO_SECRET;
    start.Required = &required;
    start.Given = &given;
  }
  // The slot is the context: the receive callback reaches its session
  // without a lookup.
  start.Context = &s;
  const int result = StartTransportHandler(*transport, start, started);
  // The handler keeps its own copy.
  WipeSecret(required.Secret);
  WipeSecret(given.Secret);
  return result;
}

// The secret of key into *secret: true when the store has it.
static bool LookupSecret(CSecretStore* store, const std::string& key, std::string* secret) {
  return store != nullptr && store->Lookup(key, secret) == SECRET_OK && !secret->empty();
}

bool CRTEngine::LoadCredentials(const TSESSION_CONTROL& s, const TREMOTE_ENTRY& peer,
                                TNetUMPCredentials* required, TNetUMPCredentials* given) {
  // A session asks for a secret only where it is the invited host.
  if (peer.Passive && s.AuthMethod != AUTH_NONE) {
    required->Method = static_cast<uint8_t>(s.AuthMethod);
    required->User = s.AuthUser.utf8_string();
    const std::string key = SessionSecretKey(s.SessionName.utf8_string());
    if (!LookupSecret(Secrets, key, &required->Secret)) return false;
  }
  // Without a secret for the peer the session gives none: the window then
  // shows that the host requires one.
  if (!peer.Passive && peer.AuthMethod != AUTH_NONE &&
      LookupSecret(Secrets, PeerSecretKey(peer.Name.utf8_string()), &given->Secret)) {
    given->Method = static_cast<uint8_t>(peer.AuthMethod);
    given->User = peer.AuthUser.utf8_string();
  }
  return true;
}

int CRTEngine::ConnectSession(unsigned int sessionIndex, unsigned int peerIndex, bool resolveNow) {
  if (sessionIndex >= MAX_SESSION_SLOTS || !Sessions[sessionIndex].InUse)
    return ENGINE_NO_SUCH_SESSION;
  if (peerIndex >= MAX_DIRECTORY_SLOTS || !Directory[peerIndex].InUse) return ENGINE_NO_SUCH_PEER;
  TSESSION_CONTROL& s = Sessions[sessionIndex];
  TREMOTE_ENTRY& peer = Directory[peerIndex];
  if (s.Connected) return ENGINE_ALREADY_CONNECTED;
  // A peer known by its name is invited at the address the name has now; a
  // listener admits only that address (and with neither a name nor an
  // address, whoever the listen policy admits).
  const bool byName = !peer.HostName.IsEmpty();
  uint32_t address = peer.IPAddress;
  bool resolved = true;
  if (byName) {
    resolved = ResolvePeerName(sessionIndex, peer, resolveNow, &address);
    if (resolved) PublishDirectoryAddresses();
  } else {
    Resolver->Unwatch(sessionIndex);
  }

  // The handler is made, given its callback and started before it is stored
  // under the slot lock and Connected is set: no other thread sees it before.
  TStartedHandler started;
  // A listener's handler is not told the address: the engine admits it.
  const int result = StartSlotHandler(s, peer, address, resolved || peer.Passive, &started);
  if (result != 0) return result;
  StoreStartedHandler(sessionIndex, peerIndex, started, byName, resolved, address);
  AdvertiseSession(sessionIndex);
  return resolveNow && !resolved ? ENGINE_HOST_UNRESOLVED : ENGINE_OK;
}

void CRTEngine::StoreStartedHandler(unsigned int sessionIndex, unsigned int peerIndex,
                                    const TStartedHandler& started, bool byName, bool resolved,
                                    uint32_t address) {
  TSESSION_CONTROL& s = Sessions[sessionIndex];
  const TREMOTE_ENTRY& peer = Directory[peerIndex];
  std::lock_guard<std::mutex> guard(s.Lock);
  s.Handler = started.Handler;
  s.RTPHandler = started.RTP;
  s.UMPHandler = started.UMP;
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
  s.Listening = peer.Passive;
  s.ListenerRestricted = peer.Passive && (byName || peer.IPAddress != 0);
  s.ListenerAddress.store(resolved ? address : 0, std::memory_order_relaxed);
  s.Connected = true;
  ConfigurationChanged = true;
  Wake();
}
