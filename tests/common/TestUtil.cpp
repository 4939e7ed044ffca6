#include "tests/common/TestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

TBytes Bytes(const char* text) {
  TBytes out;
  const char* p = text;
  while (*p) {
    if (*p == ' ' || *p == '\t' || *p == '\n') {
      p++;
    } else if (*p == '\'') {
      p++;
      while (*p && *p != '\'') out.push_back(static_cast<uint8_t>(*p++));
      if (*p != '\'') throw std::invalid_argument("unterminated quote in byte vector");
      p++;
    } else {
      char digits[3] = {p[0], p[1], 0};
      if (!isxdigit(static_cast<unsigned char>(digits[0])) ||
          !isxdigit(static_cast<unsigned char>(digits[1])))
        throw std::invalid_argument(std::string("bad hex in byte vector at: ") + p);
      out.push_back(static_cast<uint8_t>(strtoul(digits, nullptr, 16)));
      p += 2;
    }
  }
  return out;
}

std::string Hex(const uint8_t* data, size_t length) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < length; i++) {
    snprintf(buf, sizeof(buf), i ? " %02X" : "%02X", data[i]);
    s += buf;
  }
  return s;
}

std::string Hex(const TBytes& bytes) { return Hex(bytes.data(), bytes.size()); }

static bool PortFree(uint16_t port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(s);
  return ok;
}

uint16_t FindFreeUdpPort(bool pair, bool even) {
  static uint32_t next = 20000 + (static_cast<uint32_t>(getpid()) * 37u) % 30000u;
  for (int attempt = 0; attempt < 20000; attempt++) {
    uint16_t p = static_cast<uint16_t>(next);
    next += 2;
    if (next > 60000) next = 20000;
    if (even && (p & 1)) p++;
    if (PortFree(p) && (!pair || PortFree(static_cast<uint16_t>(p + 1)))) return p;
  }
  throw std::runtime_error("no free UDP port");
}

CUdpPeer::CUdpPeer(uint16_t port) {
  Socket = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(Socket, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    throw std::runtime_error("CUdpPeer: bind failed");
  socklen_t len = sizeof(a);
  getsockname(Socket, reinterpret_cast<sockaddr*>(&a), &len);
  LocalPort = ntohs(a.sin_port);
}

CUdpPeer::~CUdpPeer() { close(Socket); }

bool CUdpPeer::SendTo(uint16_t port, const TBytes& data) {
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return sendto(Socket, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
         static_cast<ssize_t>(data.size());
}

bool CUdpPeer::Receive(TBytes* data, int timeoutMs, uint16_t* fromPort) {
  pollfd p = {Socket, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  uint8_t buf[65536];
  sockaddr_in a;
  socklen_t len = sizeof(a);
  ssize_t n = recvfrom(Socket, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&a), &len);
  if (n < 0) return false;
  data->assign(buf, buf + n);
  if (fromPort) *fromPort = ntohs(a.sin_port);
  return true;
}

void CUdpPeer::Drain() {
  TBytes d;
  while (Receive(&d, 0)) {
  }
}

double NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}
