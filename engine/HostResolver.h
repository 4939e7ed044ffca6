// SPDX-License-Identifier: MIT
// Resolves the host names of the peers that connected sessions invite, on a
// thread of its own, so that neither the timer thread nor the MIDI input
// path ever waits for a name server or the mDNS daemon.
//
// The user-interface thread says which name a slot's session uses (Watch,
// Unwatch); the timer thread asks for a fresh look-up (Request) and picks up
// the answer (TakeAddress), both without blocking: a flag and an address per
// slot, in atomics. The worker thread starts with the first Watch and ends
// with the object.
#ifndef ORV_HOSTRESOLVER_H
#define ORV_HOSTRESOLVER_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "engine/Slots.h"

class CDiscovery;

constexpr int HOST_RESOLVER_SLOTS = MAX_SESSION_SLOTS;

// Called on the resolver's thread when slot has a fresh address to take.
// Must not block.
typedef void (*TResolvedFunction)(void* context, unsigned int slot);

class CHostResolver {
 public:
  CHostResolver();
  // Stops the worker; waits for a look-up in progress (at most its time
  // limit).
  ~CHostResolver();
  CHostResolver(const CHostResolver&) = delete;
  CHostResolver& operator=(const CHostResolver&) = delete;

  // UI thread. nullptr: the system's resolver alone. The object must
  // outlive this resolver: a look-up in progress may still use the one
  // given before.
  void SetDiscovery(CDiscovery* discovery) { Discovery = discovery; }
  // Before the first Watch (the worker thread calls it). nullptr: none.
  void SetResolvedFunction(TResolvedFunction function, void* context) {
    Resolved = function;
    ResolvedContext = context;
  }

  // UI thread; blocks up to timeoutMs. One look-up now, on the calling
  // thread: RESOLVE_OK and the address (host byte order), or the failure.
  int ResolveNow(const std::string& name, int timeoutMs, uint32_t* address);

  // UI thread; may wait for the worker's table lock (never for a look-up).
  // From now on slot's look-ups are of name; an answer to an earlier name is
  // dropped. Unwatch: none any more.
  void Watch(unsigned int slot, const std::string& name);
  void Unwatch(unsigned int slot);

  // Timer thread (any thread); never blocks. Asks for a look-up of the
  // slot's name; several requests before it runs make one.
  void Request(unsigned int slot);
  // Timer thread (any thread); never blocks. true, with the address, once
  // per successful look-up since the last call.
  bool TakeAddress(unsigned int slot, uint32_t* address);

 private:
  void Run();

  struct TSlot {
    std::string Name;    // Lock
    uint32_t Epoch = 0;  // Lock; moves on with every Watch and Unwatch
    std::atomic<bool> Wanted{false};
    std::atomic<bool> Fresh{false};
    std::atomic<uint32_t> Address{0};
  };

  std::atomic<CDiscovery*> Discovery{nullptr};
  TResolvedFunction Resolved = nullptr;
  void* ResolvedContext = nullptr;
  TSlot Slots[HOST_RESOLVER_SLOTS];
  std::mutex Lock;
  std::condition_variable Wake;
  bool Stopping = false;  // Lock
  std::thread Worker;
};

#endif
