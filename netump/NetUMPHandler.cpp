// SPDX-License-Identifier: MIT
#include "netump/NetUMPHandler.h"

#include <arpa/inet.h>
#include <string.h>

#include "platform/Platform.h"
#include "ump/UMPTranscode.h"

namespace {

static_assert((CNetUMPHandler::TX_QUEUE_WORDS & CNetUMPHandler::TX_MASK) == 0,
              "ring size is a power of two");
static_assert(CNetUMPHandler::RX_BUFFER_BYTES >= 4 * CNetUMPHandler::MAX_DATAGRAM_WORDS &&
                  CNetUMPHandler::RX_BUFFER_BYTES >= 1400,
              "a received datagram of our own or of a peer keeping to 1400 bytes is never cut");

// A text field of an Invitation: characters up to the first zero byte, then
// zero bytes to the end of its words (a text that fills its words has no
// zero). Endpoint names are UTF-8, identifiers ASCII; neither has control
// characters.
bool IsPaddedText(const CDatagramReader& text, bool utf8) {
  size_t i = 0;
  uint8_t b = 0;
  while (text.U8(i, &b) && b != 0) {
    size_t follow = 0;  // continuation bytes of a UTF-8 sequence
    if (utf8 && b >= 0xC2 && b <= 0xDF) {
      follow = 1;
    } else if (utf8 && b >= 0xE0 && b <= 0xEF) {
      follow = 2;
    } else if (utf8 && b >= 0xF0 && b <= 0xF4) {
      follow = 3;
    } else if (b < 0x20 || b > 0x7E) {
      return false;
    }
    i++;
    for (; follow > 0; follow--, i++) {
      if (!text.U8(i, &b) || (b & 0xC0) != 0x80) return false;
    }
  }
  for (; i < text.Length(); i++) {
    if (!text.U8(i, &b) || b != 0) return false;
  }
  return true;
}

// true when an Invitation command (header included) looks like one a peer
// writes: an endpoint name of at least one character in its announced words,
// then a product instance identifier (possibly empty) in the words left, both
// padded as above, and nothing in byte 3 but the two capability bits that
// some peers set there.
bool HasEndpointTexts(const CDatagramReader& command) {
  uint8_t words = 0, nameWords = 0, capabilities = 0, first = 0;
  if (!command.U8(1, &words) || !command.U8(2, &nameWords) || !command.U8(3, &capabilities))
    return false;
  if (nameWords == 0 || nameWords > words ||
      (capabilities & ~CNetUMPHandler::INVITATION_CAPABILITIES) != 0)
    return false;
  if (command.Length() != 4 + 4 * static_cast<size_t>(words)) return false;
  const CDatagramReader name = command.Sub(4, 4 * static_cast<size_t>(nameWords));
  const CDatagramReader id = command.Sub(4 + 4 * static_cast<size_t>(nameWords),
                                         4 * static_cast<size_t>(words - nameWords));
  return name.U8(0, &first) && first != 0 && IsPaddedText(name, true) && IsPaddedText(id, false);
}

// Copies text of 1 to maxLength bytes, and its closing zero, into field;
// leaves field alone for anything else.
void SetText(char* field, const char* text, size_t maxLength) {
  if (text == nullptr) return;
  const size_t length = strnlen(text, maxLength + 1);
  if (length == 0 || length > maxLength) return;
  memcpy(field, text, length);
  field[length] = 0;
}

// Words a zero-terminated text of length bytes takes, its zero included.
constexpr uint32_t TextWords(size_t length) {
  return static_cast<uint32_t>((length + 1 + 3) / 4);
}

}  // namespace

CNetUMPHandler::CNetUMPHandler(TNetUMPCallback callback, void* context)
    : RemoteIP(0),
      RemotePort(0),
      PeerIP(0),
      PeerPort(0),
      Socket(-1),
      TxReadIndex(0),
      TxWriteIndex(0),
      TxSequence(0),
      FECWriteIndex(0),
      ErrorCorrectionMode(ERROR_CORRECTION_ON),
      RxNextSequence(0),
      RxSequenceKnown(false),
      RxSysExHeld(true),
      Callback(callback),
      CallbackContext(context),
      LocalPort(0),
      IsInitiator(true),
      Idle(true),
      SessionState(Closed),
      Watchdog(WATCHDOG_TICKS),
      PingTicks(0),
      PingID(0),
      ConnectionLost(false),
      Restarted(false),
      OpenedThisTick(false),
      Timer(),
      Marks() {
  memset(EndpointName, 0, sizeof(EndpointName));
  memset(ProductInstanceID, 0, sizeof(ProductInstanceID));
  strcpy(EndpointName, "NetUMP");
  strcpy(ProductInstanceID, "DefaultID");
  memset(TxQueue, 0, sizeof(TxQueue));
  memset(FECSlots, 0, sizeof(FECSlots));
  ResetFECMemory();
}

CNetUMPHandler::~CNetUMPHandler() {
  CloseSession();
  CloseSockets();
}

void CNetUMPHandler::SetCallback(TNetUMPCallback callback, void* context) {
  CallbackContext = context;
  Callback = callback;
}

void CNetUMPHandler::SetEndpointName(char* name) {
  SetText(EndpointName, name, MAX_ENDPOINT_NAME);
}

void CNetUMPHandler::SetProductInstanceID(char* id) {
  SetText(ProductInstanceID, id, MAX_PRODUCT_INSTANCE_ID);
}

// ---------------------------------------------------------------------------
// Session control

int CNetUMPHandler::InitiateSession(unsigned int ip, unsigned short remotePort,
                                    unsigned short localPort, bool initiator) {
  Idle = true;  // keeps any tick out until the session is set up again
  CloseSockets();
  RemoteIP = ip;
  RemotePort = remotePort;
  LocalPort = localPort;
  if (!CreateUDPSocket(&Socket, localPort, false)) return -1;
  // A smaller buffer than asked still works; bursts then wait in less room.
  (void)SetReceiveBufferBytes(Socket, RX_SOCKET_BUFFER_BYTES);

  ConnectionLost = false;
  Watchdog = WATCHDOG_TICKS;
  TxSequence = 0;
  PingTicks = 0;
  IsInitiator = initiator;
  if (initiator) {
    PeerIP = RemoteIP;
    PeerPort = RemotePort;
    SessionState = Inviting;
  } else {
    SessionState = WaitingInvitation;
  }
  Timer.Arm(1);
  Idle = false;
  return 0;
}

void CNetUMPHandler::RestartSessionInitiator() {
  if (!IsInitiator) return;
  TxSequence = 0;
  SessionState = Inviting;
  Timer.Arm(INVITATION_INTERVAL_TICKS);
  Watchdog = WATCHDOG_TICKS;
}

void CNetUMPHandler::CloseSession() {
  if (SessionState != Connected) return;
  SessionState = Closed;
  uint8_t bye[SHORT_COMMAND_BYTES];
  SayGoodbye(Socket, bye, BuildShortCommand(bye, CMD_BYE, BYE_USER_TERMINATED, nullptr), PeerIP,
             PeerPort);
}

void CNetUMPHandler::CloseSockets() {
  CloseSocket(&Socket);
}

int CNetUMPHandler::GetSessionStatus() {
  switch (SessionState.load()) {
    case Closed:
      return 0;
    case Inviting:
      return 1;
    case Connected:
      return 3;
    default:
      return 2;
  }
}

bool CNetUMPHandler::ReadAndResetConnectionLost() {
  return ConnectionLost.exchange(false);
}

bool CNetUMPHandler::ReadAndResetRestarted() {
  const bool restarted = Restarted;
  Restarted = false;
  return restarted;
}

// ---------------------------------------------------------------------------
// One tick

void CNetUMPHandler::RunSession() {
  if (!StartTick()) return;
  uint8_t buffer[RX_BUFFER_BYTES];
  ReceiveDatagrams(Socket, buffer, sizeof(buffer), MAX_DATAGRAMS_PER_TICK, DatagramReceived, this);
  FinishTick();
}

void CNetUMPHandler::DatagramReceived(void* self, const uint8_t* data, size_t length,
                                      uint32_t fromIP, uint16_t fromPort) {
  static_cast<CNetUMPHandler*>(self)->ProcessDatagram(data, length, fromIP, fromPort);
}

void CNetUMPHandler::RunSessionTick(const uint8_t* datagram, size_t length, uint32_t fromIP,
                                    uint16_t fromPort) {
  if (!StartTick()) return;
  if (datagram != nullptr) ProcessDatagram(datagram, length, fromIP, fromPort);
  FinishTick();
}

// The timers count time, not datagrams: they advance once per tick, however
// many datagrams the tick brings. Everything a datagram does to the session
// happens in ProcessDatagram, before the next one is read, so that a second
// datagram of the same tick meets the state the first one left (a session
// that an Invitation Accepted has just opened takes the UMP Data behind it;
// a peer's BYE then an Invitation from another address ends the session and
// opens a new one with that address). Transmitting once per tick sends what
// the ring holds at the end of the receive step; sending more often would
// change how the ring's UMPs are grouped into commands, not the session.
bool CNetUMPHandler::StartTick() {
  if (Idle) return false;
  AdvanceTimers();
  Marks = TRX_MARKS();
  OpenedThisTick = false;
  return true;
}

void CNetUMPHandler::FinishTick() {
  Transmit();
}

void CNetUMPHandler::AdvanceTimers() {
  Timer.Tick();  // Transmit invites again once it is no longer running

  if (SessionState != Connected) return;
  if (Watchdog > 0) Watchdog--;
  if (Watchdog != 0) return;
  // Nothing from the peer for WATCHDOG_TICKS: the connection is lost.
  ConnectionLost = true;
  SendBYECommand(BYE_TIMEOUT, PeerIP, PeerPort);
  if (IsInitiator) {
    SessionState = Closed;
    RestartSessionInitiator();
  } else {
    SessionState = WaitingInvitation;  // the peer's address is kept
  }
}

void CNetUMPHandler::ProcessDatagram(const uint8_t* datagram, size_t length, uint32_t fromIP,
                                     uint16_t fromPort) {
  Marks = TRX_MARKS();
  Marks.FromIP = fromIP;
  Marks.FromPort = fromPort;

  const CDatagramReader rx(datagram, length);
  uint32_t signature = 0;
  if (!rx.U32(0, &signature) || signature != SIGNATURE) return;

  // Walk the commands. One whose header or payload runs past the received
  // bytes ends the walk and is dropped; the commands before it stand.
  size_t offset = 4;
  while (offset < rx.Length()) {
    uint8_t code = 0, words = 0;
    if (!rx.U8(offset, &code) || !rx.U8(offset + 1, &words) || !rx.Has(offset, 4)) break;
    const size_t size = 4 + 4 * static_cast<size_t>(words);
    const CDatagramReader command = rx.Sub(offset, size);
    if (command.Length() != size) break;

    switch (code) {
      case CMD_INVITATION:
        Marks.Invitation = true;
        if (HasEndpointTexts(command)) Marks.NamedInvitation = true;
        break;
      case CMD_INVITATION_ACCEPTED:
        Marks.InvitationAccepted = true;
        break;
      case CMD_PING: {
        uint32_t id = 0;
        if (command.U32(4, &id)) {  // a PING without its identifier is not answered
          Marks.Ping = true;
          Marks.PingIdentifier = id;
        }
        break;
      }
      case CMD_PING_REPLY:
        if (SessionState == Connected && fromIP == PeerIP) Watchdog = WATCHDOG_TICKS;
        break;
      case CMD_BYE:
        Marks.Bye = true;
        break;
      case CMD_UMP_DATA:
        if (fromIP == PeerIP && fromPort == PeerPort && SessionState == Connected) {
          Watchdog = WATCHDOG_TICKS;
          ProcessIncomingUMP(command.Bytes(), command.Length());
        }
        break;
      default:  // Session Reset and its reply, and unknown codes
        break;
    }
    offset += size;
  }

  if (Marks.Invitation) {
    if (IsInitiator) {
      SendBYECommand(BYE_INVITATION_REFUSED, fromIP, fromPort);
    } else if (SessionState == WaitingInvitation ||
               (SessionState == Connected && fromIP == PeerIP && Marks.NamedInvitation)) {
      // The first Invitation is taken from any address. Once connected, our
      // peer inviting again has started over (restarted, or it lost the
      // session without our hearing its BYE): whatever port it uses now, the
      // old session is over and a new one begins. Only an Invitation with
      // proper texts ends a working session: stray bytes from another
      // program on the peer's host must not.
      AcceptInvitation(fromIP, fromPort);
    }
  }

  if (Marks.Ping) {
    // Only the peer of an open session is answered. A side that is inviting
    // again (or, restarted, waits for an invitation) must not feed the
    // watchdog of a session that the peer still holds with it: the peer's
    // watchdog then ends that session and the two start a new one.
    if (SessionState == Connected && fromIP == PeerIP && fromPort == PeerPort)
      SendPINGReplyCommand(Marks.PingIdentifier);
  }

  if (Marks.Bye) {
    if (fromIP == PeerIP && fromPort == PeerPort) {
      SendBYEReplyCommand(PeerIP, PeerPort);
      if (IsInitiator) {
        SessionState = Closed;
        RestartSessionInitiator();
      } else {
        SessionState = WaitingInvitation;
        PeerIP = 0;
        PeerPort = 0;
      }
      ConnectionLost = true;
    } else {
      SendBYEReplyCommand(fromIP, fromPort);
    }
  }

  // Last, as before a tick's transmit step: an inviting initiator whose
  // invited address accepts is connected, and the tick sends nothing more.
  if (Marks.InvitationAccepted && SessionState == Inviting && fromIP == PeerIP) {
    SessionState = Connected;
    ResetFECMemory();
    OpenedThisTick = true;
  }
}

void CNetUMPHandler::AcceptInvitation(uint32_t fromIP, uint16_t fromPort) {
  if (SessionState == Connected) Restarted = true;
  Watchdog = WATCHDOG_TICKS;
  PeerIP = fromIP;
  PeerPort = fromPort;
  SessionState = Connected;
  SendInvitationAcceptedCommand();
  ResetFECMemory();
}

void CNetUMPHandler::ProcessIncomingUMP(const uint8_t* command, size_t length) {
  const CDatagramReader rx(command, length);
  uint8_t words = 0;
  uint16_t sequence = 0;
  if (!rx.U8(1, &words) || !rx.U16(2, &sequence)) return;
  const CDatagramReader payload = rx.Sub(4, 4 * static_cast<size_t>(words));
  if (payload.Length() != 4 * static_cast<size_t>(words)) return;

  // Error correction repeats every command in the datagrams that follow it.
  for (uint32_t i = 0; i < FEC_SLOT_COUNT; i++)
    if (RxHistory[i] == sequence) return;
  for (uint32_t i = 0; i + 1 < FEC_SLOT_COUNT; i++) RxHistory[i] = RxHistory[i + 1];
  RxHistory[FEC_SLOT_COUNT - 1] = sequence;

  // Any other number than the one after the last command taken means that
  // commands were lost for good (or came out of order): a SysEx in progress
  // cannot be completed. The counter wraps from 65535 to 0 like the sender's.
  if (RxSequenceKnown && sequence != RxNextSequence) RxSysExHeld = true;
  RxSequenceKnown = true;
  RxNextSequence = static_cast<uint16_t>(sequence + 1);

  size_t offset = 0;
  while (offset < payload.Length()) {
    unsigned int ump[4] = {0, 0, 0, 0};
    uint32_t first = 0;
    payload.U32(offset, &first);
    const uint32_t size = UMPSize[first >> 28];
    // A UMP that runs past its command is dropped whole.
    if (!payload.Has(offset, 4 * static_cast<size_t>(size))) break;
    for (uint32_t w = 0; w < size; w++) {
      uint32_t word = 0;
      payload.U32(offset + 4 * static_cast<size_t>(w), &word);
      ump[w] = word;
    }
    offset += 4 * static_cast<size_t>(size);
    if (first >> 28 == UMP_MT_SYSEX7) {
      const uint32_t status = (first >> 20) & 0xF;
      if (status == UMP_SYSEX7_COMPLETE || status == UMP_SYSEX7_START) {
        RxSysExHeld = false;
      } else if ((status == UMP_SYSEX7_CONTINUE || status == UMP_SYSEX7_END) && RxSysExHeld) {
        continue;  // the rest of a SysEx whose beginning was not received
      }
    }
    if (Callback != nullptr) Callback(CallbackContext, ump);
  }
}

void CNetUMPHandler::Transmit() {
  const uint32_t state = SessionState;
  if (state == Closed) return;
  // A session that this tick's receive step opened sends from the next tick
  // on; what the MIDI input thread queues from the moment it opened goes out
  // then.
  if (OpenedThisTick) return;

  uint32_t datagram[MAX_DATAGRAM_WORDS];
  const unsigned int words = GenerateUMPCommand(datagram);

  if (state == Connected) {
    if (words > 0) SendDatagram(Socket, datagram, 4 * static_cast<size_t>(words), PeerIP, PeerPort);
    if (++PingTicks > PING_PERIOD_TICKS) {
      PingTicks = 0;
      PingID++;
      SendPINGCommand(PingID);
    }
  } else if (state == Inviting) {
    if (!Timer.Running()) {
      SendInvitationCommand();
      Timer.Arm(INVITATION_INTERVAL_TICKS);
    }
  }
  // WaitingInvitation: queued UMPs are consumed without being sent.
}

// ---------------------------------------------------------------------------
// Transmit ring and error correction

bool CNetUMPHandler::SendUMPMessage(unsigned int* ump) {
  if (ump == nullptr || SessionState.load(std::memory_order_acquire) != Connected) return false;
  const uint32_t size = UMPSize[ump[0] >> 28];
  const uint32_t write = TxWriteIndex.load(std::memory_order_relaxed);
  const uint32_t read = TxReadIndex.load(std::memory_order_acquire);
  const uint32_t used = (write - read) & TX_MASK;
  if (used + size > TX_QUEUE_WORDS - 1) return false;  // queued whole or not at all
  for (uint32_t i = 0; i < size; i++) TxQueue[(write + i) & TX_MASK] = ump[i];
  TxWriteIndex.store((write + size) & TX_MASK, std::memory_order_release);
  return true;
}

bool CNetUMPHandler::SendUMPBlock(const uint32_t* words, uint32_t wordCount) {
  if (words == nullptr || wordCount == 0 || wordCount > TX_QUEUE_WORDS - 1) return false;
  if (SessionState.load(std::memory_order_acquire) != Connected) return false;
  for (uint32_t i = 0; i < wordCount; i += UMPSize[words[i] >> 28]) {
    if (i + UMPSize[words[i] >> 28] > wordCount) return false;  // a UMP cut short
  }
  const uint32_t write = TxWriteIndex.load(std::memory_order_relaxed);
  const uint32_t read = TxReadIndex.load(std::memory_order_acquire);
  const uint32_t used = (write - read) & TX_MASK;
  if (wordCount > TX_QUEUE_WORDS - 1 - used) return false;
  for (uint32_t i = 0; i < wordCount; i++) TxQueue[(write + i) & TX_MASK] = words[i];
  TxWriteIndex.store((write + wordCount) & TX_MASK, std::memory_order_release);
  return true;
}

unsigned int CNetUMPHandler::GenerateUMPCommand(unsigned int* out) {
  const uint32_t write = TxWriteIndex.load(std::memory_order_acquire);
  uint32_t read = TxReadIndex.load(std::memory_order_relaxed);
  if (read == write) return 0;

  uint32_t command[1 + MAX_UMP_WORDS_PER_COMMAND];
  uint32_t count = 0;
  while (read != write) {
    const uint32_t available = (write - read) & TX_MASK;
    const uint32_t size = UMPSize[TxQueue[read] >> 28];
    if (size > available) {  // the producer publishes whole UMPs only
      read = write;
      break;
    }
    if (count + size > MAX_UMP_WORDS_PER_COMMAND) break;
    for (uint32_t i = 0; i < size; i++) {
      command[1 + count++] = htonl(TxQueue[read]);
      read = (read + 1) & TX_MASK;
    }
  }
  TxReadIndex.store(read, std::memory_order_release);
  if (count == 0) return 0;

  command[0] = htonl(static_cast<uint32_t>(CMD_UMP_DATA) << 24 | count << 16 | TxSequence);
  TxSequence++;
  out[0] = htonl(SIGNATURE);

  if (ErrorCorrectionMode != ERROR_CORRECTION_ON) {
    memcpy(out + 1, command, 4 * static_cast<size_t>(count + 1));
    return count + 2;
  }

  TFEC_SLOT& slot = FECSlots[FECWriteIndex];
  memcpy(slot.Words, command, 4 * static_cast<size_t>(count + 1));
  slot.Length = count + 1;
  slot.Valid = true;
  FECWriteIndex = (FECWriteIndex + 1) % FEC_SLOT_COUNT;
  unsigned int length = 1;
  for (uint32_t i = 0; i < FEC_SLOT_COUNT; i++) {  // oldest first, the new one last
    const TFEC_SLOT& s = FECSlots[(FECWriteIndex + i) % FEC_SLOT_COUNT];
    if (!s.Valid) continue;
    memcpy(out + length, s.Words, 4 * static_cast<size_t>(s.Length));
    length += s.Length;
  }
  return length;
}

void CNetUMPHandler::ResetFECMemory() {
  TxSequence = 0;
  FECWriteIndex = 0;
  for (TFEC_SLOT& slot : FECSlots) {
    slot.Valid = false;
    slot.Length = 0;
  }
  // The filter starts full of 65535, which is also a sequence number: a
  // peer whose first UMP Data command is numbered 65535 has that command
  // taken for a repeat, in its own datagram and in the four that repeat it,
  // so its UMPs are never delivered. The command numbered 0 after it counts
  // as the first of the session (no gap), and 65535 leaves the filter five
  // commands later. This handler numbers a session from 0.
  for (uint16_t& entry : RxHistory) entry = RX_HISTORY_START;
  RxNextSequence = 0;
  RxSequenceKnown = false;
  RxSysExHeld = true;  // a new session may begin in the middle of a SysEx
}

void CNetUMPHandler::SelectErrorCorrectionMode(unsigned int mode) {
  ErrorCorrectionMode = mode;
}

// ---------------------------------------------------------------------------
// Session commands

void CNetUMPHandler::SendInvitationText(uint8_t code, uint32_t ip, uint16_t port) {
  uint8_t buffer[8 + 4 * (TextWords(MAX_ENDPOINT_NAME) + TextWords(MAX_PRODUCT_INSTANCE_ID))];
  const size_t nameLength = strnlen(EndpointName, MAX_ENDPOINT_NAME);
  const size_t idLength = strnlen(ProductInstanceID, MAX_PRODUCT_INSTANCE_ID);
  const uint32_t nameWords = TextWords(nameLength);
  const uint32_t idWords = TextWords(idLength);
  CDatagramWriter out(buffer, sizeof(buffer));
  out.PutU32(SIGNATURE);
  out.PutU8(code);
  out.PutU8(static_cast<uint8_t>(nameWords + idWords));
  out.PutU8(static_cast<uint8_t>(nameWords));
  out.PutU8(0);
  out.PutBytes(EndpointName, nameLength);
  out.PutZeros(4 * static_cast<size_t>(nameWords) - nameLength);
  out.PutBytes(ProductInstanceID, idLength);
  out.PutZeros(4 * static_cast<size_t>(idWords) - idLength);
  SendDatagram(Socket, buffer, out.Length(), ip, port);
}

size_t CNetUMPHandler::BuildShortCommand(uint8_t* buffer, uint8_t code, uint8_t byteA,
                                         const uint32_t* payload) {
  CDatagramWriter out(buffer, SHORT_COMMAND_BYTES);
  out.PutU32(SIGNATURE);
  out.PutU8(code);
  out.PutU8(payload != nullptr ? 1 : 0);
  out.PutU8(byteA);
  out.PutU8(0);
  if (payload != nullptr) out.PutU32(*payload);
  return out.Length();
}

void CNetUMPHandler::SendShortCommand(uint8_t code, uint8_t byteA, const uint32_t* payload,
                                      uint32_t ip, uint16_t port) {
  uint8_t buffer[SHORT_COMMAND_BYTES];
  SendDatagram(Socket, buffer, BuildShortCommand(buffer, code, byteA, payload), ip, port);
}

void CNetUMPHandler::SendInvitationCommand() {
  SendInvitationText(CMD_INVITATION, PeerIP, RemotePort);
}

void CNetUMPHandler::SendInvitationAcceptedCommand() {
  SendInvitationText(CMD_INVITATION_ACCEPTED, PeerIP, PeerPort);
}

void CNetUMPHandler::SendBYECommand(unsigned char reason, unsigned int ip, unsigned short port) {
  SendShortCommand(CMD_BYE, reason, nullptr, ip, port);
}

void CNetUMPHandler::SendBYEReplyCommand(unsigned int ip, unsigned short port) {
  SendShortCommand(CMD_BYE_REPLY, 0, nullptr, ip, port);
}

void CNetUMPHandler::SendPINGCommand(unsigned int id) {
  const uint32_t payload = id;
  SendShortCommand(CMD_PING, 0, &payload, PeerIP, PeerPort);
}

void CNetUMPHandler::SendPINGReplyCommand(unsigned int id) {
  const uint32_t payload = id;
  SendShortCommand(CMD_PING_REPLY, 0, &payload, PeerIP, PeerPort);
}
