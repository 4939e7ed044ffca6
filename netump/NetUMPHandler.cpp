// SPDX-License-Identifier: MIT
#include "netump/NetUMPHandler.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "platform/Platform.h"
#include "ump/UMPTranscode.h"

namespace {

static_assert((CNetUMPHandler::TX_QUEUE_WORDS & (CNetUMPHandler::TX_QUEUE_WORDS - 1)) == 0,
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

// The command-specific bytes of a command whose first one carries a reason.
constexpr uint16_t Specific(uint8_t reason) {
  return static_cast<uint16_t>(reason << 8);
}

// Words a zero-terminated text of length bytes takes, its zero included.
constexpr uint32_t TextWords(size_t length) {
  return static_cast<uint32_t>((length + 1 + 3) / 4);
}

}  // namespace

CNetUMPHandler::CNetUMPHandler(TNetUMPCallback callback, void* context)
    : RemoteIP(0),
      RemoteKnown(true),
      RemotePort(0),
      PeerIP(0),
      PeerPort(0),
      Socket(-1),
      TxSequence(0),
      ErrorCorrectionMode(ERROR_CORRECTION_ON),
      HistoryFirst(0),
      HistoryCount(0),
      HistoryWordStart(0),
      HistoryWordEnd(0),
      FlushesLeft(0),
      FlushInterval(0),
      FlushTimer(),
      StreamReplyWords(0),
      RxNextSequence(0),
      RxSequenceKnown(false),
      RxSysExHeld(true),
      RxGap(false),
      RxAfterReset(false),
      RxNewest(0),
      RxGapTries(0),
      RxGapTimer(),
      RxPeerRetransmits(false),
      RxUnansweredGaps(0),
      RxPeerIgnoresRequests(false),
      ResetTriesLeft(0),
      ResetTimer(),
      Counts(),
      Callback(callback),
      CallbackContext(context),
      MIDICallback(nullptr),
      MIDICallbackContext(nullptr),
      LocalPort(0),
      IsInitiator(true),
      Idle(true),
      SessionState(Closed),
      Watchdog(),
      PingTimer(),
      PingID(0),
      ConnectionLost(false),
      Restarted(false),
      OpenedThisRun(false),
      ReadCapped(false),
      Timer(),
      Clock(),
      Now(0),
      Marks() {
  memset(EndpointName, 0, sizeof(EndpointName));
  memset(ProductInstanceID, 0, sizeof(ProductInstanceID));
  strcpy(EndpointName, "NetUMP");
  strcpy(ProductInstanceID, "DefaultID");
  memset(History, 0, sizeof(History));
  memset(HistoryWords, 0, sizeof(HistoryWords));
  memset(StreamReply, 0, sizeof(StreamReply));
  memset(RxHeld, 0, sizeof(RxHeld));
  ResetFECMemory();
}

CNetUMPHandler::~CNetUMPHandler() {
  CloseSession();
  CloseSockets();
}

void CNetUMPHandler::SetMIDICallback(TMIDI1Callback callback, void* context) {
  MIDICallbackContext = context;
  MIDICallback = callback;
}

void CNetUMPHandler::SetCallback(TNetUMPCallback callback, void* context) {
  CallbackContext = context;
  Callback = callback;
}

void CNetUMPHandler::SetClock(TClockFunction function, void* context) {
  Clock.Function = function;
  Clock.Context = context;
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
  Idle = true;  // keeps any run out until the session is set up again
  CloseSockets();
  RemoteIP = ip;
  RemoteKnown = true;
  RemotePort = remotePort;
  LocalPort = localPort;
  if (!CreateUDPSocket(&Socket, localPort, false)) return -1;
  // A smaller buffer than asked still works; bursts then wait in less room.
  (void)SetReceiveBufferBytes(Socket, RX_SOCKET_BUFFER_BYTES);

  ConnectionLost = false;
  Now = Clock.Now();
  Watchdog.Stop();
  PingTimer.Stop();
  ReadCapped = false;
  TxSequence = 0;
  IsInitiator = initiator;
  if (initiator) {
    PeerIP = RemoteIP;
    PeerPort = RemotePort;
    SessionState = Inviting;
  } else {
    SessionState = WaitingInvitation;
  }
  Timer.Arm(Now, 1);
  Idle = false;
  return 0;
}

void CNetUMPHandler::SetPeerAddress(uint32_t address) {
  RemoteKnown = address != 0;
  RemoteIP = address;
  if (IsInitiator && SessionState != Connected) PeerIP = address;
}

void CNetUMPHandler::RestartSessionInitiator() {
  if (!IsInitiator) return;
  TxSequence = 0;
  SessionState = Inviting;
  Timer.Arm(Now, INVITATION_INTERVAL_MS);
  Watchdog.Stop();
  PingTimer.Stop();
}

// The peer's BYE Reply ends the wait; so does its own BYE (both sides closing
// at once), which is answered.
void CNetUMPHandler::ByeReplyReceived(void* context, const uint8_t* data, size_t length,
                                      uint32_t fromIP, uint16_t fromPort) {
  TBYE_WAIT* wait = static_cast<TBYE_WAIT*>(context);
  CNetUMPHandler* h = wait->Handler;
  if (!h->FromPeer(fromIP, fromPort)) return;
  const CDatagramReader rx(data, length);
  uint32_t signature = 0;
  if (!rx.U32(0, &signature) || signature != SIGNATURE) return;
  uint32_t header = 0;
  for (size_t offset = 4; rx.U32(offset, &header); offset += 4 + 4 * ((header >> 16) & 0xFF)) {
    const uint8_t code = static_cast<uint8_t>(header >> 24);
    if (code == CMD_BYE_REPLY || code == CMD_BYE) {
      if (code == CMD_BYE) h->SendBYEReplyCommand(fromIP, fromPort);
      wait->Done = true;
      return;
    }
  }
}

void CNetUMPHandler::CloseSession() {
  if (SessionState != Connected) return;
  SessionState = Closed;
  uint8_t bye[SHORT_COMMAND_BYTES];
  const size_t length = BuildShortCommand(bye, CMD_BYE, Specific(BYE_USER_TERMINATED), nullptr);
  TBYE_WAIT wait = {this, false};
  uint8_t buffer[RX_BUFFER_BYTES];
  for (uint32_t attempt = 0; attempt < BYE_TRIES && Socket >= 0 && !wait.Done; attempt++) {
    SendDatagram(Socket, bye, length, PeerIP, PeerPort);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(BYE_REPLY_WAIT_MS);
    while (!wait.Done) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (WaitForDatagram(Socket, static_cast<int>(left.count())))
        ReceiveDatagrams(Socket, buffer, sizeof(buffer), MAX_DATAGRAMS_PER_RUN, ByeReplyReceived,
                         &wait);
    }
  }
}

void CNetUMPHandler::CloseSockets() {
  CloseSocket(&Socket);
}

int CNetUMPHandler::GetSessionStatus() {
  switch (SessionState.load()) {
    case Closed:
      return 0;
    case Inviting:
    case InvitationPending:
      return 1;
    case Connected:
      return 3;
    case AuthenticationRequired:
      return STATUS_AUTHENTICATION_REQUIRED;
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

bool CNetUMPHandler::FromPeer(uint32_t ip, uint16_t port) const {
  return ip == PeerIP && port == PeerPort;
}

uint32_t CNetUMPHandler::PingSilenceMs() const {
  return IsInitiator ? PING_SILENCE_MS : PING_SILENCE_INVITED_MS;
}

void CNetUMPHandler::PeerHeard() {
  Watchdog.Arm(Now, WATCHDOG_MS);
  PingTimer.Arm(Now, PingSilenceMs());
}

// ---------------------------------------------------------------------------
// One run

void CNetUMPHandler::RunSession() {
  if (!StartTick()) return;
  uint8_t buffer[RX_BUFFER_BYTES];
  ReadCapped = ReceiveDatagrams(Socket, buffer, sizeof(buffer), MAX_DATAGRAMS_PER_RUN,
                                DatagramReceived, this) >= MAX_DATAGRAMS_PER_RUN;
  FinishTick();
}

void CNetUMPHandler::DatagramReceived(void* self, const uint8_t* data, size_t length,
                                      uint32_t fromIP, uint16_t fromPort) {
  static_cast<CNetUMPHandler*>(self)->ProcessDatagram(data, length, fromIP, fromPort);
}

void CNetUMPHandler::RunSessionTick(const uint8_t* datagram, size_t length, uint32_t fromIP,
                                    uint16_t fromPort) {
  if (!StartTick()) return;
  ReadCapped = false;
  if (datagram != nullptr) ProcessDatagram(datagram, length, fromIP, fromPort);
  FinishTick();
}

// The timers are deadlines on the clock, read once per run: a deadline that
// has passed acts once, however late the run, and then starts over from Now
// (no burst catches up on the runs that did not come). Everything a datagram
// does to the session happens in ProcessDatagram, before the next one is
// read, so that a second datagram of the same run meets the state the first
// one left (a session that an Invitation Accepted has just opened takes the
// UMP Data behind it; a peer's BYE then an Invitation from another address
// ends the session and opens a new one with that address). The transmit step
// sends what the ring holds at the end of the receive step.
bool CNetUMPHandler::StartTick() {
  if (Idle) return false;
  Now = Clock.Now();
  AdvanceTimers();
  Marks = TRX_MARKS();
  OpenedThisRun = false;
  return true;
}

void CNetUMPHandler::FinishTick() {
  Transmit();
}

uint64_t CNetUMPHandler::NextDeadline() const {
  if (Idle) return NO_DEADLINE;
  if (ReadCapped) return Now;  // datagrams may still wait: at once
  switch (SessionState.load()) {
    case Inviting:
      // Transmit invites as soon as the interval is over.
      return Timer.Running() ? Timer.Deadline() : Now;
    case InvitationPending:
      return Timer.Deadline();
    case Connected:
      break;
    default:
      return NO_DEADLINE;  // waits for a datagram
  }
  if (StreamReplyWords > 0 || !TxQueue.Empty()) return Now;  // more to send: at once
  uint64_t next = std::min(Watchdog.Deadline(), PingTimer.Deadline());
  if (FlushesLeft > 0) next = std::min(next, FlushTimer.Deadline());
  if (RxGap) next = std::min(next, RxGapTimer.Deadline());
  if (ResetTriesLeft > 0) next = std::min(next, ResetTimer.Deadline());
  return next;
}

void CNetUMPHandler::AdvanceTimers() {
  (void)Timer.Expired(Now);  // Transmit invites again once it is no longer running

  if (SessionState == InvitationPending && !Timer.Running()) {
    SessionState = Inviting;  // the host never decided: invite again
    Timer.Arm(Now, 1);
  }
  if (SessionState != Connected) return;
  AdvanceGap();
  if (ResetTriesLeft > 0 && ResetTimer.Expired(Now)) {
    if (--ResetTriesLeft > 0) {
      SendShortCommand(CMD_SESSION_RESET, 0, nullptr, PeerIP, PeerPort);
      ResetTimer.Arm(Now, SESSION_RESET_MS);
    } else {
      SessionResetReplied();  // a peer that skips Session Reset kept its numbering
    }
  }
  if (!Watchdog.Expired(Now)) return;
  // Nothing from the peer for WATCHDOG_MS: the connection is lost.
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
  const bool fromPeer = SessionState == Connected && FromPeer(fromIP, fromPort);

  // Walk the commands. One whose header or payload runs past the received
  // bytes ends the walk and is dropped (and refused as malformed); the
  // commands before it stand.
  size_t offset = 4;
  while (offset < rx.Length()) {
    uint8_t code = 0, words = 0;
    uint32_t header = 0;
    if (!rx.U32(offset, &header)) break;  // a datagram not made of words
    code = static_cast<uint8_t>(header >> 24);
    words = static_cast<uint8_t>(header >> 16);
    const size_t size = 4 + 4 * static_cast<size_t>(words);
    const CDatagramReader command = rx.Sub(offset, size);
    if (command.Length() != size) {
      SendNAKCommand(NAK_MALFORMED, header, fromIP, fromPort);
      break;
    }
    // Any command of the session's peer shows it is alive, but a NAK: a
    // peer that started over refuses what belongs to the old session.
    if (fromPeer && code != CMD_NAK && code != CMD_NAK_ALTERNATE) PeerHeard();

    switch (code) {
      case CMD_INVITATION:
        Marks.Invitation = true;
        if (HasEndpointTexts(command)) Marks.NamedInvitation = true;
        break;
      case CMD_INVITATION_AUTHENTICATED:
      case CMD_INVITATION_USER_AUTHENTICATED:
        // This side never asks for authentication.
        SendNAKCommand(NAK_NOT_EXPECTED, header, fromIP, fromPort);
        break;
      case CMD_INVITATION_ACCEPTED:
        Marks.InvitationAccepted = true;
        break;
      case CMD_INVITATION_PENDING:
        Marks.InvitationPending = true;
        break;
      case CMD_INVITATION_AUTH_REQUIRED:
      case CMD_INVITATION_USER_AUTH_REQUIRED:
        Marks.AuthenticationRequired = true;
        break;
      case CMD_PING: {
        uint32_t id = 0;
        if (command.U32(4, &id)) {
          Marks.Ping = true;
          Marks.PingIdentifier = id;
        } else {
          SendNAKCommand(NAK_MALFORMED, header, fromIP, fromPort);
        }
        break;
      }
      case CMD_PING_REPLY:
        break;  // the peer is alive (above); a reply from elsewhere is stale
      case CMD_BYE:
        Marks.Bye = true;
        break;
      case CMD_BYE_REPLY:
      case CMD_SESSION_RESET_REPLY:
        if (code == CMD_SESSION_RESET_REPLY && fromPeer && ResetTriesLeft > 0)
          SessionResetReplied();
        break;
      case CMD_NAK:
      case CMD_NAK_ALTERNATE:
        if (fromPeer) Counts.NAKsReceived++;
        break;
      case CMD_UMP_DATA:
        if (fromPeer) {
          ProcessIncomingUMP(command.Bytes(), command.Length());
        } else {
          SendNAKCommand(NAK_NOT_EXPECTED, header, fromIP, fromPort);
        }
        break;
      case CMD_RETRANSMIT_REQUEST: {
        uint16_t count = 0;
        if (!fromPeer) {
          SendNAKCommand(NAK_NOT_EXPECTED, header, fromIP, fromPort);
        } else if (!command.U16(4, &count)) {
          SendNAKCommand(NAK_MALFORMED, header, fromIP, fromPort);
        } else {
          AnswerRetransmitRequest(static_cast<uint16_t>(header), count);
        }
        break;
      }
      case CMD_RETRANSMIT_ERROR:
        if (fromPeer) {
          Counts.ErrorsReceived++;
          RxPeerRetransmits = true;
          if (RxGap) GiveUpGap(false);  // what is missing is gone: move on
        }
        break;
      case CMD_SESSION_RESET:
        if (fromPeer) {
          SessionResetReceived();
        } else {
          SendNAKCommand(NAK_NOT_EXPECTED, header, fromIP, fromPort);
        }
        break;
      default:
        SendNAKCommand(NAK_NOT_SUPPORTED, header, fromIP, fromPort);
        break;
    }
    offset += size;
  }

  if (Marks.Invitation) {
    if (IsInitiator || (SessionState == Connected && fromIP != PeerIP)) {
      // An initiator takes no Invitation; a listener with a partner takes
      // no second client.
      SendBYECommand(BYE_TOO_MANY_SESSIONS, fromIP, fromPort);
    } else if (SessionState == WaitingInvitation ||
               (SessionState == Connected && Marks.NamedInvitation)) {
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
    if (FromPeer(fromIP, fromPort)) {
      // Also a host that refuses our Invitation: we invite again later.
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

  // Last, as before a run's transmit step: an inviting initiator whose
  // invited address accepts is connected, and the run sends nothing more.
  const bool invited = SessionState == Inviting || SessionState == InvitationPending ||
                       SessionState == AuthenticationRequired;
  if (invited && fromIP == PeerIP) {
    if (Marks.InvitationAccepted) {
      SessionState = Connected;
      PeerHeard();
      ResetFECMemory();
      OpenedThisRun = true;
    } else if (Marks.AuthenticationRequired) {
      SessionState = AuthenticationRequired;  // no Invitation until the user acts
      Timer.Stop();
    } else if (Marks.InvitationPending && SessionState == Inviting) {
      SessionState = InvitationPending;
      Timer.Arm(Now, PENDING_WAIT_MS);
    }
  }
}

void CNetUMPHandler::AcceptInvitation(uint32_t fromIP, uint16_t fromPort) {
  if (SessionState == Connected) Restarted = true;
  PeerHeard();
  PeerIP = fromIP;
  PeerPort = fromPort;
  SessionState = Connected;
  SendInvitationAcceptedCommand();
  ResetFECMemory();
}

// ---------------------------------------------------------------------------
// Receive: sequence numbers, held commands, retransmission

void CNetUMPHandler::ProcessIncomingUMP(const uint8_t* command, size_t length) {
  const CDatagramReader rx(command, length);
  uint8_t words = 0;
  uint16_t sequence = 0;
  if (!rx.U8(1, &words) || !rx.U16(2, &sequence)) return;
  const CDatagramReader payload = rx.Sub(4, 4 * static_cast<size_t>(words));
  if (payload.Length() != 4 * static_cast<size_t>(words)) return;
  uint32_t data[255];
  for (uint32_t i = 0; i < words; i++) payload.U32(4 * static_cast<size_t>(i), &data[i]);

  // Any number is the first of a session (peers start at 0 or at 1, and
  // some keep counting across a Session Reset).
  if (!RxSequenceKnown) {
    RxSequenceKnown = true;
    RxNextSequence = sequence;
  }
  // Signed distance, so that the numbers wrap from 65535 to 0.
  const int16_t ahead = static_cast<int16_t>(static_cast<uint16_t>(sequence - RxNextSequence));
  if (ahead < -RX_RENUMBER_DISTANCE || ahead > RX_RENUMBER_DISTANCE) {
    // Neither a repeat nor a gap that a request could fill: the peer numbers
    // anew (it started its count over without our hearing of it). What is
    // held goes out first; the SysEx in progress is dropped.
    if (RxGap) GiveUpGap(false);
    RxSysExHeld = true;
    TakeCommand(sequence, data, words);
    return;
  }
  if (ahead < 0) {
    // A repeat of a command already taken (after a Session Reset too: a peer
    // that goes on repeats its last ones); but after a Session Reset,
    // command 0 is a peer numbering from 0 again.
    if (RxAfterReset && sequence == 0) {
      RxSysExHeld = true;
      TakeCommand(sequence, data, words);
    }
    return;
  }
  if (ahead == 0) {
    TakeCommand(sequence, data, words);
    DrainHeld(true);
    return;
  }
  // Commands before this one are missing; but after a Session Reset the
  // peer may start from any number.
  if (RxPeerIgnoresRequests || RxAfterReset) {
    // The peer does not retransmit: deliver now, with the gap.
    RxSysExHeld = true;
    RxNextSequence = sequence;
    TakeCommand(sequence, data, words);
    return;
  }
  if (!RxGap || static_cast<int16_t>(static_cast<uint16_t>(sequence - RxNewest)) > 0)
    RxNewest = sequence;
  if (!RxGap) {
    RxGap = true;
    RxGapTries = 0;
    RxGapTimer.Arm(Now, RETRANSMIT_WAIT_MS);
  }
  if (static_cast<uint32_t>(ahead) >= RX_HOLD_COMMANDS || words > MAX_UMP_WORDS_PER_COMMAND)
    return;  // beyond the hold: asked for again once the gap closes
  if (HeldCommand(sequence) != nullptr) return;
  TRX_HELD& held = RxHeld[sequence % RX_HOLD_COMMANDS];
  held.Valid = true;
  held.Sequence = sequence;
  held.Words = words;
  memcpy(held.Data, data, 4 * static_cast<size_t>(words));
}

// The held command numbered sequence, or null when it is not held.
CNetUMPHandler::TRX_HELD* CNetUMPHandler::HeldCommand(uint16_t sequence) {
  TRX_HELD& held = RxHeld[sequence % RX_HOLD_COMMANDS];
  return held.Valid && held.Sequence == sequence ? &held : nullptr;
}

// The command numbered RxNextSequence: its UMPs are delivered.
void CNetUMPHandler::TakeCommand(uint16_t sequence, const uint32_t* payload, uint32_t words) {
  RxNextSequence = static_cast<uint16_t>(sequence + 1);
  RxAfterReset = false;
  DeliverPayload(payload, words);
}

// took: a command was just taken (progress, when it fills a gap).
void CNetUMPHandler::DrainHeld(bool took) {
  bool progress = took;
  for (TRX_HELD* held; (held = HeldCommand(RxNextSequence)) != nullptr;) {
    held->Valid = false;
    TakeCommand(held->Sequence, held->Data, held->Words);
    progress = true;
  }
  if (!RxGap) return;
  if (static_cast<int16_t>(static_cast<uint16_t>(RxNewest - RxNextSequence)) < 0) {
    RxGap = false;  // everything up to the newest command is in
    Counts.GapsRepaired++;
    if (RxGapTries > 0) RxPeerRetransmits = true;
  } else if (progress && RxGapTries > 0) {
    // The peer answers: ask at once for what is still missing.
    RxPeerRetransmits = true;
    RxGapTries = 0;
    RxGapTimer.Arm(Now, 1);
  }
}

// Consecutive commands missing from RxNextSequence on (at least 1).
uint16_t CNetUMPHandler::MissingRun() {
  uint16_t run = 1;
  for (; run < RX_HOLD_COMMANDS; run++) {
    const uint16_t sequence = static_cast<uint16_t>(RxNextSequence + run);
    if (HeldCommand(sequence) != nullptr) break;
    if (static_cast<int16_t>(static_cast<uint16_t>(RxNewest - sequence)) < 0) break;
  }
  return run;
}

void CNetUMPHandler::AdvanceGap() {
  if (!RxGap || !RxGapTimer.Expired(Now)) return;
  if (RxGapTries < RETRANSMIT_TRIES) {
    RxGapTries++;
    Counts.RequestsSent++;
    const uint32_t payload = static_cast<uint32_t>(MissingRun()) << 16;
    SendShortCommand(CMD_RETRANSMIT_REQUEST, RxNextSequence, &payload, PeerIP, PeerPort);
    RxGapTimer.Arm(Now, RETRANSMIT_INTERVAL_MS);
    return;
  }
  // The peer let every request go unanswered. Twice, and it is taken for a
  // peer that skips them.
  if (!RxPeerRetransmits && ++RxUnansweredGaps >= 2) RxPeerIgnoresRequests = true;
  GiveUpGap(true);
}

// Delivers what is held in order, with the holes, and goes on after the
// newest command seen. reset: the peer is asked to start over.
void CNetUMPHandler::GiveUpGap(bool reset) {
  Counts.GapsGivenUp++;
  RxGap = false;
  RxGapTimer.Stop();
  const uint16_t end = static_cast<uint16_t>(RxNewest + 1);
  while (RxNextSequence != end) {
    TRX_HELD* held = HeldCommand(RxNextSequence);
    if (held != nullptr) {
      held->Valid = false;
      TakeCommand(held->Sequence, held->Data, held->Words);
    } else {
      RxSysExHeld = true;  // a SysEx across the hole is dropped, never spliced
      RxNextSequence++;
    }
  }
  for (TRX_HELD& held : RxHeld) held.Valid = false;
  if (reset && !RxPeerIgnoresRequests) {
    Counts.SessionResetsSent++;
    SendShortCommand(CMD_SESSION_RESET, 0, nullptr, PeerIP, PeerPort);
    ResetTriesLeft = SESSION_RESET_TRIES;
    ResetTimer.Arm(Now, SESSION_RESET_MS);
  }
}

// The peer has reset its numbering (or kept it, skipping the command): it
// goes on from where it was, or starts again at 0.
void CNetUMPHandler::SessionResetReplied() {
  ResetTriesLeft = 0;
  ResetTimer.Stop();
  RxAfterReset = true;
}

// The peer gave up commands of ours: the transmit side starts over at 0 with
// an empty history; what is held is delivered, and the peer's numbering goes
// on or starts again at 0 (it keeps repeating its last commands for error
// correction, which are not taken again).
void CNetUMPHandler::SessionResetReceived() {
  Counts.SessionResetsReceived++;
  ResetTransmit();
  if (RxGap) GiveUpGap(false);
  RxAfterReset = true;
  SendShortCommand(CMD_SESSION_RESET_REPLY, 0, nullptr, PeerIP, PeerPort);
}

void CNetUMPHandler::ResetReceive() {
  RxNextSequence = 0;
  RxSequenceKnown = false;
  RxSysExHeld = true;  // a new session may begin in the middle of a SysEx
  RxGap = false;
  RxAfterReset = false;
  RxGapTries = 0;
  RxGapTimer.Stop();
  for (TRX_HELD& held : RxHeld) held.Valid = false;
}

void CNetUMPHandler::DeliverPayload(const uint32_t* words, uint32_t count) {
  uint32_t offset = 0;
  while (offset < count) {
    unsigned int ump[4] = {0, 0, 0, 0};
    const uint32_t first = words[offset];
    const uint32_t size = UMPSize[first >> 28];
    // A UMP that runs past its command is dropped whole.
    if (offset + size > count) break;
    for (uint32_t w = 0; w < size; w++) ump[w] = words[offset + w];
    offset += size;
    const uint32_t type = first >> 28;
    if (type == UMP_MT_SYSEX7) {
      const uint32_t status = (first >> 20) & 0xF;
      if (status == UMP_SYSEX7_COMPLETE || status == UMP_SYSEX7_START) {
        RxSysExHeld = false;
      } else if ((status == UMP_SYSEX7_CONTINUE || status == UMP_SYSEX7_END) && RxSysExHeld) {
        continue;  // the rest of a SysEx whose beginning was not received
      }
    }
    if (type == UMP_MT_STREAM) {
      AnswerStreamMessage(ump);
      continue;
    }
    if (Callback != nullptr) Callback(CallbackContext, ump);
    if (MIDICallback != nullptr) MIDI1.Deliver(ump, MIDICallback, MIDICallbackContext);
  }
}

// ---------------------------------------------------------------------------
// UMP Stream messages

namespace {

constexpr uint32_t STREAM_ENDPOINT_DISCOVERY = 0x000;
constexpr uint32_t STREAM_ENDPOINT_INFO = 0x001;
constexpr uint32_t STREAM_ENDPOINT_NAME = 0x003;
constexpr uint32_t STREAM_PRODUCT_INSTANCE_ID = 0x004;
constexpr uint32_t STREAM_CONFIGURATION = 0x006;
constexpr uint32_t STREAM_FUNCTION_BLOCK_DISCOVERY = 0x010;
constexpr uint32_t STREAM_FUNCTION_BLOCK_INFO = 0x011;
constexpr uint32_t STREAM_FUNCTION_BLOCK_NAME = 0x012;
constexpr uint32_t UMP_VERSION = 0x0101;  // 1.1
// Endpoint Info word 1: static function blocks, one of them, MIDI 1.0 protocol.
constexpr uint32_t ENDPOINT_INFO_WORD1 = 0x80000000u | 1u << 24 | 1u << 8;
// Function block 0: active, sends and receives (UI hint both), MIDI 1.0,
// bidirectional; group 0, one group, no MIDI-CI, no SysEx8 streams.
constexpr uint32_t FUNCTION_BLOCK_INFO_WORD0_LOW = 0x8000u | 3u << 4 | 1u << 2 | 3u;
constexpr uint32_t FUNCTION_BLOCK_INFO_WORD1 = 0x00010000;

}  // namespace

void CNetUMPHandler::AnswerStreamMessage(const uint32_t* ump) {
  const uint32_t format = (ump[0] >> 26) & 3;
  const uint32_t status = (ump[0] >> 16) & 0x3FF;
  if (format != 0) return;
  if (status == STREAM_ENDPOINT_DISCOVERY) {
    const uint32_t filter = ump[1] & 0xFF;
    if ((filter & 0x01) != 0)
      QueueStreamReply(0xF0000000u | STREAM_ENDPOINT_INFO << 16 | UMP_VERSION, ENDPOINT_INFO_WORD1,
                       0, 0);
    if ((filter & 0x04) != 0) QueueStreamText(STREAM_ENDPOINT_NAME, 0, 0, EndpointName);
    if ((filter & 0x08) != 0) QueueStreamText(STREAM_PRODUCT_INSTANCE_ID, 0, 0, ProductInstanceID);
    if ((filter & 0x10) != 0)
      QueueStreamReply(0xF0000000u | STREAM_CONFIGURATION << 16 | 0x0100, 0, 0, 0);
  } else if (status == STREAM_FUNCTION_BLOCK_DISCOVERY) {
    const uint32_t block = (ump[0] >> 8) & 0xFF;
    const uint32_t filter = ump[0] & 0xFF;
    if (block != 0 && block != 0xFF) return;  // there is only block 0
    if ((filter & 0x01) != 0)
      QueueStreamReply(
          0xF0000000u | STREAM_FUNCTION_BLOCK_INFO << 16 | FUNCTION_BLOCK_INFO_WORD0_LOW,
          FUNCTION_BLOCK_INFO_WORD1, 0, 0);
    if ((filter & 0x02) != 0) QueueStreamText(STREAM_FUNCTION_BLOCK_NAME, 0, 1, EndpointName);
  }
  // Notifications and requests for what this endpoint does not have are
  // skipped.
}

void CNetUMPHandler::QueueStreamReply(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  if (StreamReplyWords + 4 > STREAM_REPLY_WORDS) return;
  uint32_t* out = StreamReply + StreamReplyWords;
  out[0] = w0;
  out[1] = w1;
  out[2] = w2;
  out[3] = w3;
  StreamReplyWords += 4;
}

// A text over as many UMPs as it needs: 14 bytes each (word 0 bytes 2-3,
// words 1-3), of which the first prefixBytes carry prefix (a function block
// number), the rest the text, zero-padded; format complete, or start,
// continue ... end.
void CNetUMPHandler::QueueStreamText(uint32_t status, uint32_t prefix, uint32_t prefixBytes,
                                     const char* text) {
  const size_t length = strnlen(text, MAX_ENDPOINT_NAME);
  const size_t perUMP = 14 - prefixBytes;
  const size_t count = length == 0 ? 1 : (length + perUMP - 1) / perUMP;
  for (size_t i = 0; i < count; i++) {
    uint8_t bytes[14] = {};
    for (size_t b = 0; b < prefixBytes; b++) bytes[b] = static_cast<uint8_t>(prefix);
    for (size_t b = 0; b < perUMP && i * perUMP + b < length; b++)
      bytes[prefixBytes + b] = static_cast<uint8_t>(text[i * perUMP + b]);
    const uint32_t format = count == 1 ? 0 : i == 0 ? 1 : i + 1 == count ? 3 : 2;
    uint32_t w[4];
    w[0] =
        0xF0000000u | format << 26 | status << 16 | static_cast<uint32_t>(bytes[0]) << 8 | bytes[1];
    for (size_t k = 1; k < 4; k++)
      w[k] = static_cast<uint32_t>(bytes[4 * k - 2]) << 24 |
             static_cast<uint32_t>(bytes[4 * k - 1]) << 16 |
             static_cast<uint32_t>(bytes[4 * k]) << 8 | bytes[4 * k + 1];
    QueueStreamReply(w[0], w[1], w[2], w[3]);
  }
}

// ---------------------------------------------------------------------------
// Transmit

// Sends what is queued now: datagrams built one after the other as
// GenerateUMPCommand groups the ring's UMPs into commands, until the ring is
// empty or MAX_TX_DATAGRAMS_PER_RUN have left (NextDeadline then asks for the
// next run at once). A flush that is due rides on the first of them.
void CNetUMPHandler::Transmit() {
  const uint32_t state = SessionState;
  if (state == Closed) return;
  // A session that this run's receive step opened sends from the next run
  // on; what the MIDI input thread queues from the moment it opened goes out
  // then (NextDeadline asks for that run at once).
  if (OpenedThisRun) return;

  uint32_t datagram[MAX_DATAGRAM_WORDS];
  if (state == Connected) {
    bool flush = false;
    if (FlushesLeft > 0 && FlushTimer.Expired(Now)) {
      flush = true;
      FlushesLeft--;
      FlushInterval = std::min(FlushInterval * 2, FLUSH_MAX_INTERVAL_MS);
      if (FlushesLeft > 0) FlushTimer.Arm(Now, FlushInterval);
    }
    for (uint32_t sent = 0; sent < MAX_TX_DATAGRAMS_PER_RUN; sent++) {
      const unsigned int words = GenerateUMPCommand(datagram, flush);
      if (words == 0) break;
      flush = false;
      SendDatagram(Socket, datagram, 4 * static_cast<size_t>(words), PeerIP, PeerPort);
    }
    if (PingTimer.Expired(Now)) {
      PingID++;
      SendPINGCommand(PingID);
      PingTimer.Arm(Now, PING_RETRY_MS);
    }
    return;
  }
  // Not connected: queued UMPs are consumed without being sent.
  TxQueue.Clear();
  StreamReplyWords = 0;
  if (state == Inviting && !Timer.Running()) {
    SendInvitationCommand();
    Timer.Arm(Now, INVITATION_INTERVAL_MS);
  }
}

// ---------------------------------------------------------------------------
// Transmit ring, history and error correction

bool CNetUMPHandler::SendUMPMessage(unsigned int* ump) {
  if (ump == nullptr || SessionState.load(std::memory_order_acquire) != Connected) return false;
  return TxQueue.Push(ump, UMPSize[ump[0] >> 28]);  // queued whole or not at all
}

bool CNetUMPHandler::SendUMPBlock(const uint32_t* words, uint32_t wordCount) {
  if (words == nullptr || wordCount == 0 || wordCount > TX_QUEUE_WORDS - 1) return false;
  if (SessionState.load(std::memory_order_acquire) != Connected) return false;
  for (uint32_t i = 0; i < wordCount; i += UMPSize[words[i] >> 28]) {
    if (i + UMPSize[words[i] >> 28] > wordCount) return false;  // a UMP cut short
  }
  return TxQueue.Push(words, wordCount);
}

TQueueResult CNetUMPHandler::QueueMIDI(const uint8_t* message, size_t length) {
  if (GetSessionStatus() != SESSION_STATUS_OPEN) return QUEUE_REFUSED;
  uint32_t words[CNetUMPMIDI1::MAX_MESSAGE_WORDS];
  const uint32_t count = CNetUMPMIDI1::ToUMP(message, length, words);
  if (count == 0) return QUEUE_REFUSED;  // not a message that converts
  return SendUMPBlock(words, count) ? QUEUE_QUEUED : QUEUE_NO_ROOM_YET;
}

unsigned int CNetUMPHandler::GenerateUMPCommand(unsigned int* out, bool flush) {
  uint32_t command[1 + MAX_UMP_WORDS_PER_COMMAND];
  uint32_t count = 0;

  // Stream replies first (whole UMPs; the buffer holds at most two commands'
  // worth, the rest waits for the next command).
  uint32_t taken = 0;
  while (taken < StreamReplyWords && count + 4 <= MAX_UMP_WORDS_PER_COMMAND) {
    for (uint32_t i = 0; i < 4; i++) command[1 + count++] = htonl(StreamReply[taken + i]);
    taken += 4;
  }
  if (taken > 0) {
    memmove(StreamReply, StreamReply + taken, 4 * static_cast<size_t>(StreamReplyWords - taken));
    StreamReplyWords -= taken;
  }

  while (!TxQueue.Empty()) {
    const uint32_t size = UMPSize[TxQueue.At(0) >> 28];
    if (size > TxQueue.Count()) {  // only whole UMPs are queued
      TxQueue.Clear();
      break;
    }
    if (count + size > MAX_UMP_WORDS_PER_COMMAND) break;
    for (uint32_t i = 0; i < size; i++) command[1 + count++] = htonl(TxQueue.At(i));
    TxQueue.Drop(size);
  }
  if (count == 0 && !flush) return 0;

  command[0] = htonl(static_cast<uint32_t>(CMD_UMP_DATA) << 24 | count << 16 | TxSequence);
  TxSequence++;
  AddToHistory(command, count + 1);
  if (count > 0) {  // data: the flushes start over after it
    FlushesLeft = FLUSH_COUNT;
    FlushInterval = FLUSH_FIRST_MS;
    FlushTimer.Arm(Now, FLUSH_FIRST_MS);
  }

  // The new command and, with error correction, the ones before it, oldest
  // first.
  out[0] = htonl(SIGNATURE);
  unsigned int length = 1;
  const uint32_t repeats = ErrorCorrectionMode == ERROR_CORRECTION_ON ? FEC_SLOT_COUNT : 1;
  const uint32_t first = HistoryCount > repeats ? HistoryCount - repeats : 0;
  for (uint32_t i = first; i < HistoryCount; i++) {
    const THISTORY_ENTRY& e = History[(HistoryFirst + i) % HISTORY_COMMANDS];
    for (uint32_t w = 0; w < e.Words; w++)
      out[length++] = HistoryWords[(e.Offset + w) % HISTORY_WORDS];
  }
  return length;
}

void CNetUMPHandler::AddToHistory(const uint32_t* command, uint32_t words) {
  while (HistoryCount == HISTORY_COMMANDS ||
         HistoryWordEnd - HistoryWordStart + words > HISTORY_WORDS) {
    const THISTORY_ENTRY& oldest = History[HistoryFirst % HISTORY_COMMANDS];
    HistoryWordStart = oldest.Offset + oldest.Words;
    HistoryFirst = (HistoryFirst + 1) % HISTORY_COMMANDS;
    HistoryCount--;
  }
  THISTORY_ENTRY& e = History[(HistoryFirst + HistoryCount) % HISTORY_COMMANDS];
  e.Offset = HistoryWordEnd;
  e.Words = static_cast<uint16_t>(words);
  e.Sequence = static_cast<uint16_t>(ntohl(command[0]));
  for (uint32_t w = 0; w < words; w++)
    HistoryWords[(HistoryWordEnd + w) % HISTORY_WORDS] = command[w];
  HistoryWordEnd += words;
  HistoryCount++;
}

const CNetUMPHandler::THISTORY_ENTRY* CNetUMPHandler::FindInHistory(uint16_t sequence) const {
  if (HistoryCount == 0) return nullptr;
  const uint16_t oldest = History[HistoryFirst % HISTORY_COMMANDS].Sequence;
  const uint16_t index = static_cast<uint16_t>(sequence - oldest);
  if (index >= HistoryCount) return nullptr;
  return &History[(HistoryFirst + index) % HISTORY_COMMANDS];
}

// Resends count commands (0: all up to the newest) from sequence on, with
// their own numbers, as many to a datagram as fit; Retransmit Error when the
// first of them has left the history.
void CNetUMPHandler::AnswerRetransmitRequest(uint16_t sequence, uint16_t count) {
  if (FindInHistory(sequence) == nullptr) {
    Counts.ErrorsSent++;
    const uint32_t payload = static_cast<uint32_t>(sequence) << 16;
    SendShortCommand(CMD_RETRANSMIT_ERROR, Specific(RETRANSMIT_DATA_NOT_AVAILABLE), &payload,
                     PeerIP, PeerPort);
    return;
  }
  Counts.RequestsAnswered++;
  const uint16_t oldest = History[HistoryFirst % HISTORY_COMMANDS].Sequence;
  uint32_t index = static_cast<uint16_t>(sequence - oldest);
  const uint32_t end = count == 0 || index + count > HistoryCount ? HistoryCount : index + count;
  uint32_t datagram[MAX_DATAGRAM_WORDS];
  datagram[0] = htonl(SIGNATURE);
  uint32_t length = 1;
  for (; index < end; index++) {
    const THISTORY_ENTRY& e = History[(HistoryFirst + index) % HISTORY_COMMANDS];
    if (length + e.Words > MAX_DATAGRAM_WORDS) {
      SendDatagram(Socket, datagram, 4 * static_cast<size_t>(length), PeerIP, PeerPort);
      length = 1;
    }
    for (uint32_t w = 0; w < e.Words; w++)
      datagram[length++] = HistoryWords[(e.Offset + w) % HISTORY_WORDS];
  }
  if (length > 1) SendDatagram(Socket, datagram, 4 * static_cast<size_t>(length), PeerIP, PeerPort);
}

// Numbering from 0, an empty history, no flushes due.
void CNetUMPHandler::ResetTransmit() {
  TxSequence = 0;
  HistoryFirst = 0;
  HistoryCount = 0;
  HistoryWordStart = 0;
  HistoryWordEnd = 0;
  FlushesLeft = 0;
  FlushTimer.Stop();
}

void CNetUMPHandler::ResetFECMemory() {
  ResetTransmit();
  StreamReplyWords = 0;
  RxPeerRetransmits = false;
  RxPeerIgnoresRequests = false;
  RxUnansweredGaps = 0;
  ResetTriesLeft = 0;
  ResetTimer.Stop();
  ResetReceive();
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
  out.PutU8(0);  // capabilities: no authentication
  out.PutBytes(EndpointName, nameLength);
  out.PutZeros(4 * static_cast<size_t>(nameWords) - nameLength);
  out.PutBytes(ProductInstanceID, idLength);
  out.PutZeros(4 * static_cast<size_t>(idWords) - idLength);
  SendDatagram(Socket, buffer, out.Length(), ip, port);
}

size_t CNetUMPHandler::BuildShortCommand(uint8_t* buffer, uint8_t code, uint16_t specific,
                                         const uint32_t* payload) {
  CDatagramWriter out(buffer, SHORT_COMMAND_BYTES);
  out.PutU32(SIGNATURE);
  out.PutU8(code);
  out.PutU8(payload != nullptr ? 1 : 0);
  out.PutU16(specific);
  if (payload != nullptr) out.PutU32(*payload);
  return out.Length();
}

void CNetUMPHandler::SendShortCommand(uint8_t code, uint16_t specific, const uint32_t* payload,
                                      uint32_t ip, uint16_t port) {
  uint8_t buffer[SHORT_COMMAND_BYTES];
  SendDatagram(Socket, buffer, BuildShortCommand(buffer, code, specific, payload), ip, port);
}

void CNetUMPHandler::SendInvitationCommand() {
  if (!RemoteKnown) return;
  SendInvitationText(CMD_INVITATION, PeerIP, RemotePort);
}

void CNetUMPHandler::SendInvitationAcceptedCommand() {
  SendInvitationText(CMD_INVITATION_ACCEPTED, PeerIP, PeerPort);
}

void CNetUMPHandler::SendBYECommand(unsigned char reason, unsigned int ip, unsigned short port) {
  SendShortCommand(CMD_BYE, Specific(reason), nullptr, ip, port);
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

void CNetUMPHandler::SendNAKCommand(uint8_t reason, uint32_t header, uint32_t ip, uint16_t port) {
  Counts.NAKsSent++;
  SendShortCommand(CMD_NAK, Specific(reason), &header, ip, port);
}
