// SPDX-License-Identifier: MIT
#include "tests/endurance/MidiTap.h"

#include <string.h>
#include <time.h>

#include "engine/RTEngine.h"

namespace {

// Microseconds on a clock that setting the wall time does not move, so record times and deadlines
// stay comparable: 2 s and 500,000 ns give 2,000,500.
double MonotonicUs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

}  // namespace

// Velocity counts from 1 because a note-on with velocity 0 means note-off, which leaves 127 values
// per note. Id 1000 is 7 * 127 + 111, so it becomes 90 07 70. Ids from NoteIdLimit up wrap around
// to 0.
std::vector<uint8_t> NoteFor(uint32_t id) {
  id %= NoteIdLimit;
  uint32_t channel = id / (128u * 127u);
  uint32_t rest = id % (128u * 127u);
  return {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(rest / 127u),
          static_cast<uint8_t>(1 + rest % 127u)};
}

// Sizes below 6 are raised to 6, the frame without fill. Id 300 at size 8 gives F0 7D 00 02 2C 31
// 32 F7. Only the low 21 bits of the id are carried.
std::vector<uint8_t> SysExFor(uint32_t id, size_t size) {
  if (size < 6) size = 6;
  std::vector<uint8_t> m(size);
  m[0] = 0xF0;
  m[1] = 0x7D;
  m[2] = static_cast<uint8_t>((id >> 14) & 0x7F);
  m[3] = static_cast<uint8_t>((id >> 7) & 0x7F);
  m[4] = static_cast<uint8_t>(id & 0x7F);
  for (size_t k = 5; k + 1 < size; k++) m[k] = static_cast<uint8_t>((id + k) & 0x7F);
  m[size - 1] = 0xF7;
  return m;
}

// The order of the tests matters: numbered notes are taken first, so a 9n that gets as far as the
// channel message branch and has valid data bytes must have velocity 0.
TTapKind DecodeTestMessage(const uint8_t* d, size_t n, uint32_t* id) {
  if (n == 3 && (d[0] & 0xF0) == 0x90 && d[1] < 0x80 && d[2] >= 1 && d[2] < 0x80) {
    *id = (d[0] & 0x0Fu) * 128u * 127u + d[1] * 127u + (d[2] - 1u);
    return TapNote;
  }
  if (n >= 6 && d[0] == 0xF0 && d[n - 1] == 0xF7 && d[1] == 0x7D) {
    if ((d[2] | d[3] | d[4]) & 0x80) return TapForeign;
    uint32_t value =
        (static_cast<uint32_t>(d[2]) << 14) | (static_cast<uint32_t>(d[3]) << 7) | d[4];
    // Each fill byte depends on its position, so a byte lost early in the fill shifts the ones
    // after it and breaks the match. The size is not encoded; the caller has the length for that.
    for (size_t k = 5; k + 1 < n; k++) {
      if (d[k] != ((value + k) & 0x7F)) return TapForeign;
    }
    *id = value;
    return TapSysEx;
  }
  if (n >= 2 && d[0] >= 0x80 && d[0] < 0xF0 && d[1] < 0x80) {
    uint8_t type = d[0] & 0xF0;
    // Program change and channel pressure carry one data byte, the other channel messages two.
    size_t size = (type == 0xC0 || type == 0xD0) ? 2 : 3;
    if (n != size || (size == 3 && d[2] >= 0x80)) return TapForeign;
    if (type == 0x80 || type == 0x90) return TapNoteOff;  // 9n with velocity 0
    return TapChannel;
  }
  return TapForeign;
}

CMidiTap::CMidiTap(CRTEngine& engine, int slot, size_t capacity)
    : Engine(engine), Slot(slot), Ring(capacity < 16 ? 16 : capacity) {}

// The hook holds a plain pointer to this tap, so it has to go before the ring does.
CMidiTap::~CMidiTap() {
  Engine.SetOutputHook(static_cast<unsigned int>(Slot), nullptr, nullptr);
}

bool CMidiTap::Attach() {
  Engine.SetOutputHook(static_cast<unsigned int>(Slot), OnOutput, this);
  return Status() >= 0;
}

bool CMidiTap::Send(const uint8_t* message, size_t n) {
  if (Echo) return false;
  return Engine.SendMIDI(static_cast<unsigned int>(Slot), message, n);
}

void CMidiTap::OnOutput(void* context, unsigned int slot, const uint8_t* data, size_t length) {
  static_cast<CMidiTap*>(context)->Deliver(data, length);
}

// The ring has one writer here and one reader in Drain. When it is full the new record is dropped
// and the unread ones stay; an echo is still sent.
void CMidiTap::Deliver(const uint8_t* data, size_t length) {
  TTapRecord r;
  r.TimeUs = MonotonicUs();
  r.Id = 0;
  r.Length = static_cast<uint32_t>(length);
  r.Kind = DecodeTestMessage(data, length, &r.Id);
  r.Data[0] = r.Data[1] = r.Data[2] = 0;
  memcpy(r.Data, data, length < 3 ? length : 3);
  size_t w = WriteIndex.load(std::memory_order_relaxed);
  size_t read = ReadIndex.load(std::memory_order_acquire);
  // Both indices only grow and are reduced modulo the size on access. With 16 places, write index
  // 20 and read index 4 mean full.
  if (w - read >= Ring.size()) {
    Overflows++;
  } else {
    Ring[w % Ring.size()] = r;
    // Release after the record is written: a reader that sees the new index also sees the whole
    // record.
    WriteIndex.store(w + 1, std::memory_order_release);
  }
  // On the timer thread, inside the slot's tick: SendMIDI takes no lock.
  if (Echo && (r.Kind == TapNote || r.Kind == TapSysEx) &&
      !Engine.SendMIDI(static_cast<unsigned int>(Slot), data, length))
    EchoRefused++;
}

size_t CMidiTap::Drain(std::vector<TTapRecord>* out) {
  size_t r = ReadIndex.load(std::memory_order_relaxed);
  size_t w = WriteIndex.load(std::memory_order_acquire);
  for (size_t i = r; i < w; i++) out->push_back(Ring[i % Ring.size()]);
  // Gives the places back only after they are copied, so Deliver cannot overwrite a record still
  // being read.
  ReadIndex.store(w, std::memory_order_release);
  return w - r;
}

int CMidiTap::Status() {
  return Engine.SessionStatus(static_cast<unsigned int>(Slot));
}

bool CMidiTap::ConnectionLost() {
  return Engine.TakeConnectionLost(static_cast<unsigned int>(Slot));
}

// One deadline covers both the probe and the counted notes. firstId + count must stay below
// NoteIdLimit, since the expected ids are not wrapped as NoteFor wraps them.
std::string CheckEchoes(CMidiTap& tap, uint32_t firstId, int count, int timeoutMs) {
  std::vector<TTapRecord> got;
  tap.Drain(&got);
  got.clear();
  double end = MonotonicUs() + timeoutMs * 1000.0;
  bool probed = false;
  while (!probed && MonotonicUs() < end) {
    tap.Send(NoteFor(firstId));
    // Up to 300 ms for each probe before the next is sent, so several copies may be under way at
    // once.
    for (int i = 0; i < 30 && !probed; i++) {
      timespec pause = {0, 10000000};
      nanosleep(&pause, nullptr);
      tap.Drain(&got);
      for (const TTapRecord& r : got) probed = probed || (r.Kind == TapNote && r.Id == firstId);
    }
  }
  if (!probed) return "the probe message never came back";
  got.clear();
  for (int i = 1; i <= count; i++) {
    if (!tap.Send(NoteFor(firstId + static_cast<uint32_t>(i))))
      return "message " + std::to_string(i) + " was not queued";
  }
  std::vector<uint32_t> ids;
  while (MonotonicUs() < end && static_cast<int>(ids.size()) < count) {
    timespec pause = {0, 5000000};
    nanosleep(&pause, nullptr);
    got.clear();
    tap.Drain(&got);
    for (const TTapRecord& r : got) {
      if (r.Kind == TapNote && r.Id == firstId) continue;  // a late copy of the probe
      // Anything but a numbered note takes a place in the list with an id no note can have, so it
      // shows up as a mismatch.
      ids.push_back(r.Kind == TapNote ? r.Id : 0xFFFFFFFFu);
    }
  }
  std::string result;
  for (int i = 0; i < count; i++) {
    uint32_t want = firstId + 1 + static_cast<uint32_t>(i);
    if (static_cast<size_t>(i) >= ids.size())
      return result + "only " + std::to_string(ids.size()) + " of " + std::to_string(count) +
             " came back";
    if (ids[static_cast<size_t>(i)] != want)
      return "message " + std::to_string(i + 1) + " came back as id " +
             std::to_string(ids[static_cast<size_t>(i)]) + ", expected " + std::to_string(want);
  }
  return "";
}
