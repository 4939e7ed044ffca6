// SPDX-License-Identifier: MIT
// The recovery journal reader on arbitrary input, read as the bytes from a
// journal's start to the end of its packet. A journal that is accepted must
// end within the input, keep every count within the record's storage, and
// have its channel journals ascending and filling their LENGTHs. Any broken
// invariant aborts.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <vector>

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
