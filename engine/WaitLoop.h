// SPDX-License-Identifier: MIT
// What the engine's timer thread sleeps on between runs: one epoll set that
// holds the sockets of every connected session (edge-triggered, each tagged
// with its slot) and an eventfd that the other threads write to wake it.
// Nothing here knows sessions or MIDI.
//
// Wake-ups: Wake writes the eventfd only when no wake-up is pending (a flag
// that Wake sets and TakeWake clears, each with an exchange). Whoever comes
// first of the two wins: when Wake's exchange comes first, TakeWake reads
// its true and the waiting thread sees what the caller queued before Wake;
// when TakeWake's comes first, Wake reads its false and writes the eventfd.
// Either way nothing queued waits for a later event.
#ifndef ORV_WAITLOOP_H
#define ORV_WAITLOOP_H

#include <stdint.h>

#include <atomic>

class CWaitLoop {
 public:
  // Receives the tag of a socket that had a datagram.
  typedef void (*TReadyFunction)(void* context, uint32_t tag);

  // Any thread. Makes the epoll set and the eventfd; without them (the
  // process ran out of descriptors) Ready is false, no socket joins and
  // Wait paces its caller at 1 ms.
  CWaitLoop();
  ~CWaitLoop();
  CWaitLoop(const CWaitLoop&) = delete;
  CWaitLoop& operator=(const CWaitLoop&) = delete;

  bool Ready() const { return PollFd >= 0; }

  // Any thread; never blocks, takes no lock. One eventfd write per wake-up.
  void Wake();
  // Any thread; never blocks. Writes the eventfd whether or not a wake-up is
  // pending: the waiting thread returns from Wait and finds a stop request.
  void WakeToStop();
  // The waiting thread, before it looks at what is queued (see the note at
  // the top of this file).
  void TakeWake();

  // Any thread that holds what the tag's owner needs to keep the socket
  // alive (the engine: the slot's lock). Puts socket in the set,
  // edge-triggered: a datagram wakes the waiting thread once, and the reader
  // reads all that waits. false when it cannot join.
  bool Watch(int socket, uint32_t tag);
  // Takes socket out of the set, before it is closed.
  void Unwatch(int socket);

  // The waiting thread. Sleeps until a watched socket has a datagram, Wake
  // is called, or timeoutUs passed (rounded up to whole milliseconds: a
  // deadline is never run early), and calls ready(context, tag) for every
  // socket that had a datagram.
  void Wait(uint64_t timeoutUs, TReadyFunction ready, void* context);

 private:
  int PollFd;
  int WakeFd;
  std::atomic<bool> WakePending{false};
};

#endif
