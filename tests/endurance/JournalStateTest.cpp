// SPDX-License-Identifier: MIT
// What a lossy network leaves of the MIDI state with the recovery journal:
// two engines talk RTP-MIDI through a relay that drops 5 % or 20 % of the
// datagrams in both directions. Each run plays a random stream both ways at
// once on four channels (notes struck, re-struck, overlapping and released,
// controllers, program and bank, pitch bend, channel and poly pressure),
// releases every note and waits for the guard packets. What each receiving
// tap got must then leave the same state as what its sender sent: no note
// sounding, every controller at its last value, the same program and bank,
// pitch bend and channel pressure. Without loss the output is the input,
// message for message.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/common/TestUtil.h"
#include "tests/endurance/EnduranceSupport.h"
#include "tests/endurance/MidiTap.h"

namespace {

typedef std::vector<uint8_t> TMessage;

const uint8_t Channels[] = {0, 3, 9, 15};
const uint8_t Controllers[] = {0, 1, 7, 10, 11, 32, 64, 74, 91};
// Played on their own; CC 0 only in a bank select (CC 0, CC 32, program
// change), the order the journal's program chapter codes (it takes a CC 32
// before the CC 0 as no bank LSB). CC 32 alone still moves the controller.
const uint8_t LoneControllers[] = {1, 7, 10, 11, 32, 64, 74, 91};
// The probe that shows a session carries MIDI: a controller outside the set.
const uint8_t ProbeController = 119;

// The state a stream of channel messages leaves, per channel; -1 never set.
struct TChannelState {
  bool Sounding[128];
  int Controller[128];
  int Program, BankMsb, BankLsb;  // the bank in force at the program change
  int Bend, Pressure;
};

struct TState {
  TChannelState Ch[16];
  TState() {
    for (TChannelState& c : Ch) {
      memset(c.Sounding, 0, sizeof(c.Sounding));
      for (int& v : c.Controller) v = -1;
      c.Program = c.BankMsb = c.BankLsb = c.Bend = c.Pressure = -1;
    }
  }
  void Apply(const uint8_t* m, size_t n) {
    if (n < 2 || m[0] < 0x80 || m[0] >= 0xF0) return;
    TChannelState& c = Ch[m[0] & 0x0F];
    switch (m[0] & 0xF0) {
      case 0x80:
        c.Sounding[m[1]] = false;
        break;
      case 0x90:
        c.Sounding[m[1]] = n > 2 && m[2] != 0;
        break;
      case 0xB0:
        if (n > 2) c.Controller[m[1]] = m[2];
        break;
      case 0xC0:
        c.Program = m[1];
        c.BankMsb = c.Controller[0];
        c.BankLsb = c.Controller[32];
        break;
      case 0xD0:
        c.Pressure = m[1];
        break;
      case 0xE0:
        if (n > 2) c.Bend = m[1] | (m[2] << 7);
        break;
      default:
        break;  // poly pressure: nothing left of it once the notes end
    }
  }
  void Apply(const TMessage& m) { Apply(m.data(), m.size()); }
};

// "" when the receiver's state is the sender's with no note sounding, else
// the differences.
std::string Differences(const TState& sent, const TState& got) {
  std::string d;
  auto add = [&](uint8_t ch, const std::string& what, int want, int have) {
    if (want != have && d.size() < 600)
      d += "ch " + std::to_string(ch) + " " + what + ": want " + std::to_string(want) + " got " +
           std::to_string(have) + "; ";
  };
  for (uint8_t ch : Channels) {
    const TChannelState &s = sent.Ch[ch], &g = got.Ch[ch];
    for (int note = 0; note < 128; note++) {
      add(ch, "sender's note " + std::to_string(note), 0, s.Sounding[note]);
      add(ch, "note " + std::to_string(note) + " sounding", 0, g.Sounding[note]);
    }
    for (uint8_t cc : Controllers)
      add(ch, "CC " + std::to_string(cc), s.Controller[cc], g.Controller[cc]);
    add(ch, "program", s.Program, g.Program);
    add(ch, "bank MSB at program", s.BankMsb, g.BankMsb);
    add(ch, "bank LSB at program", s.BankLsb, g.BankLsb);
    add(ch, "pitch bend", s.Bend, g.Bend);
    add(ch, "channel pressure", s.Pressure, g.Pressure);
  }
  return d;
}

// A random performance of count messages, every note released at the end.
std::vector<TMessage> RandomStream(uint32_t seed, size_t count) {
  std::mt19937 random(seed);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  std::vector<TMessage> out;
  TState state;
  while (out.size() < count) {
    uint8_t ch = Channels[pick(4)];
    TChannelState& c = state.Ch[ch];
    std::vector<uint8_t> held;
    for (int note = 48; note < 72; note++)
      if (c.Sounding[note]) held.push_back(static_cast<uint8_t>(note));
    uint32_t what = pick(100);
    TMessage m;
    if (what < 35) {  // a narrow range: notes overlap and are re-struck
      m = {static_cast<uint8_t>(0x90 | ch), static_cast<uint8_t>(48 + pick(24)),
           static_cast<uint8_t>(1 + pick(127))};
    } else if (what < 60 && !held.empty()) {
      uint8_t note = held[pick(static_cast<uint32_t>(held.size()))];
      if (pick(3) == 0)
        m = {static_cast<uint8_t>(0x90 | ch), note, 0};
      else
        m = {static_cast<uint8_t>(0x80 | ch), note, static_cast<uint8_t>(pick(128))};
    } else if (what < 75) {
      uint8_t cc = LoneControllers[pick(sizeof(LoneControllers))];
      uint8_t value = cc == 64 ? (pick(2) ? 127 : 0) : static_cast<uint8_t>(pick(128));
      m = {static_cast<uint8_t>(0xB0 | ch), cc, value};
    } else if (what < 80) {
      if (pick(2)) {
        for (uint8_t cc : {0, 32}) {
          TMessage select = {static_cast<uint8_t>(0xB0 | ch), cc, static_cast<uint8_t>(pick(128))};
          state.Apply(select);
          out.push_back(select);
        }
      }
      m = {static_cast<uint8_t>(0xC0 | ch), static_cast<uint8_t>(pick(128))};
    } else if (what < 90) {
      m = {static_cast<uint8_t>(0xE0 | ch), static_cast<uint8_t>(pick(128)),
           static_cast<uint8_t>(pick(128))};
    } else if (what < 95) {
      m = {static_cast<uint8_t>(0xD0 | ch), static_cast<uint8_t>(pick(128))};
    } else if (!held.empty()) {
      m = {static_cast<uint8_t>(0xA0 | ch), held[pick(static_cast<uint32_t>(held.size()))],
           static_cast<uint8_t>(pick(128))};
    } else {
      continue;
    }
    state.Apply(m);
    out.push_back(m);
  }
  for (uint8_t ch : Channels)
    for (int note = 0; note < 128; note++)
      if (state.Ch[ch].Sounding[note])
        out.push_back({static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(note), 0x40});
  return out;
}

TMessage MessageOf(const TTapRecord& r) {
  return TMessage(r.Data, r.Data + (r.Length < 3 ? r.Length : 3));
}

// How much of what was sent came out as sent, in order: the longest common
// subsequence of the two (a repaired note-on that equals the lost one counts
// as delivered); the rest of what came out are repair messages (the latest
// value of a controller, a note-off, ...).
void Match(const std::vector<TMessage>& sent, const std::vector<TMessage>& got, size_t* delivered,
           size_t* repairs) {
  std::vector<uint32_t> row(got.size() + 1, 0), previous(got.size() + 1, 0);
  for (size_t i = 1; i <= sent.size(); i++) {
    row.swap(previous);
    for (size_t j = 1; j <= got.size(); j++)
      row[j] = sent[i - 1] == got[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], row[j - 1]);
  }
  *delivered = row[got.size()];
  *repairs = got.size() - *delivered;
}

struct TRunResult {
  uint64_t Dropped = 0, Datagrams = 0;
  size_t Sent = 0, Delivered = 0, Repairs = 0, Agreed = 0;
};

class CJournalRun {
 public:
  // Two engines with an RTP-MIDI session each, A inviting B through the relay.
  void Open(uint32_t relaySeed) {
    uint16_t portA = FindFreeUdpPort(true, true), portB = FindFreeUdpPort(true, true);
    uint16_t relayPort = FindFreeUdpPort(true, true);
    Relay.reset(new CLossyRelay(relayPort, portB, 2, relaySeed));
    ASSERT_TRUE(Relay->Ok());
    int slotA = AddConnectedSession(A, "journalA", portA, relayPort, SESSION_MODE_RTPMIDI, true);
    int slotB = AddConnectedSession(B, "journalB", portB, relayPort, SESSION_MODE_RTPMIDI, false);
    ASSERT_GE(slotA, 0);
    ASSERT_GE(slotB, 0);
    TapA.reset(new CMidiTap(A, slotA));
    TapB.reset(new CMidiTap(B, slotB));
    ASSERT_TRUE(TapA->Attach() && TapB->Attach());
    ASSERT_EQ(A.StartEngine(), 0);
    ASSERT_EQ(B.StartEngine(), 0);
    ASSERT_TRUE(Through(*TapA, *TapB, &SentAB) && Through(*TapB, *TapA, &SentBA))
        << TapA->Status() << " " << TapB->Status();
  }

  // The probe until it comes out at the other end; what to sent, what came
  // out to the receiving state. Then nothing is left in either tap.
  bool Through(CMidiTap& from, CMidiTap& to, TState* sent) {
    for (int i = 0; i < 100; i++) {
      TMessage probe = {0xBF, ProbeController, static_cast<uint8_t>(i)};
      if (from.Send(probe)) sent->Apply(probe);
      SystemSleepMillis(50);
      std::vector<TTapRecord> got;
      to.Drain(&got);
      for (const TTapRecord& r : got)
        if (r.Kind == TapChannel && r.Data[0] == 0xBF && r.Data[1] == ProbeController) return true;
    }
    return false;
  }

  ~CJournalRun() {
    A.StopEngine();
    B.StopEngine();
    TapA.reset();
    TapB.reset();
  }

  CRTEngine A, B;
  std::unique_ptr<CLossyRelay> Relay;
  std::unique_ptr<CMidiTap> TapA, TapB;
  // What each sender sent, the probes included (a controller outside the
  // compared set).
  TState SentAB, SentBA;
};

// Plays both streams at once, one message each way per millisecond, then
// waits for the guard packets. gotAtB, gotAtA: what the taps received.
void Play(CJournalRun& run, const std::vector<TMessage>& ab, const std::vector<TMessage>& ba,
          std::vector<TMessage>* gotAtB, std::vector<TMessage>* gotAtA) {
  size_t refused = 0;
  CTickClock pace(1000000);
  for (size_t i = 0; i < ab.size() || i < ba.size(); i++) {
    if (i < ab.size()) {
      if (run.TapA->Send(ab[i]))
        run.SentAB.Apply(ab[i]);
      else
        refused++;
    }
    if (i < ba.size()) {
      if (run.TapB->Send(ba[i]))
        run.SentBA.Apply(ba[i]);
      else
        refused++;
    }
    pace.WaitNextTick();
  }
  EXPECT_EQ(refused, 0u) << "the handlers refused messages at one per millisecond";
  // Guard packets follow the last MIDI at about 1, 2, 4 ... 512 ms.
  SleepMs(2000);
  std::vector<TTapRecord> records;
  run.TapB->Drain(&records);
  for (const TTapRecord& r : records) gotAtB->push_back(MessageOf(r));
  records.clear();
  run.TapA->Drain(&records);
  for (const TTapRecord& r : records) gotAtA->push_back(MessageOf(r));
  EXPECT_EQ(run.TapA->Overflows + run.TapB->Overflows, 0u);
}

// What came out is what was sent, message for message; else a failure that
// shows where the two first differ and the messages around that point.
void ExpectSame(const char* direction, const std::vector<TMessage>& sent,
                const std::vector<TMessage>& got) {
  if (got == sent) return;
  size_t i = 0;
  while (i < sent.size() && i < got.size() && sent[i] == got[i]) i++;
  std::string around;
  for (size_t k = i >= 3 ? i - 3 : 0; k < i + 4; k++)
    around += "\n  " + std::to_string(k) + ": sent " + (k < sent.size() ? Hex(sent[k]) : "-") +
              ", got " + (k < got.size() ? Hex(got[k]) : "-");
  ADD_FAILURE() << direction << ": the output differs from the input (" << sent.size() << " sent, "
                << got.size() << " came out), first at message " << i << ":" << around;
}

TEST(endurance_JournalState, WithoutLossTheOutputIsTheInput) {
  CJournalRun run;
  ASSERT_NO_FATAL_FAILURE(run.Open(7));
  std::vector<TMessage> ab = RandomStream(101, 1500), ba = RandomStream(202, 1500);
  std::vector<TMessage> atB, atA;
  Play(run, ab, ba, &atB, &atA);
  EXPECT_EQ(run.Relay->Dropped, 0u);
  // Loss the relay did not choose would show as repairs below.
  EXPECT_EQ(run.Relay->OverflowDrops(), 0u) << "the relay's own sockets overflowed";
  ExpectSame("A->B", ab, atB);
  ExpectSame("B->A", ba, atA);
}

// A bank LSB moved before the bank MSB: the journal's program chapter codes
// that bank select with LSB 0 (it counts only a CC 32 after the CC 0). When
// the bank select and program change are lost, the repair writes CC 32 0
// before the program and the controller chapter must then put CC 32 back to
// its last value; when they arrived and a later message is lost, the
// program chapter must not make the receiver select the bank and program
// again (nor leave CC 32 at 0).
struct TBankCase {
  const char* Name;
  bool BankSelectLost;
};

void PrintTo(const TBankCase& c, std::ostream* os) {
  *os << c.Name;
}

class endurance_JournalBank : public testing::TestWithParam<TBankCase> {};

TEST_P(endurance_JournalBank, LsbBeforeTheMsbKeepsItsLastValue) {
  CJournalRun run;
  ASSERT_NO_FATAL_FAILURE(run.Open(11));
  std::vector<TTapRecord> records;
  auto arrived = [&](size_t count) {
    return WaitFor(
        [&] {
          run.TapB->Drain(&records);
          return records.size() >= count;
        },
        3000);
  };
  ASSERT_TRUE(run.TapA->Send(Bytes("B0 20 05")));
  ASSERT_TRUE(arrived(1));
  if (GetParam().BankSelectLost) run.Relay->SetDropRate(1.0);  // every datagram, both ways
  ASSERT_TRUE(run.TapA->Send(Bytes("B0 00 03")));
  ASSERT_TRUE(run.TapA->Send(Bytes("C0 07")));
  if (!GetParam().BankSelectLost) {
    ASSERT_TRUE(arrived(3));
    run.Relay->SetDropRate(1.0);
    ASSERT_TRUE(run.TapA->Send(Bytes("B0 07 64")));  // lost
  }
  SleepMs(40);
  run.Relay->SetDropRate(0);
  ASSERT_TRUE(run.TapA->Send(Bytes("90 3C 40")));
  SleepMs(200);
  ASSERT_TRUE(run.TapA->Send(Bytes("80 3C 40")));
  SleepMs(1500);
  run.TapB->Drain(&records);
  TState got;
  std::string stream;
  int programs = 0;
  for (const TTapRecord& r : records) {
    got.Apply(MessageOf(r));
    stream += Hex(MessageOf(r)) + ", ";
    programs += r.Data[0] == 0xC0;
  }
  EXPECT_GT(run.Relay->Dropped, 0u);
  EXPECT_EQ(got.Ch[0].Program, 7) << stream;
  EXPECT_EQ(programs, 1) << stream;
  EXPECT_EQ(got.Ch[0].Controller[0], 3) << stream;
  EXPECT_EQ(got.Ch[0].Controller[32], 5) << stream;
  if (!GetParam().BankSelectLost) {
    EXPECT_EQ(got.Ch[0].Controller[7], 100) << stream;
  }
  EXPECT_FALSE(got.Ch[0].Sounding[0x3C]) << stream;
}

INSTANTIATE_TEST_SUITE_P(Loss, endurance_JournalBank,
                         testing::Values(TBankCase{"BankSelectLost", true},
                                         TBankCase{"LaterMessageLost", false}),
                         [](const testing::TestParamInfo<TBankCase>& p) {
                           return std::string(p.param.Name);
                         });

class endurance_JournalStateLoss : public testing::TestWithParam<int> {};

TEST_P(endurance_JournalStateLoss, FinalStateAgreesAfterLoss) {
  const int percent = GetParam();
  // The sanitizer stages run two of them: the TSan stage is slow.
  const int runs = SanitizerBuild() ? 2 : 10;
  const size_t count = 1500;
  TRunResult total;
  int failedRuns = 0;
  for (int k = 0; k < runs; k++) {
    SCOPED_TRACE("run " + std::to_string(k));
    uint32_t seed = 1000u * static_cast<uint32_t>(percent) + static_cast<uint32_t>(k);
    CJournalRun run;
    ASSERT_NO_FATAL_FAILURE(run.Open(seed));
    TState gotB, gotA;  // the probes went through before the drop began
    run.Relay->SetDropRate(percent / 100.0);
    uint64_t before = run.Relay->Dropped + run.Relay->Forwarded;
    std::vector<TMessage> ab = RandomStream(seed * 2 + 1, count),
                          ba = RandomStream(seed * 2 + 2, count);
    std::vector<TMessage> atB, atA;
    Play(run, ab, ba, &atB, &atA);
    run.Relay->SetDropRate(0);
    uint64_t dropped = run.Relay->Dropped;
    uint64_t datagrams = run.Relay->Dropped + run.Relay->Forwarded - before;
    for (const TMessage& m : atB) gotB.Apply(m);
    for (const TMessage& m : atA) gotA.Apply(m);
    std::string ab_d = Differences(run.SentAB, gotB), ba_d = Differences(run.SentBA, gotA);
    EXPECT_EQ(ab_d, "") << "A->B";
    EXPECT_EQ(ba_d, "") << "B->A";
    if (!ab_d.empty() || !ba_d.empty()) failedRuns++;
    size_t deliveredAB, repairsAB, deliveredBA, repairsBA;
    Match(ab, atB, &deliveredAB, &repairsAB);
    Match(ba, atA, &deliveredBA, &repairsBA);
    printf(
        "RTP-MIDI journal, %d %% loss, run %d: %llu of %llu datagrams dropped; A->B %zu of %zu "
        "delivered as sent, %zu repair messages; B->A %zu of %zu, %zu repair messages; state %s\n",
        percent, k, static_cast<unsigned long long>(dropped),
        static_cast<unsigned long long>(datagrams), deliveredAB, ab.size(), repairsAB, deliveredBA,
        ba.size(), repairsBA, ab_d.empty() && ba_d.empty() ? "agrees" : "DIFFERS");
    fflush(stdout);
    total.Dropped += dropped;
    total.Datagrams += datagrams;
    total.Sent += ab.size() + ba.size();
    total.Delivered += deliveredAB + deliveredBA;
    total.Repairs += repairsAB + repairsBA;
    total.Agreed += (ab_d.empty() ? 1 : 0) + (ba_d.empty() ? 1 : 0);
  }
  printf(
      "| RTP-MIDI with journal | %d %% both ways | %d runs | %llu of %llu datagrams dropped | "
      "%zu of %zu messages delivered as sent (%.2f %%), %zu repair messages | final state "
      "agreed in %zu of %d directions |\n",
      percent, runs, static_cast<unsigned long long>(total.Dropped),
      static_cast<unsigned long long>(total.Datagrams), total.Delivered, total.Sent,
      100.0 * total.Delivered / (total.Sent ? total.Sent : 1), total.Repairs, total.Agreed,
      2 * runs);
  fflush(stdout);
  EXPECT_EQ(failedRuns, 0);
}

INSTANTIATE_TEST_SUITE_P(Relay, endurance_JournalStateLoss, testing::Values(5, 20),
                         [](const testing::TestParamInfo<int>& p) {
                           return std::to_string(p.param) + "pct";
                         });

}  // namespace
