// SPDX-License-Identifier: MIT
// The previous design's floor, and the engine's wake-ups now.
//
// Before the timer thread waited for its sessions' work, it ran every
// millisecond. This runs that pacing (a CThread at the highest SCHED_FIFO
// priority on CTickClock absolute deadlines) for N ticks, idle and with every
// core busy, and for comparison the relative 1 ms sleep of the original
// design: the floor a polling engine adds. A tick that comes more than 4
// periods late makes the clock start again from now (no burst of catch-up
// ticks): such stalls cost ticks per second. Then it counts the real engine
// timer thread's wake-ups ("orv-timer", voluntary context switches in /proc)
// over a few seconds: the event-driven thread sleeps while nothing is due.
//   bench_tick [ticks per run] [runs]     (defaults 10000, 3)
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "bench/BenchUtil.h"
#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/common/TestUtil.h"

namespace {

struct TTickRun {
  std::vector<double> Stamps;  // microseconds, one per tick
  size_t Next = 0;
  bool Absolute = true;
};

void* TickBody(void* arg) {
  CThread* thread = static_cast<CThread*>(arg);
  TTickRun* run = static_cast<TTickRun*>(thread->UserData);
  CTickClock clock(1000000);
  while (!thread->StopRequest && run->Next < run->Stamps.size()) {
    run->Stamps[run->Next++] = NowUs();
    if (run->Absolute) {
      clock.WaitNextTick();
    } else {
      SystemSleepMillis(1);
    }
  }
  thread->Finished = true;
  return nullptr;
}

struct TTickFigures {
  double Ratio = 0, P50 = 0, P99 = 0, Max = 0;
};

TTickFigures Report(const char* label, size_t ticks, bool absolute, int busy) {
  TTickFigures f;
  TTickRun run;
  run.Stamps.assign(ticks + 1, 0.0);
  run.Absolute = absolute;
  bool realTime = false;
  {
    CBusyCores load(busy);
    int priority = sched_get_priority_max(SCHED_FIFO);
    CThread thread(TickBody, static_cast<unsigned int>(priority < 0 ? 0 : priority), &run);
    realTime = thread.RealTime;
    while (!thread.Finished) SystemSleepMillis(20);
  }
  if (run.Next < 2) {
    printf("%-44s no ticks recorded\n", label);
    return f;
  }
  std::vector<double> periods;
  periods.reserve(run.Next - 1);
  for (size_t i = 1; i < run.Next; i++)
    periods.push_back((run.Stamps[i] - run.Stamps[i - 1]) / 1000.0);
  double seconds = (run.Stamps[run.Next - 1] - run.Stamps[0]) / 1e6;
  double perSecond = static_cast<double>(run.Next - 1) / seconds;
  TStats s = Summarize(periods);
  printf("%-44s ticks/s %.2f  ticks/s/1000 %.4f  over %.1f s  %s\n", label, perSecond,
         perSecond / 1000.0, seconds, realTime ? "SCHED_FIFO" : "default scheduling");
  printf("%-44s period %s\n", "", FormatStats(s, "ms").c_str());
  fflush(stdout);
  f.Ratio = perSecond / 1000.0;
  f.P50 = s.P50;
  f.P99 = s.P99;
  f.Max = s.Max;
  return f;
}

void Runs(const char* label, size_t ticks, bool absolute, int busy, int runs) {
  std::vector<double> ratio, p50, p99, max;
  for (int r = 1; r <= runs; r++) {
    char name[96];
    snprintf(name, sizeof(name), "%s, run %d", label, r);
    TTickFigures f = Report(name, ticks, absolute, busy);
    ratio.push_back(f.Ratio);
    p50.push_back(f.P50);
    p99.push_back(f.P99);
    max.push_back(f.Max);
  }
  if (runs > 1) {
    printf(
        "%-44s over %d runs, median (min..max): ticks/s/1000 %s, period p50 %s, p99 %s, max %s "
        "ms\n",
        label, runs, FormatSpread(ratio).c_str(), FormatSpread(p50).c_str(),
        FormatSpread(p99).c_str(), FormatSpread(max).c_str());
    fflush(stdout);
  }
}

// Thread id of the task of this process named name, or -1.
long FindTask(const char* name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  long found = -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char comm[64] = {0};
    if (fgets(comm, sizeof(comm), f) != nullptr) {
      comm[strcspn(comm, "\n")] = 0;
      if (strcmp(comm, name) == 0) found = atol(e->d_name);
    }
    fclose(f);
  }
  closedir(dir);
  return found;
}

long VoluntarySwitches(long tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, "voluntary_ctxt_switches:", 24) == 0) value = atol(line + 24);
  }
  fclose(f);
  return value;
}

void EngineWakeups(int seconds) {
  CRTEngine engine;
  if (engine.StartEngine() != 0) {
    printf("engine timer thread: StartEngine failed\n");
    return;
  }
  SystemSleepMillis(200);
  long tid = FindTask("orv-timer");
  if (tid < 0) {
    printf("engine timer thread: no task named orv-timer\n");
    return;
  }
  long before = VoluntarySwitches(tid);
  double t0 = NowUs();
  for (int i = 0; i < seconds * 10; i++) SystemSleepMillis(100);
  long after = VoluntarySwitches(tid);
  double elapsed = (NowUs() - t0) / 1e6;
  double perSecond = static_cast<double>(after - before) / elapsed;
  printf("%-44s wake-ups/s %.2f  ratio %.4f  over %.1f s (voluntary context switches)\n",
         "engine timer thread orv-timer, no session", perSecond, perSecond / 1000.0, elapsed);
  engine.StopEngine();
}

}  // namespace

int main(int argc, char** argv) {
  size_t ticks = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 10000;
  int runs = argc > 2 ? atoi(argv[2]) : 3;
  if (ticks < 10) ticks = 10;
  if (runs < 1) runs = 1;
  unsigned int cores = std::thread::hardware_concurrency();
  if (cores == 0) cores = 2;
  printf("== tick fidelity: %zu ticks per run, target ticks/s/1000 >= 0.999, p99 <= 1.25 ms idle\n",
         ticks);
  Runs("absolute deadlines (previous engine pacing), idle", ticks, true, 0, runs);
  char label[64];
  snprintf(label, sizeof(label), "absolute deadlines, %u cores busy", cores);
  Runs(label, ticks, true, static_cast<int>(cores), runs);
  Runs("relative 1 ms sleep (original design), idle", ticks, false, 0, 1);
  EngineWakeups(5);
  return 0;
}
