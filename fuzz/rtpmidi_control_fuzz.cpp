// SPDX-License-Identifier: MIT
// Session commands arriving on an RTP-MIDI handler's control and data ports,
// in any state and either role, from the partner and from anyone else,
// through the production tick (RunSessionTick, the tick RunSession runs with
// what it reads): the "OK" and "NO" a datagram carries drive the session
// states in the tick it arrives. The session's partner is 127.0.0.1,
// control port 5004, data port 5005, initiator token 11223344 and SSRC
// 55667788 (a listener waiting for an invitation has none); its admission
// callback refuses 127.0.0.3.
//
// Input: one byte choosing the role (bit 0: initiator) and the starting state
// (bits 1-4), then records of [kind][length][length bytes], each received in
// a tick of its own. Kind bit 0: data port (else control port); bits 1-2:
// the sender, 0 the partner's port for it, 1 the partner's address on
// another port, 2 127.0.0.2 on the partner's port, 3 the refused 127.0.0.3;
// bit 3: run (kind >> 4) + 1 more ticks after it. A tick is a run 1 ms after
// the one before, on a clock of the target's own; each datagram comes in a
// second run at the same time, so that what it changes is its own doing.
// The handler has no sockets: what it sends goes nowhere.
//
// Checked: a known state; an open session's period running; the admission
// callback never asked about the partner; and a datagram that does not count
// changes nothing: from anyone but the partner (an admitted host's
// control-port "IN" aside), or with another token or SSRC than the session's.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "rtpmidi/RTP_MIDI.h"

namespace {

const uint32_t kPartner = 0x7F000001;
const uint32_t kOtherHost = 0x7F000002;
const uint32_t kRefused = 0x7F000003;
const uint16_t kControlPort = 5004;
const uint32_t kToken = 0x11223344;
const uint32_t kSSRC = 0x55667788;
const uint32_t kStates[] = {RTP_STATE_CLOSED,          RTP_STATE_INVITE_CONTROL,
                            RTP_STATE_INVITE_DATA,     RTP_STATE_SYNC_START,
                            RTP_STATE_SYNC_WAIT,       RTP_STATE_OPENED,
                            RTP_STATE_WAIT_INVITATION, RTP_STATE_WAIT_DATA_INVITATION,
                            RTP_STATE_WAIT_SYNC};

void Check(void* context, unsigned int length, unsigned char* data, unsigned int timestamp) {
  // Every message starts with its status byte; touch every byte delivered.
  volatile unsigned int sum = timestamp;
  if (length > 0 && data[0] < 0x80) __builtin_trap();
  for (unsigned int i = 0; i < length; i++) sum = sum + data[i];
  *static_cast<size_t*>(context) += 1;
}

// Never asked about the partner's own invitations.
bool Admit(void* context, uint32_t address, uint16_t port) {
  const CRTP_MIDI* handler = static_cast<const CRTP_MIDI*>(context);
  uint32_t partner = 0;
  uint16_t partnerPort = 0;
  if (handler->Partner(&partner, &partnerPort) && partner == address && partnerPort == port)
    __builtin_trap();
  return address != kRefused;
}

// After every tick: a known state, and an open session always has its
// synchronisation period running (feedback, clock exchanges and the loss
// watchdog hang off it).
void CheckInvariants(const CRTP_MIDI& handler) {
  const uint32_t state = handler.SessionState;
  if (state != RTP_STATE_CLOSED && state != RTP_STATE_INVITE_CONTROL &&
      state != RTP_STATE_INVITE_DATA && state != RTP_STATE_SYNC_START &&
      state != RTP_STATE_SYNC_WAIT && state != RTP_STATE_OPENED &&
      state != RTP_STATE_WAIT_INVITATION && state != RTP_STATE_WAIT_DATA_INVITATION &&
      state != RTP_STATE_WAIT_SYNC)
    __builtin_trap();
  if (state == RTP_STATE_OPENED && !handler.Timer.Running()) __builtin_trap();
}

// What a datagram that does not count must leave as it was.
struct TFacts {
  uint32_t State, PartnerIP, Token, PartnerSSRC, InvitationCount;
  uint16_t ControlPort, DataPort, RxSequence;
  bool SSRCKnown, TimerArmed, ClosedByPeer, RefusedByPeer, ConnectionLost, RxKnown;
  uint64_t Due;
  int32_t Watchdog, Latency;
  size_t Delivered;
};

TFacts FactsOf(const CRTP_MIDI& h, size_t delivered) {
  TFacts f;
  memset(&f, 0, sizeof(f));  // the padding too: compared with memcmp
  f.State = h.SessionState;
  f.PartnerIP = h.Commands.PartnerIP;
  f.Token = h.Commands.InitiatorToken;
  f.PartnerSSRC = h.Commands.PartnerSSRC;
  f.InvitationCount = h.InvitationCount;
  f.ControlPort = h.Commands.PartnerControlPort;
  f.DataPort = h.Commands.PartnerDataPort;
  f.RxSequence = h.Packets.RxSequence;
  f.SSRCKnown = h.Commands.PartnerSSRCKnown;
  f.TimerArmed = h.Timer.Armed;
  f.ClosedByPeer = h.ClosedByPeer;
  f.RefusedByPeer = h.RefusedByPeer;
  f.ConnectionLost = h.ConnectionLost;
  f.RxKnown = h.Packets.RxSequenceKnown;
  f.Due = h.Timer.Due;
  f.Watchdog = h.ClockSync.SyncWatchdog;
  f.Latency = h.ClockSync.RoundTrip();
  f.Delivered = delivered;
  return f;
}

uint32_t Word(const uint8_t* d, size_t at) {
  return static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16 |
         static_cast<uint32_t>(d[at + 2]) << 8 | d[at + 3];
}

// false when the datagram names another token or SSRC than the session's
// where it carries one (a control-port "IN" may name any). An independent
// statement of what the filter takes.
bool CarriesSessionWord(const CRTP_MIDI& h, TRTPPort port, const uint8_t* d, size_t n) {
  const bool ssrcIs = h.Commands.PartnerSSRCKnown;
  if (n >= 12 && d[0] == 0x80 && (d[1] & 0x7F) == 0x61)
    return ssrcIs && Word(d, 8) == h.Commands.PartnerSSRC;
  if (n < 8 || d[0] != 0xFF || d[1] != 0xFF) return true;
  const uint16_t command = static_cast<uint16_t>(d[2] << 8 | d[3]);
  switch (command) {
    case RTP_CMD_IN:
      return port == RTP_CONTROL_PORT || n < 12 || Word(d, 8) == h.Commands.InitiatorToken;
    case RTP_CMD_OK:
    case RTP_CMD_NO:
      return n < 12 || Word(d, 8) == h.Commands.InitiatorToken;
    case RTP_CMD_BY:
      return n < 16 || (ssrcIs && Word(d, 12) == h.Commands.PartnerSSRC);
    case RTP_CMD_CK:
    case RTP_CMD_RS:
      return ssrcIs && Word(d, 4) == h.Commands.PartnerSSRC;
    default:
      return true;
  }
}

// Whether a datagram from from:fromPort may change anything: the refused
// host never; anyone else only with a control-port "IN"; the partner (as the
// handler holds it now) with the session's word.
bool MayCount(const CRTP_MIDI& h, TRTPPort port, const uint8_t* d, size_t n, uint32_t from,
              uint16_t fromPort) {
  const CRtpSessionCommands& c = h.Commands;
  const bool invitation = port == RTP_CONTROL_PORT && n >= 4 && d[0] == 0xFF && d[1] == 0xFF &&
                          d[2] == 'I' && d[3] == 'N';
  const bool partner =
      c.PartnerIP != 0 && from == c.PartnerIP &&
      fromPort == (port == RTP_CONTROL_PORT ? c.PartnerControlPort : c.PartnerDataPort);
  if (from == kRefused) return false;
  if (!partner && !invitation) return false;
  return CarriesSessionWord(h, port, d, n);
}

void SetUp(CRTP_MIDI* handler, const TManualClock& clock, uint8_t setup) {
  handler->IsInitiator = (setup & 1) != 0;
  handler->SessionState = kStates[(setup >> 1) % (sizeof(kStates) / sizeof(kStates[0]))];
  CRtpSessionCommands& c = handler->Commands;
  c.TargetIP = kPartner;
  c.PartnerIP = kPartner;
  c.PartnerControlPort = kControlPort;
  c.PartnerDataPort = kControlPort + 1;
  c.InitiatorToken = kToken;
  c.KnowPartnerSSRC(kSSRC);
  // As the handler keeps them: a waiting listener holds no partner, an
  // initiator knows the SSRC only from the "OK".
  if (!handler->IsInitiator && handler->SessionState == RTP_STATE_WAIT_INVITATION)
    c.ForgetPartner();
  if (handler->IsInitiator && handler->SessionState == RTP_STATE_INVITE_CONTROL)
    c.PartnerSSRCKnown = false;
  handler->SessionClosed = false;
  handler->Timer.Arm(clock.Micros, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TManualClock clock;
  size_t delivered = 0;
  CRTP_MIDI handler(64, Check, &delivered);
  handler.SetClock(TManualClock::Read, &clock);
  handler.SetAdmission(Admit, &handler);
  SetUp(&handler, clock, data[0]);

  size_t at = 1;
  while (at + 2 <= size) {
    const uint8_t kind = data[at];
    size_t length = data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    const int source = (kind >> 1) & 3;
    const TRTPPort port = (kind & 1) ? RTP_DATA_PORT : RTP_CONTROL_PORT;
    const uint16_t partnerPort = port == RTP_DATA_PORT ? kControlPort + 1 : kControlPort;
    const uint32_t from = source == 2 ? kOtherHost : source == 3 ? kRefused : kPartner;
    const uint16_t fromPort = source == 1 ? static_cast<uint16_t>(partnerPort + 2) : partnerPort;
    clock.AdvanceMs(1);
    handler.RunSessionTick(port, nullptr, 0, 0, 0);  // the timers of this moment
    CheckInvariants(handler);
    const bool mayCount = MayCount(handler, port, data + at, length, from, fromPort);
    const TFacts before = FactsOf(handler, delivered);
    handler.RunSessionTick(port, data + at, length, from, fromPort);
    CheckInvariants(handler);
    const TFacts after = FactsOf(handler, delivered);
    if (!mayCount && memcmp(&before, &after, sizeof(before)) != 0) __builtin_trap();
    at += length;
    if (kind & 8) {
      for (int tick = 0; tick <= (kind >> 4); tick++) {
        clock.AdvanceMs(1);
        handler.RunSessionTick(RTP_CONTROL_PORT, nullptr, 0, 0, 0);
        CheckInvariants(handler);
      }
    }
  }
  handler.getSessionStatus();
  handler.GetLatency();
  // Closed already: the destructor neither sends "BY" nor waits.
  handler.SessionClosed = true;
  return 0;
}
