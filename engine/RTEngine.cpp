// SPDX-License-Identifier: MIT
// Engine tables (sessions, directory) and lifecycle (timer thread, session runs,
// disconnection). Activation is in Activation.cpp, routing in Routing.cpp,
// the configuration file in Configuration.cpp.
#include "engine/RTEngine.h"

#include <sched.h>

#include <algorithm>

#include <rtmidi/RtMidi.h>

#include "discovery/Discovery.h"
#include "engine/HostResolver.h"
#include "engine/JackPorts.h"
#include "engine/Transports.h"
#include "platform/Platform.h"
#include "platform/Transport.h"

CRTEngine* RTEngine = nullptr;

// Discovery keeps its own table of advertised sessions, by the engine's slot.
static_assert(DISCOVERY_SLOTS >= MAX_SESSION_SLOTS, "every session slot can be advertised");

namespace {

// JACK's input thread: a message that arrived at a session's input port.
void JackInput(void* engine, unsigned int slot, const uint8_t* data, size_t length) {
  static_cast<CRTEngine*>(engine)->SendMIDI(slot, data, length);
}

}  // namespace

CRTEngine::CRTEngine() : Jack(new CJackPorts(JackInput, this)), Resolver(new CHostResolver) {
  for (unsigned int i = 0; i < MAX_SESSION_SLOTS; i++) {
    Sessions[i].LocalPort = FIRST_SESSION_PORT + 2 * i;
    Sessions[i].PeerIndex = -1;
    Sessions[i].Engine = this;
    Sessions[i].Index = i;
  }
  Resolver->SetResolvedFunction(HostResolved, this);
}

CRTEngine::~CRTEngine() {
  StopEngine();
  // The resolver's thread may still call HostResolved until it is deleted.
  delete Resolver;
  delete Jack;
}

// --- Session table ----------------------------------------------------------

int CRTEngine::AddSession(const wxString& name, const wxString& dnsName, uint32_t port,
                          uint32_t mode) {
  if (name.IsEmpty()) return ENGINE_INVALID_SESSION;
  if (port == 0) return ENGINE_INVALID_SESSION;
  // MAX_SESSION_PORT is 65335 on purpose (see its definition).
  if (port > MAX_SESSION_PORT) return ENGINE_INVALID_SESSION;
  for (unsigned int i = 0; i < MAX_SESSION_SLOTS; i++) {
    TSESSION_CONTROL& s = Sessions[i];
    if (s.InUse) continue;
    std::lock_guard<std::mutex> guard(s.Lock);
    s.SessionName = name;
    s.DNSName = dnsName;
    s.LocalPort = port;
    s.Mode = mode;
    s.RecoveryJournal = true;  // a reused slot starts with the default
    s.PeerIndex = -1;
    s.InUse = true;
    ConfigurationChanged = true;
    return ENGINE_OK;
  }
  return ENGINE_SESSIONS_FULL;
}

int CRTEngine::DeleteSession(int index) {
  if (index < 0 || index >= MAX_SESSION_SLOTS) return ENGINE_NO_SUCH_SESSION;
  TSESSION_CONTROL& s = Sessions[index];
  if (s.Enabled) return ENGINE_SESSION_ENABLED;
  std::lock_guard<std::mutex> guard(s.Lock);
  s.SessionName.clear();
  s.DNSName.clear();
  s.LocalPort = 0;
  s.InUse = false;
  s.PeerIndex = -1;
  ConfigurationChanged = true;
  return 0;
}

void CRTEngine::UpdateSessionConfiguration(int index, uint32_t mode, const wxString& name,
                                           const wxString& dnsName, uint32_t port) {
  if (index < 0 || index >= MAX_SESSION_SLOTS) return;
  TSESSION_CONTROL& s = Sessions[index];
  if (s.Enabled) return;
  std::lock_guard<std::mutex> guard(s.Lock);
  s.Mode = mode;
  s.SessionName = name;
  s.DNSName = dnsName;
  s.LocalPort = port;
  ConfigurationChanged = true;
}

int CRTEngine::GetSessionIndexFromName(const wxString& name) {
  for (int i = 0; i < MAX_SESSION_SLOTS; i++) {
    if (Sessions[i].InUse && Sessions[i].SessionName == name) return i;
  }
  return -1;
}

// --- Directory --------------------------------------------------------------

int CRTEngine::AddPeerEntry(const wxString& name, uint32_t ipAddress, uint32_t port, bool passive) {
  for (unsigned int i = 0; i < MAX_DIRECTORY_SLOTS; i++) {
    TREMOTE_ENTRY& p = Directory[i];
    if (p.InUse) continue;
    p.Name = name;
    p.IPAddress = ipAddress;
    p.Port = port;
    p.Passive = passive;
    p.InUse = true;
    ConfigurationChanged = true;
    PublishDirectoryAddresses();
    return ENGINE_OK;
  }
  return ENGINE_DIRECTORY_FULL;
}

int CRTEngine::DeletePeerEntry(int index) {
  if (index < 0 || index >= MAX_DIRECTORY_SLOTS) return ENGINE_NO_SUCH_PEER;
  // Only the sessions connected to the peer let it go. A session that merely
  // refers to it without being connected (stored with it in config.xml, or
  // enabled while it could not be reached) keeps its PeerIndex:
  // DisconnectSessionFromPeer answers -3 and clears nothing. Enabling such a
  // session later tries to connect to whatever entry then holds that index
  // (CreateAllRTPHandlers).
  for (unsigned int i = 0; i < MAX_SESSION_SLOTS; i++) {
    if (Sessions[i].InUse && Sessions[i].PeerIndex == index) DisconnectSessionFromPeer(i);
  }
  TREMOTE_ENTRY& p = Directory[index];
  p.InUse = false;
  p.Name.clear();
  p.IPAddress = 0;
  p.Port = 0;
  p.HostName.clear();
  ConfigurationChanged = true;
  PublishDirectoryAddresses();
  return 0;
}

void CRTEngine::UpdatePeerConfiguration(int index, const wxString& name, uint32_t ipAddress,
                                        uint32_t port, bool passive) {
  if (index < 0 || index >= MAX_DIRECTORY_SLOTS) return;
  TREMOTE_ENTRY& p = Directory[index];
  p.Name = name;
  p.IPAddress = ipAddress;
  p.Port = port;
  p.Passive = passive;
  ConfigurationChanged = true;
  PublishDirectoryAddresses();
}

void CRTEngine::PublishDirectoryAddresses() {
  for (unsigned int i = 0; i < MAX_DIRECTORY_SLOTS; i++) {
    const TREMOTE_ENTRY& p = Directory[i];
    DirectoryAddresses[i].store(p.InUse ? p.IPAddress : 0, std::memory_order_relaxed);
  }
}

// --- Who may connect ---------------------------------------------------------

void CRTEngine::SetListenPolicy(uint32_t policy) {
  if (policy > LISTEN_NOBODY) policy = LISTEN_NOBODY;
  if (ListenPolicy.exchange(policy) == policy) return;
  ConfigurationChanged = true;
  // Under LISTEN_NOBODY no listener can answer an invitation.
  for (unsigned int i = 0; i < MAX_SESSION_SLOTS; i++) AdvertiseSession(i);
}

bool CRTEngine::Admits(const TSESSION_CONTROL& s, uint32_t address) const {
  const uint32_t policy = ListenPolicy.load(std::memory_order_relaxed);
  if (policy == LISTEN_NOBODY || address == 0) return false;
  if (s.ListenerRestricted) return address == s.ListenerAddress.load(std::memory_order_relaxed);
  if (policy == LISTEN_ANYONE) return true;
  for (const std::atomic<uint32_t>& known : DirectoryAddresses) {
    if (known.load(std::memory_order_relaxed) == address) return true;
  }
  return false;
}

bool CRTEngine::AdmitInvitation(void* context, uint32_t address, uint16_t port) {
  TSESSION_CONTROL& s = *static_cast<TSESSION_CONTROL*>(context);
  CRTEngine& engine = *s.Engine;
  if (engine.Admits(s, address)) return true;
  s.RefusedInvitations.fetch_add(1, std::memory_order_relaxed);
  engine.LastRefused.store(
      static_cast<uint64_t>(address) << 32 | static_cast<uint64_t>(port) << 16 | s.Index,
      std::memory_order_relaxed);
  engine.RefusalCount.fetch_add(1, std::memory_order_release);
  return false;
}

TRefusal CRTEngine::LastRefusal() const {
  TRefusal refusal;
  refusal.Count = RefusalCount.load(std::memory_order_acquire);
  const uint64_t last = LastRefused.load(std::memory_order_relaxed);
  refusal.Address = static_cast<uint32_t>(last >> 32);
  refusal.Port = static_cast<uint16_t>(last >> 16);
  refusal.Slot = static_cast<unsigned int>(last & 0xFFFF);
  return refusal;
}

void CRTEngine::SetPeerHostName(int index, const wxString& hostName) {
  if (index < 0 || index >= MAX_DIRECTORY_SLOTS) return;
  TREMOTE_ENTRY& p = Directory[index];
  if (p.HostName == hostName) return;
  p.HostName = hostName;
  ConfigurationChanged = true;
}

// --- Lifecycle --------------------------------------------------------------

int CRTEngine::StartEngine() {
  if (TimerThread != nullptr) return 0;
  const int priority = std::max(TIMER_THREAD_PRIORITY, sched_get_priority_min(SCHED_FIFO));
  TimerThread =
      new (std::nothrow) CThread(TimerThreadFunc, static_cast<unsigned int>(priority), this);
  if (TimerThread == nullptr) return ENGINE_NO_TIMER_THREAD;
  return 0;
}

void CRTEngine::StopEngine() {
  if (Discovery != nullptr) {
    for (unsigned int i = 0; i < MAX_SESSION_SLOTS; i++) Discovery->Withdraw(i);
  }
  if (TimerThread != nullptr) {
    // The thread may sleep in epoll_wait: woken whether or not a wake-up is
    // pending. A run that overruns the 2 s is still waited for by the
    // delete: the thread uses the CThread and this engine until it returns.
    TimerThread->StopRequest = true;
    Waiter.WakeToStop();
    TimerThread->StopThread(2000);
    delete TimerThread;
    TimerThread = nullptr;
  }
  // Handlers first (each open session says goodbye), then the ports.
  for (unsigned int i = 0; i < MAX_SESSION_SLOTS; i++) {
    TSESSION_CONTROL& s = Sessions[i];
    THandlers handlers;
    {
      std::lock_guard<std::mutex> guard(s.Lock);
      // Connected is left as it is: a configuration saved afterwards still
      // shows what was connected.
      bool connected = s.Connected;
      handlers = DetachHandlersLocked(i);
      s.Connected = connected;
    }
    handlers.Delete();
  }
  // The ports: RtMidi's all together; on JACK the engine's two clients go
  // with every port on them, after the cycle in flight.
  RtMidiIn* inputs[MAX_SESSION_SLOTS];
  RtMidiOut* outputs[MAX_SESSION_SLOTS];
  for (unsigned int i = 0; i < MAX_SESSION_SLOTS; i++) {
    TSESSION_CONTROL& s = Sessions[i];
    std::lock_guard<std::mutex> guard(s.Lock);
    inputs[i] = s.MIDIIn;
    outputs[i] = s.MIDIOut;
    s.MIDIIn = nullptr;
    s.MIDIOut = nullptr;
    s.JackPorts = false;
  }
  for (unsigned int i = 0; i < MAX_SESSION_SLOTS; i++) CloseRtMidiPorts(inputs[i], outputs[i]);
  Jack->CloseAll();
}

int CRTEngine::HandlerStatusLocked(const TSESSION_CONTROL& s) {
  return s.Handler != nullptr ? s.Handler->SessionStatus() : SESSION_STATUS_CLOSED;
}

CRTEngine::THandlers CRTEngine::ReleaseIfPeerClosedLocked(unsigned int index) {
  TSESSION_CONTROL& s = Sessions[index];
  // The handler's own role decides, not the directory entry: the entry may
  // have been edited since the session was connected. A session that invited
  // its peer is released when the peer ends it; a listener keeps its
  // handler, which waits for a new invitation (and a handler that invites
  // again by itself never reports it). The user's link to the peer stays:
  // the session connects to it again at the next start, or when the user
  // connects it.
  if (s.Handler == nullptr || !s.Handler->ReadAndResetFinished()) return THandlers();
  return DetachHandlersLocked(index);
}

void CRTEngine::THandlers::Delete() {
  delete Handler;
  Handler = nullptr;
}

CRTEngine::THandlers CRTEngine::DetachHandlersLocked(unsigned int index) {
  TSESSION_CONTROL& s = Sessions[index];
  THandlers handlers;
  s.Connected = false;
  ReleaseHeldNotesLocked(s);
  // Out of the epoll set before the handler closes them.
  UnwatchSocketsLocked(index);
  handlers.Handler = s.Handler;
  s.Handler = nullptr;
  s.RTPHandler = nullptr;
  s.UMPHandler = nullptr;
  return handlers;
}

int CRTEngine::DisconnectSessionFromPeer(unsigned int index) {
  if (index >= MAX_SESSION_SLOTS) return ENGINE_NO_SUCH_SESSION;
  TSESSION_CONTROL& s = Sessions[index];
  if (!s.InUse) return ENGINE_NO_SUCH_SESSION;
  // The lock, not a pause: the Connected test and the detach happen under
  // it, so exactly one caller gets the handler, and no run or MIDI message
  // can reach it any more. (An older form of this operation slept 20 ms
  // after clearing Connected, hoping that a run in progress would end by
  // then; the lock makes that wait needless and sure.)
  THandlers handlers;
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    if (!s.Connected) return ENGINE_NOT_CONNECTED;
    handlers = DetachHandlersLocked(index);
    s.PeerIndex = -1;
  }
  AdvertiseSession(index);
  handlers.Delete();
  ConfigurationChanged = true;
  return 0;
}

int CRTEngine::SessionStatus(unsigned int slot) {
  if (slot >= MAX_SESSION_SLOTS) return -1;
  TSESSION_CONTROL& s = Sessions[slot];
  std::lock_guard<std::mutex> guard(s.Lock);
  if (s.Handler == nullptr) return -1;
  return HandlerStatusLocked(s);
}

bool CRTEngine::SessionPartner(unsigned int slot, uint32_t* address, uint16_t* port) {
  if (slot >= MAX_SESSION_SLOTS) return false;
  TSESSION_CONTROL& s = Sessions[slot];
  std::lock_guard<std::mutex> guard(s.Lock);
  return s.Handler != nullptr && s.Handler->Partner(address, port);
}

int CRTEngine::SessionRefusalReason(unsigned int slot) {
  if (slot >= MAX_SESSION_SLOTS) return -1;
  TSESSION_CONTROL& s = Sessions[slot];
  std::lock_guard<std::mutex> guard(s.Lock);
  return s.Handler != nullptr ? s.Handler->RefusalReason() : -1;
}

bool CRTEngine::TakeConnectionLost(unsigned int slot) {
  if (slot >= MAX_SESSION_SLOTS) return false;
  TSESSION_CONTROL& s = Sessions[slot];
  std::lock_guard<std::mutex> guard(s.Lock);
  return s.Handler != nullptr && s.Handler->ReadAndResetConnectionLost();
}

int CRTEngine::SessionLatency(unsigned int slot) {
  if (slot >= MAX_SESSION_SLOTS) return -1;
  TSESSION_CONTROL& s = Sessions[slot];
  std::lock_guard<std::mutex> guard(s.Lock);
  return s.Handler != nullptr ? s.Handler->GetLatency() : -1;
}

bool CRTEngine::SessionJournalWithheld(unsigned int slot) {
  if (slot >= MAX_SESSION_SLOTS) return false;
  TSESSION_CONTROL& s = Sessions[slot];
  std::lock_guard<std::mutex> guard(s.Lock);
  return s.Handler != nullptr && s.Handler->IsJournalWithheld();
}

void CRTEngine::ReleaseVirtualPorts(unsigned int index) {
  TSESSION_CONTROL& s = Sessions[index];
  RtMidiIn* in;
  RtMidiOut* out;
  bool jack;
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    in = s.MIDIIn;
    out = s.MIDIOut;
    jack = s.JackPorts;
    s.MIDIIn = nullptr;
    s.MIDIOut = nullptr;
    s.JackPorts = false;
  }
  // Outside the lock: closing an RtMidi input waits for its MIDI thread, and
  // closing JACK ports waits for JACK's cycles, whose input thread queues
  // MIDI for the timer thread.
  CloseRtMidiPorts(in, out);
  if (jack) Jack->ClosePorts(index);
}

void CloseRtMidiPorts(RtMidiIn* in, RtMidiOut* out) {
  // Never JACK ports (see OpenVirtual): nothing runs on them once closed.
  if (in != nullptr) {
    in->closePort();
    delete in;
  }
  if (out != nullptr) {
    out->closePort();
    delete out;
  }
}

void CRTEngine::SetDiscovery(CDiscovery* discovery) {
  if (Discovery != nullptr && Discovery != discovery) {
    for (unsigned int i = 0; i < MAX_SESSION_SLOTS; i++) Discovery->Withdraw(i);
  }
  Discovery = discovery;
  Resolver->SetDiscovery(discovery);
  for (unsigned int i = 0; i < MAX_SESSION_SLOTS; i++) AdvertiseSession(i);
}

void CRTEngine::AdvertiseSession(unsigned int index) {
  if (Discovery == nullptr || index >= MAX_SESSION_SLOTS) return;
  const TSESSION_CONTROL& s = Sessions[index];
  const TTransport* transport = TransportOf(s.Mode);
  const bool answers = s.Connected.load() && s.Listening && GetListenPolicy() != LISTEN_NOBODY;
  if (!s.InUse || !s.Enabled || transport == nullptr || !answers) {
    Discovery->Withdraw(index);
    return;
  }
  wxString instance = s.DNSName;
  instance.Trim(true).Trim(false);
  if (instance.IsEmpty()) instance = s.SessionName;
  Discovery->Advertise(index, std::string(instance.utf8_str().data()), transport->DiscoveryMode,
                       static_cast<uint16_t>(s.LocalPort),
                       std::string(s.SessionName.utf8_str().data()));
}
