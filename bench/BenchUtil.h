// SPDX-License-Identifier: MIT
// Small helpers shared by the benchmarks: order statistics, a monotonic
// clock in microseconds, busy threads, and the plain text output.
// Benchmarks print figures and ratios; they never fail on a time.
#ifndef ORV_BENCHUTIL_H
#define ORV_BENCHUTIL_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Monotonic time in microseconds (CLOCK_MONOTONIC). Any thread, never blocks.
double NowUs();
// Sleeps until the CLOCK_MONOTONIC time us (microseconds, as NowUs).
void SleepUntilUs(double us);

struct TStats {
  size_t Count = 0;
  double Min = 0, P50 = 0, P90 = 0, P99 = 0, P999 = 0, Max = 0, Mean = 0;
};

// Order statistics of the samples (copied and sorted; not for a hot path).
TStats Summarize(std::vector<double> samples);
// The q quantile (0..1) of sorted samples, by nearest rank.
double Quantile(const std::vector<double>& sorted, double q);

// "p50 1.02  p99 1.85  ..." with the given unit and 3 decimals.
std::string FormatStats(const TStats& s, const char* unit);

// Median, minimum and maximum of a few per-run figures: "1.02 (1.00..1.05)".
std::string FormatSpread(const std::vector<double>& runs);

// Threads that spin on every core until stopped (SCHED_OTHER), to measure
// under load. Constructor starts them, destructor stops and joins them.
class CBusyCores {
 public:
  explicit CBusyCores(int count);
  ~CBusyCores();
  CBusyCores(const CBusyCores&) = delete;
  CBusyCores& operator=(const CBusyCores&) = delete;

 private:
  struct TImpl;
  TImpl* Impl;
};

// Writes the samples, one per line, to path (for the plots). false on error.
bool WriteSamples(const std::string& path, const std::vector<double>& samples);

// The directory for result files: $ORV_BENCH_OUT, else the current directory.
std::string BenchOutDir();

#endif
