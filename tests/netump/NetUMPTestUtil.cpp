#include "tests/netump/NetUMPTestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "ump/UMPTranscode.h"

CAddrPeer::CAddrPeer(uint32_t ip) : LocalIP(ip) {
  Socket = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = 0;
  if (Socket < 0 || bind(Socket, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    throw std::runtime_error("CAddrPeer: bind failed");
  socklen_t length = sizeof(a);
  getsockname(Socket, reinterpret_cast<sockaddr*>(&a), &length);
  LocalPort = ntohs(a.sin_port);
}

CAddrPeer::~CAddrPeer() { close(Socket); }

void CAddrPeer::SendTo(uint16_t port, const TBytes& data, uint32_t ip) {
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  if (sendto(Socket, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) !=
      static_cast<ssize_t>(data.size()))
    throw std::runtime_error("CAddrPeer: sendto failed");
}

bool CAddrPeer::Receive(TBytes* data, int timeoutMs, uint16_t* fromPort) {
  if (!WaitReadable(Socket, timeoutMs)) return false;
  uint8_t buffer[65536];
  sockaddr_in a;
  socklen_t length = sizeof(a);
  ssize_t n = recvfrom(Socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&a), &length);
  if (n < 0) return false;
  data->assign(buffer, buffer + n);
  if (fromPort) *fromPort = ntohs(a.sin_port);
  return true;
}

void CAddrPeer::Drain() {
  TBytes d;
  while (Receive(&d, 0)) {
  }
}

bool WaitReadable(int socket, int timeoutMs) {
  pollfd p = {socket, POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN);
}

bool TickWhenReadable(CNetUMPHandler& handler) {
  bool arrived = WaitReadable(handler.Socket, 2000);
  handler.RunSession();
  return arrived;
}

void TCollector::Callback(void* context, unsigned int* ump) {
  TCollector* c = static_cast<TCollector*>(context);
  c->Umps.emplace_back(ump, ump + UMPSize[ump[0] >> 28]);
}

// ---------------------------------------------------------------------------

CUdpRelay::CUdpRelay(uint16_t portB) : PortA(0), PortB(portB), Tick(0) {}

void CUdpRelay::Handle(int direction, const TBytes& data) {
  const bool drop = Drop && Drop(direction, data);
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
  if (B.InitiateSession(0, 0, PortB, false) != 0 ||
      A.InitiateSession(kLoopback, Relay->SideA.Port(), PortA, true) != 0)
    throw std::runtime_error("CNetUMPPair: cannot open the handlers' ports");
}

void CNetUMPPair::Tick(long count) {
  for (long i = 0; i < count; i++) {
    A.RunSession();
    B.RunSession();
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

TBytes DatagramBytes(const unsigned int* words, unsigned int count) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(words);
  return TBytes(p, p + 4 * count);
}

int NewestSequence(const TBytes& d) {
  int newest = -1;
  size_t k = 4;
  while (k + 4 <= d.size()) {
    if (d[k] == 0xFF) newest = d[k + 2] << 8 | d[k + 3];
    k += 4 + 4 * static_cast<size_t>(d[k + 1]);
  }
  return newest;
}
