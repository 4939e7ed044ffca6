// SPDX-License-Identifier: MIT
// Tokens, SSRCs and first sequence numbers.
#include "rtpmidi/RtpRandom.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <random>

namespace {

std::mt19937 MakeGenerator() {
  uint32_t entropy[2] = {0, 0};
  try {
    std::random_device device;
    entropy[0] = device();
    entropy[1] = device();
  } catch (...) {
    // No entropy device: the clocks and the process id still differ.
  }
  const uint64_t now =
      static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  std::seed_seq seed{entropy[0],
                     entropy[1],
                     static_cast<uint32_t>(now),
                     static_cast<uint32_t>(now >> 32),
                     static_cast<uint32_t>(time(nullptr)),
                     static_cast<uint32_t>(getpid())};
  return std::mt19937(seed);
}

// A non-negative 31-bit draw, as the C library's rand() gives.
uint32_t DrawNonNegative() {
  static std::mutex lock;
  static std::mt19937 generator = MakeGenerator();
  std::lock_guard<std::mutex> guard(lock);
  return generator() & 0x7FFFFFFFu;
}

}  // namespace

uint32_t DrawRtpIdentifier() {
  return 0u - DrawNonNegative();
}

uint16_t DrawRtpFirstSequence() {
  return static_cast<uint16_t>(1 + DrawNonNegative() % 0xFFFF);
}
