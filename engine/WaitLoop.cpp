// SPDX-License-Identifier: MIT
#include "engine/WaitLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "engine/Slots.h"
#include "platform/Platform.h"

namespace {

// The epoll tag of the eventfd; a socket's tag is what Watch was given.
constexpr uint64_t WAKE_TAG = UINT64_MAX;
// Sockets of every session and the eventfd, read in one epoll_wait.
constexpr int MAX_EVENTS = MAX_SESSION_SLOTS * 2 + 1;

}  // namespace

CWaitLoop::CWaitLoop()
    : PollFd(epoll_create1(EPOLL_CLOEXEC)), WakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // An epoll set that the eventfd cannot join is no use: nothing could wake
  // the waiting thread.
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.u64 = WAKE_TAG;
  if (PollFd < 0 || WakeFd < 0 || epoll_ctl(PollFd, EPOLL_CTL_ADD, WakeFd, &event) != 0) {
    if (PollFd >= 0) close(PollFd);
    if (WakeFd >= 0) close(WakeFd);
    PollFd = WakeFd = -1;
  }
}

CWaitLoop::~CWaitLoop() {
  if (WakeFd >= 0) close(WakeFd);
  if (PollFd >= 0) close(PollFd);
}

void CWaitLoop::Wake() {
  if (WakePending.exchange(true, std::memory_order_acq_rel)) return;
  WakeToStop();
}

void CWaitLoop::WakeToStop() {
  const uint64_t one = 1;
  if (WakeFd >= 0 && write(WakeFd, &one, sizeof(one)) < 0) {
    // The counter is full: a wake-up is pending anyway.
  }
}

void CWaitLoop::TakeWake() {
  WakePending.exchange(false, std::memory_order_acq_rel);
}

bool CWaitLoop::Watch(int socket, uint32_t tag) {
  if (PollFd < 0 || socket < 0) return false;
  epoll_event event = {};
  event.events = EPOLLIN | EPOLLET;
  event.data.u64 = tag;
  return epoll_ctl(PollFd, EPOLL_CTL_ADD, socket, &event) == 0;
}

void CWaitLoop::Unwatch(int socket) {
  if (PollFd >= 0 && socket >= 0) epoll_ctl(PollFd, EPOLL_CTL_DEL, socket, nullptr);
}

void CWaitLoop::Wait(uint64_t timeoutUs, TReadyFunction ready, void* context) {
  if (PollFd < 0) {
    SystemSleepMillis(1);
    return;
  }
  const int timeoutMs = static_cast<int>((timeoutUs + 999) / 1000);
  epoll_event events[MAX_EVENTS];
  const int count = epoll_wait(PollFd, events, MAX_EVENTS, timeoutMs);
  for (int i = 0; i < count; i++) {
    const uint64_t tag = events[i].data.u64;
    if (tag == WAKE_TAG) {
      uint64_t value;
      if (read(WakeFd, &value, sizeof(value)) < 0) {
        // Already read: nothing pending.
      }
    } else {
      ready(context, static_cast<uint32_t>(tag));
    }
  }
}
