// SPDX-License-Identifier: MIT
// Session commands arriving on an RTP-MIDI handler's control and data ports,
// in any state and either role, through the production tick (RunSessionTick,
// the tick RunSession runs with what it reads): the "OK" and "NO" a datagram
// carries drive the session states in the tick it arrives.
//
// Input: one byte choosing the role (bit 0: initiator) and the starting state
// (bits 1-4), then records of [kind][length][length bytes], each received in
// a tick of its own. Kind bit 0: data port (else control port); bit 1: from
// another address than the partner's; bit 2: run (kind >> 3) + 1 more ticks
// after it. A tick is a run 1 ms after the one before, on a clock of the
// target's own. The handler has no sockets: what it sends goes nowhere.
#include <stddef.h>
#include <stdint.h>

#include "rtpmidi/RTP_MIDI.h"

namespace {

const uint32_t kPartner = 0x7F000001;
const uint32_t kStranger = 0x7F000002;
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
  (void)context;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TManualClock clock;
  CRTP_MIDI handler(64, Check, nullptr);
  handler.SetClock(TManualClock::Read, &clock);
  handler.IsInitiator = (data[0] & 1) != 0;
  handler.SessionState = kStates[(data[0] >> 1) % (sizeof(kStates) / sizeof(kStates[0]))];
  handler.Commands.PartnerIP = kPartner;
  handler.Commands.TargetIP = kPartner;
  handler.Commands.PartnerControlPort = 5004;
  handler.Commands.PartnerDataPort = 5005;
  handler.SessionClosed = false;
  handler.Timer.Arm(clock.Micros, 1);

  size_t at = 1;
  while (at + 2 <= size) {
    const uint8_t kind = data[at];
    size_t length = data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    const uint32_t from = (kind & 2) ? kStranger : handler.Commands.PartnerIP;
    const TRTPPort port = (kind & 1) ? RTP_DATA_PORT : RTP_CONTROL_PORT;
    clock.AdvanceMs(1);
    handler.RunSessionTick(port, data + at, length, from, port == RTP_DATA_PORT ? 5005 : 5004);
    CheckInvariants(handler);
    at += length;
    if (kind & 4) {
      for (int tick = 0; tick <= (kind >> 3); tick++) {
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
