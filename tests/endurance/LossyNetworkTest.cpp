// SPDX-License-Identifier: MIT
// A lossy network: two engines talk through a UDP relay on 127.0.0.1 that
// drops 5 % or 20 % of the datagrams at random, in both directions, once the
// session is open. 10,000 numbered messages (notes and some SysEx) go each
// way. NetUMP's error correction must lose nothing at 5 %; what it loses at
// 20 % and what RTP-MIDI loses with its recovery journal are printed. Nothing
// may arrive corrupted, twice or out of order: a SysEx that lost a piece is
// dropped whole on both transports, never delivered with bytes missing.
// The journal repairs the state, not the stream: a lost note-on comes back
// only as the latest velocity of its note (each test note is a distinct
// note and velocity, ids rising), written before the packet that follows the
// loss, so a repaired note keeps its place in the order and can never repeat
// one delivered already. Note-offs the repair may write are counted apart.
#include <gtest/gtest.h>

#include <stdio.h>

#include <map>
#include <random>

#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/common/TestUtil.h"
#include "tests/endurance/EnduranceSupport.h"
#include "tests/endurance/MidiTap.h"

namespace {

struct TLossCase {
  uint32_t Mode;
  int Percent;
};

struct TTally {
  size_t Lost = 0, Corrupt = 0, Duplicates = 0, OutOfOrder = 0, Delivered = 0, NoteOffs = 0;
};

const uint32_t Count = 10000;

// Sent ids are 0..Count-1 in order; received records are checked against them.
TTally Tally(const std::vector<TTapRecord>& got, const std::vector<bool>& isSysEx) {
  TTally t;
  std::vector<int> seen(Count, 0);
  long last = -1;
  for (const TTapRecord& r : got) {
    if (r.Kind == TapNoteOff) {
      t.NoteOffs++;
      continue;
    }
    if (r.Kind != TapNote && r.Kind != TapSysEx) {
      t.Corrupt++;
      continue;
    }
    if (r.Id >= Count) continue;  // the tail sent after the counted messages
    if ((r.Kind == TapSysEx) != isSysEx[r.Id]) {
      t.Corrupt++;
      continue;
    }
    if (seen[r.Id]++ > 0) {
      t.Duplicates++;
      continue;
    }
    if (static_cast<long>(r.Id) < last) t.OutOfOrder++;
    last = r.Id;
    t.Delivered++;
  }
  for (uint32_t i = 0; i < Count; i++) t.Lost += seen[i] == 0;
  return t;
}

class endurance_LossyNetwork : public testing::TestWithParam<TLossCase> {};

TEST_P(endurance_LossyNetwork, MessagesThroughADroppingRelay) {
  const uint32_t mode = GetParam().Mode;
  const double rate = GetParam().Percent / 100.0;
  uint16_t portA = FindFreeUdpPort(true, true), portB = FindFreeUdpPort(true, true);
  uint16_t relayPort = FindFreeUdpPort(true, true);
  CLossyRelay relay(relayPort, portB, mode == 0 ? 2 : 1,
                    1234u + static_cast<uint32_t>(GetParam().Percent));
  ASSERT_TRUE(relay.Ok());

  CRTEngine a, b;
  int slotA = AddConnectedSession(a, "lossyA", portA, relayPort, mode, true);
  int slotB = AddConnectedSession(b, "lossyB", portB, relayPort, mode, false);
  ASSERT_GE(slotA, 0);
  ASSERT_GE(slotB, 0);
  CMidiTap tapA(a, slotA, 1 << 15), tapB(b, slotB, 1 << 15);
  ASSERT_TRUE(tapA.Attach() && tapB.Attach());
  ASSERT_EQ(a.StartEngine(), 0);
  ASSERT_EQ(b.StartEngine(), 0);

  // Open, and a message gets through each way, before the relay drops.
  std::vector<TTapRecord> got;
  auto through = [&](CMidiTap& from, CMidiTap& to) {
    for (int i = 0; i < 100; i++) {
      from.Send(NoteFor(NoteIdLimit - 1));
      SystemSleepMillis(50);
      got.clear();
      to.Drain(&got);
      for (const TTapRecord& r : got)
        if (r.Kind == TapNote && r.Id == NoteIdLimit - 1) return true;
    }
    return false;
  };
  ASSERT_TRUE(through(tapA, tapB) && through(tapB, tapA)) << tapA.Status() << " " << tapB.Status();
  got.clear();
  tapA.Drain(&got);
  tapB.Drain(&got);
  relay.SetDropRate(rate);

  // 10,000 messages each way, three per millisecond; every 25th is a SysEx
  // of 8 to 120 bytes. Then a short tail of uncounted notes: error correction
  // repeats a command only in the datagrams of the four commands after it, so
  // the last commands before a pause are covered by fewer datagrams.
  std::mt19937 random(99);
  std::vector<bool> isSysEx(Count);
  std::vector<std::vector<uint8_t>> messages(Count);
  for (uint32_t id = 0; id < Count; id++) {
    isSysEx[id] = id % 25 == 7;
    messages[id] = isSysEx[id] ? SysExFor(id, 8 + random() % 113) : NoteFor(id);
  }
  size_t refusedA = 0, refusedB = 0;
  CTickClock pace(1000000);
  for (uint32_t id = 0; id < Count + 30; id++) {
    const std::vector<uint8_t> m = id < Count ? messages[id] : NoteFor(id);
    if (!tapA.Send(m) && id < Count) refusedA++;
    if (!tapB.Send(m) && id < Count) refusedB++;
    if (id % 3 == 2) pace.WaitNextTick();
  }
  SystemSleepMillis(500);
  std::vector<TTapRecord> atB, atA;
  tapB.Drain(&atB);
  tapA.Drain(&atA);
  TTally ab = Tally(atB, isSysEx), ba = Tally(atA, isSysEx);

  const char* name = mode == 0 ? "RTP-MIDI" : "NetUMP";
  printf(
      "%s, %d %% dropped (%llu of %llu datagrams): A->B lost %zu of %u (%.2f %%), refused %zu, "
      "corrupt %zu, duplicates %zu, out of order %zu, repair note-offs %zu\n",
      name, GetParam().Percent, static_cast<unsigned long long>(relay.Dropped.load()),
      static_cast<unsigned long long>(relay.Dropped.load() + relay.Forwarded.load()), ab.Lost,
      Count, 100.0 * ab.Lost / Count, refusedA, ab.Corrupt, ab.Duplicates, ab.OutOfOrder,
      ab.NoteOffs);
  printf(
      "%s, %d %% dropped: B->A lost %zu of %u (%.2f %%), refused %zu, corrupt %zu, "
      "duplicates %zu, out of order %zu, repair note-offs %zu\n",
      name, GetParam().Percent, ba.Lost, Count, 100.0 * ba.Lost / Count, refusedB, ba.Corrupt,
      ba.Duplicates, ba.OutOfOrder, ba.NoteOffs);
  fflush(stdout);

  for (const TTally* t : {&ab, &ba}) {
    EXPECT_GT(t->Delivered, Count / 2) << "the session stopped carrying MIDI";
    EXPECT_EQ(t->Duplicates, 0u);
    EXPECT_EQ(t->OutOfOrder, 0u);
    EXPECT_EQ(t->Corrupt, 0u);
    if (mode == 1) {
      EXPECT_EQ(t->NoteOffs, 0u) << "NetUMP has no journal to repair from";
    }
    if (mode == 1 && rate <= 0.05) {
      EXPECT_EQ(t->Lost, 0u);
    }
  }
  EXPECT_EQ(refusedA + refusedB, 0u) << "the handlers refused messages at 3 per millisecond";
  EXPECT_EQ(tapA.Overflows + tapB.Overflows, 0u);
  a.StopEngine();
  b.StopEngine();
}

INSTANTIATE_TEST_SUITE_P(Relay, endurance_LossyNetwork,
                         testing::Values(TLossCase{1, 5}, TLossCase{1, 20}, TLossCase{0, 5},
                                         TLossCase{0, 20}),
                         [](const testing::TestParamInfo<TLossCase>& p) {
                           return std::string(p.param.Mode == 0 ? "RTPMIDI_" : "NetUMP_") +
                                  std::to_string(p.param.Percent) + "pct";
                         });

}  // namespace
