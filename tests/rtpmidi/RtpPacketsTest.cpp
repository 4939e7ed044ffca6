// SPDX-License-Identifier: MIT
// The RTP-MIDI packets of a session (CRtpPackets): what the headers of a
// received packet say (LEN, Z, J), sequence numbers with losses, repeats
// and late packets, and the partner's feedback; the list itself is
// decoded as RtpListDecoderTest.cpp shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "rtpmidi/RtpPackets.h"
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

// The packets of a session on their own: no handler, no socket.
struct TPackets {
  TPackets() { Packets.SetOutput(CollectMIDI, &Delivered); }
  void Receive(const TBytes& packet) { Packets.Receive(packet.data(), packet.size(), kClock); }

  std::vector<TDelivered> Delivered;
  CRtpListEncoder Encoder;
  CRtpListDecoder Decoder{2048, nullptr, nullptr};
  CRtpPackets Packets{&Encoder, &Decoder};
};

struct TOut {
  std::string Hex;
  unsigned int Delta;
};

struct TCase {
  std::string What;
  std::vector<TBytes> Sections;  // one per packet, received in order
  std::vector<TOut> Expected;
  // Sequence number of each packet; none given: 1, 2, 3 ... as a sender numbers them.
  std::vector<uint16_t> Sequences = {};
};

std::vector<TCase> Cases() {
  return {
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
      // The window: up to RTP_MAX_DROPOUT ahead is a loss, up to
      // RTP_MAX_MISORDER behind is late; further off, a packet counts only
      // as the second of two in a row, and nothing half received joins it.
      {"late packets are dropped and leave the numbering where it was",
       {Bytes("01 F8"), Bytes("01 FA"), Bytes("01 FB"), Bytes("01 FC"), Bytes("01 FE")},
       {{"F8", 0}, {"FA", 0}, {"FE", 0}},
       {1, 4, 2, 3, 5}},
      {"numbering that goes back past the late packets is followed from its second packet",
       {Bytes("03 F0 01 F0"), Bytes("01 F8"), Bytes("03 F7 02 F7"), Bytes("03 90 3C 64")},
       {{"90 3C 64", 0}},
       {5000, 4000, 4001, 4002}},
      {"a packet far ahead is not a loss: dropped, the numbering goes on",
       {Bytes("03 F0 01 F0"), Bytes("01 F8"), Bytes("03 F7 02 F7"), Bytes("01 FA")},
       {{"F0 01 02 F7", 0}, {"FA", 0}},
       {1, 3002, 2, 3}},
      {"the farthest loss the window takes",
       {Bytes("03 F0 01 F0"), Bytes("03 90 3C 64")},
       {{"90 3C 64", 0}},
       {1, 3001}},
      {"numbering that moved far ahead is followed from its second packet",
       {Bytes("01 F8"), Bytes("01 FA"), Bytes("01 FB"), Bytes("01 FC")},
       {{"F8", 0}, {"FB", 0}, {"FC", 0}},
       {65000, 40000, 40001, 40002}},
      {"two far packets that do not follow each other are both dropped",
       {Bytes("01 F8"), Bytes("01 FA"), Bytes("01 FB"), Bytes("01 FC")},
       {{"F8", 0}, {"FC", 0}},
       {7, 20000, 20002, 8}},
  };
}

TEST(rtpmidi_Packets, PacketsDeliverCompleteMessages) {
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.What);
    TPackets session;
    for (size_t i = 0; i < c.Sections.size(); i++) {
      const uint16_t sequence = c.Sequences.empty() ? static_cast<uint16_t>(i + 1) : c.Sequences[i];
      session.Receive(Packet(c.Sections[i], sequence));
    }
    EXPECT_EQ(c.Expected.size(), session.Delivered.size());
    for (size_t i = 0; i < session.Delivered.size() && i < c.Expected.size(); i++) {
      EXPECT_EQ(c.Expected[i].Hex, Hex(session.Delivered[i].Message)) << "message " << i;
      EXPECT_EQ(kClock + c.Expected[i].Delta, session.Delivered[i].Timestamp) << "message " << i;
    }
  }
}

// Four SysEx of 2046 bytes, each followed by a note, sent by the handler's own
// packet builder: three packets per SysEx (first, middle, last segment), the
// note riding with the last. Packets are then lost, repeated or swapped on
// the way to a receiver: every SysEx it delivers must be one that was sent,
// byte for byte, and what arrived after a loss must still come through.
TEST(rtpmidi_Packets, LostPacketsNeverSpliceASysEx) {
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
    sender.Packets.TxSequence = c.firstSequence;
    std::vector<TBytes> packets;
    for (TBytes& block : blocks) {
      ASSERT_TRUE(sender.SendRTPMIDIBlock(block.size(), block.data()));
    }
    TLongMIDIRTPMsg record;
    for (int n; (n = sender.PrepareMessage(&record, 0)) > 0;) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&record);
      packets.push_back(TBytes(p, p + n));
      sender.Packets.TxSequence++;  // as RunSession numbers the packets it sends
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
TEST(rtpmidi_Packets, RestartedInitiatorTakesTheFirstPacketOfItsNextSession) {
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

TEST(rtpmidi_Packets, SequenceNumberOnlyFromPacketsThatAreReadWhole) {
  TPackets session;
  session.Packets.SetOutput(nullptr, nullptr);
  session.Receive(Packet(Bytes("03 F0 01 02"), 0x1234));
  EXPECT_EQ(0x1234, session.Packets.RxSequence);
  // No callback: nothing delivered, yet the SysEx state is kept.
  EXPECT_TRUE(session.Decoder.SysExActive);
  EXPECT_EQ(3u, session.Decoder.SysExLength);
  session.Receive(Packet(Bytes("05 03 04"), 0x2222));
  EXPECT_EQ(0x1234, session.Packets.RxSequence);
  EXPECT_EQ(3u, session.Decoder.SysExLength);
}

// The partner's "RS" naming a checkpoint as one 32-bit number (zeros, then
// one of the numbers of this session's packets) stops the journal; here the
// session's packets are numbered 65535 and 0, across the wrap. A number not
// sent, zeros, and the usual form leave the journal on.
TEST(rtpmidi_Packets, FeedbackNamingAPacketSentAsOneNumberWithholdsTheJournal) {
  struct {
    const char* what;
    uint16_t sequence, low;
    bool withheld;
  } cases[] = {
      {"the first packet, 65535", 0, 65535, true},
      {"the second packet, 0: zeros, the usual form", 0, 0, false},
      {"the next number, not sent yet", 0, 1, false},
      {"the number before the session's first", 0, 65534, false},
      {"the usual form naming the first packet", 65535, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TPackets session;
    TLongMIDIRTPMsg record;
    session.Packets.Begin(65535);
    session.Packets.Open(0, -1);
    const uint8_t note[] = {0x90, 0x3C, 0x64};
    ASSERT_GT(session.Packets.Prepare(&record, 0, 0, 0), 0);  // the first packet: 65535
    session.Packets.TxSequence++;
    ASSERT_TRUE(session.Encoder.PushMessage(note, sizeof(note)));
    ASSERT_GT(session.Packets.Prepare(&record, 0, 0, 0), 0);  // 0
    session.Packets.TxSequence++;
    ASSERT_NE(NO_DEADLINE, session.Packets.GuardDeadline());

    session.Packets.Feedback(c.sequence, c.low);
    EXPECT_EQ(c.withheld, session.Packets.JournalWithheld.load());
    EXPECT_EQ(!c.withheld, session.Packets.SendsJournal());
    // Withheld: no guard packet is due any more.
    if (c.withheld) {
      EXPECT_EQ(NO_DEADLINE, session.Packets.GuardDeadline());
    }
  }
}

}  // namespace
