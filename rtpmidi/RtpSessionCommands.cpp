// SPDX-License-Identifier: MIT
// Session commands: built, sent, and sorted on arrival.
#include "rtpmidi/RtpSessionCommands.h"

#include <string.h>

#include "platform/Platform.h"

namespace {

// Which port takes a command, from whom, and the bytes its fixed fields
// take after the signature and the command.
struct TRtpCommandRule {
  TRTPCommand Command;
  bool OnControlPort;
  bool OnDataPort;
  bool FromAnyone;  // else only from the partner's address
  size_t FixedRest;
};

const TRtpCommandRule RTP_COMMAND_RULES[] = {
    // A listener is invited by whoever comes first.
    {RTP_CMD_IN, true, true, true, RTP_SESSION_FIXED_REST},
    {RTP_CMD_OK, true, true, false, RTP_SESSION_FIXED_REST},
    {RTP_CMD_NO, true, true, false, RTP_SESSION_FIXED_REST},
    {RTP_CMD_BY, true, true, false, RTP_SESSION_FIXED_REST},
    // The clock exchange runs on the data port only.
    {RTP_CMD_CK, false, true, false, RTP_SYNC_FIXED_REST},
    // Belongs on the control port; taken on the data port too.
    {RTP_CMD_RS, true, true, false, RTP_FEEDBACK_FIXED_REST},
};

const TRtpCommandRule* RuleOf(uint16_t command) {
  for (const TRtpCommandRule& rule : RTP_COMMAND_RULES) {
    if (rule.Command == command) return &rule;
  }
  return nullptr;
}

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

void CRtpSessionCommands::SendSessionCommand(int socket, TRTPCommand command, bool withName,
                                             uint32_t address, uint16_t port) {
  uint8_t buffer[RTP_SESSION_COMMAND_MAX];
  SendDatagram(socket, buffer, Build(buffer, command, withName), address, port);
}

void CRtpSessionCommands::Invite(bool onControlPort) {
  if (!TargetKnown) return;
  if (onControlPort) {
    SendSessionCommand(ControlSocket, RTP_CMD_IN, true, TargetIP, PartnerControlPort);
  } else {
    SendSessionCommand(DataSocket, RTP_CMD_IN, true, TargetIP, PartnerDataPort);
  }
}

void CRtpSessionCommands::Reply(bool onControlPort, bool accept, uint32_t address, uint16_t port) {
  SendSessionCommand(onControlPort ? ControlSocket : DataSocket, accept ? RTP_CMD_OK : RTP_CMD_NO,
                     true, address, port);
}

void CRtpSessionCommands::SendBye() {
  SendSessionCommand(ControlSocket, RTP_CMD_BY, false, PartnerIP, PartnerControlPort);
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

TRtpDatagram CRtpSessionCommands::Read(TRTPPort port, const uint8_t* data, size_t length,
                                       uint32_t fromIP, uint16_t fromPort,
                                       TRtpCommandIn* in) const {
  CDatagramReader reader(data, length);
  if (port == RTP_DATA_PORT) {
    if (fromIP != PartnerIP) return RTP_DATAGRAM_IGNORED;
    if (IsRtpMidiPacket(reader)) return RTP_DATAGRAM_PACKET;
  }
  uint16_t signature = 0, command = 0;
  if (!reader.ReadU16(&signature) || signature != RTP_SIGNATURE) return RTP_DATAGRAM_IGNORED;
  if (!reader.ReadU16(&command)) return RTP_DATAGRAM_IGNORED;
  const TRtpCommandRule* rule = RuleOf(command);
  if (rule == nullptr) return RTP_DATAGRAM_IGNORED;
  if (!(port == RTP_CONTROL_PORT ? rule->OnControlPort : rule->OnDataPort))
    return RTP_DATAGRAM_IGNORED;
  if (!rule->FromAnyone && fromIP != PartnerIP) return RTP_DATAGRAM_IGNORED;
  if (reader.Remaining() < rule->FixedRest) return RTP_DATAGRAM_IGNORED;
  *in = TRtpCommandIn();
  in->Command = rule->Command;
  in->Port = port;
  in->FromIP = fromIP;
  in->FromPort = fromPort;
  ReadFields(&reader, in);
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
