// SPDX-License-Identifier: MIT
#include "engine/JackPorts.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <string.h>
#include <time.h>

namespace {

const char* const InputClientName = "RtMidi Input Client";
const char* const OutputClientName = "RtMidi Output Client";
// Longest wait for a cycle: a server that stopped running cycles (stopped,
// or stalled) must not hang the user interface.
const int CycleWaitLimitMs = 200;

void SleepMicros(long us) {
  timespec t = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&t, nullptr);
}

}  // namespace

CJackPorts::CJackPorts(TJackInputFunction input, void* context) : Input(input), Context(context) {
  for (unsigned int i = 0; i < SLOTS; i++) {
    InPorts[i] = nullptr;
    OutPorts[i] = nullptr;
    SysExLength[i] = 0;
    SysExOverflow[i] = false;
  }
  InputClient.Closed = ClientClosed;
  InputClient.Owner = this;
  OutputClient.Closed = ClientClosed;
  OutputClient.Owner = this;
}

CJackPorts::~CJackPorts() {
  CloseAll();
}

bool CJackPorts::OpenClientsLocked() {
  // A server that went away leaves dead clients: start again with new ones.
  if ((InputClient.Client != nullptr && InputClient.ServerGone) ||
      (OutputClient.Client != nullptr && OutputClient.ServerGone))
    CloseClientsLocked();
  // Opening one client closes the other first when a client of the process
  // was shut down meanwhile: then once more.
  for (int round = 0; round < 2; round++) {
    if (InputClient.Client == nullptr &&
        !JackOpenClient(InputClient, InputClientName, ProcessInput, this))
      return false;
    if (OutputClient.Client == nullptr &&
        !JackOpenClient(OutputClient, OutputClientName, ProcessOutput, this))
      return false;
    if (InputClient.Client != nullptr) return true;
  }
  return false;
}

void CJackPorts::CloseClientsLocked() {
  JackCloseClient(InputClient);
  JackCloseClient(OutputClient);
  // The ports went with their clients.
  ClientClosed(this);
}

void CJackPorts::ClientClosed(void* self) {
  CJackPorts* ports = static_cast<CJackPorts*>(self);
  for (unsigned int i = 0; i < SLOTS; i++) {
    ports->InPorts[i] = nullptr;
    ports->OutPorts[i] = nullptr;
  }
}

void CJackPorts::CloseAll() {
  for (unsigned int i = 0; i < SLOTS; i++) DrainOutput(i);
  std::lock_guard<std::mutex> guard(JackClientLock());
  CloseClientsLocked();
}

bool CJackPorts::OpenPorts(unsigned int slot, const char* name) {
  if (slot >= SLOTS || name == nullptr || HasPorts(slot)) return false;
  std::lock_guard<std::mutex> guard(JackClientLock());
  if (!OpenClientsLocked()) return false;
  jack_port_t* in =
      jack_port_register(InputClient.Client, name, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  jack_port_t* out =
      jack_port_register(OutputClient.Client, name, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  if (in == nullptr || out == nullptr) {
    // Neither is in the table yet: no cycle uses them.
    if (in != nullptr) jack_port_unregister(InputClient.Client, in);
    if (out != nullptr) jack_port_unregister(OutputClient.Client, out);
    return false;
  }
  // No cycle consumes the slot's ring while its port is out of the table:
  // what an earlier port left in it is dropped here.
  OutRings[slot].Clear();
  SysExLength[slot] = 0;
  SysExOverflow[slot] = false;
  OutPorts[slot].store(out, std::memory_order_release);
  InPorts[slot].store(in, std::memory_order_release);
  return true;
}

void CJackPorts::WaitForCycle(TJackClient& client) {
  {
    std::lock_guard<std::mutex> guard(JackClientLock());
    if (client.Client == nullptr || client.ServerGone) return;
  }
  // A cycle that had already read the table when the port was taken out
  // ends before the cycle after it ends: two counts.
  const uint32_t start = client.Cycles.load(std::memory_order_acquire);
  for (int waited = 0; waited < CycleWaitLimitMs * 10 && !client.ServerGone; waited++) {
    if (client.Cycles.load(std::memory_order_acquire) - start >= 2) return;
    SleepMicros(100);
  }
}

// What the slot's ring still holds (the NoteOffs of a session that just
// ended, say) leaves through the port before the port goes: a cycle drains
// the whole ring.
void CJackPorts::DrainOutput(unsigned int slot) {
  if (OutPorts[slot].load(std::memory_order_acquire) != nullptr && !OutRings[slot].Empty())
    WaitForCycle(OutputClient);
}

void CJackPorts::ClosePorts(unsigned int slot) {
  if (slot >= SLOTS) return;
  DrainOutput(slot);
  // Then a cycle that clears the port's buffer: once out of the table, the
  // port keeps the buffer of its last cycle, and JACK hands that to the
  // connected ports again every cycle until the port is unregistered.
  if (OutPorts[slot].load(std::memory_order_acquire) != nullptr) WaitForCycle(OutputClient);
  jack_port_t* in = InPorts[slot].exchange(nullptr, std::memory_order_acq_rel);
  jack_port_t* out = OutPorts[slot].exchange(nullptr, std::memory_order_acq_rel);
  if (in == nullptr && out == nullptr) return;
  if (in != nullptr) WaitForCycle(InputClient);
  if (out != nullptr) WaitForCycle(OutputClient);
  // No cycle holds the ports any more.
  std::lock_guard<std::mutex> guard(JackClientLock());
  if (in != nullptr && InputClient.Client != nullptr) jack_port_unregister(InputClient.Client, in);
  if (out != nullptr && OutputClient.Client != nullptr)
    jack_port_unregister(OutputClient.Client, out);
}

bool CJackPorts::HasPorts(unsigned int slot) const {
  return slot < SLOTS && OutPorts[slot].load(std::memory_order_acquire) != nullptr;
}

bool CJackPorts::Send(unsigned int slot, const uint8_t* data, size_t length) {
  if (slot >= SLOTS || length == 0 || length > MAX_MESSAGE) return false;
  if (OutPorts[slot].load(std::memory_order_acquire) == nullptr) return false;
  return OutRings[slot].Push(data, static_cast<uint32_t>(length));
}

// JACK's thread of the output client: every queued message of every session
// goes into its port's buffer for this cycle; what does not fit waits.
int CJackPorts::ProcessOutput(uint32_t frames, void* arg) {
  CJackPorts* self = static_cast<CJackPorts*>(arg);
  uint8_t message[MAX_MESSAGE];
  for (unsigned int slot = 0; slot < SLOTS; slot++) {
    jack_port_t* port = self->OutPorts[slot].load(std::memory_order_acquire);
    if (port == nullptr) continue;
    void* buffer = jack_port_get_buffer(port, frames);
    if (buffer == nullptr) continue;
    jack_midi_clear_buffer(buffer);
    uint32_t length;
    while ((length = self->OutRings[slot].Peek(message, sizeof(message))) > 0) {
      // The port's buffer for this cycle is full: the rest waits for the next
      // cycle (asked first, so that JACK does not print an error each time).
      if (length > jack_midi_max_event_size(buffer)) break;
      if (jack_midi_event_write(buffer, 0, message, length) != 0) break;
      self->OutRings[slot].DropFront();
    }
  }
  self->OutputClient.Cycles.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

// JACK's thread of the input client: every event of every session's input
// port goes to the input function as one message. A SysEx split over several
// events is joined first.
int CJackPorts::ProcessInput(uint32_t frames, void* arg) {
  CJackPorts* self = static_cast<CJackPorts*>(arg);
  for (unsigned int slot = 0; slot < SLOTS; slot++) {
    jack_port_t* port = self->InPorts[slot].load(std::memory_order_acquire);
    if (port == nullptr) continue;
    void* buffer = jack_port_get_buffer(port, frames);
    if (buffer == nullptr) continue;
    const uint32_t count = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < count; i++) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) continue;
      self->DeliverInput(slot, event.buffer, event.size);
    }
  }
  self->InputClient.Cycles.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

void CJackPorts::DeliverInput(unsigned int slot, const uint8_t* data, size_t length) {
  uint32_t& joined = SysExLength[slot];
  if (joined > 0) {
    // A SysEx begun in an earlier event: data bytes, and at last its F7,
    // continue it.
    if (data[0] < 0x80 || data[0] == 0xF7) {
      if (!SysExOverflow[slot] && joined + length <= MAX_MESSAGE) {
        memcpy(SysEx[slot] + joined, data, length);
        joined += static_cast<uint32_t>(length);
      } else {
        SysExOverflow[slot] = true;
      }
      if (data[length - 1] != 0xF7) return;
      const uint32_t total = joined;
      const bool kept = !SysExOverflow[slot];
      joined = 0;
      SysExOverflow[slot] = false;
      // One that was too long to keep is handed on as no message at all,
      // which the input path drops and counts.
      if (Input != nullptr) Input(Context, slot, kept ? SysEx[slot] : nullptr, kept ? total : 0);
      return;
    }
    // Anything else ends it unfinished: dropped (and counted) the same way.
    joined = 0;
    SysExOverflow[slot] = false;
    if (Input != nullptr) Input(Context, slot, nullptr, 0);
  }
  if (data[0] == 0xF0 && data[length - 1] != 0xF7) {
    // The first part of a SysEx that continues in the next events.
    SysExOverflow[slot] = length > MAX_MESSAGE;
    if (!SysExOverflow[slot]) memcpy(SysEx[slot], data, length);
    joined = SysExOverflow[slot] ? 1 : static_cast<uint32_t>(length);
    return;
  }
  if (Input != nullptr) Input(Context, slot, data, length);
}
