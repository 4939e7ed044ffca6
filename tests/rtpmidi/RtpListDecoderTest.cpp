// SPDX-License-Identifier: MIT
// The incoming MIDI list on its own (CRtpListDecoder): lists in, complete
// messages out. What the packet around a list does (LEN, sequence numbers,
// the journal) is in RtpPacketsTest.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtpmidi/RtpListDecoder.h"
#include "tests/rtpmidi/RtpTestSupport.h"

namespace {

const unsigned int kClock = 5000;

// One list as a packet carries it: Z set (its first command has a delta
// time) or not.
struct TList {
  bool FirstDelta;
  TBytes Bytes;
};
TList L(const char* text) {
  return TList{false, Bytes(text)};
}
TList Z(const char* text) {
  return TList{true, Bytes(text)};
}

struct TOut {
  std::string Hex;
  unsigned int Delta;
};

struct TCase {
  std::string What;
  std::vector<TList> Lists;  // decoded in order by one decoder
  std::vector<TOut> Expected;
};

std::vector<TCase> Cases() {
  // A SysEx of 3000 bytes (F0, 2998 data bytes, F7) in segments of three lists.
  TBytes data;
  for (int i = 0; i < 2998; i++) data.push_back(static_cast<uint8_t>(i % 100));
  TList s1{false, {0xF0}}, s2{false, {0xF7}}, s3{false, {0xF7}};
  s1.Bytes.insert(s1.Bytes.end(), data.begin(), data.begin() + 1000);
  s1.Bytes.push_back(0xF0);
  s2.Bytes.insert(s2.Bytes.end(), data.begin() + 1000, data.begin() + 2000);
  s2.Bytes.push_back(0xF0);
  s3.Bytes.insert(s3.Bytes.end(), data.begin() + 2000, data.end());
  s3.Bytes.push_back(0xF7);

  return {
      {"running status", {L("90 3C 64 00 3E 64")}, {{"90 3C 64", 0}, {"90 3E 64", 0}}},
      {"program change pairs", {L("C0 05 00 06")}, {{"C0 05", 0}, {"C0 06", 0}}},
      {"song position ends the running status", {L("F2 10 20 00 30")}, {{"F2 10 20", 0}}},
      {"time code and song select", {L("F1 20 00 F3 05")}, {{"F1 20", 0}, {"F3 05", 0}}},
      {"tune request; F5 takes no data", {L("F6 00 F5 01")}, {{"F6", 0}}},
      {"data byte without status is dropped, the next is a delta time",
       {L("3C 00 F8")},
       {{"F8", 0}}},
      {"real-time inside a SysEx comes first",
       {L("F0 7E 01 F8 02 F7")},
       {{"F8", 0}, {"F0 7E 01 02 F7", 0}}},
      {"SysEx across two lists", {L("F0 01 F0"), L("F7 02 F7")}, {{"F0 01 02 F7", 0}}},
      {"a note between SysEx segments",
       {L("F0 01 F0 00 90 3C 64"), L("F7 02 F7")},
       {{"90 3C 64", 0}, {"F0 01 02 F7", 0}}},
      {"F4 cancels, a new SysEx follows", {L("F0 01 F4"), L("F0 05 F7")}, {{"F0 05 F7", 0}}},
      {"a status inside a SysEx abandons it", {L("F0 01 02 90 3C 64")}, {{"90 3C 64", 0}}},
      {"note-on across two lists", {L("90 3C"), Z("00 64")}, {{"90 3C 64", 0}}},
      {"delta time of two octets", {Z("81 00 90 3C 64")}, {{"90 3C 64", 128}}},
      {"delta time of three octets", {Z("81 80 00 90 3C 64")}, {{"90 3C 64", 16384}}},
      {"a delta time stops after four octets",
       {Z("81 81 81 81 F8")},
       {{"F8", (1u << 21) | (1u << 14) | (1u << 7) | 1u}}},
      {"each delta time counts from the tick",
       {Z("05 F8 07 FE 81 00 90 3C 64")},
       {{"F8", 5}, {"FE", 7}, {"90 3C 64", 128}}},
      {"empty list", {Z("")}, {}},
      {"SysEx of 3000 bytes is not delivered, the note after it is",
       {s1, s2, s3, L("90 3C 64")},
       {{"90 3C 64", 0}}},

      // Continuation segments (F7 ...) of a SysEx that is not being received:
      // skipped whole, the list goes on after them.
      {"orphan middle and last segments",
       {L("F7 01 02 F0"), L("F7 03 F7 00 90 3C 64")},
       {{"90 3C 64", 0}}},
      {"orphan last segment, then a note", {L("F7 01 02 F7 00 90 3C 64")}, {{"90 3C 64", 0}}},
      {"real-time inside an orphan segment comes through",
       {L("F7 01 F8 02 F0"), L("F0 05 F7")},
       {{"F8", 0}, {"F0 05 F7", 0}}},
      {"orphan segment cancelled by F4", {L("F7 01 F4 00 90 3C 64")}, {{"90 3C 64", 0}}},
      {"a status byte ends an orphan segment and is read",
       {L("F7 01 90 3C 64")},
       {{"90 3C 64", 0}}},
      {"orphan segment cut by the list's end", {L("F7 01 02"), L("90 3C 64")}, {{"90 3C 64", 0}}},
  };
}

TEST(rtpmidi_ListDecoder, ListsDeliverCompleteMessages) {
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.What);
    std::vector<TDelivered> delivered;
    CRtpListDecoder decoder(2048, CollectMIDI, &delivered);
    for (const TList& list : c.Lists)
      decoder.DecodeList(CDatagramReader(list.Bytes.data(), list.Bytes.size()), list.FirstDelta,
                         kClock);
    EXPECT_EQ(c.Expected.size(), delivered.size());
    for (size_t i = 0; i < delivered.size() && i < c.Expected.size(); i++) {
      EXPECT_EQ(c.Expected[i].Hex, Hex(delivered[i].Message)) << "message " << i;
      EXPECT_EQ(kClock + c.Expected[i].Delta, delivered[i].Timestamp) << "message " << i;
    }
  }
}

void Decode(CRtpListDecoder& decoder, const TBytes& list) {
  decoder.DecodeList(CDatagramReader(list.data(), list.size()), false, 0);
}

// A SysEx of `total` bytes (F0 and F7 included) in three segments, one per
// list, then a note: with a 2048-byte buffer the SysEx comes through whole
// up to 2048 bytes; above, nothing of it comes through and it is counted
// once, and what follows it is decoded as usual.
TEST(rtpmidi_ListDecoder, SysExUpToTheBufferSizeWholeLongerDroppedAndCounted) {
  struct {
    unsigned int buffer, total;
    bool delivered;
  } cases[] = {
      {2048, 2048, true},  {2048, 2047, true}, {2048, 2049, false},
      {2048, 3000, false}, {4, 4, true},       {4, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " bytes into " << c.buffer);
    TBytes sysex = {0xF0};
    for (unsigned int i = 1; i + 1 < c.total; i++)
      sysex.push_back(static_cast<uint8_t>(i * 7 & 0x7F));
    sysex.push_back(0xF7);
    const size_t third = c.total / 3;
    TBytes s1(sysex.begin(), sysex.begin() + third), s2 = {0xF7}, s3 = {0xF7};
    s1.push_back(0xF0);
    s2.insert(s2.end(), sysex.begin() + third, sysex.begin() + 2 * third);
    s2.push_back(0xF0);
    s3.insert(s3.end(), sysex.begin() + 2 * third, sysex.end());
    s3.insert(s3.end(), {0x00, 0x90, 0x3C, 0x64});
    std::vector<TDelivered> delivered;
    CRtpListDecoder decoder(c.buffer, CollectMIDI, &delivered);
    for (const TBytes& list : {s1, s2, s3}) Decode(decoder, list);
    std::vector<std::string> got;
    for (const TDelivered& d : delivered) got.push_back(Hex(d.Message));
    std::vector<std::string> expected;
    if (c.delivered) expected.push_back(Hex(sysex));
    expected.push_back("90 3C 64");
    EXPECT_EQ(expected, got);
    EXPECT_EQ(c.delivered ? 0u : 1u, decoder.TakeSysExTooLong());
    EXPECT_EQ(0u, decoder.TakeSysExTooLong());  // taken: reset

    // The next SysEx is received as usual.
    Decode(decoder, Bytes("F0 05 F7"));
    ASSERT_EQ(got.size() + 1, delivered.size());
    EXPECT_EQ("F0 05 F7", Hex(delivered.back().Message));
  }
}

// An over-long SysEx that is cancelled (F4) or cut by a lost packet (the
// packets drop what was received in part) is still counted once, and never
// delivered.
TEST(rtpmidi_ListDecoder, OverLongSysExEndedEarlyIsCountedOnce) {
  std::vector<TDelivered> delivered;
  CRtpListDecoder decoder(4, CollectMIDI, &delivered);
  Decode(decoder, Bytes("F0 01 02 03 04 05 F4"));
  Decode(decoder, Bytes("F0 01 02 03 04 F0"));
  decoder.DropPartialMessage();  // the next list's packet follows a loss
  Decode(decoder, Bytes("F7 05 F7"));
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(2u, decoder.TakeSysExTooLong());
}

}  // namespace
