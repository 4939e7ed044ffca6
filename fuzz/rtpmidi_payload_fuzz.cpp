// SPDX-License-Identifier: MIT
// RTP-MIDI packets through the incoming decoder, and queued blocks through the
// outgoing packet builder, whose packets the decoder then reads. The receiver
// is an open session whose partner is 127.0.0.1, data port 5005, SSRC
// 55667788; it takes each datagram on its data port in a run of its own
// (RunSessionTick, as RunSession does after a read), 1 ms after the one
// before on a clock of the target's own, from the partner or from a sender
// the record chooses.
//
// Input: one byte of set-up, then records of [high][low][bytes], the length
// being ((high & 0x1F) << 8 | low); bits 5-6 of high choose the sender: 0 the
// partner, 1 the partner's address on another port, 2 127.0.0.2 on the
// partner's port, 3 the partner with the packet's SSRC changed.
//  - set-up bit 7 clear: each record is one received datagram (decoder state
//    carries over); bits 0-2 choose the receiver's SysEx buffer size.
//  - set-up bit 7 set: each record is a block queued with SendRTPMIDIBlock
//    (the sender's SSRC is the partner's); a record whose high byte has bit 7
//    set then drains one packet, which must fit a datagram and is received by
//    the receiver from the record's sender; each drain is 1 ms after the one
//    before, so guard packets come due. All is drained at the end, from the
//    partner. Set-up bit 6 set: the sender sends no recovery journal;
//    otherwise every packet must carry one that reads back exactly to the
//    packet's end.
// Checked besides: what does not come from the partner with its SSRC
// delivers nothing and moves no sequence number, and no run delivers more
// than its repair budget, one note-off for every note, and the messages
// of its packet's list.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "rtpmidi/RTP_MIDI.h"
#include "rtpmidi/RecoveryJournal.h"

namespace {

const unsigned int kSysExSizes[] = {1, 2, 3, 8, 64, 300, 2048, 4096};
const uint32_t kPartner = 0x7F000001;
const uint32_t kOtherHost = 0x7F000002;
const uint16_t kPartnerDataPort = 5005;
const uint32_t kSSRC = 0x55667788;

struct TOutput {
  unsigned int Limit;  // the receiver's SysEx buffer
  size_t Delivered;
};

void Check(void* context, unsigned int length, unsigned char* data, unsigned int timestamp) {
  TOutput* output = static_cast<TOutput*>(context);
  const unsigned int limit = output->Limit;
  output->Delivered++;
  if (length == 0) __builtin_trap();
  // A SysEx is delivered whole, F0 to F7, and only when it fits the buffer.
  if (length > 3 && length > limit) __builtin_trap();
  if (data[0] < 0x80) __builtin_trap();
  if (data[0] == 0xF0 && data[length - 1] != 0xF7) __builtin_trap();
  volatile unsigned int sum = timestamp;
  for (unsigned int i = 0; i < length; i++) sum = sum + data[i];
}

// One datagram to the receiver's data port from sender (bits 5-6 of a
// record's high byte), in a run of its own at the clock's time.
void Receive(CRTP_MIDI& receiver, TOutput& output, int sender, uint8_t* datagram, size_t length) {
  uint32_t from = kPartner;
  uint16_t fromPort = kPartnerDataPort;
  if (sender == 1) fromPort = kPartnerDataPort + 2;
  if (sender == 2) from = kOtherHost;
  if (sender == 3 && length >= 12) datagram[11] ^= 0x01;  // the SSRC's last octet
  const bool counts = sender == 0 || (sender == 3 && length < 12);
  const size_t before = output.Delivered;
  const uint16_t rxSequence = receiver.Packets.RxSequence;
  const bool rxKnown = receiver.Packets.RxSequenceKnown;
  receiver.RunSessionTick(RTP_DATA_PORT, datagram, length, from, fromPort);
  const size_t delivered = output.Delivered - before;
  if (!counts && (delivered != 0 || receiver.Packets.RxSequence != rxSequence ||
                  receiver.Packets.RxSequenceKnown != rxKnown))
    __builtin_trap();
  if (delivered > RTP_MAX_REPAIRS_PER_RUN + 16 * 128 + length) __builtin_trap();
}

void DrainOne(CRTP_MIDI& sender, CRTP_MIDI& receiver, TOutput& output, int from,
              TManualClock& clock, TLongMIDIRTPMsg* record) {
  // The sender is not run: its packets are built at the clock's time.
  clock.AdvanceMs(1);
  sender.Now = clock.Micros;
  const int n = sender.PrepareMessage(record, sender.SessionClock);
  if (n == 0) return;
  if (n < RTP_MIDI_HEADER_SIZE + 1 || n > RTP_MAX_DATAGRAM) __builtin_trap();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(record);
  if (p[8] != 0x55 || p[11] != 0x88) __builtin_trap();  // the sender's SSRC, the partner's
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
  Receive(receiver, output, from, reinterpret_cast<uint8_t*>(record), static_cast<size_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TOutput output = {kSysExSizes[data[0] & 7], 0};
  TManualClock clock;
  CRTP_MIDI receiver(output.Limit, Check, &output);
  receiver.SetClock(TManualClock::Read, &clock);
  receiver.SessionState = RTP_STATE_OPENED;
  receiver.SessionClosed = false;
  receiver.Commands.PartnerIP = kPartner;
  receiver.Commands.PartnerDataPort = kPartnerDataPort;
  receiver.Commands.KnowPartnerSSRC(kSSRC);
  const bool encode = (data[0] & 0x80) != 0;
  CRTP_MIDI sender(16, nullptr, nullptr);
  sender.SetClock(TManualClock::Read, &clock);
  sender.SessionState = RTP_STATE_OPENED;
  sender.Commands.SSRC = kSSRC;
  sender.SetJournalEnabled((data[0] & 0x40) == 0);
  static TLongMIDIRTPMsg record;
  static uint8_t datagram[0x2000];

  size_t at = 1;
  while (at + 2 <= size) {
    const bool drain = (data[at] & 0x80) != 0;
    const int from = (data[at] >> 5) & 3;
    size_t length = (static_cast<size_t>(data[at] & 0x1F) << 8) | data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    if (encode) {
      sender.SendRTPMIDIBlock(static_cast<unsigned int>(length), const_cast<uint8_t*>(data + at));
      if (drain) DrainOne(sender, receiver, output, from, clock, &record);
    } else {
      clock.AdvanceMs(1);
      memcpy(datagram, data + at, length);
      Receive(receiver, output, from, datagram, length);
    }
    at += length;
  }
  if (encode) {
    // Everything queued leaves within a bounded number of packets.
    // (A journal leaves a list at least RTP_MAX_LIST_SIZE - RTP_MAX_JOURNAL_SIZE.)
    for (int i = 0; i < 40; i++) DrainOne(sender, receiver, output, 0, clock, &record);
    if (!sender.Encoder.TxFIFO.Empty()) __builtin_trap();
  }
  // Closed already: the destructor neither sends "BY" nor waits.
  receiver.SessionClosed = true;
  return 0;
}
