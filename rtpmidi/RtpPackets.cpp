// SPDX-License-Identifier: MIT
// RTP-MIDI packets and their recovery journal, in both directions.
#include "rtpmidi/RtpPackets.h"

#include <string.h>

namespace {

// What the RTP header and the MIDI command section header of a received
// packet say.
struct TRtpPacketHead {
  uint16_t Sequence;
  uint32_t ListLength;
  bool FirstDelta;  // Z
  bool Journal;     // J
};

// Reads both headers; the reader is left at the MIDI list. false when they
// are not all there. The P bit is not used.
bool ReadHead(CDatagramReader* reader, TRtpPacketHead* head) {
  uint16_t flagsAndType = 0;
  uint32_t timestamp = 0, ssrc = 0;
  uint8_t first = 0;
  if (!reader->ReadU16(&flagsAndType) || !reader->ReadU16(&head->Sequence) ||
      !reader->ReadU32(&timestamp) || !reader->ReadU32(&ssrc) || !reader->ReadU8(&first))
    return false;
  if (first & RTP_CS_B) {  // long header: 12-bit LEN
    uint8_t second = 0;
    if (!reader->ReadU8(&second)) return false;
    head->ListLength = static_cast<uint32_t>((first << 8) | second) & RTP_CS_LONG_LEN;
  } else {
    head->ListLength = first & RTP_CS_SHORT_LEN;
  }
  head->FirstDelta = (first & RTP_CS_Z) != 0;
  head->Journal = (first & RTP_CS_J) != 0;
  return true;
}

}  // namespace

CRtpPackets::CRtpPackets(CRtpListEncoder* encoder, CRtpListDecoder* decoder)
    : JournalEnabled(true),
      JournalWithheld(false),
      JournalProbe(false),
      TxSequence(0),
      SessionFirstSequence(0),
      RxSequence(0),
      AckedSequence(0),
      RxSequenceKnown(false),
      RxProbation(false),
      RxProbationNext(0),
      RxExtendedSequence(0),
      GuardDelay(0),
      Guard(),
      JournalProbationEnd(0),
      Encoder(encoder),
      Decoder(decoder),
      Output(nullptr),
      OutputContext(nullptr),
      RepairClock(0) {
  memset(&RxJournal, 0, sizeof(RxJournal));
  memset(TxJournal, 0, sizeof(TxJournal));
  memset(RepairMessage, 0, sizeof(RepairMessage));
  Decoder->SetOutput(Played, this);
  NewRun();
}

void CRtpPackets::SetOutput(TRTPMIDICallback output, void* context) {
  Output = output;
  OutputContext = context;
}

// ---------------------------------------------------------------------------
// A session's life

void CRtpPackets::Begin(uint16_t firstSequence) {
  TxSequence = firstSequence;
  RxSequence = 0;
  AckedSequence = 0;
}

void CRtpPackets::Restart() {
  Decoder->ResetSysEx();
  Decoder->ExpectSecondData = false;
  RxSequenceKnown = false;
  RxProbation = false;
  ResetJournals(false, 0);
}

void CRtpPackets::PartnerRestarted(bool releaseNotes, uint32_t clock) {
  Decoder->DropPartialMessage();
  RxSequenceKnown = false;
  RxProbation = false;
  ResetJournals(releaseNotes, clock);
}

void CRtpPackets::NewRun() {
  JournalIn.SetRepairBudget(RTP_MAX_REPAIRS_PER_RUN);
}

void CRtpPackets::ResetJournals(bool releaseNotes, uint32_t clock) {
  RepairClock = clock;
  if (releaseNotes) JournalIn.ReleaseAll(DeliverRepair, this);
  JournalIn.Reset();
  JournalOut.Reset();
  GuardDelay = 0;
  Guard.Stop();
}

void CRtpPackets::Open(uint64_t now, int32_t roundTrip) {
  ResetJournals(false, 0);
  JournalWithheld = false;
  JournalProbe = JournalEnabled;
  JournalProbationEnd = now + static_cast<uint64_t>(RTP_JOURNAL_PROBATION_MS) * 1000 +
                        (roundTrip > 0 ? static_cast<uint64_t>(roundTrip) * RTP_CLOCK_UNIT_US *
                                             RTP_JOURNAL_PROBATION_ROUND_TRIPS
                                       : 0);
  SessionFirstSequence = TxSequence;
}

// ---------------------------------------------------------------------------
// Sending

bool CRtpPackets::SendsJournal() const {
  return JournalEnabled && !JournalWithheld.load(std::memory_order_relaxed);
}

uint64_t CRtpPackets::GuardDeadline() const {
  // A journal with nothing left to cover needs no guard (see GuardDue).
  if (!SendsJournal() || JournalOut.Empty()) return NO_DEADLINE;
  return Guard.Deadline();
}

int CRtpPackets::Prepare(TLongMIDIRTPMsg* record, unsigned int timestamp, uint32_t ssrc,
                         uint64_t now) {
  size_t journal = 0;
  int n = 0;
  const bool withJournal = SendsJournal();
  if (withJournal) {
    // The journal covers the packets before this one, so it is built first;
    // the list takes the room it leaves.
    const bool queued = !Encoder->Empty();
    if (!queued && !JournalProbe && !GuardDue(now)) return 0;
    JournalProbe = false;
    const size_t channels = now < JournalProbationEnd ? 1 : JOURNAL_SENDER_CHANNELS;
    journal = JournalOut.Build(TxSequence, timestamp, TxJournal, sizeof(TxJournal), channels);
    if (queued) n = Encoder->Fill(record->MIDIList, RTP_MAX_LIST_SIZE - static_cast<int>(journal));
    memcpy(record->MIDIList + n, TxJournal, journal);
  } else {
    n = Encoder->Fill(record->MIDIList);
    if (n == 0) return 0;
  }
  record->Flags = RTP_HEADER_FLAGS;
  record->PayloadType = RTP_PAYLOAD_TYPE;
  PutU16(record->SequenceNumber, TxSequence);
  PutU32(record->Timestamp, timestamp);
  PutU32(record->SSRC, ssrc);
  uint16_t header = static_cast<uint16_t>(RTP_CS_B << 8 | n);
  if (n > 0) header = static_cast<uint16_t>(header | RTP_CS_Z << 8);
  if (journal > 0) header = static_cast<uint16_t>(header | RTP_CS_J << 8);
  PutU16(record->CommandHeader, header);
  if (withJournal) {
    JournalOut.Fold(TxSequence, timestamp, record->MIDIList, static_cast<size_t>(n));
    if (n > 0) {
      // Guards follow this packet: the first 1 ms after it.
      GuardDelay = 1;
      Guard.Arm(now, GuardDelay);
    }
  }
  return RTP_MIDI_HEADER_SIZE + n + static_cast<int>(journal);
}

// The guard schedule: true when a guard packet is due at now. The next one
// follows twice as long after this one (counted from now, however late this
// run came), up to RTP_LAST_GUARD_DELAY_MS; a journal with nothing left to
// cover (the partner acknowledged everything) needs no more guards.
bool CRtpPackets::GuardDue(uint64_t now) {
  if (!Guard.Running()) return false;
  if (JournalOut.Empty()) {
    Guard.Stop();
    return false;
  }
  if (!Guard.Expired(now)) return false;
  GuardDelay *= 2;
  if (GuardDelay <= static_cast<uint32_t>(RTP_LAST_GUARD_DELAY_MS)) Guard.Arm(now, GuardDelay);
  return true;
}

// "RS": the partner received every packet up to the one it names, so the
// journal need not cover them any more. The sequence number is the first two
// of the four octets after the SSRC, the last two are zeros. A partner that
// sends the four as one number, zeros first and then one of the numbers of
// this session's packets, names the checkpoint of a journal it read: it
// reads the journal of every packet and gets none from now on (see
// RTP_JOURNAL_PROBATION_MS).
void CRtpPackets::Feedback(uint16_t sequence, uint16_t low) {
  if (sequence == 0 && low != 0) {
    const uint16_t sent = static_cast<uint16_t>(TxSequence - SessionFirstSequence);
    if (SendsJournal() && static_cast<uint16_t>(low - SessionFirstSequence) < sent)
      WithholdJournal();
    return;
  }
  if (sequence != 0) JournalProbationEnd = 0;  // the usual form: the probation is over
  JournalOut.Acknowledged(sequence);
}

// From now on the packets carry no journal (J clear) and no guard packet
// follows them.
void CRtpPackets::WithholdJournal() {
  JournalWithheld = true;
  JournalProbe = false;
  JournalOut.Reset();
  GuardDelay = 0;
  Guard.Stop();
}

// ---------------------------------------------------------------------------
// Receiving

void CRtpPackets::Receive(const uint8_t* packet, size_t length, uint32_t clock) {
  CDatagramReader reader(packet, length);
  TRtpPacketHead head;
  if (!ReadHead(&reader, &head)) return;
  // A list announced longer than what arrived is dropped whole.
  if (head.ListLength > reader.Remaining()) return;
  const uint16_t lastReceived = RxSequence;
  const TSequenceStep step = TakeSequence(head.Sequence);
  if (step == SEQUENCE_DROP) return;
  if (step != SEQUENCE_NEXT) {
    Decoder->DropPartialMessage();
    // The repairs come before the packet's own list. A sender without a
    // journal gives nothing to repair from.
    RepairClock = clock;
    if (step == SEQUENCE_RESYNC) {
      JournalIn.Uncovered(DeliverRepair, this);
    } else if (head.Journal) {
      RecoverFromJournal(
          reader.Sub(reader.Position() + head.ListLength, reader.Remaining() - head.ListLength),
          lastReceived, static_cast<uint16_t>(head.Sequence - lastReceived));
    }
  }
  if (head.ListLength == 0) return;
  Decoder->DecodeList(reader.Next(head.ListLength), head.FirstDelta, clock);
}

// Losses, repeats, late packets and the window, from the sequence number
// (16 bits), as RFC 3550's receiver keeps them: a number outside the window
// is taken only as the second of two in a row.
CRtpPackets::TSequenceStep CRtpPackets::TakeSequence(uint16_t sequence) {
  TSequenceStep step = SEQUENCE_NEXT;
  if (RxSequenceKnown) {
    const uint16_t ahead = static_cast<uint16_t>(sequence - RxSequence);
    if (ahead == 1) {
      step = SEQUENCE_NEXT;
    } else if (ahead != 0 && ahead <= RTP_MAX_DROPOUT) {
      step = SEQUENCE_LOSS;
    } else if (ahead == 0 || ahead >= 0x10000 - RTP_MAX_MISORDER) {
      return SEQUENCE_DROP;  // a repeat, or late
    } else if (RxProbation && sequence == RxProbationNext) {
      step = SEQUENCE_RESYNC;
    } else {
      RxProbation = true;
      RxProbationNext = static_cast<uint16_t>(sequence + 1);
      return SEQUENCE_DROP;
    }
  }
  RxExtendedSequence = RxSequenceKnown
                           ? RxExtendedSequence + static_cast<uint16_t>(sequence - RxSequence)
                           : sequence;
  RxSequenceKnown = true;
  RxProbation = false;
  RxSequence = sequence;
  return step;
}

// Packets after lastReceived were lost (ahead: this packet's distance from
// it) and journal is what this packet carries after its list.
// A journal that cannot be read whole, or does not cover the loss, cannot
// say what else the lost packets did: every note is ended and the sustain
// pedals lifted, then whatever it does tell (the channel journals read
// whole) is brought back, everything in them examined.
void CRtpPackets::RecoverFromJournal(CDatagramReader journal, uint16_t lastReceived,
                                     uint16_t ahead) {
  const bool readable = ParseRecoveryJournal(journal, &RxJournal) == JOURNAL_OK;
  // The journal covers the packets from its checkpoint on: the loss is
  // covered when the first lost packet is not before it.
  const int16_t uncovered = static_cast<int16_t>(RxJournal.Checkpoint - (lastReceived + 1));
  const bool whole = readable && uncovered <= 0;
  if (!whole) JournalIn.Uncovered(DeliverRepair, this);
  (void)JournalIn.Repair(RxJournal, whole && ahead == 2, DeliverRepair, this, RxExtendedSequence);
}

bool CRtpPackets::FeedbackDue(uint16_t* sequence) {
  if (RxSequence == AckedSequence) return false;
  *sequence = RxSequence;
  AckedSequence = RxSequence;
  return true;
}

// The decoder's output: a message received.
void CRtpPackets::Played(void* self, unsigned int length, unsigned char* data,
                         unsigned int timestamp) {
  CRtpPackets* packets = static_cast<CRtpPackets*>(self);
  packets->JournalIn.Played(data, length, packets->RxExtendedSequence);
  if (packets->Output != nullptr) packets->Output(packets->OutputContext, length, data, timestamp);
}

// One message a journal repair produced.
void CRtpPackets::DeliverRepair(void* self, const uint8_t* message, size_t length) {
  CRtpPackets* packets = static_cast<CRtpPackets*>(self);
  if (packets->Output == nullptr || length > sizeof(packets->RepairMessage)) return;
  memcpy(packets->RepairMessage, message, length);
  packets->Output(packets->OutputContext, static_cast<unsigned int>(length), packets->RepairMessage,
                  packets->RepairClock);
}
