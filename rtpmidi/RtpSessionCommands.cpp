// SPDX-License-Identifier: MIT
// Session commands: built, sent, and sorted on arrival.
#include "rtpmidi/RtpSessionCommands.h"

#include <string.h>

#include "platform/Platform.h"

namespace {

// What shows that a command is the partner's, besides its address and port.
enum TRtpProof {
  RTP_PROOF_NONE,   // nothing: anyone may send it
  RTP_PROOF_TOKEN,  // the session's initiator token
  RTP_PROOF_SSRC    // the partner's SSRC
};

// Which port takes a command, from whom, with what proof, and the bytes its
// fixed fields take after the signature and the command. A command and port
// not in the table are not taken.
struct TRtpCommandRule {
  TRTPCommand Command;
  TRTPPort Port;
  bool FromAnyone;  // else only from the partner's address and its port that goes with Port
  TRtpProof Proof;
  size_t FixedRest;
};

const TRtpCommandRule RTP_COMMAND_RULES[] = {
    // Anyone may invite; the listener sorts its partner from the others.
    {RTP_CMD_IN, RTP_CONTROL_PORT, true, RTP_PROOF_NONE, RTP_SESSION_FIXED_REST},
    // The data port is invited by the partner, with the token of the
    // invitation the control port accepted.
    {RTP_CMD_IN, RTP_DATA_PORT, false, RTP_PROOF_TOKEN, RTP_SESSION_FIXED_REST},
    // The answers to an invitation carry its token.
    {RTP_CMD_OK, RTP_CONTROL_PORT, false, RTP_PROOF_TOKEN, RTP_SESSION_FIXED_REST},
    {RTP_CMD_OK, RTP_DATA_PORT, false, RTP_PROOF_TOKEN, RTP_SESSION_FIXED_REST},
    {RTP_CMD_NO, RTP_CONTROL_PORT, false, RTP_PROOF_TOKEN, RTP_SESSION_FIXED_REST},
    {RTP_CMD_NO, RTP_DATA_PORT, false, RTP_PROOF_TOKEN, RTP_SESSION_FIXED_REST},
    // "BY" is known by its sender's SSRC (peers disagree on its token).
    {RTP_CMD_BY, RTP_CONTROL_PORT, false, RTP_PROOF_SSRC, RTP_SESSION_FIXED_REST},
    {RTP_CMD_BY, RTP_DATA_PORT, false, RTP_PROOF_SSRC, RTP_SESSION_FIXED_REST},
    // The clock exchange runs on the data port only.
    {RTP_CMD_CK, RTP_DATA_PORT, false, RTP_PROOF_SSRC, RTP_SYNC_FIXED_REST},
    // Belongs on the control port; taken on the data port too.
    {RTP_CMD_RS, RTP_CONTROL_PORT, false, RTP_PROOF_SSRC, RTP_FEEDBACK_FIXED_REST},
    {RTP_CMD_RS, RTP_DATA_PORT, false, RTP_PROOF_SSRC, RTP_FEEDBACK_FIXED_REST},
};

const TRtpCommandRule* RuleOf(uint16_t command, TRTPPort port) {
  for (const TRtpCommandRule& rule : RTP_COMMAND_RULES) {
    if (rule.Command == command && rule.Port == port) return &rule;
  }
  return nullptr;
}

// Where the SSRC of an RTP packet is.
constexpr size_t RTP_SSRC_OFFSET = 8;

// The first two bytes of an RTP-MIDI packet. The marker bit (set by senders
// whose list is not empty) is not part of the payload type.
bool IsRtpMidiPacket(const CDatagramReader& reader) {
  uint8_t flags = 0, payloadType = 0;
  return reader.U8(0, &flags) && flags == RTP_HEADER_FLAGS && reader.U8(1, &payloadType) &&
         (payloadType & ~RTP_MARKER) == RTP_PAYLOAD_TYPE;
}

}  // namespace

CRtpSessionCommands::CRtpSessionCommands()
    : InitiatorToken(0),
      SSRC(0),
      TargetIP(0),
      TargetKnown(true),
      PartnerIP(0),
      PartnerControlPort(0),
      PartnerDataPort(0),
      PartnerSSRC(0),
      PartnerSSRCKnown(false),
      ControlSocket(-1),
      DataSocket(-1) {
  SessionName[0] = 0;
}

int CRtpSessionCommands::OpenSockets(uint16_t localControlPort, uint16_t localDataPort) {
  CloseSockets();
  int result = 0;
  if (!CreateUDPSocket(&ControlSocket, localControlPort, false)) result = -1;
  if (!CreateUDPSocket(&DataSocket, localDataPort, false)) result = -2;
  if (result != 0) {
    CloseSockets();
    return result;
  }
  // A smaller buffer than asked still works; bursts then wait in less room.
  (void)SetReceiveBufferBytes(ControlSocket, UDP_RECEIVE_BUFFER_BYTES);
  (void)SetReceiveBufferBytes(DataSocket, UDP_RECEIVE_BUFFER_BYTES);
  return 0;
}

void CRtpSessionCommands::CloseSockets() {
  CloseSocket(&ControlSocket);
  CloseSocket(&DataSocket);
}

bool CRtpSessionCommands::SetName(const char* name) {
  if (name == nullptr) return false;
  const size_t length = strnlen(name, sizeof(SessionName));
  if (length >= sizeof(SessionName)) return false;
  memcpy(SessionName, name, length + 1);
  return true;
}

// ---------------------------------------------------------------------------
// Sending: one function per command

size_t CRtpSessionCommands::Build(uint8_t* buffer, TRTPCommand command, bool withName) const {
  return BuildWithToken(buffer, command, InitiatorToken, withName);
}

size_t CRtpSessionCommands::BuildWithToken(uint8_t* buffer, TRTPCommand command, uint32_t token,
                                           bool withName) const {
  CDatagramWriter out(buffer, RTP_SESSION_COMMAND_MAX);
  out.PutU16(RTP_SIGNATURE);
  out.PutU16(command);
  out.PutU32(RTP_PROTOCOL_VERSION);
  out.PutU32(token);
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

void CRtpSessionCommands::SendSessionCommand(int socket, TRTPCommand command, uint32_t token,
                                             bool withName, uint32_t address, uint16_t port) {
  uint8_t buffer[RTP_SESSION_COMMAND_MAX];
  SendDatagram(socket, buffer, BuildWithToken(buffer, command, token, withName), address, port);
}

void CRtpSessionCommands::Invite(bool onControlPort) {
  if (!TargetKnown) return;
  if (onControlPort) {
    SendSessionCommand(ControlSocket, RTP_CMD_IN, InitiatorToken, true, TargetIP,
                       PartnerControlPort);
  } else {
    SendSessionCommand(DataSocket, RTP_CMD_IN, InitiatorToken, true, TargetIP, PartnerDataPort);
  }
}

void CRtpSessionCommands::Reply(bool onControlPort, bool accept, uint32_t address, uint16_t port) {
  SendSessionCommand(onControlPort ? ControlSocket : DataSocket, accept ? RTP_CMD_OK : RTP_CMD_NO,
                     InitiatorToken, true, address, port);
}

void CRtpSessionCommands::Answer(const TRtpCommandIn& invitation, bool accept) {
  SendSessionCommand(invitation.Port == RTP_CONTROL_PORT ? ControlSocket : DataSocket,
                     accept ? RTP_CMD_OK : RTP_CMD_NO, invitation.Token, true, invitation.FromIP,
                     invitation.FromPort);
}

void CRtpSessionCommands::SendBye() {
  SendSessionCommand(ControlSocket, RTP_CMD_BY, InitiatorToken, false, PartnerIP,
                     PartnerControlPort);
}

void CRtpSessionCommands::SendByeAndWait() {
  if (PartnerIP == 0) return;
  uint8_t bye[RTP_SESSION_COMMAND_MAX];
  const size_t length = Build(bye, RTP_CMD_BY, false);
  SendDatagram(ControlSocket, bye, length, PartnerIP, PartnerControlPort);
  // One heard twice changes nothing.
  SayGoodbye(DataSocket, bye, length, PartnerIP, PartnerDataPort);
}

void CRtpSessionCommands::SendSync(const TRtpSync& sync) {
  uint8_t buffer[RTP_SYNC_SIZE];
  CDatagramWriter out(buffer, sizeof(buffer));
  out.PutU16(RTP_SIGNATURE);
  out.PutU16(RTP_CMD_CK);
  out.PutU32(SSRC);
  out.PutU8(sync.Count);
  out.PutZeros(3);
  for (uint32_t word : sync.Words) out.PutU32(word);
  SendDatagram(DataSocket, buffer, out.Length(), PartnerIP, PartnerDataPort);
}

void CRtpSessionCommands::SendFeedback(uint16_t sequence) {
  uint8_t buffer[RTP_FEEDBACK_SIZE];
  CDatagramWriter out(buffer, sizeof(buffer));
  out.PutU16(RTP_SIGNATURE);
  out.PutU16(RTP_CMD_RS);
  out.PutU32(SSRC);
  out.PutU16(sequence);
  out.PutZeros(2);
  SendDatagram(ControlSocket, buffer, out.Length(), PartnerIP, PartnerControlPort);
}

void CRtpSessionCommands::SendPacket(const void* packet, size_t length) {
  SendDatagram(DataSocket, packet, length, PartnerIP, PartnerDataPort);
}

// ---------------------------------------------------------------------------
// Receiving: the filter

void CRtpSessionCommands::TakePartner(uint32_t address, uint16_t controlPort, uint32_t ssrc) {
  PartnerIP = address;
  PartnerControlPort = controlPort;
  PartnerDataPort = static_cast<uint16_t>(controlPort + 1);
  KnowPartnerSSRC(ssrc);
}

bool CRtpSessionCommands::IsPartner(TRTPPort port, uint32_t fromIP, uint16_t fromPort) const {
  return PartnerIP != 0 && fromIP == PartnerIP &&
         fromPort == (port == RTP_CONTROL_PORT ? PartnerControlPort : PartnerDataPort);
}

bool CRtpSessionCommands::CarriesPartnerSSRC(const CDatagramReader& packet) const {
  uint32_t ssrc = 0;
  return PartnerSSRCKnown && packet.U32(RTP_SSRC_OFFSET, &ssrc) && ssrc == PartnerSSRC;
}

TRtpDatagram CRtpSessionCommands::Read(TRTPPort port, const uint8_t* data, size_t length,
                                       uint32_t fromIP, uint16_t fromPort,
                                       TRtpCommandIn* in) const {
  CDatagramReader reader(data, length);
  const bool fromPartner = IsPartner(port, fromIP, fromPort);
  if (port == RTP_DATA_PORT && IsRtpMidiPacket(reader)) {
    return fromPartner && CarriesPartnerSSRC(reader) ? RTP_DATAGRAM_PACKET : RTP_DATAGRAM_IGNORED;
  }
  uint16_t signature = 0, command = 0;
  if (!reader.ReadU16(&signature) || signature != RTP_SIGNATURE) return RTP_DATAGRAM_IGNORED;
  if (!reader.ReadU16(&command)) return RTP_DATAGRAM_IGNORED;
  const TRtpCommandRule* rule = RuleOf(command, port);
  if (rule == nullptr) return RTP_DATAGRAM_IGNORED;
  if (!rule->FromAnyone && !fromPartner) return RTP_DATAGRAM_IGNORED;
  if (reader.Remaining() < rule->FixedRest) return RTP_DATAGRAM_IGNORED;
  TRtpCommandIn fields = TRtpCommandIn();
  fields.Command = rule->Command;
  fields.Port = port;
  fields.FromIP = fromIP;
  fields.FromPort = fromPort;
  fields.FromPartner = fromPartner;
  ReadFields(&reader, &fields);
  if (rule->Proof == RTP_PROOF_TOKEN && fields.Token != InitiatorToken) return RTP_DATAGRAM_IGNORED;
  if (rule->Proof == RTP_PROOF_SSRC && !(PartnerSSRCKnown && fields.SSRC == PartnerSSRC))
    return RTP_DATAGRAM_IGNORED;
  *in = fields;
  return RTP_DATAGRAM_COMMAND;
}

// The fields after the command, all there (the filter checked their size)
// but the last two octets of "RS".
void CRtpSessionCommands::ReadFields(CDatagramReader* reader, TRtpCommandIn* in) {
  switch (in->Command) {
    case RTP_CMD_CK:
      (void)reader->ReadU32(&in->SSRC);
      (void)reader->ReadU8(&in->Sync.Count);
      (void)reader->Skip(3);
      for (uint32_t& word : in->Sync.Words) (void)reader->ReadU32(&word);
      return;
    case RTP_CMD_RS:
      (void)reader->ReadU32(&in->SSRC);
      (void)reader->ReadU16(&in->Sequence);
      if (!reader->ReadU16(&in->Low)) in->Low = 0;
      return;
    default:
      (void)reader->ReadU32(&in->Version);
      (void)reader->ReadU32(&in->Token);
      (void)reader->ReadU32(&in->SSRC);
      return;
  }
}
