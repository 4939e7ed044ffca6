// SPDX-License-Identifier: MIT
// RTP-MIDI session handler: session commands, state machine, outgoing ring
// and packets, incoming decoder.
#include "rtpmidi/RTP_MIDI.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <new>
#include <random>

#include "platform/Platform.h"

namespace {

// Tokens and SSRCs: a per-process generator seeded from the system's entropy
// source and the clocks, so that two handlers, in one process or in two, do
// not draw the same values.
std::mt19937 MakeGenerator() {
  uint32_t entropy[2] = {0, 0};
  try {
    std::random_device device;
    entropy[0] = device();
    entropy[1] = device();
  } catch (...) {
    // No entropy device: the clocks and the process id still differ.
  }
  const uint64_t now =
      static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  std::seed_seq seed{entropy[0],
                     entropy[1],
                     static_cast<uint32_t>(now),
                     static_cast<uint32_t>(now >> 32),
                     static_cast<uint32_t>(time(nullptr)),
                     static_cast<uint32_t>(getpid())};
  return std::mt19937(seed);
}

// A non-negative 31-bit draw, as the C library's rand() gives.
uint32_t DrawNonNegative() {
  static std::mutex lock;
  static std::mt19937 generator = MakeGenerator();
  std::lock_guard<std::mutex> guard(lock);
  return generator() & 0x7FFFFFFFu;
}

// Two's-complement negation of a non-negative draw.
uint32_t DrawNegated() {
  return 0u - DrawNonNegative();
}

// The first sequence number of a handler's packets: random (RFC 3550), and
// never 0, so that the checkpoint of the first journal differs from the
// zeros of an "RS" in its usual form (see RTP_JOURNAL_PROBATION_MS).
uint16_t DrawFirstSequence() {
  return static_cast<uint16_t>(1 + DrawNonNegative() % 0xFFFF);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, set-up and queries

CRTP_MIDI::CRTP_MIDI(unsigned int sysexBufferSize, TRTPMIDICallback callback, void* context)
    : MIDICallback(callback),
      CallbackContext(context),
      JournalEnabled(true),
      TargetIP(0),
      PartnerIP(0),
      PartnerControlPort(0),
      PartnerDataPort(0),
      ControlSocket(-1),
      DataSocket(-1),
      SessionClosed(true),
      JournalWithheld(false),
      JournalProbe(false),
      SSRC(0),
      TxSequence(0),
      RxSequence(0),
      AckedSequence(0),
      SessionFirstSequence(0),
      SessionState(RTP_STATE_CLOSED),
      InvitationCount(0),
      InitiatorToken(0),
      IsInitiator(true),
      TargetKnown(true),
      SyncWatchdog(RTP_SYNC_WATCHDOG),
      SyncCount(0),
      Latency(-1),
      Clock(),
      Now(0),
      ClockOrigin(0),
      Timer(),
      TimerExpired(false),
      SessionClock(0),
      ReadCapped(false),
      Marks(),
      TxSysExSegmenting(false),
      SysExActive(false),
      ExpectSecondData(false),
      RunningStatus(0),
      SysExBufferSize(sysexBufferSize > 0 ? sysexBufferSize : 1),
      SysExSegmentOpen(false),
      SysExBuffer(new (std::nothrow) uint8_t[sysexBufferSize > 0 ? sysexBufferSize : 1]),
      SysExLength(0),
      SysExOverflow(false),
      SysExTooLong(0),
      RxSequenceKnown(false),
      RxLateDropped(false),
      RxLateNext(0),
      RxExtendedSequence(0),
      GuardDelay(0),
      Guard(),
      JournalProbationEnd(0),
      ConnectionLost(false),
      ClosedByPeer(false),
      RefusedByPeer(false) {
  SessionName[0] = 0;
  memset(RxMessage, 0, sizeof(RxMessage));
  memset(SyncTimestamps, 0, sizeof(SyncTimestamps));
  memset(&TxMessage, 0, sizeof(TxMessage));
  memset(&RxJournal, 0, sizeof(RxJournal));
  memset(TxJournal, 0, sizeof(TxJournal));
  ClockOrigin = Clock.Now();
  Now = ClockOrigin;
}

CRTP_MIDI::~CRTP_MIDI() {
  CloseSession();
  CloseSockets();
}

void CRTP_MIDI::SetCallback(TRTPMIDICallback callback, void* context) {
  MIDICallback = callback;
  CallbackContext = context;
}

void CRTP_MIDI::setSessionName(char* name) {
  if (name == nullptr) return;
  size_t length = strnlen(name, sizeof(SessionName));
  if (length >= sizeof(SessionName)) return;
  memcpy(SessionName, name, length + 1);
}

void CRTP_MIDI::SetJournalEnabled(bool enabled) {
  JournalEnabled = enabled;
}

void CRTP_MIDI::SetClock(TClockFunction function, void* context) {
  Clock.Function = function;
  Clock.Context = context;
  ClockOrigin = Clock.Now();
  Now = ClockOrigin;
  SessionClock = 0;
}

int CRTP_MIDI::InitiateSession(unsigned int remoteAddress, unsigned short remoteControlPort,
                               unsigned short remoteDataPort, unsigned short localControlPort,
                               unsigned short localDataPort, bool initiator) {
  TargetIP = remoteAddress;
  TargetKnown = true;
  PartnerControlPort = remoteControlPort;
  PartnerDataPort = remoteDataPort;
  InitiatorToken = DrawNegated();
  SSRC = DrawNegated();
  TxSequence = DrawFirstSequence();
  RxSequence = 0;
  AckedSequence = 0;
  SyncCount = 0;

  CloseSockets();
  int result = 0;
  if (!CreateUDPSocket(&ControlSocket, localControlPort, false)) result = -1;
  if (!CreateUDPSocket(&DataSocket, localDataPort, false)) result = -2;
  if (result != 0) {
    CloseSockets();
    return result;
  }
  // A smaller buffer than asked still works; bursts then wait in less room.
  (void)SetReceiveBufferBytes(ControlSocket, RTP_RX_SOCKET_BUFFER_BYTES);
  (void)SetReceiveBufferBytes(DataSocket, RTP_RX_SOCKET_BUFFER_BYTES);

  initRTP_SYSEXBuffer();
  ConnectionLost = false;
  InvitationCount = 0;
  SyncWatchdog = RTP_RESTART_WATCHDOG;
  ExpectSecondData = false;
  RxSequenceKnown = false;
  RxLateDropped = false;
  ResetJournals(false);

  IsInitiator = initiator;
  if (initiator) {
    SessionState = RTP_STATE_INVITE_CONTROL;
    PartnerIP = TargetIP;
  } else {
    SessionState = RTP_STATE_WAIT_INVITATION;
  }
  Now = Clock.Now();
  Timer.Arm(Now, 1);
  SessionClosed = false;
  return 0;
}

void CRTP_MIDI::SetPeerAddress(uint32_t address) {
  TargetKnown = address != 0;
  TargetIP = address;
  if (IsInitiator && (SessionState == RTP_STATE_INVITE_CONTROL ||
                      SessionState == RTP_STATE_INVITE_DATA || SessionState == RTP_STATE_CLOSED))
    PartnerIP = address;
}

void CRTP_MIDI::CloseSession() {
  if ((!IsInitiator && SessionState == RTP_STATE_WAIT_INVITATION) || SessionClosed) return;
  SessionState = RTP_STATE_CLOSED;
  SessionClosed = true;
  // After the peer's "BY" or "NO" no partner is held: there is nobody to tell.
  if (PartnerIP == 0) return;
  uint8_t bye[RTP_SESSION_COMMAND_MAX];
  const size_t length = BuildSessionCommand(bye, RTP_CMD_BY, false);
  SendDatagram(ControlSocket, bye, length, PartnerIP, PartnerControlPort);
  // To the data port too: some peers keep a state per port and end the
  // session only when both ports heard "BY". One heard twice changes nothing.
  SayGoodbye(DataSocket, bye, length, PartnerIP, PartnerDataPort);
}

int CRTP_MIDI::getSessionStatus() {
  switch (SessionState.load(std::memory_order_relaxed)) {
    case RTP_STATE_CLOSED:
      return 0;
    case RTP_STATE_OPENED:
      return 3;
    case RTP_STATE_INVITE_CONTROL:
    case RTP_STATE_INVITE_DATA:
      return 1;
    default:
      return 2;
  }
}

int CRTP_MIDI::GetLatency() {
  if (SessionState.load(std::memory_order_relaxed) != RTP_STATE_OPENED) return -1;
  return Latency.load(std::memory_order_relaxed);
}

bool CRTP_MIDI::IsJournalWithheld() const {
  return JournalWithheld.load(std::memory_order_relaxed) &&
         SessionState.load(std::memory_order_relaxed) == RTP_STATE_OPENED;
}

bool CRTP_MIDI::ReadAndResetConnectionLost() {
  return ConnectionLost.exchange(false);
}
bool CRTP_MIDI::RemotePeerHasClosedSession() {
  return ClosedByPeer.exchange(false);
}
bool CRTP_MIDI::RemotePeerHasRefusedSession() {
  return RefusedByPeer.exchange(false);
}
bool CRTP_MIDI::ReadAndResetFinished() {
  const bool closed = RemotePeerHasClosedSession();
  return closed && IsInitiator;
}

// ---------------------------------------------------------------------------
// Internal operations

void CRTP_MIDI::RestartSession() {
  if (!IsInitiator) return;
  initRTP_SYSEXBuffer();
  InvitationCount = 0;
  SyncWatchdog = RTP_RESTART_WATCHDOG;
  ExpectSecondData = false;
  RxSequenceKnown = false;  // the next session's first packet is no loss
  RxLateDropped = false;
  ResetJournals(false);  // the engine ends the notes of a session that is not open
  SessionState = RTP_STATE_INVITE_CONTROL;
  Timer.Arm(Now, RTP_INVITATION_PERIOD);
}

void CRTP_MIDI::PartnerCloseSession() {
  Timer.Stop();
  SessionState = IsInitiator ? RTP_STATE_CLOSED : RTP_STATE_WAIT_INVITATION;
  ClosedByPeer = true;
  PartnerIP = 0;
}

void CRTP_MIDI::CloseSockets() {
  CloseSocket(&ControlSocket);
  CloseSocket(&DataSocket);
}

// The next synchronisation period: six short ones, then long ones.
void CRTP_MIDI::ArmSyncPeriod() {
  if (SyncCount >= RTP_SHORT_SYNC_PERIODS) {
    Timer.Arm(Now, RTP_LONG_SYNC_PERIOD);
  } else {
    Timer.Arm(Now, RTP_SHORT_SYNC_PERIOD);
    SyncCount += 1;
  }
}

// Every entry into the open state arms the session timer, so that an open
// session always runs its clock exchanges, feedback and loss detection.
void CRTP_MIDI::EnterOpenState() {
  if (SessionState == RTP_STATE_OPENED) return;
  ResetJournals(false);
  StartJournalProbation();
  SessionState = RTP_STATE_OPENED;
  ArmSyncPeriod();
}

// A new session starts with nothing left over from the previous one; its
// first packet is no loss, whatever its number.
void CRTP_MIDI::ResetDecoder() {
  DropPartialMessage();
  RxSequenceKnown = false;
  RxLateDropped = false;
  ResetJournals(SessionState == RTP_STATE_OPENED);
}

void CRTP_MIDI::ResetJournals(bool releaseNotes) {
  if (releaseNotes) JournalIn.ReleaseAll(DeliverRepair, this);
  JournalIn.Reset();
  JournalOut.Reset();
  GuardDelay = 0;
  Guard.Stop();
}

// Whether the partner reads the journal of every packet is found out anew
// in each open session (see RTP_JOURNAL_PROBATION_MS): its first packet goes
// at once, and the probation counts from now.
void CRTP_MIDI::StartJournalProbation() {
  JournalWithheld = false;
  JournalProbe = JournalEnabled;
  const int32_t roundTrip = Latency.load(std::memory_order_relaxed);
  JournalProbationEnd = Now + static_cast<uint64_t>(RTP_JOURNAL_PROBATION_MS) * 1000 +
                        (roundTrip > 0 ? static_cast<uint64_t>(roundTrip) * RTP_CLOCK_UNIT_US *
                                             RTP_JOURNAL_PROBATION_ROUND_TRIPS
                                       : 0);
  SessionFirstSequence = TxSequence;
}

bool CRTP_MIDI::SendsJournal() const {
  return JournalEnabled && !JournalWithheld.load(std::memory_order_relaxed);
}

// From now on the packets carry no journal (J clear) and no guard packet
// follows them.
void CRTP_MIDI::WithholdJournal() {
  JournalWithheld = true;
  JournalProbe = false;
  JournalOut.Reset();
  GuardDelay = 0;
  Guard.Stop();
}

// What was received only in part (a SysEx, a message waiting for its second
// data byte) and the running status are dropped.
void CRTP_MIDI::DropPartialMessage() {
  initRTP_SYSEXBuffer();
  ExpectSecondData = false;
  RunningStatus = 0;
}

// ---------------------------------------------------------------------------
// Session commands

size_t CRTP_MIDI::BuildSessionCommand(uint8_t* buffer, TRTPCommand command, bool withName) const {
  CDatagramWriter out(buffer, RTP_SESSION_COMMAND_MAX);
  out.PutU16(RTP_SIGNATURE);
  out.PutU16(command);
  out.PutU32(RTP_PROTOCOL_VERSION);
  out.PutU32(InitiatorToken);
  out.PutU32(SSRC);
  if (withName) {
    const size_t nameLength = strnlen(SessionName, sizeof(SessionName) - 1);
    if (nameLength > 0) {
      out.PutBytes(SessionName, nameLength);
      out.PutU8(0);
    }
  }
  return out.Length();
}

void CRTP_MIDI::SendSessionCommand(int socket, TRTPCommand command, bool withName, uint32_t address,
                                   uint16_t port) {
  uint8_t buffer[RTP_SESSION_COMMAND_MAX];
  SendDatagram(socket, buffer, BuildSessionCommand(buffer, command, withName), address, port);
}

void CRTP_MIDI::SendInvitation(bool onControlPort) {
  if (!TargetKnown) return;
  if (onControlPort) {
    SendSessionCommand(ControlSocket, RTP_CMD_IN, true, TargetIP, PartnerControlPort);
  } else {
    SendSessionCommand(DataSocket, RTP_CMD_IN, true, TargetIP, PartnerDataPort);
  }
}

void CRTP_MIDI::SendInvitationReply(bool onControlPort, bool accept, unsigned int address,
                                    unsigned short port) {
  SendSessionCommand(onControlPort ? ControlSocket : DataSocket, accept ? RTP_CMD_OK : RTP_CMD_NO,
                     true, address, port);
}

void CRTP_MIDI::SendBYCommand() {
  SendSessionCommand(ControlSocket, RTP_CMD_BY, false, PartnerIP, PartnerControlPort);
}

void CRTP_MIDI::SendSyncPacket(char count, unsigned int ts1High, unsigned int ts1Low,
                               unsigned int ts2High, unsigned int ts2Low, unsigned int ts3High,
                               unsigned int ts3Low) {
  uint8_t buffer[RTP_SYNC_SIZE];
  CDatagramWriter out(buffer, sizeof(buffer));
  out.PutU16(RTP_SIGNATURE);
  out.PutU16(RTP_CMD_CK);
  out.PutU32(SSRC);
  out.PutU8(static_cast<uint8_t>(count));
  out.PutZeros(3);
  out.PutU32(ts1High);
  out.PutU32(ts1Low);
  out.PutU32(ts2High);
  out.PutU32(ts2Low);
  out.PutU32(ts3High);
  out.PutU32(ts3Low);
  SendDatagram(DataSocket, buffer, out.Length(), PartnerIP, PartnerDataPort);
}

void CRTP_MIDI::SendFeedbackPacket(unsigned short sequence) {
  uint8_t buffer[RTP_FEEDBACK_SIZE];
  CDatagramWriter out(buffer, sizeof(buffer));
  out.PutU16(RTP_SIGNATURE);
  out.PutU16(RTP_CMD_RS);
  out.PutU32(SSRC);
  out.PutU16(sequence);
  out.PutZeros(2);
  SendDatagram(ControlSocket, buffer, out.Length(), PartnerIP, PartnerControlPort);
}

// ---------------------------------------------------------------------------
// Receive side

void CRTP_MIDI::ControlDatagramArrived(void* self, const uint8_t* data, size_t length,
                                       uint32_t fromIP, uint16_t fromPort) {
  static_cast<CRTP_MIDI*>(self)->ProcessDatagram(RTP_CONTROL_PORT, data, length, fromIP, fromPort);
}

void CRTP_MIDI::DataDatagramArrived(void* self, const uint8_t* data, size_t length, uint32_t fromIP,
                                    uint16_t fromPort) {
  static_cast<CRTP_MIDI*>(self)->ProcessDatagram(RTP_DATA_PORT, data, length, fromIP, fromPort);
}

void CRTP_MIDI::ProcessDatagram(TRTPPort port, const uint8_t* data, size_t length, uint32_t fromIP,
                                uint16_t fromPort) {
  if (port == RTP_CONTROL_PORT) {
    ProcessControlDatagram(data, length, fromIP, fromPort);
  } else {
    ProcessDataDatagram(data, length, fromIP, fromPort);
  }
}

void CRTP_MIDI::ProcessControlDatagram(const uint8_t* data, size_t length, uint32_t fromIP,
                                       uint16_t fromPort) {
  CDatagramReader reader(data, length);
  uint16_t signature = 0, command = 0;
  if (!reader.ReadU16(&signature) || signature != RTP_SIGNATURE) return;
  if (!reader.ReadU16(&command)) return;
  if (command == RTP_CMD_RS) {
    ProcessFeedback(&reader, fromIP);
    return;
  }
  if (command != RTP_CMD_IN && command != RTP_CMD_OK && command != RTP_CMD_NO &&
      command != RTP_CMD_BY)
    return;  // "CK" and anything else are not for the control port
  uint32_t version = 0, token = 0, ssrc = 0;
  if (!reader.ReadU32(&version) || !reader.ReadU32(&token) || !reader.ReadU32(&ssrc)) return;

  switch (command) {
    case RTP_CMD_IN:
      if (IsInitiator) return;  // an initiator never answers an invitation
      if (SessionState == RTP_STATE_WAIT_INVITATION) {
        InitiatorToken = token;
        ResetDecoder();
        SessionState = RTP_STATE_WAIT_DATA_INVITATION;
        Timer.Arm(Now, RTP_LISTENER_DATA_TIMEOUT);
        SendInvitationReply(true, true, fromIP, fromPort);
        PartnerIP = fromIP;
        PartnerControlPort = fromPort;
      } else if (fromIP == PartnerIP && fromPort == PartnerControlPort) {
        // The partner invites again. Another token: it restarted and starts
        // a new session, so nothing half-received from the old one may be
        // joined to what the new one sends. The same token: a repeat.
        if (token != InitiatorToken) {
          InitiatorToken = token;
          ResetDecoder();
        }
        // While half-made, the wait for the data port starts over; an open
        // session keeps its synchronisation period (feedback and loss
        // detection hang off it).
        if (SessionState != RTP_STATE_OPENED) Timer.Arm(Now, RTP_LISTENER_DATA_TIMEOUT);
        SendInvitationReply(true, true, fromIP, fromPort);
      } else {
        SendInvitationReply(true, false, fromIP, fromPort);
      }
      return;
    case RTP_CMD_OK:
      if (fromIP == PartnerIP) Marks.ControlOK = true;
      return;
    case RTP_CMD_NO:
      if (fromIP == PartnerIP) Marks.Refused = true;
      return;
    default:  // "BY"
      if (fromIP == PartnerIP) PartnerCloseSession();
      return;
  }
}

void CRTP_MIDI::ProcessDataDatagram(const uint8_t* data, size_t length, uint32_t fromIP,
                                    uint16_t fromPort) {
  if (fromIP != PartnerIP) return;
  CDatagramReader reader(data, length);
  uint8_t flags = 0, payloadType = 0;
  // The marker bit (set by senders whose list is not empty) is not part of
  // the payload type.
  if (reader.U8(0, &flags) && flags == RTP_HEADER_FLAGS && reader.U8(1, &payloadType) &&
      (payloadType & ~RTP_MARKER) == RTP_PAYLOAD_TYPE) {
    if (SessionState == RTP_STATE_OPENED) ProcessIncomingRTP(data, length);
    return;
  }
  uint16_t signature = 0, command = 0;
  if (!reader.ReadU16(&signature) || signature != RTP_SIGNATURE) return;
  if (!reader.ReadU16(&command)) return;
  if (command == RTP_CMD_CK) {
    if (reader.Remaining() >= RTP_SYNC_FIXED_REST) ProcessSyncPacket(&reader);
    return;
  }
  if (command == RTP_CMD_RS) {  // belongs on the control port; taken here too
    ProcessFeedback(&reader, fromIP);
    return;
  }
  if (command != RTP_CMD_IN && command != RTP_CMD_OK && command != RTP_CMD_NO &&
      command != RTP_CMD_BY)
    return;
  if (reader.Remaining() < RTP_SESSION_FIXED_REST) return;
  switch (command) {
    case RTP_CMD_IN:
      // Only a listener is invited. An initiator, opening or open, keeps its
      // state and timer: it never waits for an invitation.
      if (IsInitiator) return;
      SessionState = RTP_STATE_WAIT_SYNC;
      Timer.Arm(Now, RTP_LISTENER_SYNC_TIMEOUT);
      SendInvitationReply(false, true, fromIP, fromPort);
      PartnerDataPort = fromPort;
      return;
    case RTP_CMD_OK:
      Marks.DataOK = true;
      return;
    case RTP_CMD_NO:
      Marks.Refused = true;
      return;
    default:  // "BY"
      PartnerCloseSession();
      return;
  }
}

// "RS": the partner received every packet up to the one it names, so the
// journal need not cover them any more. The sequence number is the first two
// of the four octets after the SSRC, the last two are zeros. A partner that
// sends the four as one number, zeros first and then one of the numbers of
// this session's packets, names the checkpoint of a journal it read: it
// reads the journal of every packet and gets none from now on (see
// RTP_JOURNAL_PROBATION_MS).
void CRTP_MIDI::ProcessFeedback(CDatagramReader* reader, uint32_t fromIP) {
  uint32_t ssrc = 0;
  uint16_t sequence = 0, low = 0;
  if (fromIP != PartnerIP || SessionState != RTP_STATE_OPENED) return;
  if (!reader->ReadU32(&ssrc) || !reader->ReadU16(&sequence)) return;
  if (!reader->ReadU16(&low)) low = 0;
  if (sequence == 0 && low != 0) {
    const uint16_t sent = static_cast<uint16_t>(TxSequence - SessionFirstSequence);
    if (SendsJournal() && static_cast<uint16_t>(low - SessionFirstSequence) < sent)
      WithholdJournal();
    return;
  }
  if (sequence != 0) JournalProbationEnd = 0;  // the usual form: the probation is over
  JournalOut.Acknowledged(sequence);
}

void CRTP_MIDI::ProcessSyncPacket(CDatagramReader* reader) {
  uint32_t ssrc = 0;
  uint8_t count = 0;
  uint32_t ts[6];
  if (!reader->ReadU32(&ssrc) || !reader->ReadU8(&count) || !reader->Skip(3)) return;
  for (int i = 0; i < 6; i++) {
    if (!reader->ReadU32(&ts[i])) return;
  }
  switch (count) {
    case 0:  // the peer starts an exchange
      SyncTimestamps[0] = ts[0];
      SyncTimestamps[1] = ts[1];
      SendSyncPacket(1, ts[0], ts[1], 0, SessionClock, 0, 0);
      return;
    case 1:  // the peer answers our count 0
      for (int i = 0; i < 4; i++) SyncTimestamps[i] = ts[i];
      Latency = static_cast<int32_t>(SessionClock - ts[1]);
      SyncWatchdog = RTP_SYNC_WATCHDOG;
      SendSyncPacket(2, ts[0], ts[1], ts[2], ts[3], 0, SessionClock);
      if (IsInitiator && SessionState == RTP_STATE_SYNC_WAIT) EnterOpenState();
      return;
    case 2:  // the peer ends an exchange that we answered
      for (int i = 0; i < 6; i++) SyncTimestamps[i] = ts[i];
      Latency = static_cast<int32_t>(SessionClock - ts[3]);
      SyncWatchdog = RTP_SYNC_WATCHDOG;
      EnterOpenState();
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// The run

void CRTP_MIDI::RunSession() {
  if (!StartRun()) return;
  const uint32_t control =
      ReceiveDatagrams(ControlSocket, RxBuffer, sizeof(RxBuffer), RTP_MAX_DATAGRAMS_PER_RUN,
                       ControlDatagramArrived, this);
  const uint32_t data = ReceiveDatagrams(DataSocket, RxBuffer, sizeof(RxBuffer),
                                         RTP_MAX_DATAGRAMS_PER_RUN, DataDatagramArrived, this);
  ReadCapped = control >= RTP_MAX_DATAGRAMS_PER_RUN || data >= RTP_MAX_DATAGRAMS_PER_RUN;
  FinishRun();
}

void CRTP_MIDI::RunSessionTick(TRTPPort port, const uint8_t* datagram, size_t length,
                               uint32_t fromIP, uint16_t fromPort) {
  if (!StartRun()) return;
  ReadCapped = false;
  if (datagram != nullptr) ProcessDatagram(port, datagram, length, fromIP, fromPort);
  FinishRun();
}

uint64_t CRTP_MIDI::NextDeadline() const {
  if (SessionClosed.load(std::memory_order_relaxed)) return NO_DEADLINE;
  if (ReadCapped) return Now;
  const uint32_t state = SessionState.load(std::memory_order_relaxed);
  // A listener waits for an invitation, whatever its timer still holds.
  if (state == RTP_STATE_WAIT_INVITATION) return NO_DEADLINE;
  uint64_t deadline = Timer.Deadline();
  if (state == RTP_STATE_OPENED) {
    if (!TxFIFO.Empty()) return Now;
    if (SendsJournal() && JournalProbe) return Now;
    // A journal with nothing left to cover needs no guard (see GuardDue).
    if (SendsJournal() && !JournalOut.Empty() && Guard.Deadline() < deadline)
      deadline = Guard.Deadline();
  }
  return deadline;
}

bool CRTP_MIDI::StartRun() {
  Now = Clock.Now();
  SessionClock = static_cast<uint32_t>((Now - ClockOrigin) / RTP_CLOCK_UNIT_US);
  if (SessionClosed.load(std::memory_order_relaxed)) return false;
  Marks = TRX_MARKS();
  AdvanceTimers();
  return true;
}

void CRTP_MIDI::AdvanceTimers() {
  TimerExpired = Timer.Expired(Now);
  if (TimerExpired &&
      (SessionState == RTP_STATE_WAIT_DATA_INVITATION || SessionState == RTP_STATE_WAIT_SYNC)) {
    SessionState = RTP_STATE_WAIT_INVITATION;  // the half-made session is given up
  }
}

void CRTP_MIDI::FinishRun() {
  if (Marks.Refused) {
    PartnerCloseSession();
    RefusedByPeer = true;
    Marks.ControlOK = false;
    Marks.DataOK = false;
  }
  if (IsInitiator) AdvanceInitiator();
  Transmit();
}

// The initiator's steps towards an open session. None of them opens it (the
// clock exchange does, in ProcessSyncPacket): a run that takes one sends no
// MIDI.
void CRTP_MIDI::AdvanceInitiator() {
  switch (SessionState) {
    case RTP_STATE_INVITE_CONTROL:
      SyncCount = 0;
      if (Marks.ControlOK) {
        SessionState = RTP_STATE_INVITE_DATA;
        SendInvitation(false);
        Timer.Arm(Now, RTP_FIRST_DATA_INVITATION);
      } else if (TimedOut()) {
        SendInvitation(true);
        Timer.Arm(Now, RTP_INVITATION_PERIOD);
        InvitationCount += 1;
      }
      return;
    case RTP_STATE_INVITE_DATA:
      if (Marks.DataOK) {
        // The clock exchange starts at the next run, 1 ms later at most.
        SessionState = RTP_STATE_SYNC_START;
        Timer.Arm(Now, 1);
      } else if (TimedOut()) {
        if (InvitationCount > RTP_MAX_TIMER_INVITATIONS) {
          RestartSession();
          return;
        }
        SendInvitation(false);
        Timer.Arm(Now, RTP_INVITATION_PERIOD);
        InvitationCount += 1;
      }
      return;
    case RTP_STATE_SYNC_START:
      SendSyncPacket(0, 0, SessionClock, 0, 0, 0, 0);
      SessionState = RTP_STATE_SYNC_WAIT;
      Timer.Arm(Now, RTP_SYNC_WAIT_TIMEOUT);
      return;
    case RTP_STATE_SYNC_WAIT:
      if (TimedOut()) RestartSession();  // the count 1 never came
      return;
    default:
      return;
  }
}

// An open session: the queued MIDI (packets until the ring is empty, at
// most RTP_MAX_PACKETS_PER_RUN; NextDeadline asks for another run at once
// when some is left) or the guard packet that is due and, at the end of each
// synchronisation period, receiver feedback, the initiator's clock exchange
// and the loss watchdog.
void CRTP_MIDI::Transmit() {
  if (SessionState != RTP_STATE_OPENED) return;

  for (int packets = 0; packets < RTP_MAX_PACKETS_PER_RUN; packets++) {
    const int length = PrepareMessage(&TxMessage, SessionClock);
    if (length == 0) break;
    TxSequence = static_cast<uint16_t>(TxSequence + 1);
    SendDatagram(DataSocket, &TxMessage, static_cast<size_t>(length), PartnerIP, PartnerDataPort);
  }

  if (TimedOut()) {
    if (RxSequence != AckedSequence) {
      SendFeedbackPacket(RxSequence);
      AckedSequence = RxSequence;
    }
    if (IsInitiator) SendSyncPacket(0, 0, SessionClock, 0, 0, 0, 0);
    ArmSyncPeriod();
    if (SyncWatchdog > 0) SyncWatchdog--;
  }

  if (SyncWatchdog <= 0) {
    ConnectionLost = true;
    if (IsInitiator) {
      RestartSession();
    } else {
      SessionState = RTP_STATE_WAIT_INVITATION;
      Timer.Stop();  // nothing is due until an invitation comes
    }
  }
}

// ---------------------------------------------------------------------------
// Outgoing payload

bool CRTP_MIDI::SendRTPMIDIBlock(unsigned int length, unsigned char* block) {
  if (length == 0) return true;
  if (block == nullptr || length > RTP_MAX_BLOCK) return false;
  if (SessionState.load(std::memory_order_relaxed) != RTP_STATE_OPENED) return false;
  return TxFIFO.Push(block, length);
}

TQueueResult CRTP_MIDI::QueueMIDI(const uint8_t* message, size_t length) {
  // A list entry: a delta time of 0, then the message.
  static const uint8_t delta = 0;
  if (message == nullptr || length == 0 || length + 1 > RTP_MAX_BLOCK ||
      SessionState.load(std::memory_order_relaxed) != RTP_STATE_OPENED)
    return QUEUE_REFUSED;
  return TxFIFO.Push(&delta, 1, message, static_cast<uint32_t>(length)) ? QUEUE_QUEUED
                                                                        : QUEUE_NO_ROOM_YET;
}

// Moves count bytes from the head of the ring to destination.
void CRTP_MIDI::TxTake(uint8_t* destination, uint32_t count) {
  TxFIFO.Copy(0, destination, count);
  TxFIFO.Drop(count);
}

// Length of the list entry at the head of the ring: a delta time of one to
// four octets, then one MIDI message with its status byte (a SysEx up to and
// including its 0xF7). Never more than what is queued.
uint32_t CRTP_MIDI::TxEntryLength(uint32_t available) const {
  uint32_t i = 0;
  for (int octet = 0; octet < 4 && i < available; octet++) {
    if ((TxFIFO.At(i++) & 0x80) == 0) break;
  }
  if (i >= available) return available;
  const uint8_t status = TxFIFO.At(i);
  if (status == MIDI1_SYSEX) return i + TxSysExRemainder(i, available);
  // What is no message by itself takes its one byte.
  const size_t length = MIDI1MessageLength(status);
  const uint32_t command = length > 0 ? static_cast<uint32_t>(length) : 1;
  return i + command < available ? i + command : available;
}

// Bytes from offset bytes behind the head of the ring up to and including the
// first 0xF7, or all that is queued from there when there is none.
uint32_t CRTP_MIDI::TxSysExRemainder(uint32_t offset, uint32_t available) const {
  for (uint32_t j = offset; j < available; j++) {
    if (TxFIFO.At(j) == MIDI1_SYSEX_END) return j - offset + 1;
  }
  return available - offset;
}

int CRTP_MIDI::GeneratePayload(unsigned char* destination, int limit) {
  if (limit > RTP_MAX_LIST_SIZE) limit = RTP_MAX_LIST_SIZE;
  if (limit < RTP_MAX_LIST_SIZE - RTP_MAX_JOURNAL_SIZE)
    limit = RTP_MAX_LIST_SIZE - RTP_MAX_JOURNAL_SIZE;
  const uint32_t room = static_cast<uint32_t>(limit);
  uint32_t available = TxFIFO.Count();
  if (available == 0) return 0;
  uint32_t n = 0;

  if (TxSysExSegmenting) {
    // A SysEx continues: middle segment F7 ... F0, or last segment F7 ... F7.
    const uint32_t rest = TxSysExRemainder(0, available);
    destination[n++] = 0x00;
    destination[n++] = MIDI1_SYSEX_END;
    uint32_t take = rest;
    if (rest + 2 > room) take = room - 3;
    TxTake(destination + n, take);
    n += take;
    available -= take;
    if (take < rest) {
      destination[n++] = MIDI1_SYSEX;
    } else {
      TxSysExSegmenting = false;
    }
  }

  while (!TxSysExSegmenting && available > 0) {
    const uint32_t entry = TxEntryLength(available);
    if (n + entry <= room) {
      TxTake(destination + n, entry);
      n += entry;
      available -= entry;
      continue;
    }
    if (n > 0) break;  // the packet is full: the rest goes in the next packets
    // One entry longer than a packet can only be a SysEx: its first segment,
    // delta time, F0 and data, closed by F0.
    const uint32_t take = room - 1;
    TxTake(destination, take);
    n = take;
    destination[n++] = MIDI1_SYSEX;
    TxSysExSegmenting = true;
  }
  return static_cast<int>(n);
}

int CRTP_MIDI::PrepareMessage(TLongMIDIRTPMsg* record, unsigned int timestamp) {
  size_t journal = 0;
  int n = 0;
  const bool withJournal = SendsJournal();
  if (withJournal) {
    // The journal covers the packets before this one, so it is built first;
    // the list takes the room it leaves.
    const bool queued = !TxFIFO.Empty();
    if (!queued && !JournalProbe && !GuardDue()) return 0;
    JournalProbe = false;
    const size_t channels = Now < JournalProbationEnd ? 1 : JOURNAL_SENDER_CHANNELS;
    journal = JournalOut.Build(TxSequence, timestamp, TxJournal, sizeof(TxJournal), channels);
    if (queued)
      n = GeneratePayload(record->MIDIList, RTP_MAX_LIST_SIZE - static_cast<int>(journal));
    memcpy(record->MIDIList + n, TxJournal, journal);
  } else {
    n = GeneratePayload(record->MIDIList);
    if (n == 0) return 0;
  }
  record->Flags = RTP_HEADER_FLAGS;
  record->PayloadType = RTP_PAYLOAD_TYPE;
  PutU16(record->SequenceNumber, TxSequence);
  PutU32(record->Timestamp, timestamp);
  PutU32(record->SSRC, SSRC);
  uint16_t header = static_cast<uint16_t>(RTP_CS_B << 8 | n);
  if (n > 0) header = static_cast<uint16_t>(header | RTP_CS_Z << 8);
  if (journal > 0) header = static_cast<uint16_t>(header | RTP_CS_J << 8);
  PutU16(record->CommandHeader, header);
  if (withJournal) {
    JournalOut.Fold(TxSequence, timestamp, record->MIDIList, static_cast<size_t>(n));
    if (n > 0) {
      // Guards follow this packet: the first 1 ms after it.
      GuardDelay = 1;
      Guard.Arm(Now, GuardDelay);
    }
  }
  return RTP_MIDI_HEADER_SIZE + n + static_cast<int>(journal);
}

// The guard schedule: true when a guard packet is due at Now. The next one
// follows twice as long after this one (counted from Now, however late this
// run came), up to RTP_LAST_GUARD_DELAY; a journal with nothing left to
// cover (the partner acknowledged everything) needs no more guards.
bool CRTP_MIDI::GuardDue() {
  if (!Guard.Running()) return false;
  if (JournalOut.Empty()) {
    Guard.Stop();
    return false;
  }
  if (!Guard.Expired(Now)) return false;
  GuardDelay *= 2;
  if (GuardDelay <= static_cast<uint32_t>(RTP_LAST_GUARD_DELAY)) Guard.Arm(Now, GuardDelay);
  return true;
}

// ---------------------------------------------------------------------------
// Incoming payload

void CRTP_MIDI::ProcessIncomingRTP(const unsigned char* packet, size_t length) {
  CDatagramReader reader(packet, length);
  uint16_t flagsAndType = 0, sequence = 0;
  uint32_t timestamp = 0, ssrc = 0;
  uint8_t first = 0;
  if (!reader.ReadU16(&flagsAndType) || !reader.ReadU16(&sequence) || !reader.ReadU32(&timestamp) ||
      !reader.ReadU32(&ssrc) || !reader.ReadU8(&first))
    return;
  uint32_t listLength;
  if (first & RTP_CS_B) {  // long header: 12-bit LEN
    uint8_t second = 0;
    if (!reader.ReadU8(&second)) return;
    listLength = static_cast<uint32_t>((first << 8) | second) & RTP_CS_LONG_LEN;
  } else {
    listLength = first & RTP_CS_SHORT_LEN;
  }
  const bool hasFirstDelta = (first & RTP_CS_Z) != 0;
  const bool hasJournal = (first & RTP_CS_J) != 0;
  // A list announced longer than what arrived is dropped whole. The P bit is
  // not used.
  if (listLength > reader.Remaining()) return;

  // Losses, repeats and late packets, from the sequence number (16 bits).
  bool lost = false;
  if (RxSequenceKnown) {
    const uint16_t ahead = static_cast<uint16_t>(sequence - RxSequence);
    if (ahead == 0 || ahead >= 0x10000 - RTP_MAX_MISORDER) {
      if (!RxLateDropped || sequence != RxLateNext) {
        RxLateDropped = true;
        RxLateNext = static_cast<uint16_t>(sequence + 1);
        return;
      }
      lost = true;  // two in a row: the sender's numbering went back
    } else if (ahead != 1) {
      lost = true;
    }
  }
  const uint16_t lastReceived = RxSequence;
  RxExtendedSequence = RxSequenceKnown
                           ? RxExtendedSequence + static_cast<uint16_t>(sequence - lastReceived)
                           : sequence;
  RxSequenceKnown = true;
  RxLateDropped = false;
  RxSequence = sequence;
  if (lost) {
    DropPartialMessage();
    // The repairs come before the packet's own list. A sender without a
    // journal gives nothing to repair from.
    if (hasJournal)
      RecoverFromJournal(
          reader.Sub(reader.Position() + listLength, reader.Remaining() - listLength), lastReceived,
          static_cast<uint16_t>(sequence - lastReceived));
  }
  if (listLength == 0) return;

  CDatagramReader list = reader.Next(listLength);
  unsigned int delta = 0;
  if (hasFirstDelta && !GetDeltaTime(&list, &delta)) return;
  if (!list.AtEnd()) GenerateMIDIEvent(&list, SessionClock + delta);
  while (!list.AtEnd()) {
    if (!GetDeltaTime(&list, &delta)) return;  // a delta time cut by LEN ends the list
    if (!list.AtEnd()) GenerateMIDIEvent(&list, SessionClock + delta);
  }
}

// Packets after lastReceived were lost (ahead: this packet's distance from
// it) and journal is what this packet carries after its list.
void CRTP_MIDI::RecoverFromJournal(CDatagramReader journal, uint16_t lastReceived, uint16_t ahead) {
  if (ParseRecoveryJournal(journal, &RxJournal) != JOURNAL_OK) return;  // ignored whole
  // The journal covers the packets from its checkpoint on: the loss is
  // covered when the first lost packet is not before it.
  const int16_t uncovered = static_cast<int16_t>(RxJournal.Checkpoint - (lastReceived + 1));
  if (uncovered > 0) {
    JournalIn.Uncovered(DeliverRepair, this);
    return;
  }
  JournalIn.Repair(RxJournal, ahead == 2, DeliverRepair, this);
}

void CRTP_MIDI::DeliverRepair(void* self, const uint8_t* message, size_t length) {
  CRTP_MIDI* handler = static_cast<CRTP_MIDI*>(self);
  if (handler->MIDICallback == nullptr || length > sizeof(handler->RepairMessage)) return;
  memcpy(handler->RepairMessage, message, length);
  handler->MIDICallback(handler->CallbackContext, static_cast<unsigned int>(length),
                        handler->RepairMessage, handler->SessionClock);
}

bool CRTP_MIDI::GetDeltaTime(CDatagramReader* list, unsigned int* delta) {
  uint8_t octet = 0;
  if (!list->ReadU8(&octet)) return false;
  unsigned int value = octet & 0x7F;
  for (int count = 1; count < 4 && (octet & 0x80); count++) {
    if (!list->ReadU8(&octet)) return false;
    value = (value << 7) | (octet & 0x7F);
  }
  *delta = value;
  return true;
}

void CRTP_MIDI::GenerateMIDIEvent(CDatagramReader* list, unsigned int timestamp) {
  uint8_t b = 0;
  while (list->ReadU8(&b)) {
    // System Exclusive and its RFC 6295 segments.
    if (b == 0xF0 && !SysExActive) {
      SysExActive = true;
      SysExSegmentOpen = true;
      storeRTP_SYSEXData(0xF0);
      continue;
    }
    if (b == 0xF7 && !SysExActive) {
      // A middle or last segment of a SysEx that is not being received (its
      // start was lost): skipped up to its closing F0, F7 or F4. Real-time
      // bytes inside it come through as in any SysEx; another status byte
      // ends it early and is read as the next command.
      bool ended = true;
      while (list->ReadU8(&b)) {
        if (b == 0xF0 || b == 0xF7 || b == 0xF4) return;
        if (b >= 0xF8) {
          RxMessage[0] = b;
          sendMIDIToClient(1, timestamp);
          continue;
        }
        if (b >= 0x80) {
          ended = false;
          break;
        }
      }
      if (ended) return;  // the list ends inside the segment
    }
    if (SysExActive) {
      if (b == 0xF0) {  // segment ends, more follow
        SysExSegmentOpen = false;
        return;
      }
      if (b == 0xF7) {
        if (SysExSegmentOpen) {  // the SysEx is complete
          storeRTP_SYSEXData(0xF7);
          sendRTP_SYSEXBuffer(timestamp);
          initRTP_SYSEXBuffer();
          return;
        }
        SysExSegmentOpen = true;  // a continuation segment opens
        continue;
      }
      if (b == 0xF4) {  // cancelled
        initRTP_SYSEXBuffer();
        return;
      }
      if (SysExSegmentOpen) {
        if (b < 0x80) {
          storeRTP_SYSEXData(b);
          continue;
        }
        if (b >= 0xF8) {  // real-time inside the SysEx
          RxMessage[0] = b;
          sendMIDIToClient(1, timestamp);
          continue;
        }
        initRTP_SYSEXBuffer();  // any other status abandons it
      }
      // Between segments (or after abandonment) b is read as below.
    }

    if (b >= 0xF8) {  // real-time
      RxMessage[0] = b;
      sendMIDIToClient(1, timestamp);
      return;
    }
    if (b >= 0x80) {  // status
      RunningStatus = b;
      RxMessage[0] = b;
      ExpectSecondData = false;
      if (b == 0xF6) {
        sendMIDIToClient(1, timestamp);
        return;
      }
      continue;
    }

    // Data byte. A system common message leaves no running status behind.
    if (ExpectSecondData) {
      RxMessage[0] = RunningStatus;
      RxMessage[2] = b;
      ExpectSecondData = false;
      sendMIDIToClient(3, timestamp);
      if (RunningStatus >= MIDI1_SYSEX) RunningStatus = 0;
      return;
    }
    if (RunningStatus == 0) return;  // no status in force: dropped
    switch (MIDI1MessageLength(RunningStatus)) {
      case 3:
        RxMessage[1] = b;
        ExpectSecondData = true;
        continue;
      case 2:
        RxMessage[0] = RunningStatus;
        RxMessage[1] = b;
        sendMIDIToClient(2, timestamp);
        if (RunningStatus >= MIDI1_SYSEX) RunningStatus = 0;
        return;
      default:
        RunningStatus = 0;  // 0xF4, 0xF5, 0xF6, 0xF7 take no data
        return;
    }
  }
}

// Keeps one byte of the SysEx being received, F0 and F7 included. The first
// byte that does not fit drops the message whole (counted once).
void CRTP_MIDI::storeRTP_SYSEXData(unsigned char byte) {
  if (SysExOverflow) return;
  if (!SysExBuffer || SysExLength >= SysExBufferSize) {
    SysExOverflow = true;
    SysExTooLong.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  SysExBuffer[SysExLength++] = byte;
}

// Delivers the SysEx just completed, unless it was too long.
void CRTP_MIDI::sendRTP_SYSEXBuffer(unsigned int timestamp) {
  if (SysExOverflow || !SysExBuffer) return;
  JournalIn.Played(SysExBuffer.get(), SysExLength, RxExtendedSequence);
  if (MIDICallback != nullptr)
    MIDICallback(CallbackContext, SysExLength, SysExBuffer.get(), timestamp);
}

void CRTP_MIDI::initRTP_SYSEXBuffer() {
  SysExLength = 0;
  SysExSegmentOpen = false;
  SysExActive = false;
  SysExOverflow = false;
}

uint32_t CRTP_MIDI::TakeSysExTooLong() {
  // Read first: a run that dropped nothing writes nothing.
  if (SysExTooLong.load(std::memory_order_relaxed) == 0) return 0;
  return SysExTooLong.exchange(0, std::memory_order_relaxed);
}

void CRTP_MIDI::sendMIDIToClient(unsigned int length, unsigned int timestamp) {
  JournalIn.Played(RxMessage, length, RxExtendedSequence);
  if (MIDICallback != nullptr) MIDICallback(CallbackContext, length, RxMessage, timestamp);
}
