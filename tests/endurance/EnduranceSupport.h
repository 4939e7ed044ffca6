// SPDX-License-Identifier: MIT
// Support for the endurance and fault tests and the benchmarks: sessions
// connected over 127.0.0.1 without virtual ports, a lossy UDP relay and a few process figures.
#ifndef ORV_ENDURANCESUPPORT_H
#define ORV_ENDURANCESUPPORT_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/TestUtil.h"  // CChildProcess

class CRTEngine;

// UI thread. Defines a session named name on localPort in the lowest free
// slot of engine, a directory entry for 127.0.0.1:peerPort and connects the
// session to it, inviting (initiator) or waiting to be invited. The session
// is not enabled (no virtual ports): the tests use CMidiTap instead. Returns
// the slot, or -1 (-2 - code when ConnectSessionToPeer failed).
int AddConnectedSession(CRTEngine& engine, const std::string& name, uint16_t localPort,
                        uint16_t peerPort, uint32_t mode, bool initiator);

// A UDP relay on 127.0.0.1 between side A and side B that drops datagrams at
// random. Channel k listens on frontPort + k for A (A's address is learned
// from what it sends) and talks to B's port backPort + k from a socket of its
// own. RTP-MIDI uses two channels (control and data port), NetUMP one.
class CLossyRelay {
 public:
  CLossyRelay(uint16_t frontPort, uint16_t backPort, int channels, uint32_t seed);
  ~CLossyRelay();  // stops the thread
  CLossyRelay(const CLossyRelay&) = delete;
  CLossyRelay& operator=(const CLossyRelay&) = delete;

  bool Ok() const { return Running; }
  // Share of datagrams dropped in both directions from now on (0..1).
  void SetDropRate(double rate) { DropPerMillion = static_cast<uint32_t>(rate * 1e6); }

  std::atomic<uint64_t> Forwarded{0};
  std::atomic<uint64_t> Dropped{0};
  // Datagrams the relay's own sockets dropped because their receive buffers
  // were full: loss that the relay did not choose (a relay starved of CPU).
  uint64_t OverflowDrops() const;

 private:
  void Run();
  struct TChannel {
    int Front = -1;  // bound to frontPort + k
    int Back = -1;   // talks to backPort + k
    uint16_t BackPort = 0;
    uint32_t AAddress = 0;  // network byte order, learned
    uint16_t APort = 0;     // network byte order, learned
  };
  std::vector<TChannel> Channels;
  std::atomic<uint32_t> DropPerMillion{0};
  std::atomic<bool> Stop{false};
  bool Running = false;
  uint32_t Seed;
  std::thread Thread;
};

// Resident and peak resident size of this process in kB (/proc/self/status).
long ResidentKb();
long PeakResidentKb(pid_t pid = 0);  // 0: this process

// Sleeps ms milliseconds (any length; SystemSleepMillis takes less than 1000).
void SleepMs(double ms);

// Polls condition every 20 ms until it holds or timeoutMs passed.
bool WaitFor(const std::function<bool()>& condition, double timeoutMs);

// true when the build uses a sanitizer (timing and memory figures differ).
bool SanitizerBuild();

#endif
