// SPDX-License-Identifier: MIT
// Idle cost: CPU share of the engine's timer thread with 0, 1, 4 and 16
// connected sessions (peers in a second engine on 127.0.0.1, no MIDI), over
// a window of N seconds each (default 10), for RTP-MIDI and for NetUMP.
// The thread's CPU time is read from its POSIX CPU clock
// (pthread_getcpuclockid), the counter behind getrusage(RUSAGE_THREAD), which
// only reports on the calling thread. Beside it, the thread's wake-ups per
// second: the change of its voluntary and involuntary context switches in
// /proc/self/task/<tid>/status (the thread is found by its name, "orv-timer").
// Then what one tick's socket polling costs with different system calls: what
// the previous design, which polled every socket every millisecond, spent.
//   bench_idle [seconds] [windows]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/common/TestUtil.h"
#include "tests/endurance/EnduranceSupport.h"
#include "tests/endurance/MidiTap.h"

namespace {

double ThreadCpuMs(pthread_t thread) {
  clockid_t id;
  if (pthread_getcpuclockid(thread, &id) != 0) return -1;
  timespec t;
  if (clock_gettime(id, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Thread ids of this process's threads named name (/proc/self/task/*/comm).
std::vector<int> ThreadsNamed(const char* name) {
  std::vector<int> tids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (dirent* e = readdir(dir)) {
    int tid = atoi(e->d_name);
    if (tid <= 0) continue;
    std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char comm[32] = "";
    if (fgets(comm, sizeof(comm), f) != nullptr) {
      comm[strcspn(comm, "\n")] = 0;
      if (strcmp(comm, name) == 0) tids.push_back(tid);
    }
    fclose(f);
  }
  closedir(dir);
  return tids;
}

// Starts engine and returns the id of its timer thread: the "orv-timer"
// thread that was not there before (the thread names itself once running,
// so this waits up to a second for it); 0 when none is found.
int StartAndFindTimer(CRTEngine& engine) {
  std::vector<int> before = ThreadsNamed("orv-timer");
  engine.StartEngine();
  for (int i = 0; i < 100; i++) {
    for (int tid : ThreadsNamed("orv-timer"))
      if (std::find(before.begin(), before.end(), tid) == before.end()) return tid;
    SystemSleepMillis(10);
  }
  return 0;
}

// Voluntary plus involuntary context switches of thread tid so far, -1 when
// it cannot be read.
long ContextSwitches(int tid) {
  if (tid <= 0) return -1;
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  long total = 0;
  int found = 0;
  char line[256];
  while (fgets(line, sizeof(line), f) != nullptr) {
    long n = 0;
    if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
        sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1) {
      total += n;
      found++;
    }
  }
  fclose(f);
  return found == 2 ? total : -1;
}

struct TTimerCost {
  double Share;    // percent of one core
  double Wakeups;  // per second; -1 when the thread's switches could not be read
};

// CPU share (percent of one core) and wake-ups per second of engine's timer
// thread (id tid) over seconds.
TTimerCost TimerCost(CRTEngine& engine, int tid, int seconds) {
  if (engine.TimerThread == nullptr) return {-1, -1};
  double cpu0 = ThreadCpuMs(engine.TimerThread->Thread);
  long switches0 = ContextSwitches(tid);
  double wall0 = NowUs();
  for (int i = 0; i < seconds * 10; i++) SystemSleepMillis(100);
  double cpu1 = ThreadCpuMs(engine.TimerThread->Thread);
  long switches1 = ContextSwitches(tid);
  double wall1 = NowUs();
  double wallMs = (wall1 - wall0) / 1000.0;
  double wakeups = switches0 < 0 || switches1 < 0
                       ? -1
                       : static_cast<double>(switches1 - switches0) * 1000.0 / wallMs;
  return {100.0 * (cpu1 - cpu0) / wallMs, wakeups};
}

// Measured engine with n sessions (alternately inviting and listening), each
// connected to a session of a peer engine. Returns the timer thread's cost in
// each of windows consecutive windows, or nothing when not every session
// opened.
std::vector<TTimerCost> Measure(uint32_t mode, int n, int seconds, int windows) {
  std::vector<TTimerCost> costs;
  CRTEngine measured, peer;
  std::vector<std::unique_ptr<CMidiTap>> taps;
  for (int k = 0; k < n; k++) {
    uint16_t p = FindFreeUdpPort(true, true), q = FindFreeUdpPort(true, true);
    bool invites = k % 2 == 0;
    int a = AddConnectedSession(measured, "idle" + std::to_string(k), p, q, mode, invites);
    int b = AddConnectedSession(peer, "far" + std::to_string(k), q, p, mode, !invites);
    if (a < 0 || b < 0) return costs;
    taps.emplace_back(new CMidiTap(measured, a));
  }
  // The measured engine starts first, so its timer thread is told apart
  // from the peer's.
  int tid = StartAndFindTimer(measured);
  peer.StartEngine();
  bool open = WaitFor(
      [&] {
        for (auto& t : taps)
          if (t->Status() != 3) return false;
        return true;
      },
      15000);
  // Past the first clock exchanges of RTP-MIDI: steady state.
  SystemSleepMillis(1000);
  for (int w = 0; open && w < windows; w++) costs.push_back(TimerCost(measured, tid, seconds));
  measured.StopEngine();
  peer.StopEngine();
  taps.clear();
  return costs;
}

// --- What a tick's polling costs -------------------------------------------
double PerTickUs(const char* what, std::vector<int>& fds, int ticks) {
  int epoll = epoll_create1(0);
  for (int fd : fds) {
    epoll_event e;
    memset(&e, 0, sizeof(e));
    e.events = EPOLLIN;
    e.data.fd = fd;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
  }
  std::vector<pollfd> pfds;
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
  epoll_event events[64];
  uint8_t buffer[64];
  timespec c0, c1;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
  for (int t = 0; t < ticks; t++) {
    if (strcmp(what, "select") == 0) {
      for (int fd : fds) DataAvail(fd, 0);
    } else if (strcmp(what, "recv") == 0) {
      for (int fd : fds) recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    } else if (strcmp(what, "poll") == 0) {
      poll(pfds.data(), pfds.size(), 0);
    } else {
      epoll_wait(epoll, events, 64, 0);
    }
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
  close(epoll);
  double us = (c1.tv_sec - c0.tv_sec) * 1e6 + (c1.tv_nsec - c0.tv_nsec) / 1e3;
  return us / ticks;
}

void PollingCosts() {
  printf("== what one tick's socket polling costs (idle sockets, CPU time per tick)\n");
  for (int n : {2, 32}) {
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
      int s = -1;
      CreateUDPSocket(&s, 0, false);
      sockaddr_in a;
      memset(&a, 0, sizeof(a));
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      fds.push_back(s);
    }
    const char* ways[] = {"select", "recv", "poll", "epoll"};
    const char* labels[] = {"one select() per socket (DataAvail, before)",
                            "one recv(MSG_DONTWAIT) per socket", "one poll() over all sockets",
                            "one epoll_wait() over all sockets"};
    for (int w = 0; w < 4; w++) {
      double us = PerTickUs(ways[w], fds, 20000);
      printf("  %2d sockets, %-44s %7.2f us per tick = %5.2f %% of a core at 1000 ticks/s\n", n,
             labels[w], us, us / 10.0);
    }
    for (int& s : fds) CloseSocket(&s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 10;
  int windows = argc > 2 ? atoi(argv[2]) : 3;
  if (seconds < 1) seconds = 1;
  if (windows < 1) windows = 1;
  printf("== idle cost of the timer thread: connected sessions, no MIDI, windows of %d s\n",
         seconds);
  printf(
      "   (%d windows for 0 and 16 sessions, one for 1 and 4); targets at 16 sessions: <= 0.5 %% "
      "of one core, <= 20 wake-ups/s\n",
      windows);
  // Shares and wake-ups of the windows, or nothing when the sessions did not open.
  auto split = [](const std::vector<TTimerCost>& costs, std::vector<double>* shares,
                  std::vector<double>* wakeups) {
    for (const TTimerCost& c : costs) {
      shares->push_back(c.Share);
      if (c.Wakeups >= 0) wakeups->push_back(c.Wakeups);
    }
  };
  auto show = [&split](const char* name, int n, const std::vector<TTimerCost>& costs) {
    std::vector<double> shares, wakeups;
    split(costs, &shares, &wakeups);
    // Whole wake-ups: "997", or "997 (996..999)" over several windows.
    char rate[64] = "? (not readable)";
    if (!wakeups.empty() && wakeups.size() == costs.size()) {
      std::vector<double> w = wakeups;
      std::sort(w.begin(), w.end());
      if (w.size() == 1)
        snprintf(rate, sizeof(rate), "%.0f", w[0]);
      else
        snprintf(rate, sizeof(rate), "%.0f (%.0f..%.0f)", Quantile(w, 0.5), w.front(), w.back());
    }
    if (shares.empty()) {
      printf("  %-10s %2d sessions: the sessions did not all open\n", name, n);
    } else if (shares.size() == 1) {
      printf("  %-10s %2d sessions: %6.3f %% of one core, %s wake-ups/s\n", name, n, shares[0],
             rate);
    } else {
      printf(
          "  %-10s %2d sessions: %s %% of one core, %s wake-ups/s (median (min..max) of %zu "
          "windows)\n",
          name, n, FormatSpread(shares).c_str(), rate, shares.size());
    }
    fflush(stdout);
  };
  std::vector<TTimerCost> none = Measure(0, 0, seconds, windows);
  show("-", 0, none);
  std::vector<double> sorted, unused;
  split(none, &sorted, &unused);
  std::sort(sorted.begin(), sorted.end());
  double noneMedian = sorted.empty() ? 0 : Quantile(sorted, 0.5);
  for (uint32_t mode : {0u, 1u}) {
    const char* name = mode == 0 ? "RTP-MIDI" : "NetUMP";
    for (int n : {1, 4, 16}) {
      std::vector<TTimerCost> costs = Measure(mode, n, seconds, n == 16 ? windows : 1);
      show(name, n, costs);
      if (n == 16 && !costs.empty()) {
        std::vector<double> shares, wakeups;
        split(costs, &shares, &wakeups);
        std::sort(shares.begin(), shares.end());
        printf(
            "  %-10s per session: %.3f %% of one core (median at 16 sessions minus none, / 16)\n",
            name, (Quantile(shares, 0.5) - noneMedian) / 16);
      }
    }
  }
  PollingCosts();
  return 0;
}
