// SPDX-License-Identifier: MIT
// The NetUMP command wire format on its own: the commands a session sends,
// byte for byte; the walk over a received datagram, which never reads past
// the bytes received; and the texts an Invitation must carry to restart an
// open session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netump/NetUMPCommand.h"
#include "tests/common/TestUtil.h"

namespace {

TBytes BytesOf(const TNETUMP_SHORT_DATAGRAM& d) {
  return TBytes(d.Bytes, d.Bytes + d.Length);
}

TEST(netump_Command, ShortCommands) {
  uint8_t accepted[CNetUMPWire::INVITATION_BYTES];
  const size_t acceptedLength = CNetUMPCommand::Invitation(CNetUMPWire::CMD_INVITATION_ACCEPTED,
                                                           "NetUMP", "DefaultID", 0, accepted);
  uint8_t invitation[CNetUMPWire::INVITATION_BYTES];
  const size_t invitationLength = CNetUMPCommand::Invitation(
      CNetUMPWire::CMD_INVITATION, "Keys", "P1", CNetUMPWire::INVITATION_CAPABILITIES, invitation);
  const uint8_t nonce[NETUMP_NONCE_BYTES] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  uint8_t challenge[CNetUMPWire::CHALLENGE_BYTES];
  const size_t challengeLength =
      CNetUMPCommand::Challenge(CNetUMPWire::CMD_INVITATION_USER_AUTH_REQUIRED,
                                CNetUMPWire::AUTH_STATE_FIRST, nonce, "Host", "H1", challenge);
  uint8_t digest[NETUMP_DIGEST_BYTES];
  for (size_t i = 0; i < sizeof(digest); i++) digest[i] = static_cast<uint8_t>(i);
  uint8_t secret[CNetUMPWire::AUTHENTICATED_INVITATION_BYTES];
  const size_t secretLength = CNetUMPCommand::AuthenticatedInvitation(digest, nullptr, 0, secret);
  uint8_t user[CNetUMPWire::AUTHENTICATED_INVITATION_BYTES];
  const size_t userLength = CNetUMPCommand::AuthenticatedInvitation(digest, "user", 4, user);
  const char* kDigest = "00010203 04050607 08090A0B 0C0D0E0F 10111213 14151617 18191A1B 1C1D1E1F";
  struct {
    TBytes sent;
    const char* expected;
  } cases[] = {
      {BytesOf(CNetUMPCommand::Ping(0x01020304)), "'MIDI' 20 01 00 00 01020304"},
      {BytesOf(CNetUMPCommand::PingReply(0xA0B0C0D0)), "'MIDI' 21 01 00 00 A0B0C0D0"},
      {BytesOf(CNetUMPCommand::Bye(0x01)), "'MIDI' F0 00 01 00"},
      {BytesOf(CNetUMPCommand::Bye(0x04)), "'MIDI' F0 00 04 00"},
      {BytesOf(CNetUMPCommand::Bye(0x40)), "'MIDI' F0 00 40 00"},
      {BytesOf(CNetUMPCommand::ByeReply()), "'MIDI' F1 00 00 00"},
      {TBytes(accepted, accepted + acceptedLength),
       "'MIDI' 10 05 02 00 'NetUMP' 0000 'DefaultID' 000000"},
      // Both capability bits: this side can answer either ask.
      {TBytes(invitation, invitation + invitationLength),
       "'MIDI' 01 03 02 03 'Keys' 00000000 'P1' 0000"},
      {TBytes(challenge, challenge + challengeLength),
       "'MIDI' 13 07 02 00 '0123456789ABCDEF' 'Host' 00000000 'H1' 0000"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Hex(c.sent), Hex(Bytes(c.expected)));
  }
  EXPECT_EQ(Hex(TBytes(secret, secret + secretLength)),
            Hex(Bytes((std::string("'MIDI' 02 08 00 00 ") + kDigest).c_str())));
  EXPECT_EQ(
      Hex(TBytes(user, user + userLength)),
      Hex(Bytes((std::string("'MIDI' 03 0A 00 00 ") + kDigest + " 'user' 00000000").c_str())));
}

// Each step of the walk as text: "code words specific length" for a whole
// command, "cut code words specific" for one cut short.
std::vector<std::string> Walk(const TBytes& d) {
  CNetUMPCommandWalk walk(d.data(), d.size());
  if (!walk.IsNetUMP()) return {"not NetUMP"};
  std::vector<std::string> steps;
  TNETUMP_COMMAND c;
  for (CNetUMPCommandWalk::TStep step; (step = walk.Next(&c)) != CNetUMPCommandWalk::WALK_END;) {
    char text[40];
    if (step == CNetUMPCommandWalk::WALK_CUT) {
      snprintf(text, sizeof(text), "cut %02X %02X %04X", c.Code, c.Words, c.Specific);
      EXPECT_EQ(c.Bytes.Length(), 0u);
    } else {
      snprintf(text, sizeof(text), "%02X %02X %04X %zu", c.Code, c.Words, c.Specific,
               c.Bytes.Length());
    }
    steps.push_back(text);
  }
  return steps;
}

TEST(netump_Command, WalkStopsAtTheBytesReceived) {
  TBytes longest = Bytes("'MIDI' 55 FF 0102");  // 255 payload words, all there
  longest.resize(longest.size() + 4 * 255);
  struct {
    TBytes datagram;
    std::vector<std::string> steps;
  } cases[] = {
      {Bytes("'MID'"), {"not NetUMP"}},
      {Bytes("'MIDX' FF 01 0000 20903C64"), {"not NetUMP"}},
      {Bytes("'MIDI'"), {}},
      {Bytes("'MIDI' FF 01 0005 20903C64 83 00 0000"), {"FF 01 0005 8", "83 00 0000 4"}},
      // A header whose payload is not all there is reported with its fields
      // and ends the walk: what follows it is never read as a command.
      {Bytes("'MIDI' FF 02 0000 20903C64"), {"cut FF 02 0000"}},
      {Bytes("'MIDI' 20 00 0000 F1 01 0000"), {"20 00 0000 4", "cut F1 01 0000"}},
      {Bytes("'MIDI' 55 03 0000 00000000 F0 00 01 00"), {"cut 55 03 0000"}},
      // Fewer than four bytes left are no header.
      {Bytes("'MIDI' FF 01 0000 20903C64 FF 01"), {"FF 01 0000 8"}},
      {Bytes("'MIDI' 21 01 0000 00000001 00"), {"21 01 0000 8"}},
      {longest, {"55 FF 0102 1024"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(Hex(c.datagram).substr(0, 60));
    EXPECT_EQ(Walk(c.datagram), c.steps);
  }
}

// An Invitation that restarts an open session must look like one a peer
// writes: the edges of the UTF-8 name and the ASCII identifier.
TEST(netump_Command, InvitationTextsOfAPeer) {
  struct {
    const char* command;  // header and payload
    bool peers;
  } cases[] = {
      {"01 02 01 00 'Keys' 'ID' 0000", true},        // a name that fills its word
      {"01 02 01 03 'Key' 00 'ID' 0000", true},      // both capability bits
      {"01 01 01 00 'Ab' 0000", true},               // no identifier
      {"01 02 01 00 F09F8EB9 'ID' 0000", true},      // a four-byte character
      {"01 02 01 00 E282AC 00 00000000", true},      // three bytes, empty identifier
      {"01 02 01 00 'Ke' 7F 00 'ID' 0000", false},   // DEL
      {"01 02 01 00 C0AF 0000 'ID' 0000", false},    // an overlong lead byte
      {"01 02 01 00 F5808080 'ID' 0000", false},     // a lead byte past U+10FFFF
      {"01 02 01 00 'AB' E282 'ID' 0000", false},    // a character cut by its word
      {"01 02 01 00 'Ab' 0000 'I' C3A9 00", false},  // identifier not ASCII
      {"01 02 01 00 00 'Ab' 00 'ID' 0000", false},   // empty name
      {"01 02 01 08 'Ab' 0000 'ID' 0000", false},    // an unknown capability bit
      {"01 03 01 00 'Ab' 0000 'ID' 0000", false},    // fewer words than announced
      {"01 02 03 00 'Ab' 0000 'ID' 0000", false},    // more name words than words
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    const TBytes d = Bytes(c.command);
    EXPECT_EQ(CNetUMPCommand::HasEndpointTexts(CDatagramReader(d.data(), d.size())), c.peers);
  }
}

}  // namespace
