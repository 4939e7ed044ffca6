// SPDX-License-Identifier: MIT
// The pieces both session handlers build on: reading received datagrams
// without ever going past the bytes that arrived, writing big-endian fields
// into a bounded buffer, sending and receiving on a UDP socket without
// blocking, the clock and one-shot deadlines the handlers' timers run on,
// and the goodbye that lets a closing command leave before its socket
// closes. Nothing here allocates.
#ifndef ORV_TRANSPORT_H
#define ORV_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

// Milliseconds a goodbye waits after its command (see SayGoodbye).
constexpr uint32_t GOODBYE_WAIT_MS = 50;

// Big-endian stores into p (2 or 4 bytes, which the caller provides).
void PutU16(uint8_t* p, uint16_t value);
void PutU32(uint8_t* p, uint32_t value);

// A read-only view of received bytes, fields in network byte order. Two ways
// to read it, freely mixed:
//  - at an offset (U8, U16, U32): where the field sits in the view;
//  - at the cursor (ReadU8, ReadU16, ReadU32, Skip): the cursor moves past
//    what was read.
// A read whose bytes are not all in the view fails and changes neither the
// value nor the cursor. A sub-view sees only its own range, so a field can
// never be taken from whatever follows it. Any thread; never blocks.
class CDatagramReader {
 public:
  // A null data gives an empty view.
  CDatagramReader(const uint8_t* data, size_t length)
      : Data(data), Size(data != nullptr ? length : 0), Cursor(0) {}

  size_t Length() const { return Size; }
  const uint8_t* Bytes() const { return Data; }
  // true when count bytes from offset are all in the view.
  bool Has(size_t offset, size_t count) const { return offset <= Size && count <= Size - offset; }

  bool U8(size_t offset, uint8_t* value) const;
  bool U16(size_t offset, uint16_t* value) const;
  bool U32(size_t offset, uint32_t* value) const;
  // The view of count bytes from offset, or an empty view when they are not
  // all there.
  CDatagramReader Sub(size_t offset, size_t count) const;

  bool ReadU8(uint8_t* value);
  bool ReadU16(uint16_t* value);
  bool ReadU32(uint32_t* value);
  bool Skip(size_t count);
  // The view of the count bytes at the cursor, or an empty view when they
  // are not all there. The cursor stays.
  CDatagramReader Next(size_t count) const { return Sub(Cursor, count); }
  size_t Position() const { return Cursor; }
  size_t Remaining() const { return Size - Cursor; }
  bool AtEnd() const { return Cursor >= Size; }

 private:
  const uint8_t* Data;
  size_t Size;
  size_t Cursor;
};

// Builds a datagram in a buffer of fixed capacity, fields in network byte
// order. A field that does not fit is not written, nor is anything after
// it: Length() never exceeds the capacity and Overflowed() tells. Any thread;
// never blocks.
class CDatagramWriter {
 public:
  CDatagramWriter(uint8_t* buffer, size_t capacity)
      : Buffer(buffer), Capacity(capacity), Written(0), Overflow(false) {}

  void PutU8(uint8_t value);
  void PutU16(uint16_t value);
  void PutU32(uint32_t value);
  void PutBytes(const void* data, size_t count);
  void PutZeros(size_t count);

  size_t Length() const { return Written; }
  bool Overflowed() const { return Overflow; }

 private:
  uint8_t* Reserve(size_t count);

  uint8_t* Buffer;
  size_t Capacity;
  size_t Written;
  bool Overflow;
};

// Sends length bytes to ip:port (host byte order) from socket. Never waits:
// MSG_DONTWAIT, and a datagram that cannot leave is lost like one lost on the
// network (errors are not reported). Nothing for socket -1. Any thread.
void SendDatagram(int socket, const void* data, size_t length, uint32_t ip, uint16_t port);

// The thread that ends a session; blocks GOODBYE_WAIT_MS. Sends the closing
// command as SendDatagram does, then waits so that it has left before the
// caller closes the socket. Neither sends nor waits for socket -1.
void SayGoodbye(int socket, const void* data, size_t length, uint32_t ip, uint16_t port);

// The thread that owns the socket; blocks up to timeoutMs. true when a
// datagram waits on socket (false on timeout, on error and for socket -1).
bool WaitForDatagram(int socket, int timeoutMs);

// Receive buffer both handlers ask of the kernel for each of their sockets,
// so that a burst of a peer that sends one message per datagram (or a run
// held up for a moment) waits there until the runs read it. Linux grants at
// most net.core.rmem_max; its usual default holds only about 160 small
// datagrams.
constexpr int UDP_RECEIVE_BUFFER_BYTES = 1 << 20;

// Most datagrams a handler reads from one socket in one run; a run that
// reaches it asks to run again at once. With what each datagram may cost
// bounded too (what it makes the handler send, the repairs it delivers),
// this bounds a run, so that a flood at one session holds the timer thread,
// and the sessions that wait for it, for a short while only.
constexpr uint32_t MAX_DATAGRAMS_PER_SOCKET_RUN = 64;
// Most bytes a handler reads from one socket in one run: a flood of full
// datagrams, each of many commands, ends a run after a few of them, so that
// the other sessions wait for a short run only, while a burst of small MIDI
// datagrams is still read MAX_DATAGRAMS_PER_SOCKET_RUN at a time.
constexpr size_t MAX_BYTES_PER_SOCKET_RUN = 8192;

// The thread that owns the socket; does not block. Asks the kernel for a
// receive buffer of bytes (SO_RCVBUF). Linux grants at most
// net.core.rmem_max and reports twice what it granted (the second half is
// its bookkeeping). true when the socket now reports at least bytes; false
// when it was refused or capped below that (the socket keeps working with
// what it has), and for socket -1.
bool SetReceiveBufferBytes(int socket, int bytes);
// Any thread; does not block. The receive buffer the socket reports
// (SO_RCVBUF, as above), -1 for socket -1 or when it cannot be read.
int ReceiveBufferBytes(int socket);

// Receives one datagram: data and length, and the sender's IPv4 address and
// port in host byte order.
typedef void (*TDatagramFunction)(void* context, const uint8_t* data, size_t length,
                                  uint32_t fromIP, uint16_t fromPort);

// The thread that drives the socket's session; never blocks. Reads the
// datagrams waiting on socket, at most maxCount of them and no more once
// those read hold maxBytes, each into buffer (capacity bytes; a longer
// datagram is cut there), and hands each one that came from an IPv4 sender
// to function before the next is read. Stops at the first read that finds
// nothing. Returns how many datagrams were handed over, 0 at once for socket
// -1; *limited (when given) tells whether it stopped at a limit, so that
// more may wait.
uint32_t ReceiveDatagrams(int socket, uint8_t* buffer, size_t capacity, uint32_t maxCount,
                          size_t maxBytes, TDatagramFunction function, void* context,
                          bool* limited = nullptr);

// Microseconds on CLOCK_MONOTONIC since an arbitrary origin. Any thread;
// never blocks.
uint64_t MonotonicMicros();

// Where a session handler takes its time from, in microseconds: the
// monotonic clock, unless a test drives a clock of its own (TManualClock).
typedef uint64_t (*TClockFunction)(void* context);
struct TClockSource {
  TClockFunction Function = nullptr;  // nullptr: MonotonicMicros
  void* Context = nullptr;
  uint64_t Now() const { return Function != nullptr ? Function(Context) : MonotonicMicros(); }
};

// A clock that moves only when it is told to: tests drive handlers with it
// (TClockSource{TManualClock::Read, &clock}).
struct TManualClock {
  uint64_t Micros = 1000000;
  void AdvanceMs(uint32_t ms) { Micros += static_cast<uint64_t>(ms) * 1000; }
  static uint64_t Read(void* clock) { return static_cast<TManualClock*>(clock)->Micros; }
};

// A handler that waits for nothing but datagrams and MIDI has no deadline.
constexpr uint64_t NO_DEADLINE = UINT64_MAX;

// A one-shot deadline on a handler's clock (microseconds). Arm(now, ms)
// starts it; it runs out ms milliseconds after now, and never at the run
// that armed it (Arm(now, 0) and Arm(now, 1) both run out 1 ms after now).
// Expired(now) is true once, at the first check at or after the deadline;
// Running() from Arm until then; Stop() ends it without running out. Only
// the thread that drives the handler uses it.
struct TDeadlineTimer {
  bool Armed = false;
  uint64_t Due = 0;

  void Arm(uint64_t now, uint32_t ms) {
    Due = now + static_cast<uint64_t>(ms > 0 ? ms : 1) * 1000;
    Armed = true;
  }
  void Stop() { Armed = false; }
  bool Running() const { return Armed; }
  bool Expired(uint64_t now) {
    if (!Armed || now < Due) return false;
    Armed = false;
    return true;
  }
  // When it runs out, NO_DEADLINE when it is not running.
  uint64_t Deadline() const { return Armed ? Due : NO_DEADLINE; }
};

#endif
