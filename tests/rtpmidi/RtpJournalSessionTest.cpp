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
  sender.Packets.TxSequence = c.FirstSequence;
  std::vector<TBytes> packets;
  TLongMIDIRTPMsg record;
  for (const std::string& text : c.Packets) {
    if (text.compare(0, 4, "ack ") == 0) {
      sender.Packets.JournalOut.Acknowledged(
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
    sender.Packets.TxSequence++;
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
      {"a journal that cannot be read: every note ends, the list still comes",
       {"90 3C 64", "80 3C 00", "90 3E 64"},
       {1},
       {"90 3C 64", "80 3C 40", "90 3E 64"},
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
  Peer.SSRC = 0x11223344;  // the example's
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
  EXPECT_EQ(Hex(Bytes(("E0 04 00 90 3C 64 80 " + Seq(0)).c_str())),
            Hex(TBytes(first.begin() + 12, first.end())));
  Ticks(1);
  TBytes guard = ReceiveData();
  ASSERT_GE(guard.size(), 17u);
  EXPECT_EQ(Hex(Bytes(("20 " + Seq(0)).c_str())),
            Hex(TBytes(guard.begin() + 14, guard.begin() + 17)));

  SendControl(Bytes(("FF FF 'RS' 55667788 " + Seq(2) + " 0000").c_str()));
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
  EXPECT_EQ(Hex(Bytes(("E0 04 00 90 3C 64 80 " + Seq(3)).c_str())),
            Hex(TBytes(got.begin() + 12, got.end())));
}

// The journal a data packet carries: its first octet (S Y A H TOTCHAN) and
// checkpoint; "-" when there is none.
std::string JournalHead(const TBytes& packet) {
  if (packet.size() < 14 || (packet[12] & RTP_CS_J) == 0) return "-";
  const size_t at = RTP_MIDI_HEADER_SIZE + ((packet[12] & 0x0F) << 8 | packet[13]);
  if (at + 3 > packet.size()) return "truncated";
  return Hex(
      TBytes(packet.begin() + static_cast<long>(at), packet.begin() + static_cast<long>(at) + 3));
}

// A partner that reads the journal of every packet answers each with an "RS"
// naming its checkpoint as one 32-bit number (zeros first). Its answer to the
// session's first packet stops the journal: the packets that follow carry
// none and no guard follows them. Other feedback leaves the journal on (the
// usual form acknowledges the first packet). A session that opens again
// finds out anew.
TEST_F(rtpmidi_JournalScripted, APartnerThatNamesTheCheckpointAsOneNumberGetsNoJournal) {
  struct {
    const char* What;
    // Octets 8 to 11 of the "RS", and the checkpoint of the next packet's
    // journal (-1: no journal), as packets after the first (Seq).
    const char* High;
    const char* Low;
    int Checkpoint;
  } cases[] = {
      {"the checkpoint in the last two octets", "0000", "first", -1},
      {"the usual form, the first packet acknowledged", "first", "0000", 1},
      {"zeros", "0000", "0000", 0},
      {"one number naming a packet never sent", "0000", "first+7", 0},
      {"the checkpoint in the last two octets, once more", "0000", "first", -1},
  };
  auto field = [this](const std::string& text) {
    return text == "first" ? Seq(0) : text == "first+7" ? Seq(7) : text;
  };
  Open();
  uint32_t token = Peer.Token;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_NO_FATAL_FAILURE(OpenWith(++token, Peer.SSRC));  // the first packet left again
    EXPECT_FALSE(Handler.IsJournalWithheld());
    SendControl(
        Bytes(("FF FF 'RS' " + U32(Peer.SSRC) + " " + field(c.High) + " " + field(c.Low)).c_str()));
    Ticks(1);
    EXPECT_EQ(c.Checkpoint < 0, Handler.IsJournalWithheld());
    unsigned char note[] = {0x00, 0x90, 0x3C, 0x64};
    ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(note), note));
    Ticks(1);
    EXPECT_EQ(c.Checkpoint < 0 ? "-" : "80 " + Hex(Bytes(Seq(c.Checkpoint).c_str())),
              JournalHead(ReceiveData()));
    int guards = 0;
    TBytes got;
    for (int tick = 0; tick < 20; tick++) {
      Ticks(1);
      while (Peer.Data.Receive(&got, 0)) guards++;
    }
    EXPECT_EQ(c.Checkpoint < 0 ? 0 : 4, guards);  // at 1, 3, 7 and 15 ms
  }
}

// Until the partner can have answered the first packet (20 ms and three
// round trips) a journal covers one channel at most, the newest: the older
// channels' items go and the checkpoint moves past them. Then journals cover
// every channel again; the usual form of "RS" ends the wait at once.
TEST_F(rtpmidi_JournalScripted, UntilThePartnerCanHaveAnsweredAJournalCoversOneChannel) {
  // The channel journals in the journal of a packet (A set: TOTCHAN + 1).
  auto channels = [](const TBytes& packet) {
    const TBytes head = Bytes(JournalHead(packet).c_str());
    return (head[0] & 0x20) != 0 ? (head[0] & 0x0F) + 1 : 0;
  };
  // Notes on channels 1, 2 and 3, a packet each, then the guard packet: how
  // many channels the journal of each covers.
  auto play = [&]() {
    std::vector<int> counts;
    for (uint8_t channel = 0; channel < 3; channel++) {
      unsigned char note[] = {0x00, static_cast<unsigned char>(0x90 | channel), 0x3C, 0x64};
      EXPECT_TRUE(Handler.SendRTPMIDIBlock(sizeof(note), note));
      Ticks(1);
      counts.push_back(channels(ReceiveData()));
    }
    Ticks(1);
    counts.push_back(channels(ReceiveData()));
    return counts;
  };
  Open();
  const uint64_t opened = Clock.Micros;
  ASSERT_EQ(10, Handler.GetLatency());  // the clock exchange took one tick: 1 ms
  EXPECT_EQ(std::vector<int>({0, 1, 1, 1}), play());

  // The next tick is the first after the wait: the journals grow again.
  Clock.Micros = opened + (RTP_JOURNAL_PROBATION_MS + 3 * 1 - 1) * 1000;
  Peer.Data.Drain();
  EXPECT_EQ(std::vector<int>({1, 2, 3, 3}), play());

  ASSERT_NO_FATAL_FAILURE(OpenWith(Peer.Token + 1, Peer.SSRC));
  SendControl(Bytes(("FF FF 'RS' " + U32(Peer.SSRC) + " " + Seq(0) + " 0000").c_str()));
  Ticks(1);
  EXPECT_EQ(std::vector<int>({0, 1, 2, 3}), play());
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
