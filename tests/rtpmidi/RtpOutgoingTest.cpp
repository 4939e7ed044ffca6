// SPDX-License-Identifier: MIT
// Outgoing MIDI: the ring, the packet layout, and how more than one packet's
// worth of queued bytes leaves.
#include <gtest/gtest.h>

#include "tests/rtpmidi/RtpTestSupport.h"

namespace {

// Test suites carry the library's name so that ctest -R rtpmidi selects them.
using rtpmidi_ScriptedInitiator = ScriptedInitiator;

// The session's first packet (First: an empty list and the empty journal)
// left when it opened. A note-on leaves at the next tick with the journal of
// what came before it (nothing: the empty journal, checkpoint First). Guard
// packets with an empty list and the note's journal follow 1, 2, 4 ... ticks
// later: the first marks it as coming from the packet just before (S bits 0).
TEST_F(rtpmidi_ScriptedInitiator, NoteOnLeavesWithItsJournalThenGuardPackets) {
  Open();
  unsigned char block[] = {0x00, 0x90, 0x3C, 0x64};
  auto header = [&](int k) {
    return "80 61 " + Seq(k) + " " + U32(Handler.SessionClock) + " " + U32(Handler.SSRC);
  };
  const std::string checkpoint = " " + Seq(0) + " ";
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(block), block));
  Ticks(1);
  EXPECT_EQ(Hex(Bytes((header(1) + " E0 04 00 90 3C 64 | 80" + checkpoint).c_str())),
            Hex(ReceiveData()));
  Ticks(1);
  EXPECT_EQ(
      Hex(Bytes((header(2) + " C0 00 | 20" + checkpoint + "| 00 07 08 | 81 F0 3C E4").c_str())),
      Hex(ReceiveData()));
  TBytes got;
  Ticks(1);
  EXPECT_FALSE(Peer.Data.Receive(&got, 0)) << Hex(got);
  Ticks(1);
  EXPECT_EQ(
      Hex(Bytes((header(3) + " C0 00 | A0" + checkpoint + "| 80 07 08 | 81 F0 BC E4").c_str())),
      Hex(ReceiveData()));
  // 4, 8 ... 512 ticks apart, then none.
  int guards = 0;
  for (int tick = 0; tick < 1100; tick++) {
    Ticks(1);
    if (Peer.Data.Receive(&got, 0)) guards++;
  }
  EXPECT_EQ(8, guards);
  EXPECT_EQ(Seq(12), U16(Handler.TxSequence));

  // The note ends. Its packet's journal still has the note on, no longer
  // recent (Y 0); the next one has it in the OFFBITS (note 60: octet 7, bit
  // 0x08), marked as ended in the packet before (B 0).
  unsigned char off[] = {0x00, 0x80, 0x3C, 0x00};
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(off), off));
  Ticks(1);
  EXPECT_EQ(
      Hex(Bytes((header(12) + " E0 04 00 80 3C 00 | A0" + checkpoint + "| 80 07 08 | 81 F0 BC 64")
                    .c_str())),
      Hex(ReceiveData()));
  Ticks(1);
  EXPECT_EQ(Hex(Bytes((header(13) + " C0 00 | 20" + checkpoint + "| 00 06 08 | 00 77 08").c_str())),
            Hex(ReceiveData()));
}

// With the journal off, a note-on is an 18-byte packet, and nothing follows.
TEST_F(rtpmidi_ScriptedInitiator, WithoutJournalANoteOnIsAnEighteenBytePacket) {
  Handler.SetJournalEnabled(false);
  Open();
  unsigned char block[] = {0x00, 0x90, 0x3C, 0x64};
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(block), block));
  Ticks(1);
  EXPECT_EQ(Hex(Bytes(("80 61 " + Seq(0) + " " + U32(Handler.SessionClock) + " " +
                       U32(Handler.SSRC) + " A0 04 00 90 3C 64")
                          .c_str())),
            Hex(ReceiveData()));
  EXPECT_EQ(Seq(1), U16(Handler.TxSequence));

  // Nothing queued: no packet, the sequence number stays.
  Ticks(5);
  TBytes got;
  EXPECT_FALSE(Peer.Data.Receive(&got, 50)) << Hex(got);
  EXPECT_EQ(Seq(1), U16(Handler.TxSequence));

  // Two messages queued within one tick share one packet.
  unsigned char off[] = {0x00, 0x80, 0x3C, 0x00};
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(block), block));
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(off), off));
  Ticks(1);
  EXPECT_EQ(Hex(Bytes(("80 61 " + Seq(1) + " " + U32(Handler.SessionClock) + " " +
                       U32(Handler.SSRC) + " A0 08 00 90 3C 64 00 80 3C 00")
                          .c_str())),
            Hex(ReceiveData()));
}

TEST_F(rtpmidi_ScriptedInitiator, SequenceNumbersWrapAt65535) {
  Handler.SetJournalEnabled(false);  // one packet per tick, no guard between
  Open();
  Handler.TxSequence = 65534;
  unsigned char block[] = {0x00, 0xF8};
  for (const char* expected : {"FF FE", "FF FF", "00 00", "00 01"}) {
    ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(block), block));
    Ticks(1);
    TBytes got = ReceiveData();
    ASSERT_EQ(16u, got.size());
    EXPECT_EQ(expected, Hex(TBytes(got.begin() + 2, got.begin() + 4)));
  }
}

// Every datagram that reaches the peer's data port within a short wait.
std::vector<TBytes> ReceiveAll(CUdpPeer& peer) {
  std::vector<TBytes> all;
  TBytes got;
  while (peer.Receive(&got, 50)) all.push_back(got);
  return all;
}

// MIDI queued at one moment leaves in the next run, however many packets it
// takes: a long SysEx in segments with the notes before and behind it in
// order, numbered one after the other, each packet a datagram at most. The
// journal's first guard comes 1 ms later.
TEST_F(rtpmidi_ScriptedInitiator, ASysExAndNotesQueuedTogetherLeaveInOneRunInOrder) {
  Open();
  TBytes sysex = {0x00, 0xF0};
  for (int i = 0; i < 2044; i++) sysex.push_back(static_cast<uint8_t>(i & 0x7F));
  sysex.push_back(0xF7);
  TBytes on = Bytes("00 90 3C 64"), off = Bytes("00 80 3C 00");
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(on.size(), on.data()));
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(sysex.size(), sysex.data()));
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(off.size(), off.data()));
  Ticks(1);
  const std::vector<TBytes> packets = ReceiveAll(Peer.Data);
  ASSERT_GE(packets.size(), 3u);
  EXPECT_EQ(Seq(1 + static_cast<int>(packets.size())), U16(Handler.TxSequence));
  std::vector<TDelivered> delivered;
  CRTP_MIDI receiver(4096, CollectMIDI, &delivered);
  for (size_t i = 0; i < packets.size(); i++) {
    EXPECT_LE(packets[i].size(), size_t(RTP_MAX_DATAGRAM));
    EXPECT_EQ(Seq(1 + static_cast<int>(i)),
              U16(static_cast<uint16_t>(packets[i][2] << 8 | packets[i][3])));
    receiver.ProcessIncomingRTP(packets[i].data(), packets[i].size());
  }
  ASSERT_EQ(3u, delivered.size());
  EXPECT_EQ("90 3C 64", Hex(delivered[0].Message));
  EXPECT_EQ(Hex(TBytes(sysex.begin() + 1, sysex.end())), Hex(delivered[1].Message));
  EXPECT_EQ("80 3C 00", Hex(delivered[2].Message));
  EXPECT_EQ(Clock.Micros + 1000, Handler.NextDeadline());
}

// A full ring takes more than RTP_MAX_PACKETS_PER_RUN packets: the run stops
// there and asks for another at once, which sends the rest.
TEST_F(rtpmidi_ScriptedInitiator, AFullRingLeavesOverRunsThatFollowAtOnce) {
  Handler.SetJournalEnabled(false);
  Open();
  TBytes queued;
  for (int i = 0; queued.size() + 4 < RTP_TXFIFO_SIZE; i++) {
    const uint8_t entry[] = {0x00, static_cast<uint8_t>(0x90 | (i & 15)),
                             static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>((i >> 7) & 0x7F)};
    ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(entry), const_cast<uint8_t*>(entry)));
    queued.insert(queued.end(), entry, entry + 4);
  }
  Ticks(1);
  EXPECT_EQ(Seq(RTP_MAX_PACKETS_PER_RUN), U16(Handler.TxSequence));
  EXPECT_LE(Handler.NextDeadline(), Clock.Micros);
  Handler.RunSession();  // at once: the clock has not moved
  EXPECT_GT(Handler.NextDeadline(), Clock.Micros);
  const std::vector<TBytes> packets = ReceiveAll(Peer.Data);
  EXPECT_EQ(Seq(static_cast<int>(packets.size())), U16(Handler.TxSequence));
  EXPECT_GT(packets.size(), size_t(RTP_MAX_PACKETS_PER_RUN));
  TBytes lists;
  for (const TBytes& p : packets)
    lists.insert(lists.end(), p.begin() + RTP_MIDI_HEADER_SIZE, p.end());
  EXPECT_EQ(Hex(queued), Hex(lists));
}

// A handler whose session counts as open, with no sockets: the ring and the
// packet builder on their own.
class rtpmidi_OpenHandler : public ::testing::Test {
 protected:
  // The list layout on its own: without the journal, a list may fill the
  // packet (see JournalLeavesTheListItsRoom for the journal's share).
  void SetUp() override {
    Handler.SessionState = RTP_STATE_OPENED;
    Handler.SetJournalEnabled(false);
  }
  // Drains every packet, numbered one after the other as RunSession sends
  // them; each must fit a datagram.
  std::vector<TBytes> DrainPackets() {
    std::vector<TBytes> packets;
    TLongMIDIRTPMsg record;
    for (int n; (n = Handler.PrepareMessage(&record, 1234)) > 0; Handler.TxSequence++) {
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

TEST_F(rtpmidi_OpenHandler, BlocksUpTo2047BytesQueuedWholeUntilTheRingIsFull) {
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

TEST_F(rtpmidi_OpenHandler, BlocksAreRefusedUnlessTheSessionIsOpen) {
  unsigned char block[] = {0x00, 0x90, 0x3C, 0x64};
  for (uint32_t state : {RTP_STATE_CLOSED, RTP_STATE_INVITE_CONTROL, RTP_STATE_INVITE_DATA,
                         RTP_STATE_SYNC_START, RTP_STATE_SYNC_WAIT, RTP_STATE_WAIT_INVITATION,
                         RTP_STATE_WAIT_DATA_INVITATION, RTP_STATE_WAIT_SYNC}) {
    Handler.SessionState = state;
    EXPECT_FALSE(Handler.SendRTPMIDIBlock(sizeof(block), block)) << "state " << state;
  }
  TLongMIDIRTPMsg record;
  EXPECT_EQ(0, Handler.PrepareMessage(&record, 0));
}

TEST_F(rtpmidi_OpenHandler, MoreThanOnePacketLeavesAsWholeEntriesOverSeveralPackets) {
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

TEST_F(rtpmidi_OpenHandler, EntriesOfEveryLengthAreKeptWhole) {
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
    EXPECT_FALSE(receiver.ExpectSecondData);
  }
  EXPECT_EQ(6 * (queued.size() / pattern.size()), delivered.size());
}

TEST_F(rtpmidi_OpenHandler, LongSysExLeavesAsSegments) {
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

TEST_F(rtpmidi_OpenHandler, EntriesQueuedBehindASegmentedSysExFollowItsLastSegment) {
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

}  // namespace
