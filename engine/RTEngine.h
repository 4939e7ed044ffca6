// SPDX-License-Identifier: MIT
// The bridge engine: session table and peer directory (RTEngine.cpp), the
// timer thread that runs the sessions (TimerThread.cpp, on the wait loop of
// WaitLoop.h), activation and connection of sessions (Activation.cpp; the
// transports are told apart in Transports.cpp only), MIDI routing
// (Routing.cpp) and config.xml (Configuration.cpp).
//
// The timer thread
// ----------------
// It sleeps in epoll_wait until there is something to do (TimerThreadFunc,
// WaitForWork), then runs the sessions that have work (MMTimerTask). What
// wakes it: a datagram on a socket of a connected session (every handler
// socket is in the engine's epoll set, edge-triggered, tagged with its slot),
// the engine's eventfd (Wake: written by the MIDI input path after it queued
// a message, by the host-name resolver when it has an address, by connecting
// a session and by StopEngine), and the earliest protocol deadline of any
// session (each handler tells its own, NextDeadline, after it ran). A slot
// runs when one of its sockets had a datagram, when MIDI waits in its input
// ring, when its deadline is due, or when a run was asked for (RunRequested).
// An idle, connected session wakes the thread only for its keep-alive
// traffic.
//
// Threads and the per-session lock
// --------------------------------
// Three threads meet here: the user-interface thread (every table operation,
// activation, connection, load/save, start/stop, status display), the timer
// thread (MMTimerTask, see above) and the MIDI library's input thread
// (RtMidiCallback; under JACK, JACK's real-time process thread). Each session
// slot has its own mutex `Lock`, a plain (not recursive) one: no path takes
// it while it already holds it.
//  - the timer thread holds it while it runs the slot's handler, so the
//    handler's receive callback runs under it too. The callback's context is
//    the slot itself: it reaches its session without a lookup and without
//    taking any lock, and so without waiting for another slot's run;
//  - every release path (DisconnectSessionFromPeer, DisableSession,
//    DeletePeerEntry, StopEngine, and the timer thread when a peer ended its
//    session) takes it to clear Connected and take the handler pointers out
//    of the slot, so that exactly one caller releases a handler and nothing
//    reaches it afterwards. The detached handler is deleted once the lock is
//    released: deleting ends the session with the peer and waits for the
//    goodbye (an RTP-MIDI handler 50 ms; a NetUMP handler until its peer's
//    BYE Reply, up to 1.5 s), and no run or MIDI message of any session
//    should wait for that. None of these
//    is called with a slot's lock held (DeletePeerEntry calls
//    DisconnectSessionFromPeer without it): calling one of them with the
//    lock held would deadlock;
//  - callers outside the engine never take the lock themselves: the
//    operations that look into a slot's handler (SessionStatus,
//    TakeConnectionLost, SessionLatency) and SetOutputHook take it inside;
//  - the virtual ports are detached from the slot under the lock but closed
//    after it is released: closing waits for JACK's cycles (see
//    engine/JackPorts.h) or for RtMidi's input thread.
// The MIDI input thread takes no lock at all: it must never wait for a run
// that is busy with a flood of datagrams. It checks the message and puts it
// in the slot's MIDIInput ring (fixed storage that lives as long as the
// engine; the ring has exactly one producer, see SendMIDI), and the timer thread
// moves what is queued into the handler under the lock (it is the
// ring's only consumer; ConnectSessionToPeer empties it under the lock while
// the slot is not connected, when nothing consumes it).
// Writes to the slot's pointers and flags happen on the user-interface thread
// under the lock (or on the timer thread under the lock for a peer-closed
// disconnection). The user-interface thread may read the records without the
// lock; any other thread takes it.
// Connected, PeerIndex and ConfigurationChanged are atomics because the
// timer thread may change them while the UI reads them.
#ifndef ORV_RTENGINE_H
#define ORV_RTENGINE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <wx/string.h>

#include "engine/EngineResults.h"
#include "engine/HeldNotes.h"
#include "engine/Slots.h"
#include "engine/WaitLoop.h"
#include "platform/MessageRing.h"
#include "platform/SessionHandler.h"

class RtMidiIn;
class RtMidiOut;
class CRTP_MIDI;
class CNetUMPHandler;
struct TStartedHandler;
class CThread;
class CJackPorts;
class CDiscovery;
class CSecretStore;
struct TNetUMPCredentials;
class CHostResolver;

// The engine's numbers, all constexpr (the slot counts in engine/Slots.h).
// Longest message taken from a virtual input, and the longest a NetUMP
// session carries.
constexpr int MAX_MIDI_INPUT_MESSAGE = 2048;
// Longest message an RTP-MIDI session carries: its handler takes blocks of
// up to 2047 bytes (RTP_MAX_BLOCK), the message behind its delta-time byte.
constexpr int MAX_RTPMIDI_INPUT_MESSAGE = 2046;
// Bytes of a slot's MIDI input ring: several of the longest messages, so that
// the notes right behind a long SysEx still find room before the timer
// thread takes them.
constexpr uint32_t MIDI_INPUT_RING_BYTES = 16384;
// TSESSION_CONTROL::Mode, the transport of a session, as config.xml stores
// it (a number). Mode is kept as read: other values exist in the tables (a
// hand-edited file) and are refused when the session is enabled.
constexpr uint32_t SESSION_MODE_RTPMIDI = 0;
constexpr uint32_t SESSION_MODE_NETUMP = 1;
// SessionStatus codes (SESSION_STATUS_...): see platform/SessionHandler.h.
// Highest local port AddSession takes: 65335, not 65535, on purpose. It is
// the limit new sessions have always had, not a typing error: do not
// "correct" it. (The configuration reader takes up to 65535, and
// UpdateSessionConfiguration checks nothing.)
constexpr uint32_t MAX_SESSION_PORT = 65335;
// Highest UDP port. An RTP-MIDI session also needs the port after its own.
constexpr uint32_t MAX_UDP_PORT = 65535;
// The local port of slot i in a new engine: FIRST_SESSION_PORT + 2 i.
constexpr uint32_t FIRST_SESSION_PORT = 5004;
// How long ConnectSessionToPeer waits for a host name to resolve (it runs
// on the UI thread), and how often an inviting session resolves it again.
constexpr int HOST_RESOLVE_TIMEOUT_MS = 2000;
constexpr int HOST_RESOLVE_PERIOD_MS = 3000;

// The timer thread's SCHED_FIFO priority: the lowest real-time one. It runs
// before every ordinary thread, and after the audio threads (JACK's process
// threads among them): the MIDI input path wakes it from JACK's process
// thread, and with a higher priority it would take that thread's core at
// once and hold JACK's cycle for as long as its run takes (a flood of
// datagrams: hundreds of microseconds). With this one it runs on the other
// core, or right after the callback.
constexpr int TIMER_THREAD_PRIORITY = 1;

// Who may invite a session that listens to a directory entry without an
// address of its own (an entry with an address or host name admits that host
// alone, whatever the policy but LISTEN_NOBODY says). One setting for the
// program. config.xml: "listen" on the root element ("directory",
// "nobody"), written only when not LISTEN_ANYONE.
enum TListenPolicy : uint32_t {
  LISTEN_ANYONE = 0,
  LISTEN_DIRECTORY = 1,  // hosts at the address of an entry of the directory
  LISTEN_NOBODY = 2      // no invitation is accepted
};

// The last invitation a listening session refused: who sent it and to which
// session, and how many were refused in all (CRTEngine::LastRefusal).
struct TRefusal {
  uint32_t Count = 0;    // refused since the engine started; 0: none yet
  uint32_t Address = 0;  // host byte order
  uint16_t Port = 0;
  unsigned int Slot = 0;
};

// NetUMP authentication methods, as config.xml stores them ("auth").
constexpr uint32_t AUTH_NONE = 0;
constexpr uint32_t AUTH_SECRET = 1;  // a shared secret
constexpr uint32_t AUTH_USER = 2;    // a user name and password

class CRTEngine;

// Receives one message that a slot's virtual output is given, with the slot's
// lock held: on the timer thread, or on the thread that ends the session for
// the NoteOffs of its held notes (see CRTEngine::SetOutputHook).
typedef void (*TMIDIOutputHook)(void* context, unsigned int slot, const uint8_t* message,
                                size_t length);

typedef struct TSESSION_CONTROL {
  // The virtual ports: RtMidi's on a host MIDI system other than JACK, or on
  // JACK the engine's own (JackPorts set, see engine/JackPorts.h).
  RtMidiIn* MIDIIn = nullptr;
  RtMidiOut* MIDIOut = nullptr;
  bool JackPorts = false;
  wxString SessionName;
  wxString DNSName;
  uint32_t LocalPort = 0;
  bool Enabled = false;
  bool InUse = false;
  uint32_t Mode = SESSION_MODE_RTPMIDI;
  // An RTP-MIDI session sends a recovery journal in its packets (config.xml:
  // the "journal" attribute, journal="0", written only when off). Read when the
  // session connects; the receiving side always reads the peer's journals.
  bool RecoveryJournal = true;
  // NetUMP: what the session, as the invited host, requires of its clients
  // (AUTH_NONE, AUTH_SECRET, AUTH_USER) and, for AUTH_USER, the one user
  // name it admits. The secret or password itself is never held here: it
  // lives in the secret store under SessionSecretKey (see
  // platform/SecretStore.h). config.xml: "auth" and "user", written only
  // when set.
  uint32_t AuthMethod = 0;
  wxString AuthUser;
  // The slot's handler while connected, as the engine drives it; and the same
  // handler as its transport's class: exactly one of RTPHandler (mode 0) and
  // UMPHandler (mode 1) is set with it (see engine/Transports.h).
  CSessionHandler* Handler = nullptr;
  CRTP_MIDI* RTPHandler = nullptr;
  CNetUMPHandler* UMPHandler = nullptr;
  std::atomic<bool> Connected{false};
  std::atomic<int32_t> PeerIndex{-1};
  // Guards the handler pointers, the ports, the output hook and Connected
  // against the timer and MIDI threads (see the note at the top of this file).
  std::mutex Lock;
  // The engine that owns the slot and the slot's index, set once by the
  // engine's constructor: the slot is the callback context of its virtual
  // input and of its handler.
  CRTEngine* Engine = nullptr;
  uint32_t Index = 0;
  // Also given every message the virtual output is given (SetOutputHook).
  TMIDIOutputHook OutputHook = nullptr;
  void* OutputHookContext = nullptr;
  // The notes the session sounded on the virtual output and has not ended:
  // they are ended there when the session ends, whatever ends it.
  CHeldNotes Held;
  // Checked messages from the virtual input, waiting for the timer thread.
  CMessageRing<MIDI_INPUT_RING_BYTES> MIDIInput;
  // Messages from the virtual input that were never sent: malformed or
  // overlong ones (see IsWellFormedMIDIMessage, MAX_MIDI_INPUT_MESSAGE and,
  // for RTP-MIDI, MAX_RTPMIDI_INPUT_MESSAGE), and well-formed ones that
  // found no room (input ring or transport queue full; a SysEx is dropped
  // whole) or came while the session was not open.
  std::atomic<uint32_t> MalformedInputDropped{0};
  std::atomic<uint32_t> InputDropped{0};
  // SysEx received from the peer and never written to the virtual output
  // because they were longer than the transport's reassembly buffer takes
  // (2048 bytes, F0 and F7 included: UMP_SYSEX_MAX_BYTES for NetUMP, the
  // handler's SysEx buffer for RTP-MIDI, see CRTP_MIDI::TakeSysExTooLong).
  std::atomic<uint32_t> SysExTooLong{0};
  // UMPs received from a NetUMP peer and never written to the virtual output
  // because MIDI 1.0 cannot express them: utility messages, MIDI 2.0 channel
  // voice without a MIDI 1.0 counterpart (per-note, relative), 8-bit SysEx
  // and mixed data, flex data, and UMPs with a status their type does not take.
  std::atomic<uint32_t> UMPDropped{0};
  // Messages for the virtual output that found its JACK output ring full:
  // more arrived from the peer between two JACK cycles than the ring holds
  // (see CJackPorts::OUTPUT_RING_BYTES).
  std::atomic<uint32_t> OutputDropped{0};
  // The session invites a peer known by its host name (PeerByName): the
  // timer thread has the name resolved again while the session invites
  // (CHostResolver). Set under the lock when the session connects;
  // LastStatus and ResolveDueUs (when to look the name up again, on
  // MonotonicMicros) are the timer thread's own.
  int LastStatus = -1;
  uint64_t ResolveDueUs = 0;
  // When the slot must run next although nothing arrives (MonotonicMicros;
  // NO_DEADLINE: never). The timer thread sets it after each run; the UI
  // thread sets it, under the lock, when it connects the slot.
  std::atomic<uint64_t> NextRunUs{0};
  // Under the lock: the sockets in the epoll set (-1: none); runs in a row
  // that asked to run again at once; a socket could not join the epoll set
  // (the slot then runs every millisecond). The timer thread's own: a
  // socket of the slot had a datagram.
  int PolledSockets[2] = {-1, -1};
  uint32_t ImmediateRuns = 0;
  bool Unpolled = false;
  bool SocketReady = false;
  // The timer thread's own: after MAX_IMMEDIATE_RUNS runs in a row the slot
  // rests until then (MonotonicMicros), whatever arrives on its sockets.
  uint64_t RestUntilUs = 0;
  // The timer thread's own: the time the slot's runs took in the window
  // that began at BusyWindowUs (see BUSY_WINDOW_US in TimerThread.cpp).
  uint64_t BusyWindowUs = 0;
  uint64_t BusyUs = 0;
  bool PeerByName = false;
  // Set under the lock when the session connects: it listens (its entry is
  // a "Session listener"), and only the host at ListenerAddress may invite
  // it (the entry has an address or host name; 0 while a name is not
  // resolved yet, and then nobody is admitted). The timer thread reads
  // them when an invitation comes (AdmitInvitation) and, for a name, moves
  // ListenerAddress to the address last found.
  bool Listening = false;
  bool ListenerRestricted = false;
  std::atomic<uint32_t> ListenerAddress{0};
  // Invitations this session refused (not admitted: see TListenPolicy).
  std::atomic<uint32_t> RefusedInvitations{0};
  // A run of the slot is asked for (a fresh peer address, a new
  // connection): the timer thread runs it at its next wake-up.
  std::atomic<bool> RunRequested{false};
} TSESSION_CONTROL;

// Any thread holding the slot's lock, or the user-interface thread.
inline bool HasVirtualPorts(const TSESSION_CONTROL& s) {
  return s.MIDIIn != nullptr || s.MIDIOut != nullptr || s.JackPorts;
}

typedef struct TREMOTE_ENTRY {
  bool InUse = false;
  wxString Name;
  uint32_t IPAddress = 0;  // host byte order
  uint32_t Port = 0;
  // The peer invites (a session connected to this entry listens for its
  // invitation, at any address, and Port is not used); otherwise the session
  // invites the peer at IPAddress:Port. config.xml: "passive".
  bool Passive = false;
  // The peer's host name as the user typed it ("studio.local"), or empty
  // when the peer is reached at IPAddress. A named peer is resolved when a
  // session connects to it and again while that session invites it (after
  // a loss too); IPAddress then keeps the last address found. config.xml:
  // the "host" attribute, written only when set.
  wxString HostName;
  // NetUMP: what a session gives this peer when it asks for authentication
  // (AUTH_NONE: nothing; the session then shows "Authentication required"),
  // and the user name for AUTH_USER; the secret or password lives in the
  // secret store under PeerSecretKey. config.xml: "auth" and "user",
  // written only when set.
  uint32_t AuthMethod = 0;
  wxString AuthUser;
} TREMOTE_ENTRY;

class CRTEngine {
 public:
  // UI thread. Creates no thread, port or socket.
  CRTEngine();
  // UI thread. Calls StopEngine. May block (thread stop, session closes).
  ~CRTEngine();
  CRTEngine(const CRTEngine&) = delete;
  CRTEngine& operator=(const CRTEngine&) = delete;

  // --- Tables. UI thread; never block except DeletePeerEntry. -------------
  // Results are TEngineResult codes (engine/EngineResults.h).
  // ENGINE_INVALID_SESSION (empty name, port 0 or above MAX_SESSION_PORT),
  // ENGINE_SESSIONS_FULL.
  int AddSession(const wxString& name, const wxString& dnsName, uint32_t port, uint32_t mode);
  // ENGINE_NO_SUCH_SESSION (a bad index), ENGINE_SESSION_ENABLED.
  int DeleteSession(int index);
  void UpdateSessionConfiguration(int index, uint32_t mode, const wxString& name,
                                  const wxString& dnsName, uint32_t port);
  // The slot of the session of that name, -1 when there is none.
  int GetSessionIndexFromName(const wxString& name);
  // ENGINE_DIRECTORY_FULL.
  int AddPeerEntry(const wxString& name, uint32_t ipAddress, uint32_t port, bool passive);
  // May block: disconnects the sessions connected to the peer.
  // ENGINE_NO_SUCH_PEER (a bad index).
  int DeletePeerEntry(int index);
  void UpdatePeerConfiguration(int index, const wxString& name, uint32_t ipAddress, uint32_t port,
                               bool passive);
  // The entry's host name (empty: reached by its address); sets
  // ConfigurationChanged when it changes. Nothing for a bad index.
  void SetPeerHostName(int index, const wxString& hostName);

  // --- Lifecycle. UI thread. ----------------------------------------------
  // Starts the timer thread. ENGINE_NO_TIMER_THREAD when no thread object
  // could be made.
  int StartEngine();
  // Stops the timer thread (waits up to 2 s), deletes every handler (each
  // open session says goodbye: 50 ms for RTP-MIDI, up to 1.5 s for NetUMP),
  // then closes every virtual port.
  void StopEngine();
  // Timer thread only (or a test's thread while no timer thread runs).
  // Runs the sessions that are due, and only those: a connected slot whose
  // socket had a datagram (seen by the last WaitForWork), whose input ring
  // holds MIDI, whose deadline came, or whose run was asked for. (The name
  // comes from a timer that once called it every millisecond.) Never blocks
  // except while a session that its peer closed is released.
  void MMTimerTask();
  // Timer thread only. Sleeps in epoll_wait until a socket of a connected
  // slot has a datagram, Wake is called, or the earliest deadline of the
  // slots is due (at most 1 s).
  void WaitForWork();
  // Any thread; never blocks, takes no lock. Wakes the timer thread (one
  // eventfd write, none when a wake-up is already pending).
  void Wake();
  // Timer thread: one pass of MMTimerTask took micros. Any thread: the
  // longest pass since the last call, then 0 again (a figure for
  // benchmarks: how long the sessions may have waited for each other).
  void NoteTimerPass(uint64_t micros);
  uint64_t TakeLongestTimerPass();
  // UI thread (or a test's thread), never with a slot's lock held.
  // ENGINE_NO_SUCH_SESSION, ENGINE_NOT_CONNECTED. May block while the
  // handler closes its session (an RTP-MIDI one 50 ms, a NetUMP one up to
  // 1.5 s while it waits for its peer's BYE Reply).
  int DisconnectSessionFromPeer(unsigned int index);

  // --- A slot's handler, looked up under the slot's lock. UI thread (or a
  // test's thread); wait at most for the slot's run in progress. ---------
  // Status code of the handler the slot holds (SESSION_STATUS_...), -1 when
  // it holds none.
  int SessionStatus(unsigned int slot);
  // The handler's one-shot report that the session lost its peer: true once
  // per loss; false without a handler.
  bool TakeConnectionLost(unsigned int slot);
  // The handler's latency figure (GetLatency), -1 without a handler or when
  // its transport does not measure it.
  int SessionLatency(unsigned int slot);
  // True while the slot's open RTP-MIDI session sends no recovery journal
  // although its "Recovery journal" setting is on: the partner reads the
  // journal of every packet and misreads it (see RTP_JOURNAL_PROBATION_MS).
  bool SessionJournalWithheld(unsigned int slot);
  // The host the slot's session is connected with (address in host byte
  // order, its port: RTP-MIDI's control port) while the handler has a
  // partner; false otherwise.
  bool SessionPartner(unsigned int slot, uint32_t* address, uint16_t* port);
  // The reason the host gave for refusing the slot's invitation while its
  // status is SESSION_STATUS_REFUSED (NetUMP BYE reason), -1 otherwise.
  int SessionRefusalReason(unsigned int slot);

  // --- Activation and connection. UI thread; may block briefly. ----------
  // ENGINE_NO_SUCH_SESSION; ENGINE_NAME_IN_USE (another defined session has
  // the same name); ENGINE_PORT_IN_USE (the UDP ports of this session and of
  // another defined one overlap: a NetUMP session uses its port N, an
  // RTP-MIDI session, as any other mode, N and N + 1);
  // ENGINE_NO_VIRTUAL_PORT.
  int EnableSession(int index);
  // ENGINE_NO_VIRTUAL_PORT when no host MIDI system makes the ports.
  int CreateVirtualPort(unsigned int index);
  // Connects one slot to the peer stored with it (PeerIndex), in either
  // mode (it invites, or waits as a listener): ConnectSessionToPeer's codes,
  // ENGINE_OK when no peer is stored. The name comes from a time when only
  // RTP-MIDI handlers were made.
  int CreateAllRTPHandlers(unsigned int index);
  // Enables the sessions stored as enabled and connects those stored with a
  // peer. When codes is given, codes[i] receives slot i's failure: the code
  // of CreateVirtualPort or of ConnectSessionToPeer, ENGINE_OK when the slot
  // started or was not to be started. Leaves ConfigurationChanged as it
  // found it: starting what is stored changes nothing to store.
  int StartConfiguration(int* codes = nullptr);
  int DisableSession(int index);
  // ENGINE_OK connected; ENGINE_HOST_UNRESOLVED connected, but the peer's
  // host name did not resolve yet; ENGINE_NO_SUCH_SESSION,
  // ENGINE_NO_SUCH_PEER, ENGINE_ALREADY_CONNECTED, or a code of
  // StartTransportHandler (engine/Transports.h). A named peer is resolved
  // here: may block up to HOST_RESOLVE_TIMEOUT_MS.
  int ConnectSessionToPeer(unsigned int sessionIndex, unsigned int peerIndex);

  // --- Routing. --------------------------------------------------------
  // Sends one MIDI message into the slot as its virtual input does: checked
  // (malformed, or longer than the session's transport carries: dropped and
  // counted in MalformedInputDropped), then queued in the slot's MIDIInput
  // ring while the slot is connected, and the timer thread woken (Wake), which
  // hands it to the handler at once. true when queued. Never blocks and takes
  // no lock.
  // The ring has ONE producer: the slot's virtual input (its MIDI input
  // thread, which calls this), or, for a slot whose virtual input nobody
  // feeds (no virtual ports, or a test that plays the input thread), one
  // other thread in its place, such as a test's thread or the timer thread
  // from inside the slot's own output hook. Never two of them at once.
  bool SendMIDI(unsigned int slot, const uint8_t* message, size_t length);
  // Timer thread, holding the slot's lock, before the slot's handler runs:
  // hands every queued input message to the handler (QueueMIDI). Never
  // blocks.
  void ForwardMIDIInput(unsigned int index);
  // Timer thread, from inside the slot's handler's RunSession (the timer thread
  // holds the slot's lock): writes one MIDI 1.0 message the handler received,
  // whichever its transport, to the slot's virtual output and output hook.
  // Never blocks.
  void ProcessIncomingRTPMIDI(unsigned int index, uint32_t length, const unsigned char* data);
  // UI thread (or a test's thread); takes the slot's lock, so that once it
  // returns the previous hook is neither running nor called again. From
  // then on hook(context, slot, ...) receives every message written to the
  // slot's virtual output, whether or not the slot has virtual ports, across
  // reconnections, until it is replaced (nullptr: none). The hook runs with
  // the slot's lock held, on the timer thread, or, for the NoteOffs that end
  // a session's held notes, on the thread that ends the session: it must not
  // block or call the operations that take the lock; from the timer thread
  // it may call SendMIDI for its slot as that slot's only producer. May block
  // for the slot's run in progress.
  void SetOutputHook(unsigned int slot, TMIDIOutputHook hook, void* context);

  // --- Configuration file. UI thread. ----------------------------------
  // ENGINE_FILE_UNREADABLE, ENGINE_FILE_NOT_A_CONFIGURATION. What a file
  // that loads holds and the tables do not take as written goes to
  // LoadProblems.
  int LoadConfiguration(const wxString& fileName);
  // What the last LoadConfiguration did not take as written, one line for
  // the user each: an element not loaded and why (peer 3 "Studio": address
  // "10.0.0.999" is not an IPv4 address; not loaded), an unknown element or
  // attribute, a value read otherwise than written. Cleared at each load.
  // When it is not empty, the file is copied to "<file>.bad" before a save
  // first overwrites it.
  const std::vector<wxString>& LoadProblems() const { return LoadProblemList; }

 private:
  std::vector<wxString> LoadProblemList;

 public:
  // ENGINE_FILE_NOT_WRITTEN on failure, the file then left as it was; when
  // reason is given it receives a short text saying what failed (for the
  // user).
  int SaveConfiguration(const wxString& fileName, wxString* reason = nullptr);

  // --- Discovery. UI thread. --------------------------------------------
  // Gives the engine the program's DNS-SD object (not owned; nullptr: none).
  // From then on every enabled session is advertised while it is enabled
  // (its DNS name as the instance name when set, else its session name),
  // and host names of peers are resolved through it. Set it before
  // StartConfiguration; the object must outlive the engine (the engine's
  // resolver thread may use it until the engine is deleted).
  void SetDiscovery(CDiscovery* discovery);
  // Gives the engine the program's secret store (not owned; nullptr: none),
  // where the NetUMP secrets and passwords of sessions and peers are looked
  // up when a session connects (see platform/SecretStore.h). It must
  // outlive the engine's connections.
  void SetSecretStore(CSecretStore* store) { Secrets = store; }

  // --- Who may connect. UI thread; never blocks. ---------------------------
  // LISTEN_...; a value no policy has is taken as LISTEN_NOBODY. Sets
  // ConfigurationChanged when it changes.
  void SetListenPolicy(uint32_t policy);
  uint32_t GetListenPolicy() const { return ListenPolicy.load(std::memory_order_relaxed); }
  // Any thread, never blocks. The last invitation refused by a listening
  // session (Count 0: none since the engine started).
  TRefusal LastRefusal() const;

  TSESSION_CONTROL Sessions[MAX_SESSION_SLOTS];
  TREMOTE_ENTRY Directory[MAX_DIRECTORY_SLOTS];
  std::atomic<bool> ConfigurationChanged{false};
  // Read by the timer thread when a listener is invited (SetListenPolicy).
  std::atomic<uint32_t> ListenPolicy{LISTEN_ANYONE};
  CThread* TimerThread = nullptr;
  // The sessions' ports on a JACK server (the engine's two JACK clients, one
  // for the inputs and one for the outputs, are opened with the first
  // port). Owned.
  CJackPorts* const Jack;

 private:
  // The program's DNS-SD object, not owned (SetDiscovery).
  CDiscovery* Discovery = nullptr;
  // The program's secret store, not owned (SetSecretStore).
  CSecretStore* Secrets = nullptr;
  // Looks up the host names of invited peers off the timer thread. Owned.
  CHostResolver* const Resolver;

  // Advertises the slot's session while it can answer an invitation
  // (enabled, connected to a "Session listener" entry, the listen policy not
  // LISTEN_NOBODY), withdraws it otherwise. UI thread; nothing without a
  // discovery object.
  void AdvertiseSession(unsigned int index);
  // Timer thread, slot lock held (a handler's TAdmitInvitation, context: the
  // slot). May address:port open a session with the slot's listener? A
  // refusal is counted and kept for LastRefusal.
  static bool AdmitInvitation(void* context, uint32_t address, uint16_t port);
  bool Admits(const TSESSION_CONTROL& s, uint32_t address) const;
  // UI thread, after any change of the directory: the addresses the timer
  // thread checks LISTEN_DIRECTORY against.
  void PublishDirectoryAddresses();
  std::atomic<uint32_t> DirectoryAddresses[MAX_DIRECTORY_SLOTS] = {};
  // LastRefusal's record: Count, and address, port and slot packed in one
  // atomic (address << 32 | port << 16 | slot).
  std::atomic<uint32_t> RefusalCount{0};
  std::atomic<uint64_t> LastRefused{0};
  // ConnectSessionToPeer; resolveNow: a named peer is looked up here (up to
  // HOST_RESOLVE_TIMEOUT_MS), else the session starts with the address
  // unknown and the timer thread has the name looked up.
  int ConnectSession(unsigned int sessionIndex, unsigned int peerIndex, bool resolveNow);
  // UI thread; with resolveNow may block up to HOST_RESOLVE_TIMEOUT_MS. A
  // peer the slot invites by its host name: looked up when resolveNow (the
  // address found goes to *address and stays in the directory entry), and
  // watched for the slot from then on. false while its address is unknown.
  bool ResolvePeerName(unsigned int sessionIndex, TREMOTE_ENTRY& peer, bool resolveNow,
                       uint32_t* address);
  // UI thread. Makes and starts the slot's handler for peer at address
  // (resolved: the address is known), the slot its receive context: a code
  // of StartTransportHandler, ENGINE_NO_HANDLER for a mode without one.
  int StartSlotHandler(TSESSION_CONTROL& s, const TREMOTE_ENTRY& peer, uint32_t address,
                       bool resolved, TStartedHandler* started);
  // UI thread; may block on the secret store. What a NetUMP session of
  // slot s requires of its clients and gives the peer when asked, with the
  // secrets from the store. false when the session requires a secret the
  // store does not give.
  bool LoadCredentials(const TSESSION_CONTROL& s, const TREMOTE_ENTRY& peer,
                       TNetUMPCredentials* required, TNetUMPCredentials* given);
  // UI thread: stores a started handler in the slot and connects it, under
  // the slot's lock (taken inside).
  void StoreStartedHandler(unsigned int sessionIndex, unsigned int peerIndex,
                           const TStartedHandler& started, bool byName, bool resolved,
                           uint32_t address);
  // Timer thread, slot lock held: hands a freshly resolved address to the
  // handler (a listener's: to ListenerAddress), and asks for look-ups while
  // the session invites or waits for its named peer. Returns when
  // the slot must run again for it (NO_DEADLINE: not for this).
  uint64_t FollowPeerNameLocked(unsigned int index, uint64_t now);
  // The status code of the slot's handler, SESSION_STATUS_CLOSED without
  // one. Caller holds the slot's lock.
  static int HandlerStatusLocked(const TSESSION_CONTROL& s);
  // Runs one slot's handler and what follows a run, and sets the slot's
  // NextRunUs. Timer thread; takes the slot's lock.
  void RunSlot(unsigned int index, uint64_t now);
  // Puts the sockets of the slot's handler in the epoll set, or takes them
  // out. Caller holds the slot's lock. Never blocks.
  void WatchSocketsLocked(unsigned int index);
  void UnwatchSocketsLocked(unsigned int index);
  static void HostResolved(void* engine, unsigned int slot);
  // The wait loop's report that a socket of slot had a datagram.
  static void SocketReady(void* engine, uint32_t slot);

  // What the timer thread sleeps on (engine/WaitLoop.h). NextWakeUs: the
  // earliest NextRunUs, as the last MMTimerTask found it.
  CWaitLoop Waiter;
  uint64_t NextWakeUs = 0;
  std::atomic<uint64_t> LongestPassUs{0};

  // A handler taken out of a slot, deleted by Delete() once the slot's lock
  // is released (deleting ends the session with the peer: it may block).
  struct THandlers {
    CSessionHandler* Handler = nullptr;
    void Delete();
  };
  // Clears Connected, ends the held notes and takes the handler out of the
  // slot. Caller holds Sessions[index].Lock.
  THandlers DetachHandlersLocked(unsigned int index);
  // The slot's handler is taken out when its peer ended the session and the
  // handler invites no more (ReadAndResetFinished: the side that invited; a
  // listener waits for a new invitation). Timer thread, slot lock held.
  THandlers ReleaseIfPeerClosedLocked(unsigned int index);
  // Detaches and closes the slot's virtual ports (lock taken inside, ports
  // closed outside the lock). May block about two JACK cycles.
  void ReleaseVirtualPorts(unsigned int index);
  // Writes one message to the slot's virtual output and output hook. Caller
  // holds the lock.
  void SendToVirtualOutput(TSESSION_CONTROL& s, const unsigned char* data, size_t length);
  static void SendHeldNoteRelease(void* slot, const uint8_t* message, size_t length);
  // The session ended or stopped being open: a NoteOff for every note it
  // sounded and did not end, and its sustain pedals up (see CHeldNotes).
  // Caller holds the lock.
  void ReleaseHeldNotesLocked(TSESSION_CONTROL& s);
};

// The program's engine (the desktop program sets it); the engine itself
// does not use it.
extern CRTEngine* RTEngine;

// Callbacks registered with RtMidi and the transport handlers. The context
// of each is the session slot (TSESSION_CONTROL*).
void RtMidiCallback(double deltaTime, std::vector<unsigned char>* message, void* userData);

// One complete MIDI 1.0 message as a program may write it into a virtual
// input: a status byte first, exactly the data bytes its status takes, no
// status byte among them; a SysEx is F0, data bytes, F7. The undefined F4,
// F5 and a lone F7 are not messages. Running status (no status byte) is not
// accepted: each message stands alone.
bool IsWellFormedMIDIMessage(const unsigned char* message, size_t length);
void RTPMIDICallback(void* context, unsigned int length, unsigned char* data,
                     unsigned int timestamp);
// The MIDI 1.0 messages a NetUMP handler makes of the UMPs it receives.
void NetUMPCallback(void* context, const uint8_t* message, size_t length);

// UI thread. Closes and deletes RtMidi ports (either may be null).
void CloseRtMidiPorts(RtMidiIn* in, RtMidiOut* out);

// Thread body of the timer thread; its argument is the CThread.
void* TimerThreadFunc(void* thread);

#endif
