// SPDX-License-Identifier: MIT
// The engine's timer thread: it sleeps on the wait loop (engine/WaitLoop.h)
// until a session has work, then runs the sessions that have it. The tables,
// activation, routing and the configuration file are in the other files of
// this folder.
#include <pthread.h>

#include "engine/HostResolver.h"
#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "platform/Transport.h"

namespace {

// Longest sleep of the timer thread: a safety net only (every change that
// gives it work wakes it).
constexpr uint64_t LONGEST_WAIT_US = 1000000;
// A slot that asks to run again at once this many times in a row runs again
// 1 ms later instead: the timer thread, at real-time priority, never spins.
constexpr uint32_t MAX_IMMEDIATE_RUNS = 64;
// A slot whose runs took more than BUSY_LIMIT_US of a BUSY_WINDOW_US window
// rests until the window ends: a flood at one session costs the timer
// thread at most that share, and the kernel drops what its socket cannot
// hold. The thread runs at a real-time priority, which the kernel throttles
// for tens of milliseconds once it keeps a core busy: every session would
// stall.
constexpr uint64_t BUSY_WINDOW_US = 10000;
constexpr uint64_t BUSY_LIMIT_US = 4000;
// How often a slot whose socket is outside the epoll set runs, since no
// datagram of it wakes the thread.
constexpr uint64_t UNPOLLED_RUN_US = 1000;

}  // namespace

void* TimerThreadFunc(void* arg) {
  CThread* thread = static_cast<CThread*>(arg);
  pthread_setname_np(pthread_self(), "orv-timer");  // found by name in /proc by tools
  CRTEngine* engine = static_cast<CRTEngine*>(thread->UserData);
  while (!thread->StopRequest) {
    if (engine == nullptr) break;
    const uint64_t start = MonotonicMicros();
    engine->MMTimerTask();
    engine->NoteTimerPass(MonotonicMicros() - start);
    if (thread->StopRequest) break;
    engine->WaitForWork();
  }
  thread->Finished = true;
  return nullptr;
}

void CRTEngine::NoteTimerPass(uint64_t micros) {
  if (micros > LongestPassUs.load(std::memory_order_relaxed))
    LongestPassUs.store(micros, std::memory_order_relaxed);
}

uint64_t CRTEngine::TakeLongestTimerPass() {
  return LongestPassUs.exchange(0, std::memory_order_relaxed);
}

void CRTEngine::Wake() {
  Waiter.Wake();
}

void CRTEngine::HostResolved(void* engine, unsigned int slot) {
  CRTEngine* self = static_cast<CRTEngine*>(engine);
  if (slot >= MAX_SESSION_SLOTS) return;
  self->Sessions[slot].RunRequested.store(true, std::memory_order_release);
  self->Wake();
}

void CRTEngine::SocketReady(void* engine, uint32_t slot) {
  CRTEngine* self = static_cast<CRTEngine*>(engine);
  if (slot < MAX_SESSION_SLOTS) self->Sessions[slot].SocketReady = true;
}

void CRTEngine::WaitForWork() {
  const uint64_t now = MonotonicMicros();
  uint64_t wait = NextWakeUs > now ? NextWakeUs - now : 0;
  if (wait > LONGEST_WAIT_US) wait = LONGEST_WAIT_US;
  Waiter.Wait(wait, SocketReady, this);
}

void CRTEngine::MMTimerTask() {
  // What was queued before the wake-up that brought the thread here is seen
  // below (see engine/WaitLoop.h).
  Waiter.TakeWake();
  const uint64_t now = MonotonicMicros();
  uint64_t next = NO_DEADLINE;
  for (unsigned int i = 0; i < MAX_SESSION_SLOTS; i++) {
    TSESSION_CONTROL& s = Sessions[i];
    const bool ready = s.SocketReady;
    s.SocketReady = false;
    // Cheap unlocked pre-check; Connected is only trusted under the lock.
    if (!s.Connected.load(std::memory_order_acquire)) continue;
    if (now < s.RestUntilUs) {
      // A flooded slot that used up its runs in a row: what arrives now waits
      // for the end of its rest, and the other slots run meanwhile.
      s.SocketReady = ready;
      if (s.RestUntilUs < next) next = s.RestUntilUs;
      continue;
    }
    const bool requested = s.RunRequested.exchange(false, std::memory_order_acq_rel);
    if (ready || requested || !s.MIDIInput.Empty() ||
        s.NextRunUs.load(std::memory_order_acquire) <= now)
      RunSlot(i, now);
    const uint64_t due = s.NextRunUs.load(std::memory_order_acquire);
    if (due < next) next = due;
  }
  NextWakeUs = next;
}

void CRTEngine::RunSlot(unsigned int index, uint64_t now) {
  TSESSION_CONTROL& s = Sessions[index];
  THandlers released;
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    if (!s.InUse || !s.Connected) return;
    ForwardMIDIInput(index);
    // The handler calls back with the slot as context (ConnectSessionToPeer).
    CSessionHandler* handler = s.Handler;
    const uint64_t started = MonotonicMicros();
    handler->RunSession();
    const uint64_t ran = MonotonicMicros();
    const uint32_t tooLong = handler->TakeSysExTooLong();
    if (tooLong != 0) s.SysExTooLong.fetch_add(tooLong, std::memory_order_relaxed);
    const uint32_t unconvertible = handler->TakeUnconvertible();
    if (unconvertible != 0) s.UMPDropped.fetch_add(unconvertible, std::memory_order_relaxed);
    uint64_t due = handler->NextDeadline();
    if (s.PeerByName) {
      const uint64_t resolve = FollowPeerNameLocked(index, now);
      if (resolve < due) due = resolve;
    }
    // Datagrams on a socket outside the epoll set wake nobody: look every
    // millisecond.
    if (s.Unpolled && due > now + UNPOLLED_RUN_US) due = now + UNPOLLED_RUN_US;
    // Lost, closed by the peer, restarting: a session that is not open
    // holds no note; nor does a session whose peer started a new one (unless
    // its handler ends those notes itself, in order, and does not report it).
    if (handler->ReadAndResetRestarted()) ReleaseHeldNotesLocked(s);
    if (s.Held.Any() && HandlerStatusLocked(s) != SESSION_STATUS_OPEN) ReleaseHeldNotesLocked(s);
    released = ReleaseIfPeerClosedLocked(index);
    // A handler with work left (a read or send cap reached) runs again at
    // once, but never endlessly: after MAX_IMMEDIATE_RUNS in a row, 1 ms later.
    if (due <= now) {
      s.ImmediateRuns++;
      due = s.ImmediateRuns < MAX_IMMEDIATE_RUNS ? now : now + 1000;
      if (s.ImmediateRuns >= MAX_IMMEDIATE_RUNS) {
        s.ImmediateRuns = 0;
        s.RestUntilUs = due;
      }
    } else {
      s.ImmediateRuns = 0;
    }
    if (started - s.BusyWindowUs >= BUSY_WINDOW_US) {
      s.BusyWindowUs = started;
      s.BusyUs = 0;
    }
    s.BusyUs += ran - started;
    if (s.BusyUs > BUSY_LIMIT_US && s.RestUntilUs < s.BusyWindowUs + BUSY_WINDOW_US) {
      s.RestUntilUs = s.BusyWindowUs + BUSY_WINDOW_US;
      if (due < s.RestUntilUs) due = s.RestUntilUs;
    }
    s.NextRunUs.store(due, std::memory_order_release);
  }
  // As on every release path, the handler goes once the lock is free.
  released.Delete();
}

void CRTEngine::WatchSocketsLocked(unsigned int index) {
  TSESSION_CONTROL& s = Sessions[index];
  UnwatchSocketsLocked(index);
  s.Unpolled = false;
  int sockets[2] = {-1, -1};
  if (s.Handler != nullptr) s.Handler->Sockets(sockets);
  for (int k = 0; k < 2; k++) {
    if (sockets[k] < 0) continue;
    // A datagram wakes the thread once; the handler reads all that waits
    // when it runs (or asks to run again at once).
    if (Waiter.Watch(sockets[k], index)) {
      s.PolledSockets[k] = sockets[k];
    } else {
      s.Unpolled = true;
    }
  }
}

void CRTEngine::UnwatchSocketsLocked(unsigned int index) {
  TSESSION_CONTROL& s = Sessions[index];
  for (int& socket : s.PolledSockets) {
    Waiter.Unwatch(socket);
    socket = -1;
  }
}

uint64_t CRTEngine::FollowPeerNameLocked(unsigned int index, uint64_t now) {
  TSESSION_CONTROL& s = Sessions[index];
  uint32_t address = 0;
  if (Resolver->TakeAddress(index, &address) && s.Handler != nullptr) {
    if (s.Listening) {
      s.ListenerAddress.store(address, std::memory_order_relaxed);
    } else {
      s.Handler->SetPeerAddress(address);
    }
  }
  const int status = HandlerStatusLocked(s);
  uint64_t due = NO_DEADLINE;
  if (status == SESSION_STATUS_INVITING || (s.Listening && status == SESSION_STATUS_WAITING)) {
    // A session that just lost its peer looks the name up again at once: the
    // peer may have come back elsewhere.
    if (s.LastStatus == SESSION_STATUS_OPEN) s.ResolveDueUs = 0;
    if (s.ResolveDueUs <= now) {
      Resolver->Request(index);
      s.ResolveDueUs = now + static_cast<uint64_t>(HOST_RESOLVE_PERIOD_MS) * 1000;
    }
    due = s.ResolveDueUs;
  }
  s.LastStatus = status;
  return due;
}
