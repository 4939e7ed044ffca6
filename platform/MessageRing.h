// SPDX-License-Identifier: MIT
// A fixed-storage ring of whole variable-length messages between exactly one
// producer thread and exactly one consumer thread, without locks: the
// producer publishes with a release store of the write index, the consumer
// takes with an acquire load of it (and the reverse for the read index).
// Each message is stored as a 2-byte length followed by its bytes, wrapping
// around the end of the storage.
#ifndef ORV_MESSAGERING_H
#define ORV_MESSAGERING_H

#include <stdint.h>
#include <string.h>

#include <atomic>

template <uint32_t SIZE>
class CMessageRing {
  static_assert(SIZE >= 16 && (SIZE & (SIZE - 1)) == 0, "ring size is a power of two");

 public:
  // Largest message the ring takes.
  static constexpr uint32_t MAX_MESSAGE = SIZE - 3 < 0xFFFF ? SIZE - 3 : 0xFFFF;

  CMessageRing() { memset(Data, 0, sizeof(Data)); }
  CMessageRing(const CMessageRing&) = delete;
  CMessageRing& operator=(const CMessageRing&) = delete;

  // Producer only; never blocks. Stores the message whole, or nothing and
  // false when it is empty, too long or does not fit in the room left.
  bool Push(const uint8_t* message, uint32_t length) {
    if (message == nullptr || length == 0 || length > MAX_MESSAGE) return false;
    const uint32_t write = WriteIndex.load(std::memory_order_relaxed);
    const uint32_t read = ReadIndex.load(std::memory_order_acquire);
    const uint32_t room = (read - write - 1) & (SIZE - 1);  // one byte always stays free
    if (2 + length > room) return false;
    const uint8_t header[2] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    Copy(write, header, 2);
    Copy((write + 2) & (SIZE - 1), message, length);
    WriteIndex.store((write + 2 + length) & (SIZE - 1), std::memory_order_release);
    return true;
  }

  // Consumer only; never blocks. Copies the oldest message into out without
  // removing it and returns its length; 0 when the ring is empty or when the
  // message is longer than capacity (it stays; DropFront removes it).
  uint32_t Peek(uint8_t* out, uint32_t capacity) const {
    const uint32_t read = ReadIndex.load(std::memory_order_relaxed);
    const uint32_t write = WriteIndex.load(std::memory_order_acquire);
    if (read == write) return 0;
    const uint32_t length = FrontLength(read);
    if (out == nullptr || length > capacity) return 0;
    const uint32_t start = (read + 2) & (SIZE - 1);
    const uint32_t first = length < SIZE - start ? length : SIZE - start;
    memcpy(out, Data + start, first);
    memcpy(out + first, Data, length - first);
    return length;
  }

  // Consumer only; never blocks. Removes the oldest message, if any.
  void DropFront() {
    const uint32_t read = ReadIndex.load(std::memory_order_relaxed);
    if (read == WriteIndex.load(std::memory_order_acquire)) return;
    ReadIndex.store((read + 2 + FrontLength(read)) & (SIZE - 1), std::memory_order_release);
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
  bool Empty() const {
    return ReadIndex.load(std::memory_order_relaxed) == WriteIndex.load(std::memory_order_acquire);
  }

  // Drops everything queued. Only by the consumer, or by a thread that the
  // consumer hands over to (under a lock both hold when they consume).
  void Clear() {
    ReadIndex.store(WriteIndex.load(std::memory_order_acquire), std::memory_order_release);
  }

 private:
  uint32_t FrontLength(uint32_t read) const {
    return static_cast<uint32_t>(Data[read]) << 8 | Data[(read + 1) & (SIZE - 1)];
  }
  void Copy(uint32_t at, const uint8_t* bytes, uint32_t count) {
    const uint32_t first = count < SIZE - at ? count : SIZE - at;
    memcpy(Data + at, bytes, first);
    memcpy(Data, bytes + first, count - first);
  }

  uint8_t Data[SIZE];
  std::atomic<uint32_t> ReadIndex{0};   // written by the consumer only
  std::atomic<uint32_t> WriteIndex{0};  // written by the producer only
};

#endif
