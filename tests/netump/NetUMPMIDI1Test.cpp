// SPDX-License-Identifier: MIT
// MIDI 1.0 for a NetUMP session, both ways: the UMPs a complete message
// becomes, and the messages the peer's UMPs become; what MIDI 1.0 cannot
// carry is counted and never delivered, and a SysEx longer than the limit
// is dropped whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netump/NetUMPMIDI1.h"
#include "tests/common/TestUtil.h"

namespace {

void Record(void* context, const uint8_t* message, size_t length) {
  static_cast<std::vector<std::string>*>(context)->push_back(Hex(message, length));
}

std::string Words(const uint32_t* words, uint32_t count) {
  std::string text;
  char word[12];
  for (uint32_t i = 0; i < count; i++) {
    snprintf(word, sizeof(word), "%s%08X", i ? " " : "", words[i]);
    text += word;
  }
  return text;
}

TEST(netump_MIDI1, AMessageBecomesItsUMPsWholeOrNotAtAll) {
  const struct {
    const char* Message;
    const char* Words;  // "" when it does not convert
  } cases[] = {
      {"90 3C 64", "20903C64"},
      {"C5 07", "20C50700"},
      {"F8", "10F80000"},
      {"F2 10 20", "10F21020"},
      {"F0 7D 01 F7", "30027D01 00000000"},
      {"F0 01 02 03 04 05 06 07 F7", "30160102 03040506 30310700 00000000"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    const TBytes message = Bytes(c.Message);
    uint32_t words[CNetUMPMIDI1::MAX_MESSAGE_WORDS];
    const uint32_t count = CNetUMPMIDI1::ToUMP(message.data(), message.size(), words);
    EXPECT_EQ(c.Words, Words(words, count));
  }
  // The longest SysEx converts; one byte more does not.
  std::vector<uint8_t> sysex(CNetUMPMIDI1::MAX_MESSAGE, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  uint32_t words[CNetUMPMIDI1::MAX_MESSAGE_WORDS];
  EXPECT_GT(CNetUMPMIDI1::ToUMP(sysex.data(), sysex.size(), words), 0u);
  sysex.insert(sysex.begin() + 1, 0x11);
  EXPECT_EQ(CNetUMPMIDI1::ToUMP(sysex.data(), sysex.size(), words), 0u);
}

// One message per call (so that the engine's held notes see each); what
// MIDI 1.0 cannot carry is counted and nothing of it is delivered.
TEST(netump_MIDI1, UMPsBecomeMessagesAndTheRestIsCounted) {
  CNetUMPMIDI1 midi1;
  std::vector<std::string> delivered;
  const uint32_t umps[][2] = {
      {0x40913C00, 0xC8000000},  // MIDI 2.0 note on
      {0x40210001, 0x80000000},  // MIDI 2.0 RPN 0/1
      {0x00201234, 0x00000000},  // JR timestamp
      {0x40613C00, 0x80000000},  // per-note pitch bend
      {0x10903C64, 0x00000000},  // MT 0x1 with a channel voice status
      {0x20913E40, 0x00000000},  // MIDI 1.0 note on
  };
  for (const auto& ump : umps) midi1.Deliver(ump, Record, &delivered);
  const std::vector<std::string> expected = {"91 3C 64", "B1 65 00", "B1 64 01",
                                             "B1 06 40", "B1 26 00", "91 3E 40"};
  EXPECT_EQ(expected, delivered);
  EXPECT_EQ(3u, midi1.TakeUnconvertible());
  EXPECT_EQ(0u, midi1.TakeUnconvertible());
  EXPECT_EQ(0u, midi1.TakeSysExTooLong());
}

// Up to 2048 bytes a SysEx is delivered whole; one byte longer, nothing of
// it, and it is counted.
TEST(netump_MIDI1, ASysExOverTheLimitIsCountedNotDelivered) {
  CNetUMPMIDI1 midi1;
  std::vector<std::string> delivered;
  auto play = [&](uint8_t id, size_t length) {
    std::vector<uint8_t> m(length, id);
    m.front() = 0xF0;
    m.back() = 0xF7;
    unsigned int position = 0;
    uint32_t ump[2];
    while (TranscodeSYSEX_UMP(m.data(), static_cast<unsigned int>(m.size()), &position, ump))
      midi1.Deliver(ump, Record, &delivered);
  };
  play(1, 2048);
  play(2, 2049);
  play(3, 4000);
  play(4, 2048);
  ASSERT_EQ(2u, delivered.size());
  EXPECT_EQ(2048u * 3 - 1, delivered[0].size());  // "F0 01 01 ... F7"
  EXPECT_EQ("F0 01", delivered[0].substr(0, 5));
  EXPECT_EQ("F0 04", delivered[1].substr(0, 5));
  EXPECT_EQ(2u, midi1.TakeSysExTooLong());
}

}  // namespace
