// SPDX-License-Identifier: MIT
#include "platform/Platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

bool CreateUDPSocket(int* sock, uint16_t port, bool reusePort) {
  *sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (*sock < 0) {
    *sock = -1;
    return false;
  }
  if (port == 0) return true;

  if (reusePort) {
    int one = 1;
    if (setsockopt(*sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
      CloseSocket(sock);
      return false;
    }
  }

  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (bind(*sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    CloseSocket(sock);
    return false;
  }
  return true;
}

void CloseSocket(int* sock) {
  if (*sock == -1) return;
  shutdown(*sock, SHUT_RDWR);
  close(*sock);
  *sock = -1;
}

void SystemSleepMillis(uint32_t ms) {
  timespec delay;
  delay.tv_sec = 0;
  delay.tv_nsec = static_cast<long>(ms) * 1000000L;
  nanosleep(&delay, nullptr);
}

// ---------------------------------------------------------------------------

CThread::CThread(TThreadFunction function, unsigned int priority, void* userData)
    : AttributesValid(false),
      Thread(),
      UserData(userData),
      StopRequest(true),
      Finished(true),
      RealTime(false),
      Started(false) {
  memset(&SchedParam, 0, sizeof(SchedParam));
  if (pthread_attr_init(&Attributes) != 0) return;
  AttributesValid = true;

  // A priority only takes effect with an explicit real-time policy: glibc
  // refuses a SCHED_FIFO priority on the default (SCHED_OTHER) attributes.
  bool realTimeAttributes = true;
  SchedParam.sched_priority = static_cast<int>(priority);
  if (pthread_attr_setinheritsched(&Attributes, PTHREAD_EXPLICIT_SCHED) != 0 ||
      pthread_attr_setschedpolicy(&Attributes, SCHED_FIFO) != 0) {
    realTimeAttributes = false;
  } else {
    int err = pthread_attr_setschedparam(&Attributes, &SchedParam);
    if (err != 0) {
      printf("CThread : pthread_attr_setschedparam failed (%d)\n", err);
      fflush(stdout);
      realTimeAttributes = false;
    }
  }

  StopRequest = false;
  Finished = false;  // set before the body can run, the body sets it at its end
  int err = EINVAL;
  if (realTimeAttributes) {
    err = pthread_create(&Thread, &Attributes, function, this);
    if (err == 0) {
      RealTime = true;
    } else {
      printf("CThread : real-time scheduling refused (%d), using default scheduling\n", err);
      fflush(stdout);
    }
  }
  if (err != 0) err = pthread_create(&Thread, nullptr, function, this);
  if (err == 0) {
    Started = true;
  } else {
    StopRequest = true;
    Finished = true;
  }
}

CThread::~CThread() {
  if (!Finished) StopThread(2000);
  // The body uses this object (StopRequest, Finished, UserData) until it
  // returns, and its owner usually frees what UserData points to right after:
  // a body that has not finished is waited for, however long it takes, rather
  // than detached and left running on freed memory.
  if (Started) pthread_join(Thread, nullptr);
  if (AttributesValid) pthread_attr_destroy(&Attributes);
}

int CThread::StopThread(unsigned int timeoutMs) {
  StopRequest = true;
  unsigned int rounds = 0;
  while (!Finished && rounds < timeoutMs) {
    SystemSleepMillis(1);
    rounds++;
  }
  return Finished ? 0 : -1;
}

bool WriteAllBytes(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // nothing taken: no reason of its own
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FolderOfPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
