// SPDX-License-Identifier: MIT
// Platform support: UDP sockets, the real-time thread wrapper and sleeps.
// Nothing here knows about sessions or MIDI. All functions are thread safe
// for distinct sockets; none allocates after start-up.
#ifndef ORV_PLATFORM_H
#define ORV_PLATFORM_H

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <string>

// Creates an IPv4 UDP socket into *socket, bound to all interfaces on port
// (host byte order) unless port is 0. false on failure, *socket is then -1.
bool CreateUDPSocket(int* socket, uint16_t port, bool reusePort);

// Shuts down and closes *socket and sets it to -1; nothing when it is -1.
void CloseSocket(int* socket);

// Sleeps ms milliseconds (below 1000); an interrupted sleep is not resumed.
void SystemSleepMillis(uint32_t ms);

// Writes all of data to fd (retrying after signals): false when it could not,
// errno telling why. Any thread; blocks on the file.
bool WriteAllBytes(int fd, const std::string& data);
// The folder part of a file path: "." without a slash, "/" for the root.
std::string FolderOfPath(const std::string& path);

typedef void* (*TThreadFunction)(void* thread);

// A thread created with real-time (SCHED_FIFO) scheduling when the host
// allows it, else with default scheduling. The body receives the CThread
// itself; it polls StopRequest, sets Finished and returns.
class CThread {
 public:
  CThread(TThreadFunction function, unsigned int priority, void* userData);
  // Asks the body to end and waits until it has returned: never frees what a
  // running body uses. May block as long as the body runs.
  ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Asks the body to end and waits up to timeoutMs for Finished.
  // 0 when finished, -1 after the timeout (the thread is then still running;
  // the destructor waits for it).
  int StopThread(unsigned int timeoutMs);

  pthread_attr_t Attributes;
  bool AttributesValid;
  sched_param SchedParam;
  pthread_t Thread;
  void* UserData;
  std::atomic<bool> StopRequest;
  std::atomic<bool> Finished;
  // true when the thread runs with the requested real-time priority
  bool RealTime;

 private:
  bool Started;  // pthread_create succeeded, the thread must be joined
};

#endif
