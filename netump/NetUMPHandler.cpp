// SPDX-License-Identifier: MIT
#include "netump/NetUMPHandler.h"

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

// Copies text of 1 to maxLength bytes, and its closing zero, into field;
// leaves field alone for anything else.
void SetText(char* field, const char* text, size_t maxLength) {
  if (text == nullptr) return;
  const size_t length = strnlen(text, maxLength + 1);
  if (length == 0 || length > maxLength) return;
  memcpy(field, text, length);
  field[length] = 0;
}

}  // namespace

CNetUMPHandler::CNetUMPHandler(TNetUMPCallback callback, void* context)
    : RemoteIP(0),
      RemoteKnown(true),
      RemotePort(0),
      PeerIP(0),
      PeerPort(0),
      Socket(-1),
      History(SendToPeer, this),
      Receive(DeliverUMP, SendToPeer, this),
      NAKs(),
      RetransmitRefusal(false),
      SessionResetRefusal(false),
      Budget(),
      SentDatagrams(0),
      SentBytes(0),
      NakSecond(0),
      NaksInSecond(0),
      Challenge(),
      DigestSent(false),
      InvitationOpen(false),
      Refusal(-1),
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
  ResetFECMemory();
  StartBudget();
}

CNetUMPHandler::~CNetUMPHandler() {
  CloseSession();
  CloseSockets();
  Required.Wipe();
  Given.Wipe();
  Challenge.Clear();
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

bool CNetUMPHandler::SetRequiredCredentials(const TNetUMPCredentials& credentials) {
  return Required.Set(credentials);
}

bool CNetUMPHandler::SetCredentials(const TNetUMPCredentials& credentials) {
  return Given.Set(credentials);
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
  (void)SetReceiveBufferBytes(Socket, UDP_RECEIVE_BUFFER_BYTES);

  ConnectionLost = false;
  Now = Clock.Now();
  Watchdog.Stop();
  PingTimer.Stop();
  ReadCapped = false;
  StartBudget();
  History.RestartNumbering();
  IsInitiator = initiator;
  Transition(EVENT_INITIATE);
  Idle = false;
  return 0;
}

void CNetUMPHandler::SetPeerAddress(uint32_t address) {
  RemoteKnown = address != 0;
  RemoteIP = address;
  if (IsInitiator && SessionState != Connected) PeerIP = address;
}

// The peer's BYE Reply ends the wait; so does its own BYE (both sides closing
// at once), which is answered.
void CNetUMPHandler::ByeReplyReceived(void* context, const uint8_t* data, size_t length,
                                      uint32_t fromIP, uint16_t fromPort) {
  TBYE_WAIT* wait = static_cast<TBYE_WAIT*>(context);
  CNetUMPHandler* h = wait->Handler;
  if (!h->FromPeer(fromIP, fromPort)) return;
  const TNETUMP_SHORT_DATAGRAM reply = CNetUMPCommand::ByeReply();
  CNetUMPCommandWalk walk(data, length);
  TNETUMP_COMMAND command;
  for (CNetUMPCommandWalk::TStep step;
       (step = walk.Next(&command)) != CNetUMPCommandWalk::WALK_END;) {
    // Only the header counts here, also of a command cut short.
    if (command.Code == CMD_BYE_REPLY || command.Code == CMD_BYE) {
      if (command.Code == CMD_BYE) h->SendClosing(reply.Bytes, reply.Length);
      wait->Done = true;
      return;
    }
    if (step == CNetUMPCommandWalk::WALK_CUT) return;
  }
}

void CNetUMPHandler::SendClosing(const void* datagram, size_t length) {
  SentDatagrams++;
  SentBytes += length;
  SendDatagram(Socket, datagram, length, PeerIP, PeerPort);
}

// An Invitation still open is withdrawn with BYE 0x80, sent once: the host
// that has not answered may be gone, and the user who closes waits for
// nothing more than the datagram's leaving.
void CNetUMPHandler::CloseSession() {
  if (AwaitsReply()) {
    const bool open = InvitationOpen;
    Transition(EVENT_CLOSE);
    if (!open) return;
    const TNETUMP_SHORT_DATAGRAM cancel = CNetUMPCommand::Bye(BYE_INVITATION_CANCELLED);
    SentDatagrams++;
    SentBytes += cancel.Length;
    SayGoodbye(Socket, cancel.Bytes, cancel.Length, PeerIP, PeerPort);
    return;
  }
  if (SessionState != Connected) return;
  Transition(EVENT_CLOSE);
  const TNETUMP_SHORT_DATAGRAM bye = CNetUMPCommand::Bye(BYE_USER_TERMINATED);
  TBYE_WAIT wait = {this, false};
  uint8_t buffer[RX_BUFFER_BYTES];
  for (uint32_t attempt = 0; attempt < BYE_TRIES && Socket >= 0 && !wait.Done; attempt++) {
    SendClosing(bye.Bytes, bye.Length);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(BYE_REPLY_WAIT_MS);
    while (!wait.Done) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (WaitForDatagram(Socket, static_cast<int>(left.count())))
        ReceiveDatagrams(Socket, buffer, sizeof(buffer), MAX_DATAGRAMS_PER_RUN,
                         MAX_BYTES_PER_SOCKET_RUN, ByeReplyReceived, &wait);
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
    case Refused:
      return STATUS_REFUSED;
    default:
      return 2;
  }
}

int CNetUMPHandler::RefusalReason() const {
  return SessionState == Refused ? Refusal.load() : -1;
}

bool CNetUMPHandler::RetransmitRefused() const {
  return RetransmitRefusal && SessionState == Connected;
}

bool CNetUMPHandler::SessionResetRefused() const {
  return SessionResetRefusal && SessionState == Connected;
}

bool CNetUMPHandler::AwaitsReply() const {
  const uint32_t state = SessionState;
  return IsInitiator && (state == Inviting || state == InvitationPending);
}

bool CNetUMPHandler::Partner(uint32_t* address, uint16_t* port) const {
  if (SessionState == Connected || (AwaitsReply() && RemoteKnown)) {
    *address = PeerIP;
    *port = PeerPort;
    return true;
  }
  if (IsInitiator || !Challenge.Outstanding(Now)) return false;
  *address = Challenge.IP;
  *port = Challenge.Port;
  return true;
}

bool CNetUMPHandler::IsPartner(uint32_t ip, uint16_t port) const {
  uint32_t address = 0;
  uint16_t partnerPort = 0;
  return Partner(&address, &partnerPort) && address == ip && partnerPort == port;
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
// The state machine

// Shaped like the NetUMP state diagram of docs/architecture.md: each case
// names the states the event leaves, and the event changes nothing in any
// other state. Who may cause an event (the invited address, the peer, an
// Invitation with proper texts) is checked where the command is taken.
void CNetUMPHandler::Transition(TSESSION_EVENT event, uint32_t ip, uint16_t port) {
  const uint32_t state = SessionState;
  const bool awaits = AwaitsReply();  // Inviting, InvitationPending
  switch (event) {
    case EVENT_INITIATE:  // [*] --> Inviting (initiator), WaitingInvitation (listener)
      if (IsInitiator) {
        PeerIP = RemoteIP;
        PeerPort = RemotePort;
      }
      ForgetInvitation();
      Challenge.Clear();
      Refusal = -1;
      SessionState = IsInitiator ? Inviting : WaitingInvitation;
      Timer.Arm(Now, 1);  // Transmit invites once it runs out
      break;
    case EVENT_PENDING_TIMEOUT:  // InvitationPending --> Inviting: the host never decided
      if (state != InvitationPending) break;
      SessionState = Inviting;
      Timer.Arm(Now, 1);
      break;
    case EVENT_PENDING:  // Inviting --> InvitationPending
      if (state != Inviting) break;
      SessionState = InvitationPending;
      Timer.Arm(Now, PENDING_WAIT_MS);
      break;
    case EVENT_DIGEST_SENT:  // Inviting, InvitationPending --> Inviting: again if unanswered
      if (!awaits) break;
      SessionState = Inviting;
      DigestSent = true;
      Timer.Arm(Now, INVITATION_INTERVAL_MS);
      break;
    case EVENT_AUTHENTICATION_REQUIRED:  // Inviting, InvitationPending --> AuthenticationRequired
    case EVENT_REFUSED:                  // Inviting, InvitationPending --> Refused
      if (!awaits) break;
      if (event == EVENT_REFUSED) Refusal = static_cast<int>(ip);
      SessionState = event == EVENT_REFUSED ? Refused : AuthenticationRequired;
      ForgetInvitation();  // no Invitation until the user acts
      Timer.Stop();
      break;
    case EVENT_ACCEPTED:  // Inviting, InvitationPending --> Connected
      if (!awaits) break;
      ForgetInvitation();
      SessionState = Connected;
      PeerHeard();
      ResetFECMemory();
      OpenedThisRun = true;  // the run sends nothing more
      break;
    case EVENT_INVITED:  // WaitingInvitation --> Connected; Connected --> Connected, afresh
      if (state != WaitingInvitation && state != Connected) break;
      if (state == Connected) Restarted = true;
      PeerHeard();
      PeerIP = ip;
      PeerPort = port;
      SessionState = Connected;
      ResetFECMemory();
      break;
    case EVENT_PEER_BYE:  // Connected, and the initiator's Inviting, InvitationPending
    case EVENT_SILENCE:   // Connected --> Inviting (initiator), WaitingInvitation (listener)
      if (state != Connected && (event == EVENT_SILENCE || !awaits)) break;
      SessionState = IsInitiator ? Inviting : WaitingInvitation;
      if (IsInitiator) RestartInviting();
      if (!IsInitiator && event == EVENT_PEER_BYE) {
        PeerIP = 0;  // a listener forgets a peer that said goodbye, keeps one gone silent
        PeerPort = 0;
      }
      ConnectionLost = true;
      break;
    case EVENT_CLOSE:  // Connected, Inviting, InvitationPending --> Closed
      if (state != Connected && !awaits) break;
      ForgetInvitation();
      SessionState = Closed;
      break;
  }
}

void CNetUMPHandler::ForgetInvitation() {
  InvitationOpen = false;
  DigestSent = false;
}

void CNetUMPHandler::RestartInviting() {
  ForgetInvitation();
  History.RestartNumbering();
  Timer.Arm(Now, INVITATION_INTERVAL_MS);
  Watchdog.Stop();
  PingTimer.Stop();
}

// ---------------------------------------------------------------------------
// One run

void CNetUMPHandler::RunSession() {
  if (!StartRun()) return;
  uint8_t buffer[RX_BUFFER_BYTES];
  ReceiveDatagrams(Socket, buffer, sizeof(buffer), MAX_DATAGRAMS_PER_RUN, MAX_BYTES_PER_SOCKET_RUN,
                   DatagramReceived, this, &ReadCapped);
  FinishRun();
}

void CNetUMPHandler::DatagramReceived(void* self, const uint8_t* data, size_t length,
                                      uint32_t fromIP, uint16_t fromPort) {
  static_cast<CNetUMPHandler*>(self)->ProcessDatagram(data, length, fromIP, fromPort);
}

void CNetUMPHandler::RunSessionTick(const uint8_t* datagram, size_t length, uint32_t fromIP,
                                    uint16_t fromPort) {
  if (!StartRun()) return;
  ReadCapped = false;
  if (datagram != nullptr) ProcessDatagram(datagram, length, fromIP, fromPort);
  FinishRun();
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
bool CNetUMPHandler::StartRun() {
  if (Idle) return false;
  Now = Clock.Now();
  StartBudget();
  AdvanceTimers();
  Marks = TRX_MARKS();
  OpenedThisRun = false;
  return true;
}

void CNetUMPHandler::FinishRun() {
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
  if (Stream.QueuedWords > 0 || !TxQueue.Empty()) return Now;  // more to send: at once
  return std::min(
      {Watchdog.Deadline(), PingTimer.Deadline(), History.Deadline(), Receive.Deadline()});
}

void CNetUMPHandler::AdvanceTimers() {
  (void)Timer.Expired(Now);  // Transmit invites again once it is no longer running
  if (!Timer.Running()) Transition(EVENT_PENDING_TIMEOUT);
  if (SessionState != Connected) return;
  Receive.AdvanceTimers(Now);
  if (!Watchdog.Expired(Now)) return;
  // Nothing from the peer for WATCHDOG_MS: the connection is lost.
  SendBYECommand(BYE_TIMEOUT, PeerIP, PeerPort);
  Transition(EVENT_SILENCE);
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
  // on; what is queued from the moment it opened goes out then (NextDeadline
  // asks for that run at once).
  if (OpenedThisRun) return;
  if (state == Connected) {
    TransmitData();
    if (PingTimer.Expired(Now)) {
      PingID++;
      SendPINGCommand(PingID);
      PingTimer.Arm(Now, PING_RETRY_MS);
    }
    return;
  }
  // Not connected: queued UMPs are consumed without being sent.
  TxQueue.Clear();
  Stream.Clear();
  if (state == Inviting && !Timer.Running()) {
    SendInvitationCommand();
    Timer.Arm(Now, INVITATION_INTERVAL_MS);
  }
}

void CNetUMPHandler::TransmitData() {
  uint32_t datagram[MAX_DATAGRAM_WORDS];
  bool flush = History.TakeFlushDue(Now);
  for (uint32_t sent = 0; sent < MAX_TX_DATAGRAMS_PER_RUN; sent++) {
    // A command is numbered only when its datagram can leave in this run.
    if (Budget.Datagrams == 0 || Budget.Bytes < sizeof(datagram)) break;
    const unsigned int words = GenerateUMPCommand(datagram, flush);
    if (words == 0) break;
    flush = false;
    if (!Send(datagram, 4 * static_cast<size_t>(words), PeerIP, PeerPort)) break;
  }
}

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
  uint32_t payload[MAX_UMP_WORDS_PER_COMMAND];
  // Stream replies first (whole UMPs; at most a command's worth, the rest
  // waits for the next command), then the ring's UMPs.
  uint32_t count = Stream.Take(payload, MAX_UMP_WORDS_PER_COMMAND);
  count = TakeQueuedUMPs(payload, count);
  if (count == 0 && !flush) return 0;
  return History.BuildDatagram(payload, count, Now, out);
}

uint32_t CNetUMPHandler::TakeQueuedUMPs(uint32_t* payload, uint32_t count) {
  while (!TxQueue.Empty()) {
    const uint32_t size = UMPSize[TxQueue.At(0) >> 28];
    if (size > TxQueue.Count()) {  // only whole UMPs are queued
      TxQueue.Clear();
      break;
    }
    if (count + size > MAX_UMP_WORDS_PER_COMMAND) break;
    TxQueue.Copy(0, payload + count, size);
    count += size;
    TxQueue.Drop(size);
  }
  return count;
}

void CNetUMPHandler::ResetFECMemory() {
  History.Reset();
  Stream.Clear();
  Receive.Reset();
  RetransmitRefusal = false;
  SessionResetRefusal = false;
}

void CNetUMPHandler::SelectErrorCorrectionMode(unsigned int mode) {
  History.SetErrorCorrection(mode == ERROR_CORRECTION_ON);
}

// ---------------------------------------------------------------------------
// Commands sent

void CNetUMPHandler::StartBudget() {
  Budget = TSEND_BUDGET();
  Budget.Datagrams = MAX_SEND_DATAGRAMS_PER_RUN;
  Budget.Bytes = MAX_SEND_BYTES_PER_RUN;
  Budget.AnswerDatagrams = MAX_ANSWER_DATAGRAMS_PER_RUN;
  Budget.AnswerBytes = MAX_ANSWER_BYTES_PER_RUN;
}

bool CNetUMPHandler::Send(const void* datagram, size_t length, uint32_t ip, uint16_t port) {
  TSEND_BUDGET& b = Budget;
  if (b.Datagrams == 0 || length > b.Bytes) return false;
  if (b.Answering && (b.DatagramAnswers == 0 || b.AnswerDatagrams == 0 || length > b.AnswerBytes))
    return false;
  b.Datagrams--;
  b.Bytes -= static_cast<uint32_t>(length);
  if (b.Answering) {
    b.DatagramAnswers--;
    b.AnswerDatagrams--;
    b.AnswerBytes -= static_cast<uint32_t>(length);
  }
  SentDatagrams++;
  SentBytes += length;
  SendDatagram(Socket, datagram, length, ip, port);
  return true;
}

void CNetUMPHandler::SendTo(const TNETUMP_SHORT_DATAGRAM& datagram, uint32_t ip, uint16_t port) {
  Send(datagram.Bytes, datagram.Length, ip, port);
}

bool CNetUMPHandler::SendToPeer(void* self, const void* datagram, size_t length) {
  CNetUMPHandler* h = static_cast<CNetUMPHandler*>(self);
  return h->Send(datagram, length, h->PeerIP, h->PeerPort);
}

void CNetUMPHandler::SendInvitationText(uint8_t code, uint8_t flags, uint32_t ip, uint16_t port) {
  uint8_t buffer[INVITATION_BYTES];
  const size_t length =
      CNetUMPCommand::Invitation(code, EndpointName, ProductInstanceID, flags, buffer);
  Send(buffer, length, ip, port);
}

// The Invitation offers both methods: this side can answer either ask, and
// says so also when it has no credentials yet, so that a host asks (and the
// user sees that a secret is wanted) rather than refusing the method.
void CNetUMPHandler::SendInvitationCommand() {
  if (!RemoteKnown) return;
  SendInvitationText(CMD_INVITATION, INVITATION_CAPABILITIES, PeerIP, RemotePort);
  InvitationOpen = true;
}

void CNetUMPHandler::SendInvitationAcceptedCommand() {
  SendInvitationText(CMD_INVITATION_ACCEPTED, 0, PeerIP, PeerPort);
}

void CNetUMPHandler::SendChallenge() {
  const uint8_t code = Required.Method() == NETUMP_AUTH_USER ? CMD_INVITATION_USER_AUTH_REQUIRED
                                                             : CMD_INVITATION_AUTH_REQUIRED;
  uint8_t buffer[CHALLENGE_BYTES];
  const size_t length = CNetUMPCommand::Challenge(code, AUTH_STATE_FIRST, Challenge.Nonce,
                                                  EndpointName, ProductInstanceID, buffer);
  Send(buffer, length, Challenge.IP, Challenge.Port);
}

void CNetUMPHandler::SendDigest(const uint8_t nonce[NETUMP_NONCE_BYTES]) {
  uint8_t digest[NETUMP_DIGEST_BYTES];
  Given.Digest(nonce, digest);
  const bool user = Given.Method() == NETUMP_AUTH_USER;
  uint8_t buffer[AUTHENTICATED_INVITATION_BYTES];
  const size_t length = CNetUMPCommand::AuthenticatedInvitation(
      digest, user ? Given.UserName() : nullptr, Given.UserLength(), buffer);
  Send(buffer, length, PeerIP, PeerPort);
}

void CNetUMPHandler::SendBYECommand(unsigned char reason, unsigned int ip, unsigned short port) {
  SendTo(CNetUMPCommand::Bye(reason), ip, port);
}

void CNetUMPHandler::SendBYEReplyCommand(unsigned int ip, unsigned short port) {
  SendTo(CNetUMPCommand::ByeReply(), ip, port);
}

void CNetUMPHandler::SendPINGCommand(unsigned int id) {
  SendTo(CNetUMPCommand::Ping(id), PeerIP, PeerPort);
}

void CNetUMPHandler::SendPINGReplyCommand(unsigned int id) {
  SendTo(CNetUMPCommand::PingReply(id), PeerIP, PeerPort);
}

void CNetUMPHandler::SendNAKCommand(uint8_t reason, uint32_t header, uint32_t ip, uint16_t port) {
  const TNETUMP_SHORT_DATAGRAM nak = CNetUMPCommand::Nak(reason, header);
  if (Send(nak.Bytes, nak.Length, ip, port)) NAKs.Sent++;
}

void CNetUMPHandler::RefuseCommand(uint8_t reason, uint32_t header) {
  if (Marks.NakSent || !IsPartner(Marks.FromIP, Marks.FromPort)) return;
  if (Now - NakSecond >= 1000000) {  // a new second
    NakSecond = Now;
    NaksInSecond = 0;
  }
  if (NaksInSecond >= MAX_NAKS_PER_SECOND) return;
  NaksInSecond++;
  Marks.NakSent = true;
  SendNAKCommand(reason, header, Marks.FromIP, Marks.FromPort);
}
