// SPDX-License-Identifier: MIT
// The outgoing MIDI list (CRtpListEncoder): the ring of list entries, how
// each packet's list is filled from it, and SysEx segmentation across
// packets.
#include <gtest/gtest.h>

#include "rtpmidi/RtpListDecoder.h"
#include "rtpmidi/RtpListEncoder.h"
#include "tests/rtpmidi/RtpTestSupport.h"

namespace {

// A handler whose session counts as open, with no sockets: the ring and the
// packets built from it, as the runs build them. (The last test works on an
// encoder of its own.)
class rtpmidi_ListEncoder : public ::testing::Test {
 protected:
  // The list layout on its own: without the journal, a list may fill the
  // packet (EachListKeepsToTheRoomItIsGiven shows the room a journal leaves).
  void SetUp() override {
    Handler.SessionState = RTP_STATE_OPENED;
    Handler.SetJournalEnabled(false);
  }
  // Drains every packet, numbered one after the other as RunSession sends
  // them; each must fit a datagram.
  std::vector<TBytes> DrainPackets() {
    std::vector<TBytes> packets;
    TLongMIDIRTPMsg record;
    for (int n; (n = Handler.PrepareMessage(&record, 1234)) > 0; Handler.Packets.TxSequence++) {
      EXPECT_LE(n, RTP_MAX_DATAGRAM);
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&record);
      packets.push_back(TBytes(p, p + n));
      EXPECT_EQ(size_t(n - RTP_MIDI_HEADER_SIZE), size_t(((p[12] & 0x0F) << 8) | p[13]));
      EXPECT_EQ(0xA0, p[12] & 0xF0);
    }
    return packets;
  }
  CRTP_MIDI Handler{2048, nullptr, nullptr};
};

TEST_F(rtpmidi_ListEncoder, BlocksUpTo2047BytesQueuedWholeUntilTheRingIsFull) {
  TBytes big(2048, 0x00);
  EXPECT_FALSE(Handler.SendRTPMIDIBlock(2048, big.data()));  // never, even when empty
  EXPECT_TRUE(Handler.SendRTPMIDIBlock(2047, big.data()));
  EXPECT_TRUE(Handler.SendRTPMIDIBlock(1, big.data()));  // a long block leaves room behind it
  EXPECT_TRUE(Handler.SendRTPMIDIBlock(0, big.data()));  // nothing to queue
  // Fill to the last free position: one position always stays free.
  uint32_t queued = 2048;
  while (queued + 2047 <= RTP_TXFIFO_SIZE - 1) {
    ASSERT_TRUE(Handler.SendRTPMIDIBlock(2047, big.data()));
    queued += 2047;
  }
  uint32_t room = RTP_TXFIFO_SIZE - 1 - queued;
  EXPECT_FALSE(Handler.SendRTPMIDIBlock(room + 1, big.data()));
  EXPECT_TRUE(Handler.SendRTPMIDIBlock(room, big.data()));
  EXPECT_FALSE(Handler.SendRTPMIDIBlock(1, big.data()));
  DrainPackets();
  // Once drained, the same room again, across the end of the ring.
  for (uint32_t i = 0; i < RTP_TXFIFO_SIZE / 2047; i++)
    EXPECT_TRUE(Handler.SendRTPMIDIBlock(2047, big.data())) << "block " << i;
}

TEST_F(rtpmidi_ListEncoder, MoreThanOnePacketLeavesAsWholeEntriesOverSeveralPackets) {
  // 511 note-ons of four bytes each: 2044 bytes, two packets' worth and more.
  TBytes queued;
  for (int i = 0; i < 511; i++) {
    const uint8_t entry[] = {0x00, static_cast<uint8_t>(0x90 | (i & 15)),
                             static_cast<uint8_t>(i & 0x7F), 0x40};
    queued.insert(queued.end(), entry, entry + 4);
  }
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(queued.size(), queued.data()));
  std::vector<TBytes> packets = DrainPackets();
  ASSERT_EQ(3u, packets.size());
  TBytes lists;
  for (const TBytes& p : packets) {
    EXPECT_EQ(0u, (p.size() - RTP_MIDI_HEADER_SIZE) % 4) << "an entry was split";
    lists.insert(lists.end(), p.begin() + RTP_MIDI_HEADER_SIZE, p.end());
  }
  EXPECT_EQ(Hex(queued), Hex(lists));
  EXPECT_EQ(1022u, packets[0].size());  // 252 entries: the 253rd would pass 1024 bytes
}

TEST_F(rtpmidi_ListEncoder, EntriesOfEveryLengthAreKeptWhole) {
  // Entries of 2, 3 and 4 bytes and one with a two-octet delta time, repeated
  // past a packet: no packet may end inside one of them.
  const TBytes pattern = Bytes("00 F8  00 C0 05  00 F2 10 20  81 00 B0 07 7F  00 F3 01  00 F6");
  TBytes queued;
  while (queued.size() + pattern.size() <= 2047)
    queued.insert(queued.end(), pattern.begin(), pattern.end());
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(queued.size(), queued.data()));
  std::vector<TBytes> packets = DrainPackets();
  ASSERT_GE(packets.size(), 2u);
  // Decoding each packet alone on a fresh handler gives whole messages only.
  std::vector<TDelivered> delivered;
  for (const TBytes& p : packets) {
    CRTP_MIDI receiver(2048, CollectMIDI, &delivered);
    receiver.ProcessIncomingRTP(p.data(), p.size());
    EXPECT_FALSE(receiver.Decoder.ExpectSecondData);
  }
  EXPECT_EQ(6 * (queued.size() / pattern.size()), delivered.size());
}

TEST_F(rtpmidi_ListEncoder, LongSysExLeavesAsSegments) {
  TBytes block = {0x00, 0xF0};
  for (int i = 0; i < 2044; i++) block.push_back(static_cast<uint8_t>((i * 7) & 0x7F));
  block.push_back(0xF7);
  ASSERT_EQ(2047u, block.size());
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(block.size(), block.data()));
  std::vector<TBytes> packets = DrainPackets();
  ASSERT_EQ(3u, packets.size());
  auto list = [](const TBytes& p) { return TBytes(p.begin() + RTP_MIDI_HEADER_SIZE, p.end()); };
  // First segment F0 ... F0, middle F7 ... F0, last F7 ... F7, each after a zero delta time.
  const TBytes first = list(packets[0]), middle = list(packets[1]), last = list(packets[2]);
  EXPECT_EQ(size_t(RTP_MAX_LIST_SIZE), first.size());
  EXPECT_EQ("00 F0", Hex(TBytes(first.begin(), first.begin() + 2)));
  EXPECT_EQ(0xF0, first.back());
  EXPECT_EQ(size_t(RTP_MAX_LIST_SIZE), middle.size());
  EXPECT_EQ("00 F7", Hex(TBytes(middle.begin(), middle.begin() + 2)));
  EXPECT_EQ(0xF0, middle.back());
  EXPECT_EQ("00 F7", Hex(TBytes(last.begin(), last.begin() + 2)));
  EXPECT_EQ(0xF7, last.back());
  // The queued bytes plus what segmenting adds: F0, then 00 F7 and F0, then 00 F7.
  EXPECT_EQ(block.size() + 1 + 3 + 2, first.size() + middle.size() + last.size());

  std::vector<TDelivered> delivered;
  CRTP_MIDI receiver(2048, CollectMIDI, &delivered);
  for (const TBytes& p : packets) receiver.ProcessIncomingRTP(p.data(), p.size());
  ASSERT_EQ(1u, delivered.size());
  EXPECT_EQ(Hex(TBytes(block.begin() + 1, block.end())), Hex(delivered[0].Message));
}

TEST_F(rtpmidi_ListEncoder, EntriesQueuedBehindASegmentedSysExFollowItsLastSegment) {
  TBytes sysex = {0x00, 0xF0};
  for (int i = 0; i < 1500; i++) sysex.push_back(0x11);
  sysex.push_back(0xF7);
  const TBytes note = Bytes("00 90 3C 64");
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(note.size(), const_cast<uint8_t*>(note.data())));
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(sysex.size(), sysex.data()));
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(note.size(), const_cast<uint8_t*>(note.data())));
  std::vector<TBytes> packets = DrainPackets();
  // The note alone (the SysEx does not fit behind it), the first segment,
  // then the last segment followed by the second note.
  ASSERT_EQ(3u, packets.size());
  EXPECT_EQ(18u, packets[0].size());
  std::vector<TDelivered> delivered;
  CRTP_MIDI receiver(2048, CollectMIDI, &delivered);
  for (const TBytes& p : packets) receiver.ProcessIncomingRTP(p.data(), p.size());
  ASSERT_EQ(3u, delivered.size());
  EXPECT_EQ("90 3C 64", Hex(delivered[0].Message));
  EXPECT_EQ(1502u, delivered[1].Message.size());
  EXPECT_EQ("90 3C 64", Hex(delivered[2].Message));
}

// The room a list has depends on the journal before it (RTP_MAX_LIST_SIZE
// less the journal, never below RTP_MAX_LIST_SIZE - RTP_MAX_JOURNAL_SIZE).
// Lists filled with a room that changes from packet to packet each keep to
// it, a limit outside those bounds is taken as the nearest, and the SysEx
// segments and the notes around them still decode to what was queued.
TEST_F(rtpmidi_ListEncoder, EachListKeepsToTheRoomItIsGiven) {
  const int kSmallest = RTP_MAX_LIST_SIZE - RTP_MAX_JOURNAL_SIZE;
  CRtpListEncoder encoder;
  TBytes sysex = {0x00, 0xF0};
  for (int i = 0; i < 2044; i++) sysex.push_back(static_cast<uint8_t>(i * 5 & 0x7F));
  sysex.push_back(0xF7);
  const TBytes note = Bytes("00 90 3C 64");
  ASSERT_TRUE(encoder.Push(note.data(), static_cast<uint32_t>(note.size())));
  ASSERT_TRUE(encoder.Push(sysex.data(), static_cast<uint32_t>(sysex.size())));
  ASSERT_TRUE(encoder.Push(note.data(), static_cast<uint32_t>(note.size())));
  ASSERT_TRUE(encoder.Push(sysex.data(), static_cast<uint32_t>(sysex.size())));

  std::vector<TDelivered> delivered;
  CRtpListDecoder decoder(2048, CollectMIDI, &delivered);
  const int limits[] = {kSmallest, RTP_MAX_LIST_SIZE, 0, kSmallest + 1, 700, 5000, kSmallest + 2};
  uint8_t list[RTP_MAX_LIST_SIZE];
  int lists = 0;
  for (int n; (n = encoder.Fill(list, limits[lists % 7])) > 0; lists++) {
    const int limit = limits[lists % 7];
    const int room = limit < kSmallest           ? kSmallest
                     : limit > RTP_MAX_LIST_SIZE ? RTP_MAX_LIST_SIZE
                                                 : limit;
    EXPECT_LE(n, room) << "list " << lists;
    decoder.DecodeList(CDatagramReader(list, static_cast<size_t>(n)), true, 0);
    ASSERT_LT(lists, 20);
  }
  EXPECT_TRUE(encoder.Empty());
  ASSERT_EQ(4u, delivered.size());
  const std::string sysexHex = Hex(TBytes(sysex.begin() + 1, sysex.end()));
  EXPECT_EQ("90 3C 64", Hex(delivered[0].Message));
  EXPECT_EQ(sysexHex, Hex(delivered[1].Message));
  EXPECT_EQ("90 3C 64", Hex(delivered[2].Message));
  EXPECT_EQ(sysexHex, Hex(delivered[3].Message));
}

}  // namespace
