#include "tests/endurance/MidiTap.h"

#include <string.h>
#include <time.h>

#include <mutex>

#include "engine/RTEngine.h"
#include "netump/NetUMPHandler.h"
#include "rtpmidi/RTP_MIDI.h"

namespace {

double MonotonicUs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

}  // namespace

std::vector<uint8_t> NoteFor(uint32_t id) {
  id %= NoteIdLimit;
  uint32_t channel = id / (128u * 127u);
  uint32_t rest = id % (128u * 127u);
  return {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(rest / 127u),
          static_cast<uint8_t>(1 + rest % 127u)};
}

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

TTapKind DecodeTestMessage(const uint8_t* d, size_t n, uint32_t* id) {
  if (n == 3 && (d[0] & 0xF0) == 0x90 && d[1] < 0x80 && d[2] >= 1 && d[2] < 0x80) {
    *id = (d[0] & 0x0Fu) * 128u * 127u + d[1] * 127u + (d[2] - 1u);
    return TapNote;
  }
  if (n >= 6 && d[0] == 0xF0 && d[n - 1] == 0xF7 && d[1] == 0x7D) {
    if ((d[2] | d[3] | d[4]) & 0x80) return TapForeign;
    uint32_t value = (static_cast<uint32_t>(d[2]) << 14) | (static_cast<uint32_t>(d[3]) << 7) | d[4];
    for (size_t k = 5; k + 1 < n; k++) {
      if (d[k] != ((value + k) & 0x7F)) return TapForeign;
    }
    *id = value;
    return TapSysEx;
  }
  return TapForeign;
}

CMidiTap::CMidiTap(CRTEngine& engine, int slot, size_t capacity)
    : Engine(engine), Slot(slot), Ring(capacity < 16 ? 16 : capacity) {}

CMidiTap::~CMidiTap() {
  std::lock_guard<std::recursive_mutex> guard(Engine.Sessions[Slot].Lock);
  DetachLocked();
}

void CMidiTap::DetachLocked() {
  TSESSION_CONTROL& s = Engine.Sessions[Slot];
  if (Attached == nullptr) return;
  if (s.RTPHandler != nullptr && s.RTPHandler == Attached)
    s.RTPHandler->SetCallback(RTPMIDICallback, s.RTPHandler);
  if (s.UMPHandler != nullptr && s.UMPHandler == Attached)
    s.UMPHandler->SetCallback(NetUMPCallback, s.UMPHandler);
  Attached = nullptr;
}

bool CMidiTap::Attach() {
  TSESSION_CONTROL& s = Engine.Sessions[Slot];
  std::lock_guard<std::recursive_mutex> guard(s.Lock);
  // The tick holds this lock while it runs the handler: no callback runs now.
  SysExState.InProgress = false;
  SysExState.Length = 0;
  if (s.RTPHandler != nullptr) {
    s.RTPHandler->SetCallback(OnRTP, this);
    Attached = s.RTPHandler;
    return true;
  }
  if (s.UMPHandler != nullptr) {
    s.UMPHandler->SetCallback(OnUMP, this);
    Attached = s.UMPHandler;
    return true;
  }
  return false;
}

bool CMidiTap::Send(const uint8_t* message, size_t n) {
  if (n == 0 || n > MAX_MIDI_INPUT_MESSAGE) return false;
  TSESSION_CONTROL& s = Engine.Sessions[Slot];
  std::lock_guard<std::recursive_mutex> guard(s.Lock);
  if (!s.InUse || !s.Connected) return false;
  if (s.RTPHandler != nullptr) {
    unsigned char block[MAX_MIDI_INPUT_MESSAGE + 1];
    block[0] = 0;
    memcpy(block + 1, message, n);
    return s.RTPHandler->SendRTPMIDIBlock(static_cast<unsigned int>(n + 1), block);
  }
  if (s.UMPHandler == nullptr) return false;
  uint32_t ump[4] = {0, 0, 0, 0};
  if (TranscodeMIDI1_UMP(message, static_cast<unsigned int>(n), ump))
    return s.UMPHandler->SendUMPMessage(ump);
  unsigned int position = 0;
  bool all = true, any = false;
  while (TranscodeSYSEX_UMP(message, static_cast<unsigned int>(n), &position, ump)) {
    any = true;
    if (!s.UMPHandler->SendUMPMessage(ump)) all = false;
  }
  return any && all;
}

void CMidiTap::Deliver(const uint8_t* data, size_t length) {
  TTapRecord r;
  r.TimeUs = MonotonicUs();
  r.Id = 0;
  r.Length = static_cast<uint32_t>(length);
  r.Kind = DecodeTestMessage(data, length, &r.Id);
  size_t w = WriteIndex.load(std::memory_order_relaxed);
  size_t read = ReadIndex.load(std::memory_order_acquire);
  if (w - read >= Ring.size()) {
    Overflows++;
  } else {
    Ring[w % Ring.size()] = r;
    WriteIndex.store(w + 1, std::memory_order_release);
  }
  if (Echo && r.Kind != TapForeign && !Send(data, length)) EchoRefused++;
}

void CMidiTap::OnRTP(void* context, unsigned int length, unsigned char* data, unsigned int) {
  static_cast<CMidiTap*>(context)->Deliver(data, length);
}

void CMidiTap::OnUMP(void* context, unsigned int* ump) {
  CMidiTap* tap = static_cast<CMidiTap*>(context);
  uint8_t bytes[8];
  unsigned int count = TranscodeUMP_MIDI1(ump, bytes);
  if (count > 0) {
    tap->Deliver(bytes, count);
    return;
  }
  unsigned int length = RebuildSYSEXFromUMP(ump, &tap->SysExState);
  if (length > 0 && length <= sizeof(tap->SysExState.Buffer)) tap->Deliver(tap->SysExState.Buffer, length);
}

size_t CMidiTap::Drain(std::vector<TTapRecord>* out) {
  size_t r = ReadIndex.load(std::memory_order_relaxed);
  size_t w = WriteIndex.load(std::memory_order_acquire);
  for (size_t i = r; i < w; i++) out->push_back(Ring[i % Ring.size()]);
  ReadIndex.store(w, std::memory_order_release);
  return w - r;
}

int CMidiTap::Status() {
  TSESSION_CONTROL& s = Engine.Sessions[Slot];
  std::lock_guard<std::recursive_mutex> guard(s.Lock);
  if (s.RTPHandler != nullptr) return s.RTPHandler->getSessionStatus();
  if (s.UMPHandler != nullptr) return s.UMPHandler->GetSessionStatus();
  return -1;
}

bool CMidiTap::ConnectionLost() {
  TSESSION_CONTROL& s = Engine.Sessions[Slot];
  std::lock_guard<std::recursive_mutex> guard(s.Lock);
  if (s.RTPHandler != nullptr) return s.RTPHandler->ReadAndResetConnectionLost();
  if (s.UMPHandler != nullptr) return s.UMPHandler->ReadAndResetConnectionLost();
  return false;
}

std::string CheckEchoes(CMidiTap& tap, uint32_t firstId, int count, int timeoutMs) {
  std::vector<TTapRecord> got;
  tap.Drain(&got);
  got.clear();
  double end = MonotonicUs() + timeoutMs * 1000.0;
  bool probed = false;
  while (!probed && MonotonicUs() < end) {
    tap.Send(NoteFor(firstId));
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
      return "message " + std::to_string(i) + " was refused by the handler";
  }
  std::vector<uint32_t> ids;
  while (MonotonicUs() < end && static_cast<int>(ids.size()) < count) {
    timespec pause = {0, 5000000};
    nanosleep(&pause, nullptr);
    got.clear();
    tap.Drain(&got);
    for (const TTapRecord& r : got) {
      if (r.Kind == TapNote && r.Id == firstId) continue;  // a late copy of the probe
      ids.push_back(r.Kind == TapNote ? r.Id : 0xFFFFFFFFu);
    }
  }
  std::string result;
  for (int i = 0; i < count; i++) {
    uint32_t want = firstId + 1 + static_cast<uint32_t>(i);
    if (static_cast<size_t>(i) >= ids.size()) return result + "only " + std::to_string(ids.size()) + " of " + std::to_string(count) + " came back";
    if (ids[static_cast<size_t>(i)] != want)
      return "message " + std::to_string(i + 1) + " came back as id " + std::to_string(ids[static_cast<size_t>(i)]) + ", expected " + std::to_string(want);
  }
  return "";
}
