// SPDX-License-Identifier: MIT
// Helpers for the NetUMP tests: plain peers on any loopback address, a relay
// that forwards datagrams between two handlers and drops chosen ones, and a
// pair of handlers driven tick by tick through that relay. A tick is 1 ms of
// a handler's manual clock (TManualClock, given with SetClock) and one run.
#ifndef ORV_NETUMPTESTUTIL_H
#define ORV_NETUMPTESTUTIL_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "netump/NetUMPHandler.h"
#include "tests/common/TestUtil.h"

// A UDP socket bound to ip (host byte order) on a port the system picks.
class CAddrPeer : public CUdpPeer {
 public:
  explicit CAddrPeer(uint32_t ip = kLoopback) : CUdpPeer(0, ip) {}
};

// One tick: the handler's manual clock, when SetClock gave it one, moves on
// 1 ms, then the handler runs.
void RunTick(CNetUMPHandler& handler);
// Waits (up to 2 s) for a datagram on the handler's socket, then runs one tick.
// false when nothing arrived (the tick still runs).
bool TickWhenReadable(CNetUMPHandler& handler);

// Received UMPs, one vector of words (UMPSize of them) per callback.
struct TCollector {
  std::vector<std::vector<uint32_t>> Umps;
  static void Callback(void* context, unsigned int* ump);
};

// Relays datagrams between handler A, which sends to SideA, and handler B on
// 127.0.0.1:PortB, which sees SideB as its peer. Single-threaded: the test
// calls Pump between ticks.
class CUdpRelay {
 public:
  enum { AtoB = 0, BtoA = 1 };
  struct TEntry {
    int Direction;
    TBytes Data;
    bool Dropped;
    long Tick;
  };

  explicit CUdpRelay(uint16_t portB);
  // Forwards (or drops) every datagram waiting now; returns how many.
  int Pump();
  // Waits up to timeoutMs for a datagram, then pumps.
  int PumpWait(int timeoutMs);
  // Entries in one direction whose bytes start with the given prefix.
  std::vector<TEntry> Find(int direction, const TBytes& prefix, long fromTick = 0) const;

  CAddrPeer SideA, SideB;
  uint16_t PortA, PortB;
  std::function<bool(int direction, const TBytes& data)> Drop;
  std::vector<TEntry> Log;
  long Tick;

 private:
  void Handle(int direction, const TBytes& data);
};

// An initiator A and a listener B on 127.0.0.1, talking through a relay, each
// on a manual clock of its own.
class CNetUMPPair {
 public:
  CNetUMPPair();
  // The test is over: the handlers close without waiting for BYE Replies.
  ~CNetUMPPair();
  // One tick of both handlers (both clocks move 1 ms), then the relay
  // forwards what they sent.
  void Tick(long count = 1);
  // Ticks until done() holds, at most maxTicks, letting datagrams in flight
  // arrive between ticks (up to 2 ms per tick).
  bool TickUntil(const std::function<bool()>& done, int maxTicks = 50);
  bool BothConnected();
  // Ticks until both are connected; the last tick is the one in which A
  // took the Invitation Accepted.
  bool Connect();

  CNetUMPHandler A, B;
  // Held by Tick around the runs of A and B: a test thread that queues into
  // a handler takes it, as the engine's timer thread holds the session's
  // lock when it queues MIDI.
  std::mutex RunLock;
  TManualClock ClockA, ClockB;
  TCollector RxA, RxB;
  uint16_t PortA, PortB;
  std::unique_ptr<CUdpRelay> Relay;
  long Ticks;
};

// Microseconds of a number of milliseconds on the handlers' clocks.
uint64_t Us(uint64_t ms);
// The datagram words GenerateUMPCommand produced, as bytes on the wire.
TBytes DatagramBytes(const unsigned int* words, unsigned int count);
// Words appended to b in network byte order.
void AppendWords(TBytes* b, const std::vector<uint32_t>& words);
// A datagram of one UMP Data command numbered sequence, carrying one
// one-word UMP.
TBytes OneUMPCommand(uint16_t sequence, uint32_t ump);
// Puts a handler without a socket into an open session with
// 127.0.0.1:peerPort, as if that peer had accepted its Invitation.
void ConnectWithoutSocket(CNetUMPHandler* handler, uint16_t peerPort);
// Sequence number of the last UMP Data command in a datagram, -1 when none.
int NewestSequence(const TBytes& datagram);
// Sequence numbers and lengths (payload words) of the UMP Data commands in a
// datagram, in their order.
std::vector<std::pair<int, int>> UMPDataCommands(const TBytes& datagram);

#endif
