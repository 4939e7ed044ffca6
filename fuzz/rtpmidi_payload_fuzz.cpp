// SPDX-License-Identifier: MIT
// RTP-MIDI packets through the incoming decoder, and queued blocks through the
// outgoing packet builder, whose packets the decoder then reads. The receiver
// is an open session that takes each datagram on its data port from its
// partner in a run of its own (RunSessionTick, as RunSession does after a
// read), 1 ms after the one before on a clock of the target's own.
//
// Input: one byte of set-up, then records of [high][low][bytes], the length
// being ((high & 0x7F) << 8 | low).
//  - set-up bit 7 clear: each record is one received datagram (decoder state
//    carries over); bits 0-2 choose the receiver's SysEx buffer size.
//  - set-up bit 7 set: each record is a block queued with SendRTPMIDIBlock;
//    a record whose high byte has bit 7 set then drains one packet, which must
//    fit a datagram and is received by the receiver; each drain is 1 ms after
//    the one before, so guard packets come due. All is drained at the end.
//    Set-up bit 6 set: the sender sends no recovery journal; otherwise every
//    packet must carry one that reads back exactly to the packet's end.
#include <stddef.h>
#include <stdint.h>

#include "rtpmidi/RTP_MIDI.h"
#include "rtpmidi/RecoveryJournal.h"

namespace {

const unsigned int kSysExSizes[] = {1, 2, 3, 8, 64, 300, 2048, 4096};
const uint32_t kPartner = 0x7F000001;
const uint16_t kPartnerDataPort = 5005;

void Check(void* context, unsigned int length, unsigned char* data, unsigned int timestamp) {
  const unsigned int limit = *static_cast<unsigned int*>(context);
  if (length == 0) __builtin_trap();
  // A SysEx is delivered whole, F0 to F7, and only when it fits the buffer.
  if (length > 3 && length > limit) __builtin_trap();
  if (data[0] < 0x80) __builtin_trap();
  if (data[0] == 0xF0 && data[length - 1] != 0xF7) __builtin_trap();
  volatile unsigned int sum = timestamp;
  for (unsigned int i = 0; i < length; i++) sum = sum + data[i];
}

void DrainOne(CRTP_MIDI& sender, CRTP_MIDI& receiver, TManualClock& clock,
              TLongMIDIRTPMsg* record) {
  // The sender is not run: its packets are built at the clock's time.
  clock.AdvanceMs(1);
  sender.Now = clock.Micros;
  const int n = sender.PrepareMessage(record, sender.SessionClock);
  if (n == 0) return;
  if (n < RTP_MIDI_HEADER_SIZE + 1 || n > RTP_MAX_DATAGRAM) __builtin_trap();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(record);
  const int list = (p[12] & 0x0F) << 8 | p[13];
  if (list > n - RTP_MIDI_HEADER_SIZE) __builtin_trap();
  if ((p[12] & RTP_CS_J) != 0) {
    static TRecoveryJournal journal;
    const size_t at = static_cast<size_t>(RTP_MIDI_HEADER_SIZE + list);
    CDatagramReader view(p + at, static_cast<size_t>(n) - at);
    if (ParseRecoveryJournal(view, &journal) != JOURNAL_OK) __builtin_trap();
    if (journal.Length != static_cast<size_t>(n) - at) __builtin_trap();
  } else if (sender.Packets.JournalEnabled || list != n - RTP_MIDI_HEADER_SIZE) {
    __builtin_trap();  // with the journal on, every packet carries one
  }
  sender.Packets.TxSequence++;
  receiver.RunSessionTick(RTP_DATA_PORT, p, static_cast<size_t>(n), kPartner, kPartnerDataPort);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  unsigned int limit = kSysExSizes[data[0] & 7];
  TManualClock clock;
  CRTP_MIDI receiver(limit, Check, &limit);
  receiver.SetClock(TManualClock::Read, &clock);
  receiver.SessionState = RTP_STATE_OPENED;
  receiver.SessionClosed = false;
  receiver.Commands.PartnerIP = kPartner;
  const bool encode = (data[0] & 0x80) != 0;
  CRTP_MIDI sender(16, nullptr, nullptr);
  sender.SetClock(TManualClock::Read, &clock);
  sender.SessionState = RTP_STATE_OPENED;
  sender.SetJournalEnabled((data[0] & 0x40) == 0);
  static TLongMIDIRTPMsg record;

  size_t at = 1;
  while (at + 2 <= size) {
    const bool drain = (data[at] & 0x80) != 0;
    size_t length = (static_cast<size_t>(data[at] & 0x7F) << 8) | data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    if (encode) {
      sender.SendRTPMIDIBlock(static_cast<unsigned int>(length), const_cast<uint8_t*>(data + at));
      if (drain) DrainOne(sender, receiver, clock, &record);
    } else {
      clock.AdvanceMs(1);
      receiver.RunSessionTick(RTP_DATA_PORT, data + at, length, kPartner, kPartnerDataPort);
    }
    at += length;
  }
  if (encode) {
    // Everything queued leaves within a bounded number of packets.
    // (A journal leaves a list at least RTP_MAX_LIST_SIZE - RTP_MAX_JOURNAL_SIZE.)
    for (int i = 0; i < 40; i++) DrainOne(sender, receiver, clock, &record);
    if (!sender.Encoder.TxFIFO.Empty()) __builtin_trap();
  }
  // Closed already: the destructor neither sends "BY" nor waits.
  receiver.SessionClosed = true;
  return 0;
}
