// SPDX-License-Identifier: MIT
// The incoming RTP-MIDI decoder: one table of packets and what each delivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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
  // Sequence number of each packet; none given: 1, 2, 3 ... as a sender numbers them.
  std::vector<uint16_t> Sequences = {};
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

  return {
      {"running status", {Bytes("06 90 3C 64 00 3E 64")}, {{"90 3C 64", 0}, {"90 3E 64", 0}}},
      {"program change pairs", {Bytes("04 C0 05 00 06")}, {{"C0 05", 0}, {"C0 06", 0}}},
      {"song position ends the running status", {Bytes("05 F2 10 20 00 30")}, {{"F2 10 20", 0}}},
      {"time code and song select", {Bytes("05 F1 20 00 F3 05")}, {{"F1 20", 0}, {"F3 05", 0}}},
      {"tune request; F5 takes no data", {Bytes("04 F6 00 F5 01")}, {{"F6", 0}}},
      {"data byte without status is dropped, the next is a delta time",
       {Bytes("03 3C 00 F8")},
       {{"F8", 0}}},
      {"real-time inside a SysEx comes first",
       {Bytes("06 F0 7E 01 F8 02 F7")},
       {{"F8", 0}, {"F0 7E 01 02 F7", 0}}},
      {"SysEx across two packets",
       {Bytes("03 F0 01 F0"), Bytes("03 F7 02 F7")},
       {{"F0 01 02 F7", 0}}},
      {"a note between SysEx segments",
       {Bytes("07 F0 01 F0 00 90 3C 64"), Bytes("03 F7 02 F7")},
       {{"90 3C 64", 0}, {"F0 01 02 F7", 0}}},
      {"F4 cancels, a new SysEx follows",
       {Bytes("03 F0 01 F4"), Bytes("03 F0 05 F7")},
       {{"F0 05 F7", 0}}},
      {"a status inside a SysEx abandons it", {Bytes("06 F0 01 02 90 3C 64")}, {{"90 3C 64", 0}}},
      {"note-on across two packets", {Bytes("02 90 3C"), Bytes("22 00 64")}, {{"90 3C 64", 0}}},
      {"delta time of two octets", {Bytes("25 81 00 90 3C 64")}, {{"90 3C 64", 128}}},
      {"delta time of three octets", {Bytes("26 81 80 00 90 3C 64")}, {{"90 3C 64", 16384}}},
      {"a delta time stops after four octets",
       {Bytes("25 81 81 81 81 F8")},
       {{"F8", (1u << 21) | (1u << 14) | (1u << 7) | 1u}}},
      {"each delta time counts from the tick",
       {Bytes("29 05 F8 07 FE 81 00 90 3C 64")},
       {{"F8", 5}, {"FE", 7}, {"90 3C 64", 128}}},
      {"long header", {Bytes("A0 04 00 90 3C 64")}, {{"90 3C 64", 0}}},
      {"J bit: the journal after the list is not read",
       {Bytes("43 90 3C 64 80 00 01 20 10 00 F8 F8")},
       {{"90 3C 64", 0}}},
      {"bytes after LEN are not read", {Bytes("25 00 90 3C 64 00 F8 90 3E 64")}, {{"90 3C 64", 0}}},
      {"delta time running past LEN ends the list",
       {Bytes("25 00 90 3C 64 81 00 F8")},
       {{"90 3C 64", 0}}},
      {"message running past LEN waits for the next packet", {Bytes("02 90 3C 64 00")}, {}},
      {"LEN larger than what arrived drops the packet", {Bytes("06 90 3C 64 00 FE")}, {}},
      {"long LEN larger than what arrived", {Bytes("84 00 90 3C 64")}, {}},
      {"long header cut after its first byte", {Bytes("A0")}, {}},
      {"no command section at all", {TBytes()}, {}},
      {"empty list", {Bytes("20")}, {}},
      {"SysEx of 3000 bytes is not delivered, the note after it is",
       {LongSection(s1), LongSection(s2), LongSection(s3), Bytes("03 90 3C 64")},
       {{"90 3C 64", 0}}},

      // Continuation segments (F7 ...) of a SysEx that is not being received:
      // skipped whole, the list goes on after them.
      {"orphan middle and last segments",
       {Bytes("04 F7 01 02 F0"), Bytes("07 F7 03 F7 00 90 3C 64")},
       {{"90 3C 64", 0}}},
      {"orphan last segment, then a note",
       {Bytes("08 F7 01 02 F7 00 90 3C 64")},
       {{"90 3C 64", 0}}},
      {"real-time inside an orphan segment comes through",
       {Bytes("05 F7 01 F8 02 F0"), Bytes("03 F0 05 F7")},
       {{"F8", 0}, {"F0 05 F7", 0}}},
      {"orphan segment cancelled by F4", {Bytes("07 F7 01 F4 00 90 3C 64")}, {{"90 3C 64", 0}}},
      {"a status byte ends an orphan segment and is read",
       {Bytes("05 F7 01 90 3C 64")},
       {{"90 3C 64", 0}}},
      {"orphan segment cut by LEN",
       {Bytes("03 F7 01 02"), Bytes("03 90 3C 64")},
       {{"90 3C 64", 0}}},

      // Sequence numbers: a lost packet ends whatever was half received.
      {"a gap abandons the SysEx in progress",
       {Bytes("03 F0 01 F0"), Bytes("03 F7 02 F0"), Bytes("07 F7 03 F7 00 90 3C 64")},
       {{"90 3C 64", 0}},
       {1, 3, 4}},
      {"a gap, then a complete SysEx",
       {Bytes("03 F0 01 F0"), Bytes("03 F0 05 F7")},
       {{"F0 05 F7", 0}},
       {1, 3}},
      {"a gap drops a half-received note",
       {Bytes("02 90 3C"), Bytes("05 64 00 80 3D 00")},
       {{"80 3D 00", 0}},
       {1, 3}},
      {"65535 to 0 is no gap",
       {Bytes("03 F0 01 F0"), Bytes("03 F7 02 F7")},
       {{"F0 01 02 F7", 0}},
       {65535, 0}},
      {"a repeated packet is dropped",
       {Bytes("03 F0 01 F0"), Bytes("03 F7 02 F0"), Bytes("03 F7 02 F0"), Bytes("03 F7 03 F7")},
       {{"F0 01 02 03 F7", 0}},
       {1, 2, 2, 3}},
      {"a late packet is dropped, not joined to a newer SysEx",
       {Bytes("03 F0 01 F0"), Bytes("03 F0 05 F0"), Bytes("03 F7 02 F7"), Bytes("03 F7 06 F7")},
       {{"F0 05 06 F7", 0}},
       {1, 3, 2, 4}},
      {"numbering that goes back is followed from its second packet",
       {Bytes("03 F0 01 F0"), Bytes("01 F8"), Bytes("03 F7 02 F7"), Bytes("03 90 3C 64")},
       {{"90 3C 64", 0}},
       {50, 20, 21, 22}},
      {"numbering that goes far back is a gap",
       {Bytes("03 F0 01 F0"), Bytes("07 F7 02 F7 00 90 3C 64")},
       {{"90 3C 64", 0}},
       {5000, 10}},
  };
}

TEST(rtpmidi_Decoder, PacketsDeliverCompleteMessages) {
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.What);
    std::vector<TDelivered> delivered;
    CRTP_MIDI handler(2048, CollectMIDI, &delivered);
    handler.SessionClock = kClock;
    for (size_t i = 0; i < c.Sections.size(); i++) {
      const uint16_t sequence = c.Sequences.empty() ? static_cast<uint16_t>(i + 1) : c.Sequences[i];
      TBytes packet = Packet(c.Sections[i], sequence);
      handler.ProcessIncomingRTP(packet.data(), packet.size());
    }
    EXPECT_EQ(c.Expected.size(), delivered.size());
    for (size_t i = 0; i < delivered.size() && i < c.Expected.size(); i++) {
      EXPECT_EQ(c.Expected[i].Hex, Hex(delivered[i].Message)) << "message " << i;
      EXPECT_EQ(kClock + c.Expected[i].Delta, delivered[i].Timestamp) << "message " << i;
    }
  }
}

// Four SysEx of 2046 bytes, each followed by a note, sent by the handler's own
// packet builder: three packets per SysEx (first, middle, last segment), the
// note riding with the last. Packets are then lost, repeated or swapped on
// the way to a receiver: every SysEx it delivers must be one that was sent,
// byte for byte, and what arrived after a loss must still come through.
TEST(rtpmidi_Decoder, LostPacketsNeverSpliceASysEx) {
  const int kSysEx = 4;
  std::vector<TBytes> blocks, messages;  // messages: S0 N0 S1 N1 ... as delivered
  for (int k = 0; k < kSysEx; k++) {
    TBytes block = {0x00, 0xF0};
    for (int i = 0; i < 2044; i++) block.push_back(static_cast<uint8_t>((i * (k + 3) + k) & 0x7F));
    block.push_back(0xF7);
    blocks.push_back(block);
    messages.push_back(TBytes(block.begin() + 1, block.end()));
    const TBytes note = {0x00, 0x90, static_cast<uint8_t>(0x30 + k), 0x40};
    blocks.push_back(note);
    messages.push_back(TBytes(note.begin() + 1, note.end()));
  }
  const std::map<std::string, size_t> names = {{"S0", 0}, {"N0", 1}, {"S1", 2}, {"N1", 3},
                                               {"S2", 4}, {"N2", 5}, {"S3", 6}, {"N3", 7}};
  struct TLossCase {
    const char* what;
    uint16_t firstSequence;
    std::vector<int> arriving;  // packet indexes in the order they arrive
    std::vector<std::string> expected;
  };
  auto allBut = [](std::vector<int> lost) {
    std::vector<int> arriving;
    for (int i = 0; i < 3 * kSysEx; i++)
      if (std::find(lost.begin(), lost.end(), i) == lost.end()) arriving.push_back(i);
    return arriving;
  };
  const TLossCase cases[] = {
      {"nothing lost, numbers wrapping past 65535",
       65534,
       allBut({}),
       {"S0", "N0", "S1", "N1", "S2", "N2", "S3", "N3"}},
      {"a middle segment lost", 100, allBut({1}), {"N0", "S1", "N1", "S2", "N2", "S3", "N3"}},
      {"a last segment lost with its note", 100, allBut({2}), {"S1", "N1", "S2", "N2", "S3", "N3"}},
      {"the first packet lost", 100, allBut({0}), {"N0", "S1", "N1", "S2", "N2", "S3", "N3"}},
      {"six packets lost across 65535, then two continuation segments",
       65531,
       allBut({1, 2, 3, 4, 5, 6}),
       {"N2", "S3", "N3"}},
      {"five packets lost from a first segment on",
       7,
       allBut({3, 4, 5, 6, 7}),
       {"S0", "N0", "N2", "S3", "N3"}},
      {"a middle segment repeated",
       100,
       {0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       {"S0", "N0", "S1", "N1", "S2", "N2", "S3", "N3"}},
      {"middle and last segment swapped",
       100,
       {0, 2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       {"N0", "S1", "N1", "S2", "N2", "S3", "N3"}},
  };

  for (const TLossCase& c : cases) {
    SCOPED_TRACE(c.what);
    CRTP_MIDI sender(16, nullptr, nullptr);
    sender.SessionState = RTP_STATE_OPENED;
    // Without a journal: the notes in lost packets stay lost, and only the
    // SysEx handling is seen.
    sender.SetJournalEnabled(false);
    sender.TxSequence = c.firstSequence;
    std::vector<TBytes> packets;
    for (TBytes& block : blocks) {
      ASSERT_TRUE(sender.SendRTPMIDIBlock(block.size(), block.data()));
    }
    TLongMIDIRTPMsg record;
    for (int n; (n = sender.PrepareMessage(&record, 0)) > 0;) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&record);
      packets.push_back(TBytes(p, p + n));
      sender.TxSequence++;  // as RunSession numbers the packets it sends
    }
    ASSERT_EQ(size_t(3 * kSysEx), packets.size());

    std::vector<TDelivered> delivered;
    CRTP_MIDI receiver(2048, CollectMIDI, &delivered);
    for (int i : c.arriving) receiver.ProcessIncomingRTP(packets[i].data(), packets[i].size());
    std::vector<std::string> got;
    for (const TDelivered& d : delivered) {
      std::string name = "?";
      for (const auto& entry : names)
        if (messages[entry.second] == d.Message) name = entry.first;
      got.push_back(name);
      if (name == "?")
        ADD_FAILURE() << "not sent: " << Hex(d.Message).substr(0, 60) << " (" << d.Message.size()
                      << " bytes)";
    }
    EXPECT_EQ(c.expected, got);
  }
}

// An initiator that lost its partner starts a new session: the partner's
// first packet there counts, even numbered just behind the old session's.
TEST(rtpmidi_Decoder, RestartedInitiatorTakesTheFirstPacketOfItsNextSession) {
  std::vector<TDelivered> delivered;
  CRTP_MIDI handler(2048, CollectMIDI, &delivered);
  ASSERT_TRUE(handler.IsInitiator);
  const TBytes old = Packet(Bytes("03 90 3C 64"), 30);
  handler.ProcessIncomingRTP(old.data(), old.size());
  handler.RestartSession();
  const TBytes first = Packet(Bytes("03 80 3C 00"), 0);
  handler.ProcessIncomingRTP(first.data(), first.size());
  ASSERT_EQ(2u, delivered.size());
  EXPECT_EQ("80 3C 00", Hex(delivered[1].Message));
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

// A SysEx of `total` bytes (F0 and F7 included) in three segments, one per
// packet, then a note: with a 2048-byte buffer the SysEx comes through whole
// up to 2048 bytes; above, nothing of it comes through and it is counted
// once, and what follows it is decoded as usual.
TEST(rtpmidi_Decoder, SysExUpToTheBufferSizeWholeLongerDroppedAndCounted) {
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
    CRTP_MIDI handler(c.buffer, CollectMIDI, &delivered);
    uint16_t sequence = 1;
    for (const TBytes& section : {LongSection(s1), LongSection(s2), LongSection(s3)}) {
      const TBytes packet = Packet(section, sequence++);
      handler.ProcessIncomingRTP(packet.data(), packet.size());
    }
    std::vector<std::string> got;
    for (const TDelivered& d : delivered) got.push_back(Hex(d.Message));
    std::vector<std::string> expected;
    if (c.delivered) expected.push_back(Hex(sysex));
    expected.push_back("90 3C 64");
    EXPECT_EQ(expected, got);
    EXPECT_EQ(c.delivered ? 0u : 1u, handler.TakeSysExTooLong());
    EXPECT_EQ(0u, handler.TakeSysExTooLong());  // taken: reset

    // The next SysEx is received as usual.
    const TBytes next = Packet(Bytes("03 F0 05 F7"), sequence++);
    handler.ProcessIncomingRTP(next.data(), next.size());
    ASSERT_EQ(got.size() + 1, delivered.size());
    EXPECT_EQ("F0 05 F7", Hex(delivered.back().Message));
  }
}

// An over-long SysEx that is cancelled (F4) or cut by a lost packet is still
// counted once, and never delivered.
TEST(rtpmidi_Decoder, OverLongSysExEndedEarlyIsCountedOnce) {
  std::vector<TDelivered> delivered;
  CRTP_MIDI handler(4, CollectMIDI, &delivered);
  const TBytes cancelled = Packet(Bytes("07 F0 01 02 03 04 05 F4"), 1);
  handler.ProcessIncomingRTP(cancelled.data(), cancelled.size());
  const TBytes first = Packet(Bytes("06 F0 01 02 03 04 F0"), 2);
  const TBytes last = Packet(Bytes("03 F7 05 F7"), 4);  // packet 3 lost
  handler.ProcessIncomingRTP(first.data(), first.size());
  handler.ProcessIncomingRTP(last.data(), last.size());
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(2u, handler.TakeSysExTooLong());
}

}  // namespace
