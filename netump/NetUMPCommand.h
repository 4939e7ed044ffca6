// SPDX-License-Identifier: MIT
// The NetUMP command wire format: the numbers of the wire (CNetUMPWire), the
// header word every command starts with (code, payload length in words, two
// command-specific bytes), the commands a session sends, built whole into a
// buffer (CNetUMPCommand), and the walk over the commands of a received
// datagram (CNetUMPCommandWalk).
//
// A datagram is the signature "MIDI" and then commands, each a header word
// and as many payload words as the header says, all in network byte order.
// The walk reads through CDatagramReader: no field is ever read past the
// bytes received, and a command whose payload runs past them is reported as
// cut, with its header, and ends the walk.
//
// Threads: nothing here has state shared between threads. The session
// handler and its pieces use it on the timer thread; CloseSession's wait for
// the BYE Reply uses the walk on the user-interface thread.
#ifndef ORV_NETUMPCOMMAND_H
#define ORV_NETUMPCOMMAND_H

#include <stddef.h>
#include <stdint.h>

#include "netump/NetUMPAuth.h"
#include "platform/Transport.h"

// Sends one datagram (length bytes) to the session's peer. The pieces of the
// handler answer the peer through it; the handler gives them one that sends
// on its socket to PeerIP:PeerPort, within what the run may still send.
// false: it did not leave (the run's sends are used up).
typedef bool (*TNetUMPSendFunction)(void* context, const void* datagram, size_t length);

// Words a zero-terminated text of length bytes takes, its zero included.
constexpr uint32_t NetUMPTextWords(size_t length) {
  return static_cast<uint32_t>((length + 1 + 3) / 4);
}

// The numbers of the wire. Constants only; CNetUMPHandler derives from it so
// that they are also CNetUMPHandler's.
class CNetUMPWire {
 public:
  static constexpr uint32_t SIGNATURE = 0x4D494449;  // "MIDI"

  // Command codes
  static constexpr uint8_t CMD_INVITATION = 0x01;
  static constexpr uint8_t CMD_INVITATION_AUTHENTICATED = 0x02;
  static constexpr uint8_t CMD_INVITATION_USER_AUTHENTICATED = 0x03;
  static constexpr uint8_t CMD_INVITATION_ACCEPTED = 0x10;
  static constexpr uint8_t CMD_INVITATION_PENDING = 0x11;
  static constexpr uint8_t CMD_INVITATION_AUTH_REQUIRED = 0x12;
  static constexpr uint8_t CMD_INVITATION_USER_AUTH_REQUIRED = 0x13;
  static constexpr uint8_t CMD_PING = 0x20;
  static constexpr uint8_t CMD_PING_REPLY = 0x21;
  static constexpr uint8_t CMD_NAK_ALTERNATE = 0x7F;  // what some peers send as NAK
  static constexpr uint8_t CMD_RETRANSMIT_REQUEST = 0x80;
  static constexpr uint8_t CMD_RETRANSMIT_ERROR = 0x81;
  static constexpr uint8_t CMD_SESSION_RESET = 0x82;
  static constexpr uint8_t CMD_SESSION_RESET_REPLY = 0x83;
  static constexpr uint8_t CMD_NAK = 0x8F;
  static constexpr uint8_t CMD_BYE = 0xF0;
  static constexpr uint8_t CMD_BYE_REPLY = 0xF1;
  static constexpr uint8_t CMD_UMP_DATA = 0xFF;

  // BYE reasons sent
  static constexpr uint8_t BYE_USER_TERMINATED = 0x01;
  static constexpr uint8_t BYE_TIMEOUT = 0x04;
  // A host refusing an Invitation, 0x40 to 0x45. Too many sessions: an
  // initiator, or a listener that has (or is opening) a session with another.
  static constexpr uint8_t BYE_TOO_MANY_SESSIONS = 0x40;
  static constexpr uint8_t BYE_INVITATION_REFUSED = BYE_TOO_MANY_SESSIONS;
  static constexpr uint8_t BYE_NO_CHALLENGE = 0x41;  // a digest without a nonce sent to its sender
  static constexpr uint8_t BYE_NOT_ADMITTED = 0x42;  // the user (the admission) did not accept
  static constexpr uint8_t BYE_AUTHENTICATION_FAILED = 0x43;
  static constexpr uint8_t BYE_USER_NOT_FOUND = 0x44;
  static constexpr uint8_t BYE_NO_MATCHING_METHOD = 0x45;
  static constexpr uint8_t BYE_FIRST_REFUSAL = 0x40;
  static constexpr uint8_t BYE_LAST_REFUSAL = 0x45;
  // A client withdrawing its own Invitation (it gave up, or was closed).
  static constexpr uint8_t BYE_INVITATION_CANCELLED = 0x80;

  // Byte 3 of an Invitation Reply asking for authentication: the first ask,
  // or the ask again after a wrong digest or an unknown user name.
  static constexpr uint8_t AUTH_STATE_FIRST = 0x00;
  static constexpr uint8_t AUTH_STATE_WRONG_DIGEST = 0x01;
  static constexpr uint8_t AUTH_STATE_USER_NOT_FOUND = 0x02;

  // NAK reasons
  static constexpr uint8_t NAK_NOT_SUPPORTED = 0x01;
  static constexpr uint8_t NAK_NOT_EXPECTED = 0x02;
  static constexpr uint8_t NAK_MALFORMED = 0x03;

  // Retransmit Error reason: the requested commands have left the history.
  static constexpr uint8_t RETRANSMIT_DATA_NOT_AVAILABLE = 0x01;

  // Byte 3 of an Invitation: the client can answer with a shared secret's
  // digest (0x02), with a user name and password's (0x03).
  static constexpr uint8_t CAN_AUTHENTICATE = 0x01;
  static constexpr uint8_t CAN_USER_AUTHENTICATE = 0x02;
  static constexpr uint8_t INVITATION_CAPABILITIES = CAN_AUTHENTICATE | CAN_USER_AUTHENTICATE;

  // A datagram of one command with at most one payload word: signature,
  // command header, payload word.
  static constexpr size_t SHORT_COMMAND_BYTES = 12;
  // Payload words a header can announce (one byte).
  static constexpr uint32_t MAX_PAYLOAD_WORDS = 255;
  // UMP words this side puts in one UMP Data command.
  static constexpr uint32_t MAX_UMP_WORDS_PER_COMMAND = 64;
  // UMP Data commands in one datagram: the new one and the ones before it.
  static constexpr uint32_t FEC_SLOT_COUNT = 5;
  // Signature, then up to FEC_SLOT_COUNT commands of a header and 64 words.
  static constexpr uint32_t MAX_DATAGRAM_WORDS =
      1 + FEC_SLOT_COUNT * (1 + MAX_UMP_WORDS_PER_COMMAND);  // 326

  // Texts of an Invitation (and of the UMP Stream replies), in bytes.
  static constexpr uint32_t MAX_ENDPOINT_NAME = 97;
  static constexpr uint32_t MAX_PRODUCT_INSTANCE_ID = 42;
  // The longest Invitation or Invitation Accepted datagram: signature,
  // header, both texts at their longest with their padding (152 bytes).
  static constexpr size_t INVITATION_BYTES =
      8 + 4 * static_cast<size_t>(NetUMPTextWords(MAX_ENDPOINT_NAME) +
                                  NetUMPTextWords(MAX_PRODUCT_INSTANCE_ID));
  // The longest Authentication Required: an Invitation Accepted with the
  // nonce before the texts (168 bytes).
  static constexpr size_t CHALLENGE_BYTES = INVITATION_BYTES + NETUMP_NONCE_BYTES;
  // Payload words of the digest of an Invitation with Authentication.
  static constexpr uint32_t DIGEST_WORDS = NETUMP_DIGEST_BYTES / 4;
  // The longest Invitation with (User) Authentication: signature, header,
  // digest, and the user name zero-terminated and padded (108 bytes).
  static constexpr size_t AUTHENTICATED_INVITATION_BYTES =
      8 + NETUMP_DIGEST_BYTES + 4 * static_cast<size_t>(NetUMPTextWords(NETUMP_MAX_USER));
};

// A datagram of one command of a header and at most one payload word.
struct TNETUMP_SHORT_DATAGRAM {
  uint8_t Bytes[CNetUMPWire::SHORT_COMMAND_BYTES];
  size_t Length;
};

// One command of a received datagram.
struct TNETUMP_COMMAND {
  uint32_t Header = 0;    // the header word, host byte order
  uint8_t Code = 0;       // its first byte
  uint8_t Words = 0;      // payload words it announces
  uint16_t Specific = 0;  // its bytes 2 and 3 (the sequence number of UMP Data)
  // The command's bytes, header included; empty for a command cut short.
  CDatagramReader Bytes{nullptr, 0};
};

// Building and reading single commands. Any thread; nothing blocks.
class CNetUMPCommand : public CNetUMPWire {
 public:
  // The header word (host byte order).
  static constexpr uint32_t Header(uint8_t code, uint8_t words, uint16_t specific) {
    return static_cast<uint32_t>(code) << 24 | static_cast<uint32_t>(words) << 16 | specific;
  }
  // The command-specific bytes of a command whose first one carries a reason.
  static constexpr uint16_t Specific(uint8_t reason) { return static_cast<uint16_t>(reason << 8); }

  // A datagram of one command: code, the two specific bytes, and one payload
  // word, or none for a null payload.
  static TNETUMP_SHORT_DATAGRAM Short(uint8_t code, uint16_t specific, const uint32_t* payload);
  static TNETUMP_SHORT_DATAGRAM Bye(uint8_t reason);
  static TNETUMP_SHORT_DATAGRAM ByeReply();
  static TNETUMP_SHORT_DATAGRAM Ping(uint32_t id);
  static TNETUMP_SHORT_DATAGRAM PingReply(uint32_t id);
  // header: the refused command's header word, host byte order.
  static TNETUMP_SHORT_DATAGRAM Nak(uint8_t reason, uint32_t header);
  // count commands from sequence on (0: all up to the newest).
  static TNETUMP_SHORT_DATAGRAM RetransmitRequest(uint16_t sequence, uint16_t count);
  // sequence: the first command asked for.
  static TNETUMP_SHORT_DATAGRAM RetransmitError(uint8_t reason, uint16_t sequence);
  static TNETUMP_SHORT_DATAGRAM SessionReset();
  static TNETUMP_SHORT_DATAGRAM SessionResetReply();

  // An Invitation (code CMD_INVITATION) or Invitation Accepted
  // (CMD_INVITATION_ACCEPTED) datagram into buffer (INVITATION_BYTES): the
  // endpoint name (up to MAX_ENDPOINT_NAME bytes) and the product instance
  // identifier (up to MAX_PRODUCT_INSTANCE_ID), each zero-terminated and
  // padded to whole words; byte 3 carries flags (an Invitation's
  // capabilities). Returns its length.
  static size_t Invitation(uint8_t code, const char* name, const char* id, uint8_t flags,
                           uint8_t* buffer);
  // An Authentication Required (CMD_INVITATION_AUTH_REQUIRED, or
  // CMD_INVITATION_USER_AUTH_REQUIRED) into buffer (CHALLENGE_BYTES): the
  // auth state in byte 3, the nonce, then the texts as an Invitation
  // Accepted has them. Returns its length.
  static size_t Challenge(uint8_t code, uint8_t state, const uint8_t nonce[NETUMP_NONCE_BYTES],
                          const char* name, const char* id, uint8_t* buffer);
  // An Invitation with Authentication (CMD_INVITATION_AUTHENTICATED, user
  // null) or with User Authentication (CMD_INVITATION_USER_AUTHENTICATED,
  // user of userLength bytes, at most NETUMP_MAX_USER) into buffer
  // (AUTHENTICATED_INVITATION_BYTES). Returns its length.
  static size_t AuthenticatedInvitation(const uint8_t digest[NETUMP_DIGEST_BYTES], const char* user,
                                        size_t userLength, uint8_t* buffer);

  // true when an Invitation command (header included) looks like one a peer
  // writes: an endpoint name of at least one character in its announced
  // words, then a product instance identifier (possibly empty) in the words
  // left, both zero-padded (UTF-8 and ASCII, no control characters), and
  // nothing in byte 3 but INVITATION_CAPABILITIES.
  static bool HasEndpointTexts(const CDatagramReader& command);
  // The nonce of an Authentication Required; false when it has none.
  static bool ChallengeNonce(const TNETUMP_COMMAND& command, uint8_t nonce[NETUMP_NONCE_BYTES]);
  // The digest of an Invitation with (User) Authentication; false when it is
  // not all there.
  static bool InvitationDigest(const TNETUMP_COMMAND& command, uint8_t digest[NETUMP_DIGEST_BYTES]);
  // The user name after the digest of an Invitation with User
  // Authentication, cut at its first zero byte (or at the end of the
  // command), into user (room for maxLength bytes, not terminated). Returns
  // its length; more than maxLength for a name that does not fit.
  static size_t InvitationUser(const TNETUMP_COMMAND& command, char* user, size_t maxLength);
  // The identifier of a PING; false when it has no payload word.
  static bool PingIdentifier(const TNETUMP_COMMAND& command, uint32_t* id);
  // The count of a Retransmit Request (the first half of its payload word);
  // false when it has none.
  static bool RetransmitCount(const TNETUMP_COMMAND& command, uint16_t* count);
  // The payload of a UMP Data command, host byte order, into words (room for
  // MAX_PAYLOAD_WORDS); false when it is not all there.
  static bool UMPDataPayload(const TNETUMP_COMMAND& command, uint32_t* words);
};

// The walk over the commands of one received datagram, in their order. Any
// thread; never blocks; the datagram must outlive the walk.
class CNetUMPCommandWalk {
 public:
  enum TStep {
    WALK_COMMAND,  // a whole command
    WALK_CUT,      // a header whose payload runs past the datagram: the walk ends
    WALK_END       // nothing more (also for a datagram without the signature)
  };

  CNetUMPCommandWalk(const uint8_t* datagram, size_t length);
  // The datagram starts with the signature.
  bool IsNetUMP() const { return NetUMP; }
  // The next command into *command. For WALK_CUT its header fields are set
  // and its Bytes are empty. Bytes after the last whole word are not a
  // command: WALK_END.
  TStep Next(TNETUMP_COMMAND* command);

 private:
  CDatagramReader Datagram;
  size_t Offset;
  bool NetUMP;
};

#endif
