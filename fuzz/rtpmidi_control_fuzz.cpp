// Session commands arriving on an RTP-MIDI handler's control and data ports,
// in any state and either role, with ticks in between.
//
// Input: one byte choosing the role (bit 0: initiator) and the starting state
// (bits 1-4), then records of [kind][length][length bytes]. Kind bit 0: data
// port (else control port); bit 1: from another address than the partner's;
// bit 2: run (kind >> 3) + 1 ticks after the datagram. The handler has no
// sockets: what it sends goes nowhere.
#include <stddef.h>
#include <stdint.h>

#include "rtpmidi/RTP_MIDI.h"

namespace {

const uint32_t kPartner = 0x7F000001;
const uint32_t kStranger = 0x7F000002;
const uint32_t kStates[] = {RTP_STATE_CLOSED,       RTP_STATE_INVITE_CONTROL,
                            RTP_STATE_INVITE_DATA,  RTP_STATE_SYNC_START,
                            RTP_STATE_SYNC_WAIT,    RTP_STATE_OPENED,
                            RTP_STATE_WAIT_INVITATION, RTP_STATE_WAIT_DATA_INVITATION,
                            RTP_STATE_WAIT_SYNC};

void Check(void* context, unsigned int length, unsigned char* data, unsigned int timestamp) {
  // Every message starts with its status byte; touch every byte delivered.
  volatile unsigned int sum = timestamp;
  if (length > 0 && data[0] < 0x80) __builtin_trap();
  for (unsigned int i = 0; i < length; i++) sum = sum + data[i];
  (void)context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  CRTP_MIDI handler(64, Check, nullptr);
  handler.IsInitiator = (data[0] & 1) != 0;
  handler.SessionState = kStates[(data[0] >> 1) % (sizeof(kStates) / sizeof(kStates[0]))];
  handler.PartnerIP = kPartner;
  handler.TargetIP = kPartner;
  handler.PartnerControlPort = 5004;
  handler.PartnerDataPort = 5005;
  handler.SessionClosed = false;
  handler.PrepareTimerEvent(1);

  size_t at = 1;
  while (at + 2 <= size) {
    const uint8_t kind = data[at];
    size_t length = data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    bool ok = false, no = false;
    const uint32_t from = (kind & 2) ? kStranger : handler.PartnerIP;
    if (kind & 1) {
      handler.ProcessDataDatagram(data + at, length, from, 5005, &ok, &no);
    } else {
      handler.ProcessControlDatagram(data + at, length, from, 5004, &ok, &no);
    }
    at += length;
    if (kind & 4) {
      for (int tick = 0; tick <= (kind >> 3); tick++) handler.RunSession();
    }
    const uint32_t state = handler.SessionState;
    if (state != RTP_STATE_CLOSED && state != RTP_STATE_INVITE_CONTROL &&
        state != RTP_STATE_INVITE_DATA && state != RTP_STATE_SYNC_START &&
        state != RTP_STATE_SYNC_WAIT && state != RTP_STATE_OPENED &&
        state != RTP_STATE_WAIT_INVITATION && state != RTP_STATE_WAIT_DATA_INVITATION &&
        state != RTP_STATE_WAIT_SYNC)
      __builtin_trap();
  }
  handler.getSessionStatus();
  handler.GetLatency();
  // Closed already: the destructor neither sends "BY" nor waits.
  handler.SessionClosed = true;
  return 0;
}
