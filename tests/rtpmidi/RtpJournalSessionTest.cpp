// SPDX-License-Identifier: MIT
// The recovery journal inside a session: packets built by one handler, some
// of them lost, read by another; the partner's "RS" trimming the journal; a
// partner that starts a new session while notes sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/rtpmidi/RtpTestSupport.h"

namespace {

struct TJournalCase {
  const char* What;
  // The packets the sender builds, each a list of messages separated by ','.
  // "ack N": the sender takes an "RS" for its packet N instead.
  std::vector<std::string> Packets;
  std::vector<int> Lost;  // indexes into Packets
  std::vector<std::string> Expected;
  uint16_t FirstSequence = 100;
  bool Journal = true;
  int Damaged = -1;  // the journal of this packet gets a LENGTH past its end
};

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

std::vector<std::string> Play(const TJournalCase& c) {
  CRTP_MIDI sender(16, nullptr, nullptr);
  sender.SessionState = RTP_STATE_OPENED;
  sender.SetJournalEnabled(c.Journal);
  sender.TxSequence = c.FirstSequence;
  std::vector<TBytes> packets;
  TLongMIDIRTPMsg record;
  for (const std::string& text : c.Packets) {
    if (text.compare(0, 4, "ack ") == 0) {
      sender.JournalOut.Acknowledged(
          static_cast<uint16_t>(c.FirstSequence + std::stoi(text.substr(4))));
      packets.push_back(TBytes());
      continue;
    }
    for (const std::string& message : Split(text)) {
      TBytes block = Bytes(("00 " + message).c_str());
      EXPECT_TRUE(sender.SendRTPMIDIBlock(block.size(), block.data()));
    }
    const int n = sender.PrepareMessage(&record, static_cast<unsigned int>(packets.size() * 10));
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&record);
    packets.push_back(TBytes(p, p + n));
    sender.TxSequence++;
  }

  std::vector<TDelivered> delivered;
  CRTP_MIDI receiver(2048, CollectMIDI, &delivered);
  for (size_t i = 0; i < packets.size(); i++) {
    TBytes& packet = packets[i];
    if (packet.empty() || std::find(c.Lost.begin(), c.Lost.end(), int(i)) != c.Lost.end()) continue;
    if (int(i) == c.Damaged) {
      const size_t journal = RTP_MIDI_HEADER_SIZE + ((packet[12] & 0x0F) << 8 | packet[13]);
      EXPECT_GT(packet.size(), journal + 4) << "no channel journal to damage";
      packet[journal + 3] |= 0x03;  // the first channel journal's LENGTH
      packet[journal + 4] = 0xFF;
    }
    receiver.ProcessIncomingRTP(packet.data(), packet.size());
  }
  std::vector<std::string> got;
  for (const TDelivered& d : delivered) got.push_back(Hex(d.Message));
  return got;
}

TEST(rtpmidi_JournalSession, LostPacketsAreRepairedBeforeTheListAndNothingElseChanges) {
  const TJournalCase cases[] = {
      {"nothing lost: the journals change nothing",
       {"90 3C 64", "B0 07 64,90 3E 50", "80 3C 00,C0 05", "E0 00 50"},
       {},
       {"90 3C 64", "B0 07 64", "90 3E 50", "80 3C 00", "C0 05", "E0 00 50"}},
      {"a NoteOn lost: played from the journal, before the list",
       {"B0 07 10", "90 3C 64", "90 3E 64"},
       {1},
       {"B0 07 10", "90 3C 64", "90 3E 64"}},
      {"a NoteOff lost: the note ends",
       {"90 3C 64", "80 3C 00", "90 3E 64"},
       {1},
       {"90 3C 64", "80 3C 40", "90 3E 64"}},
      {"two packets lost: program with bank, controller, pitch wheel, pressure",
       {"90 30 10", "B0 07 64,B0 00 01,B0 20 02,C0 05", "E0 00 50,D0 30", "80 30 00"},
       {1, 2},
       {"90 30 10", "B0 00 01", "B0 20 02", "C0 05", "B0 07 64", "E0 00 50", "D0 30", "80 30 00"}},
      {"a lost packet that held nothing the journal keeps: nothing repeated",
       {"90 3C 64", "F0 7D 01 F7", "90 3E 64"},
       {1},
       {"90 3C 64", "90 3E 64"}},
      {"a loss across 65535",
       {"90 3C 64", "B0 01 7F", "B0 01 00,80 3C 00", "90 3E 64"},
       {1, 2},
       {"90 3C 64", "B0 01 00", "80 3C 40", "90 3E 64"},
       65534},
      {"a journal that cannot be read: ignored, the list still comes",
       {"90 3C 64", "80 3C 00", "90 3E 64"},
       {1},
       {"90 3C 64", "90 3E 64"},
       100,
       true,
       2},
      {"the loss is not covered (the sender was told the lost packet arrived): notes end",
       {"90 3C 64", "90 3E 64", "ack 1", "B0 07 01"},
       {1},
       {"90 3C 64", "80 3C 40", "B0 07 01"}},
      {"a sender without journal: nothing to repair from",
       {"90 3C 64", "80 3C 00", "90 3E 64"},
       {1},
       {"90 3C 64", "90 3E 64"},
       100,
       false},
  };
  for (const TJournalCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<std::string> expected;
    for (const std::string& m : c.Expected) expected.push_back(Hex(Bytes(m.c_str())));
    EXPECT_EQ(expected, Play(c));
  }
}

using rtpmidi_JournalScripted = ScriptedInitiator;

// The reference's first example, received: the packet before the note-on
// arrived, the note-on's packet did not, the next one's journal brings it.
TEST_F(rtpmidi_JournalScripted, AWorkedExampleRepairsTheLostNoteOn) {
  Open();
  SendData(Bytes("80 61 0FFF 0001E23F 11223344 | 03 B0 07 10"));
  Ticks(1);
  SendData(Bytes("80 E1 1001 0001E2A0 11223344 | 43 90 3E 64 | 20 1000 | 00 07 08 81 F0 3C E4"));
  Ticks(1);
  std::vector<std::string> got;
  for (const TDelivered& d : Delivered) got.push_back(Hex(d.Message));
  EXPECT_EQ(std::vector<std::string>({"B0 07 10", "90 3C 64", "90 3E 64"}), got);
}

// "RS" for the last packet sent: the journal has nothing left to cover, so
// the guard packets stop, and the next packet's journal is empty with its
// checkpoint after the acknowledged packet.
TEST_F(rtpmidi_JournalScripted, FeedbackTrimsTheJournalAndEndsTheGuards) {
  Open();
  unsigned char note[] = {0x00, 0x90, 0x3C, 0x64};
  ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(note), note));
  Ticks(1);
  TBytes first = ReceiveData();
  EXPECT_EQ("E0 04 00 90 3C 64 80 00 00", Hex(TBytes(first.begin() + 12, first.end())));
  Ticks(1);
  TBytes guard = ReceiveData();
  ASSERT_GE(guard.size(), 17u);
  EXPECT_EQ("20 00 00", Hex(TBytes(guard.begin() + 14, guard.begin() + 17)));

  SendControl(Bytes("FF FF 'RS' 55667788 0001 0000"));
  int datagrams = 0;
  TBytes got;
  for (int tick = 0; tick < 1100; tick++) {
    Ticks(1);
    while (Peer.Data.Receive(&got, 0)) datagrams++;
  }
  EXPECT_EQ(0, datagrams) << Hex(got);

  ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(note), note));
  Ticks(1);
  got = ReceiveData();
  EXPECT_EQ("E0 04 00 90 3C 64 80 00 02", Hex(TBytes(got.begin() + 12, got.end())));
}

// The partner invites again with another token while a note it sent still
// sounds: it restarted, and that note ends before the new session begins.
TEST_F(rtpmidi_JournalScripted, APartnerThatRestartsEndsItsNotes) {
  Open();
  SendData(Bytes("80 61 0001 00000000 55667788 | 03 90 3C 64"));
  Ticks(1);
  ASSERT_EQ(1u, Delivered.size());
  OpenWith(0x0BADCAFE, 0x01020304);
  std::vector<std::string> got;
  for (const TDelivered& d : Delivered) got.push_back(Hex(d.Message));
  EXPECT_EQ(std::vector<std::string>({"90 3C 64", "80 3C 40"}), got);
}

}  // namespace
