// SPDX-License-Identifier: MIT
// The recovery journal reader: a table of journals and what each decodes to,
// then a table of broken ones, the code each is refused with and the channel
// journals before the fault that were read whole.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtpmidi/RecoveryJournal.h"
#include "tests/common/TestUtil.h"

namespace {

// Parses an exact-size copy of bytes, so that any read past them shows under
// the address sanitizer.
int Parse(const TBytes& bytes, TRecoveryJournal* out) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  // The reader's limit is bytes.size(), so an empty vector becomes a view of zero octets.
  // EveryShorterPrefixIsTruncated relies on that for its cut at 0.
  return ParseRecoveryJournal(CDatagramReader(copy.get(), bytes.size()), out);
}

// head is taken by value, so the insert changes a copy and the caller's bytes stay as they were.
// Nested calls therefore read inside out: the innermost pair comes first in the result.
TBytes Append(TBytes head, const TBytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// count two-octet logs (note or pressure i, second octet 0x80 | i).
TBytes Logs(int count) {
  // The pairs run 00 80, 01 81 up to 7F FF for a count of 128. A count above 128 would set the top
  // bit of the first octet, which the parser reads as the S flag and not as part of the note or
  // controller number.
  TBytes logs;
  for (int i = 0; i < count; i++) {
    logs.push_back(static_cast<uint8_t>(i));
    logs.push_back(static_cast<uint8_t>(0x80 | (i & 0x7F)));
  }
  return logs;
}

// A channel journal on channel 0 with only Chapter N, LEN 127 and the given
// LOW/HIGH octet, carrying logCount logs.
TBytes LongChapterN(uint8_t lowHigh, int logCount) {
  // LENGTH counts the channel header itself: 3 octets for it, 2 for the Chapter N header, then 2
  // for each log. 128 logs give 261, written as 01 05. The high octet holds just the top two bits
  // of LENGTH here, which leaves S clear and the channel at 0.
  const size_t length = 3 + 2 + 2 * static_cast<size_t>(logCount);
  TBytes channel = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x08, 0x7F,
                    lowHigh};
  // The journal header in front adds 3 octets that LENGTH does not count, which is why the table
  // expects 3 + 261 for 128 logs.
  return Append(Append(Bytes("A0 0001"), channel), Logs(logCount));
}

// One row serves both DecodesEachJournal and EveryShorterPrefixIsTruncated. A new row must
// therefore decode without fault and also fail as truncated at each cut below Length.
struct TGood {
  std::string What;
  TBytes Journal;
  // May be less than Journal.size(): the empty journal has 4 octets here but a Length of 3, as its
  // last octet lies behind the journal.
  size_t Length;  // of the journal in it
  // Returns void because the ASSERT macros need that. A failed ASSERT leaves just this check,
  // which keeps the indexing after it from running, and the loop in the test goes on to the next
  // row.
  std::function<void(const TRecoveryJournal&)> Check;
};

std::vector<TGood> GoodCases() {
  // Chapter C with 128 logs and Chapter A with 128 logs on channel 15.
  const TBytes bigCA =
      Append(Append(Append(Bytes("20 0000 7A 05 41 7F"), Logs(128)), Bytes("7F")), Logs(128));
  return {
      {"worked example 1: Chapter N, one note log, no OFFBITS",
       Bytes("20 1000 0007 08 81 F0 3C E4"), 10,
       [](const TRecoveryJournal& j) {
         // The first octet 20 has A as its sole flag. TOTCHAN is one less than the number of
         // channel journals, so 0 here goes with a ChannelCount of 1.
         EXPECT_FALSE(j.S);
         EXPECT_FALSE(j.Y);
         EXPECT_TRUE(j.A);
         EXPECT_EQ(j.TotChan, 0);
         EXPECT_EQ(j.Checkpoint, 0x1000);
         ASSERT_EQ(j.ChannelCount, 1);
         const TChannelJournal& c = j.Channels[0];
         EXPECT_FALSE(c.S);
         EXPECT_EQ(c.Channel, 0);
         // 7 is 3 octets of channel header, 2 of chapter header (81 F0) and 2 of the one log (3C
         // E4).
         EXPECT_EQ(c.Length, 7);
         EXPECT_EQ(c.Toc, JOURNAL_TOC_N);
         // 81 splits into B and a LEN of 1, F0 into LOW 15 and HIGH 0. In Chapter N LEN is the
         // number of logs itself, unlike Chapter C, where it is one less.
         EXPECT_TRUE(c.N.B);
         EXPECT_EQ(c.N.Low, 15);
         EXPECT_EQ(c.N.High, 0);
         ASSERT_EQ(c.N.Count, 1);
         EXPECT_FALSE(c.N.Logs[0].S);
         EXPECT_EQ(c.N.Logs[0].Note, 60);
         // E4 is the Y flag over 64, a velocity of 100.
         EXPECT_TRUE(c.N.Logs[0].Y);
         EXPECT_EQ(c.N.Logs[0].Velocity, 100);
         EXPECT_EQ(c.N.OffBitsCount, 0);
         // With no OFFBITS octets the lookup must still answer, and the answer for a note outside
         // them is false.
         EXPECT_FALSE(c.N.NoteOffBit(60));
       }},
      {"worked example 2: Chapter C value tool", Bytes("20 2000 0006 40 00 07 64"), 9,
       [](const TRecoveryJournal& j) {
         EXPECT_EQ(j.Checkpoint, 0x2000);
         ASSERT_EQ(j.ChannelCount, 1);
         const TChannelJournal& c = j.Channels[0];
         EXPECT_EQ(c.Toc, JOURNAL_TOC_C);
         EXPECT_FALSE(c.C.S);
         // The chapter's header octet is 00, and LEN 0 means one log: the count is LEN + 1.
         ASSERT_EQ(c.C.Count, 1);
         EXPECT_FALSE(c.C.Logs[0].S);
         EXPECT_EQ(c.C.Logs[0].Number, 7);
         // With A clear, the low seven bits of the second octet are a plain value (64 is 100).
         // With A set they split into T and Alt, as the case with channels 9 and 10 shows.
         EXPECT_FALSE(c.C.Logs[0].A);
         EXPECT_EQ(c.C.Logs[0].Value, 100);
       }},
      {"worked example 3: Chapters P and W on channel 3", Bytes("A0 3000 9008 90 85 80 01 80 50"),
       11,
       [](const TRecoveryJournal& j) {
         EXPECT_TRUE(j.S);
         EXPECT_EQ(j.Checkpoint, 0x3000);
         ASSERT_EQ(j.ChannelCount, 1);
         const TChannelJournal& c = j.Channels[0];
         EXPECT_TRUE(c.S);
         // 9008 is S, channel 2 and LENGTH 8. Channels are counted from 0 in the record, so the
         // row's "channel 3" is 2 here.
         EXPECT_EQ(c.Channel, 2);
         EXPECT_EQ(c.Length, 8);
         EXPECT_TRUE(c.Has(JOURNAL_TOC_P) && c.Has(JOURNAL_TOC_W) && !c.Has(JOURNAL_TOC_N));
         EXPECT_TRUE(c.P.S);
         EXPECT_EQ(c.P.Program, 5);
         EXPECT_TRUE(c.P.B);
         EXPECT_EQ(c.P.BankMsb, 0);
         EXPECT_FALSE(c.P.X);
         EXPECT_EQ(c.P.BankLsb, 1);
         EXPECT_TRUE(c.W.S);
         EXPECT_EQ(c.W.First, 0);
         EXPECT_FALSE(c.W.R);
         EXPECT_EQ(c.W.Second, 0x50);
       }},
      {"empty journal; what follows it is not read", Bytes("80 ABCD EE"), 3,
       [](const TRecoveryJournal& j) {
         EXPECT_TRUE(j.S);
         // With A and Y both clear the journal ends after the checkpoint, and the octet EE must
         // not be taken for a channel journal.
         EXPECT_FALSE(j.A);
         EXPECT_FALSE(j.Y);
         EXPECT_EQ(j.Checkpoint, 0xABCD);
         EXPECT_EQ(j.ChannelCount, 0);
       }},
      {"system journal: chapters D and Q, then a channel journal",
       Bytes("60 0001 5009 70 82 81 05 F1 7FFA 0007 08 81 F0 3C E4"), 19,
       [](const TRecoveryJournal& j) {
         EXPECT_FALSE(j.S);
         EXPECT_TRUE(j.Y);
         EXPECT_TRUE(j.SystemRead);
         EXPECT_FALSE(j.SystemS);
         // 9 is the 2 octet header, 4 octets of chapter D (70 82 81 05) and 3 of chapter Q (F1
         // 7FFA). The channel journal begins right behind them.
         EXPECT_EQ(j.SystemLength, 9);
         EXPECT_EQ(j.SystemToc, JOURNAL_SYSTEM_D | JOURNAL_SYSTEM_Q);
         const TJournalChapterD& d = j.D;
         EXPECT_FALSE(d.S);
         EXPECT_EQ(d.Toc, JOURNAL_D_B | JOURNAL_D_G | JOURNAL_D_H);
         EXPECT_TRUE(d.ResetS);
         EXPECT_EQ(d.ResetCount, 2);
         EXPECT_TRUE(d.TuneS);
         EXPECT_EQ(d.TuneCount, 1);
         EXPECT_FALSE(d.SongS);
         EXPECT_EQ(d.Song, 5);
         const TJournalChapterQ& q = j.Q;
         EXPECT_TRUE(q.S && q.N && q.D && q.C);
         EXPECT_FALSE(q.T);
         // The position has more than 16 bits: the low three bits of F1 give 1, placed above the
         // two CLOCK octets 7FFA, so 1 * 65536 + 0x7FFA = 0x17FFA.
         EXPECT_EQ(q.Position, 0x17FFAu);
         ASSERT_EQ(j.ChannelCount, 1);
         EXPECT_EQ(j.Channels[0].N.Logs[0].Note, 60);
       }},
      {"every system chapter: chapter D's logs of F4, F5, F9 and FD, V, Q with TIMETOOLS, F "
       "and X stepped over",
       Bytes("C0 0001 FC1B  8F 000311 0002 02AA 01  85  08 123456  E0 01020304 05060708  40 F7"),
       30,
       [](const TRecoveryJournal& j) {
         EXPECT_TRUE(j.SystemRead);
         EXPECT_TRUE(j.SystemS);
         EXPECT_EQ(j.SystemToc, JOURNAL_SYSTEM_TOC);
         EXPECT_TRUE(j.D.S);
         EXPECT_EQ(j.D.Toc, JOURNAL_D_J | JOURNAL_D_K | JOURNAL_D_Y | JOURNAL_D_Z);
         // The row before left these four flags set and a position in the same record, so this
         // also shows that the parser clears chapter Q before it fills it.
         EXPECT_FALSE(j.Q.S || j.Q.N || j.Q.D || j.Q.C);
         EXPECT_TRUE(j.Q.T);
         EXPECT_EQ(j.Q.Position, 0u);
         // C is clear and T is set in the octet 08, so no CLOCK octets follow and the next three
         // go to TimeTools.
         EXPECT_EQ(j.Q.TimeTools, 0x123456u);
         EXPECT_EQ(j.ChannelCount, 0);
       }},
      {"system journal (chapter D, one reset), then channels 9 (C toggle/count, T) and 10 (M, E "
       "skipped, A)",
       Bytes("E1 0005  C0 04 C0 81  C8 09 42 01 40 85 FB C3 A5"
             "  50 0E 25 84 05 01 02 03 00 3C C0 00 3C 95"),
       30,
       [](const TRecoveryJournal& j) {
         EXPECT_TRUE(j.Y);
         EXPECT_TRUE(j.SystemS);
         EXPECT_EQ(j.SystemLength, 4);
         EXPECT_EQ(j.SystemToc, JOURNAL_SYSTEM_D);
         EXPECT_EQ(j.D.Toc, JOURNAL_D_B);
         EXPECT_TRUE(j.D.ResetS);
         EXPECT_EQ(j.D.ResetCount, 1);
         ASSERT_EQ(j.ChannelCount, 2);
         const TChannelJournal& c9 = j.Channels[0];
         EXPECT_EQ(c9.Channel, 9);
         EXPECT_TRUE(c9.S);
         ASSERT_EQ(c9.C.Count, 2);
         EXPECT_EQ(c9.C.Logs[0].Number, 64);
         EXPECT_TRUE(c9.C.Logs[0].A);
         EXPECT_FALSE(c9.C.Logs[0].T);  // toggle tool
         // 85 is A, then T clear, then 5 in the low six bits. C3 in the next log has T set and
         // gives 3.
         EXPECT_EQ(c9.C.Logs[0].Alt, 5);
         EXPECT_TRUE(c9.C.Logs[1].S);
         EXPECT_EQ(c9.C.Logs[1].Number, 123);
         EXPECT_TRUE(c9.C.Logs[1].T);  // count tool
         EXPECT_EQ(c9.C.Logs[1].Alt, 3);
         EXPECT_TRUE(c9.T.S);
         EXPECT_EQ(c9.T.Pressure, 0x25);
         const TChannelJournal& c10 = j.Channels[1];
         EXPECT_EQ(c10.Channel, 10);
         EXPECT_FALSE(c10.S);
         EXPECT_TRUE(c10.Has(JOURNAL_TOC_M) && c10.Has(JOURNAL_TOC_E));
         EXPECT_TRUE(c10.M.S);
         // Chapters M and E are stepped over by size, header included: M states 5 itself, while
         // E's LEN of 0 means one log, so 1 + 2 = 3. A wrong size would shift Chapter A, which is
         // checked below.
         EXPECT_EQ(c10.M.Size, 5);
         EXPECT_FALSE(c10.E.S);
         EXPECT_EQ(c10.E.Size, 3);
         ASSERT_EQ(c10.A.Count, 1);
         EXPECT_EQ(c10.A.Logs[0].Note, 60);
         EXPECT_TRUE(c10.A.Logs[0].X);
         EXPECT_EQ(c10.A.Logs[0].Pressure, 0x15);
       }},
      {"Chapter N with two OFFBITS octets (notes 56-71)",
       Bytes("A0 0001 0009 08 01 78 C5 30 81 40"), 12,
       [](const TRecoveryJournal& j) {
         ASSERT_EQ(j.ChannelCount, 1);
         const TJournalChapterN& n = j.Channels[0].N;
         EXPECT_FALSE(n.B);
         EXPECT_EQ(n.Low, 7);
         EXPECT_EQ(n.High, 8);
         ASSERT_EQ(n.Count, 1);
         EXPECT_EQ(n.Logs[0].Note, 0x45);
         EXPECT_FALSE(n.Logs[0].Y);
         EXPECT_EQ(n.Logs[0].Velocity, 0x30);
         // HIGH - LOW + 1 octets: 8 - 7 + 1 = 2. The first stands for notes from 7 * 8 = 56, the
         // second from 64, with the top bit as the lowest note.
         ASSERT_EQ(n.OffBitsCount, 2);
         // 0x81: notes 56 and 63; 0x40: note 65.
         for (int note = 0; note < 128; note++)
           EXPECT_EQ(n.NoteOffBit(static_cast<uint8_t>(note)),
                     note == 56 || note == 63 || note == 65)
               << note;
       }},
      {"all eight chapters in TOC order on channel 15",
       Bytes("A0 0001 781D FF 858001 0007 64 8405010203 8050 0178 C530 8140 003CC0 A5 003C95"), 32,
       [](const TRecoveryJournal& j) {
         ASSERT_EQ(j.ChannelCount, 1);
         const TChannelJournal& c = j.Channels[0];
         EXPECT_EQ(c.Channel, 15);
         EXPECT_EQ(c.Toc, 0xFF);
         // A chapter starts where the one before it ended, so one wrong size shows up as wrong
         // values in the chapters after it.
         EXPECT_EQ(c.P.Program, 5);
         ASSERT_EQ(c.C.Count, 1);
         EXPECT_EQ(c.C.Logs[0].Value, 100);
         EXPECT_EQ(c.M.Size, 5);
         EXPECT_EQ(c.W.Second, 0x50);
         ASSERT_EQ(c.N.Count, 1);
         EXPECT_EQ(c.N.Logs[0].Note, 0x45);
         EXPECT_TRUE(c.N.NoteOffBit(65));
         EXPECT_EQ(c.E.Size, 3);
         EXPECT_EQ(c.T.Pressure, 0x25);
         ASSERT_EQ(c.A.Count, 1);
         EXPECT_EQ(c.A.Logs[0].Pressure, 0x15);
       }},
      {"Chapter N LEN 127 with LOW 15 HIGH 0 holds 128 logs", LongChapterN(0xF0, 128), 3 + 261,
       [](const TRecoveryJournal& j) {
         ASSERT_EQ(j.ChannelCount, 1);
         const TJournalChapterN& n = j.Channels[0].N;
         // Len keeps the number as sent, while Count is what was read. Seven bits cannot say 128,
         // so LEN 127 with LOW 15 and HIGH 0 stands for it; HIGH 1 in the next row keeps 127 at
         // its face value.
         EXPECT_EQ(n.Len, 127);
         ASSERT_EQ(n.Count, 128);
         EXPECT_EQ(n.Logs[127].Note, 127);
         EXPECT_EQ(n.OffBitsCount, 0);
       }},
      {"Chapter N LEN 127 with LOW 15 HIGH 1 holds 127 logs", LongChapterN(0xF1, 127), 3 + 259,
       [](const TRecoveryJournal& j) {
         ASSERT_EQ(j.ChannelCount, 1);
         EXPECT_EQ(j.Channels[0].N.Count, 127);
         EXPECT_EQ(j.Channels[0].N.OffBitsCount, 0);
       }},
      {"Chapters C and A with 128 logs each", bigCA, 3 + 3 + 257 + 257,
       [](const TRecoveryJournal& j) {
         ASSERT_EQ(j.ChannelCount, 1);
         const TChannelJournal& c = j.Channels[0];
         EXPECT_EQ(c.Channel, 15);
         // 3 octets of header and twice 257 (LEN and 128 logs). 517 is 0x205, so this row needs
         // the two LENGTH bits that share an octet with the channel: 7A 05 is channel 15 and
         // 0x205.
         EXPECT_EQ(c.Length, 517);
         ASSERT_EQ(c.C.Count, 128);
         EXPECT_EQ(c.C.Logs[127].Number, 127);
         EXPECT_TRUE(c.C.Logs[127].A);
         EXPECT_TRUE(c.C.Logs[127].T);
         // The last pair is 7F FF, which sets A, T and all six bits of Alt; in Chapter A the same
         // octets set X.
         EXPECT_EQ(c.C.Logs[127].Alt, 0x3F);
         ASSERT_EQ(c.A.Count, 128);
         EXPECT_EQ(c.A.Logs[127].Note, 127);
         EXPECT_TRUE(c.A.Logs[127].X);
       }},
  };
}

TEST(rtpmidi_Journal, DecodesEachJournal) {
  // One record is used for all rows, so anything the parser fails to reset from a former row can
  // show in the next.
  std::unique_ptr<TRecoveryJournal> out(new TRecoveryJournal());
  for (const TGood& c : GoodCases()) {
    SCOPED_TRACE(c.What);
    // An ASSERT, since Check would read a record that was not filled to its end. A failure here
    // ends the whole test, later rows included.
    ASSERT_EQ(Parse(c.Journal, out.get()), JOURNAL_OK) << Hex(c.Journal);
    EXPECT_EQ(out->Length, c.Length);
    c.Check(*out);
  }
}

// Every journal cut short anywhere is refused as truncated (the empty view
// included): each byte of a valid journal is needed.
TEST(rtpmidi_Journal, EveryShorterPrefixIsTruncated) {
  std::unique_ptr<TRecoveryJournal> out(new TRecoveryJournal());
  for (const TGood& c : GoodCases()) {
    SCOPED_TRACE(c.What);
    // Stops at Length and not at the size of the bytes: cut behind the journal, the prefix would
    // still be whole and parse without fault.
    for (size_t cut = 0; cut < c.Length; cut++) {
      const TBytes prefix(c.Journal.begin(), c.Journal.begin() + static_cast<long>(cut));
      // A LENGTH larger than what is left counts as truncated, not as a bad length. Example 1 cut
      // at 9 leaves 6 octets for a channel journal that claims 7.
      EXPECT_EQ(Parse(prefix, out.get()), JOURNAL_TRUNCATED) << cut;
      // The count must stay a usable bound for Channels after a failure too, whichever octet the
      // cut falls on.
      EXPECT_LE(out->ChannelCount, JOURNAL_MAX_CHANNELS);
    }
  }
}

struct TBad {
  std::string What;
  TBytes Journal;
  int Result;
  // Rows that leave it out expect 0, so a fault in the system journal or the first channel journal
  // must leave no channel counted.
  int Whole = 0;  // channel journals read whole before the fault (ChannelCount)
};

TEST(rtpmidi_Journal, RefusesBrokenJournals) {
  // Two codes tell lengths apart. A LENGTH past the packet is truncated; chapters that overrun or
  // fall short of a LENGTH that fits are a bad length. LENGTH 8 over 7 octets is the first kind,
  // and with one more octet the second, as Chapter N ends after 7. Channels must strictly ascend:
  // 1804 then 1004 is channel 3 then 2.
  const std::vector<TBad> cases = {
      {"TOTCHAN announces a channel journal that is not there", Bytes("A0 0001"),
       JOURNAL_TRUNCATED},
      {"TOTCHAN announces two, one present", Bytes("21 1000 0007 08 81 F0 3C E4"),
       JOURNAL_TRUNCATED, 1},
      {"the second channel journal's Chapter C runs past its LENGTH",
       Bytes("21 1000 0007 08 81 F0 3C E4 0806 40 01 07 64"), JOURNAL_BAD_LENGTH, 1},
      {"channel LENGTH past the packet", Bytes("20 1000 0008 08 81 F0 3C E4"), JOURNAL_TRUNCATED},
      {"channel LENGTH one too long", Bytes("20 1000 0008 08 81 F0 3C E4 00"), JOURNAL_BAD_LENGTH},
      {"channel LENGTH one too short", Bytes("20 1000 0006 08 81 F0 3C E4"), JOURNAL_BAD_LENGTH},
      {"channel LENGTH below its header", Bytes("20 1000 0002 08 81 F0 3C E4"), JOURNAL_BAD_LENGTH},
      {"empty TOC with room left", Bytes("20 1000 0004 00 00"), JOURNAL_BAD_LENGTH},
      {"system journal LENGTH below its header", Bytes("C0 1000 8001 00"), JOURNAL_BAD_LENGTH},
      {"system journal LENGTH past the packet", Bytes("C0 1000 8005 00 00"), JOURNAL_TRUNCATED},
      {"chapter D's reset log past the system journal", Bytes("C0 1000 C003 C0"),
       JOURNAL_BAD_LENGTH},
      {"chapter D's F4 log LENGTH below its header", Bytes("C0 1000 C005 88 0001"),
       JOURNAL_BAD_LENGTH},
      {"chapter Q's CLOCK past the system journal", Bytes("C0 1000 9004 90 00"),
       JOURNAL_BAD_LENGTH},
      {"system chapters short of the LENGTH", Bytes("C0 1000 9004 80 00"), JOURNAL_BAD_LENGTH},
      {"chapter X with nothing left for it", Bytes("C0 1000 8402"), JOURNAL_BAD_LENGTH},
      {"a broken system journal: the channel journals are not read",
       Bytes("E0 1000 9004 90 00 0007 08 81 F0 3C E4"), JOURNAL_BAD_LENGTH},
      {"Chapter N LOW 14 HIGH 0", Bytes("20 1000 0005 08 00 E0"), JOURNAL_BAD_OFFBITS},
      {"Chapter N LOW 15 HIGH 2", Bytes("20 1000 0005 08 00 F2"), JOURNAL_BAD_OFFBITS},
      {"Chapter N OFFBITS past LENGTH", Bytes("20 1000 0006 08 00 12 FF FF"), JOURNAL_BAD_LENGTH},
      {"Chapter N LOW 15 HIGH 1 with 128 logs", LongChapterN(0xF1, 128), JOURNAL_BAD_LENGTH},
      {"Chapter M LENGTH past the channel journal", Bytes("20 1000 0006 20 80 04 00 00"),
       JOURNAL_BAD_LENGTH},
      {"Chapter M LENGTH below its header", Bytes("20 1000 0005 20 80 01"), JOURNAL_BAD_LENGTH},
      {"Chapter E logs past the channel journal", Bytes("20 1000 0006 04 01 3C 40"),
       JOURNAL_BAD_LENGTH},
      {"Chapter C logs past the channel journal", Bytes("20 1000 0006 40 01 07 64"),
       JOURNAL_BAD_LENGTH},
      {"same channel twice", Bytes("21 1000 0004 02 10 0004 02 10"), JOURNAL_CHANNEL_ORDER, 1},
      {"channels descending", Bytes("21 1000 1804 02 10 1004 02 10"), JOURNAL_CHANNEL_ORDER, 1},
  };
  // Reused as in the tests above: a row that expects 0 right after one that expects 1 shows that
  // the count starts anew.
  std::unique_ptr<TRecoveryJournal> out(new TRecoveryJournal());
  for (const TBad& c : cases) {
    EXPECT_EQ(Parse(c.Journal, out.get()), c.Result) << c.What << ": " << Hex(c.Journal);
    // The channel journal with the fault is not counted, even if it is well formed by itself, as
    // the second one in "same channel twice" is.
    EXPECT_EQ(out->ChannelCount, c.Whole) << c.What;
  }
}

}  // namespace
