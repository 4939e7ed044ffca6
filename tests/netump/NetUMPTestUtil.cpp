// SPDX-License-Identifier: MIT
#include "tests/netump/NetUMPTestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "ump/UMPTranscode.h"

// The clock moves 1 ms before the session runs, so the session already sees the new time. The cast
// holds because Context is a TManualClock whenever Function is TManualClock::Read; with another
// clock, time is left alone.
void RunTick(CNetUMPHandler& handler) {
  if (handler.Clock.Function == TManualClock::Read)
    static_cast<TManualClock*>(handler.Clock.Context)->AdvanceMs(1);
  handler.RunSession();
}

bool TickWhenReadable(CNetUMPHandler& handler) {
  // The session runs even when the 2000 ms pass with nothing to read; only the return value tells
  // the two cases apart.
  bool arrived = WaitReadable(handler.Socket, 2000);
  RunTick(handler);
  return arrived;
}

void TCollector::Callback(void* context, unsigned int* ump) {
  TCollector* c = static_cast<TCollector*>(context);
  // The top four bits of the first word are the message type, which selects how many words to
  // copy: 0xF0010101 gives type 15, a Stream message of four words.
  c->Umps.emplace_back(ump, ump + UMPSize[ump[0] >> 28]);
}

// ---------------------------------------------------------------------------

CUdpRelay::CUdpRelay(uint16_t portB) : PortA(0), PortB(portB), Tick(0) {}

void CUdpRelay::Handle(int direction, const TBytes& data) {
  const bool drop = Drop && Drop(direction, data);
  // Logged before the drop is acted on, so Find also returns datagrams that were never forwarded.
  Log.push_back({direction, data, drop, Tick});
  if (drop) return;
  if (direction == AtoB)
    SideB.SendTo(PortB, data);
  else if (PortA != 0)
    SideA.SendTo(PortA, data);
}

int CUdpRelay::Pump() {
  int count = 0;
  TBytes data;
  uint16_t from = 0;
  while (SideA.Receive(&data, 0, &from)) {
    // A's port is learned from its latest datagram. Until one arrives PortA is 0, and what B sends
    // is logged but goes nowhere. Draining SideA first lets B's datagrams use the port learned in
    // the same call.
    PortA = from;
    Handle(AtoB, data);
    count++;
  }
  while (SideB.Receive(&data, 0, &from)) {
    Handle(BtoA, data);
    count++;
  }
  return count;
}

int CUdpRelay::PumpWait(int timeoutMs) {
  pollfd p[2] = {{SideA.Socket, POLLIN, 0}, {SideB.Socket, POLLIN, 0}};
  poll(p, 2, timeoutMs);
  return Pump();
}

std::vector<CUdpRelay::TEntry> CUdpRelay::Find(int direction, const TBytes& prefix,
                                               long fromTick) const {
  std::vector<TEntry> found;
  for (const TEntry& e : Log) {
    // The size check keeps std::equal from reading past the end of a datagram shorter than the
    // prefix.
    if (e.Direction != direction || e.Tick < fromTick || e.Data.size() < prefix.size()) continue;
    if (std::equal(prefix.begin(), prefix.end(), e.Data.begin())) found.push_back(e);
  }
  return found;
}

// ---------------------------------------------------------------------------

CNetUMPPair::CNetUMPPair()
    : A(TCollector::Callback, &RxA), B(TCollector::Callback, &RxB), Ticks(0) {
  PortA = FindFreeUdpPort(false);
  PortB = FindFreeUdpPort(false);
  Relay.reset(new CUdpRelay(PortB));
  A.SetClock(TManualClock::Read, &ClockA);
  B.SetClock(TManualClock::Read, &ClockB);
  if (B.InitiateSession(0, 0, PortB, false) != 0 ||
      A.InitiateSession(kLoopback, Relay->SideA.Port(), PortA, true) != 0)
    throw std::runtime_error("CNetUMPPair: cannot open the handlers' ports");
}

CNetUMPPair::~CNetUMPPair() {
  A.CloseSockets();
  B.CloseSockets();
}

void CNetUMPPair::Tick(long count) {
  for (long i = 0; i < count; i++) {
    {
      // Held while both sessions run and released before the relay pumps, so another thread taking
      // RunLock gets in between ticks, never between A and B.
      std::lock_guard<std::mutex> runs(RunLock);
      RunTick(A);
      RunTick(B);
    }
    // Set before pumping, so log entries carry the number of the tick whose sessions just ran,
    // counting from 1.
    Relay->Tick = ++Ticks;
    Relay->Pump();
  }
}

bool CNetUMPPair::TickUntil(const std::function<bool()>& done, int maxTicks) {
  for (int i = 0; i < maxTicks; i++) {
    if (done()) return true;
    pollfd p[4] = {{A.Socket, POLLIN, 0},
                   {B.Socket, POLLIN, 0},
                   {Relay->SideA.Socket, POLLIN, 0},
                   {Relay->SideB.Socket, POLLIN, 0}};
    // Gives real sockets up to 2 ms to deliver, while the manual clocks still advance just 1 ms a
    // tick.
    poll(p, 4, 2);
    Tick();
  }
  return done();
}

bool CNetUMPPair::BothConnected() {
  return A.GetSessionStatus() == 3 && B.GetSessionStatus() == 3;
}

bool CNetUMPPair::Connect() {
  return TickUntil([this] { return BothConnected(); });
}

uint64_t Us(uint64_t ms) {
  return ms * 1000;
}

TBytes DatagramBytes(const unsigned int* words, unsigned int count) {
  // Bytes are taken in memory order without swapping, unlike AppendWords, which writes the high
  // byte first.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(words);
  return TBytes(p, p + 4 * count);
}

std::vector<std::pair<int, int>> UMPDataCommands(const TBytes& d) {
  std::vector<std::pair<int, int>> found;
  // Starts after the four-byte signature. The second header byte counts payload words: FF 01 00 05
  // at offset 4 yields {5, 1} and moves k to 12.
  for (size_t k = 4; k + 4 <= d.size(); k += 4 + 4 * static_cast<size_t>(d[k + 1]))
    found.push_back({d[k + 2] << 8 | d[k + 3], d[k + 1]});
  return found;
}

int NewestSequence(const TBytes& d) {
  int newest = -1;
  size_t k = 4;
  while (k + 4 <= d.size()) {
    // The last match by position wins, so a wrap from 65535 to 0 needs no care; -1 means none was
    // found.
    if (d[k] == 0xFF) newest = d[k + 2] << 8 | d[k + 3];
    k += 4 + 4 * static_cast<size_t>(d[k + 1]);
  }
  return newest;
}

void AppendWords(TBytes* b, const std::vector<uint32_t>& words) {
  for (uint32_t w : words) {
    b->push_back(static_cast<uint8_t>(w >> 24));
    b->push_back(static_cast<uint8_t>(w >> 16));
    b->push_back(static_cast<uint8_t>(w >> 8));
    b->push_back(static_cast<uint8_t>(w));
  }
}

TBytes OneUMPCommand(uint16_t sequence, uint32_t ump) {
  // The 01 declares one payload word, matching the single word appended below.
  TBytes d = Bytes("'MIDI' FF 01");
  d.push_back(static_cast<uint8_t>(sequence >> 8));
  d.push_back(static_cast<uint8_t>(sequence));
  AppendWords(&d, {ump});
  return d;
}

// Sets the connected state directly, with no handshake and no port opened.
void ConnectWithoutSocket(CNetUMPHandler* handler, uint16_t peerPort) {
  handler->SessionState = CNetUMPHandler::Connected;
  handler->PeerIP = kLoopback;
  handler->PeerPort = peerPort;
}
