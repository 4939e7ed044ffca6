// SPDX-License-Identifier: MIT
// Network path latency and bursts, engine to engine over 127.0.0.1.
//
// Two engines in this process, each with its own 1 ms timer thread, hold one
// session with each other (A invites, B listens). Messages go into A's input
// at random times through the engine's own input path (CMidiTap::Send:
// CRTEngine::SendMIDI, the slot's input ring, the next tick) and are timed
// until B's receive path writes them to B's virtual output (the tap is B's
// output hook).
// The same run measures two floors on this machine: a bare UDP datagram to a
// blocking receiver, and the two 1 ms polling stages alone (a sender thread
// and a receiver thread, each on its own 1 ms absolute tick, passing one
// datagram and doing no protocol work).
// Then bursts: 1,000 notes within 100 ms, and a 2,000-byte SysEx followed at
// once by notes, and a 240-byte SysEx followed at once by notes.
//   bench_netpath [messages per run] [runs]     (defaults 5000, 3)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchUtil.h"
#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/common/TestUtil.h"
#include "tests/endurance/EnduranceSupport.h"
#include "tests/endurance/MidiTap.h"

namespace {

// Random gaps between messages: uniform 0.2 .. 2.8 ms, so sends fall at every
// phase of both timer threads.
struct TSchedule {
  // The seed fixes the whole sequence of gaps, so a run with the same seed sends at the same
  // spacing again. The mean gap is 1.5 ms, so 1,000 messages take about 1.5 s.
  explicit TSchedule(uint32_t seed) : Random(seed), Gap(200.0, 2800.0) {}
  // Callers feed the planned time back in, not the actual one, so a late wake-up does not push the
  // later sends back.
  double Next(double from) { return from + Gap(Random); }
  std::mt19937 Random;
  std::uniform_real_distribution<double> Gap;
};

// The port stays 0 from the memset, so bind lets the system pick a free one and getsockname reads
// back which. It is handed out in host byte order; SendId converts it again.
int LoopbackSocket(uint16_t* port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t length = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  *port = ntohs(a.sin_port);
  return s;
}

// The datagram is the bare 4-byte id in host byte order, which is enough because sender and
// receiver are in the same process.
void SendId(int s, uint16_t port, uint32_t id) {
  sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  sendto(s, &id, sizeof(id), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// --- Floor 1: a datagram to a blocking receiver ---------------------------
std::vector<double> UdpFloor(size_t count, uint32_t seed) {
  uint16_t rxPort, txPort;
  int rx = LoopbackSocket(&rxPort), tx = LoopbackSocket(&txPort);
  // -1 marks an id that never arrived; such ids are left out of the latencies below.
  std::vector<double> sent(count), received(count, -1);
  std::thread receiver([&] {
    // Counts datagrams, not ids, so with one lost the thread would still be waiting in recv after
    // the last send.
    for (size_t n = 0; n < count; n++) {
      uint32_t id;
      if (recv(rx, &id, sizeof(id), 0) != sizeof(id)) break;
      if (id < count) received[id] = NowUs();
    }
  });
  TSchedule schedule(seed);
  double at = NowUs() + 1000;
  for (uint32_t i = 0; i < count; i++) {
    at = schedule.Next(at);
    SleepUntilUs(at);
    // Taken before the system call, so the cost of sending is part of the latency.
    sent[i] = NowUs();
    SendId(tx, rxPort, i);
  }
  SystemSleepMillis(50);
  // Wakes a recv that is still blocked because a datagram was lost; without it the join could wait
  // forever. The pause before it lets the last datagrams arrive.
  shutdown(rx, SHUT_RDWR);
  // The join must come before received is read, as the receiver thread writes it without a lock.
  receiver.join();
  close(rx);
  close(tx);
  std::vector<double> latency;
  for (size_t i = 0; i < count; i++)
    if (received[i] >= 0) latency.push_back((received[i] - sent[i]) / 1000.0);
  return latency;
}

// --- Floor 2: two 1 ms polling stages and nothing else ---------------------
struct TPollingStage {
  // sender stage: an SPSC ring of ids, drained at each tick into datagrams
  std::vector<uint32_t> Ring = std::vector<uint32_t>(4096);
  // Both counters run freely and are reduced modulo the ring size only on access: count 5000 lands
  // in slot 904. Since 4096 divides 2^32, the slots stay in sequence even when a counter wraps.
  // Equal counters mean an empty ring.
  std::atomic<uint32_t> Write{0}, Read{0};
  int Tx = -1, Rx = -1;
  uint16_t RxPort = 0;
  // Borrowed from PollingFloor, which keeps the vector alive for as long as the stages run.
  std::vector<double>* Received = nullptr;
};

// Takes everything queued since the last tick, so an id waits here for up to one tick, 0.5 ms on
// average.
void* SenderStage(void* arg) {
  CThread* thread = static_cast<CThread*>(arg);
  TPollingStage* p = static_cast<TPollingStage*>(thread->UserData);
  CTickClock clock(1000000);
  while (!thread->StopRequest) {
    // Acquire pairs with the release store in PollingFloor: once the new count is seen, the ids in
    // the slots below it are visible too.
    uint32_t w = p->Write.load(std::memory_order_acquire);
    // Relaxed is enough, because this thread is the only one that writes Read.
    uint32_t r = p->Read.load(std::memory_order_relaxed);
    while (r != w) {
      SendId(p->Tx, p->RxPort, p->Ring[r % p->Ring.size()]);
      r++;
    }
    p->Read.store(r, std::memory_order_release);
    clock.WaitNextTick();
  }
  thread->Finished = true;
  return nullptr;
}

// Looks at the socket once per tick instead of blocking in recv, which adds the second polling
// delay that UdpFloor does not have.
void* ReceiverStage(void* arg) {
  CThread* thread = static_cast<CThread*>(arg);
  TPollingStage* p = static_cast<TPollingStage*>(thread->UserData);
  CTickClock clock(1000000);
  while (!thread->StopRequest) {
    // Empties the socket before sleeping; taking one datagram per tick would let a backlog add
    // whole milliseconds to later ids.
    while (DataAvail(p->Rx, 0)) {
      uint32_t id;
      // The bound check keeps an unexpected id from writing past the end of the vector.
      if (recv(p->Rx, &id, sizeof(id), 0) == sizeof(id) && id < p->Received->size())
        (*p->Received)[id] = NowUs();
    }
    clock.WaitNextTick();
  }
  thread->Finished = true;
  return nullptr;
}

std::vector<double> PollingFloor(size_t count, uint32_t seed, double phaseUs) {
  TPollingStage p;
  uint16_t txPort;
  p.Rx = LoopbackSocket(&p.RxPort);
  p.Tx = LoopbackSocket(&txPort);
  std::vector<double> sent(count), received(count, -1);
  p.Received = &received;
  int priority = sched_get_priority_max(SCHED_FIFO);
  {
    // Both thread objects live in this inner block, so they are destroyed before the sockets are
    // closed and before received is read.
    CThread tx(SenderStage, static_cast<unsigned int>(priority), &p);
    SleepUntilUs(NowUs() + phaseUs);
    CThread rx(ReceiverStage, static_cast<unsigned int>(priority), &p);
    TSchedule schedule(seed);
    // Gives both stages 5 ms to get going before the first id is due.
    double at = NowUs() + 5000;
    for (uint32_t i = 0; i < count; i++) {
      at = schedule.Next(at);
      SleepUntilUs(at);
      sent[i] = NowUs();
      uint32_t w = p.Write.load(std::memory_order_relaxed);
      p.Ring[w % p.Ring.size()] = i;
      // The slot is filled before the count is published; the other way round the sender stage
      // could pick up a stale id.
      p.Write.store(w + 1, std::memory_order_release);
    }
    SystemSleepMillis(50);
  }
  close(p.Rx);
  close(p.Tx);
  std::vector<double> latency;
  for (size_t i = 0; i < count; i++)
    if (received[i] >= 0) latency.push_back((received[i] - sent[i]) / 1000.0);
  return latency;
}

// --- The bridge: two engines -------------------------------------------------
struct TPair {
  // The taps hold on to these engines. Members are destroyed in reverse order, so declaring the
  // engines first makes them outlive the taps.
  CRTEngine A, B;
  std::unique_ptr<CMidiTap> TapA, TapB;
  bool Open = false;
};

// Proves that notes really pass in this direction, with up to 100 tries about 30 ms apart, or some
// 3 s. The probe id is reserved: main caps count so that no measured note reaches it.
bool Through(CMidiTap& from, CMidiTap& to) {
  for (int i = 0; i < 100; i++) {
    from.Send(NoteFor(NoteIdLimit - 1));
    SystemSleepMillis(30);
    std::vector<TTapRecord> got;
    to.Drain(&got);
    for (const TTapRecord& r : got)
      if (r.Kind == TapNote && r.Id == NoteIdLimit - 1) return true;
  }
  return false;
}

// The receiving engine's timer starts phaseUs after the sending one's.
void OpenPair(TPair& p, uint32_t mode, double phaseUs) {
  uint16_t portA = FindFreeUdpPort(true, true), portB = FindFreeUdpPort(true, true);
  int a = AddConnectedSession(p.A, "benchA", portA, portB, mode, true);
  int b = AddConnectedSession(p.B, "benchB", portB, portA, mode, false);
  // On this early return Open stays false and both taps stay null, so callers must test Open
  // before using them.
  if (a < 0 || b < 0) return;
  p.TapA.reset(new CMidiTap(p.A, a, 1 << 16));
  p.TapB.reset(new CMidiTap(p.B, b, 1 << 16));
  p.TapA->Attach();
  p.TapB->Attach();
  p.A.StartEngine();
  SleepUntilUs(NowUs() + phaseUs);
  p.B.StartEngine();
  // The status alone is not trusted: a note must also get through each way, A to B first. A
  // failure at any step leaves Open false.
  p.Open = WaitFor([&] { return p.TapA->Status() == 3 && p.TapB->Status() == 3; }, 10000) &&
           Through(*p.TapA, *p.TapB) && Through(*p.TapB, *p.TapA);
  // Repeated probes may still be queued in the taps; they are thrown away so that they do not turn
  // up in the measurement.
  std::vector<TTapRecord> flush;
  p.TapA->Drain(&flush);
  p.TapB->Drain(&flush);
}

struct TRunResult {
  std::vector<double> Latency;
  size_t Lost = 0, Refused = 0;
};

// Needs a pair with Open set. Ids start at 0 in each call and index sent and received directly.
TRunResult BridgeRun(TPair& p, size_t count, uint32_t seed) {
  TRunResult result;
  std::vector<double> sent(count, -1), received(count, -1);
  TSchedule schedule(seed);
  double at = NowUs() + 1000;
  for (uint32_t i = 0; i < count; i++) {
    at = schedule.Next(at);
    SleepUntilUs(at);
    sent[i] = NowUs();
    // A refused note also never arrives, so it is counted under Lost as well; the two numbers
    // overlap.
    if (!p.TapA->Send(NoteFor(i))) result.Refused++;
  }
  SystemSleepMillis(100);
  std::vector<TTapRecord> got;
  p.TapB->Drain(&got);
  // Only the first arrival of an id counts, so a duplicate cannot lengthen its latency. The id
  // bound also drops late probes from Through.
  for (const TTapRecord& r : got)
    if (r.Kind == TapNote && r.Id < count && received[r.Id] < 0) received[r.Id] = r.TimeUs;
  for (size_t i = 0; i < count; i++) {
    if (received[i] < 0)
      result.Lost++;
    else
      result.Latency.push_back((received[i] - sent[i]) / 1000.0);
  }
  return result;
}

// The spread is taken over the p50 and p99 of the single runs, while the ratio to the floor uses
// the p50 of all samples pooled. A floorP50 of 0 leaves the ratio out.
void PrintRuns(const char* label, const std::vector<std::vector<double>>& runs, double floorP50) {
  std::vector<double> p50s, p99s;
  std::vector<double> all;
  for (size_t i = 0; i < runs.size(); i++) {
    TStats s = Summarize(runs[i]);
    p50s.push_back(s.P50);
    p99s.push_back(s.P99);
    all.insert(all.end(), runs[i].begin(), runs[i].end());
    printf("  %-30s run %zu: %s\n", label, i + 1, FormatStats(s, "ms").c_str());
  }
  TStats s = Summarize(all);
  printf("  %-30s p50 %s ms, p99 %s ms over %zu runs (median (min..max))", label,
         FormatSpread(p50s).c_str(), FormatSpread(p99s).c_str(), runs.size());
  if (floorP50 > 0) printf("; p50 / polling floor p50 = %.2f", s.P50 / floorP50);
  printf("\n");
  fflush(stdout);
}

// --- Bursts ----------------------------------------------------------------
struct TBurstTally {
  // Delivered and Lost always add up to Sent. Refused messages normally show up in Lost too, and
  // Corrupt also takes in duplicates and unknown ids.
  size_t Sent = 0, Refused = 0, Delivered = 0, Lost = 0, Disorder = 0, Corrupt = 0;
  // Both stay 0 when nothing was delivered.
  double DrainAfterLastSendMs = 0, TotalMs = 0;
};

// Sends messages[i] at offsetsUs[i] after the start; all ids distinct and
// increasing. Waits for the deliveries and tallies them.
TBurstTally Burst(TPair& p, const std::vector<std::vector<uint8_t>>& messages,
                  const std::vector<double>& offsetsUs) {
  TBurstTally t;
  std::vector<TTapRecord> flush;
  p.TapB->Drain(&flush);
  std::vector<uint32_t> ids;
  std::vector<bool> accepted;
  double start = NowUs() + 2000, lastSend = 0;
  for (size_t i = 0; i < messages.size(); i++) {
    // A zero offset means no wait at all, so such messages go out back to back; only the first one
    // waits for the common start.
    if (offsetsUs[i] > 0)
      SleepUntilUs(start + offsetsUs[i]);
    else if (i == 0)
      SleepUntilUs(start);
    uint32_t id = 0;
    DecodeTestMessage(messages[i].data(), messages[i].size(), &id);
    ids.push_back(id);
    bool ok = p.TapA->Send(messages[i]);
    accepted.push_back(ok);
    t.Refused += !ok;
    lastSend = NowUs();
  }
  t.Sent = messages.size();
  std::vector<TTapRecord> got;
  double quietSince = NowUs();
  // Ends after 300 ms without a delivery, not after a fixed time, so a slow drain is followed to
  // its end. The quiet time does not enter the results, which use the tap's own time stamps.
  while (NowUs() - quietSince < 300000) {
    SystemSleepMillis(5);
    if (p.TapB->Drain(&got) > 0) quietSince = NowUs();
  }
  double lastReceive = 0;
  long last = -1;
  std::vector<bool> seen(messages.size(), false);
  for (const TTapRecord& r : got) {
    if (r.Kind != TapNote && r.Kind != TapSysEx) {  // not one of the test messages
      t.Corrupt++;
      continue;
    }
    size_t index = 0;
    while (index < ids.size() && ids[index] != r.Id) index++;
    // An id from outside this burst, or a second copy of one already seen, counts as corrupt and
    // leaves the order check untouched.
    if (index == ids.size() || seen[index]) {
      t.Corrupt++;
      continue;
    }
    seen[index] = true;
    // Compares with the delivery just before, not with the highest so far: arrivals 0, 3, 1, 2
    // count one step back, not two.
    if (static_cast<long>(index) < last) t.Disorder++;
    last = static_cast<long>(index);
    t.Delivered++;
    lastReceive = r.TimeUs;
  }
  for (size_t i = 0; i < seen.size(); i++) t.Lost += !seen[i];
  if (lastReceive > 0) {
    t.DrainAfterLastSendMs = (lastReceive - lastSend) / 1000.0;
    t.TotalMs = (lastReceive - start) / 1000.0;
  }
  return t;
}

void PrintBurst(const char* label, const TBurstTally& t) {
  printf(
      "  %-48s sent %zu, not queued %zu, delivered %zu, lost %zu, out of order %zu, "
      "corrupt %zu; drain %.2f ms after the last send (%.1f ms from the first)\n",
      label, t.Sent, t.Refused, t.Delivered, t.Lost, t.Disorder, t.Corrupt, t.DrainAfterLastSendMs,
      t.TotalMs);
  fflush(stdout);
}

void Bursts(TPair& p, uint32_t mode) {
  // Ids keep rising across all bursts, so a straggler from an earlier one matches nothing in the
  // current one and is not taken for a delivery. The nine bursts use 3 * 1,000 + 6 * 21 = 3,126
  // ids.
  uint32_t id = 100000;
  for (int run = 1; run <= 3; run++) {
    std::vector<std::vector<uint8_t>> m;
    std::vector<double> at;
    for (int i = 0; i < 1000; i++) {
      m.push_back(NoteFor(id++));
      at.push_back(i * 100.0);  // one every 100 us: 1,000 within 100 ms
    }
    char label[64];
    snprintf(label, sizeof(label), "1,000 notes within 100 ms, run %d", run);
    PrintBurst(label, Burst(p, m, at));
  }
  size_t sizes[] = {2000, 240};
  for (size_t size : sizes) {
    for (int run = 1; run <= 3; run++) {
      std::vector<std::vector<uint8_t>> m;
      std::vector<double> at;
      // The SysEx has index 0, so if notes overtake it, its own late arrival shows as one message
      // out of order, however many notes went ahead.
      m.push_back(SysExFor(id++, size));
      at.push_back(0);
      for (int i = 0; i < 20; i++) {
        m.push_back(NoteFor(id++));
        at.push_back(0);  // at once, no pause
      }
      char label[80];
      snprintf(label, sizeof(label), "%zu-byte SysEx + 20 notes at once, run %d", size, run);
      PrintBurst(label, Burst(p, m, at));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 5000;
  int runs = argc > 2 ? atoi(argv[2]) : 3;
  const int segments = 5;
  if (count < 100) count = 100;
  // Keeps the measured ids below NoteIdLimit - 1, the one Through uses as its probe.
  if (count >= NoteIdLimit - 1) count = NoteIdLimit - 2;
  if (runs < 1) runs = 1;
  // The remainder is dropped: 5,003 messages give 5 segments of 1,000, and the heading prints
  // 5,000.
  size_t perSegment = count / segments;
  printf("== network path: %zu messages per run at random times (gaps 0.2..2.8 ms), %d runs\n",
         perSegment * segments, runs);
  printf(
      "   The phase between the sending and the receiving timer thread is fixed while they\n"
      "   run and moves the p50 anywhere between 0.5 and 1.5 ms. Each run has %d segments on\n"
      "   newly started threads, the receiver started 0..1 ms after the sender (phases spread\n"
      "   evenly over all segments), the same phases for the floor and for the bridge.\n",
      segments);
  printf("   targets: p50 <= 0.1 ms, p99 <= 0.3 ms (the polling floor is the previous design's)\n");

  const char* names[2] = {"RTP-MIDI", "NetUMP"};
  std::vector<std::vector<double>> udp(runs), polling(runs), bridge[2];
  bridge[0].resize(runs);
  bridge[1].resize(runs);
  size_t lost[2] = {0, 0}, refused[2] = {0, 0}, notOpen[2] = {0, 0};
  uint32_t seed = 1;
  for (int r = 0; r < runs; r++) {
    // With 3 runs there are 15 phases, 66.7 us apart and centred in their slots: run 0 starts at
    // 33.3 us, and the last segment of run 2 gets 966.7 us.
    for (int g = 0; g < segments; g++) {
      // runs interleave their phases: run r takes r, r + runs, r + 2 runs, ...
      double phaseUs = (g * runs + r + 0.5) * 1000.0 / (segments * runs);
      // No phase here, since this floor has no timer threads.
      std::vector<double> v = UdpFloor(perSegment, seed++);
      udp[r].insert(udp[r].end(), v.begin(), v.end());
      v = PollingFloor(perSegment, seed++, phaseUs);
      polling[r].insert(polling[r].end(), v.begin(), v.end());
      for (uint32_t mode : {0u, 1u}) {
        // A new pair for each segment and mode, because the phase is set only by when the two
        // engines start.
        TPair pair;
        OpenPair(pair, mode, phaseUs);
        if (!pair.Open) {
          notOpen[mode]++;
        } else {
          TRunResult result = BridgeRun(pair, perSegment, seed++);
          bridge[mode][r].insert(bridge[mode][r].end(), result.Latency.begin(),
                                 result.Latency.end());
          lost[mode] += result.Lost;
          refused[mode] += result.Refused;
        }
        // Also reached when the pair did not open. The engines stop before the taps go, because
        // the taps are hooked into them.
        pair.A.StopEngine();
        pair.B.StopEngine();
        pair.TapA.reset();
        pair.TapB.reset();
      }
    }
  }
  PrintRuns("floor: UDP, blocking receiver", udp, 0);
  PrintRuns("floor: two 1 ms polling stages", polling, 0);
  std::vector<double> allPolling;
  for (auto& v : polling) allPolling.insert(allPolling.end(), v.begin(), v.end());
  // Pooled over all runs and so over all phases, the same ones the bridge is measured at, which
  // makes the ratio a fair comparison.
  double floorP50 = Summarize(allPolling).P50;
  for (int mode = 0; mode < 2; mode++) {
    char label[64];
    snprintf(label, sizeof(label), "%s, engine to engine", names[mode]);
    PrintRuns(label, bridge[mode], floorP50);
    // The total counts every planned message. Segments whose session did not open add nothing to
    // lost or not queued, so read those two together with the last number.
    printf("  %-30s lost %zu, not queued %zu of %zu; sessions that did not open: %zu\n", label,
           lost[mode], refused[mode], perSegment * segments * runs, notOpen[mode]);
    std::vector<double> all;
    for (auto& v : bridge[mode]) all.insert(all.end(), v.begin(), v.end());
    WriteSamples(BenchOutDir() + (mode == 0 ? "/netpath_rtpmidi.txt" : "/netpath_netump.txt"), all);
  }
  WriteSamples(BenchOutDir() + "/netpath_floor.txt", allPolling);

  for (uint32_t mode : {0u, 1u}) {
    TPair pair;
    // Every burst runs at one fixed phase, half a tick, so the two transports are compared under
    // the same condition.
    OpenPair(pair, mode, 500);
    printf("== bursts, %s\n", names[mode]);
    if (pair.Open)
      Bursts(pair, mode);
    else
      printf("  the session did not open\n");
    pair.A.StopEngine();
    pair.B.StopEngine();
    pair.TapA.reset();
    pair.TapB.reset();
  }
  return 0;
}
