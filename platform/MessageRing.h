// SPDX-License-Identifier: MIT
// Whole variable-length messages between exactly one producer thread and
// exactly one consumer thread, without locks: a CRing of bytes (see
// platform/Ring.h) in which each message is stored as a 2-byte length
// followed by its bytes.
#ifndef ORV_MESSAGERING_H
#define ORV_MESSAGERING_H

#include <stdint.h>

#include "platform/Ring.h"

template <uint32_t SIZE>
class CMessageRing {
  static_assert(SIZE >= 16, "room for a message and its length");

 public:
  // Largest message the ring takes.
  static constexpr uint32_t MAX_MESSAGE = SIZE - 3 < 0xFFFF ? SIZE - 3 : 0xFFFF;

  CMessageRing() = default;
  CMessageRing(const CMessageRing&) = delete;
  CMessageRing& operator=(const CMessageRing&) = delete;

  // Producer only; never blocks. Stores the message whole, or nothing and
  // false when it is empty, too long or does not fit in the room left.
  bool Push(const uint8_t* message, uint32_t length) {
    if (message == nullptr || length == 0 || length > MAX_MESSAGE) return false;
    const uint8_t header[2] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    return Bytes.Push(header, 2, message, length);
  }

  // Consumer only; never blocks. Copies the oldest message into out without
  // removing it and returns its length; 0 when the ring is empty or when the
  // message is longer than capacity (it stays; DropFront removes it).
  uint32_t Peek(uint8_t* out, uint32_t capacity) const {
    if (Bytes.Empty()) return 0;
    const uint32_t length = FrontLength();
    if (out == nullptr || length > capacity) return 0;
    Bytes.Copy(2, out, length);
    return length;
  }

  // Consumer only; never blocks. Removes the oldest message, if any.
  void DropFront() {
    if (Bytes.Empty()) return;
    Bytes.Drop(2 + FrontLength());
  }

  // Consumer only; never blocks. Peek, then DropFront: the oldest message is
  // removed even when it is longer than capacity (0 is then returned).
  uint32_t Pop(uint8_t* out, uint32_t capacity) {
    if (Empty()) return 0;
    // Not empty now, and only this thread removes: the front stays the same.
    const uint32_t length = Peek(out, capacity);
    DropFront();
    return length;
  }

  // Consumer only: true when nothing is queued.
  bool Empty() const { return Bytes.Empty(); }

  // Drops everything queued. Only by the consumer, or by a thread that the
  // consumer hands over to (under a lock both hold when they consume).
  void Clear() { Bytes.Clear(); }

 private:
  uint32_t FrontLength() const { return static_cast<uint32_t>(Bytes.At(0)) << 8 | Bytes.At(1); }

  CRing<uint8_t, SIZE, RING_TWO_THREADS> Bytes;
};

#endif
