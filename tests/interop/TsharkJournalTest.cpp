// SPDX-License-Identifier: MIT
// Packets with recovery journals, decoded by tshark as an independent check:
// the reference packets decode without a "malformed" mark or an expert
// warning, and a packet whose journal LENGTH is one too long is reported, so
// that a clean result means something. Skipped when tshark is not installed
// (scripts/setup.sh test installs it). Journals from the journal sender,
// built for a few rich states, decode clean as well.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "rtpmidi/JournalSender.h"
#include "tests/interop/TsharkCheck.h"

namespace {

struct TCase {
  const char* what;
  uint16_t port;
  const char* bytes;
  bool clean;
  const char* shows;  // a line tshark prints for this packet
};

const TCase kCases[] = {
    {"note-on with an empty journal", TSHARK_DATA_PORT,
     "80 E1 1000 0001E240 11223344 43 903C64 80 1000", true, "Note On (c=1, n=C4, v=100)"},
    {"chapter N of the previous note-on", TSHARK_DATA_PORT,
     "80 E1 1001 0001E2A0 11223344 43 903E64 20 1000 00 07 08 81 F0 3C E4", true,
     "Chapter N Length: 1"},
    {"chapter C, empty MIDI list", TSHARK_DATA_PORT,
     "80 61 2001 00020000 11223344 40 20 2000 00 06 40 00 07 64", true, "Chapter C"},
    {"chapters P and W, long header with a delta time", TSHARK_DATA_PORT,
     "80 E1 3005 00030000 11223344 E0 04 00 92 40 7F A0 3000 90 08 90 85 80 01 80 50", true,
     "Chapter P"},
    {"a session's first packet: no MIDI, the empty journal", TSHARK_DATA_PORT,
     "80 61 4000 00000000 11223344 C0 00 80 4000", true, "Checkpoint Packet Seqnum: 16384"},
    {"receiver feedback on the control port", TSHARK_CONTROL_PORT, "FF FF 'RS' 55667788 1001 0000",
     true, "RTP Sequence Number: 4097"},
    {"channel journal LENGTH one too long", TSHARK_DATA_PORT,
     "80 E1 1001 0001E2A0 11223344 43 903E64 20 1000 00 08 08 81 F0 3C E4", false, ""},
};

TEST(interop_Tshark, ReferencePacketsDecodeCleanAndAFaultIsSeen) {
  if (!IsTsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.what);
    TTsharkResult result;
    ASSERT_TRUE(TsharkDecode({{c.port, Bytes(c.bytes)}}, &result));
    EXPECT_EQ(result.Clean(), c.clean) << result.Verbose << result.Expert;
    EXPECT_NE(result.Verbose.find(c.shows), std::string::npos) << result.Verbose;
  }
}

// Journals from the journal sender, in whole RTP packets (long command
// section header with J and Z set, the list, then the journal), decode
// clean.
TBytes JournalPacket(CJournalSender* sender, uint16_t seq, uint32_t timestamp, const char* list,
                     size_t capacity = 2048, size_t maxChannels = JOURNAL_SENDER_CHANNELS) {
  const TBytes midi = Bytes(list);
  const uint8_t header[14] = {0x80,
                              0x61,
                              static_cast<uint8_t>(seq >> 8),
                              static_cast<uint8_t>(seq),
                              static_cast<uint8_t>(timestamp >> 24),
                              static_cast<uint8_t>(timestamp >> 16),
                              static_cast<uint8_t>(timestamp >> 8),
                              static_cast<uint8_t>(timestamp),
                              0x11,
                              0x22,
                              0x33,
                              0x44,
                              static_cast<uint8_t>(0xE0 | (midi.size() >> 8 & 0x0F)),
                              static_cast<uint8_t>(midi.size())};
  TBytes packet(sizeof(header) + midi.size() + capacity);
  std::copy(header, header + sizeof(header), packet.begin());
  std::copy(midi.begin(), midi.end(), packet.begin() + sizeof(header));
  const size_t journal = sizeof(header) + midi.size();
  packet.resize(journal + sender->Build(seq, timestamp, &packet[journal], capacity, maxChannels));
  sender->Fold(seq, timestamp, midi.data(), midi.size());
  return packet;
}

TEST(interop_Tshark, SenderJournalsDecodeClean) {
  if (!IsTsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
  CJournalSender sender;
  std::vector<TCapturedDatagram> datagrams;
  auto add = [&datagrams](const TBytes& packet) {
    datagrams.push_back({TSHARK_DATA_PORT, packet});
  };
  add(JournalPacket(&sender, 0x7000, 1000,
                    "00 903C64 00 803D40 00 904600 00 B00764 00 B00000 00 B02001 00 C005"));
  add(JournalPacket(&sender, 0x7001, 1100,
                    "00 E10050 00 D130 00 A13C20 00 B17800 00 923050 00 B27900 00 B20A20"));
  add(JournalPacket(&sender, 0x7002, 1200, "00 9F7F01 00 B07B00 00 F07E7F0601F7"));
  add(JournalPacket(&sender, 0x7003, 9000, ""));
  // 128 sounding notes, then all 128 in OFFBITS after a CC 123. (tshark 4.0
  // reads LEN 127 as 128 logs whatever LOW and HIGH say, so 127 logs are
  // checked by the unit tests only.)
  std::string all;
  for (int note = 0; note < 128; note++) {
    char text[16];
    snprintf(text, sizeof(text), " 00 95%02X40", note);
    all += text;
  }
  add(JournalPacket(&sender, 0x7004, 9100, all.c_str()));
  add(JournalPacket(&sender, 0x7005, 9200, "00 B57B00"));
  add(JournalPacket(&sender, 0x7006, 9300, ""));
  // A journal shrunk to a small capacity, and one cut to a single channel.
  add(JournalPacket(&sender, 0x7007, 9400, "00 B30701 00 B40702", 40));
  add(JournalPacket(&sender, 0x7008, 9500, "", 2048, 1));
  TTsharkResult result;
  ASSERT_TRUE(TsharkDecode(datagrams, &result));
  EXPECT_TRUE(result.Clean()) << result.Verbose << result.Expert;
  for (const char* shows :
       {"Chapter N", "Chapter C", "Chapter P", "Chapter W", "Chapter T", "Chapter A"}) {
    EXPECT_NE(result.Verbose.find(shows), std::string::npos) << shows;
  }
}

}  // namespace
