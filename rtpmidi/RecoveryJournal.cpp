// SPDX-License-Identifier: MIT
// Recovery journal reader. Every read goes through CDatagramReader; the
// system journal and each channel journal are read from a sub-view of
// exactly their LENGTH, so a chapter that
// runs past it fails to read and the LENGTH is refused.
#include "rtpmidi/RecoveryJournal.h"

namespace {

// Decodes the recovery journal of an RTP-MIDI packet into a TRecoveryJournal without acting on it.
// ParseRecoveryJournal reads the fixed header, then the system journal when Y is set, then TOTCHAN
// + 1 channel journals when A is set. Each of those is cut out as a view of its own LENGTH and
// handed to ReadSystemChapters or ReadChapters, which call one reader per chapter flagged in the
// table of contents. The chapters carry no identifiers, so they can only be told apart by being
// read in their fixed order. The first failure ends the parse with its JOURNAL_ code, and the
// counts then tell which entries were read whole.
constexpr uint8_t BIT7 = 0x80;
constexpr uint8_t LOW7 = 0x7F;

bool Bit7(uint8_t octet) {
  return (octet & BIT7) != 0;
}
uint8_t Low7(uint8_t octet) {
  return octet & LOW7;
}

// Chapters read at the cursor of the channel journal's view; false when the
// chapter does not fit in it.
bool ReadChapterP(CDatagramReader& view, TJournalChapterP* p) {
  uint8_t b[3];
  if (!view.ReadU8(&b[0]) || !view.ReadU8(&b[1]) || !view.ReadU8(&b[2])) return false;
  p->S = Bit7(b[0]);
  p->Program = Low7(b[0]);
  p->B = Bit7(b[1]);
  p->BankMsb = Low7(b[1]);
  p->X = Bit7(b[2]);
  p->BankLsb = Low7(b[2]);
  return true;
}

bool ReadChapterC(CDatagramReader& view, TJournalChapterC* c) {
  uint8_t header = 0;
  if (!view.ReadU8(&header)) return false;
  c->S = Bit7(header);
  // The header holds the number of logs minus one: 0 means one log and 127 means 128, so this
  // chapter is never empty.
  const uint16_t count = static_cast<uint16_t>(Low7(header) + 1);
  for (uint16_t i = 0; i < count; i++) {
    uint8_t first = 0, second = 0;
    if (!view.ReadU8(&first) || !view.ReadU8(&second)) return false;
    TJournalControllerLog& log = c->Logs[i];
    log.S = Bit7(first);
    log.Number = Low7(first);
    log.A = Bit7(second);
    // The A flag decides what the second octet means: clear, its low seven bits are the value;
    // set, they are T and ALT, and Value is left at 0. The fields of the other form are always
    // written too, because ClearChannel does not clear the log array.
    log.Value = log.A ? 0 : Low7(second);
    log.T = log.A && (second & JOURNAL_C_T) != 0;
    log.Alt = log.A ? static_cast<uint8_t>(second & JOURNAL_C_ALT) : 0;
    // Count moves on only after a log is stored, so when the chapter is cut short it covers just
    // the logs that were read.
    c->Count = static_cast<uint16_t>(i + 1);
  }
  return true;
}

// Chapter M: |S|P|E|U|W|Z|LENGTH(10)|, LENGTH counting these two octets.
bool SkipChapterM(CDatagramReader& view, TJournalSkipped* m) {
  uint16_t header = 0;
  // The header is read at the cursor without moving it, since the Skip below counts from the
  // chapter's first octet and LENGTH includes the header.
  if (!view.U16(view.Position(), &header)) return false;
  const uint16_t length = header & JOURNAL_LENGTH_MASK;
  if (length < 2 || !view.Skip(length)) return false;
  m->S = (header & 0x8000) != 0;
  m->Size = length;
  return true;
}

bool ReadChapterW(CDatagramReader& view, TJournalChapterW* w) {
  uint8_t first = 0, second = 0;
  if (!view.ReadU8(&first) || !view.ReadU8(&second)) return false;
  w->S = Bit7(first);
  w->First = Low7(first);
  w->R = Bit7(second);
  w->Second = Low7(second);
  return true;
}

// Returns JOURNAL_OK, JOURNAL_BAD_OFFBITS, or JOURNAL_BAD_LENGTH when the
// chapter does not fit.
int ReadChapterN(CDatagramReader& view, TJournalChapterN* n) {
  uint8_t header = 0, range = 0;
  if (!view.ReadU8(&header) || !view.ReadU8(&range)) return JOURNAL_BAD_LENGTH;
  n->B = Bit7(header);
  n->Len = Low7(header);
  n->Low = range >> 4;
  n->High = range & 0x0F;
  // Unlike chapters C and A, LEN is the count itself here, so 0 means no note logs.
  uint16_t count = n->Len;
  uint8_t offBits = 0;
  if (n->Low <= n->High) {
    // LOW and HIGH are both inclusive octet numbers: a range octet of 0x35 gives LOW 3, HIGH 5 and
    // so three OFFBITS octets. With four bits each, the most is 16, for 0x0F.
    offBits = static_cast<uint8_t>(n->High - n->Low + 1);
  } else if (n->Low == JOURNAL_N_NO_OFFBITS && n->High <= 1) {
    // Seven bits cannot express a full set of logs, so LEN 127 with HIGH 0 stands for
    // JOURNAL_MAX_LOGS, while LEN 127 with HIGH 1 stays at 127. Neither form is followed by
    // OFFBITS.
    if (n->High == 0 && n->Len == LOW7) count = JOURNAL_MAX_LOGS;
  } else {
    return JOURNAL_BAD_OFFBITS;
  }
  for (uint16_t i = 0; i < count; i++) {
    uint8_t first = 0, second = 0;
    if (!view.ReadU8(&first) || !view.ReadU8(&second)) return JOURNAL_BAD_LENGTH;
    TJournalNoteLog& log = n->Logs[i];
    log.S = Bit7(first);
    log.Note = Low7(first);
    log.Y = Bit7(second);
    log.Velocity = Low7(second);
    n->Count = static_cast<uint16_t>(i + 1);
  }
  for (uint8_t k = 0; k < offBits; k++) {
    if (!view.ReadU8(&n->OffBits[k])) return JOURNAL_BAD_LENGTH;
    n->OffBitsCount = static_cast<uint8_t>(k + 1);
  }
  return JOURNAL_OK;
}

// Chapter E: |S|LEN7| with LEN + 1 two-octet logs.
bool SkipChapterE(CDatagramReader& view, TJournalSkipped* e) {
  uint8_t header = 0;
  if (!view.U8(view.Position(), &header)) return false;
  // One header octet plus two per log: a LEN of 2 means three logs, so 7 octets. The largest size
  // is 257, which is why it does not go in a uint8_t.
  const uint16_t size = static_cast<uint16_t>(1 + 2 * (Low7(header) + 1));
  if (!view.Skip(size)) return false;
  e->S = Bit7(header);
  e->Size = size;
  return true;
}

bool ReadChapterT(CDatagramReader& view, TJournalChapterT* t) {
  uint8_t octet = 0;
  if (!view.ReadU8(&octet)) return false;
  t->S = Bit7(octet);
  t->Pressure = Low7(octet);
  return true;
}

bool ReadChapterA(CDatagramReader& view, TJournalChapterA* a) {
  uint8_t header = 0;
  if (!view.ReadU8(&header)) return false;
  a->S = Bit7(header);
  const uint16_t count = static_cast<uint16_t>(Low7(header) + 1);
  for (uint16_t i = 0; i < count; i++) {
    uint8_t first = 0, second = 0;
    if (!view.ReadU8(&first) || !view.ReadU8(&second)) return false;
    TJournalPolyLog& log = a->Logs[i];
    log.S = Bit7(first);
    log.Note = Low7(first);
    log.X = Bit7(second);
    log.Pressure = Low7(second);
    a->Count = static_cast<uint16_t>(i + 1);
  }
  return true;
}

// Chapter D's logs of the undefined commands: F4 and F5 with a 2-octet
// header, F9 and FD with a 1-octet one, each LENGTH counting its header.
bool SkipCommonLog(CDatagramReader& view) {
  uint16_t header = 0;
  if (!view.U16(view.Position(), &header)) return false;
  const uint16_t length = header & JOURNAL_LENGTH_MASK;
  // A LENGTH below 2 could not cover its own header and would leave the cursor inside the log, so
  // the following logs would be read from the wrong place.
  return length >= 2 && view.Skip(length);
}

bool SkipRealTimeLog(CDatagramReader& view) {
  uint8_t header = 0;
  if (!view.U8(view.Position(), &header)) return false;
  const uint8_t length = header & 0x1F;
  return length >= 1 && view.Skip(length);
}

bool ReadChapterD(CDatagramReader& view, TJournalChapterD* d) {
  uint8_t header = 0;
  if (!view.ReadU8(&header)) return false;
  d->S = Bit7(header);
  d->Toc = Low7(header);
  uint8_t octet = 0;
  // The logs follow one another in the order B, G, H, J, K, Y, Z, with nothing in between for an
  // absent one. The undefined commands' logs are skipped rather than stored, but must still be
  // stepped over to reach the next chapter.
  if (d->Has(JOURNAL_D_B)) {
    if (!view.ReadU8(&octet)) return false;
    d->ResetS = Bit7(octet);
    d->ResetCount = Low7(octet);
  }
  if (d->Has(JOURNAL_D_G)) {
    if (!view.ReadU8(&octet)) return false;
    d->TuneS = Bit7(octet);
    d->TuneCount = Low7(octet);
  }
  if (d->Has(JOURNAL_D_H)) {
    if (!view.ReadU8(&octet)) return false;
    d->SongS = Bit7(octet);
    d->Song = Low7(octet);
  }
  if (d->Has(JOURNAL_D_J) && !SkipCommonLog(view)) return false;
  if (d->Has(JOURNAL_D_K) && !SkipCommonLog(view)) return false;
  if (d->Has(JOURNAL_D_Y) && !SkipRealTimeLog(view)) return false;
  if (d->Has(JOURNAL_D_Z) && !SkipRealTimeLog(view)) return false;
  return true;
}

bool ReadChapterQ(CDatagramReader& view, TJournalChapterQ* q) {
  uint8_t header = 0;
  if (!view.ReadU8(&header)) return false;
  q->S = Bit7(header);
  q->N = (header & JOURNAL_Q_N) != 0;
  q->D = (header & JOURNAL_Q_D) != 0;
  q->C = (header & JOURNAL_Q_C) != 0;
  q->T = (header & JOURNAL_Q_T) != 0;
  if (q->C) {
    uint16_t clock = 0;
    if (!view.ReadU16(&clock)) return false;
    // The header's low bits sit above the 16-bit clock field: top bits of 1 with a clock of 0x0005
    // give 0x10005. Without C, Position keeps the default that ReadSystemChapters gave it.
    q->Position = static_cast<uint32_t>(header & JOURNAL_Q_TOP) << 16 | clock;
  }
  if (q->T) {
    uint8_t b[3];
    if (!view.ReadU8(&b[0]) || !view.ReadU8(&b[1]) || !view.ReadU8(&b[2])) return false;
    q->TimeTools = static_cast<uint32_t>(b[0]) << 16 | b[1] << 8 | b[2];
  }
  return true;
}

// Chapter F: a header, then COMPLETE (C set) and PARTIAL (P set), 4 octets
// each.
bool SkipChapterF(CDatagramReader& view) {
  uint8_t header = 0;
  if (!view.ReadU8(&header)) return false;
  // Each comparison adds 0 or 1, so the skip is 0, 4 or 8 octets.
  const size_t fields = ((header & 0x40) != 0) + ((header & 0x20) != 0);
  return view.Skip(4 * fields);
}

// The chapters of the system journal, from a view of exactly its LENGTH
// after the 2-octet header. Chapter X takes whatever is left.
int ReadSystemChapters(CDatagramReader view, TRecoveryJournal* out) {
  out->D = TJournalChapterD{};
  out->Q = TJournalChapterQ{};
  const uint8_t toc = out->SystemToc;
  if ((toc & JOURNAL_SYSTEM_D) != 0 && !ReadChapterD(view, &out->D)) return JOURNAL_BAD_LENGTH;
  if ((toc & JOURNAL_SYSTEM_V) != 0 && !view.Skip(1)) return JOURNAL_BAD_LENGTH;
  if ((toc & JOURNAL_SYSTEM_Q) != 0 && !ReadChapterQ(view, &out->Q)) return JOURNAL_BAD_LENGTH;
  if ((toc & JOURNAL_SYSTEM_F) != 0 && !SkipChapterF(view)) return JOURNAL_BAD_LENGTH;
  // With X flagged, at least one octet must be left for it; without X, an octet left over means
  // that LENGTH and the table of contents disagree.
  if ((toc & JOURNAL_SYSTEM_X) != 0) return view.AtEnd() ? JOURNAL_BAD_LENGTH : JOURNAL_OK;
  return view.AtEnd() ? JOURNAL_OK : JOURNAL_BAD_LENGTH;
}

// Clears what a channel journal's chapters leave unset (the log arrays are
// only read up to their counts).
void ClearChannel(TChannelJournal* ch) {
  ch->P = TJournalChapterP{};
  ch->C.S = false;
  ch->C.Count = 0;
  ch->M = TJournalSkipped{};
  ch->W = TJournalChapterW{};
  ch->N.B = false;
  ch->N.Len = 0;
  ch->N.Low = 0;
  ch->N.High = 0;
  ch->N.Count = 0;
  ch->N.OffBitsCount = 0;
  ch->E = TJournalSkipped{};
  ch->T = TJournalChapterT{};
  ch->A.S = false;
  ch->A.Count = 0;
}

// The chapters of one channel journal, from a view of exactly its LENGTH
// after the 3-octet header.
int ReadChapters(CDatagramReader view, TChannelJournal* ch) {
  if (ch->Has(JOURNAL_TOC_P) && !ReadChapterP(view, &ch->P)) return JOURNAL_BAD_LENGTH;
  if (ch->Has(JOURNAL_TOC_C) && !ReadChapterC(view, &ch->C)) return JOURNAL_BAD_LENGTH;
  if (ch->Has(JOURNAL_TOC_M) && !SkipChapterM(view, &ch->M)) return JOURNAL_BAD_LENGTH;
  if (ch->Has(JOURNAL_TOC_W) && !ReadChapterW(view, &ch->W)) return JOURNAL_BAD_LENGTH;
  if (ch->Has(JOURNAL_TOC_N)) {
    const int result = ReadChapterN(view, &ch->N);
    // Chapter N passes its own code on because it can fail for a bad LOW and HIGH pair as well as
    // for its length.
    if (result != JOURNAL_OK) return result;
  }
  if (ch->Has(JOURNAL_TOC_E) && !SkipChapterE(view, &ch->E)) return JOURNAL_BAD_LENGTH;
  if (ch->Has(JOURNAL_TOC_T) && !ReadChapterT(view, &ch->T)) return JOURNAL_BAD_LENGTH;
  if (ch->Has(JOURNAL_TOC_A) && !ReadChapterA(view, &ch->A)) return JOURNAL_BAD_LENGTH;
  // The chapters must fill the LENGTH exactly.
  return view.AtEnd() ? JOURNAL_OK : JOURNAL_BAD_LENGTH;
}

}  // namespace

// Each OFFBITS octet covers eight notes, the lowest in its top bit, and the first stored octet is
// number Low. Note 61 is octet 7, mask 0x04; with Low 6 that is OffBits[1]. Notes outside the
// stored range give false, and testing octet < Low first keeps the unsigned subtraction from
// wrapping.
bool TJournalChapterN::NoteOffBit(uint8_t note) const {
  const unsigned int octet = (note & LOW7) >> 3;
  if (octet < Low || octet - Low >= OffBitsCount) return false;
  return (OffBits[octet - Low] & (0x80 >> (note & 7))) != 0;
}

// JOURNAL_TRUNCATED means the data ended before a header or a declared LENGTH did;
// JOURNAL_BAD_LENGTH means a LENGTH contradicts its contents. The reader is taken by value, so the
// caller learns the size from out->Length, which stays 0 on failure.
int ParseRecoveryJournal(CDatagramReader journal, TRecoveryJournal* out) {
  out->ChannelCount = 0;
  out->Length = 0;
  out->SystemS = false;
  out->SystemLength = 0;
  out->SystemRead = false;
  out->SystemToc = 0;

  uint8_t flags = 0;
  uint16_t checkpoint = 0;
  if (!journal.ReadU8(&flags) || !journal.ReadU16(&checkpoint)) return JOURNAL_TRUNCATED;
  out->S = (flags & JOURNAL_S) != 0;
  out->Y = (flags & JOURNAL_Y) != 0;
  out->A = (flags & JOURNAL_A) != 0;
  out->H = (flags & JOURNAL_H) != 0;
  out->TotChan = flags & JOURNAL_TOTCHAN;
  out->Checkpoint = checkpoint;

  if (out->Y) {
    uint16_t header = 0;
    if (!journal.U16(journal.Position(), &header)) return JOURNAL_TRUNCATED;
    const uint16_t length = header & JOURNAL_LENGTH_MASK;
    // A smaller LENGTH would make the size passed to Sub below negative.
    if (length < JOURNAL_SYSTEM_HEADER_SIZE) return JOURNAL_BAD_LENGTH;
    const CDatagramReader system = journal.Next(length);
    if (system.Length() != length) return JOURNAL_TRUNCATED;
    out->SystemS = (header & 0x8000) != 0;
    out->SystemLength = length;
    out->SystemToc = (header >> 8) & JOURNAL_SYSTEM_TOC;
    const int result = ReadSystemChapters(
        system.Sub(JOURNAL_SYSTEM_HEADER_SIZE, length - JOURNAL_SYSTEM_HEADER_SIZE), out);
    if (result != JOURNAL_OK) return result;
    out->SystemRead = true;
    journal.Skip(length);
  }

  if (out->A) {
    const unsigned int channels = out->TotChan + 1U;
    for (unsigned int i = 0; i < channels; i++) {
      uint16_t header = 0;
      uint8_t toc = 0;
      if (!journal.U16(journal.Position(), &header) || !journal.U8(journal.Position() + 2, &toc))
        return JOURNAL_TRUNCATED;
      const uint16_t length = header & JOURNAL_LENGTH_MASK;
      if (length < JOURNAL_CHANNEL_HEADER_SIZE) return JOURNAL_BAD_LENGTH;
      const CDatagramReader whole = journal.Next(length);
      if (whole.Length() != length) return JOURNAL_TRUNCATED;
      // The header packs S, four channel bits, H and LENGTH: 0x1C08 is channel 3 with H set and
      // LENGTH 8.
      const uint8_t channel = (header >> 11) & 0x0F;
      // Channels must strictly ascend, which also refuses a channel listed twice. Comparing with
      // the previous entry is enough because that one was already checked.
      if (i > 0 && channel <= out->Channels[i - 1].Channel) return JOURNAL_CHANNEL_ORDER;

      TChannelJournal* ch = &out->Channels[i];
      ClearChannel(ch);
      ch->S = (header & 0x8000) != 0;
      ch->Channel = channel;
      ch->H = (header & 0x0400) != 0;
      ch->Length = length;
      ch->Toc = toc;
      const int result = ReadChapters(
          whole.Sub(JOURNAL_CHANNEL_HEADER_SIZE, length - JOURNAL_CHANNEL_HEADER_SIZE), ch);
      if (result != JOURNAL_OK) return result;
      // When a later channel journal fails, those counted here remain usable; the failed entry may
      // be partly filled but lies beyond the count.
      out->ChannelCount = static_cast<uint8_t>(i + 1);  // read whole
      journal.Skip(length);
    }
  }
  // Octets after the last channel journal are not examined or refused.
  out->Length = journal.Position();
  return JOURNAL_OK;
}
