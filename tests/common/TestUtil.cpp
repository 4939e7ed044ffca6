// SPDX-License-Identifier: MIT
#include "tests/common/TestUtil.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

// Gives tests a compact way to write and print packets, plain loopback sockets, child processes on
// pipes, bounded waits and a paced clock. Bytes and Hex are the two directions of the packet
// notation. Ports from FindFreeUdpPort were probed by a trial bind, so they are free only at that
// moment. A CChildProcess keeps output read beyond one line for the next ReadLine, and Stop, Kill
// and the destructor share one Reap that collects the child once. The waits and deadlines run on
// the monotonic clock or on poll and select timeouts, so a change of the wall clock does not
// disturb them.
TBytes Bytes(const char* text) {
  TBytes out;
  const char* p = text;
  while (*p) {
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '|') {
      p++;
    } else if (*p == '\'') {
      p++;
      while (*p && *p != '\'') out.push_back(static_cast<uint8_t>(*p++));
      // The loop above ends at a quote or at the end of the text; only the first is a complete
      // string.
      if (*p != '\'') throw std::invalid_argument("unterminated quote in byte vector");
      p++;
    } else {
      // An odd last digit pairs with the terminator, fails the digit check and throws, so p never
      // steps past the end. "0BAD" takes two passes and gives 0B and AD.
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

std::string Hex(const TBytes& bytes) {
  return Hex(bytes.data(), bytes.size());
}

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
  // Process 1000 starts at 20000 + 37000 % 30000 = 27000. The value is static, so successive calls
  // in one process move on through the range.
  static uint32_t next = 20000 + (static_cast<uint32_t>(getpid()) * 37u) % 30000u;
  for (int attempt = 0; attempt < 20000; attempt++) {
    uint16_t p = static_cast<uint16_t>(next);
    // With next at 20001 and even set, p becomes 20002 and the following search starts at 20004.
    if (even && (p & 1)) p++;
    // The next search starts past this port and its pair, whatever the
    // parity of the start: an even port bumped up from an odd start must not
    // hand out its own second port to the next caller.
    next = p + 2u;
    // Wrapping here keeps p at 60000 or below, so p + 1 fits in 16 bits.
    if (next > 60000) next = 20000;
    if (PortFree(p) && (!pair || PortFree(static_cast<uint16_t>(p + 1)))) return p;
  }
  throw std::runtime_error("no free UDP port");
}

bool WaitReadable(int socket, int timeoutMs) {
  pollfd p = {socket, POLLIN, 0};
  // An error or hang-up alone also makes poll return a positive count, hence the look at POLLIN.
  return poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN);
}

long ReportedReceiveBuffer(long asked) {
  long rmemMax = -1;
  FILE* f = fopen("/proc/sys/net/core/rmem_max", "r");
  if (f == nullptr) return -1;
  if (fscanf(f, "%ld", &rmemMax) != 1) rmemMax = -1;
  fclose(f);
  if (rmemMax < 0) return -1;
  // With rmem_max at 212992, asking for 1000000 gives 425984 and asking for 4096 gives 8192.
  return 2 * (asked < rmemMax ? asked : rmemMax);
}

CUdpPeer::CUdpPeer(uint16_t port, uint32_t ip) : LocalIP(ip) {
  Socket = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  if (Socket < 0 || bind(Socket, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    throw std::runtime_error("CUdpPeer: bind failed");
  // After a bind to port 0 only the system knows the number, so it is read back.
  socklen_t len = sizeof(a);
  getsockname(Socket, reinterpret_cast<sockaddr*>(&a), &len);
  LocalPort = ntohs(a.sin_port);
}

CUdpPeer::~CUdpPeer() {
  close(Socket);
}

bool CUdpPeer::SendTo(uint16_t port, const TBytes& data, uint32_t ip) {
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  return sendto(Socket, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
         static_cast<ssize_t>(data.size());
}

bool CUdpPeer::Receive(TBytes* data, int timeoutMs, uint16_t* fromPort) {
  if (!WaitReadable(Socket, timeoutMs)) return false;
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

CChildProcess::CChildProcess(const std::vector<std::string>& args, const std::string& errorFile) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the program started here; with a copy of its
  // own stdin's write end it would never see end of file. The copies made by dup2 do not carry the
  // flag.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  const int error = errorFile.empty()
                        ? -1
                        : open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Pid = fork();
  if (Pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (error >= 0) dup2(error, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and buffered output that the fork copied from the test.
    _exit(127);
  }
  // The child's ends must be closed here, or ReadLine would not see end of file when the child
  // exits.
  close(in[0]);
  close(out[1]);
  if (error >= 0) close(error);
  Stdin = in[1];
  Stdout = out[0];
  if (Pid < 0) {
    close(Stdin);
    close(Stdout);
    Stdin = Stdout = -1;
  }
}

CChildProcess::~CChildProcess() {
  Stop();
}

// The timeout covers the whole line, however many reads it takes. Text without a newline stays in
// Pending when "" is returned, and several lines from one read are handed out one per call.
std::string CChildProcess::ReadLine(int timeoutMs) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (Stdout >= 0) {
    size_t end = Pending.find('\n');
    if (end != std::string::npos) {
      std::string line = Pending.substr(0, end + 1);
      Pending.erase(0, end + 1);
      return line;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= timeoutMs) return "";
    pollfd p = {Stdout, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeoutMs - elapsed)) <= 0) continue;
    char buffer[256];
    ssize_t n = read(Stdout, buffer, sizeof(buffer));
    if (n <= 0) return "";
    Pending.append(buffer, static_cast<size_t>(n));
  }
  return "";
}

bool CChildProcess::WriteLine(const std::string& text) {
  if (Stdin < 0) return false;
  // A child that has gone must not end the test with SIGPIPE.
  static const bool ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignored;
  const std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(Stdin, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Clearing Pid makes a second call do nothing, so the destructor may follow Stop or Kill. 500
// looks 10 ms apart make the 5 s of grace.
void CChildProcess::Reap(int signal) {
  if (Pid <= 0) return;
  kill(Pid, signal);
  int status;
  for (int i = 0; i < 500; i++) {
    if (waitpid(Pid, &status, WNOHANG) == Pid) {
      Pid = -1;
      break;
    }
    usleep(10000);
  }
  if (Pid > 0) {
    kill(Pid, SIGKILL);
    waitpid(Pid, &status, 0);
    Pid = -1;
  }
  if (Stdin >= 0) close(Stdin);
  if (Stdout >= 0) close(Stdout);
  Stdin = Stdout = -1;
  Pending.clear();
}

void CChildProcess::Stop() {
  Reap(SIGTERM);
}
void CChildProcess::Kill() {
  Reap(SIGKILL);
}

bool SetImmutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The other attributes of the folder are written back as they were read.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  double end = NowMs() + timeoutMs;
  while (NowMs() < end) {
    if (condition()) return true;
    usleep(5000);
  }
  return condition();
}

bool DataAvail(int sock, uint32_t timeoutMs) {
  // FD_SET with a descriptor of FD_SETSIZE or more would write outside the set.
  if (sock < 0 || sock >= FD_SETSIZE) return false;
  fd_set readSet;
  FD_ZERO(&readSet);
  FD_SET(sock, &readSet);
  timeval timeout;
  timeout.tv_sec = 0;
  timeout.tv_usec = static_cast<suseconds_t>(timeoutMs) * 1000;
  int result = select(sock + 1, &readSet, nullptr, nullptr, &timeout);
  if (result <= 0) return false;
  return FD_ISSET(sock, &readSet) != 0;
}

static void AddNanoseconds(timespec* t, long ns) {
  t->tv_nsec += ns;
  while (t->tv_nsec >= 1000000000L) {
    t->tv_nsec -= 1000000000L;
    t->tv_sec++;
  }
}

static int64_t DiffNanoseconds(const timespec& a, const timespec& b) {
  return (static_cast<int64_t>(a.tv_sec) - b.tv_sec) * 1000000000LL + (a.tv_nsec - b.tv_nsec);
}

CTickClock::CTickClock(uint32_t periodNs) : PeriodNs(periodNs) {
  clock_gettime(CLOCK_MONOTONIC, &Next);
}

void CTickClock::WaitNextTick() {
  AddNanoseconds(&Next, PeriodNs);
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // With a 1 ms period, being 3 ms late keeps the grid and the sleep below returns at once until
  // it has caught up; 5 ms late restarts it.
  if (DiffNanoseconds(now, Next) > static_cast<int64_t>(PeriodNs) * MaxLateTicks) {
    // Stalled (debugger, overload, suspended machine): restart the grid from
    // now rather than running a burst of catch-up ticks.
    Next = now;
    return;
  }
  // The deadline is absolute, so sleeping again after a signal does not lengthen the tick.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &Next, nullptr) == EINTR) {
  }
}
