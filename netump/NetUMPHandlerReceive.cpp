// SPDX-License-Identifier: MIT
// What a received datagram does to a NetUMP session: the walk over its
// commands (ProcessDatagram), one function per command, and the steps after
// the walk that act on what it marked. See netump/NetUMPHandler.h.
#include "netump/NetUMPHandler.h"

#include <algorithm>

#include "ump/UMPTranscode.h"

namespace {

// UMP Data commands that words of replies take.
constexpr uint32_t CommandsFor(uint32_t words) {
  return (words + CNetUMPWire::MAX_UMP_WORDS_PER_COMMAND - 1) /
         CNetUMPWire::MAX_UMP_WORDS_PER_COMMAND;
}

}  // namespace

void CNetUMPHandler::ProcessDatagram(const uint8_t* datagram, size_t length, uint32_t fromIP,
                                     uint16_t fromPort) {
  Marks = TRX_MARKS();
  Marks.FromIP = fromIP;
  Marks.FromPort = fromPort;
  CNetUMPCommandWalk walk(datagram, length);
  if (!walk.IsNetUMP()) return;
  Marks.FromPeer = SessionState == Connected && FromPeer(fromIP, fromPort);
  // Whatever it holds, the datagram is answered with at most
  // MAX_ANSWERS_PER_DATAGRAM datagrams (see Send).
  Budget.Answering = true;
  Budget.DatagramAnswers = MAX_ANSWERS_PER_DATAGRAM;

  // A command whose header or payload runs past the received bytes ends the
  // walk and is refused as malformed; the commands before it stand.
  TNETUMP_COMMAND command;
  for (CNetUMPCommandWalk::TStep step;
       (step = walk.Next(&command)) != CNetUMPCommandWalk::WALK_END;) {
    if (step == CNetUMPCommandWalk::WALK_CUT) {
      RefuseCommand(NAK_MALFORMED, command.Header);
      break;
    }
    // Any command of the session's peer shows it is alive, but a NAK: a
    // peer that started over refuses what belongs to the old session.
    const bool nak = command.Code == CMD_NAK || command.Code == CMD_NAK_ALTERNATE;
    if (Marks.FromPeer && !nak) PeerHeard();
    OnCommand(command);
  }

  AnswerInvitation();
  AnswerPing();
  AnswerBye();
  // Last, as before a run's transmit step: an inviting initiator whose
  // invited address accepts is connected, and the run sends nothing more.
  TakeInvitationReply();
  Budget.Answering = false;
}

void CNetUMPHandler::OnCommand(const TNETUMP_COMMAND& command) {
  switch (command.Code) {
    case CMD_INVITATION:
      return OnInvitation(command);
    case CMD_INVITATION_AUTHENTICATED:
    case CMD_INVITATION_USER_AUTHENTICATED:
      return OnAuthenticatedInvitation(command);
    case CMD_INVITATION_ACCEPTED:
      return OnInvitationAccepted(command);
    case CMD_INVITATION_PENDING:
      return OnInvitationPending(command);
    case CMD_INVITATION_AUTH_REQUIRED:
    case CMD_INVITATION_USER_AUTH_REQUIRED:
      return OnAuthenticationRequired(command);
    case CMD_PING:
      return OnPing(command);
    case CMD_PING_REPLY:
      return OnPingReply(command);
    case CMD_UMP_DATA:
      return OnUMPData(command);
    case CMD_RETRANSMIT_REQUEST:
      return OnRetransmitRequest(command);
    case CMD_RETRANSMIT_ERROR:
      return OnRetransmitError(command);
    case CMD_SESSION_RESET:
      return OnSessionReset(command);
    case CMD_SESSION_RESET_REPLY:
      return OnSessionResetReply(command);
    case CMD_NAK:
    case CMD_NAK_ALTERNATE:
      return OnNAK(command);
    case CMD_BYE:
      return OnBye(command);
    case CMD_BYE_REPLY:
      return OnByeReply(command);
    default:
      return OnUnknownCommand(command);
  }
}

void CNetUMPHandler::OnInvitation(const TNETUMP_COMMAND& command) {
  Marks.InvitationCode = command.Code;
  Marks.NamedInvitation = CNetUMPCommand::HasEndpointTexts(command.Bytes);
  Marks.Capabilities = static_cast<uint8_t>(command.Specific);
}

void CNetUMPHandler::OnAuthenticatedInvitation(const TNETUMP_COMMAND& command) {
  Marks.InvitationCode = command.Code;
  Marks.DigestComplete = CNetUMPCommand::InvitationDigest(command, Marks.Digest);
  Marks.UserLength = command.Code == CMD_INVITATION_USER_AUTHENTICATED
                         ? CNetUMPCommand::InvitationUser(command, Marks.User, NETUMP_MAX_USER)
                         : 0;
}

void CNetUMPHandler::OnInvitationAccepted(const TNETUMP_COMMAND&) {
  Marks.InvitationAccepted = true;
}

void CNetUMPHandler::OnInvitationPending(const TNETUMP_COMMAND&) {
  Marks.InvitationPending = true;
}

void CNetUMPHandler::OnAuthenticationRequired(const TNETUMP_COMMAND& command) {
  if (!CNetUMPCommand::ChallengeNonce(command, Marks.ChallengeNonce)) {
    RefuseCommand(NAK_MALFORMED, command.Header);
    return;
  }
  Marks.ChallengeCode = command.Code;
  Marks.ChallengeState = static_cast<uint8_t>(command.Specific);
}

void CNetUMPHandler::OnPing(const TNETUMP_COMMAND& command) {
  uint32_t id = 0;
  if (CNetUMPCommand::PingIdentifier(command, &id)) {
    Marks.Ping = true;
    Marks.PingIdentifier = id;
  } else {
    RefuseCommand(NAK_MALFORMED, command.Header);
  }
}

void CNetUMPHandler::OnPingReply(const TNETUMP_COMMAND&) {
  // The peer is alive (the walk saw to that); a reply from elsewhere is stale.
}

void CNetUMPHandler::OnUMPData(const TNETUMP_COMMAND& command) {
  if (!Marks.FromPeer) {
    RefuseCommand(NAK_NOT_EXPECTED, command.Header);
    return;
  }
  uint32_t payload[MAX_PAYLOAD_WORDS];
  if (CNetUMPCommand::UMPDataPayload(command, payload))
    Receive.CommandReceived(command.Specific, payload, command.Words, Now);
}

void CNetUMPHandler::OnRetransmitRequest(const TNETUMP_COMMAND& command) {
  uint16_t count = 0;
  if (!Marks.FromPeer) {
    RefuseCommand(NAK_NOT_EXPECTED, command.Header);
  } else if (!CNetUMPCommand::RetransmitCount(command, &count)) {
    RefuseCommand(NAK_MALFORMED, command.Header);
  } else {
    // Bounded per request and per run; the peer asks again for the rest.
    const uint32_t left = RETRANSMIT_DATAGRAMS_PER_RUN - Budget.Retransmits;
    Budget.Retransmits += History.AnswerRetransmitRequest(
        command.Specific, count, std::min(left, RETRANSMIT_DATAGRAMS_PER_REQUEST));
  }
}

void CNetUMPHandler::OnRetransmitError(const TNETUMP_COMMAND&) {
  if (Marks.FromPeer) Receive.RetransmitErrorReceived(Now);
}

// The peer gave up commands of ours: our numbering starts over at 0 with an
// empty history, and the receive side delivers what it holds and replies.
// More of them in the same datagram say nothing new.
void CNetUMPHandler::OnSessionReset(const TNETUMP_COMMAND& command) {
  if (!Marks.FromPeer) {
    RefuseCommand(NAK_NOT_EXPECTED, command.Header);
    return;
  }
  if (Marks.SessionReset) return;
  Marks.SessionReset = true;
  History.Reset();
  Receive.SessionResetReceived(Now);
}

void CNetUMPHandler::OnSessionResetReply(const TNETUMP_COMMAND&) {
  if (Marks.FromPeer) Receive.SessionResetReplyReceived();
}

// Only the peer's NAK counts. Its payload starts with the header of the
// command refused: a Retransmit Request or Session Reset that the peer does
// not support, or does not expect, is not sent to it again in the session.
void CNetUMPHandler::OnNAK(const TNETUMP_COMMAND& command) {
  if (!Marks.FromPeer) return;
  NAKs.Received++;
  const uint8_t reason = static_cast<uint8_t>(command.Specific >> 8);
  uint32_t refused = 0;
  if ((reason == NAK_NOT_SUPPORTED || reason == NAK_NOT_EXPECTED) && command.Bytes.U32(4, &refused))
    TakeRefusal(refused);
}

void CNetUMPHandler::TakeRefusal(uint32_t header) {
  switch (header >> 24) {
    case CMD_RETRANSMIT_REQUEST:
      RetransmitRefusal = true;
      Receive.RetransmitRequestRefused(Now);
      break;
    case CMD_SESSION_RESET:
      SessionResetRefusal = true;
      Receive.SessionResetRefused();
      break;
    default:
      break;  // a refusal of anything else changes nothing
  }
}

void CNetUMPHandler::OnBye(const TNETUMP_COMMAND& command) {
  Marks.Bye = true;
  Marks.ByeReason = static_cast<uint8_t>(command.Specific >> 8);
}

void CNetUMPHandler::OnByeReply(const TNETUMP_COMMAND&) {
  // CloseSession waits for it itself; one that comes in a run is stale.
}

void CNetUMPHandler::OnUnknownCommand(const TNETUMP_COMMAND& command) {
  RefuseCommand(NAK_NOT_SUPPORTED, command.Header);
}

// Only the partner (the peer of the open session, or the client asked to
// authenticate) changes the session. Anyone else is asked about first
// (admission: BYE 0x42), then refused while the session is open or being
// opened (BYE 0x40).
void CNetUMPHandler::AnswerInvitation() {
  const uint8_t code = Marks.InvitationCode;
  if (code == 0) return;
  const uint32_t ip = Marks.FromIP;
  const uint16_t port = Marks.FromPort;
  if (IsInitiator) {  // an initiator takes no Invitation
    SendBYECommand(BYE_TOO_MANY_SESSIONS, ip, port);
    return;
  }
  const uint32_t state = SessionState;
  if (state != WaitingInvitation && state != Connected) return;  // closed
  if (code != CMD_INVITATION) return CheckDigest();
  const bool fromPeer = state == Connected && FromPeer(ip, port);
  const bool asked = Challenge.OutstandingFor(ip, port, Now);
  if (!fromPeer && !asked && !Admits(ip, port)) {
    SendBYECommand(BYE_NOT_ADMITTED, ip, port);
  } else if (!fromPeer && !asked && (state == Connected || Challenge.Outstanding(Now))) {
    SendBYECommand(BYE_TOO_MANY_SESSIONS, ip, port);
  } else if (!fromPeer || Marks.NamedInvitation) {
    // Our peer inviting again from its address and port has started over
    // (restarted, or it lost the session without our hearing its BYE): the
    // old session is over and a new one begins. Only an Invitation with
    // proper texts ends a working session: stray bytes must not.
    TakeInvitation();
  }
}

// Accepted at once, or asked to authenticate first: a fresh nonce for each
// Invitation. A client whose capabilities lack the method is refused.
void CNetUMPHandler::TakeInvitation() {
  const uint32_t ip = Marks.FromIP;
  const uint16_t port = Marks.FromPort;
  const uint8_t method = Required.Method();
  if (method == NETUMP_AUTH_NONE) {
    Transition(EVENT_INVITED, ip, port);
    SendInvitationAcceptedCommand();
    return;
  }
  const uint8_t needed = method == NETUMP_AUTH_USER ? CAN_USER_AUTHENTICATE : CAN_AUTHENTICATE;
  if ((Marks.Capabilities & needed) == 0) {
    Challenge.Clear();  // it was this client's, if any
    SendBYECommand(BYE_NO_MATCHING_METHOD, ip, port);
    return;
  }
  // Without a nonce to be had the client is not answered; it invites again.
  if (Challenge.Ask(ip, port, Now, AUTH_REPLY_WAIT_MS)) SendChallenge();
}

// An Invitation with (User) Authentication: taken only from the client that
// was sent a nonce, once, with the method asked and the digest over that
// nonce.
void CNetUMPHandler::CheckDigest() {
  const uint32_t ip = Marks.FromIP;
  const uint16_t port = Marks.FromPort;
  if (!Challenge.OutstandingFor(ip, port, Now)) {
    // A late copy of the one that opened the session changes nothing.
    if (SessionState != Connected || !FromPeer(ip, port))
      SendBYECommand(BYE_NO_CHALLENGE, ip, port);
    return;
  }
  const bool user = Marks.InvitationCode == CMD_INVITATION_USER_AUTHENTICATED;
  uint8_t reason = 0;
  if (user != (Required.Method() == NETUMP_AUTH_USER)) {
    reason = BYE_NO_MATCHING_METHOD;
  } else if (user && (Marks.UserLength > NETUMP_MAX_USER ||
                      !Required.IsUser(Marks.User, Marks.UserLength))) {
    reason = BYE_USER_NOT_FOUND;
  } else if (!Marks.DigestComplete || !Required.Proves(Challenge.Nonce, Marks.Digest)) {
    reason = BYE_AUTHENTICATION_FAILED;
  }
  Challenge.Clear();  // a nonce is answered once
  if (reason != 0) {
    SendBYECommand(reason, ip, port);
    return;
  }
  Transition(EVENT_INVITED, ip, port);
  SendInvitationAcceptedCommand();
}

void CNetUMPHandler::AnswerPing() {
  // Only the peer of an open session is answered. A side that is inviting
  // again (or, restarted, waits for an invitation) must not feed the
  // watchdog of a session that the peer still holds with it: the peer's
  // watchdog then ends that session and the two start a new one.
  if (Marks.Ping && SessionState == Connected && FromPeer(Marks.FromIP, Marks.FromPort))
    SendPINGReplyCommand(Marks.PingIdentifier);
}

// Every BYE is answered; only the partner's changes the session: the open
// session ends, or the invited host refuses (0x40 to 0x45: no more
// Invitations) or ends our Invitation (any other reason: invited again
// later). A client asked to authenticate that says BYE is forgotten.
void CNetUMPHandler::AnswerBye() {
  if (!Marks.Bye) return;
  const uint32_t ip = Marks.FromIP;
  const uint16_t port = Marks.FromPort;
  if (!IsInitiator && Challenge.OutstandingFor(ip, port, Now)) Challenge.Clear();
  SendBYEReplyCommand(ip, port);
  if (!FromPeer(ip, port)) return;
  const uint8_t reason = Marks.ByeReason;
  if (AwaitsReply() && reason >= BYE_FIRST_REFUSAL && reason <= BYE_LAST_REFUSAL) {
    Transition(EVENT_REFUSED, reason);
  } else {
    Transition(EVENT_PEER_BYE);
  }
}

// Invitation replies count only from the invited address and port, and only
// while the Invitation may be answered.
void CNetUMPHandler::TakeInvitationReply() {
  if (!AwaitsReply() || !FromPeer(Marks.FromIP, Marks.FromPort)) return;
  if (Marks.InvitationAccepted) {
    Transition(EVENT_ACCEPTED);
  } else if (Marks.ChallengeCode != 0) {
    AnswerChallenge();
  } else if (Marks.InvitationPending) {
    Transition(EVENT_PENDING);
  }
}

// The host asks for authentication: answered with the digest when this side
// has credentials for the method asked. Asked again after the digest, with
// a state that says it or the user name was wrong, it gives up; without
// credentials too. Giving up withdraws the Invitation (BYE 0x80).
void CNetUMPHandler::AnswerChallenge() {
  const bool user = Marks.ChallengeCode == CMD_INVITATION_USER_AUTH_REQUIRED;
  const uint8_t state = Marks.ChallengeState;
  const bool wrong = state == AUTH_STATE_WRONG_DIGEST || state == AUTH_STATE_USER_NOT_FOUND;
  if (DigestSent && wrong) {
    SendBYECommand(BYE_INVITATION_CANCELLED, PeerIP, PeerPort);
    Transition(EVENT_REFUSED,
               state == AUTH_STATE_USER_NOT_FOUND ? BYE_USER_NOT_FOUND : BYE_AUTHENTICATION_FAILED);
  } else if (Given.Method() != (user ? NETUMP_AUTH_USER : NETUMP_AUTH_SECRET)) {
    SendBYECommand(BYE_INVITATION_CANCELLED, PeerIP, PeerPort);
    Transition(EVENT_AUTHENTICATION_REQUIRED);
  } else {
    SendDigest(Marks.ChallengeNonce);
    Transition(EVENT_DIGEST_SENT);
  }
}

// Each UMP the receive side delivers: UMP Stream messages are answered, the
// rest goes to the callbacks.
void CNetUMPHandler::DeliverUMP(void* self, unsigned int* ump) {
  CNetUMPHandler* h = static_cast<CNetUMPHandler*>(self);
  if (ump[0] >> 28 == UMP_MT_STREAM) {
    h->AnswerStream(ump);
    return;
  }
  if (h->Callback != nullptr) h->Callback(h->CallbackContext, ump);
  if (h->MIDICallback != nullptr) h->MIDI1.Deliver(ump, h->MIDICallback, h->MIDICallbackContext);
}

// The replies go in the next UMP Data commands: while a received datagram is
// walked, the commands they add count among its answers, and replies with no
// room left there are dropped.
void CNetUMPHandler::AnswerStream(const unsigned int* ump) {
  const uint32_t before = Stream.QueuedWords;
  Stream.Answer(ump, EndpointName, ProductInstanceID);
  if (!Budget.Answering) return;
  const uint32_t added = CommandsFor(Stream.QueuedWords) - CommandsFor(before);
  if (added > Budget.DatagramAnswers) {
    Stream.QueuedWords = before;
    return;
  }
  Budget.DatagramAnswers -= added;
}
