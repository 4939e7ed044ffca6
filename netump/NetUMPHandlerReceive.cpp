// SPDX-License-Identifier: MIT
// What a received datagram does to a NetUMP session: the walk over its
// commands (ProcessDatagram), one function per command, and the steps after
// the walk that act on what it marked. See netump/NetUMPHandler.h.
#include "netump/NetUMPHandler.h"

#include "ump/UMPTranscode.h"

void CNetUMPHandler::ProcessDatagram(const uint8_t* datagram, size_t length, uint32_t fromIP,
                                     uint16_t fromPort) {
  Marks = TRX_MARKS();
  Marks.FromIP = fromIP;
  Marks.FromPort = fromPort;
  CNetUMPCommandWalk walk(datagram, length);
  if (!walk.IsNetUMP()) return;
  Marks.FromPeer = SessionState == Connected && FromPeer(fromIP, fromPort);

  // A command whose header or payload runs past the received bytes ends the
  // walk and is refused as malformed; the commands before it stand.
  TNETUMP_COMMAND command;
  for (CNetUMPCommandWalk::TStep step;
       (step = walk.Next(&command)) != CNetUMPCommandWalk::WALK_END;) {
    if (step == CNetUMPCommandWalk::WALK_CUT) {
      SendNAKCommand(NAK_MALFORMED, command.Header, fromIP, fromPort);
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
  Marks.Invitation = true;
  if (CNetUMPCommand::HasEndpointTexts(command.Bytes)) Marks.NamedInvitation = true;
}

void CNetUMPHandler::OnAuthenticatedInvitation(const TNETUMP_COMMAND& command) {
  // This side never asks for authentication.
  SendNAKCommand(NAK_NOT_EXPECTED, command.Header, Marks.FromIP, Marks.FromPort);
}

void CNetUMPHandler::OnInvitationAccepted(const TNETUMP_COMMAND&) {
  Marks.InvitationAccepted = true;
}

void CNetUMPHandler::OnInvitationPending(const TNETUMP_COMMAND&) {
  Marks.InvitationPending = true;
}

void CNetUMPHandler::OnAuthenticationRequired(const TNETUMP_COMMAND&) {
  Marks.AuthenticationRequired = true;
}

void CNetUMPHandler::OnPing(const TNETUMP_COMMAND& command) {
  uint32_t id = 0;
  if (CNetUMPCommand::PingIdentifier(command, &id)) {
    Marks.Ping = true;
    Marks.PingIdentifier = id;
  } else {
    SendNAKCommand(NAK_MALFORMED, command.Header, Marks.FromIP, Marks.FromPort);
  }
}

void CNetUMPHandler::OnPingReply(const TNETUMP_COMMAND&) {
  // The peer is alive (the walk saw to that); a reply from elsewhere is stale.
}

void CNetUMPHandler::OnUMPData(const TNETUMP_COMMAND& command) {
  if (!Marks.FromPeer) {
    SendNAKCommand(NAK_NOT_EXPECTED, command.Header, Marks.FromIP, Marks.FromPort);
    return;
  }
  uint32_t payload[MAX_PAYLOAD_WORDS];
  if (CNetUMPCommand::UMPDataPayload(command, payload))
    Receive.CommandReceived(command.Specific, payload, command.Words, Now);
}

void CNetUMPHandler::OnRetransmitRequest(const TNETUMP_COMMAND& command) {
  uint16_t count = 0;
  if (!Marks.FromPeer) {
    SendNAKCommand(NAK_NOT_EXPECTED, command.Header, Marks.FromIP, Marks.FromPort);
  } else if (!CNetUMPCommand::RetransmitCount(command, &count)) {
    SendNAKCommand(NAK_MALFORMED, command.Header, Marks.FromIP, Marks.FromPort);
  } else {
    History.AnswerRetransmitRequest(command.Specific, count);
  }
}

void CNetUMPHandler::OnRetransmitError(const TNETUMP_COMMAND&) {
  if (Marks.FromPeer) Receive.RetransmitErrorReceived(Now);
}

// The peer gave up commands of ours: our numbering starts over at 0 with an
// empty history, and the receive side delivers what it holds and replies.
void CNetUMPHandler::OnSessionReset(const TNETUMP_COMMAND& command) {
  if (!Marks.FromPeer) {
    SendNAKCommand(NAK_NOT_EXPECTED, command.Header, Marks.FromIP, Marks.FromPort);
    return;
  }
  History.Reset();
  Receive.SessionResetReceived(Now);
}

void CNetUMPHandler::OnSessionResetReply(const TNETUMP_COMMAND&) {
  if (Marks.FromPeer) Receive.SessionResetReplyReceived();
}

void CNetUMPHandler::OnNAK(const TNETUMP_COMMAND&) {
  if (Marks.FromPeer) NAKs.Received++;
}

void CNetUMPHandler::OnBye(const TNETUMP_COMMAND&) {
  Marks.Bye = true;
}

void CNetUMPHandler::OnByeReply(const TNETUMP_COMMAND&) {
  // CloseSession waits for it itself; one that comes in a run is stale.
}

void CNetUMPHandler::OnUnknownCommand(const TNETUMP_COMMAND& command) {
  SendNAKCommand(NAK_NOT_SUPPORTED, command.Header, Marks.FromIP, Marks.FromPort);
}

void CNetUMPHandler::AnswerInvitation() {
  if (!Marks.Invitation) return;
  const uint32_t state = SessionState;
  if (IsInitiator || (state == Connected && Marks.FromIP != PeerIP)) {
    // An initiator takes no Invitation; a listener with a partner takes no
    // second client.
    SendBYECommand(BYE_TOO_MANY_SESSIONS, Marks.FromIP, Marks.FromPort);
  } else if (state == WaitingInvitation || (state == Connected && Marks.NamedInvitation)) {
    // The first Invitation is taken from any address. Once connected, our
    // peer inviting again has started over (restarted, or it lost the
    // session without our hearing its BYE): whatever port it uses now, the
    // old session is over and a new one begins. Only an Invitation with
    // proper texts ends a working session: stray bytes from another program
    // on the peer's host must not.
    Transition(EVENT_INVITED, Marks.FromIP, Marks.FromPort);
    SendInvitationAcceptedCommand();
  }
}

void CNetUMPHandler::AnswerPing() {
  // Only the peer of an open session is answered. A side that is inviting
  // again (or, restarted, waits for an invitation) must not feed the
  // watchdog of a session that the peer still holds with it: the peer's
  // watchdog then ends that session and the two start a new one.
  if (Marks.Ping && SessionState == Connected && FromPeer(Marks.FromIP, Marks.FromPort))
    SendPINGReplyCommand(Marks.PingIdentifier);
}

void CNetUMPHandler::AnswerBye() {
  if (!Marks.Bye) return;
  if (!FromPeer(Marks.FromIP, Marks.FromPort)) {
    SendBYEReplyCommand(Marks.FromIP, Marks.FromPort);
    return;
  }
  // Also a host that refuses our Invitation: we invite again later.
  SendBYEReplyCommand(PeerIP, PeerPort);
  Transition(EVENT_PEER_BYE);
}

void CNetUMPHandler::TakeInvitationReply() {
  if (Marks.FromIP != PeerIP) return;  // only the invited address answers
  if (Marks.InvitationAccepted) {
    Transition(EVENT_ACCEPTED);
  } else if (Marks.AuthenticationRequired) {
    Transition(EVENT_AUTHENTICATION_REQUIRED);
  } else if (Marks.InvitationPending) {
    Transition(EVENT_PENDING);
  }
}

// Each UMP the receive side delivers: UMP Stream messages are answered, the
// rest goes to the callbacks.
void CNetUMPHandler::DeliverUMP(void* self, unsigned int* ump) {
  CNetUMPHandler* h = static_cast<CNetUMPHandler*>(self);
  if (ump[0] >> 28 == UMP_MT_STREAM) {
    h->Stream.Answer(ump, h->EndpointName, h->ProductInstanceID);
    return;
  }
  if (h->Callback != nullptr) h->Callback(h->CallbackContext, ump);
  if (h->MIDICallback != nullptr) h->MIDI1.Deliver(ump, h->MIDICallback, h->MIDICallbackContext);
}
