// SPDX-License-Identifier: MIT
// Where the desktop program's memory goes: resident size of an engine alone
// (no window) as sessions are enabled (each opens a virtual input and output,
// two JACK clients) and then connected to a peer engine on 127.0.0.1.
// Needs a running JACK server (JACK_DEFAULT_SERVER).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/RTEngine.h"
#include "netump/NetUMPHandler.h"
#include "tests/common/TestUtil.h"
#include "tests/endurance/EnduranceSupport.h"

namespace {
// "anon A kB, file F kB, shared memory S kB" from /proc/self/status.
std::string Breakdown() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return "";
  char line[256];
  long anon = 0, file = 0, shmem = 0;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, "RssAnon:", 8) == 0) anon = atol(line + 8);
    if (strncmp(line, "RssFile:", 8) == 0) file = atol(line + 8);
    if (strncmp(line, "RssShmem:", 9) == 0) shmem = atol(line + 9);
  }
  fclose(f);
  return "anonymous " + std::to_string(anon) + " kB, files " + std::to_string(file) +
         " kB, shared memory " + std::to_string(shmem) + " kB";
}
}  // namespace

int main() {
  printf("== memory of the engine alone (no window), resident size\n");
  printf("  %-40s %7ld kB\n", "before the engine", ResidentKb());
  CRTEngine engine, peer;
  printf("  %-40s %7ld kB\n", "two engines constructed", ResidentKb());
  uint16_t ports[MAX_SESSION_SLOTS], peerPorts[MAX_SESSION_SLOTS];
  long previous = ResidentKb();
  int enabled = 0;
  for (int k = 0; k < MAX_SESSION_SLOTS; k++) {
    ports[k] = FindFreeUdpPort(true, true);
    peerPorts[k] = FindFreeUdpPort(true, true);
    uint32_t mode = k < 8 ? 0 : 1;
    engine.AddSession(wxString::Format("Mem%d", k), "", ports[k], mode);
    engine.AddPeerEntry(wxString::Format("P%d", k), 0x7F000001, peerPorts[k], false);
    peer.AddSession(wxString::Format("Far%d", k), "", peerPorts[k], mode);
    peer.AddPeerEntry(wxString::Format("Q%d", k), 0x7F000001, ports[k], true);
    if (engine.EnableSession(k) == 0) enabled++;
    if (k == 0 || k == 3 || k == 15) {
      long now = ResidentKb();
      printf("  %-40s %7ld kB (%+ld kB; %d enabled)\n",
             (std::to_string(k + 1) + " session(s) enabled").c_str(), now, now - previous, enabled);
      if (k == 0) printf("    %s\n", Breakdown().c_str());
      previous = now;
    }
  }
  engine.StartEngine();
  peer.StartEngine();
  int connected = 0;
  for (int k = 0; k < MAX_SESSION_SLOTS; k++) {
    if (peer.ConnectSessionToPeer(k, k) == 0 && engine.ConnectSessionToPeer(k, k) == 0) connected++;
  }
  SleepMs(3000);
  long now = ResidentKb();
  printf("  %-40s %7ld kB (%+ld kB; %d pairs, both engines' handlers)\n", "16 sessions connected",
         now, now - previous, connected);
  printf("  %-40s %7ld kB\n", "peak", PeakResidentKb());
  printf("  resident now: %s\n", Breakdown().c_str());
  // A NetUMP handler's own storage: the history it answers Retransmit
  // Requests from, and the commands it holds behind a gap.
  const CNetUMPHandler* h = nullptr;
  printf("  %-40s %7zu B (transmit history %zu B, held behind a gap %zu B, ring %zu B)\n",
         "one NetUMP handler", sizeof(CNetUMPHandler),
         sizeof(h->History.Words) + sizeof(h->History.Entries), sizeof(h->Receive.Held),
         sizeof(h->TxQueue));
  engine.StopEngine();
  peer.StopEngine();
  return 0;
}
