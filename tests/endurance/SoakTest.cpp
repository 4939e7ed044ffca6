// SPDX-License-Identifier: MIT
// The soak: two engines with 16 sessions each (8 RTP-MIDI, 8 NetUMP pairs,
// half of them invited by each engine), MIDI flowing both ways on every
// pair, and every few seconds one pair disconnected and connected again from
// one side or the other. Runs only with ORV_SOAK=1, for ORV_SOAK_MINUTES
// (default 10). Checks: no message lost, duplicated, reordered or corrupted
// outside the windows where its pair is being cycled, every pair open again
// after each cycle, and a flat resident size.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <thread>

#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/common/TestUtil.h"
#include "tests/endurance/EnduranceSupport.h"
#include "tests/endurance/MidiTap.h"

namespace {

const int Pairs = MAX_SESSION_SLOTS;
const uint32_t ProbeId = NoteIdLimit - 1;

// One direction of one pair: what the sender sent while the pair was steady
// and what the receiver got, in tables allocated before the resident size is
// first taken (the harness must not grow while it measures).
struct TStream {
  CMidiTap* From = nullptr;
  CMidiTap* To = nullptr;
  uint32_t NextId = 0;
  std::vector<uint8_t> Sent = std::vector<uint8_t>(ProbeId + 1, 0);  // sender thread
  std::vector<uint8_t> Seen = std::vector<uint8_t>(ProbeId + 1, 0);  // main thread
  size_t Counted = 0, Duplicates = 0, Disorder = 0, Corrupt = 0;
  long Last = -1;
  void Take(const TTapRecord& r) {
    if ((r.Kind != TapNote && r.Kind != TapSysEx) || r.Id > ProbeId) {
      Corrupt++;
      return;
    }
    if (r.Id == ProbeId) return;
    if (Seen[r.Id]++ > 0) Duplicates++;
    if (static_cast<long>(r.Id) < Last) Disorder++;
    Last = r.Id;
  }
};

bool Through(CMidiTap& from, CMidiTap& to, std::vector<TTapRecord>* keep) {
  for (int i = 0; i < 100; i++) {
    from.Send(NoteFor(ProbeId));
    SystemSleepMillis(30);
    std::vector<TTapRecord> got;
    to.Drain(&got);
    bool seen = false;
    for (const TTapRecord& r : got) {
      if (r.Kind == TapNote && r.Id == ProbeId)
        seen = true;
      else
        keep->push_back(r);
    }
    if (seen) return true;
  }
  return false;
}

TEST(endurance_Soak, SixteenPairsWithMidiAndReconnections) {
  const char* soak = getenv("ORV_SOAK");
  if (soak == nullptr || atoi(soak) != 1) {
    GTEST_SKIP()
        << "the soak runs only with ORV_SOAK=1 (ORV_SOAK_MINUTES sets its length, default 10)";
  }
  const char* minutesText = getenv("ORV_SOAK_MINUTES");
  double minutes = minutesText != nullptr && atof(minutesText) > 0 ? atof(minutesText) : 10.0;

  CRTEngine a, b;
  uint16_t portsA[Pairs], portsB[Pairs];
  int slotA[Pairs], slotB[Pairs], peerA[Pairs], peerB[Pairs];
  bool aInvites[Pairs];
  std::vector<std::unique_ptr<CMidiTap>> tapsA, tapsB;
  for (int k = 0; k < Pairs; k++) {
    portsA[k] = FindFreeUdpPort(true, true);
    portsB[k] = FindFreeUdpPort(true, true);
    uint32_t mode = static_cast<uint32_t>(k % 2);
    aInvites[k] = (k / 2) % 2 == 0;
    slotA[k] = AddConnectedSession(a, "soakA" + std::to_string(k), portsA[k], portsB[k], mode,
                                   aInvites[k]);
    slotB[k] = AddConnectedSession(b, "soakB" + std::to_string(k), portsB[k], portsA[k], mode,
                                   !aInvites[k]);
    ASSERT_EQ(slotA[k], k);
    ASSERT_EQ(slotB[k], k);
    peerA[k] = a.Sessions[k].PeerIndex;
    peerB[k] = b.Sessions[k].PeerIndex;
    tapsA.emplace_back(new CMidiTap(a, k, 1 << 15));
    tapsB.emplace_back(new CMidiTap(b, k, 1 << 15));
    ASSERT_TRUE(tapsA[k]->Attach() && tapsB[k]->Attach());
  }
  ASSERT_EQ(a.StartEngine(), 0);
  ASSERT_EQ(b.StartEngine(), 0);

  std::vector<TStream> streams(2 * Pairs);
  std::vector<TTapRecord> spare;
  for (int k = 0; k < Pairs; k++) {
    streams[2 * k].From = tapsA[k].get();
    streams[2 * k].To = tapsB[k].get();
    streams[2 * k + 1].From = tapsB[k].get();
    streams[2 * k + 1].To = tapsA[k].get();
    ASSERT_TRUE(Through(*tapsA[k], *tapsB[k], &spare) && Through(*tapsB[k], *tapsA[k], &spare))
        << "pair " << k;
  }

  // Sender thread: a message every 10 ms on each direction of each steady
  // pair; every 50th is a SysEx of 40 bytes.
  std::atomic<bool> paused[Pairs];
  for (std::atomic<bool>& p : paused) p = false;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> refused{0};
  // Each slot's input has one producer at a time (CRTEngine::SendMIDI): the
  // sender for a steady pair, the main thread for a paused one. The main
  // thread takes a pair over once a whole round of the sender has passed
  // after the pause, and hands it back by clearing the pause.
  std::atomic<uint64_t> rounds{0};
  auto waitForRounds = [&](uint64_t count) {
    const uint64_t target = rounds.load() + count;
    while (rounds.load() < target && !stop) SystemSleepMillis(5);
  };
  std::thread sender([&] {
    CTickClock pace(10000000);
    while (!stop) {
      for (int s = 0; s < 2 * Pairs; s++) {
        if (paused[s / 2]) continue;
        TStream& st = streams[static_cast<size_t>(s)];
        uint32_t id = st.NextId++;
        if (id >= ProbeId) continue;
        bool ok = st.From->Send(id % 50 == 49 ? SysExFor(id, 40) : NoteFor(id));
        if (ok) {
          st.Sent[id] = 1;
          st.Counted++;
        } else {
          refused++;
        }
      }
      rounds++;
      pace.WaitNextTick();
    }
  });

  std::vector<TTapRecord> scratch;
  scratch.reserve(1 << 16);
  auto drainAll = [&] {
    for (TStream& st : streams) {
      scratch.clear();
      st.To->Drain(&scratch);
      for (const TTapRecord& r : scratch) st.Take(r);
    }
  };
  for (int i = 0; i < 30; i++) {
    SleepMs(1000);
    drainAll();
  }
  drainAll();
  long residentStart = ResidentKb();

  double end = NowMs() + minutes * 60000.0;
  int cycles = 0, failedReopen = 0;
  for (int k = 0; NowMs() < end; k = (k + 1) % Pairs, cycles++) {
    // Quiet the pair, let what is in flight arrive, then cycle it from one
    // side (alternately the inviting and the listening side).
    paused[k] = true;
    waitForRounds(2);
    SystemSleepMillis(300);
    drainAll();
    bool fromInviter = (cycles / Pairs) % 2 == 0;
    CRTEngine& side = fromInviter == aInvites[k] ? a : b;
    side.DisconnectSessionFromPeer(static_cast<unsigned int>(k));
    SystemSleepMillis(500);
    // A listener that disconnects says goodbye; an RTP-MIDI inviter takes
    // that as the end and is released too. Reconnect whichever side is down.
    for (CRTEngine* e : {&a, &b}) {
      if (!e->Sessions[k].Connected) {
        int peer = e == &a ? peerA[k] : peerB[k];
        EXPECT_EQ(
            e->ConnectSessionToPeer(static_cast<unsigned int>(k), static_cast<unsigned int>(peer)),
            0);
      }
    }
    tapsA[k]->Attach();
    tapsB[k]->Attach();
    bool open = WaitFor([&] { return tapsA[k]->Status() == 3 && tapsB[k]->Status() == 3; }, 20000);
    scratch.clear();
    open =
        open && Through(*tapsA[k], *tapsB[k], &scratch) && Through(*tapsB[k], *tapsA[k], &scratch);
    scratch.clear();
    if (!open) failedReopen++;
    EXPECT_TRUE(open) << "pair " << k << " did not reopen (cycle " << cycles << ")";
    // Whatever arrived outside a steady window does not count either way.
    paused[k] = false;
    drainAll();
    for (int i = 0; i < 4; i++) {
      SleepMs(500);
      drainAll();
    }
  }
  stop = true;
  sender.join();
  SleepMs(500);
  drainAll();
  long residentEnd = ResidentKb();

  size_t lost = 0, duplicates = 0, disorder = 0, corrupt = 0, counted = 0;
  for (TStream& st : streams) {
    for (uint32_t id = 0; id < ProbeId; id++) lost += st.Sent[id] && !st.Seen[id];
    counted += st.Counted;
    duplicates += st.Duplicates;
    disorder += st.Disorder;
    corrupt += st.Corrupt;
  }
  printf(
      "soak: %.1f min, %d cycles, %zu messages counted, lost %zu, duplicates %zu, "
      "out of order %zu, corrupt %zu, refused %llu; resident %ld kB -> %ld kB\n",
      minutes, cycles, counted, lost, duplicates, disorder, corrupt,
      static_cast<unsigned long long>(refused.load()), residentStart, residentEnd);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(duplicates, 0u);
  EXPECT_EQ(disorder, 0u);
  EXPECT_EQ(corrupt, 0u);
  EXPECT_EQ(failedReopen, 0);
  EXPECT_EQ(refused.load(), 0u) << "messages refused by a handler of a steady pair";
  if (!SanitizerBuild()) {
    EXPECT_LT(residentEnd - residentStart, 8 * 1024) << "resident size grew during the soak";
  }
  a.StopEngine();
  b.StopEngine();
  tapsA.clear();
  tapsB.clear();
}

}  // namespace
