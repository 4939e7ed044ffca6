// SPDX-License-Identifier: MIT
// Received NetUMP datagrams through the production run: StartRun,
// ProcessDatagram for each datagram of the run, FinishRun (as RunSession
// does), and RunSessionTick for the runs without a datagram. Command walk, session
// commands, UMP Data with the duplicate filter, authentication, admission,
// and the transmit side in between. The handler runs on a manual clock that
// moves 1 ms before each run (a tick below), so that every input replays the
// same way. Besides memory faults it checks that nothing from outside the
// session changes it (a datagram from anyone but the partner leaves the
// state, the peer and the partner as they were) and what a datagram and a
// run may cost in datagrams sent.
//
// Input: one setup byte, then records of [flags][length high][length low]
// ([address][port high][port low] with flags bit 7)[datagram bytes]. The last
// record takes what is left when it is short.
//   setup bits 0-1: 0 connected initiator, 1 connected listener,
//                   2 listener waiting for an Invitation, 3 inviting initiator
//   setup bit 2: error correction off;  bit 3: watchdog about to run out
//   setup bit 4: authentication: the listener requires it, the initiator
//                has credentials; bit 6: user "user" and password "pass"
//                rather than the shared secret "secret"
//   setup bit 5: an Invitation with (User) Authentication that starts a
//                datagram carries the right digest for the handler's
//                outstanding nonce (the harness writes it in)
//   setup bit 7: the admission refuses 127.0.0.3
//   flags bit 0: from another address;  bit 1: from another port;
//   flags bit 2: queue a UMP made of the datagram's first bytes first;
//   flags bit 3: an empty tick first;
//   flags bit 4: in the same tick as the record before (bit 3 then ignored)
//   flags bit 5: 100 empty ticks first (retransmission, Session Reset and
//                PING timers run out)
//   flags bit 6: the next tick comes 2 s late (deadlines passed long ago)
//   flags bit 7: from 127.0.0.<address>:<port> of the record (bits 0, 1 then
//                ignored)
// No socket is opened: sends go to descriptor -1 and fail quietly.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "netump/NetUMPAuth.h"
#include "netump/NetUMPHandler.h"
#include "ump/UMPTranscode.h"

namespace {

const uint32_t kPeerIP = 0x7F000001;
const uint16_t kPeerPort = 5504;

// Every datagram of the input so far: a UMP held behind a gap is delivered
// with a later one.
struct TContext {
  std::vector<uint8_t> Received;
};

void Check(bool condition) {
  if (!condition) abort();
}

// What a datagram from outside the session must leave as it was.
struct TSessionView {
  uint32_t State;
  uint32_t PeerIP;
  uint16_t PeerPort;
  bool HasPartner;
  uint32_t PartnerIP;
  uint16_t PartnerPort;

  explicit TSessionView(const CNetUMPHandler& h)
      : State(h.SessionState),
        PeerIP(h.PeerIP),
        PeerPort(h.PeerPort),
        PartnerIP(0),
        PartnerPort(0) {
    HasPartner = h.Partner(&PartnerIP, &PartnerPort);
  }
  bool operator==(const TSessionView& o) const {
    return State == o.State && PeerIP == o.PeerIP && PeerPort == o.PeerPort &&
           HasPartner == o.HasPartner && PartnerIP == o.PartnerIP && PartnerPort == o.PartnerPort;
  }
};

// The admission of setup bit 7.
bool RefuseThirdHost(void*, uint32_t address, uint16_t) {
  return (address & 0xFF) != 3;
}

// Every delivered UMP must be bytes of a datagram received, and the words
// past its size must be zero. Stream messages are answered, not delivered.
void OnUMP(void* context, unsigned int* ump) {
  const TContext* c = static_cast<const TContext*>(context);
  Check(ump[0] >> 28 != UMP_MT_STREAM);
  const uint32_t size = UMPSize[ump[0] >> 28];
  for (uint32_t i = size; i < 4; i++) Check(ump[i] == 0);
  uint8_t wire[16];
  for (uint32_t i = 0; i < size; i++) {
    wire[4 * i] = static_cast<uint8_t>(ump[i] >> 24);
    wire[4 * i + 1] = static_cast<uint8_t>(ump[i] >> 16);
    wire[4 * i + 2] = static_cast<uint8_t>(ump[i] >> 8);
    wire[4 * i + 3] = static_cast<uint8_t>(ump[i]);
  }
  bool found = false;
  for (size_t k = 0; !found && k + 4 * size <= c->Received.size(); k++)
    found = memcmp(c->Received.data() + k, wire, 4 * size) == 0;
  Check(found);
}

// The deadlines the handler reports never lie beyond its longest timer.
void CheckInvariants(const CNetUMPHandler& h) {
  const uint32_t s = h.SessionState;
  Check(s == CNetUMPHandler::Closed || s == CNetUMPHandler::Inviting ||
        s == CNetUMPHandler::WaitingInvitation || s == CNetUMPHandler::Connected ||
        s == CNetUMPHandler::InvitationPending || s == CNetUMPHandler::AuthenticationRequired ||
        s == CNetUMPHandler::Refused);
  const int reason = h.RefusalReason();
  Check(s == CNetUMPHandler::Refused
            ? reason >= CNetUMPWire::BYE_FIRST_REFUSAL && reason <= CNetUMPWire::BYE_LAST_REFUSAL
            : reason == -1);
  Check(h.TxQueue.Count() < CNetUMPHandler::TX_QUEUE_WORDS);
  Check(h.History.Count <= CNetUMPTransmitHistory::HISTORY_COMMANDS);
  Check(h.History.WordEnd - h.History.WordStart <= CNetUMPTransmitHistory::HISTORY_WORDS);
  Check(h.Stream.QueuedWords <= CNetUMPStreamReplies::STREAM_REPLY_WORDS);
  Check(h.Stream.QueuedWords % 4 == 0);
  Check(!h.Watchdog.Running() ||
        h.Watchdog.Deadline() <= h.Now + uint64_t{1000} * CNetUMPHandler::WATCHDOG_MS);
  const uint64_t next = h.NextDeadline();
  Check(next == NO_DEADLINE || next <= h.Now + uint64_t{1000} * CNetUMPHandler::PENDING_WAIT_MS);
}

// The session the input's setup byte asks for, with no socket.
void SetUp(CNetUMPHandler& h, uint8_t setup) {
  const bool initiator = (setup & 3) == 0 || (setup & 3) == 3;
  h.IsInitiator = initiator;
  h.RemoteIP = kPeerIP;
  h.RemotePort = kPeerPort;
  h.PeerIP = kPeerIP;
  h.PeerPort = kPeerPort;
  switch (setup & 3) {
    case 0:
    case 1:
      h.SessionState = CNetUMPHandler::Connected;
      h.Watchdog.Arm(h.Now, CNetUMPHandler::WATCHDOG_MS);
      h.PingTimer.Arm(h.Now, CNetUMPHandler::PING_SILENCE_MS);
      break;
    case 2:
      h.SessionState = CNetUMPHandler::WaitingInvitation;
      h.PeerIP = 0;
      h.PeerPort = 0;
      break;
    default:
      h.SessionState = CNetUMPHandler::Inviting;
      h.Timer.Arm(h.Now, 1);
      break;
  }
  if (setup & 4) h.SelectErrorCorrectionMode(CNetUMPHandler::ERROR_CORRECTION_OFF);
  if (setup & 8) h.Watchdog.Arm(h.Now, 2);
  if (setup & 16) {
    TNetUMPCredentials c;
    c.Method = setup & 64 ? NETUMP_AUTH_USER : NETUMP_AUTH_SECRET;
    c.User = setup & 64 ? "user" : "";
    c.Secret = setup & 64 ? "pass" : "secret";
    Check(initiator ? h.SetCredentials(c) : h.SetRequiredCredentials(c));
  }
  if (setup & 128) h.SetAdmission(RefuseThirdHost, nullptr);
  h.Idle = false;
}

// Setup bit 5: the right digest into an Invitation with (User)
// Authentication at the start of the datagram, for the nonce the handler
// sent (any sender; the handler checks who it was sent to).
void Sign(const CNetUMPHandler& h, std::vector<uint8_t>* datagram) {
  std::vector<uint8_t>& d = *datagram;
  if (d.size() < 8 + NETUMP_DIGEST_BYTES || !h.Challenge.Active) return;
  if (d[4] != CNetUMPWire::CMD_INVITATION_AUTHENTICATED &&
      d[4] != CNetUMPWire::CMD_INVITATION_USER_AUTHENTICATED)
    return;
  h.Required.Digest(h.Challenge.Nonce, d.data() + 8);
}

// One datagram walked: from anyone but the partner it changes nothing of
// the session, and whatever it holds it costs at most
// MAX_ANSWERS_PER_DATAGRAM datagrams.
void Walk(CNetUMPHandler& h, const std::vector<uint8_t>& datagram, uint32_t fromIP,
          uint16_t fromPort) {
  const TSessionView before(h);
  const uint64_t sent = h.DatagramsSent();
  h.ProcessDatagram(datagram.data(), datagram.size(), fromIP, fromPort);
  Check(h.DatagramsSent() - sent <= CNetUMPHandler::MAX_ANSWERS_PER_DATAGRAM);
  const bool fromPartner =
      before.HasPartner && before.PartnerIP == fromIP && before.PartnerPort == fromPort;
  if (before.HasPartner && !fromPartner) Check(TSessionView(h) == before);
}

// A UMP made of the first 16 bytes, queued to send.
void QueueUMP(CNetUMPHandler& h, const uint8_t* bytes) {
  unsigned int ump[4];
  for (int i = 0; i < 4; i++)
    ump[i] = static_cast<uint32_t>(bytes[4 * i]) << 24 | bytes[4 * i + 1] << 16 |
             bytes[4 * i + 2] << 8 | bytes[4 * i + 3];
  h.SendUMPMessage(ump);
}

// Time passing and runs without a datagram, as a record's flags ask.
void EmptyRuns(CNetUMPHandler& h, TManualClock& clock, uint8_t flags) {
  if (flags & 64) clock.AdvanceMs(2000);
  if (flags & 8) {
    clock.AdvanceMs(1);
    h.RunSessionTick(nullptr, 0, 0, 0);
  }
  if (flags & 32) {
    for (int i = 0; i < 100; i++) {
      clock.AdvanceMs(1);
      h.RunSessionTick(nullptr, 0, 0, 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  TContext context;
  CNetUMPHandler h(OnUMP, &context);
  TManualClock clock;
  h.SetClock(TManualClock::Read, &clock);
  h.Now = clock.Micros;
  SetUp(h, data[0]);

  bool tickOpen = false;  // a tick of several datagrams, between StartRun and FinishRun
  uint64_t runSent = 0, runBytes = 0;  // DatagramsSent, BytesSent when the run began
  size_t offset = 1;
  while (offset + 3 <= size) {
    const uint8_t flags = data[offset];
    const bool joins = (flags & 16) != 0 && tickOpen;
    size_t length = static_cast<size_t>(data[offset + 1]) << 8 | data[offset + 2];
    offset += 3;
    uint32_t fromIP = flags & 1 ? 0x7F000002 : kPeerIP;
    uint16_t fromPort = flags & 2 ? kPeerPort + 1 : kPeerPort;
    if (flags & 128) {
      if (offset + 3 > size) break;
      fromIP = 0x7F000000 | data[offset];
      fromPort = static_cast<uint16_t>(data[offset + 1] << 8 | data[offset + 2]);
      offset += 3;
    }
    if (length > size - offset) length = size - offset;
    const uint8_t* bytes = data + offset;
    offset += length;
    if (length > CNetUMPHandler::RX_BUFFER_BYTES) length = CNetUMPHandler::RX_BUFFER_BYTES;

    if (flags & 4 && length >= 16) QueueUMP(h, bytes);
    if (!joins && tickOpen) {
      h.FinishRun();
      tickOpen = false;
      CheckInvariants(h);
    }
    if (!joins) EmptyRuns(h, clock, flags);
    const bool nextJoins = offset + 3 <= size && (data[offset] & 16) != 0;

    // An exact-size copy, so that a read past the datagram is caught.
    std::vector<uint8_t> datagram(bytes, bytes + length);
    if (data[0] & 32) Sign(h, &datagram);
    context.Received.insert(context.Received.end(), datagram.begin(), datagram.end());
    if (!joins) {
      clock.AdvanceMs(1);
      tickOpen = h.StartRun();
      runSent = h.DatagramsSent();
      runBytes = h.BytesSent();
    }
    if (tickOpen) Walk(h, datagram, fromIP, fromPort);
    if (tickOpen && !nextJoins) {
      h.FinishRun();
      tickOpen = false;
    }
    Check(h.DatagramsSent() - runSent <= CNetUMPHandler::MAX_SEND_DATAGRAMS_PER_RUN);
    Check(h.BytesSent() - runBytes <= CNetUMPHandler::MAX_SEND_BYTES_PER_RUN);
    if (!tickOpen) CheckInvariants(h);
  }
  if (tickOpen) h.FinishRun();
  CheckInvariants(h);
  return 0;
}
