// SPDX-License-Identifier: MIT
#include "netump/NetUMPCommand.h"

#include <string.h>

namespace {

// Turns session commands into datagrams and back: the builders write the signature, one header
// word and its payload through CDatagramWriter, and the readers pull fields out of a command that
// CNetUMPCommandWalk has already delimited. Received bytes go first to the walk, whose Next fills
// a TNETUMP_COMMAND, and that command is then handed to the reader that fits its code. Payload
// offsets in the readers start at 4, because the command's bytes still include its header. The
// builders and readers keep no state between calls; the walk's position is the only thing that
// advances.
static_assert(CNetUMPWire::INVITATION_BYTES == 152, "the longest Invitation is 152 bytes");
// 8 bytes of signature and header, 32 of digest, and 17 words (68 bytes) for a 64-byte user name
// with its zero. A change to the user name or digest limit stops the build here until the figure
// is revisited.
static_assert(CNetUMPWire::AUTHENTICATED_INVITATION_BYTES == 108,
              "the longest Invitation with User Authentication is 108 bytes");

// A text of 1 or more bytes, zero-terminated and padded to whole words.
void PutText(CDatagramWriter* out, const char* text, size_t length) {
  out->PutBytes(text, length);
  out->PutZeros(4 * static_cast<size_t>(NetUMPTextWords(length)) - length);
}

// A text field of an Invitation: characters up to the first zero byte, then
// zero bytes to the end of its words (a text that fills its words has no
// zero). Endpoint names are UTF-8, identifiers ASCII; neither has control
// characters.
bool IsPaddedText(const CDatagramReader& text, bool utf8) {
  size_t i = 0;
  uint8_t b = 0;
  while (text.U8(i, &b) && b != 0) {
    size_t follow = 0;  // continuation bytes of a UTF-8 sequence
    // Bytes 0xC0, 0xC1, 0xF5 and above, and a continuation byte with no lead, match none of the
    // three lead ranges and fall to the last test, which refuses them. With utf8 false that test
    // alone decides, leaving printable ASCII.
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
      // A sequence cut off by the end of the field or by a zero byte fails here, so padding is not
      // taken for part of a character.
      if (!text.U8(i, &b) || (b & 0xC0) != 0x80) return false;
    }
  }
  // i stands on the first zero, or at the end when the text fills its words; in the latter case
  // the loop has nothing to check.
  for (; i < text.Length(); i++) {
    if (!text.U8(i, &b) || b != 0) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Building

TNETUMP_SHORT_DATAGRAM CNetUMPCommand::Short(uint8_t code, uint16_t specific,
                                             const uint32_t* payload) {
  TNETUMP_SHORT_DATAGRAM d;
  CDatagramWriter out(d.Bytes, sizeof(d.Bytes));
  out.PutU32(SIGNATURE);
  out.PutU32(Header(code, payload != nullptr ? 1 : 0, specific));
  if (payload != nullptr) out.PutU32(*payload);
  d.Length = out.Length();
  return d;
}

TNETUMP_SHORT_DATAGRAM CNetUMPCommand::Bye(uint8_t reason) {
  return Short(CMD_BYE, Specific(reason), nullptr);
}

TNETUMP_SHORT_DATAGRAM CNetUMPCommand::ByeReply() {
  return Short(CMD_BYE_REPLY, 0, nullptr);
}

TNETUMP_SHORT_DATAGRAM CNetUMPCommand::Ping(uint32_t id) {
  return Short(CMD_PING, 0, &id);
}

TNETUMP_SHORT_DATAGRAM CNetUMPCommand::PingReply(uint32_t id) {
  return Short(CMD_PING_REPLY, 0, &id);
}

TNETUMP_SHORT_DATAGRAM CNetUMPCommand::Nak(uint8_t reason, uint32_t header) {
  return Short(CMD_NAK, Specific(reason), &header);
}

TNETUMP_SHORT_DATAGRAM CNetUMPCommand::RetransmitRequest(uint16_t sequence, uint16_t count) {
  // The count goes in the upper half of the word, where RetransmitCount reads it: 3 becomes
  // 0x00030000, sent as 00 03 00 00.
  const uint32_t payload = static_cast<uint32_t>(count) << 16;
  return Short(CMD_RETRANSMIT_REQUEST, sequence, &payload);
}

TNETUMP_SHORT_DATAGRAM CNetUMPCommand::RetransmitError(uint8_t reason, uint16_t sequence) {
  const uint32_t payload = static_cast<uint32_t>(sequence) << 16;
  return Short(CMD_RETRANSMIT_ERROR, Specific(reason), &payload);
}

TNETUMP_SHORT_DATAGRAM CNetUMPCommand::SessionReset() {
  return Short(CMD_SESSION_RESET, 0, nullptr);
}

TNETUMP_SHORT_DATAGRAM CNetUMPCommand::SessionResetReply() {
  return Short(CMD_SESSION_RESET_REPLY, 0, nullptr);
}

size_t CNetUMPCommand::Invitation(uint8_t code, const char* name, const char* id, uint8_t flags,
                                  uint8_t* buffer) {
  // strnlen cuts longer texts at their limits, which keeps the result within INVITATION_BYTES and
  // the word count within its one header byte (at most 25 + 11 = 36).
  const size_t nameLength = strnlen(name, MAX_ENDPOINT_NAME);
  const size_t idLength = strnlen(id, MAX_PRODUCT_INSTANCE_ID);
  const uint32_t nameWords = NetUMPTextWords(nameLength);
  const uint32_t idWords = NetUMPTextWords(idLength);
  CDatagramWriter out(buffer, INVITATION_BYTES);
  out.PutU32(SIGNATURE);
  // Byte 2 holds the name's words so that a reader can find where the identifier starts. A 5-byte
  // name and a 2-byte identifier give 2 + 1 = 3 payload words, specific bytes 0x0200 | flags, and
  // 20 bytes in all.
  out.PutU32(Header(code, static_cast<uint8_t>(nameWords + idWords),
                    static_cast<uint16_t>(nameWords << 8 | flags)));
  PutText(&out, name, nameLength);
  PutText(&out, id, idLength);
  return out.Length();
}

size_t CNetUMPCommand::Challenge(uint8_t code, uint8_t state,
                                 const uint8_t nonce[NETUMP_NONCE_BYTES], const char* name,
                                 const char* id, uint8_t* buffer) {
  const size_t nameLength = strnlen(name, MAX_ENDPOINT_NAME);
  const size_t idLength = strnlen(id, MAX_PRODUCT_INSTANCE_ID);
  const uint32_t nameWords = NetUMPTextWords(nameLength);
  // The nonce's 4 words count in the payload length but not in nameWords, which covers the name
  // alone.
  const uint32_t words = NETUMP_NONCE_BYTES / 4 + nameWords + NetUMPTextWords(idLength);
  CDatagramWriter out(buffer, CHALLENGE_BYTES);
  out.PutU32(SIGNATURE);
  out.PutU32(
      Header(code, static_cast<uint8_t>(words), static_cast<uint16_t>(nameWords << 8 | state)));
  out.PutBytes(nonce, NETUMP_NONCE_BYTES);
  PutText(&out, name, nameLength);
  PutText(&out, id, idLength);
  return out.Length();
}

size_t CNetUMPCommand::AuthenticatedInvitation(const uint8_t digest[NETUMP_DIGEST_BYTES],
                                               const char* user, size_t userLength,
                                               uint8_t* buffer) {
  // A null user, not a zero length, selects the shared-secret form. That form is 40 bytes; a
  // 5-byte user name adds 2 words and makes it 48.
  const bool named = user != nullptr;
  const uint32_t userWords = named ? NetUMPTextWords(userLength) : 0;
  CDatagramWriter out(buffer, AUTHENTICATED_INVITATION_BYTES);
  out.PutU32(SIGNATURE);
  out.PutU32(Header(named ? CMD_INVITATION_USER_AUTHENTICATED : CMD_INVITATION_AUTHENTICATED,
                    static_cast<uint8_t>(DIGEST_WORDS + userWords), 0));
  out.PutBytes(digest, NETUMP_DIGEST_BYTES);
  if (named) PutText(&out, user, userLength);
  return out.Length();
}

// ---------------------------------------------------------------------------
// Reading

bool CNetUMPCommand::HasEndpointTexts(const CDatagramReader& command) {
  uint8_t words = 0, nameWords = 0, capabilities = 0, first = 0;
  if (!command.U8(1, &words) || !command.U8(2, &nameWords) || !command.U8(3, &capabilities))
    return false;
  // nameWords must not exceed words, or the subtraction that sizes the identifier below would go
  // negative and turn into a huge size_t.
  if (nameWords == 0 || nameWords > words || (capabilities & ~INVITATION_CAPABILITIES) != 0)
    return false;
  if (command.Length() != 4 + 4 * static_cast<size_t>(words)) return false;
  const CDatagramReader name = command.Sub(4, 4 * static_cast<size_t>(nameWords));
  const CDatagramReader id = command.Sub(4 + 4 * static_cast<size_t>(nameWords),
                                         4 * static_cast<size_t>(words - nameWords));
  // The first byte is tested separately because IsPaddedText accepts a field of nothing but zeros,
  // which is allowed for the identifier but not for the name.
  return name.U8(0, &first) && first != 0 && IsPaddedText(name, true) && IsPaddedText(id, false);
}

bool CNetUMPCommand::ChallengeNonce(const TNETUMP_COMMAND& command,
                                    uint8_t nonce[NETUMP_NONCE_BYTES]) {
  const CDatagramReader field = command.Bytes.Sub(4, NETUMP_NONCE_BYTES);
  // A command too short for the nonce yields a shorter field, and nonce is then left untouched.
  if (field.Length() != NETUMP_NONCE_BYTES) return false;
  memcpy(nonce, field.Bytes(), NETUMP_NONCE_BYTES);
  return true;
}

bool CNetUMPCommand::InvitationDigest(const TNETUMP_COMMAND& command,
                                      uint8_t digest[NETUMP_DIGEST_BYTES]) {
  const CDatagramReader field = command.Bytes.Sub(4, NETUMP_DIGEST_BYTES);
  if (field.Length() != NETUMP_DIGEST_BYTES) return false;
  memcpy(digest, field.Bytes(), NETUMP_DIGEST_BYTES);
  return true;
}

size_t CNetUMPCommand::InvitationUser(const TNETUMP_COMMAND& command, char* user,
                                      size_t maxLength) {
  const size_t start = 4 + NETUMP_DIGEST_BYTES;
  // Also keeps the unsigned subtraction below from wrapping when the command ends before the
  // digest does.
  if (command.Bytes.Length() <= start) return 0;
  const CDatagramReader text = command.Bytes.Sub(start, command.Bytes.Length() - start);
  size_t length = 0;
  uint8_t b = 0;
  for (; text.U8(length, &b) && b != 0; length++) {
    // Storing stops at maxLength but counting goes on: a 70-byte name with room for 64 stores 64
    // and returns 70. Callers must compare the result with maxLength before using it as the length
    // of user.
    if (length < maxLength) user[length] = static_cast<char>(b);
  }
  return length;
}

bool CNetUMPCommand::PingIdentifier(const TNETUMP_COMMAND& command, uint32_t* id) {
  return command.Bytes.U32(4, id);
}

bool CNetUMPCommand::RetransmitCount(const TNETUMP_COMMAND& command, uint16_t* count) {
  return command.Bytes.U16(4, count);
}

bool CNetUMPCommand::UMPDataPayload(const TNETUMP_COMMAND& command, uint32_t* words) {
  const size_t bytes = 4 * static_cast<size_t>(command.Words);
  const CDatagramReader payload = command.Bytes.Sub(4, bytes);
  // This one check covers the reads in the loop, whose results are therefore not tested. A command
  // announcing no words passes and writes nothing.
  if (payload.Length() != bytes) return false;
  for (uint32_t i = 0; i < command.Words; i++) payload.U32(4 * static_cast<size_t>(i), &words[i]);
  return true;
}

// ---------------------------------------------------------------------------
// The walk

CNetUMPCommandWalk::CNetUMPCommandWalk(const uint8_t* datagram, size_t length)
    : Datagram(datagram, length), Offset(4), NetUMP(false) {
  uint32_t signature = 0;
  // Without the signature, the first call of Next already returns WALK_END.
  NetUMP = Datagram.U32(0, &signature) && signature == CNetUMPWire::SIGNATURE;
}

CNetUMPCommandWalk::TStep CNetUMPCommandWalk::Next(TNETUMP_COMMAND* command) {
  uint32_t header = 0;
  // Past the end, or 1 to 3 bytes left: a datagram not made of words.
  if (!NetUMP || !Datagram.U32(Offset, &header)) return WALK_END;
  // The fields are set before the size is checked, so a cut command can still be named in a NAK. A
  // header of 0xFF020007 gives code 0xFF, 2 words and specific 7.
  command->Header = header;
  command->Code = static_cast<uint8_t>(header >> 24);
  command->Words = static_cast<uint8_t>(header >> 16);
  command->Specific = static_cast<uint16_t>(header);
  const size_t size = 4 + 4 * static_cast<size_t>(command->Words);
  command->Bytes = Datagram.Sub(Offset, size);
  // In a 20-byte datagram, a 1-word command at 4 moves Offset to 12; a header there announcing 3
  // words needs 16 bytes where 8 remain, so it is cut and the following call returns WALK_END.
  if (command->Bytes.Length() != size) {
    Offset = Datagram.Length();  // nothing after a command cut short is read
    return WALK_CUT;
  }
  // size is at least 4, so each whole command moves the walk forward and it must come to an end,
  // even over commands without payload.
  Offset += size;
  return WALK_COMMAND;
}
