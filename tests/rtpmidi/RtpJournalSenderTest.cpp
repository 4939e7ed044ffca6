// SPDX-License-Identifier: MIT
// The journal sender: a table of folded packets and the exact journal built
// after them (every one also read back by the journal reader), the size and
// acknowledgement rules, and round trips through the journal receiver: a
// receiver that lost packets and repaired from the next journal ends where a
// receiver that lost nothing is.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rtpmidi/JournalReceiver.h"
#include "rtpmidi/JournalSender.h"
#include "rtpmidi/RecoveryJournal.h"
#include "rtpmidi/RtpPackets.h"
#include "tests/common/TestUtil.h"

namespace {

constexpr size_t kRoomy = 4096;

// Builds the journal for seq into an exact-size buffer (so that a write past
// capacity shows under the address sanitizer).
TBytes Build(CJournalSender* sender, uint16_t seq, uint32_t timestamp, size_t capacity = kRoomy,
             size_t maxChannels = JOURNAL_SENDER_CHANNELS) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
  const size_t length = sender->Build(seq, timestamp, buffer.get(), capacity, maxChannels);
  EXPECT_LE(length, capacity);
  return TBytes(buffer.get(), buffer.get() + length);
}

void Fold(CJournalSender* sender, uint16_t seq, uint32_t timestamp, const TBytes& list) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[list.size() + 1]);
  std::copy(list.begin(), list.end(), copy.get());
  sender->Fold(seq, timestamp, copy.get(), list.size());
}

// Reads journal back; it must be well formed and exactly as long as built.
::testing::AssertionResult Parses(const TBytes& journal, TRecoveryJournal* out) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[journal.size() + 1]);
  std::copy(journal.begin(), journal.end(), copy.get());
  const int rc = ParseRecoveryJournal(CDatagramReader(copy.get(), journal.size()), out);
  if (rc != JOURNAL_OK) {
    return ::testing::AssertionFailure() << "code " << rc << " for " << Hex(journal);
  }
  if (out->Length != journal.size()) {
    return ::testing::AssertionFailure() << "length " << out->Length << " of " << Hex(journal);
  }
  return ::testing::AssertionSuccess();
}

struct TPacket {
  uint16_t Seq;
  uint32_t Timestamp;
  const char* List;
};

struct TVector {
  const char* What;
  std::vector<TPacket> Packets;  // each is built, then folded
  int AckBefore;                 // Acknowledged(seq) before the last build, -1: none
  uint16_t Seq;
  uint32_t Timestamp;
  const char* Journal;
};

TEST(rtpmidi_JournalSender, BuildsTheExactJournal) {
  const std::vector<TVector> cases = {
      {"nothing folded: empty journal, checkpoint = own seq", {}, -1, 0x1234, 0, "80 1234"},
      {"worked example 1",
       {{0x1000, 0x1E240, "00 903C64"}},
       -1,
       0x1001,
       0x1E2A0,
       "20 1000 0007 08 81 F0 3C E4"},
      {"worked example 2", {{0x2000, 0, "00 B00764"}}, -1, 0x2001, 0, "20 2000 0006 40 00 07 64"},
      {"worked example 3: bank select acknowledged, program and wheel four packets back",
       {{0x2FFF, 0, "00 B20000 00 B22001"},
        {0x3000, 0, "00 C205 00 E20050"},
        {0x3001, 0, ""},
        {0x3002, 0, ""},
        {0x3003, 0, ""},
        {0x3004, 0, ""}},
       0x2FFF,
       0x3005,
       0,
       "A0 3000 9008 90 85 80 01 80 50"},
      {"OFFBITS for NoteOff and velocity 0, LOW 7 HIGH 8, B clear",
       {{0x10, 0, "00 903C64 00 803D40 00 904600"}},
       -1,
       0x11,
       10,
       "20 0010 0009 08 01 78 3C E4 04 02"},
      {"an older NoteOn: S set, Y clear at exactly 50 ms; the newer one S clear, Y set",
       {{1, 1000, "00 903C64"}, {2, 1001, "00 903E65"}},
       -1,
       3,
       1500,
       "20 0001 0009 08 82 F0 BC 64 3E E5"},
      {"two channels ascending, TOTCHAN 1",
       {{1, 0, "00 92407F 00 903040"}},
       -1,
       2,
       0,
       "21 0001 0007 08 81 F0 30 C0 1007 08 81 F0 40 FF"},
      {"CC 123 turns the sounding note into OFFBITS and is logged with the count tool",
       {{1, 0, "00 913C64"}, {2, 0, "00 B17B00"}},
       -1,
       3,
       0,
       "20 0001 0809 48 00 7B C1 00 77 08"},
      {"a second CC 123 counts 2 and re-stamps nothing that is off already",
       {{1, 0, "00 913C64 00 B17B00"}, {2, 0, "00 B17B00"}},
       -1,
       3,
       0,
       "20 0001 0809 48 00 7B C2 80 77 08"},
      {"CC 121 drops what it resets (modulation, wheel, pressure), keeps volume; count tool",
       {{1, 0, "00 B00764 00 B00110 00 E00050 00 D030"}, {2, 0, "00 B07900 00 B00A20"}, {3, 0, ""}},
       -1,
       4,
       0,
       "A0 0001 800A 40 82 87 64 F9 C1 8A 20"},
      {"a second CC 121 counts 2; volume, pan and bank logs stay before it",
       {{1, 0, "00 B00764 00 B00A40 00 B00001 00 B07900"}, {2, 0, "00 B07900"}},
       -1,
       3,
       0,
       "20 0001 000C 40 03 87 64 8A 40 80 01 79 C2"},
      {"program with bank: CC 121 between CC 0 and PC sets X, the bank logs stay",
       {{1, 0, "00 B00005 00 B02006 00 B07900 00 C00A"}},
       -1,
       2,
       0,
       "20 0001 000D C0 0A 85 86 02 00 05 20 06 79 C1"},
      {"sustain pedal: its value log, then its toggle log (on, off, on: 3)",
       {{1, 0, "00 B0407F 00 B04000 00 B04040"}},
       -1,
       2,
       0,
       "20 0001 0008 40 01 40 40 40 83"},
      {"CC 121 lifts the pedal: its value log goes, its toggle log counts, after the CC 121",
       {{1, 0, "00 B0407F 00 B00764"}, {2, 0, "00 B07900"}},
       -1,
       3,
       0,
       "20 0001 000A 40 02 87 64 79 C1 40 82"},
      {"CC 126 keeps its value (value tool) and still ends the notes",
       {{1, 0, "00 903C64"}, {2, 0, "00 B07E01"}},
       -1,
       3,
       0,
       "20 0001 0009 48 00 7E 01 00 77 08"},
      {"CC 120 twice, on its own: count tool, 2",
       {{1, 0, "00 B27800 00 B27800"}},
       -1,
       2,
       0,
       "20 0001 1006 40 00 78 C2"},
      {"bank without CC 32: LSB 0; CC 0 and the program both logged",
       {{1, 0, "00 B00003 00 C004"}},
       -1,
       2,
       0,
       "20 0001 0009 C0 04 83 00 00 00 03"},
      {"poly pressure before CC 120 keeps its log with X set",
       {{1, 0, "00 A03C20 00 B07800"}},
       -1,
       2,
       0,
       "20 0001 0009 41 00 78 C1 00 3C A0"},
      {"channel pressure and wheel, newest last in chapter A",
       {{1, 0, "00 A53D10 00 A53C11 00 D57F 00 E50102"}},
       -1,
       2,
       0,
       "20 0001 280B 13 01 02 7F 01 3D 10 3C 11"},
      {"System Reset drops every channel item; chapter D counts it",
       {{1, 0, "00 903C64 00 B00764"}, {2, 0, "00 FF"}},
       -1,
       3,
       0,
       "40 0001 4004 40 01"},
      {"GM System On drops everything",
       {{1, 0, "00 903C64"}, {2, 0, "00 F07E7F0901F7"}},
       -1,
       3,
       0,
       "80 0001"},
      {"SysEx segments stepped over, a Clock while stopped changes nothing, a Song Position "
       "(257 sixteenths: clock 1542) is chapter Q's",
       {{1, 0, "00 F0 0102 F0 00 F8 00 F7 03 F7 00 F7F4 00 F2 0102 00 C107"}},
       -1,
       2,
       0,
       "60 0001 1005 10 0606 0806 80 07 00 00"},
      {"chapter D: two resets and a tune request (S set), a song select (S clear)",
       {{1, 0, "00 FF 00 F6 00 FF"}, {2, 0, "00 F3 05"}},
       -1,
       3,
       0,
       "40 0001 4006 70 82 81 05"},
      {"a Reset State SysEx drops the song select, not the counts",
       {{1, 0, "00 F6 00 F3 05 00 FA"}, {2, 0, "00 F07E7F0901F7"}},
       -1,
       3,
       0,
       "C0 0001 C004 A0 81"},
      {"chapter Q: Start alone, running at clock 0: no CLOCK field",
       {{1, 0, "00 FA"}},
       -1,
       2,
       0,
       "40 0001 1003 40"},
      {"chapter Q: Start and three Clocks: running, clock 0 reached, then 1 and 2",
       {{1, 0, "00 FA 00 F8 00 F8 00 F8"}},
       -1,
       2,
       0,
       "40 0001 1005 70 0002"},
      {"chapter Q: stopped at the last Song Position (16383 sixteenths: TOP 1), S set",
       {{1, 0, "00 FA 00 F8 00 FC"}, {2, 0, "00 F2 7F7F"}, {3, 0, ""}},
       -1,
       4,
       0,
       "C0 0001 9005 91 7FFA"},
      {"Continue after a Song Position: running, not reached",
       {{1, 0, "00 F2 0400 00 FB"}},
       -1,
       2,
       0,
       "40 0001 1005 50 0018"},
      {"system and channel journals together",
       {{1, 0, "00 F3 07 00 903C64"}},
       -1,
       2,
       0,
       "60 0001 4004 10 07 0007 08 81 F0 3C E4"},
      {"an acknowledged System Reset leaves chapter D, its count goes on",
       {{1, 0, "00 FF"}, {2, 0, "00 903C64"}},
       1,
       3,
       0,
       "20 0002 0007 08 81 F0 3C E4"},
      {"the count after an acknowledged reset",
       {{1, 0, "00 FF"}, {2, 0, "00 FF"}},
       1,
       3,
       0,
       "40 0002 4004 40 02"},
      {"multi-octet delta times",
       {{1, 0, "81 80 00 C107 FF 7F B10203"}},
       -1,
       2,
       0,
       "20 0001 0809 C0 07 00 00 00 02 03"},
      {"acknowledged to the last packet: empty, checkpoint moves",
       {{0xFFFE, 0, "00 903C64"}, {0xFFFF, 0, "00 B00764"}},
       0xFFFF,
       0x0000,
       0,
       "80 0000"},
      {"acknowledged across the rollover keeps the newer item",
       {{0xFFFF, 0, "00 903C64"}, {0x0000, 0, "00 B00764"}, {0x0001, 0, ""}},
       0xFFFF,
       0x0002,
       0,
       "A0 0000 8006 40 80 87 64"},
      {"an acknowledgement beyond the last folded packet is ignored",
       {{5, 0, "00 903C64"}},
       9,
       6,
       0,
       "20 0005 0007 08 81 F0 3C E4"},
  };
  for (const TVector& c : cases) {
    SCOPED_TRACE(c.What);
    CJournalSender sender;
    TRecoveryJournal parsed;
    for (const TPacket& p : c.Packets) {
      EXPECT_TRUE(Parses(Build(&sender, p.Seq, p.Timestamp), &parsed));
      Fold(&sender, p.Seq, p.Timestamp, Bytes(p.List));
    }
    if (c.AckBefore >= 0) sender.Acknowledged(static_cast<uint16_t>(c.AckBefore));
    const TBytes journal = Build(&sender, c.Seq, c.Timestamp);
    EXPECT_EQ(Hex(journal), Hex(Bytes(c.Journal)));
    EXPECT_TRUE(Parses(journal, &parsed));
    EXPECT_EQ(sender.Empty(), journal.size() == 3);
  }
}

// Chapter N at its limits: 128 sounding notes (LEN 127, LOW 15, HIGH 0),
// then 127 with one note off (OFFBITS), and 127 with the last note never
// played, which needs a zero OFFBITS octet so that LEN 127 is not read as 128.
TEST(rtpmidi_JournalSender, ChapterNWithAllNotes) {
  struct TCase {
    const char* What;
    int Skip;       // note never played, -1: none
    int Off;        // note ended afterwards, -1: none
    int Count;      // logs read back
    uint8_t Range;  // LOW << 4 | HIGH
    int OffBits;
  };
  const TCase cases[] = {
      {"128 notes", -1, -1, 128, 0xF0, 0},
      {"127 notes and an OFFBITS bit", -1, 77, 127, 0x99, 1},
      {"127 notes, one never played", 77, -1, 127, 0x99, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    CJournalSender sender;
    TBytes list;
    for (int note = 0; note < 128; note++) {
      if (note == c.Skip) continue;
      list.insert(list.end(), {0x00, 0x93, static_cast<uint8_t>(note), 0x40});
    }
    if (c.Off >= 0) list.insert(list.end(), {0x00, 0x83, static_cast<uint8_t>(c.Off), 0x40});
    Fold(&sender, 1, 0, list);
    const TBytes journal = Build(&sender, 2, 0);
    TRecoveryJournal parsed;
    ASSERT_TRUE(Parses(journal, &parsed));
    ASSERT_EQ(parsed.ChannelCount, 1);
    const TJournalChapterN& n = parsed.Channels[0].N;
    EXPECT_EQ(n.Len, 127);
    EXPECT_EQ(n.Count, c.Count);
    EXPECT_EQ(n.Low << 4 | n.High, c.Range);
    EXPECT_EQ(n.OffBitsCount, c.OffBits);
    std::set<int> logged;
    for (int i = 0; i < n.Count; i++) logged.insert(n.Logs[i].Note);
    EXPECT_EQ(logged.size(), static_cast<size_t>(c.Count));
    for (int note = 0; note < 128; note++) {
      const bool off = note == c.Off;
      EXPECT_EQ(n.NoteOffBit(static_cast<uint8_t>(note)), off) << note;
      EXPECT_EQ(logged.count(note) == 1, note != c.Off && note != c.Skip) << note;
    }
  }
}

// When the journal does not fit, the oldest packets' items are given up and
// the checkpoint moves past them; what is left stays exact and later
// journals go on from there.
TEST(rtpmidi_JournalSender, ShrinksToTheCapacity) {
  CJournalSender sender;
  EXPECT_EQ(Hex(Build(&sender, 10, 0)), Hex(Bytes("80 000A")));
  Fold(&sender, 10, 0, Bytes("00 B00101 00 B00202"));  // C: 1 + 2 * 2
  EXPECT_EQ(Hex(Build(&sender, 11, 0)), Hex(Bytes("20 000A 0008 40 01 01 01 02 02")));
  Fold(&sender, 11, 0, Bytes("00 B00303"));
  Fold(&sender, 12, 0, Bytes("00 B00404"));
  // All four logs need 3 + 3 + 1 + 8 = 15 octets. With 13 the items of
  // packet 10 go: checkpoint 11.
  TRecoveryJournal parsed;
  const TBytes small = Build(&sender, 13, 0, 13);
  EXPECT_EQ(Hex(small), Hex(Bytes("20 000B 0008 40 01 83 03 04 04")));
  ASSERT_TRUE(Parses(small, &parsed));
  // Dropped for good: the next roomy journal does not bring them back.
  Fold(&sender, 13, 0, Bytes("00 B00505"));
  EXPECT_EQ(Hex(Build(&sender, 14, 0)), Hex(Bytes("20 000B 000A 40 02 83 03 84 04 05 05")));
  // Room for the header only: empty journal, checkpoint = own seq.
  EXPECT_EQ(Hex(Build(&sender, 15, 0, 3)), Hex(Bytes("80 000F")));
  EXPECT_TRUE(sender.Empty());
  EXPECT_EQ(sender.Build(16, 0, nullptr, 0), 0u);
  uint8_t two[2] = {0xAA, 0xAA};
  EXPECT_EQ(sender.Build(16, 0, two, sizeof(two)), 0u);
  EXPECT_EQ(two[0], 0xAA);
  // The system journal's items are given up as the channels' are.
  CJournalSender system;
  Build(&system, 1, 0);
  Fold(&system, 1, 0, Bytes("00 FF"));
  Fold(&system, 2, 0, Bytes("00 F6"));
  EXPECT_EQ(Hex(Build(&system, 3, 0, 8)), Hex(Bytes("40 0001 4005 60 81 01")));
  EXPECT_EQ(Hex(Build(&system, 3, 0, 7)), Hex(Bytes("40 0002 4004 20 01")));
  EXPECT_EQ(Hex(Build(&system, 3, 0, 6)), Hex(Bytes("80 0003")));
  // Every capacity from 3 up gives a journal that parses and fits.
  for (size_t capacity = 3; capacity < 40; capacity++) {
    CJournalSender big;
    Build(&big, 1, 0);
    Fold(&big, 1, 0, Bytes("00 FF 00 903C64 00 B00101"));
    Fold(&big, 2, 0, Bytes("00 913C64 00 C105 00 E10001 00 F305"));
    Fold(&big, 3, 0, Bytes("00 923C64 00 A23C01 00 D205 00 FA 00 F2 7F7F"));
    const TBytes journal = Build(&big, 4, 0, capacity);
    ASSERT_TRUE(Parses(journal, &parsed)) << capacity;
    EXPECT_LE(journal.size(), capacity);
  }
}

// A cap on the channel journals gives up the oldest packets' items in the
// same way, until no more channels are left than the cap allows.
TEST(rtpmidi_JournalSender, AChannelCapGivesUpTheOldestChannels) {
  CJournalSender sender;
  Build(&sender, 10, 0);
  Fold(&sender, 10, 0, Bytes("00 B00701"));
  Fold(&sender, 11, 0, Bytes("00 B10702"));
  Fold(&sender, 12, 0, Bytes("00 B20703"));
  EXPECT_EQ(Hex(Bytes("21 000B | 88 06 40 80 87 02 | 10 06 40 00 07 03")),
            Hex(Build(&sender, 13, 0, kRoomy, 2)));
  Fold(&sender, 13, 0, TBytes());
  const TBytes journal = Build(&sender, 14, 0, kRoomy, 1);
  EXPECT_EQ(Hex(Bytes("A0 000C | 90 06 40 80 87 03")), Hex(journal));
  TRecoveryJournal parsed;
  EXPECT_TRUE(Parses(journal, &parsed));
  // The system journal counts as one under the cap: a Start after the
  // controller leaves the system journal alone.
  Fold(&sender, 14, 0, Bytes("00 FA"));
  ASSERT_TRUE(Parses(Build(&sender, 15, 0, kRoomy, 1), &parsed));
  EXPECT_TRUE(parsed.SystemRead);
  EXPECT_EQ(parsed.ChannelCount, 0);
  EXPECT_EQ(parsed.Checkpoint, 13);  // packet 12's controller given up
}

// Chapter C tells at most 128 logs: when the controllers' logs and the
// pedals' toggle logs are more, the oldest packet's items are given up as
// for the size.
TEST(rtpmidi_JournalSender, AChapterCOfMoreThan128LogsGivesUpTheOldest) {
  CJournalSender sender;
  Build(&sender, 1, 0);
  TBytes pedals, all;
  for (uint8_t n = CC_FIRST_PEDAL; n <= CC_LAST_PEDAL; n++) {
    pedals.insert(pedals.end(), {0x00, 0xB0, n, 0x7F});  // a value and a toggle log each
  }
  Fold(&sender, 1, 0, pedals);
  for (uint8_t n = 0; n < 128; n++) {
    if (n != CC_RESET_CONTROLLERS) all.insert(all.end(), {0x00, 0xB0, n, 0x7F});
  }
  Fold(&sender, 2, 0, all);  // 127 value logs, the pedals' toggle logs still of packet 1
  TRecoveryJournal parsed;
  ASSERT_TRUE(Parses(Build(&sender, 3, 0), &parsed));
  EXPECT_EQ(parsed.Checkpoint, 2);
  ASSERT_EQ(parsed.ChannelCount, 1);
  EXPECT_EQ(parsed.Channels[0].C.Count, 127);
}

// Acknowledgements drop what the partner has and move the checkpoint; older
// ones than the last, and ones ahead of the packets folded, change nothing.
TEST(rtpmidi_JournalSender, AcknowledgementsTrimAcrossTheRollover) {
  CJournalSender sender;
  sender.Acknowledged(5);  // nothing folded yet
  Build(&sender, 0xFFFD, 0);
  Fold(&sender, 0xFFFD, 0, Bytes("00 B00101"));
  Fold(&sender, 0xFFFE, 0, Bytes("00 B00202"));
  Fold(&sender, 0xFFFF, 0, Bytes("00 B00303"));
  Fold(&sender, 0x0000, 0, Bytes("00 B00404"));
  EXPECT_EQ(Hex(Build(&sender, 1, 0)), Hex(Bytes("20 FFFD 000C 40 03 81 01 82 02 83 03 04 04")));
  sender.Acknowledged(0xFFFE);
  EXPECT_EQ(Hex(Build(&sender, 1, 0)), Hex(Bytes("20 FFFF 0008 40 01 83 03 04 04")));
  sender.Acknowledged(0xFFFD);  // older than the last: ignored
  sender.Acknowledged(0x0001);  // not folded yet: ignored
  EXPECT_EQ(Hex(Build(&sender, 1, 0)), Hex(Bytes("20 FFFF 0008 40 01 83 03 04 04")));
  sender.Acknowledged(0x0000);
  EXPECT_EQ(Hex(Build(&sender, 1, 0)), Hex(Bytes("80 0001")));
  EXPECT_TRUE(sender.Empty());
  sender.Reset();
  EXPECT_EQ(Hex(Build(&sender, 0x4000, 0)), Hex(Bytes("80 4000")));
}

// The complete messages of a list built with a delta time before each
// command.
std::vector<TBytes> Messages(const TBytes& list) {
  std::vector<TBytes> messages;
  size_t pos = 0;
  while (pos < list.size()) {
    while (pos < list.size() && (list[pos++] & 0x80) != 0) {
    }
    if (pos >= list.size()) break;
    const uint8_t status = list[pos];
    size_t size = 1;
    if (MIDI1MessageLength(status) > 0) size = MIDI1MessageLength(status);
    if (status == 0xF0 || status == 0xF7) {
      size_t end = pos + 1;
      while (end < list.size() && list[end] < 0x80) end++;
      size = end - pos + 1;
    }
    messages.emplace_back(list.begin() + pos, list.begin() + pos + size);
    pos += size;
  }
  return messages;
}

// Appends each message the packets deliver, as hex, separated by ", ".
void CollectHex(void* context, unsigned int length, unsigned char* data, unsigned int) {
  std::string* out = static_cast<std::string*>(context);
  if (!out->empty()) *out += ", ";
  *out += Hex(data, length);
}

// One sender and two receivers: Full plays every packet, Lossy (a session's
// packets, CRtpPackets) receives those not lost, each with its journal, and
// repairs after a loss as a session does. Delivered: what Lossy's output
// was given, repairs included.
struct TLink {
  CJournalSender Sender;
  CJournalReceiver Full;
  CRtpListEncoder Encoder;
  CRtpListDecoder Decoder{2048, nullptr, nullptr};
  CRtpPackets Lossy{&Encoder, &Decoder};
  std::string Delivered;
  TRecoveryJournal Parsed;
  uint32_t Ext = 1;
  bool Received = false;
  uint16_t Last = 0;

  TLink() { Lossy.SetOutput(CollectHex, &Delivered); }
  const CJournalReceiver& Got() const { return Lossy.JournalIn; }

  // journal, when given, goes in the packet in place of the one built: hex
  // octets, or "cut": the one built without its last octet.
  void Send(uint16_t seq, uint32_t timestamp, const TBytes& list, bool lost,
            size_t capacity = kRoomy, const char* journal = nullptr) {
    TBytes built = Build(&Sender, seq, timestamp, capacity);
    ASSERT_TRUE(Parses(built, &Parsed));
    Fold(&Sender, seq, timestamp, list);
    for (const TBytes& m : Messages(list)) Full.Played(m.data(), m.size(), Ext);
    Ext++;
    if (lost) return;
    // Long header with J, Z when the list starts with a delta time.
    if (journal != nullptr && std::string(journal) == "cut") built.pop_back();
    const TBytes carried =
        journal != nullptr && std::string(journal) != "cut" ? Bytes(journal) : built;
    TBytes packet = {0x80, 0x61, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    packet.insert(packet.end(), 8, 0);
    const size_t header = 0xC000 | (list.empty() ? 0 : 0x2000) | list.size();
    packet.push_back(static_cast<uint8_t>(header >> 8));
    packet.push_back(static_cast<uint8_t>(header));
    packet.insert(packet.end(), list.begin(), list.end());
    packet.insert(packet.end(), carried.begin(), carried.end());
    Lossy.NewRun();
    Lossy.Receive(packet.data(), packet.size(), 0);
    Received = true;
    Last = seq;
  }
};

// The state a journal restores. Counted controllers (120, 121, 123 to 125,
// 127) carry no value to restore but their counts, pedals their toggle
// counts too; pressures are left out when pressures is false (an
// all-notes-off ends Chapter T and marks Chapter A logs, which the receiver
// then skips).
void ExpectSameState(const CJournalReceiver& want, const CJournalReceiver& got,
                     bool pressures = true) {
  for (uint8_t c = 0; c < 16; c++) {
    SCOPED_TRACE("channel " + std::to_string(c));
    const TReceiverChannel& w = want.Channel(c);
    const TReceiverChannel& g = got.Channel(c);
    for (uint8_t i = 0; i < 128; i++) {
      EXPECT_EQ(w.Velocity[i], g.Velocity[i]) << "note " << int{i};
      if (i >= CC_FIRST_PEDAL && i <= CC_LAST_PEDAL) {
        EXPECT_EQ(w.ToggleCount[i], g.ToggleCount[i]) << "toggles of " << int{i};
      }
      if (IsCountedController(i)) {
        EXPECT_EQ(w.ControllerCount[i], g.ControllerCount[i]) << "count of " << int{i};
        continue;
      }
      // A repaired bank select sends both CC 0 and CC 32 (the bank fields
      // below hold their values).
      if (i == 0 || i == 32) continue;
      EXPECT_EQ(w.ControllerKnown[i], g.ControllerKnown[i]) << "controller " << int{i};
      if (w.ControllerKnown[i] && g.ControllerKnown[i]) {
        EXPECT_EQ(w.Controller[i], g.Controller[i]) << "controller " << int{i};
      }
      if (pressures) {
        EXPECT_EQ(w.PolyPressure[i], g.PolyPressure[i]) << "poly " << int{i};
      }
    }
    EXPECT_EQ(w.ProgramKnown, g.ProgramKnown);
    EXPECT_EQ(w.Program, g.Program);
    EXPECT_EQ(w.BankMsb, g.BankMsb);
    EXPECT_EQ(w.BankLsb, g.BankLsb);
    EXPECT_EQ(w.PitchWheel, g.PitchWheel);
    if (pressures) {
      EXPECT_EQ(w.ChannelPressure, g.ChannelPressure);
    }
  }
  const TReceiverSystem& w = want.System();
  const TReceiverSystem& g = got.System();
  EXPECT_EQ(w.ResetCount, g.ResetCount);
  EXPECT_EQ(w.TuneCount, g.TuneCount);
  EXPECT_EQ(w.SongKnown, g.SongKnown);
  EXPECT_EQ(w.Song, g.Song);
  EXPECT_EQ(w.Running, g.Running);
  EXPECT_EQ(w.Position, g.Position);
  EXPECT_EQ(w.Reached, g.Reached);
}

TEST(rtpmidi_JournalSender, RepairBringsALossyReceiverToTheSenderState) {
  struct TStep {
    const char* List;
    bool Lost;
    int Ack;  // Acknowledged(seq) by the receiver after this packet, -1: none
  };
  struct TScenario {
    const char* What;
    uint16_t FirstSeq;
    std::vector<TStep> Steps;
  };
  const std::vector<TScenario> scenarios = {
      {"single loss of a NoteOn and a controller",
       100,
       {{"00 903C64", false, -1}, {"00 903E64 00 B00740", true, -1}, {"00 803C40", false, -1}}},
      {"single loss of a packet with nothing journalled, older state left alone",
       100,
       {{"00 903C64 00 B00740", false, -1}, {"00 F8", true, -1}, {"", false, -1}}},
      {"multi loss: bank and program, wheel, pressures, a NoteOff",
       200,
       {{"00 903C64 00 A03C10 00 B00701", false, -1},
        {"00 B00002 00 B02003 00 C007", true, -1},
        {"00 E00040 00 D022 00 A03C30 00 803C00 00 B00702", true, -1},
        {"00 904050", false, -1}}},
      {"a lost CC 123 still ends the notes sounding before it",
       300,
       {{"00 903C64 00 913D64", false, -1}, {"00 B07B00", true, -1}, {"", false, -1}}},
      {"a lost CC 121 is replayed before the controllers after it",
       400,
       {{"00 B00105 00 E00060 00 B04000", false, -1},
        {"00 B07900 00 B00A20", true, -1},
        {"", true, -1},
        {"", false, -1}}},
      {"losses across the rollover with an acknowledgement in between",
       0xFFFC,
       {{"00 903C64", false, 0xFFFC},
        {"00 913C64 00 C105", false, -1},
        {"00 803C00", true, -1},
        {"00 E10060", true, -1},
        {"00 B10709", false, 0x0000},
        {"00 923C64", true, -1},
        {"00 A23C01", false, -1}}},
      {"a NoteOff and a NoteOn of the same note both lost",
       500,
       {{"00 903C64", false, -1}, {"00 803C00 00 903C50", true, -1}, {"", false, -1}}},
  };
  for (const TScenario& s : scenarios) {
    SCOPED_TRACE(s.What);
    TLink link;
    uint16_t seq = s.FirstSeq;
    for (const TStep& step : s.Steps) {
      link.Send(seq, 0, Bytes(step.List), step.Lost);
      if (step.Ack >= 0) link.Sender.Acknowledged(static_cast<uint16_t>(step.Ack));
      seq++;
    }
    ExpectSameState(link.Full, link.Got());
  }
}

// One row per kind of repair, through a session's packets: what the lossy
// side delivers (its own packets and the repairs), and its state after, which
// is the sender's. Packets are numbered from 100 (0x64).
TEST(rtpmidi_JournalSender, EachRepairEndsInTheSenderState) {
  struct TStep {
    const char* List;
    bool Lost;
    int Ack;              // Acknowledged(seq) by the sender after this packet, -1: none
    const char* Journal;  // carried in place of the one built (see TLink::Send)
  };
  struct TRow {
    const char* What;
    std::vector<TStep> Steps;
    const char* Delivered;
  };
  const std::vector<TRow> rows = {
      {"CC 121 lost after a volume change: the volume, then the reset, which keeps it",
       {{"00 B00750", false, -1, nullptr},
        {"00 B00764 00 B00130", true, -1, nullptr},
        {"00 B07900", true, -1, nullptr},
        {"", false, -1, nullptr}},
       "B0 07 50, B0 07 64, B0 79 00"},
      {"a second CC 121 lost: its count shows it",
       {{"00 B00130 00 B07900", false, -1, nullptr},
        {"00 B00140", false, -1, nullptr},
        {"00 B07900", true, -1, nullptr},
        {"", false, -1, nullptr}},
       "B0 01 30, B0 79 00, B0 01 40, B0 79 00"},
      {"another sender's toggle-coded sustain pedal, lifted in the lost packet",
       {{"00 B0407F", false, -1, nullptr},
        {"00 B04000", true, -1, nullptr},
        {"", false, -1, "20 0065 0006 40 00 40 82"}},
       "B0 40 7F, B0 40 00"},
      {"the pedal lifted and pressed again, both lost: the value is the same, the toggles "
       "are not",
       {{"00 B0407F", false, -1, nullptr},
        {"00 B04000", true, -1, nullptr},
        {"00 B0407F", true, -1, nullptr},
        {"", false, -1, nullptr}},
       "B0 40 7F, B0 40 00, B0 40 7F"},
      {"a count-coded CC 123 lost twice: sent twice",
       {{"00 903C64 00 B07B00", false, -1, nullptr},
        {"00 903D64", false, -1, nullptr},
        {"00 B07B00", true, -1, nullptr},
        {"00 B07B00", true, -1, nullptr},
        {"", false, -1, nullptr}},
       "90 3C 64, B0 7B 00, 90 3D 64, B0 7B 00, B0 7B 00"},
      {"a NoteOff and a NoteOn at the same velocity lost, the first NoteOn before the "
       "checkpoint",
       {{"00 903C64", false, 100, nullptr},
        {"00 803C40 00 903C64", true, -1, nullptr},
        {"", false, -1, nullptr}},
       "90 3C 64, 80 3C 40, 90 3C 64"},
      {"an unreadable journal: notes ended, pedal lifted, then the channel journal read whole",
       {{"00 903C64 00 B0407F 00 913E64", false, -1, nullptr},
        {"00 803C40 00 B04000 00 B00720 00 813E40", true, -1, nullptr},
        {"", false, -1, "cut"}},
       "90 3C 64, B0 40 7F, 91 3E 64, 80 3C 40, B0 40 00, 81 3E 40, B0 07 20"},
      {"a System Reset lost with a note sounding: the note ended, the pedal lifted, the reset "
       "sent",
       {{"00 903C64 00 B0407F", false, -1, nullptr},
        {"00 FF", true, -1, nullptr},
        {"", false, -1, nullptr}},
       "90 3C 64, B0 40 7F, 80 3C 40, B0 40 00, FF"},
      {"a System Reset lost with a NoteOn after it: the reset, then the note",
       {{"00 903C64", false, -1, nullptr},
        {"00 FF 00 913E64", true, -1, nullptr},
        {"", false, -1, nullptr}},
       "90 3C 64, 80 3C 40, FF, 91 3E 64"},
      {"a Start lost: back to the song's start, then Continue",
       {{"00 F2 0400", false, -1, nullptr}, {"00 FA", true, -1, nullptr}, {"", false, -1, nullptr}},
       "F2 04 00, F2 00 00, FB"},
      {"a Stop lost: Stop, the position kept",
       {{"00 FA 00 F8", false, -1, nullptr},
        {"00 FC", true, -1, nullptr},
        {"", false, -1, nullptr}},
       "FA, F8, FC"},
      {"a Song Position lost while stopped: sent",
       {{"00 FA 00 F8 00 FC", false, -1, nullptr},
        {"00 F2 0800", true, -1, nullptr},
        {"", false, -1, nullptr}},
       "FA, F8, FC, F2 08 00"},
      {"a Song Position and Continue lost: the position, then Continue",
       {{"00 FA 00 F8 00 FC", false, -1, nullptr},
        {"00 F2 0800 00 FB", true, -1, nullptr},
        {"", false, -1, nullptr}},
       "FA, F8, FC, F2 08 00, FB"},
      {"a Song Select lost: sent",
       {{"00 F3 01", false, -1, nullptr},
        {"00 F3 05", true, -1, nullptr},
        {"", false, -1, nullptr}},
       "F3 01, F3 05"},
      {"two Tune Requests lost: one sent",
       {{"00 F3 01", false, -1, nullptr},
        {"00 F6 00 F6", true, -1, nullptr},
        {"", false, -1, nullptr}},
       "F3 01, F6"},
      {"an uncovered loss: notes ended, pedal lifted, then what the journal covers",
       {{"00 903C64 00 B0407F", false, -1, nullptr},
        {"00 803C40 00 B04000", true, 101, nullptr},
        {"00 903E64 00 B00733", true, -1, nullptr},
        {"", false, -1, nullptr}},
       "90 3C 64, B0 40 7F, 80 3C 40, B0 40 00, B0 07 33, 90 3E 64"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    TLink link;
    uint16_t seq = 100;
    for (const TStep& step : row.Steps) {
      link.Send(seq, 0, Bytes(step.List), step.Lost, kRoomy, step.Journal);
      if (step.Ack >= 0) link.Sender.Acknowledged(static_cast<uint16_t>(step.Ack));
      seq++;
    }
    EXPECT_EQ(row.Delivered, link.Delivered);
    ExpectSameState(link.Full, link.Got());
  }
}

// Random messages in random packets, random losses and acknowledgements:
// every journal reads back, and after every loss the lossy receiver is
// where the full one is. Without acknowledgements, the last journal alone
// rebuilds the whole state in a receiver that received nothing.
TEST(rtpmidi_JournalSender, RandomSessionsRepairExactly) {
  struct TMode {
    const char* What;
    bool AllNotesOff;  // CC 120, 121 and 123 among the messages
    bool Acks;
    // Song Select, Tune Request, Start, Stop, Continue and now and then a
    // System Reset among the messages (no Clocks or Song Positions: a
    // position lost while both sides run is left as it is).
    bool System;
  };
  const TMode modes[] = {{"with acknowledgements", false, true, false},
                         {"all-notes-off among the messages", true, true, false},
                         {"no acknowledgements", false, false, false},
                         {"system commands among the messages", false, true, true},
                         {"system commands, no acknowledgements", false, false, true}};
  const uint8_t system[] = {0xF3, 0xF6, 0xFA, 0xFB, 0xFC, 0xFF};
  const uint8_t controllers[] = {0, 1, 7, 10, 64, 74};
  for (const TMode& mode : modes) {
    SCOPED_TRACE(mode.What);
    std::mt19937 random(1234);
    auto pick = [&random](int n) { return static_cast<int>(random() % n); };
    TLink link;
    uint16_t seq = 65000;
    uint32_t timestamp = 0;
    for (int packet = 0; packet < 900 && !HasFatalFailure(); packet++) {
      TBytes list;
      for (int count = pick(6); count > 0; count--) {
        const uint8_t channel = static_cast<uint8_t>(pick(4));
        const uint8_t note = static_cast<uint8_t>(36 + pick(24));
        const uint8_t value = static_cast<uint8_t>(pick(128));
        list.push_back(0x00);
        if (mode.System && pick(4) == 0) {
          const uint8_t status = system[pick(pick(8) == 0 ? 6 : 5)];
          list.push_back(status);
          if (status == 0xF3) list.push_back(static_cast<uint8_t>(pick(4)));
          continue;
        }
        switch (pick(mode.AllNotesOff ? 9 : 8)) {
          case 0:
          case 1:
            list.insert(list.end(), {static_cast<uint8_t>(0x90 | channel), note, value});
            break;
          case 2:
            list.insert(list.end(), {static_cast<uint8_t>(0x80 | channel), note, 0x40});
            break;
          case 3: {
            // A bank select is sent as CC 0 then CC 32: Chapter P keeps only
            // a CC 32 that follows the CC 0.
            const uint8_t number = controllers[pick(sizeof(controllers))];
            const uint8_t cc = static_cast<uint8_t>(0xB0 | channel);
            list.insert(list.end(), {cc, number, value});
            if (number == 0)
              list.insert(list.end(), {0x00, cc, 32, static_cast<uint8_t>(pick(128))});
            break;
          }
          case 4:
            list.insert(list.end(), {static_cast<uint8_t>(0xC0 | channel), value});
            break;
          case 5:
            list.insert(list.end(), {static_cast<uint8_t>(0xE0 | channel), value,
                                     static_cast<uint8_t>(pick(128))});
            break;
          case 6:
            list.insert(list.end(), {static_cast<uint8_t>(0xD0 | channel), value});
            break;
          case 7:
            list.insert(list.end(), {static_cast<uint8_t>(0xA0 | channel), note, value});
            break;
          default: {
            const uint8_t counted[] = {120, 121, 123};
            list.insert(list.end(), {static_cast<uint8_t>(0xB0 | channel), counted[pick(3)], 0x00});
            break;
          }
        }
      }
      const bool lost = packet > 0 && pick(5) == 0;
      link.Send(seq, timestamp, list, lost);
      if (!lost) ExpectSameState(link.Full, link.Got(), !mode.AllNotesOff);
      if (mode.Acks && link.Received && pick(10) == 0) link.Sender.Acknowledged(link.Last);
      seq++;
      timestamp += static_cast<uint32_t>(pick(300));
    }
    if (!mode.Acks) {
      const TBytes journal = Build(&link.Sender, seq, timestamp);
      ASSERT_TRUE(Parses(journal, &link.Parsed));
      CJournalReceiver scratch;
      scratch.Repair(link.Parsed, false, nullptr, nullptr);
      ExpectSameState(link.Full, scratch);
    }
  }
}

// Fold is safe on any octets, and whatever state they leave builds a journal
// that reads back and fits the capacity given.
TEST(rtpmidi_JournalSender, GarbageListsStillBuildGoodJournals) {
  std::mt19937 random(99);
  CJournalSender sender;
  TRecoveryJournal parsed;
  for (uint16_t seq = 0; seq < 3000; seq++) {
    TBytes list(random() % 40);
    for (uint8_t& octet : list)
      octet = static_cast<uint8_t>(random() % 4 ? random() : 0x90 | random() % 16);
    const size_t capacity = random() % 3 == 0 ? 3 + random() % 60 : kRoomy;
    const TBytes journal = Build(&sender, seq, seq * 10, capacity);
    ASSERT_TRUE(Parses(journal, &parsed)) << seq;
    Fold(&sender, seq, seq * 10, list);
    if (random() % 50 == 0) sender.Acknowledged(static_cast<uint16_t>(seq - random() % 4));
  }
}

}  // namespace
