// The incoming RTP-MIDI decoder: one table of packets and what each delivers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rtpmidi/RtpTestSupport.h"

namespace {

const unsigned int kClock = 5000;

// An RTP-MIDI packet: RTP header (sequence 1) then the command section.
TBytes Packet(const TBytes& section, uint16_t sequence = 1) {
  TBytes p = Bytes("80 61");
  p.push_back(static_cast<uint8_t>(sequence >> 8));
  p.push_back(static_cast<uint8_t>(sequence));
  TBytes rest = Bytes("00000000 00000000");
  p.insert(p.end(), rest.begin(), rest.end());
  p.insert(p.end(), section.begin(), section.end());
  return p;
}

struct TOut {
  std::string Hex;
  unsigned int Delta;
};

struct TCase {
  std::string What;
  std::vector<TBytes> Sections;  // one per packet, decoded in order by one handler
  std::vector<TOut> Expected;
};

// A long-header section carrying list bytes, Z clear.
TBytes LongSection(const TBytes& list) {
  TBytes s = {static_cast<uint8_t>(0x80 | (list.size() >> 8)), static_cast<uint8_t>(list.size())};
  s.insert(s.end(), list.begin(), list.end());
  return s;
}

std::vector<TCase> Cases() {
  // A SysEx of 3000 bytes (F0, 2998 data bytes, F7) in segments of three packets.
  TBytes data;
  for (int i = 0; i < 2998; i++) data.push_back(static_cast<uint8_t>(i % 100));
  TBytes s1 = {0xF0}, s2 = {0xF7}, s3 = {0xF7};
  s1.insert(s1.end(), data.begin(), data.begin() + 1000);
  s1.push_back(0xF0);
  s2.insert(s2.end(), data.begin() + 1000, data.begin() + 2000);
  s2.push_back(0xF0);
  s3.insert(s3.end(), data.begin() + 2000, data.end());
  s3.push_back(0xF7);
  TBytes truncated = {0xF0};
  truncated.insert(truncated.end(), data.begin(), data.begin() + 2046);

  return {
      {"running status", {Bytes("06 90 3C 64 00 3E 64")}, {{"90 3C 64", 0}, {"90 3E 64", 0}}},
      {"program change pairs", {Bytes("04 C0 05 00 06")}, {{"C0 05", 0}, {"C0 06", 0}}},
      {"song position ends the running status", {Bytes("05 F2 10 20 00 30")}, {{"F2 10 20", 0}}},
      {"time code and song select", {Bytes("05 F1 20 00 F3 05")}, {{"F1 20", 0}, {"F3 05", 0}}},
      {"tune request; F5 takes no data", {Bytes("04 F6 00 F5 01")}, {{"F6", 0}}},
      {"data byte without status is dropped, the next is a delta time", {Bytes("03 3C 00 F8")},
       {{"F8", 0}}},
      {"real-time inside a SysEx comes first", {Bytes("06 F0 7E 01 F8 02 F7")},
       {{"F8", 0}, {"F0 7E 01 02 F7", 0}}},
      {"SysEx across two packets", {Bytes("03 F0 01 F0"), Bytes("03 F7 02 F7")},
       {{"F0 01 02 F7", 0}}},
      {"a note between SysEx segments", {Bytes("07 F0 01 F0 00 90 3C 64"), Bytes("03 F7 02 F7")},
       {{"90 3C 64", 0}, {"F0 01 02 F7", 0}}},
      {"F4 cancels, a new SysEx follows", {Bytes("03 F0 01 F4"), Bytes("03 F0 05 F7")},
       {{"F0 05 F7", 0}}},
      {"a status inside a SysEx abandons it", {Bytes("06 F0 01 02 90 3C 64")}, {{"90 3C 64", 0}}},
      {"note-on across two packets", {Bytes("02 90 3C"), Bytes("22 00 64")}, {{"90 3C 64", 0}}},
      {"delta time of two octets", {Bytes("25 81 00 90 3C 64")}, {{"90 3C 64", 128}}},
      {"delta time of three octets", {Bytes("26 81 80 00 90 3C 64")}, {{"90 3C 64", 16384}}},
      {"a delta time stops after four octets", {Bytes("25 81 81 81 81 F8")},
       {{"F8", (1u << 21) | (1u << 14) | (1u << 7) | 1u}}},
      {"each delta time counts from the tick", {Bytes("29 05 F8 07 FE 81 00 90 3C 64")},
       {{"F8", 5}, {"FE", 7}, {"90 3C 64", 128}}},
      {"long header", {Bytes("A0 04 00 90 3C 64")}, {{"90 3C 64", 0}}},
      {"J bit: the journal after the list is not read",
       {Bytes("43 90 3C 64 80 00 01 20 10 00 F8 F8")}, {{"90 3C 64", 0}}},
      {"bytes after LEN are not read", {Bytes("25 00 90 3C 64 00 F8 90 3E 64")},
       {{"90 3C 64", 0}}},
      {"delta time running past LEN ends the list", {Bytes("25 00 90 3C 64 81 00 F8")},
       {{"90 3C 64", 0}}},
      {"message running past LEN waits for the next packet", {Bytes("02 90 3C 64 00")}, {}},
      {"LEN larger than what arrived drops the packet", {Bytes("06 90 3C 64 00 FE")}, {}},
      {"long LEN larger than what arrived", {Bytes("84 00 90 3C 64")}, {}},
      {"long header cut after its first byte", {Bytes("A0")}, {}},
      {"no command section at all", {TBytes()}, {}},
      {"empty list", {Bytes("20")}, {}},
      {"SysEx of 3000 bytes keeps its first 2047",
       {LongSection(s1), LongSection(s2), LongSection(s3)},
       {{Hex(truncated), 0}}},
  };
}

TEST(rtpmidi_Decoder, PacketsDeliverCompleteMessages) {
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.What);
    std::vector<TDelivered> delivered;
    CRTP_MIDI handler(2048, CollectMIDI, &delivered);
    handler.SessionClock = kClock;
    for (const TBytes& section : c.Sections) {
      TBytes packet = Packet(section);
      handler.ProcessIncomingRTP(packet.data(), packet.size());
    }
    ASSERT_EQ(c.Expected.size(), delivered.size());
    for (size_t i = 0; i < delivered.size(); i++) {
      EXPECT_EQ(c.Expected[i].Hex, Hex(delivered[i].Message)) << "message " << i;
      EXPECT_EQ(kClock + c.Expected[i].Delta, delivered[i].Timestamp) << "message " << i;
    }
  }
}

TEST(rtpmidi_Decoder, SequenceNumberOnlyFromPacketsThatAreReadWhole) {
  CRTP_MIDI handler(2048, nullptr, nullptr);
  TBytes whole = Packet(Bytes("03 F0 01 02"), 0x1234);
  handler.ProcessIncomingRTP(whole.data(), whole.size());
  EXPECT_EQ(0x1234, handler.RxSequence);
  // No callback: nothing delivered, yet the SysEx state is kept.
  EXPECT_TRUE(handler.SysExActive);
  EXPECT_EQ(3u, handler.SysExLength);
  TBytes cut = Packet(Bytes("05 03 04"), 0x2222);
  handler.ProcessIncomingRTP(cut.data(), cut.size());
  EXPECT_EQ(0x1234, handler.RxSequence);
  EXPECT_EQ(3u, handler.SysExLength);
}

TEST(rtpmidi_Decoder, TinySysExBufferKeepsItsLastSlotForOverflow) {
  std::vector<TDelivered> delivered;
  CRTP_MIDI handler(4, CollectMIDI, &delivered);
  TBytes packet = Packet(Bytes("07 F0 01 02 03 04 05 F7"));
  handler.ProcessIncomingRTP(packet.data(), packet.size());
  ASSERT_EQ(1u, delivered.size());
  EXPECT_EQ("F0 01 02", Hex(delivered[0].Message));
}

}  // namespace
