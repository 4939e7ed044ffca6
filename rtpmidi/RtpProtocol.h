// SPDX-License-Identifier: MIT
// What the pieces of the RTP-MIDI session handler share: the session
// commands and their sizes, the RTP-MIDI packet layout, the limits of the
// outgoing ring and of one run, and the session timers. Nothing here runs.
#ifndef ORV_RTP_PROTOCOL_H
#define ORV_RTP_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include "platform/Transport.h"

// Where complete MIDI messages received go: length bytes at data, stamped
// with the session clock (units of 100 us) plus the message's delta time.
typedef void (*TRTPMIDICallback)(void* context, unsigned int length, unsigned char* data,
                                 unsigned int timestamp);

// The two ports of a session: control port N and data port N + 1.
enum TRTPPort { RTP_CONTROL_PORT = 0, RTP_DATA_PORT = 1 };

// Session protocol: every command starts with the signature FF FF and two
// ASCII letters, read here as one big-endian number.
constexpr uint16_t RTP_SIGNATURE = 0xFFFF;
enum TRTPCommand : uint16_t {
  RTP_CMD_IN = 0x494E,  // "IN" invitation
  RTP_CMD_OK = 0x4F4B,  // "OK" invitation accepted
  RTP_CMD_NO = 0x4E4F,  // "NO" invitation refused
  RTP_CMD_BY = 0x4259,  // "BY" end of session
  RTP_CMD_CK = 0x434B,  // "CK" clock synchronisation
  RTP_CMD_RS = 0x5253   // "RS" receiver feedback
};
// Protocol version that "IN", "OK", "NO" and "BY" carry.
constexpr uint32_t RTP_PROTOCOL_VERSION = 2;
// Bytes after the signature and command: version, token and SSRC in "IN",
// "OK", "NO" and "BY" (a name may follow); SSRC, count, padding and three
// 64-bit timestamps in "CK"; SSRC and sequence number in "RS" (two zero
// bytes follow, which a received "RS" may leave out).
constexpr size_t RTP_SESSION_FIXED_REST = 12;
constexpr size_t RTP_SYNC_FIXED_REST = 32;
constexpr size_t RTP_FEEDBACK_FIXED_REST = 6;
constexpr size_t RTP_SYNC_SIZE = 4 + RTP_SYNC_FIXED_REST;
// A session name: up to 63 bytes and a closing zero.
constexpr size_t RTP_SESSION_NAME_SIZE = 64;
// Largest "IN", "OK", "NO" or "BY": the fixed part and a name.
constexpr size_t RTP_SESSION_COMMAND_MAX = 4 + RTP_SESSION_FIXED_REST + RTP_SESSION_NAME_SIZE;
// "RS": signature, command, SSRC, sequence number and two zero bytes.
constexpr size_t RTP_FEEDBACK_SIZE = 12;

// The first two bytes of every RTP-MIDI packet this handler sends or reads.
constexpr uint8_t RTP_HEADER_FLAGS = 0x80;  // version 2, no padding, extension or CSRC
constexpr uint8_t RTP_PAYLOAD_TYPE = 0x61;  // marker clear, payload type 97
constexpr uint8_t RTP_MARKER = 0x80;        // in the second byte; read packets may set it
// MIDI command section header: B, J, Z and P in its first octet, then LEN in
// the low 4 bits (or, with B set, in 12 bits over both octets).
constexpr uint8_t RTP_CS_B = 0x80;  // long header: LEN has 12 bits
constexpr uint8_t RTP_CS_J = 0x40;  // a recovery journal follows the MIDI list
constexpr uint8_t RTP_CS_Z = 0x20;  // the first command has a delta time
constexpr uint8_t RTP_CS_P = 0x10;  // the first command's status byte was left out
constexpr uint8_t RTP_CS_SHORT_LEN = 0x0F;
constexpr uint16_t RTP_CS_LONG_LEN = 0x0FFF;

// Largest datagram read or sent on either port.
constexpr int RTP_MAX_DATAGRAM = 1024;
// RTP header (12 bytes) plus the long MIDI command section header (2 bytes).
constexpr int RTP_MIDI_HEADER_SIZE = 14;
// Largest MIDI list in one outgoing packet, so that the packet fits a datagram.
// A recovery journal, when sent, follows the list in the same space.
constexpr int RTP_MAX_LIST_SIZE = RTP_MAX_DATAGRAM - RTP_MIDI_HEADER_SIZE;
// Most octets a recovery journal takes in a packet: the list keeps at least
// the rest. A journal that would be longer gives up its oldest state (its
// checkpoint moves forward; see CJournalSender::Build).
constexpr int RTP_MAX_JOURNAL_SIZE = 512;
// After the last packet of MIDI, packets with an empty list and the journal
// ("guard" packets) follow 1, 2, 4 ... RTP_LAST_GUARD_DELAY_MS ms apart, so
// that a receiver that lost the last packet still recovers from a journal.
// Each delay counts from the run that sent the packet before.
constexpr int RTP_LAST_GUARD_DELAY_MS = 512;
// Largest block (delta time and one message) SendRTPMIDIBlock takes; the
// caller's buffer for one block is one byte more (RTP_MAX_BLOCK + 1 = 2048).
constexpr int RTP_MAX_BLOCK = 2047;
// Outgoing ring (a power of two); one position always stays free. It holds
// several of the largest blocks, so that the notes that follow a long SysEx
// queued at the same moment still fit behind it.
constexpr int RTP_TXFIFO_SIZE = 16384;
constexpr int RTP_TXFIFO_MASK = RTP_TXFIFO_SIZE - 1;
static_assert((RTP_TXFIFO_SIZE & RTP_TXFIFO_MASK) == 0, "ring size is a power of two");

// The session clock (RTP timestamps) counts units of 100 us from the
// handler's clock origin: this many per millisecond.
constexpr uint32_t RTP_CLOCK_PER_MS = 10;
constexpr uint64_t RTP_CLOCK_UNIT_US = 1000 / RTP_CLOCK_PER_MS;
// Session timers.
constexpr int RTP_INVITATION_PERIOD_MS = 1000;      // repeat of an unanswered "IN"
constexpr int RTP_FIRST_DATA_INVITATION_MS = 100;   // second data-port "IN" after the first
constexpr int RTP_LISTENER_DATA_TIMEOUT_MS = 5000;  // control "IN" to data "IN"
constexpr int RTP_LISTENER_SYNC_TIMEOUT_MS = 2000;  // data "IN" to the end of the first exchange
constexpr int RTP_SYNC_WAIT_TIMEOUT_MS = 2000;      // initiator: count 0 sent, count 1 awaited
constexpr int RTP_SHORT_SYNC_PERIOD_MS = 1500;      // the first six periods of an open session
constexpr int RTP_LONG_SYNC_PERIOD_MS = 10000;      // every later period
// The initiator counts every "IN" its session timer sends, on the control
// port and on the data port alike, from the start (or a start over) of the
// session: every control-port one, the first included, and every data-port
// one but the first (the control port's "OK" sends that). Nothing limits the
// control port: it is invited for as long as nobody answers there. When a
// data-port "IN" goes unanswered with the count above this, the initiator
// starts over from the control port; after 13 control-port invitations that
// is at the first data-port timeout.
constexpr int RTP_MAX_TIMER_INVITATIONS = 12;
constexpr int RTP_SHORT_SYNC_PERIODS = 6;
constexpr int RTP_SYNC_WATCHDOG = 4;  // periods without an exchange before a loss
// The watchdog while a session starts or starts over; the exchange that
// opens it sets RTP_SYNC_WATCHDOG.
constexpr int RTP_RESTART_WATCHDOG = 16;
// Most datagrams read from each port in one run (see
// MAX_DATAGRAMS_PER_SOCKET_RUN).
constexpr int RTP_MAX_DATAGRAMS_PER_RUN = static_cast<int>(MAX_DATAGRAMS_PER_SOCKET_RUN);
// Most packets of queued MIDI one run sends (the ring holds about as many
// full lists); a run that leaves MIDI queued asks to run again at once.
constexpr int RTP_MAX_PACKETS_PER_RUN = 16;
// The window of sequence numbers around the one expected, as RFC 3550's
// receiver keeps it (see CRtpPackets::Receive). A packet numbered at most
// RTP_MAX_DROPOUT ahead of the last one decoded ends a loss of the packets
// between; one numbered as the last one or at most RTP_MAX_MISORDER behind
// it is a repeat or came late, and is dropped. One further off is dropped
// too, and the sender's numbering is followed from there only when the
// packet right after it comes next (two in a row at a new base). 3000
// packets ahead is at least three seconds of a dense stream of 1000 packets
// a second: a longer gap is an outage of seconds, which a journal rarely
// covers anyway (its size cap moves the checkpoint on), and whose end then
// costs one more packet; and it leaves 95 % of the 16-bit numbers outside
// the window, so that a packet of another numbering is seldom taken for a
// loss to repair.
constexpr int RTP_MAX_DROPOUT = 3000;
constexpr int RTP_MAX_MISORDER = 100;
static_assert(RTP_MAX_DROPOUT + RTP_MAX_MISORDER < 0x8000,
              "the window is less than half the numbers");
// Most messages the journal repairs may deliver in one run, all losses of
// the run together. One journal asks for at most one repair per note,
// controller and channel state of each of 16 channels; one that fits a
// datagram (RTP_MAX_DATAGRAM) asks for about 2400 messages at most (every
// note of 16 channels ended by its OFFBITS, 2048, and what the rest of the
// datagram can hold), so a real loss is always repaired whole; but the
// packets of one run (up to RTP_MAX_DATAGRAMS_PER_RUN, each ending a loss)
// cannot each bring a full repair. Past it, the repair stops and every note
// the session sounds is ended (see CJournalReceiver::Repair).
constexpr uint32_t RTP_MAX_REPAIRS_PER_RUN = 4096;
// Some receivers read the journal of every packet, also when nothing was
// lost, and misread a journal of more than one channel (they replay its
// notes, skip its chapters by a wrong length and drop the packet's MIDI when
// that runs past its end). They answer each journal they read with an "RS"
// that names the journal's checkpoint as one 32-bit number: zeros where the
// sequence number belongs, the checkpoint in the last two octets. Such a
// partner gets no journal (see CRTP_MIDI::IsJournalWithheld). The first packet
// of an open session goes at once, with an empty list when no MIDI is
// queued, so that such a partner shows itself before any MIDI is played;
// until its answer can have come (this many ms plus three round trips of
// the clock exchange) or the partner's "RS" shows the usual form, journals
// cover one channel at most, which those receivers skip whole.
constexpr int RTP_JOURNAL_PROBATION_MS = 20;
constexpr int RTP_JOURNAL_PROBATION_ROUND_TRIPS = 3;

// One outgoing RTP-MIDI packet exactly as it goes on the wire: RTP header,
// long command section header (B set; Z set when the list is not empty; J set
// when a recovery journal follows the list; P clear), MIDI list and journal.
struct TLongMIDIRTPMsg {
  uint8_t Flags;                        // RTP_HEADER_FLAGS
  uint8_t PayloadType;                  // RTP_PAYLOAD_TYPE
  uint8_t SequenceNumber[2];            // big-endian
  uint8_t Timestamp[4];                 // big-endian, units of 100 us
  uint8_t SSRC[4];                      // big-endian
  uint8_t CommandHeader[2];             // B, J, Z and the 12-bit LEN, big-endian
  uint8_t MIDIList[RTP_MAX_LIST_SIZE];  // the list, then the journal
};
static_assert(sizeof(TLongMIDIRTPMsg) == RTP_MAX_DATAGRAM, "packet record is one datagram");

#endif
