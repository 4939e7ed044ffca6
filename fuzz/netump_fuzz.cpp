// SPDX-License-Identifier: MIT
// Received NetUMP datagrams through the production run: RunSessionTick for a
// run of one datagram, and StartRun, ProcessDatagram for each datagram,
// FinishRun (as RunSession does) for a run of several. Command walk, session
// commands, UMP Data with the duplicate filter, and the transmit side in
// between. The handler runs on a manual clock that moves 1 ms before each
// run (a tick below), so that every input replays the same way.
//
// Input: one setup byte, then records of [flags][length high][length low]
// [datagram bytes]. The last record takes what is left when it is short.
//   setup bits 0-1: 0 connected initiator, 1 connected listener,
//                   2 listener waiting for an Invitation, 3 inviting initiator
//   setup bit 2: error correction off;  bit 3: watchdog about to run out
//   flags bit 0: from another address;  bit 1: from another port;
//   flags bit 2: queue a UMP made of the datagram's first bytes first;
//   flags bit 3: an empty tick first;
//   flags bit 4: in the same tick as the record before (bit 3 then ignored)
//   flags bit 5: 100 empty ticks first (retransmission, Session Reset and
//                PING timers run out)
//   flags bit 6: the next tick comes 2 s late (deadlines passed long ago)
// No socket is opened: sends go to descriptor -1 and fail quietly.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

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
        s == CNetUMPHandler::InvitationPending || s == CNetUMPHandler::AuthenticationRequired);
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
  h.Idle = false;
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
  size_t offset = 1;
  while (offset + 3 <= size) {
    const uint8_t flags = data[offset];
    const bool joins = (flags & 16) != 0 && tickOpen;
    size_t length = static_cast<size_t>(data[offset + 1]) << 8 | data[offset + 2];
    offset += 3;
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
    context.Received.insert(context.Received.end(), bytes, bytes + length);
    const uint32_t fromIP = flags & 1 ? 0x7F000002 : kPeerIP;
    const uint16_t fromPort = flags & 2 ? kPeerPort + 1 : kPeerPort;
    if (joins) {
      h.ProcessDatagram(datagram.data(), datagram.size(), fromIP, fromPort);
    } else if (nextJoins) {
      clock.AdvanceMs(1);
      tickOpen = h.StartRun();
      if (tickOpen) h.ProcessDatagram(datagram.data(), datagram.size(), fromIP, fromPort);
    } else {
      clock.AdvanceMs(1);
      h.RunSessionTick(datagram.data(), datagram.size(), fromIP, fromPort);
    }
    if (!tickOpen) CheckInvariants(h);
  }
  if (tickOpen) h.FinishRun();
  CheckInvariants(h);
  return 0;
}
