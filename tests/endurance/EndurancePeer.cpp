// SPDX-License-Identifier: MIT
// The far side of the fault tests: a bridge engine with one session per
// argument, connected to 127.0.0.1, sending every test message it receives
// back (no virtual ports needed). Runs until SIGTERM or until its stdin
// closes; the tests also kill it outright to make the peer vanish.
//   endurance_peer MODE LOCALPORT:PEERPORT:INITIATOR ...
// Prints "ready S0 S1 ..." with each session's slot (negative: failed); a
// line "status" on stdin is answered with "status C0 C1 ...", each session's
// status code (3 open).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/RTEngine.h"
#include "tests/endurance/EnduranceSupport.h"
#include "tests/endurance/MidiTap.h"

static std::atomic<bool> gStop{false};
static void OnSignal(int) {
  gStop = true;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: endurance_peer MODE LOCALPORT:PEERPORT:INITIATOR ...\n");
    return 2;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  // A peer that comes back is a new process: it must draw a new token and
  // SSRC, as a restarted device would.
  srand(static_cast<unsigned int>(getpid()) ^ static_cast<unsigned int>(time(nullptr)));

  CRTEngine* engine = new CRTEngine();
  uint32_t mode = static_cast<uint32_t>(atoi(argv[1]));
  std::vector<std::unique_ptr<CMidiTap>> taps;
  std::string line = "ready";
  for (int i = 2; i < argc; i++) {
    unsigned int local = 0, peer = 0, initiator = 0;
    if (sscanf(argv[i], "%u:%u:%u", &local, &peer, &initiator) != 3) return 2;
    std::string name = "peer" + std::to_string(i - 2);
    int slot = AddConnectedSession(*engine, name, static_cast<uint16_t>(local),
                                   static_cast<uint16_t>(peer), mode, initiator != 0);
    line += " " + std::to_string(slot);
    if (slot < 0) continue;
    taps.emplace_back(new CMidiTap(*engine, slot));
    taps.back()->Echo = true;
    taps.back()->Attach();
  }
  engine->StartEngine();
  printf("%s\n", line.c_str());
  fflush(stdout);

  std::vector<TTapRecord> sink;
  std::string command;
  while (!gStop) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(0, &set);
    timeval tv = {0, 50000};
    if (select(1, &set, nullptr, nullptr, &tv) > 0) {
      char c;
      if (read(0, &c, 1) <= 0) break;
      if (c == '\n' && command == "status") {
        std::string status = "status";
        for (auto& tap : taps) status += " " + std::to_string(tap->Status());
        printf("%s\n", status.c_str());
        fflush(stdout);
      }
      if (c == '\n')
        command.clear();
      else if (command.size() < 64)
        command += c;
    }
    for (auto& tap : taps) {
      sink.clear();
      tap->Drain(&sink);
    }
  }
  engine->StopEngine();
  taps.clear();
  delete engine;
  return 0;
}
