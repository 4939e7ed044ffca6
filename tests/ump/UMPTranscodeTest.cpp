// SPDX-License-Identifier: MIT
// MIDI 1.0 <-> UMP converters: one table per direction pair, SysEx splitting
// and reassembly, MIDI 2.0 channel voice to MIDI 1.0, and the bounds of the
// output areas.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/common/TestUtil.h"
#include "ump/UMPTranscode.h"

namespace {

struct TWordCase {
  const char* midi;  // MIDI 1.0 message
  uint32_t w0, w1;   // the UMP (w1 only for MT 0x3)
  bool back;         // the UMP converts back to exactly these bytes
};

// Outgoing conversions; those marked `back` are also checked UMP -> MIDI 1.0.
const TWordCase kMessages[] = {
    {"90 3C 64", 0x20903C64, 0, true},  // note on
    {"80 3C 00", 0x20803C00, 0, true},
    {"B1 07 7F", 0x20B1077F, 0, true},
    {"C5 07", 0x20C50700, 0, true},     // program change
    {"D3 40", 0x20D34000, 0, true},     // channel pressure
    {"EF 00 40", 0x20EF0040, 0, true},  // pitch bend
    {"F8", 0x10F80000, 0, true},        // timing clock
    {"FE", 0x10FE0000, 0, true},
    {"F2 10 20", 0x10F21020, 0, true},  // song position
    {"F1 23", 0x10F12300, 0, true},     // MTC quarter frame
    {"F3 05", 0x10F30500, 0, true},     // song select
    {"F0 7E 7F 06 01 F7", 0x30047E7F, 0x06010000, true},
    {"F0 F7", 0x3000F700, 0x00000000, true},
    {"F0 43 F7", 0x30014300, 0x00000000, true},
    {"F0 01 02 03 04 05 06 F7", 0x30060102, 0x03040506, true},
    // The length decides, not the status; data bytes are not masked.
    {"90 3C", 0x20903C00, 0, false},
    {"90 FF 80", 0x2090FF80, 0, true},
    {"C5 07 09", 0x20C50709, 0, false},
    {"F8 01 02", 0x10F80102, 0, false},
    {"3C 64", 0x103C6400, 0, false},
    {"F0 43 12 F0", 0x30024312, 0x00000000, false},  // last byte not looked at
};

TEST(ump_TranscodeMIDI1, MessagesBothDirections) {
  for (const TWordCase& c : kMessages) {
    SCOPED_TRACE(c.midi);
    TBytes m = Bytes(c.midi);
    uint32_t ump[2] = {0xDEADBEEF, 0xDEADBEEF};
    ASSERT_TRUE(TranscodeMIDI1_UMP(m.data(), static_cast<unsigned int>(m.size()), ump));
    EXPECT_EQ(ump[0], c.w0);
    if ((c.w0 >> 28) == 0x3) {
      EXPECT_EQ(ump[1], c.w1);
    }
    if (!c.back) continue;
    uint32_t in[2] = {c.w0, c.w1};
    uint8_t out[8];
    unsigned int n = TranscodeUMP_MIDI1(in, out);
    EXPECT_EQ(Hex(out, n), Hex(m));
  }
}

TEST(ump_TranscodeMIDI1, WrongLengthsGiveFalse) {
  const char* cases[] = {"90", "90 3C 64 00",
                         "C5", "F8 00 00 00",
                         "F0", "F0 01 02 03 04 05 06 07 F7"};  // 7 data bytes: needs the splitter
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    TBytes m = Bytes(text);
    uint32_t ump[2] = {0, 0};
    EXPECT_FALSE(TranscodeMIDI1_UMP(m.data(), static_cast<unsigned int>(m.size()), ump));
  }
  uint8_t none = 0x90;
  uint32_t ump[2];
  EXPECT_FALSE(TranscodeMIDI1_UMP(&none, 0, ump));
}

struct TBackCase {
  uint32_t w0, w1;
  const char* midi;  // "" when the UMP is not converted
};

// Incoming conversions that have no outgoing twin in the table above.
const TBackCase kBack[] = {
    {0x25903C64, 0, "90 3C 64"},  // group ignored
    {0x1AF80000, 0, "F8"},
    {0x3F047E7F, 0x06010000, "F0 7E 7F 06 01 F7"},
    {0x20F80000, 0, ""},           // MT 0x2 with a system status
    {0x20703C64, 0, ""},           // MT 0x2 with a data byte as status
    {0x40903C64, 0x12345678, ""},  // MIDI 2.0 channel voice
    {0x00000000, 0, ""},           // utility
    {0x10F80102, 0, "F8"},         // one-byte status: its data positions are not output
    {0x10F1FF00, 0, "F1 FF"},      // MT 0x1 bytes are not masked
    {0x10903C64, 0, ""},           // MT 0x1 with a channel voice status
    {0x10F00000, 0, ""},           // ... SysEx start and end, undefined statuses
    {0x10F70000, 0, ""},
    {0x10F40000, 0, ""},
    {0x10F50000, 0, ""},
    {0x10F60000, 0, "F6"},
    {0x2090FFFF, 0, "90 FF FF"},                          // MT 0x2 bytes are not masked
    {0x3006FFFF, 0xFFFFFFFF, "F0 7F 7F 7F 7F 7F 7F F7"},  // SysEx7 bytes are masked
    {0x3002AABB, 0xCCDDEEFF, "F0 2A 3B F7"},              // positions beyond the count are dropped
    {0x30160102, 0x03040506, ""},  // start, continue and end are for the rebuilder
    {0x30260102, 0x03040506, ""},
    {0x30310700, 0x00000000, ""},
    {0x30070102, 0x03040506, ""},  // count above 6 is not a valid UMP
    {0x300F0102, 0x03040506, ""},
};

TEST(ump_TranscodeUMP, ToMIDI1) {
  for (const TBackCase& c : kBack) {
    SCOPED_TRACE(testing::Message() << std::hex << c.w0);
    uint32_t in[2] = {c.w0, c.w1};
    uint8_t out[8];
    unsigned int n = TranscodeUMP_MIDI1(in, out);
    EXPECT_EQ(Hex(out, n), Hex(Bytes(c.midi)));
  }
}

TEST(ump_TranscodeUMP, NeverWritesBeyondEightBytes) {
  // Every SysEx7 count and status, with a guard area after the 8 bytes.
  for (uint32_t status = 0; status < 16; status++) {
    for (uint32_t count = 0; count < 16; count++) {
      uint32_t in[2] = {0x30000000u | status << 20 | count << 16 | 0x0102, 0x03040506};
      uint8_t out[16];
      memset(out, 0xAA, sizeof(out));
      unsigned int n = TranscodeUMP_MIDI1(in, out);
      EXPECT_LE(n, 8u);
      for (int i = 8; i < 16; i++)
        ASSERT_EQ(out[i], 0xAA) << "status " << status << " count " << count;
    }
  }
}

TEST(ump_UMPSizeTable, MatchesTheFormat) {
  const uint32_t expected[16] = {1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};
  for (int mt = 0; mt < 16; mt++) EXPECT_EQ(UMPSize[mt], expected[mt]) << "MT " << mt;
}

// A SysEx of n data bytes: F0 01 02 ... n F7.
TBytes SysEx(unsigned int n) {
  TBytes m(1, 0xF0);
  for (unsigned int i = 1; i <= n; i++) m.push_back(static_cast<uint8_t>(i & 0x7F));
  m.push_back(0xF7);
  return m;
}

std::vector<uint32_t> Split(const TBytes& m) {
  std::vector<uint32_t> words;
  unsigned int position = 0;
  uint32_t ump[2];
  while (TranscodeSYSEX_UMP(m.data(), static_cast<unsigned int>(m.size()), &position, ump)) {
    words.push_back(ump[0]);
    words.push_back(ump[1]);
    if (words.size() > 2 * m.size()) break;  // a splitter that never ends
  }
  return words;
}

TEST(ump_TranscodeSysEx, SplitsIntoStartContinueEnd) {
  struct {
    unsigned int dataBytes;
    std::vector<uint32_t> words;
  } cases[] = {
      {7, {0x30160102, 0x03040506, 0x30310700, 0x00000000}},
      {12, {0x30160102, 0x03040506, 0x30360708, 0x090A0B0C}},
      {13, {0x30160102, 0x03040506, 0x30260708, 0x090A0B0C, 0x30310D00, 0x00000000}},
      {14, {0x30160102, 0x03040506, 0x30260708, 0x090A0B0C, 0x30320D0E, 0x00000000}},
      {17, {0x30160102, 0x03040506, 0x30260708, 0x090A0B0C, 0x30350D0E, 0x0F101100}},
      {6, {}},  // complete SysEx: TranscodeMIDI1_UMP's business
      {0, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.dataBytes);
    EXPECT_EQ(Split(SysEx(c.dataBytes)), c.words);
  }
  TBytes note = Bytes("90 3C 64");
  EXPECT_TRUE(Split(note).empty());
  TBytes lone = Bytes("F0");
  EXPECT_TRUE(Split(lone).empty());
}

TEST(ump_TranscodeSysEx, DataBytesAreCopiedUnmasked) {
  TBytes m = Bytes("F0 81 82 83 84 85 86 87 F7");
  EXPECT_EQ(Split(m), (std::vector<uint32_t>{0x30168182, 0x83848586, 0x30318700, 0x00000000}));
}

TEST(ump_TranscodeSysEx, LongestMessageGives341Packets) {
  EXPECT_EQ(Split(SysEx(2046)).size(), 2u * 341);
}

unsigned int Feed(TUMP_SYSEX_STATE* s, uint32_t w0, uint32_t w1) {
  uint32_t ump[2] = {w0, w1};
  return RebuildSYSEXFromUMP(ump, s);
}

TEST(ump_RebuildSysEx, RoundTripsWithTheSplitter) {
  for (unsigned int n : {7u, 12u, 13u, 100u, 240u, 300u}) {
    SCOPED_TRACE(n);
    TBytes m = SysEx(n);
    std::vector<uint32_t> words = Split(m);
    TUMP_SYSEX_STATE s = {};
    unsigned int result = 0;
    for (size_t i = 0; i < words.size(); i += 2) {
      EXPECT_EQ(result, 0u) << "completed before the end UMP";
      result = Feed(&s, words[i], words[i + 1]);
    }
    ASSERT_EQ(result, m.size());
    EXPECT_EQ(Hex(s.Buffer, result), Hex(m));
    EXPECT_FALSE(s.InProgress);
  }
}

TEST(ump_RebuildSysEx, Sequences) {
  TUMP_SYSEX_STATE s = {};
  // Continue or end without a start: nothing.
  EXPECT_EQ(Feed(&s, 0x30260102, 0x03040506), 0u);
  EXPECT_EQ(Feed(&s, 0x30310700, 0), 0u);
  EXPECT_FALSE(s.InProgress);

  // Start with 6, end with 1: 9 bytes.
  EXPECT_EQ(Feed(&s, 0x30160102, 0x03040506), 0u);
  EXPECT_TRUE(s.InProgress);
  ASSERT_EQ(Feed(&s, 0x30310700, 0), 9u);
  EXPECT_EQ(Hex(s.Buffer, 9), "F0 01 02 03 04 05 06 07 F7");
  EXPECT_EQ(s.Length, 8u);  // left pointing at the F7

  // Start with 3, end with 2: the start's positions beyond its count are overwritten.
  EXPECT_EQ(Feed(&s, 0x30130102, 0x03040506), 0u);
  ASSERT_EQ(Feed(&s, 0x30320A0B, 0x0C0D0E0F), 7u);
  EXPECT_EQ(Hex(s.Buffer, 7), "F0 01 02 03 0A 0B F7");

  // A start while another SysEx is in progress begins again; bytes are masked.
  Feed(&s, 0x30160102, 0x03040506);
  Feed(&s, 0x30260708, 0x090A0B0C);
  Feed(&s, 0x3012FFFE, 0);
  ASSERT_EQ(Feed(&s, 0x30318100, 0), 5u);
  EXPECT_EQ(Hex(s.Buffer, 5), "F0 7F 7E 01 F7");

  // Complete UMPs, other message types and unknown statuses leave the state alone.
  Feed(&s, 0x30160102, 0x03040506);
  TUMP_SYSEX_STATE before = s;
  EXPECT_EQ(Feed(&s, 0x30047E7F, 0x06010000), 0u);
  EXPECT_EQ(Feed(&s, 0x20903C64, 0), 0u);
  EXPECT_EQ(Feed(&s, 0x50160102, 0x03040506), 0u);
  EXPECT_EQ(Feed(&s, 0x30460102, 0x03040506), 0u);
  EXPECT_EQ(memcmp(&before, &s, sizeof(s)), 0);
  // The group does not matter.
  ASSERT_EQ(Feed(&s, 0x3B310700, 0), 9u);
}

// Feeds the UMPs of the given SysEx7 words in turn; returns what the last
// one returned and fails if an earlier one completed a message.
unsigned int FeedAll(TUMP_SYSEX_STATE* s, const std::vector<uint32_t>& words) {
  unsigned int result = 0;
  for (size_t i = 0; i < words.size(); i += 2) {
    EXPECT_EQ(result, 0u) << "completed before the last UMP";
    result = Feed(s, words[i], words[i + 1]);
  }
  return result;
}

// Up to UMP_SYSEX_MAX_BYTES (F0 and F7 included) a SysEx comes back whole;
// one byte more and nothing of it comes back, it is counted once, and the
// next message is taken as usual.
TEST(ump_RebuildSysEx, LongestMessageWholeLongerOneDroppedAndCounted) {
  const unsigned int kMax = UMP_SYSEX_MAX_BYTES;
  ASSERT_GE(kMax, 2048u);
  struct {
    const char* what;
    std::vector<uint32_t> words;
    unsigned int length;  // 0: dropped for length
  } cases[] = {
      {"longest, ends with six bytes", Split(SysEx(kMax - 2)), kMax},
      {"one byte longer", Split(SysEx(kMax - 1)), 0},
      {"much longer", Split(SysEx(3000)), 0},
      {"longest less one", Split(SysEx(kMax - 3)), kMax - 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TUMP_SYSEX_STATE s = {};
    const unsigned int result = FeedAll(&s, c.words);
    EXPECT_EQ(result, c.length);
    EXPECT_EQ(s.TooLong, c.length == 0 ? 1u : 0u);
    EXPECT_FALSE(s.InProgress);
    if (c.length > 0) {
      const TBytes m = SysEx(c.length - 2);
      EXPECT_EQ(Hex(s.Buffer, result), Hex(m));
    }
    // The next message is not affected by what came before.
    ASSERT_EQ(FeedAll(&s, Split(SysEx(7))), 9u);
    EXPECT_EQ(Hex(s.Buffer, 9), Hex(SysEx(7)));
  }
}

// The last byte of the buffer is where an end UMP's data stops and the F7
// goes: an empty end completes a message that fills the buffer but for its
// F7, an end with one byte more is too long.
TEST(ump_RebuildSysEx, EndUMPAtTheBufferLimit) {
  const std::vector<uint32_t> body = Split(SysEx(UMP_SYSEX_MAX_BYTES - 2));
  // Start and continues only: F0 and 2046 data bytes.
  const std::vector<uint32_t> open(body.begin(), body.end() - 2);
  TUMP_SYSEX_STATE s = {};
  EXPECT_EQ(FeedAll(&s, open), 0u);
  ASSERT_TRUE(s.InProgress);
  TUMP_SYSEX_STATE full = s;
  // The last UMP of the splitter carried six bytes: the state holds 2041 bytes.
  ASSERT_EQ(full.Length, UMP_SYSEX_MAX_BYTES - 7u);
  EXPECT_EQ(Feed(&full, 0x30260102, 0x03040506), 0u);  // 2047 bytes
  ASSERT_EQ(Feed(&full, 0x30300000, 0), UMP_SYSEX_MAX_BYTES);
  EXPECT_EQ(full.Buffer[UMP_SYSEX_MAX_BYTES - 1], 0xF7);
  EXPECT_EQ(full.TooLong, 0u);

  TUMP_SYSEX_STATE over = s;
  EXPECT_EQ(Feed(&over, 0x30260102, 0x03040506), 0u);
  EXPECT_EQ(Feed(&over, 0x30310700, 0), 0u);  // 2047 + 1 + F7
  EXPECT_FALSE(over.InProgress);
  EXPECT_EQ(over.TooLong, 1u);

  // A continue that would fill the F7's place is too long already.
  TUMP_SYSEX_STATE cont = s;
  EXPECT_EQ(Feed(&cont, 0x30260102, 0x03040506), 0u);
  EXPECT_EQ(Feed(&cont, 0x30210100, 0), 0u);
  EXPECT_EQ(cont.TooLong, 1u);
  // Its remaining UMPs are ignored and not counted again.
  EXPECT_EQ(Feed(&cont, 0x30260102, 0x03040506), 0u);
  EXPECT_EQ(Feed(&cont, 0x30310700, 0), 0u);
  EXPECT_EQ(cont.TooLong, 1u);
}

// A start inside a message begins a new one: a long message cut short by a
// start is not counted as too long, and the new message may itself be the
// longest; a long one whose start was lost is not taken at all.
TEST(ump_RebuildSysEx, NestedAndAbortedStarts) {
  const std::vector<uint32_t> longest = Split(SysEx(UMP_SYSEX_MAX_BYTES - 2));
  const std::vector<uint32_t> over = Split(SysEx(UMP_SYSEX_MAX_BYTES - 1));
  TUMP_SYSEX_STATE s = {};
  // 1900 bytes of the over-long one, then the longest one whole.
  EXPECT_EQ(FeedAll(&s, std::vector<uint32_t>(over.begin(), over.begin() + 2 * 316)), 0u);
  ASSERT_EQ(FeedAll(&s, longest), UMP_SYSEX_MAX_BYTES);
  EXPECT_EQ(Hex(s.Buffer, UMP_SYSEX_MAX_BYTES), Hex(SysEx(UMP_SYSEX_MAX_BYTES - 2)));
  EXPECT_EQ(s.TooLong, 0u);

  // The over-long one without its start: its continues and end are ignored.
  EXPECT_EQ(FeedAll(&s, std::vector<uint32_t>(over.begin() + 2, over.end())), 0u);
  EXPECT_EQ(s.TooLong, 0u);

  // A much longer one overflows, then a start of a short one in place of its
  // end: the short one comes through, the long one counted once.
  const std::vector<uint32_t> overflows = Split(SysEx(2060));
  EXPECT_EQ(FeedAll(&s, std::vector<uint32_t>(overflows.begin(), overflows.end() - 2)), 0u);
  EXPECT_EQ(s.TooLong, 1u);
  ASSERT_EQ(FeedAll(&s, Split(SysEx(13))), 15u);
  EXPECT_EQ(Hex(s.Buffer, 15), Hex(SysEx(13)));
  EXPECT_EQ(s.TooLong, 1u);
}

TEST(ump_RebuildSysEx, CountAboveSixTakesNothing) {
  TUMP_SYSEX_STATE s = {};
  EXPECT_EQ(Feed(&s, 0x301F0102, 0x03040506), 0u);  // start with count 15
  EXPECT_FALSE(s.InProgress);
  Feed(&s, 0x30160102, 0x03040506);
  EXPECT_EQ(Feed(&s, 0x30270102, 0x03040506), 0u);  // continue with count 7: message broken
  EXPECT_FALSE(s.InProgress);
  EXPECT_EQ(Feed(&s, 0x30310700, 0), 0u);
  Feed(&s, 0x30160102, 0x03040506);
  EXPECT_EQ(Feed(&s, 0x303F0102, 0x03040506), 0u);  // end with count 15
  EXPECT_FALSE(s.InProgress);
  EXPECT_EQ(s.Length, 7u);
}

// What TranscodeMIDI2_MIDI1 gives, message by message: "B0 00 00 | C0 05".
std::string Messages(const uint8_t* bytes, const uint8_t* lengths, unsigned int count) {
  std::string text;
  for (unsigned int i = 0, offset = 0; i < count; offset += lengths[i++])
    text += (i ? " | " : "") + Hex(bytes + offset, lengths[i]);
  return text;
}

// The same form from a "|"-separated description, through Bytes.
std::string Messages(const char* description) {
  std::string text, rest = description;
  while (!rest.empty()) {
    const size_t bar = rest.find('|');
    if (!text.empty()) text += " | ";
    text += Hex(Bytes(rest.substr(0, bar).c_str()));
    rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
  }
  return text;
}

struct TMIDI2Case {
  uint32_t w0, w1;
  const char* midi;  // the MIDI 1.0 messages, "|" between them; "" when dropped
};

const TMIDI2Case kMIDI2[] = {
    {0x40903C00, 0xC8000000, "90 3C 64"},  // the four reference translations
    {0x40E00000, 0x80000000, "E0 00 40"},
    {0x40C00001, 0x05000001, "B0 00 00 | B0 20 01 | C0 05"},
    {0x40200000, 0x10000000, "B0 65 00 | B0 64 00 | B0 06 08 | B0 26 00"},
    // Note on: velocity16 >> 9, never 0; attribute type and data ignored.
    {0x40913C00, 0x00000000, "91 3C 01"},
    {0x40913C00, 0x01FF0000, "91 3C 01"},
    {0x40913C00, 0x02000000, "91 3C 01"},
    {0x40913C00, 0x04000000, "91 3C 02"},
    {0x40903C03, 0xC800ABCD, "90 3C 64"},
    {0x4F9F7F00, 0xFFFF0000, "9F 7F 7F"},  // group 15 ignored, channel 15 kept
    {0x43903C00, 0xC8000000, "90 3C 64"},
    {0x4090BC00, 0xC8000000, "90 3C 64"},  // reserved top bit of the note cleared
    // Note off keeps velocity 0.
    {0x40813C00, 0x80000000, "81 3C 40"},
    {0x40803C00, 0x00000000, "80 3C 00"},
    {0x40803C00, 0xFFFF0000, "80 3C 7F"},
    // Poly pressure, control change, channel pressure: data32 >> 25.
    {0x40A53C00, 0xFFFFFFFF, "A5 3C 7F"},
    {0x40A53C00, 0x01FFFFFF, "A5 3C 00"},
    {0x40B20700, 0x80000000, "B2 07 40"},
    {0x40B27F00, 0xFFFFFFFF, "B2 7F 7F"},
    {0x40D30000, 0x40000000, "D3 20"},
    {0x40D30000, 0x00000000, "D3 00"},
    // Pitch bend: data32 >> 18, LSB then MSB.
    {0x40E00000, 0x00000000, "E0 00 00"},
    {0x40E00000, 0x0003FFFF, "E0 00 00"},
    {0x40E00000, 0x00040000, "E0 01 00"},
    {0x40EE0000, 0xFFFFFFFF, "EE 7F 7F"},
    // Program: bank select only with the bank valid bit.
    {0x40C00000, 0x05001234, "C0 05"},
    {0x40C40001, 0x2A001234, "B4 00 12 | B4 20 34 | C4 2A"},
    {0x40C40001, 0xFFFFFFFF, "B4 00 7F | B4 20 7F | C4 7F"},
    // RPN and NRPN: bank and index, then the 14-bit value; no null RPN after.
    {0x43210001, 0x80000000, "B1 65 00 | B1 64 01 | B1 06 40 | B1 26 00"},
    {0x403F1234, 0xFFFFFFFF, "BF 63 12 | BF 62 34 | BF 06 7F | BF 26 7F"},
    {0x40307F7F, 0x00000000, "B0 63 7F | B0 62 7F | B0 06 00 | B0 26 00"},
    // Nothing in MIDI 1.0 for per-note and relative controllers, per-note
    // pitch bend and management, or the undefined status 0x7.
    {0x40003C01, 0x80000000, ""},
    {0x40103C01, 0x80000000, ""},
    {0x40400001, 0x80000000, ""},
    {0x40500001, 0x80000000, ""},
    {0x40603C00, 0x80000000, ""},
    {0x40703C00, 0x80000000, ""},
    {0x40F03C03, 0x00000000, ""},
    // Other message types are not this converter's.
    {0x00000000, 0x00000000, ""},  // NOOP
    {0x00201234, 0x00000000, ""},  // JR timestamp
    {0x20903C64, 0x00000000, ""},  // MIDI 1.0 channel voice
    {0x50000000, 0x00000000, ""},  // 8-bit SysEx
    {0xD0100101, 0x00000000, ""},  // flex data
    {0xF0000000, 0x00000000, ""},  // stream
};

TEST(ump_TranscodeMIDI2, ToMIDI1) {
  for (const TMIDI2Case& c : kMIDI2) {
    SCOPED_TRACE(testing::Message() << std::hex << c.w0 << " " << c.w1);
    const uint32_t in[2] = {c.w0, c.w1};
    uint8_t bytes[UMP_MIDI2_MAX_BYTES];
    uint8_t lengths[UMP_MIDI2_MAX_MESSAGES];
    const unsigned int count = TranscodeMIDI2_MIDI1(in, bytes, lengths);
    EXPECT_EQ(Messages(bytes, lengths, count), Messages(c.midi));
  }
}

// Every status with all data bits (the bank valid bit too) set or clear: nothing is
// written past the promised areas, and every message is a MIDI 1.0 channel
// voice message on the UMP's channel, of the length its status calls for.
TEST(ump_TranscodeMIDI2, OutputStaysInItsAreasAndIsChannelVoice) {
  for (uint32_t status = 0; status < 16; status++) {
    for (uint32_t fill : {0x00000000u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(testing::Message() << "status " << status << " fill " << fill);
      const uint32_t in[2] = {0x40050000u | status << 20 | (fill & 0xFFFF), fill};
      uint8_t bytes[UMP_MIDI2_MAX_BYTES + 8];
      uint8_t lengths[UMP_MIDI2_MAX_MESSAGES + 8];
      memset(bytes, 0xAA, sizeof(bytes));
      memset(lengths, 0xAA, sizeof(lengths));
      const unsigned int count = TranscodeMIDI2_MIDI1(in, bytes, lengths);
      ASSERT_LE(count, static_cast<unsigned int>(UMP_MIDI2_MAX_MESSAGES));
      for (size_t i = count; i < sizeof(lengths); i++) ASSERT_EQ(lengths[i], 0xAA);
      unsigned int offset = 0;
      for (unsigned int i = 0; i < count; i++) {
        const uint8_t s = bytes[offset];
        EXPECT_EQ(s & 0x0F, 0x05);
        EXPECT_TRUE(s >= 0x80 && s <= 0xEF);
        EXPECT_EQ(lengths[i], (s >= 0xC0 && s <= 0xDF) ? 2 : 3);
        for (unsigned int k = 1; k < lengths[i]; k++) EXPECT_LT(bytes[offset + k], 0x80);
        offset += lengths[i];
      }
      ASSERT_LE(offset, static_cast<unsigned int>(UMP_MIDI2_MAX_BYTES));
      for (size_t i = offset; i < sizeof(bytes); i++) ASSERT_EQ(bytes[i], 0xAA);
    }
  }
}

}  // namespace
