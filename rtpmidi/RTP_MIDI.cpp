// SPDX-License-Identifier: MIT
// RTP-MIDI session handler: the session's states and the transitions of each
// role, the run, the reports, and the operations that hand over to the
// pieces (commands, clock synchronisation, list encoder and decoder,
// packets and journal).
#include "rtpmidi/RTP_MIDI.h"

#include <string.h>

#include "rtpmidi/RtpRandom.h"

// ---------------------------------------------------------------------------
// Construction, set-up and queries

CRTP_MIDI::CRTP_MIDI(unsigned int sysexBufferSize, TRTPMIDICallback callback, void* context)
    : Decoder(sysexBufferSize, nullptr, nullptr),
      Packets(&Encoder, &Decoder),
      SessionClosed(true),
      SessionState(RTP_STATE_CLOSED),
      IsInitiator(true),
      InvitationCount(0),
      Clock(),
      Now(0),
      ClockOrigin(0),
      Timer(),
      TimerExpired(false),
      SessionClock(0),
      ReadCapped(false),
      Marks(),
      ConnectionLost(false),
      ClosedByPeer(false),
      RefusedByPeer(false) {
  Packets.SetOutput(callback, context);
  memset(&TxMessage, 0, sizeof(TxMessage));
  ClockOrigin = Clock.Now();
  Now = ClockOrigin;
}

CRTP_MIDI::~CRTP_MIDI() {
  CloseSession();
  CloseSockets();
}

void CRTP_MIDI::setSessionName(char* name) {
  (void)Commands.SetName(name);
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
  Commands.TargetIP = remoteAddress;
  Commands.TargetKnown = true;
  Commands.PartnerControlPort = remoteControlPort;
  Commands.PartnerDataPort = remoteDataPort;
  Commands.InitiatorToken = DrawRtpIdentifier();
  Commands.SSRC = DrawRtpIdentifier();
  Packets.Begin(DrawRtpFirstSequence());
  ClockSync.ResetPeriods();
  const int result = Commands.OpenSockets(localControlPort, localDataPort);
  if (result != 0) return result;

  ConnectionLost = false;
  InvitationCount = 0;
  ClockSync.Restart();
  Packets.Restart();
  IsInitiator = initiator;
  Now = Clock.Now();
  On(RTP_EVENT_START);
  SessionClosed = false;
  return 0;
}

void CRTP_MIDI::SetPeerAddress(uint32_t address) {
  Commands.TargetKnown = address != 0;
  Commands.TargetIP = address;
  const uint32_t state = SessionState;
  if (IsInitiator && (state == RTP_STATE_INVITE_CONTROL || state == RTP_STATE_INVITE_DATA ||
                      state == RTP_STATE_CLOSED))
    Commands.PartnerIP = address;
}

void CRTP_MIDI::CloseSession() {
  if (SessionClosed) return;
  On(RTP_EVENT_CLOSE);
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
  return ClockSync.RoundTrip();
}

bool CRTP_MIDI::Partner(uint32_t* address, uint16_t* port) const {
  switch (SessionState.load(std::memory_order_relaxed)) {
    case RTP_STATE_CLOSED:
    case RTP_STATE_INVITE_CONTROL:
    case RTP_STATE_WAIT_INVITATION:
      return false;
    default:
      if (Commands.PartnerIP == 0) return false;
      *address = Commands.PartnerIP;
      *port = Commands.PartnerControlPort;
      return true;
  }
}

bool CRTP_MIDI::IsJournalWithheld() const {
  return Packets.JournalWithheld.load(std::memory_order_relaxed) &&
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
// The transitions, role by role (the RTP-MIDI state diagram in
// docs/architecture.md). Each comment names the states a case moves between.

void CRTP_MIDI::On(TRTPSessionEvent event, const TRtpCommandIn* in) {
  if (IsInitiator) {
    Initiator(event);
  } else {
    Listener(event, in);
  }
}

void CRTP_MIDI::Initiator(TRTPSessionEvent event) {
  switch (event) {
    case RTP_EVENT_START:  // -> 2
      Commands.PartnerIP = Commands.TargetIP;
      Commands.PartnerSSRCKnown = false;
      Enter(RTP_STATE_INVITE_CONTROL, 1);
      return;
    case RTP_EVENT_RUN_END:  // 2 -> 3 -> 5 -> 6, or back to 2
      InitiatorRunEnd();
      return;
    case RTP_EVENT_SYNC_ANSWERED:  // 6 -> 8
      if (SessionState == RTP_STATE_SYNC_WAIT) EnterOpenState();
      return;
    case RTP_EVENT_SYNC_COMPLETED:  // any -> 8
      EnterOpenState();
      return;
    case RTP_EVENT_SYNC_LOST:  // 8 -> 2, the loss reported
      ConnectionLost = true;
      RestartSession();
      return;
    case RTP_EVENT_BYE:  // any -> 0
      PartnerLeft(RTP_STATE_CLOSED);
      return;
    case RTP_EVENT_REFUSED:  // any -> 0
      PartnerRefused(RTP_STATE_CLOSED);
      return;
    case RTP_EVENT_CLOSE:  // any -> 0, "BY" to the partner
      Close();
      return;
    default:
      // RUN_START: the initiator reads its timer at the end of the run.
      // "IN" on either port: an initiator never answers an invitation, and
      // keeps its state and timer (it never waits for one).
      return;
  }
}

// The initiator's steps towards an open session, one per run, after the
// run's datagrams: the partner's "OK" on the port invited, or the session
// timer. None of them opens the session (the clock exchange does): a run
// that takes one sends no MIDI.
void CRTP_MIDI::InitiatorRunEnd() {
  switch (SessionState) {
    case RTP_STATE_INVITE_CONTROL:  // 2 -> 3
      ClockSync.ResetPeriods();
      if (Marks.ControlOK) {
        Commands.KnowPartnerSSRC(Marks.AcceptedSSRC);
        Enter(RTP_STATE_INVITE_DATA, RTP_FIRST_DATA_INVITATION_MS);
        SendInvitation(false);
      } else if (TimedOut()) {
        InviteAgain(true);
      }
      return;
    case RTP_STATE_INVITE_DATA:  // 3 -> 5, or 3 -> 2 after too many invitations
      if (Marks.DataOK) {
        // The clock exchange starts at the next run, 1 ms later at most.
        Enter(RTP_STATE_SYNC_START, 1);
      } else if (TimedOut()) {
        if (InvitationCount > RTP_MAX_TIMER_INVITATIONS) {
          RestartSession();
        } else {
          InviteAgain(false);
        }
      }
      return;
    case RTP_STATE_SYNC_START:  // 5 -> 6, "CK" count 0 sent
      Commands.SendSync(CRtpClockSync::Start(SessionClock));
      Enter(RTP_STATE_SYNC_WAIT, RTP_SYNC_WAIT_TIMEOUT_MS);
      return;
    case RTP_STATE_SYNC_WAIT:  // 6 -> 2: the count 1 never came
      if (TimedOut()) RestartSession();
      return;
    default:
      return;
  }
}

void CRTP_MIDI::Listener(TRTPSessionEvent event, const TRtpCommandIn* in) {
  const uint32_t state = SessionState;
  switch (event) {
    case RTP_EVENT_START:  // -> 10
      Commands.ForgetPartner();
      Enter(RTP_STATE_WAIT_INVITATION, 1);
      return;
    case RTP_EVENT_RUN_START:  // 11 or 12 -> 10: the half-made session is given up
      if (TimerExpired && (state == RTP_STATE_WAIT_DATA_INVITATION || state == RTP_STATE_WAIT_SYNC))
        ListenerWaits();
      return;
    case RTP_EVENT_INVITED:  // 10 -> 11, "OK"
      ListenerInvited(*in);
      return;
    case RTP_EVENT_DATA_INVITED:  // 11, 12 or 8 -> 12, "OK" (only the partner's pass the filter)
      Enter(RTP_STATE_WAIT_SYNC, RTP_LISTENER_SYNC_TIMEOUT_MS);
      Commands.Answer(*in, true);
      return;
    case RTP_EVENT_SYNC_COMPLETED:  // any -> 8
      EnterOpenState();
      return;
    case RTP_EVENT_SYNC_LOST:  // 8 -> 10, the loss reported
      ConnectionLost = true;
      ListenerWaits();
      return;
    case RTP_EVENT_BYE:  // any -> 10
      PartnerLeft(RTP_STATE_WAIT_INVITATION);
      return;
    case RTP_EVENT_REFUSED:  // any -> 10
      PartnerRefused(RTP_STATE_WAIT_INVITATION);
      return;
    case RTP_EVENT_CLOSE:  // any but 10 -> 0, "BY" to the partner
      if (state != RTP_STATE_WAIT_INVITATION) Close();
      return;
    default:  // RUN_END, SYNC_ANSWERED: a listener takes no step of its own
      return;
  }
}

// "IN" on the control port. The partner (its address and control port)
// inviting again is answered "OK" in any state. Anyone else is asked about
// first (Admits): refused, it gets "NO" and nothing changes. Admitted, a
// waiting listener takes it as its partner (10 -> 11); a listener with a
// partner answers it "NO" (one partner at a time).
void CRTP_MIDI::ListenerInvited(const TRtpCommandIn& in) {
  if (in.FromPartner) {
    // Another token: the partner restarted and starts a new session, so
    // nothing half-received from the old one may be joined to what the new
    // one sends. The same token: a repeat.
    if (in.Token != Commands.InitiatorToken) AdoptToken(in);
    // While half-made, the wait for the data port starts over; an open
    // session keeps its synchronisation period (feedback and loss
    // detection hang off it).
    if (SessionState != RTP_STATE_OPENED) Timer.Arm(Now, RTP_LISTENER_DATA_TIMEOUT_MS);
    Commands.Answer(in, true);
    return;
  }
  if (!Admits(in.FromIP, in.FromPort) || SessionState != RTP_STATE_WAIT_INVITATION) {
    Commands.Answer(in, false);
    return;
  }
  Commands.TakePartner(in.FromIP, in.FromPort, in.SSRC);
  AdoptToken(in);
  Enter(RTP_STATE_WAIT_DATA_INVITATION, RTP_LISTENER_DATA_TIMEOUT_MS);
  Commands.Answer(in, true);
}

// The listener has no partner any more and waits for an invitation: nothing
// is due until one comes, and nobody's commands count but a control-port
// "IN".
void CRTP_MIDI::ListenerWaits() {
  SessionState = RTP_STATE_WAIT_INVITATION;
  Timer.Stop();
  Commands.ForgetPartner();
}

// The token and SSRC of the partner's new session: nothing received from an
// earlier one carries over. Notes the output still sounds are ended here
// when the session stayed open (otherwise the engine ends them).
void CRTP_MIDI::AdoptToken(const TRtpCommandIn& invitation) {
  Commands.InitiatorToken = invitation.Token;
  Commands.KnowPartnerSSRC(invitation.SSRC);
  Packets.PartnerRestarted(SessionState == RTP_STATE_OPENED, SessionClock);
}

void CRTP_MIDI::Enter(TRTPSessionState state, uint32_t timerMs) {
  SessionState = state;
  Timer.Arm(Now, timerMs);
}

// An invitation the session timer sends: counted, and repeated after
// RTP_INVITATION_PERIOD_MS unless answered.
void CRTP_MIDI::InviteAgain(bool onControlPort) {
  SendInvitation(onControlPort);
  Timer.Arm(Now, RTP_INVITATION_PERIOD_MS);
  InvitationCount += 1;
}

// Every entry into the open state arms the session timer, so that an open
// session always runs its clock exchanges, feedback and loss detection.
void CRTP_MIDI::EnterOpenState() {
  if (SessionState == RTP_STATE_OPENED) return;
  Packets.Open(Now, ClockSync.RoundTrip());
  SessionState = RTP_STATE_OPENED;
  Timer.Arm(Now, ClockSync.NextPeriodMs());
}

// The partner ended the session ("BY", or "NO"): no partner is held any
// more, and nothing is due.
void CRTP_MIDI::PartnerLeft(TRTPSessionState next) {
  Timer.Stop();
  SessionState = next;
  ClosedByPeer = true;
  Commands.ForgetPartner();
}

void CRTP_MIDI::PartnerRefused(TRTPSessionState next) {
  PartnerLeft(next);
  RefusedByPeer = true;
  Marks.ControlOK = false;
  Marks.DataOK = false;
}

// This side ends the session: "BY" to both of the partner's ports, then a
// wait (none when no partner is held: after the peer's "BY" or "NO" there is
// nobody to tell).
void CRTP_MIDI::Close() {
  SessionState = RTP_STATE_CLOSED;
  SessionClosed = true;
  Commands.SendByeAndWait();
}

void CRTP_MIDI::RestartSession() {  // any -> 2
  if (!IsInitiator) return;
  InvitationCount = 0;
  ClockSync.Restart();
  Packets.Restart();  // the engine ends the notes of a session that is not open
  // Who answers is found out anew: until its "OK" only "OK" and "NO" (with
  // this side's token) count.
  Commands.PartnerSSRCKnown = false;
  Enter(RTP_STATE_INVITE_CONTROL, RTP_INVITATION_PERIOD_MS);
}

void CRTP_MIDI::PartnerCloseSession() {
  On(RTP_EVENT_BYE);
}

// ---------------------------------------------------------------------------
// The run

void CRTP_MIDI::RunSession() {
  if (!StartRun()) return;
  bool controlLimited = false, dataLimited = false;
  ReceiveDatagrams(Commands.ControlSocket, RxBuffer, sizeof(RxBuffer), RTP_MAX_DATAGRAMS_PER_RUN,
                   MAX_BYTES_PER_SOCKET_RUN, ControlDatagramArrived, this, &controlLimited);
  ReceiveDatagrams(Commands.DataSocket, RxBuffer, sizeof(RxBuffer), RTP_MAX_DATAGRAMS_PER_RUN,
                   MAX_BYTES_PER_SOCKET_RUN, DataDatagramArrived, this, &dataLimited);
  ReadCapped = controlLimited || dataLimited;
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
    if (!Encoder.Empty() || Packets.ProbeDue()) return Now;
    const uint64_t guard = Packets.GuardDeadline();
    if (guard < deadline) deadline = guard;
  }
  return deadline;
}

bool CRTP_MIDI::StartRun() {
  Now = Clock.Now();
  SessionClock = static_cast<uint32_t>((Now - ClockOrigin) / RTP_CLOCK_UNIT_US);
  if (SessionClosed.load(std::memory_order_relaxed)) return false;
  Marks = TRX_MARKS();
  Packets.NewRun();
  AdvanceTimers();
  return true;
}

// The session timer, read once per run; the listener gives a half-made
// session up here, before the run's datagrams.
void CRTP_MIDI::AdvanceTimers() {
  TimerExpired = Timer.Expired(Now);
  On(RTP_EVENT_RUN_START);
}

void CRTP_MIDI::FinishRun() {
  if (Marks.Refused) On(RTP_EVENT_REFUSED);
  On(RTP_EVENT_RUN_END);
  Transmit();
}

// An open session: the queued MIDI (packets until the ring is empty, at
// most RTP_MAX_PACKETS_PER_RUN; NextDeadline asks for another run at once
// when some is left) or the packet that is due without MIDI (the first, a
// guard) and, at the end of each synchronisation period, receiver
// feedback, the initiator's clock exchange and the loss watchdog.
void CRTP_MIDI::Transmit() {
  if (SessionState != RTP_STATE_OPENED) return;
  for (int packets = 0; packets < RTP_MAX_PACKETS_PER_RUN; packets++) {
    const int length = PrepareMessage(&TxMessage, SessionClock);
    if (length == 0) break;
    Packets.TxSequence = static_cast<uint16_t>(Packets.TxSequence + 1);
    Commands.SendPacket(&TxMessage, static_cast<size_t>(length));
  }
  if (TimedOut()) EndSyncPeriod();
  if (ClockSync.Lost()) On(RTP_EVENT_SYNC_LOST);
}

void CRTP_MIDI::EndSyncPeriod() {
  uint16_t sequence = 0;
  if (Packets.FeedbackDue(&sequence)) SendFeedbackPacket(sequence);
  if (IsInitiator) Commands.SendSync(CRtpClockSync::Start(SessionClock));
  Timer.Arm(Now, ClockSync.NextPeriodMs());
  ClockSync.PeriodEnded();
}

// ---------------------------------------------------------------------------
// Receiving: one function per command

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
  TRtpCommandIn in;
  switch (Commands.Read(port, data, length, fromIP, fromPort, &in)) {
    case RTP_DATAGRAM_PACKET:
      if (SessionState == RTP_STATE_OPENED) {
        ClockSync.Heard();
        ProcessIncomingRTP(data, length);
      }
      return;
    case RTP_DATAGRAM_COMMAND:
      break;
    default:
      return;
  }
  switch (in.Command) {
    case RTP_CMD_IN:
      OnInvitation(in);
      return;
    case RTP_CMD_OK:
      OnAccepted(in);
      return;
    case RTP_CMD_NO:
      OnRefused(in);
      return;
    case RTP_CMD_BY:
      OnBye(in);
      return;
    case RTP_CMD_CK:
      OnSync(in);
      return;
    case RTP_CMD_RS:
      OnFeedback(in);
      return;
  }
}

void CRTP_MIDI::OnInvitation(const TRtpCommandIn& in) {
  On(in.Port == RTP_CONTROL_PORT ? RTP_EVENT_INVITED : RTP_EVENT_DATA_INVITED, &in);
}

// Acted on at the end of the run, by the initiator inviting that port.
void CRTP_MIDI::OnAccepted(const TRtpCommandIn& in) {
  if (in.Port == RTP_CONTROL_PORT) {
    Marks.ControlOK = true;
    Marks.AcceptedSSRC = in.SSRC;
  } else {
    Marks.DataOK = true;
  }
}

// Acted on at the end of the run (RTP_EVENT_REFUSED), in any state.
void CRTP_MIDI::OnRefused(const TRtpCommandIn& /*in*/) {
  Marks.Refused = true;
}

void CRTP_MIDI::OnBye(const TRtpCommandIn& /*in*/) {
  PartnerCloseSession();
}

// A count 0 from the partner of an open session shows it is there, even
// when its exchanges do not complete.
void CRTP_MIDI::OnSync(const TRtpCommandIn& in) {
  TRtpSync answer;
  switch (ClockSync.Receive(in.Sync, SessionClock, &answer)) {
    case RTP_SYNC_ANSWERED:
      if (SessionState == RTP_STATE_OPENED) ClockSync.Heard();
      Commands.SendSync(answer);
      return;
    case RTP_SYNC_MEASURED:
      Commands.SendSync(answer);
      On(RTP_EVENT_SYNC_ANSWERED);
      return;
    case RTP_SYNC_COMPLETED:
      On(RTP_EVENT_SYNC_COMPLETED);
      return;
    default:
      return;
  }
}

// Only an open session takes the partner's feedback (and is fed by it).
void CRTP_MIDI::OnFeedback(const TRtpCommandIn& in) {
  if (SessionState != RTP_STATE_OPENED) return;
  ClockSync.Heard();
  Packets.Feedback(in.Sequence, in.Low);
}

// ---------------------------------------------------------------------------
// Handed over to the pieces

void CRTP_MIDI::SendSyncPacket(char count, unsigned int ts1High, unsigned int ts1Low,
                               unsigned int ts2High, unsigned int ts2Low, unsigned int ts3High,
                               unsigned int ts3Low) {
  Commands.SendSync(
      TRtpSync{static_cast<uint8_t>(count), {ts1High, ts1Low, ts2High, ts2Low, ts3High, ts3Low}});
}

bool CRTP_MIDI::SendRTPMIDIBlock(unsigned int length, unsigned char* block) {
  if (length == 0) return true;
  if (block == nullptr || length > RTP_MAX_BLOCK) return false;
  if (SessionState.load(std::memory_order_relaxed) != RTP_STATE_OPENED) return false;
  return Encoder.Push(block, length);
}

TQueueResult CRTP_MIDI::QueueMIDI(const uint8_t* message, size_t length) {
  if (message == nullptr || length == 0 || length + 1 > RTP_MAX_BLOCK ||
      SessionState.load(std::memory_order_relaxed) != RTP_STATE_OPENED)
    return QUEUE_REFUSED;
  return Encoder.PushMessage(message, static_cast<uint32_t>(length)) ? QUEUE_QUEUED
                                                                     : QUEUE_NO_ROOM_YET;
}