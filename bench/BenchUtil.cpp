// SPDX-License-Identifier: MIT
#include "bench/BenchUtil.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>

// Reduces timing samples to order statistics and text, and supplies the clock, sleep and load
// threads for taking them. Summarize and FormatSpread sort their own copy before calling Quantile,
// which relies on ascending order without checking it. NowUs and SleepUntilUs share
// CLOCK_MONOTONIC, so a deadline can be NowUs() plus an offset.
double NowUs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  // Adding 0.999999 before truncation rounds up: 10 samples at q 0.5 give 5.999999, so rank 5 and
  // sorted[4].
  size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
  if (rank < 1) rank = 1;
  if (rank > sorted.size()) rank = sorted.size();
  return sorted[rank - 1];
}

TStats Summarize(std::vector<double> v) {
  TStats s;
  s.Count = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  s.Min = v.front();
  s.Max = v.back();
  s.Mean = sum / static_cast<double>(v.size());
  s.P50 = Quantile(v, 0.50);
  s.P90 = Quantile(v, 0.90);
  s.P99 = Quantile(v, 0.99);
  s.P999 = Quantile(v, 0.999);
  return s;
}

std::string FormatStats(const TStats& s, const char* unit) {
  char line[256];
  snprintf(line, sizeof(line),
           "n %zu  min %.3f  p50 %.3f  p90 %.3f  p99 %.3f  p99.9 %.3f  max %.3f  mean %.3f %s",
           s.Count, s.Min, s.P50, s.P90, s.P99, s.P999, s.Max, s.Mean, unit);
  return line;
}

std::string FormatSpread(const std::vector<double>& runs) {
  if (runs.empty()) return "-";
  std::vector<double> v = runs;
  std::sort(v.begin(), v.end());
  char line[96];
  snprintf(line, sizeof(line), "%.3f (%.3f..%.3f)", Quantile(v, 0.5), v.front(), v.back());
  return line;
}

struct CBusyCores::TImpl {
  std::atomic<bool> Stop{false};
  std::vector<std::thread> Threads;
};

CBusyCores::CBusyCores(int count) : Impl(new TImpl) {
  for (int i = 0; i < count; i++) {
    Impl->Threads.emplace_back([this] {
      // volatile keeps the increments as real memory accesses.
      volatile uint64_t x = 0;
      while (!Impl->Stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
}

CBusyCores::~CBusyCores() {
  // Stop must be set before the joins, or they would wait forever; Impl is freed only once no
  // thread can read it.
  Impl->Stop = true;
  for (std::thread& t : Impl->Threads) t.join();
  delete Impl;
}

bool WriteSamples(const std::string& path, const std::vector<double>& samples) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  for (double x : samples) fprintf(f, "%.4f\n", x);
  // Buffered output may fail only when flushed here, on a full disk for example.
  return fclose(f) == 0;
}

std::string BenchOutDir() {
  const char* dir = getenv("ORV_BENCH_OUT");
  return dir != nullptr && dir[0] != 0 ? std::string(dir) : std::string(".");
}

void SleepUntilUs(double us) {
  timespec t;
  t.tv_sec = static_cast<time_t>(us / 1e6);
  // The remainder in nanoseconds: 2500000.5 us gives 2 s and 500000500 ns.
  t.tv_nsec = static_cast<long>((us - static_cast<double>(t.tv_sec) * 1e6) * 1000.0);
  // The deadline is absolute, so retrying after a signal does not lengthen the sleep.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
  }
}
