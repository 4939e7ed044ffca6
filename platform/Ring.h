// SPDX-License-Identifier: MIT
// The one ring of the program: fixed storage for SIZE items (a power of two;
// one position always stays free), exactly one producer and one consumer,
// no lock, nothing allocated.
//
// Threads: with RING_TWO_THREADS the producer and the consumer are two
// threads. Each writes only its own index; it publishes with a release store
// and reads the other's with an acquire load, so that what the producer wrote
// before it moved its index is there for the consumer, and the room the
// consumer gave back is free for the producer. With RING_ONE_THREAD both ends
// are one thread (or threads that hand over under a lock both hold): plain
// indices, no atomics.
#ifndef ORV_RING_H
#define ORV_RING_H

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <type_traits>

enum TRingThreads { RING_ONE_THREAD, RING_TWO_THREADS };

template <TRingThreads THREADS>
class CRingIndex;

// An index that the other end reads while its owner moves it.
template <>
class CRingIndex<RING_TWO_THREADS> {
 public:
  uint32_t Own() const { return Value.load(std::memory_order_relaxed); }
  uint32_t Other() const { return Value.load(std::memory_order_acquire); }
  void Publish(uint32_t value) { Value.store(value, std::memory_order_release); }

 private:
  std::atomic<uint32_t> Value{0};
};

template <>
class CRingIndex<RING_ONE_THREAD> {
 public:
  uint32_t Own() const { return Value; }
  uint32_t Other() const { return Value; }
  void Publish(uint32_t value) { Value = value; }

 private:
  uint32_t Value = 0;
};

template <typename T, uint32_t SIZE, TRingThreads THREADS>
class CRing {
  static_assert(SIZE >= 2 && (SIZE & (SIZE - 1)) == 0, "ring size is a power of two");
  static_assert(std::is_trivially_copyable<T>::value, "ring items are copied as bytes");

 public:
  static constexpr uint32_t MASK = SIZE - 1;
  // Most items the ring holds at once.
  static constexpr uint32_t CAPACITY = SIZE - 1;

  CRing() { memset(Data, 0, sizeof(Data)); }
  CRing(const CRing&) = delete;
  CRing& operator=(const CRing&) = delete;

  // Producer; never blocks. Room for this many more items.
  uint32_t Room() const { return (Read.Other() - Write.Own() - 1) & MASK; }

  // Producer; never blocks. Stores the count items whole, or nothing and
  // false when they do not fit in the room left.
  bool Push(const T* items, uint32_t count) { return Push(items, count, nullptr, 0); }

  // Producer; never blocks. Stores the items of head, then those of tail, as
  // one push: all of them, or nothing and false.
  bool Push(const T* head, uint32_t headCount, const T* tail, uint32_t tailCount) {
    if (headCount + tailCount > Room()) return false;
    const uint32_t write = Write.Own();
    Put(write, head, headCount);
    Put((write + headCount) & MASK, tail, tailCount);
    Write.Publish((write + headCount + tailCount) & MASK);
    return true;
  }

  // Consumer; never blocks. Items waiting.
  uint32_t Count() const { return (Write.Other() - Read.Own()) & MASK; }
  bool Empty() const { return Count() == 0; }

  // Consumer; never blocks. The item offset places behind the front (offset
  // below Count()).
  T At(uint32_t offset) const { return Data[(Read.Own() + offset) & MASK]; }

  // Consumer; never blocks. Copies count items from offset places behind the
  // front (offset + count at most Count()) into out, leaving them queued.
  void Copy(uint32_t offset, T* out, uint32_t count) const {
    const uint32_t start = (Read.Own() + offset) & MASK;
    const uint32_t first = count < SIZE - start ? count : SIZE - start;
    if (first > 0) memcpy(out, Data + start, first * sizeof(T));
    if (count > first) memcpy(out + first, Data, (count - first) * sizeof(T));
  }

  // Consumer; never blocks. Removes count items (at most Count()) from the
  // front.
  void Drop(uint32_t count) { Read.Publish((Read.Own() + count) & MASK); }

  // Drops everything queued. Only by the consumer, or by a thread that the
  // consumer hands over to (under a lock both hold when they consume).
  void Clear() { Read.Publish(Write.Other()); }

 private:
  void Put(uint32_t at, const T* items, uint32_t count) {
    const uint32_t first = count < SIZE - at ? count : SIZE - at;
    if (first > 0) memcpy(Data + at, items, first * sizeof(T));
    if (count > first) memcpy(Data, items + first, (count - first) * sizeof(T));
  }

  T Data[SIZE];
  CRingIndex<THREADS> Read;   // written by the consumer only
  CRingIndex<THREADS> Write;  // written by the producer only
};

#endif
