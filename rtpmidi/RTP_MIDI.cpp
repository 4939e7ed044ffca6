// RTP-MIDI session handler: session commands, state machine, outgoing ring
// and packets, incoming decoder.
#include "rtpmidi/RTP_MIDI.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <new>
#include <random>

#include "platform/Platform.h"

// ---------------------------------------------------------------------------
// Datagram reader

bool TDatagramReader::ReadU8(uint8_t* value) {
  if (Remaining() < 1) return false;
  *value = Data[Position];
  Position += 1;
  return true;
}

bool TDatagramReader::ReadU16(uint16_t* value) {
  if (Remaining() < 2) return false;
  *value = static_cast<uint16_t>((Data[Position] << 8) | Data[Position + 1]);
  Position += 2;
  return true;
}

bool TDatagramReader::ReadU32(uint32_t* value) {
  if (Remaining() < 4) return false;
  *value = (static_cast<uint32_t>(Data[Position]) << 24) |
           (static_cast<uint32_t>(Data[Position + 1]) << 16) |
           (static_cast<uint32_t>(Data[Position + 2]) << 8) | Data[Position + 3];
  Position += 4;
  return true;
}

bool TDatagramReader::Skip(size_t count) {
  if (Remaining() < count) return false;
  Position += count;
  return true;
}

// ---------------------------------------------------------------------------
// Helpers

namespace {

const uint16_t kSignature = 0xFFFF;
const uint16_t kCommandIN = 0x494E;
const uint16_t kCommandOK = 0x4F4B;
const uint16_t kCommandNO = 0x4E4F;
const uint16_t kCommandBY = 0x4259;
const uint16_t kCommandCK = 0x434B;
// Bytes that follow the signature and command in "IN", "OK", "NO" and "BY"
// (version, token, SSRC) and in "CK" (SSRC, count, padding, 3 timestamps).
const size_t kSessionFixedRest = 12;
const size_t kSyncFixedRest = 32;

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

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
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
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
uint32_t DrawNegated() { return 0u - DrawNonNegative(); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction, set-up and queries

CRTP_MIDI::CRTP_MIDI(unsigned int sysexBufferSize, TRTPMIDICallback callback, void* context)
    : MIDICallback(callback),
      CallbackContext(context),
      TargetIP(0),
      PartnerIP(0),
      PartnerControlPort(0),
      PartnerDataPort(0),
      ControlSocket(-1),
      DataSocket(-1),
      SessionClosed(true),
      SSRC(0),
      TxSequence(0),
      RxSequence(0),
      AckedSequence(0),
      SessionState(RTP_STATE_CLOSED),
      InvitationCount(0),
      InitiatorToken(0),
      IsInitiator(true),
      SyncWatchdog(RTP_SYNC_WATCHDOG),
      SyncCount(0),
      Latency(-1),
      TimerArmed(false),
      TimerCountdown(0),
      SessionClock(0),
      TxReadIndex(0),
      TxWriteIndex(0),
      TxSysExSegmenting(false),
      SysExActive(false),
      ExpectSecondData(false),
      RunningStatus(0),
      SysExBufferSize(sysexBufferSize > 0 ? sysexBufferSize : 1),
      SysExSegmentOpen(false),
      SysExBuffer(new (std::nothrow) uint8_t[sysexBufferSize > 0 ? sysexBufferSize : 1]),
      SysExLength(0),
      RxSequenceKnown(false),
      RxLateDropped(false),
      RxLateNext(0),
      ConnectionLost(false),
      ClosedByPeer(false),
      RefusedByPeer(false) {
  SessionName[0] = 0;
  memset(RxMessage, 0, sizeof(RxMessage));
  memset(TxFIFO, 0, sizeof(TxFIFO));
  memset(SyncTimestamps, 0, sizeof(SyncTimestamps));
  memset(&TxMessage, 0, sizeof(TxMessage));
}

CRTP_MIDI::~CRTP_MIDI() {
  CloseSession();
  CloseSockets();
}

void CRTP_MIDI::SetCallback(TRTPMIDICallback callback, void* context) {
  bool wasClosed = SessionClosed.exchange(true);
  MIDICallback = callback;
  CallbackContext = context;
  SessionClosed.store(wasClosed);
}

void CRTP_MIDI::setSessionName(char* name) {
  if (name == nullptr) return;
  size_t length = strnlen(name, sizeof(SessionName));
  if (length >= sizeof(SessionName)) return;
  memcpy(SessionName, name, length + 1);
}

int CRTP_MIDI::InitiateSession(unsigned int remoteAddress, unsigned short remoteControlPort,
                               unsigned short remoteDataPort, unsigned short localControlPort,
                               unsigned short localDataPort, bool initiator) {
  TargetIP = remoteAddress;
  PartnerControlPort = remoteControlPort;
  PartnerDataPort = remoteDataPort;
  InitiatorToken = DrawNegated();
  SSRC = DrawNegated();
  TxSequence = 0;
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

  initRTP_SYSEXBuffer();
  ConnectionLost = false;
  InvitationCount = 0;
  SyncWatchdog = RTP_RESTART_WATCHDOG;
  ExpectSecondData = false;
  RxSequenceKnown = false;
  RxLateDropped = false;

  IsInitiator = initiator;
  if (initiator) {
    SessionState = RTP_STATE_INVITE_CONTROL;
    PartnerIP = TargetIP;
  } else {
    SessionState = RTP_STATE_WAIT_INVITATION;
  }
  PrepareTimerEvent(1);
  SessionClosed = false;
  return 0;
}

void CRTP_MIDI::CloseSession() {
  if ((!IsInitiator && SessionState == RTP_STATE_WAIT_INVITATION) || SessionClosed) return;
  SessionState = RTP_STATE_CLOSED;
  SessionClosed = true;
  // After the peer's "BY" or "NO" no partner is held: there is nobody to tell.
  if (PartnerIP != 0 && ControlSocket != -1) {
    SendBYCommand();
    SystemSleepMillis(50);
  }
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

bool CRTP_MIDI::ReadAndResetConnectionLost() { return ConnectionLost.exchange(false); }
bool CRTP_MIDI::RemotePeerHasClosedSession() { return ClosedByPeer.exchange(false); }
bool CRTP_MIDI::RemotePeerHasRefusedSession() { return RefusedByPeer.exchange(false); }

// ---------------------------------------------------------------------------
// Internal operations

void CRTP_MIDI::PrepareTimerEvent(unsigned int ticks) {
  TimerArmed = false;
  TimerCountdown = ticks;
  TimerArmed = true;
}

void CRTP_MIDI::RestartSession() {
  if (!IsInitiator) return;
  initRTP_SYSEXBuffer();
  InvitationCount = 0;
  SyncWatchdog = RTP_RESTART_WATCHDOG;
  ExpectSecondData = false;
  RxSequenceKnown = false;  // the next session's first packet is no loss
  RxLateDropped = false;
  SessionState = RTP_STATE_INVITE_CONTROL;
  PrepareTimerEvent(RTP_INVITATION_PERIOD);
}

void CRTP_MIDI::PartnerCloseSession() {
  TimerArmed = false;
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
    PrepareTimerEvent(RTP_LONG_SYNC_PERIOD);
  } else {
    PrepareTimerEvent(RTP_SHORT_SYNC_PERIOD);
    SyncCount += 1;
  }
}

// Every entry into the open state arms the session timer, so that an open
// session always runs its clock exchanges, feedback and loss detection.
void CRTP_MIDI::EnterOpenState() {
  if (SessionState == RTP_STATE_OPENED) return;
  SessionState = RTP_STATE_OPENED;
  ArmSyncPeriod();
}

// A new session starts with nothing left over from the previous one; its
// first packet is no loss, whatever its number.
void CRTP_MIDI::ResetDecoder() {
  DropPartialMessage();
  RxSequenceKnown = false;
  RxLateDropped = false;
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

void CRTP_MIDI::SendDatagram(int socket, uint32_t address, uint16_t port, const uint8_t* data,
                             size_t length) {
  if (socket < 0) return;
  sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  // Never wait on the timer thread: a datagram that finds no room is lost.
  (void)sendto(socket, data, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

void CRTP_MIDI::SendSessionCommand(int socket, const char command[2], bool withName,
                                   uint32_t address, uint16_t port) {
  uint8_t buffer[16 + sizeof(SessionName)];
  PutU16(buffer, kSignature);
  buffer[2] = static_cast<uint8_t>(command[0]);
  buffer[3] = static_cast<uint8_t>(command[1]);
  PutU32(buffer + 4, 2);
  PutU32(buffer + 8, InitiatorToken);
  PutU32(buffer + 12, SSRC);
  size_t length = 16;
  if (withName) {
    size_t nameLength = strnlen(SessionName, sizeof(SessionName) - 1);
    if (nameLength > 0) {
      memcpy(buffer + 16, SessionName, nameLength);
      buffer[16 + nameLength] = 0;
      length += nameLength + 1;
    }
  }
  SendDatagram(socket, address, port, buffer, length);
}

void CRTP_MIDI::SendInvitation(bool onControlPort) {
  if (onControlPort) {
    SendSessionCommand(ControlSocket, "IN", true, TargetIP, PartnerControlPort);
  } else {
    SendSessionCommand(DataSocket, "IN", true, TargetIP, PartnerDataPort);
  }
}

void CRTP_MIDI::SendInvitationReply(bool onControlPort, bool accept, unsigned int address,
                                    unsigned short port) {
  SendSessionCommand(onControlPort ? ControlSocket : DataSocket, accept ? "OK" : "NO", true,
                     address, port);
}

void CRTP_MIDI::SendBYCommand() {
  SendSessionCommand(ControlSocket, "BY", false, PartnerIP, PartnerControlPort);
}

void CRTP_MIDI::SendSyncPacket(char count, unsigned int ts1High, unsigned int ts1Low,
                               unsigned int ts2High, unsigned int ts2Low, unsigned int ts3High,
                               unsigned int ts3Low) {
  uint8_t buffer[36];
  PutU16(buffer, kSignature);
  PutU16(buffer + 2, kCommandCK);
  PutU32(buffer + 4, SSRC);
  buffer[8] = static_cast<uint8_t>(count);
  buffer[9] = buffer[10] = buffer[11] = 0;
  PutU32(buffer + 12, ts1High);
  PutU32(buffer + 16, ts1Low);
  PutU32(buffer + 20, ts2High);
  PutU32(buffer + 24, ts2Low);
  PutU32(buffer + 28, ts3High);
  PutU32(buffer + 32, ts3Low);
  SendDatagram(DataSocket, PartnerIP, PartnerDataPort, buffer, sizeof(buffer));
}

void CRTP_MIDI::SendFeedbackPacket(unsigned short sequence) {
  uint8_t buffer[12];
  PutU16(buffer, kSignature);
  buffer[2] = 'R';
  buffer[3] = 'S';
  PutU32(buffer + 4, SSRC);
  PutU16(buffer + 8, sequence);
  buffer[10] = buffer[11] = 0;
  SendDatagram(ControlSocket, PartnerIP, PartnerControlPort, buffer, sizeof(buffer));
}

// ---------------------------------------------------------------------------
// Receive side

bool CRTP_MIDI::ProcessControlSocket(bool* okReceived, bool* noReceived) {
  if (!DataAvail(ControlSocket, 0)) return false;
  sockaddr_in from;
  socklen_t fromLength = sizeof(from);
  memset(&from, 0, sizeof(from));
  ssize_t n = recvfrom(ControlSocket, RxBuffer, sizeof(RxBuffer), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n <= 0) return false;
  if (from.sin_family == AF_INET) {
    ProcessControlDatagram(RxBuffer, static_cast<size_t>(n), ntohl(from.sin_addr.s_addr),
                           ntohs(from.sin_port), okReceived, noReceived);
  }
  return true;
}

void CRTP_MIDI::ProcessControlDatagram(const uint8_t* data, size_t length, uint32_t fromAddress,
                                       uint16_t fromPort, bool* okReceived, bool* noReceived) {
  TDatagramReader reader(data, length);
  uint16_t signature = 0, command = 0;
  if (!reader.ReadU16(&signature) || signature != kSignature) return;
  if (!reader.ReadU16(&command)) return;
  if (command != kCommandIN && command != kCommandOK && command != kCommandNO &&
      command != kCommandBY)
    return;  // "CK", "RS" and anything else are not for the control port
  uint32_t version = 0, token = 0, ssrc = 0;
  if (!reader.ReadU32(&version) || !reader.ReadU32(&token) || !reader.ReadU32(&ssrc)) return;

  switch (command) {
    case kCommandIN:
      if (IsInitiator) return;  // an initiator never answers an invitation
      if (SessionState == RTP_STATE_WAIT_INVITATION) {
        InitiatorToken = token;
        ResetDecoder();
        SessionState = RTP_STATE_WAIT_DATA_INVITATION;
        PrepareTimerEvent(RTP_LISTENER_DATA_TIMEOUT);
        SendInvitationReply(true, true, fromAddress, fromPort);
        PartnerIP = fromAddress;
        PartnerControlPort = fromPort;
      } else if (fromAddress == PartnerIP && fromPort == PartnerControlPort) {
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
        if (SessionState != RTP_STATE_OPENED) PrepareTimerEvent(RTP_LISTENER_DATA_TIMEOUT);
        SendInvitationReply(true, true, fromAddress, fromPort);
      } else {
        SendInvitationReply(true, false, fromAddress, fromPort);
      }
      return;
    case kCommandOK:
      if (fromAddress == PartnerIP) *okReceived = true;
      return;
    case kCommandNO:
      if (fromAddress == PartnerIP) *noReceived = true;
      return;
    case kCommandBY:
      if (fromAddress == PartnerIP) PartnerCloseSession();
      return;
    default:
      return;
  }
}

void CRTP_MIDI::ProcessDataDatagram(const uint8_t* data, size_t length, uint32_t fromAddress,
                                    uint16_t fromPort, bool* okReceived, bool* noReceived) {
  if (fromAddress != PartnerIP) return;
  if (length >= 2 && data[0] == 0x80 && data[1] == 0x61) {
    if (SessionState == RTP_STATE_OPENED) ProcessIncomingRTP(data, length);
    return;
  }
  TDatagramReader reader(data, length);
  uint16_t signature = 0, command = 0;
  if (!reader.ReadU16(&signature) || signature != kSignature) return;
  if (!reader.ReadU16(&command)) return;
  if (command == kCommandCK) {
    if (reader.Remaining() >= kSyncFixedRest) ProcessSyncPacket(&reader);
    return;
  }
  if (command != kCommandIN && command != kCommandOK && command != kCommandNO &&
      command != kCommandBY)
    return;
  if (reader.Remaining() < kSessionFixedRest) return;
  switch (command) {
    case kCommandIN:
      // Only a listener is invited. An initiator, opening or open, keeps its
      // state and timer: it never waits for an invitation.
      if (IsInitiator) return;
      SessionState = RTP_STATE_WAIT_SYNC;
      PrepareTimerEvent(RTP_LISTENER_SYNC_TIMEOUT);
      SendInvitationReply(false, true, fromAddress, fromPort);
      PartnerDataPort = fromPort;
      return;
    case kCommandOK:
      *okReceived = true;
      return;
    case kCommandNO:
      *noReceived = true;
      return;
    default:  // "BY"
      PartnerCloseSession();
      return;
  }
}

void CRTP_MIDI::ProcessSyncPacket(TDatagramReader* reader) {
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
// The tick

void CRTP_MIDI::RunSession() {
  SessionClock += 10;
  if (SessionClosed.load(std::memory_order_relaxed)) return;

  bool expired = false;
  if (TimerArmed) {
    if (TimerCountdown > 0) TimerCountdown--;
    if (TimerCountdown == 0) {
      TimerArmed = false;
      expired = true;
    }
  }
  if (expired && (SessionState == RTP_STATE_WAIT_DATA_INVITATION ||
                  SessionState == RTP_STATE_WAIT_SYNC)) {
    SessionState = RTP_STATE_WAIT_INVITATION;  // the half-made session is given up
  }

  bool controlOK = false, controlNO = false, dataOK = false, dataNO = false;
  for (int pass = 0; pass < RTP_MAX_DATAGRAMS_PER_TICK; pass++) {
    bool controlRead = ProcessControlSocket(&controlOK, &controlNO);
    bool dataWaiting = DataAvail(DataSocket, 0);
    if (dataWaiting) {
      sockaddr_in from;
      socklen_t fromLength = sizeof(from);
      memset(&from, 0, sizeof(from));
      ssize_t n = recvfrom(DataSocket, RxBuffer, sizeof(RxBuffer), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n > 0 && from.sin_family == AF_INET) {
        ProcessDataDatagram(RxBuffer, static_cast<size_t>(n), ntohl(from.sin_addr.s_addr),
                            ntohs(from.sin_port), &dataOK, &dataNO);
      }
    }
    if (!controlRead && !dataWaiting) break;
  }

  if (controlNO || dataNO) {
    PartnerCloseSession();
    RefusedByPeer = true;
    controlOK = false;
    dataOK = false;
  }

  // The timer ran out at this tick and nothing re-armed it since.
  const bool timeout = expired && !TimerArmed;
  if (IsInitiator) {
    switch (SessionState) {
      case RTP_STATE_INVITE_CONTROL:
        SyncCount = 0;
        if (controlOK) {
          SessionState = RTP_STATE_INVITE_DATA;
          SendInvitation(false);
          PrepareTimerEvent(RTP_FIRST_DATA_INVITATION);
          return;
        }
        if (timeout) {
          SendInvitation(true);
          PrepareTimerEvent(RTP_INVITATION_PERIOD);
          InvitationCount += 1;
        }
        break;
      case RTP_STATE_INVITE_DATA:
        if (dataOK) {
          SessionState = RTP_STATE_SYNC_START;
        } else if (timeout) {
          if (InvitationCount > RTP_MAX_TIMER_INVITATIONS) {
            RestartSession();
            return;
          }
          SendInvitation(false);
          PrepareTimerEvent(RTP_INVITATION_PERIOD);
          InvitationCount += 1;
          return;
        }
        break;
      case RTP_STATE_SYNC_START:
        SendSyncPacket(0, 0, SessionClock, 0, 0, 0, 0);
        SessionState = RTP_STATE_SYNC_WAIT;
        PrepareTimerEvent(RTP_SYNC_WAIT_TIMEOUT);
        break;
      case RTP_STATE_SYNC_WAIT:
        if (timeout) {  // the count 1 never came
          RestartSession();
          return;
        }
        break;
      default:
        break;
    }
  }

  if (SessionState != RTP_STATE_OPENED) return;

  int length = PrepareMessage(&TxMessage, SessionClock);
  if (length > 0) {
    TxSequence = static_cast<uint16_t>(TxSequence + 1);
    SendDatagram(DataSocket, PartnerIP, PartnerDataPort, reinterpret_cast<uint8_t*>(&TxMessage),
                 static_cast<size_t>(length));
  }

  if (expired && !TimerArmed) {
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
    }
  }
}

// ---------------------------------------------------------------------------
// Outgoing payload

bool CRTP_MIDI::SendRTPMIDIBlock(unsigned int length, unsigned char* block) {
  if (length == 0) return true;
  if (block == nullptr || length > RTP_MAX_BLOCK) return false;
  if (SessionState.load(std::memory_order_relaxed) != RTP_STATE_OPENED) return false;
  const uint32_t write = TxWriteIndex.load(std::memory_order_relaxed);
  const uint32_t read = TxReadIndex.load(std::memory_order_acquire);
  const uint32_t room = (read - write - 1) & RTP_TXFIFO_MASK;
  if (length > room) return false;
  const uint32_t first = length < RTP_TXFIFO_SIZE - write ? length : RTP_TXFIFO_SIZE - write;
  memcpy(TxFIFO + write, block, first);
  memcpy(TxFIFO, block + first, length - first);
  TxWriteIndex.store((write + length) & RTP_TXFIFO_MASK, std::memory_order_release);
  return true;
}

void CRTP_MIDI::TxCopy(uint8_t* destination, uint32_t readIndex, uint32_t count) const {
  const uint32_t first =
      count < RTP_TXFIFO_SIZE - readIndex ? count : RTP_TXFIFO_SIZE - readIndex;
  memcpy(destination, TxFIFO + readIndex, first);
  memcpy(destination + first, TxFIFO, count - first);
}

// Length of the list entry at the head of the ring: a delta time of one to
// four octets, then one MIDI message with its status byte (a SysEx up to and
// including its 0xF7). Never more than what is queued.
uint32_t CRTP_MIDI::TxEntryLength(uint32_t readIndex, uint32_t available) const {
  uint32_t i = 0;
  for (int octet = 0; octet < 4 && i < available; octet++) {
    uint8_t b = TxFIFO[(readIndex + i++) & RTP_TXFIFO_MASK];
    if ((b & 0x80) == 0) break;
  }
  if (i >= available) return available;
  const uint8_t status = TxFIFO[(readIndex + i) & RTP_TXFIFO_MASK];
  if (status == 0xF0) return i + TxSysExRemainder((readIndex + i) & RTP_TXFIFO_MASK, available - i);
  uint32_t command = 1;
  if (status >= 0x80 && status < 0xF0) {
    command = (status >= 0xC0 && status < 0xE0) ? 2 : 3;
  } else if (status == 0xF1 || status == 0xF3) {
    command = 2;
  } else if (status == 0xF2) {
    command = 3;
  }
  return i + command < available ? i + command : available;
}

// Bytes from the head of the ring up to and including the first 0xF7, or all
// that is queued when there is none.
uint32_t CRTP_MIDI::TxSysExRemainder(uint32_t readIndex, uint32_t available) const {
  for (uint32_t j = 0; j < available; j++) {
    if (TxFIFO[(readIndex + j) & RTP_TXFIFO_MASK] == 0xF7) return j + 1;
  }
  return available;
}

int CRTP_MIDI::GeneratePayload(unsigned char* destination) {
  const uint32_t write = TxWriteIndex.load(std::memory_order_acquire);
  uint32_t read = TxReadIndex.load(std::memory_order_relaxed);
  uint32_t available = (write - read) & RTP_TXFIFO_MASK;
  if (available == 0) return 0;
  uint32_t n = 0;

  if (TxSysExSegmenting) {
    // A SysEx continues: middle segment F7 ... F0, or last segment F7 ... F7.
    const uint32_t rest = TxSysExRemainder(read, available);
    destination[n++] = 0x00;
    destination[n++] = 0xF7;
    uint32_t take = rest;
    if (rest + 2 > RTP_MAX_LIST_SIZE) take = RTP_MAX_LIST_SIZE - 3;
    TxCopy(destination + n, read, take);
    n += take;
    read = (read + take) & RTP_TXFIFO_MASK;
    available -= take;
    if (take < rest) {
      destination[n++] = 0xF0;
    } else {
      TxSysExSegmenting = false;
    }
  }

  while (!TxSysExSegmenting && available > 0) {
    const uint32_t entry = TxEntryLength(read, available);
    if (n + entry <= RTP_MAX_LIST_SIZE) {
      TxCopy(destination + n, read, entry);
      n += entry;
      read = (read + entry) & RTP_TXFIFO_MASK;
      available -= entry;
      continue;
    }
    if (n > 0) break;  // the packet is full: the rest goes at the next ticks
    // One entry longer than a packet can only be a SysEx: its first segment,
    // delta time, F0 and data, closed by F0.
    const uint32_t take = RTP_MAX_LIST_SIZE - 1;
    TxCopy(destination, read, take);
    n = take;
    read = (read + take) & RTP_TXFIFO_MASK;
    destination[n++] = 0xF0;
    TxSysExSegmenting = true;
  }

  TxReadIndex.store(read, std::memory_order_release);
  return static_cast<int>(n);
}

int CRTP_MIDI::PrepareMessage(TLongMIDIRTPMsg* record, unsigned int timestamp) {
  const int n = GeneratePayload(record->MIDIList);
  if (n == 0) return 0;
  record->Flags = 0x80;
  record->PayloadType = 0x61;
  PutU16(record->SequenceNumber, TxSequence);
  PutU32(record->Timestamp, timestamp);
  PutU32(record->SSRC, SSRC);
  PutU16(record->CommandHeader, static_cast<uint16_t>(n | 0x8000 | 0x2000));
  return n + RTP_MIDI_HEADER_SIZE;
}

// ---------------------------------------------------------------------------
// Incoming payload

void CRTP_MIDI::ProcessIncomingRTP(const unsigned char* packet, size_t length) {
  TDatagramReader reader(packet, length);
  uint16_t flagsAndType = 0, sequence = 0;
  uint32_t timestamp = 0, ssrc = 0;
  uint8_t first = 0;
  if (!reader.ReadU16(&flagsAndType) || !reader.ReadU16(&sequence) ||
      !reader.ReadU32(&timestamp) || !reader.ReadU32(&ssrc) || !reader.ReadU8(&first))
    return;
  uint32_t listLength;
  bool hasFirstDelta;
  if (first & 0x80) {  // long header: B set, 12-bit LEN
    uint8_t second = 0;
    if (!reader.ReadU8(&second)) return;
    const uint16_t word = static_cast<uint16_t>((first << 8) | second);
    listLength = word & 0x0FFF;
    hasFirstDelta = (word & 0x2000) != 0;
  } else {
    listLength = first & 0x0F;
    hasFirstDelta = (first & 0x20) != 0;
  }
  // A list announced longer than what arrived is dropped whole. The J and P
  // bits are not used: a journal after the list is never read.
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
  if (lost) DropPartialMessage();
  RxSequenceKnown = true;
  RxLateDropped = false;
  RxSequence = sequence;
  if (listLength == 0) return;

  TDatagramReader list(packet + reader.Position, listLength);
  unsigned int delta = 0;
  if (hasFirstDelta && !GetDeltaTime(&list, &delta)) return;
  if (!list.AtEnd()) GenerateMIDIEvent(&list, SessionClock + delta);
  while (!list.AtEnd()) {
    if (!GetDeltaTime(&list, &delta)) return;  // a delta time cut by LEN ends the list
    if (!list.AtEnd()) GenerateMIDIEvent(&list, SessionClock + delta);
  }
}

bool CRTP_MIDI::GetDeltaTime(TDatagramReader* list, unsigned int* delta) {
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

void CRTP_MIDI::GenerateMIDIEvent(TDatagramReader* list, unsigned int timestamp) {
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

    // Data byte.
    if (ExpectSecondData) {
      RxMessage[0] = RunningStatus;
      RxMessage[2] = b;
      ExpectSecondData = false;
      sendMIDIToClient(3, timestamp);
      if (RunningStatus == 0xF2) RunningStatus = 0;
      return;
    }
    if (RunningStatus == 0) return;  // no status in force: dropped
    if ((RunningStatus >= 0x80 && RunningStatus <= 0xBF) ||
        (RunningStatus >= 0xE0 && RunningStatus <= 0xEF) || RunningStatus == 0xF2) {
      RxMessage[1] = b;
      ExpectSecondData = true;
      continue;
    }
    if (RunningStatus >= 0xC0 && RunningStatus <= 0xDF) {
      RxMessage[0] = RunningStatus;
      RxMessage[1] = b;
      sendMIDIToClient(2, timestamp);
      return;
    }
    if (RunningStatus == 0xF1 || RunningStatus == 0xF3) {
      RxMessage[0] = RunningStatus;
      RxMessage[1] = b;
      sendMIDIToClient(2, timestamp);
      RunningStatus = 0;
      return;
    }
    RunningStatus = 0;  // 0xF4, 0xF5, 0xF6, 0xF7 take no data
    return;
  }
}

void CRTP_MIDI::storeRTP_SYSEXData(unsigned char byte) {
  if (SysExBuffer) SysExBuffer[SysExLength] = byte;
  if (SysExLength < SysExBufferSize - 1) SysExLength++;
}

void CRTP_MIDI::sendRTP_SYSEXBuffer(unsigned int timestamp) {
  if (MIDICallback != nullptr && SysExBuffer) {
    MIDICallback(CallbackContext, SysExLength, SysExBuffer.get(), timestamp);
  }
}

void CRTP_MIDI::initRTP_SYSEXBuffer() {
  SysExLength = 0;
  SysExSegmentOpen = false;
  SysExActive = false;
}

void CRTP_MIDI::sendMIDIToClient(unsigned int length, unsigned int timestamp) {
  if (MIDICallback != nullptr) MIDICallback(CallbackContext, length, RxMessage, timestamp);
}
