// SPDX-License-Identifier: MIT
#include "engine/JackClients.h"

#include <jack/jack.h>
#include <time.h>

namespace {

constexpr int MAX_CLIENTS = 64;
constexpr int OPEN_ATTEMPTS = 5;

// With the lock held.
TJackClient* Listed[MAX_CLIENTS];
// Some client of the process was shut down since the last open.
std::atomic<bool> ClientShutDown{false};

void OnShutdown(void* arg) {
  static_cast<TJackClient*>(arg)->ServerGone.store(true, std::memory_order_release);
  ClientShutDown.store(true, std::memory_order_release);
}

void SleepMicros(long us) {
  timespec t = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&t, nullptr);
}

// What libjack would free at the next open: every listed client, closed here
// instead, each owner told.
void CloseEveryClient() {
  for (TJackClient*& listed : Listed) {
    TJackClient* c = listed;
    if (c == nullptr) continue;
    JackCloseClient(*c);
    if (c->Closed != nullptr) c->Closed(c->Owner);
  }
}

}  // namespace

std::mutex& JackClientLock() {
  static std::mutex lock;
  return lock;
}

bool JackOpenClient(TJackClient& c, const char* name, TJackProcess process, void* arg) {
  if (c.Client != nullptr) return false;
  // libjack sets its flag just before it calls the shutdown callback: a
  // shutdown that lands between this check and the open below is not seen.
  if (ClientShutDown.exchange(false, std::memory_order_acq_rel)) CloseEveryClient();
  int free = -1;
  for (int i = 0; i < MAX_CLIENTS && free < 0; i++)
    if (Listed[i] == nullptr) free = i;
  if (free < 0) return false;
  c.ServerGone.store(false, std::memory_order_release);
  // The server refuses a client now and then while another of the same name
  // is being closed (it cannot reach the new one's socket): a few more tries.
  jack_client_t* client = nullptr;
  for (int attempt = 0; attempt < OPEN_ATTEMPTS && client == nullptr; attempt++) {
    if (attempt > 0) SleepMicros(20000);
    client = jack_client_open(name, JackNoStartServer, nullptr);
  }
  if (client == nullptr) return false;
  c.Client = client;
  Listed[free] = &c;
  jack_on_shutdown(client, OnShutdown, &c);
  if (process != nullptr &&
      (jack_set_process_callback(client, process, arg) != 0 || jack_activate(client) != 0)) {
    JackCloseClient(c);
    return false;
  }
  return true;
}

void JackCloseClient(TJackClient& c) {
  if (c.Client == nullptr) return;
  for (TJackClient*& listed : Listed)
    if (listed == &c) listed = nullptr;
  // Deactivating waits for the cycle in flight and stops the process thread.
  if (!c.ServerGone.load(std::memory_order_acquire)) jack_deactivate(c.Client);
  jack_client_close(c.Client);
  c.Client = nullptr;
}
