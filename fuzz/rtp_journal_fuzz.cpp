// SPDX-License-Identifier: MIT
// The recovery journal reader on arbitrary input, read as the bytes from a
// journal's start to the end of its packet. A journal that is accepted must
// end within the input, keep every count within the record's storage, and
// have its channel journals ascending and filling their LENGTHs. Then it is
// repaired from, by a receiver on whose every channel every note sounds and
// every controller is known: one repair per note, controller and channel
// state (and system command) at most, within the budget (the input's first octet, times 8), or,
// past it, no note left sounding. Any broken invariant aborts.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "rtpmidi/JournalReceiver.h"
#include "rtpmidi/RecoveryJournal.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

// Octets a channel journal's chapters take, from the decoded record.
size_t ChaptersSize(const TChannelJournal& c) {
  size_t size = 0;
  if (c.Has(JOURNAL_TOC_P)) size += 3;
  if (c.Has(JOURNAL_TOC_C)) size += 1 + 2 * static_cast<size_t>(c.C.Count);
  if (c.Has(JOURNAL_TOC_M)) size += c.M.Size;
  if (c.Has(JOURNAL_TOC_W)) size += 2;
  if (c.Has(JOURNAL_TOC_N)) size += 2 + 2 * static_cast<size_t>(c.N.Count) + c.N.OffBitsCount;
  if (c.Has(JOURNAL_TOC_E)) size += c.E.Size;
  if (c.Has(JOURNAL_TOC_T)) size += 1;
  if (c.Has(JOURNAL_TOC_A)) size += 1 + 2 * static_cast<size_t>(c.A.Count);
  return size;
}

// How often a repair sent each message, by channel and kind.
struct TRepairCounts {
  uint8_t NoteOff[16][128];
  uint8_t NoteOn[16][128];
  uint8_t Poly[16][128];
  uint8_t Controller[16][128];
  uint8_t Program[16];
  uint8_t Pressure[16];
  uint8_t Wheel[16];
  uint8_t System[16];  // by the status's low nibble
  size_t Total;
};

void Count(void* context, const uint8_t* m, size_t length) {
  TRepairCounts* counts = static_cast<TRepairCounts*>(context);
  if (m[0] >= 0xF0) {
    // Of the system journal: each once at most. The notes a lost reset
    // ends and the pedals it lifts go outside the budget.
    Check(length == MIDI1MessageLength(m[0]));
    Check(++counts->System[m[0] & 0x0F] == 1);
    if (m[0] == MIDI1_SYSTEM_RESET) {
      memset(counts->NoteOff, 0, sizeof(counts->NoteOff));
      memset(counts->Controller, 0, sizeof(counts->Controller));
      counts->Total = 0;
      return;
    }
    counts->Total++;
    return;
  }
  Check(length >= 2 && m[0] >= 0x80 && m[0] < 0xF0);
  const uint8_t channel = m[0] & 0x0F;
  counts->Total++;
  switch (m[0] & 0xF0) {
    case 0x80:
      counts->NoteOff[channel][m[1] & 0x7F]++;
      break;
    case 0x90:
      counts->NoteOn[channel][m[1] & 0x7F]++;
      break;
    case 0xA0:
      counts->Poly[channel][m[1] & 0x7F]++;
      break;
    case 0xB0:
      counts->Controller[channel][m[1] & 0x7F]++;
      break;
    case 0xC0:
      counts->Program[channel]++;
      break;
    case 0xD0:
      counts->Pressure[channel]++;
      break;
    default:
      counts->Wheel[channel]++;
      break;
  }
}

// Repairs from journal and checks what one repair may send.
void CheckRepair(const TRecoveryJournal& journal, bool singleLoss, uint32_t budget) {
  static std::unique_ptr<CJournalReceiver> receiver(new CJournalReceiver());
  static std::unique_ptr<TRepairCounts> counts(new TRepairCounts());
  receiver->Reset();
  for (uint8_t channel = 0; channel < 16; channel++) {
    for (uint8_t k = 0; k < 128; k++) {
      const uint8_t on[3] = {static_cast<uint8_t>(0x90 | channel), k, 1};
      const uint8_t cc[3] = {static_cast<uint8_t>(0xB0 | channel), k, 0};
      receiver->Played(on, 3, 1);
      if (k < 120) receiver->Played(cc, 3, 1);  // 120 and up would end the notes
    }
  }
  memset(counts.get(), 0, sizeof(TRepairCounts));
  receiver->SetRepairBudget(budget);
  const bool whole = receiver->Repair(journal, singleLoss, Count, counts.get());
  for (int c = 0; c < 16; c++) {
    // A bank select goes with its program change, and the controller
    // chapter may set the same controllers after it.
    for (int k = 0; k < 128; k++) {
      // Past the budget, a note the repair played again is ended once more.
      Check(counts->NoteOff[c][k] <= (whole ? 1 : 2));
      Check(counts->NoteOn[c][k] <= 1 && counts->Poly[c][k] <= 1);
      // A controller: its value log once, a pedal's toggle log lifting and
      // pressing it again, a count log repeating it up to 63 times, and a
      // pedal lifted once more when the repair gives up.
      const int most = 1 + 2 + 63 + (whole ? 0 : 1);
      Check(counts->Controller[c][k] <= (k == 0 || k == 32 ? most + 1 : most));
    }
    Check(counts->Program[c] <= 1 && counts->Pressure[c] <= 1 && counts->Wheel[c] <= 1);
  }
  if (whole) {
    Check(counts->Total <= budget);
  } else {
    for (uint8_t c = 0; c < 16; c++) {
      for (int k = 0; k < 128; k++) Check(receiver->Channel(c).Velocity[k] == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // An exact-size copy, so that any read past the input is caught.
  std::vector<uint8_t> bytes(data, data + size);
  static std::unique_ptr<TRecoveryJournal> out(new TRecoveryJournal());
  const int result = ParseRecoveryJournal(CDatagramReader(bytes.data(), size), out.get());
  Check(result == JOURNAL_OK || result == JOURNAL_TRUNCATED || result == JOURNAL_BAD_LENGTH ||
        result == JOURNAL_BAD_OFFBITS || result == JOURNAL_CHANNEL_ORDER);
  Check(out->ChannelCount <= JOURNAL_MAX_CHANNELS);
  if (result != JOURNAL_OK) return 0;

  Check(out->Length >= JOURNAL_HEADER_SIZE && out->Length <= size);
  Check(out->ChannelCount == (out->A ? out->TotChan + 1 : 0));
  Check(out->SystemRead == out->Y);
  if (out->Y) Check(out->SystemLength >= JOURNAL_SYSTEM_HEADER_SIZE);
  size_t total = JOURNAL_HEADER_SIZE + (out->Y ? out->SystemLength : 0);
  for (unsigned int i = 0; i < out->ChannelCount; i++) {
    const TChannelJournal& c = out->Channels[i];
    if (i > 0) Check(c.Channel > out->Channels[i - 1].Channel);
    Check(c.Channel < 16);
    Check(c.C.Count <= JOURNAL_MAX_LOGS && c.A.Count <= JOURNAL_MAX_LOGS);
    Check(c.N.Count <= JOURNAL_MAX_LOGS && c.N.OffBitsCount <= JOURNAL_MAX_OFFBITS);
    if (c.Has(JOURNAL_TOC_C)) Check(c.C.Count >= 1);
    if (c.Has(JOURNAL_TOC_A)) Check(c.A.Count >= 1);
    Check(JOURNAL_CHANNEL_HEADER_SIZE + ChaptersSize(c) == c.Length);
    for (unsigned int note = 0; note < 128; note++) {
      const bool off = c.N.NoteOffBit(static_cast<uint8_t>(note));
      if (off) Check(note / 8 >= c.N.Low && note / 8 < c.N.Low + c.N.OffBitsCount);
    }
    total += c.Length;
  }
  Check(total == out->Length);
  CheckRepair(*out, (bytes[0] & 1) != 0, static_cast<uint32_t>(bytes[0]) * 8);

  // The same journal with anything after it reads the same; cut short it is
  // refused.
  const size_t length = out->Length;
  std::vector<uint8_t> head(bytes.begin(), bytes.begin() + static_cast<long>(length));
  Check(ParseRecoveryJournal(CDatagramReader(head.data(), length), out.get()) == JOURNAL_OK);
  Check(out->Length == length);
  head.pop_back();
  Check(ParseRecoveryJournal(CDatagramReader(head.data(), head.size()), out.get()) ==
        JOURNAL_TRUNCATED);
  return 0;
}
