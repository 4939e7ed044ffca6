// SPDX-License-Identifier: MIT
// Outgoing MIDI in a session: the packet layout on the wire, the journal and
// guard packets, and how more than one packet's worth of queued bytes leaves
// over the runs. How lists are filled is in RtpListEncoderTest.cpp.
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
    return "80 61 " + Seq(k) + " " + U32(Handler.SessionClock) + " " + U32(Handler.Commands.SSRC);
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
  EXPECT_EQ(Seq(12), U16(Handler.Packets.TxSequence));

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
                       U32(Handler.Commands.SSRC) + " A0 04 00 90 3C 64")
                          .c_str())),
            Hex(ReceiveData()));
  EXPECT_EQ(Seq(1), U16(Handler.Packets.TxSequence));

  // Nothing queued: no packet, the sequence number stays.
  Ticks(5);
  TBytes got;
  EXPECT_FALSE(Peer.Data.Receive(&got, 50)) << Hex(got);
  EXPECT_EQ(Seq(1), U16(Handler.Packets.TxSequence));

  // Two messages queued within one tick share one packet.
  unsigned char off[] = {0x00, 0x80, 0x3C, 0x00};
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(block), block));
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(off), off));
  Ticks(1);
  EXPECT_EQ(Hex(Bytes(("80 61 " + Seq(1) + " " + U32(Handler.SessionClock) + " " +
                       U32(Handler.Commands.SSRC) + " A0 08 00 90 3C 64 00 80 3C 00")
                          .c_str())),
            Hex(ReceiveData()));
}

TEST_F(rtpmidi_ScriptedInitiator, SequenceNumbersWrapAt65535) {
  Handler.SetJournalEnabled(false);  // one packet per tick, no guard between
  Open();
  Handler.Packets.TxSequence = 65534;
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
  EXPECT_EQ(Seq(1 + static_cast<int>(packets.size())), U16(Handler.Packets.TxSequence));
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
  EXPECT_EQ(Seq(RTP_MAX_PACKETS_PER_RUN), U16(Handler.Packets.TxSequence));
  EXPECT_LE(Handler.NextDeadline(), Clock.Micros);
  Handler.RunSession();  // at once: the clock has not moved
  EXPECT_GT(Handler.NextDeadline(), Clock.Micros);
  const std::vector<TBytes> packets = ReceiveAll(Peer.Data);
  EXPECT_EQ(Seq(static_cast<int>(packets.size())), U16(Handler.Packets.TxSequence));
  EXPECT_GT(packets.size(), size_t(RTP_MAX_PACKETS_PER_RUN));
  TBytes lists;
  for (const TBytes& p : packets)
    lists.insert(lists.end(), p.begin() + RTP_MIDI_HEADER_SIZE, p.end());
  EXPECT_EQ(Hex(queued), Hex(lists));
}

TEST(rtpmidi_Session, BlocksAreRefusedUnlessTheSessionIsOpen) {
  CRTP_MIDI Handler(2048, nullptr, nullptr);
  Handler.SetJournalEnabled(false);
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

}  // namespace
