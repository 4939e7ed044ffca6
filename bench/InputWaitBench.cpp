// SPDX-License-Identifier: MIT
// How long the MIDI input callback takes while the timer thread is busy with
// a flood of valid datagrams. Under JACK the callback runs on JACK's
// real-time thread: any wait there delays every client of the server.
//
// One engine holds two sessions connected to each other over 127.0.0.1
// (RTP-MIDI, with their virtual ports on the JACK server of the
// environment). A flood thread sends valid RTP-MIDI packets of 32 notes each
// to the data port of session A as fast as the socket takes them, so that
// every tick of A reads and decodes up to 256 of them and writes their notes
// to A's virtual output. Meanwhile a thread plays JACK's input thread: every
// 200 us it calls the input callback of session A with a note and times the
// call.
//   bench_inputwait [seconds]        (default 10)
#include <stdio.h>
#include <stdlib.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchUtil.h"
#include "engine/RTEngine.h"
#include "tests/bridge/BridgeSupport.h"
#include "tests/common/TestUtil.h"

namespace {

// One RTP-MIDI packet with 32 notes (long header, first delta time omitted,
// running status).
std::vector<uint8_t> FloodPacket(uint16_t sequence) {
  std::vector<uint8_t> p = {0x80,
                            0x61,
                            static_cast<uint8_t>(sequence >> 8),
                            static_cast<uint8_t>(sequence),
                            0,
                            0,
                            0,
                            0,
                            0x12,
                            0x34,
                            0x56,
                            0x78};
  std::vector<uint8_t> list = {0x90, 0x3C, 0x40};
  for (int i = 1; i < 32; i++) {
    list.push_back(0x00);  // delta time
    list.push_back(static_cast<uint8_t>(0x30 + i));
    list.push_back(0x40);
  }
  p.push_back(static_cast<uint8_t>(0x80 | (list.size() >> 8)));
  p.push_back(static_cast<uint8_t>(list.size()));
  p.insert(p.end(), list.begin(), list.end());
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 10.0;
  CRTEngine engine;
  const std::string suffix = std::to_string(getpid());
  if (!ConnectPairInEngine(engine, 0, 1, "WaitA" + suffix, "WaitB" + suffix, 0)) {
    printf("the two sessions did not open (is a JACK server running?)\n");
    return 1;
  }
  const uint16_t dataPortA = static_cast<uint16_t>(engine.Sessions[0].LocalPort + 1);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> datagrams{0};
  std::thread flood([&] {
    CUdpPeer sender;
    for (uint16_t sequence = 1; !stop; sequence++)
      if (sender.SendTo(dataPortA, FloodPacket(sequence))) datagrams++;
  });

  // JACK runs its clients' process threads with a real-time priority (10
  // for the server of bench.sh): so does the thread that plays it here.
  sched_param priority = {};
  priority.sched_priority = 10;
  const bool realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;

  std::vector<double> calls;
  calls.reserve(static_cast<size_t>(seconds * 5000) + 16);
  std::vector<unsigned char> note = {0x91, 0x40, 0x40};
  const double end = NowUs() + seconds * 1e6;
  double next = NowUs();
  while (NowUs() < end) {
    next += 200;
    SleepUntilUs(next);
    const double t0 = NowUs();
    RtMidiCallback(0.0, &note, &engine.Sessions[0]);
    calls.push_back(NowUs() - t0);
  }
  stop = true;
  flood.join();

  TStats s = Summarize(calls);
  printf("flood: %.0f datagrams/s of 32 notes into session A\n",
         static_cast<double>(datagrams.load()) / seconds);
  printf("input callback, %zu calls%s: %s\n", s.Count, realTime ? " (SCHED_FIFO 10)" : "",
         FormatStats(s, "us").c_str());
  printf("calls longer than 300 us: %zu\n",
         static_cast<size_t>(
             std::count_if(calls.begin(), calls.end(), [](double c) { return c > 300; })));
  engine.StopEngine();
  return 0;
}
