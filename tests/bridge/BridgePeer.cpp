// SPDX-License-Identifier: MIT
// A second bridge process for the cross-process tests: one session, enabled
// and connected to a peer on 127.0.0.1, until stdin closes or SIGTERM.
//   bridge_peer MODE NAME LOCALPORT PEERPORT PASSIVE [ADDRESS]
// ADDRESS (dotted, default 127.0.0.1): the peer's address, and for a
// listener (PASSIVE 1) the one host it admits; 0.0.0.0: anyone.
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "engine/RTEngine.h"
#include "platform/Platform.h"

static std::atomic<bool> gStop{false};
static void OnSignal(int) {
  gStop = true;
}

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    fprintf(stderr, "usage: bridge_peer MODE NAME LOCALPORT PEERPORT PASSIVE [ADDRESS]\n");
    return 2;
  }
  in_addr address;
  address.s_addr = htonl(0x7F000001);
  if (argc == 7 && inet_pton(AF_INET, argv[6], &address) != 1) {
    fprintf(stderr, "bridge_peer: bad address\n");
    return 2;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  CRTEngine* engine = new CRTEngine();
  uint32_t mode = static_cast<uint32_t>(atoi(argv[1]));
  if (engine->AddSession(wxString::FromUTF8(argv[2]), "", static_cast<uint32_t>(atoi(argv[3])),
                         mode) != 0 ||
      engine->AddPeerEntry("peer", ntohl(address.s_addr), static_cast<uint32_t>(atoi(argv[4])),
                           atoi(argv[5]) != 0) != 0) {
    fprintf(stderr, "bridge_peer: bad arguments\n");
    return 2;
  }
  int enabled = engine->EnableSession(0);
  int connected = engine->ConnectSessionToPeer(0, 0);
  engine->StartEngine();
  printf("ready %d %d\n", enabled, connected);
  fflush(stdout);
  // Stop when the parent closes our stdin or sends SIGTERM.
  while (!gStop) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(0, &set);
    timeval tv = {0, 50000};
    if (select(1, &set, nullptr, nullptr, &tv) > 0) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
  }
  engine->StopEngine();
  delete engine;
  return 0;
}
