// SPDX-License-Identifier: MIT
#include "platform/Transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "platform/Platform.h"

// Byte-level helpers and UDP socket calls for building, sending, receiving and reading datagrams.
// The reader passes each fixed-width read through one bounds check, and its cursor reads are
// offset reads that then advance. The writer gets space for each field from a single reservation
// step, whose overflow flag stays set once raised. Received datagrams pass through one
// caller-supplied buffer to a callback, which runs inside the receive loop.
void PutU16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

void PutU32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

// ---------------------------------------------------------------------------
// Reader

bool CDatagramReader::U8(size_t offset, uint8_t* value) const {
  if (!Has(offset, 1)) return false;
  *value = Data[offset];
  return true;
}

bool CDatagramReader::U16(size_t offset, uint16_t* value) const {
  if (!Has(offset, 2)) return false;
  *value = static_cast<uint16_t>(Data[offset] << 8 | Data[offset + 1]);
  return true;
}

// The casts come before the shifts because a byte promotes to int, where a top byte of 0x80 or
// more shifted by 24 would reach the sign bit.
bool CDatagramReader::U32(size_t offset, uint32_t* value) const {
  if (!Has(offset, 4)) return false;
  *value = static_cast<uint32_t>(Data[offset]) << 24 |
           static_cast<uint32_t>(Data[offset + 1]) << 16 |
           static_cast<uint32_t>(Data[offset + 2]) << 8 | Data[offset + 3];
  return true;
}

CDatagramReader CDatagramReader::Sub(size_t offset, size_t count) const {
  if (!Has(offset, count)) return CDatagramReader(nullptr, 0);
  return CDatagramReader(Data + offset, count);
}

// The cursor moves only after the bounds check in U8 has passed, so it never exceeds Size and
// Remaining() cannot wrap.
bool CDatagramReader::ReadU8(uint8_t* value) {
  if (!U8(Cursor, value)) return false;
  Cursor += 1;
  return true;
}

bool CDatagramReader::ReadU16(uint16_t* value) {
  if (!U16(Cursor, value)) return false;
  Cursor += 2;
  return true;
}

bool CDatagramReader::ReadU32(uint32_t* value) {
  if (!U32(Cursor, value)) return false;
  Cursor += 4;
  return true;
}

bool CDatagramReader::Skip(size_t count) {
  if (!Has(Cursor, count)) return false;
  Cursor += count;
  return true;
}

// ---------------------------------------------------------------------------
// Writer

uint8_t* CDatagramWriter::Reserve(size_t count) {
  // Written never exceeds Capacity, so the subtraction cannot wrap, while Written + count could.
  // With capacity 10 and 8 written, a 4-byte field fails, and a 1-byte field after it is refused
  // too although 2 bytes are free.
  if (Overflow || count > Capacity - Written) {
    Overflow = true;
    return nullptr;
  }
  uint8_t* at = Buffer + Written;
  Written += count;
  return at;
}

void CDatagramWriter::PutU8(uint8_t value) {
  if (uint8_t* p = Reserve(1)) *p = value;
}

void CDatagramWriter::PutU16(uint16_t value) {
  // The :: reaches the free function; the plain name would find this member.
  if (uint8_t* p = Reserve(2)) ::PutU16(p, value);
}

void CDatagramWriter::PutU32(uint32_t value) {
  if (uint8_t* p = Reserve(4)) ::PutU32(p, value);
}

void CDatagramWriter::PutBytes(const void* data, size_t count) {
  // Lets data be null when count is 0, which memcpy does not allow.
  if (count == 0) return;
  if (uint8_t* p = Reserve(count)) memcpy(p, data, count);
}

void CDatagramWriter::PutZeros(size_t count) {
  if (count == 0) return;
  if (uint8_t* p = Reserve(count)) memset(p, 0, count);
}

// ---------------------------------------------------------------------------
// Sockets

uint64_t MonotonicMicros() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before multiplying; 2 s and 1500999 ns give 2001500, the rest of a microsecond being
  // dropped.
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

void SendDatagram(int socket, const void* data, size_t length, uint32_t ip, uint16_t port) {
  if (socket < 0) return;
  sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(ip);
  to.sin_port = htons(port);
  (void)sendto(socket, data, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
               sizeof(to));
}

void SayGoodbye(int socket, const void* data, size_t length, uint32_t ip, uint16_t port) {
  // The check in SendDatagram would skip the send but not the sleep.
  if (socket < 0) return;
  SendDatagram(socket, data, length, ip, port);
  SystemSleepMillis(GOODBYE_WAIT_MS);
}

bool WaitForDatagram(int socket, int timeoutMs) {
  if (socket < 0) return false;
  pollfd p = {socket, POLLIN, 0};
  // poll can also return 1 for an error or hang-up alone, hence the POLLIN test.
  return poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN) != 0;
}

bool SetReceiveBufferBytes(int socket, int bytes) {
  if (socket < 0 || bytes <= 0) return false;
  if (setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0) return false;
  // setsockopt succeeds even when the kernel caps the size, so the result is read back.
  return ReceiveBufferBytes(socket) >= bytes;
}

int ReceiveBufferBytes(int socket) {
  if (socket < 0) return -1;
  int bytes = 0;
  socklen_t length = sizeof(bytes);
  if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0) return -1;
  return bytes;
}

uint32_t ReceiveDatagrams(int socket, uint8_t* buffer, size_t capacity, uint32_t maxCount,
                          size_t maxBytes, TDatagramFunction function, void* context,
                          bool* limited) {
  if (limited != nullptr) *limited = false;
  if (socket < 0) return 0;
  uint32_t handed = 0;
  size_t bytes = 0;
  for (uint32_t read = 0;; read++) {
    // Checked before each read, so the last datagram may pass maxBytes: with a limit of 8192 and
    // 8000 read, one of 1400 is still taken.
    if (read >= maxCount || bytes >= maxBytes) {
      if (limited != nullptr) *limited = true;
      break;
    }
    sockaddr_in from;
    memset(&from, 0, sizeof(from));
    // recvfrom overwrites this length, so it is set afresh for each read.
    socklen_t fromLength = sizeof(from);
    const ssize_t n = recvfrom(socket, buffer, capacity, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) break;  // nothing waiting (or the socket failed): the next tick tries again
    // A skipped datagram still counts towards maxCount, but not towards maxBytes or the result.
    if (from.sin_family != AF_INET) continue;
    bytes += static_cast<size_t>(n);
    // The next read overwrites buffer, so function must use or copy the data before it returns. An
    // empty datagram arrives with length 0.
    function(context, buffer, static_cast<size_t>(n), ntohl(from.sin_addr.s_addr),
             ntohs(from.sin_port));
    handed++;
  }
  return handed;
}
