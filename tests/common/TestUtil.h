// SPDX-License-Identifier: MIT
// Helpers shared by the tests: wire-format byte vectors and loopback UDP.
#ifndef ORV_TESTUTIL_H
#define ORV_TESTUTIL_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

typedef std::vector<uint8_t> TBytes;

// Turns a wire-format description into bytes. Groups of hex digits (any even
// count, so "00000002" is four bytes) and quoted ASCII ('IN', 'Session')
// separated by blanks: Bytes("FF FF 'IN' 00000002"). A '|' separates like a
// blank, to mark where one part of a packet ends: "E0 04 00 90 3C 64 | 80 0000".
TBytes Bytes(const char* text);

// "FF FF 49 4E ..." for failure messages.
std::string Hex(const uint8_t* data, size_t length);
std::string Hex(const TBytes& bytes);

// Returns a port p such that p and p + 1 (when pair) are free for UDP on all
// interfaces right now; even when even is set. Ports come from a range that
// differs per process to keep parallel test runs apart.
uint16_t FindFreeUdpPort(bool pair = true, bool even = false);

// IPv4 loopback addresses in host byte order.
const uint32_t kLoopback = 0x7F000001;   // 127.0.0.1
const uint32_t kLoopback2 = 0x7F000002;  // 127.0.0.2, a second "host"

// true when socket has a datagram waiting within timeoutMs.
bool WaitReadable(int socket, int timeoutMs = 2000);

// What SO_RCVBUF reports for a socket that asked for a receive buffer of
// asked bytes: Linux grants at most net.core.rmem_max and reports twice what
// it granted. -1 when rmem_max cannot be read.
long ReportedReceiveBuffer(long asked);

// A plain UDP socket on a loopback address standing in for the other side.
class CUdpPeer {
 public:
  // port 0: the system picks; ip in host byte order.
  explicit CUdpPeer(uint16_t port = 0, uint32_t ip = kLoopback);
  ~CUdpPeer();
  CUdpPeer(const CUdpPeer&) = delete;
  CUdpPeer& operator=(const CUdpPeer&) = delete;

  uint16_t Port() const { return LocalPort; }
  uint32_t IP() const { return LocalIP; }
  bool SendTo(uint16_t port, const TBytes& data, uint32_t ip = kLoopback);
  // Waits up to timeoutMs for one datagram; false on timeout. fromPort gets
  // the sender's port when not null.
  bool Receive(TBytes* data, int timeoutMs, uint16_t* fromPort = nullptr);
  // Drops every datagram already waiting.
  void Drain();

  int Socket;

 private:
  uint32_t LocalIP;
  uint16_t LocalPort;
};

// A child process with a pipe on its stdin and its stdout. Its standard
// error is the test's, or the file errorFile (created or emptied) when given.
class CChildProcess {
 public:
  explicit CChildProcess(const std::vector<std::string>& args, const std::string& errorFile = "");
  ~CChildProcess();  // Stop()
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  // One line of the child's output ("" at end of file or after timeoutMs).
  std::string ReadLine(int timeoutMs);
  // Writes text and a newline to the child's standard input. false when the
  // child no longer reads it.
  bool WriteLine(const std::string& text);
  // SIGTERM, then waits for the child (SIGKILL after 5 s).
  void Stop();
  // SIGKILL and wait: the child vanishes without closing anything itself.
  void Kill();
  pid_t Pid = -1;

 private:
  void Reap(int signal);
  int Stdin = -1;
  int Stdout = -1;
  std::string Pending;
};

// Milliseconds on a monotonic clock.
double NowMs();

// true when socket is readable within timeoutMs (below 1000). Timeout 0 is a
// pure poll and never blocks. false at once for -1 or a select failure.
bool DataAvail(int socket, uint32_t timeoutMs);

// Paces a periodic loop against absolute deadlines on CLOCK_MONOTONIC so that
// the period does not drift by the loop's own run time. After a stall of more
// than MaxLateTicks periods it resynchronises to now instead of bursting.
// (The engine's timer thread was paced so every millisecond before it waited
// for its sessions' work; bench_tick still measures it as that design's floor.)
class CTickClock {
 public:
  explicit CTickClock(uint32_t periodNs = 1000000);
  // Sleeps until the next deadline (returns at once when already late).
  void WaitNextTick();

  static const int MaxLateTicks = 4;

 private:
  timespec Next;
  uint32_t PeriodNs;
};

// Polls condition every 5 ms until it holds (true) or timeoutMs passed
// (false, after a last look).
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);

// Sets or clears the immutable attribute of a folder (chattr +i): with it
// set, not even root can create, rename or remove entries in it. False when
// the file system or the process cannot do it.
bool SetImmutable(const std::string& path, bool on);

#endif
