// SPDX-License-Identifier: MIT
#include "engine/HostResolver.h"

#include <chrono>

#include "discovery/Discovery.h"
#include "engine/RTEngine.h"

namespace {

// Requests are flagged without the lock (the timer thread never waits), so
// a wake-up may be missed: the worker looks at the flags at least this often.
constexpr int SafetyWakeMs = 1000;

// Both ResolveNow, on the caller's thread, and Run, on the worker, come through here, so a name
// takes the same route either way.
int ResolveWith(CDiscovery* discovery, const std::string& name, int timeoutMs, uint32_t* address) {
  if (discovery != nullptr) return discovery->ResolveHost(name, timeoutMs, address);
  return ResolveHostWithoutDaemon(name, timeoutMs, address);
}

}  // namespace

CHostResolver::CHostResolver() = default;

CHostResolver::~CHostResolver() {
  {
    // Run holds Lock from its test of Stopping until it waits, so the notify below cannot fall in
    // between and be missed.
    std::lock_guard<std::mutex> guard(Lock);
    Stopping = true;
  }
  Wake.notify_all();
  // Not joinable when no name was ever watched.
  if (Worker.joinable()) Worker.join();
}

int CHostResolver::ResolveNow(const std::string& name, int timeoutMs, uint32_t* address) {
  return ResolveWith(Discovery, name, timeoutMs, address);
}

void CHostResolver::Watch(unsigned int slot, const std::string& name) {
  if (slot >= HOST_RESOLVER_SLOTS) return;
  std::lock_guard<std::mutex> guard(Lock);
  TSlot& s = Slots[slot];
  s.Name = name;
  // A look-up begun at epoch 4 finds 5 here when it returns, and Run drops its answer.
  s.Epoch++;
  s.Fresh = false;
  // A request still pending goes too: Request has to follow Watch.
  s.Wanted = false;
  if (!name.empty() && !Worker.joinable()) Worker = std::thread(&CHostResolver::Run, this);
}

void CHostResolver::Unwatch(unsigned int slot) {
  Watch(slot, std::string());
}

void CHostResolver::Request(unsigned int slot) {
  if (slot >= HOST_RESOLVER_SLOTS) return;
  Slots[slot].Wanted.store(true, std::memory_order_release);
  Wake.notify_one();
}

bool CHostResolver::TakeAddress(unsigned int slot, uint32_t* address) {
  if (slot >= HOST_RESOLVER_SLOTS) return false;
  TSlot& s = Slots[slot];
  // The exchange lets one caller take each answer; on false, address is left untouched.
  if (!s.Fresh.exchange(false, std::memory_order_acq_rel)) return false;
  *address = s.Address.load(std::memory_order_acquire);
  return true;
}

void CHostResolver::Run() {
  std::unique_lock<std::mutex> guard(Lock);
  while (!Stopping) {
    bool any = false;
    for (TSlot& s : Slots) any = any || s.Wanted.load(std::memory_order_acquire);
    if (!any) {
      Wake.wait_for(guard, std::chrono::milliseconds(SafetyWakeMs));
      continue;
    }
    for (TSlot& s : Slots) {
      // Stopping may have been set while a look-up ran unlocked.
      if (Stopping) break;
      // Cleared before the look-up, so a Request made during it brings another one.
      if (!s.Wanted.exchange(false, std::memory_order_acq_rel) || s.Name.empty()) continue;
      const std::string name = s.Name;
      const uint32_t epoch = s.Epoch;
      // The look-up runs without the lock: Watch and Unwatch never wait
      // for it.
      guard.unlock();
      uint32_t address = 0;
      const int result = ResolveWith(Discovery, name, HOST_RESOLVE_TIMEOUT_MS, &address);
      guard.lock();
      // A failure leaves no trace; the next try needs a new Request.
      if (result == RESOLVE_OK && s.Epoch == epoch) {
        s.Address.store(address, std::memory_order_release);
        s.Fresh.store(true, std::memory_order_release);
        // Lock is held here: a callback that called Watch or Unwatch would deadlock, while Request
        // and TakeAddress take no lock.
        if (Resolved != nullptr) Resolved(ResolvedContext, static_cast<unsigned int>(&s - Slots));
      }
    }
  }
}
