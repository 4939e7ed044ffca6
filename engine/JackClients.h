// SPDX-License-Identifier: MIT
// Every JACK client of this process, opened and closed in one place.
//
// libjack keeps one "server running" flag for the whole process. Once any
// client of the process is shut down (the server stopped, or dropped the
// client for missing its cycle's deadline under load), the flag drops, and
// the next jack_client_open anywhere in the process first closes and frees
// every client still open, without telling their owners: an owner that then
// closes its client, or registers a port on it, uses freed memory (a crash
// inside jack_client_close, seen now and then on a loaded machine).
//
// So every client is listed here. A client's shutdown raises a flag of this
// process; the next open first closes every listed client itself and tells
// each owner, so that libjack finds none of them left to free.
//
// Threads: opening, closing and every call that uses a listed client's
// handle happen with JackClientLock() held (the user-interface thread in the
// program, the test thread in probes). JACK's threads run only the process
// callbacks, which use ports, never the handle, and the shutdown callback,
// which takes no lock.
#ifndef ORV_JACKCLIENTS_H
#define ORV_JACKCLIENTS_H

#include <stdint.h>

#include <atomic>
#include <mutex>

typedef struct _jack_client jack_client_t;
typedef int (*TJackProcess)(uint32_t frames, void* arg);

struct TJackClient {
  jack_client_t* Client = nullptr;  // with the lock held
  std::atomic<uint32_t> Cycles{0};  // for the owner's process callback to count
  std::atomic<bool> ServerGone{false};
  // Called with the lock held after the client was closed on another open's
  // behalf (Client is null by then); its process callback no longer runs.
  void (*Closed)(void* owner) = nullptr;
  void* Owner = nullptr;
};

std::mutex& JackClientLock();

// Lock held; blocks while the server answers (a few ms, up to about 100 ms
// while it refuses a name being closed). Opens c as a client named name on
// the default server (never starts one), lists it, and, when process is
// given, sets it as the process callback and activates the client. false,
// with nothing open, when that fails.
bool JackOpenClient(TJackClient& c, const char* name, TJackProcess process, void* arg);

// Lock held. Deactivates the client (JACK waits for the cycle in flight)
// unless the server dropped it, closes it and takes it off the list. Nothing
// when c is not open.
void JackCloseClient(TJackClient& c);

#endif
