// SPDX-License-Identifier: MIT
#include "tests/endurance/EnduranceSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>

#include "engine/RTEngine.h"
#include "platform/Transport.h"

// Supplies the endurance tests with connected sessions, a UDP relay that loses packets at a chosen
// rate, memory readings and timed waits. The relay stands between two ends, A in front and B
// behind: its thread learns A's address from A's packets, passes them to B's ports and sends B's
// replies back. That thread starts once all sockets are bound and must have ended before they are
// closed.
int AddConnectedSession(CRTEngine& e, const std::string& name, uint16_t localPort,
                        uint16_t peerPort, uint32_t mode, bool initiator) {
  wxString session = wxString::FromUTF8(name.c_str());
  if (e.AddSession(session, "", localPort, mode) != 0) return -1;
  int slot = e.GetSessionIndexFromName(session);
  int peer = -1;
  // AddPeerEntry returns a status and not a slot, so the first free one is noted beforehand and
  // taken to be the one the entry fills.
  for (int i = 0; i < MAX_DIRECTORY_SLOTS; i++) {
    if (!e.Directory[i].InUse) {
      peer = i;
      break;
    }
  }
  if (slot < 0 || peer < 0) return -1;
  if (e.AddPeerEntry("peer of " + session, 0x7F000001, peerPort, !initiator) != 0) return -1;
  int result =
      e.ConnectSessionToPeer(static_cast<unsigned int>(slot), static_cast<unsigned int>(peer));
  // Shifted so that a negative engine code stays apart from the -1 above: -1 becomes -3.
  if (result != 0) return -2 + result;
  return slot;
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------

// The relay forwards from one thread of ordinary priority while the engines'
// timer threads run at real-time priority: under a sanitizer on two cores it
// can fall behind for a while. Buffers as large as the host allows (4 MB
// here) keep that a delay instead of loss.
static const int RelayReceiveBufferBytes = 4 << 20;

static int BoundSocket(uint16_t port) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  (void)SetReceiveBufferBytes(s, RelayReceiveBufferBytes);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(s);
    return -1;
  }
  return s;
}

CLossyRelay::CLossyRelay(uint16_t frontPort, uint16_t backPort, int channels, uint32_t seed)
    : Channels(static_cast<size_t>(channels)), Seed(seed) {
  // The relay's own ports towards B are consecutive too, as a peer's control
  // and data ports are: B takes data-port commands only from the port after
  // the control port it was invited from.
  const uint16_t backBase = FindFreeUdpPort(true, true);
  for (int k = 0; k < channels; k++) {
    TChannel& c = Channels[static_cast<size_t>(k)];
    c.Front = BoundSocket(static_cast<uint16_t>(frontPort + k));
    c.Back = BoundSocket(static_cast<uint16_t>(backBase + k));
    c.BackPort = static_cast<uint16_t>(backPort + k);
    // Unless all sockets are bound the thread is not started; the destructor then has nothing to
    // join and closes what was opened.
    if (c.Front < 0 || c.Back < 0) return;
  }
  Running = true;
  Thread = std::thread([this] { Run(); });
}

CLossyRelay::~CLossyRelay() {
  // The thread uses the sockets until it sees Stop, so it is joined before they are closed.
  Stop = true;
  if (Thread.joinable()) Thread.join();
  for (TChannel& c : Channels) {
    if (c.Front >= 0) close(c.Front);
    if (c.Back >= 0) close(c.Back);
  }
}

void CLossyRelay::Run() {
  // The same seed repeats the same series of draws; which packet meets which draw still depends on
  // the order of arrival.
  std::mt19937 random(Seed);
  std::uniform_int_distribution<uint32_t> draw(0, 999999);
  std::vector<pollfd> fds;
  // Channel k takes entries 2k and 2k+1, which the loop below undoes: entry 5 is the back socket
  // of channel 2.
  for (TChannel& c : Channels) {
    fds.push_back({c.Front, POLLIN, 0});
    fds.push_back({c.Back, POLLIN, 0});
  }
  uint8_t buffer[2048];
  while (!Stop) {
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (size_t i = 0; i < fds.size(); i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      TChannel& c = Channels[i / 2];
      bool fromA = (i % 2) == 0;
      // Everything the socket holds, in the order it arrived.
      for (;;) {
        sockaddr_in from;
        socklen_t fromLength = sizeof(from);
        ssize_t n = recvfrom(fds[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) break;
        sockaddr_in to;
        memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        if (fromA) {
          // Kept in network byte order, as received, and renewed by each packet from A, so replies
          // follow A if its port changes.
          c.AAddress = from.sin_addr.s_addr;
          c.APort = from.sin_port;
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          to.sin_port = htons(c.BackPort);
        } else {
          if (c.APort == 0) continue;  // A has not spoken yet
          to.sin_addr.s_addr = c.AAddress;
          to.sin_port = c.APort;
        }
        // Draws run from 0 to 999999, so a rate of 0 drops nothing, 50000 about one in twenty and
        // 1000000 everything.
        if (draw(random) < DropPerMillion.load(std::memory_order_relaxed)) {
          Dropped++;
          continue;
        }
        // Sent from the channel's opposite socket, so an answer to the sender's port reaches the
        // relay again.
        int out = fromA ? c.Back : c.Front;
        sendto(out, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to));
        Forwarded++;
      }
    }
  }
}

uint64_t CLossyRelay::OverflowDrops() const {
  uint64_t drops = 0;
  for (const TChannel& c : Channels)
    for (int s : {c.Front, c.Back}) {
      // The kernel's own count of packets dropped at the socket, such as for a full buffer. The
      // relay never received these, so Dropped does not include them.
      uint32_t info[SK_MEMINFO_VARS] = {};
      socklen_t length = sizeof(info);
      if (s >= 0 && getsockopt(s, SOL_SOCKET, SO_MEMINFO, info, &length) == 0)
        drops += info[SK_MEMINFO_DROPS];
    }
  return drops;
}

// ---------------------------------------------------------------------------

static long StatusField(pid_t pid, const char* field) {
  char path[64];
  if (pid == 0)
    snprintf(path, sizeof(path), "/proc/self/status");
  else
    snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  size_t n = strlen(field);
  while (fgets(line, sizeof(line), f) != nullptr) {
    // The colon keeps a longer name with the same beginning from matching. In "VmRSS:  1234 kB"
    // atol skips the blanks and stops at the unit, giving 1234.
    if (strncmp(line, field, n) == 0 && line[n] == ':') value = atol(line + n + 1);
  }
  fclose(f);
  return value;
}

long ResidentKb() {
  return StatusField(0, "VmRSS");
}
long PeakResidentKb(pid_t pid) {
  // The highest resident size so far, where VmRSS is the present one.
  return StatusField(pid, "VmHWM");
}

bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

bool WaitFor(const std::function<bool()>& condition, double timeoutMs) {
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (true) {
    // Tested before the clock, so even a timeout of 0 gives the condition one chance.
    if (condition()) return true;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 10.9 s to 12.1 s is 2000 - 800 = 1200 ms.
    double elapsed = (now.tv_sec - start.tv_sec) * 1000.0 + (now.tv_nsec - start.tv_nsec) / 1e6;
    if (elapsed >= timeoutMs) return false;
    usleep(20000);
  }
}

void SleepMs(double ms) {
  timespec t;
  t.tv_sec = static_cast<time_t>(ms / 1000);
  t.tv_nsec = static_cast<long>((ms - static_cast<double>(t.tv_sec) * 1000) * 1e6);
  // A signal ends nanosleep early with the remaining time written back to t, so the loop sleeps
  // just the rest.
  while (nanosleep(&t, &t) != 0) {
  }
}
