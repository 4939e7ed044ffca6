// SPDX-License-Identifier: MIT
#include "engine/JackPorts.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <string.h>
#include <time.h>

#include <string>

namespace {

const char* const ClientName = "Orvalis";
const char* const InputSuffix = " in";
const char* const OutputSuffix = " out";
// The names the ports had when each direction had a client of its own: the
// ports keep them as aliases.
const char* const InputAliasClient = "RtMidi Input Client:";
const char* const OutputAliasClient = "RtMidi Output Client:";
// Longest wait for a cycle: a server that stopped running cycles (stopped,
// or stalled) must not hang the user interface.
const int CycleWaitLimitMs = 200;
const int OpenAttempts = 5;
// The longest full port name the server keeps whole (see FittedName).
const size_t StoredNameLimit = 256;

void SleepMicros(long us) {
  timespec t = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&t, nullptr);
}

// prefix + name + suffix, with name cut so that the whole fits a JACK port
// name (and an alias: the same length): at most jack_port_name_size() - 1
// bytes, and at most 256. The server registers longer full names too, but
// keeps only their first 256 bytes, cut anywhere (the " out" gone, a UTF-8
// character split), under which the port is then not found. The cut here
// falls on a UTF-8 character boundary. "" when not even prefix and suffix
// fit.
std::string FittedName(const std::string& prefix, const char* name, const char* suffix) {
  const size_t size = static_cast<size_t>(jack_port_name_size()) - 1;
  const size_t limit = size < StoredNameLimit ? size : StoredNameLimit;
  const size_t fixed = prefix.size() + strlen(suffix);
  std::string middle(name);
  if (fixed >= limit) return std::string();
  if (middle.size() > limit - fixed) {
    size_t cut = limit - fixed;
    // Back to the first byte of the character the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(middle[cut]) & 0xC0) == 0x80) cut--;
    middle.resize(cut);
  }
  return prefix + middle + suffix;
}

}  // namespace

CJackPorts::CJackPorts(TJackInputFunction input, void* context) : Input(input), Context(context) {
  for (unsigned int i = 0; i < SLOTS; i++) {
    InPorts[i] = nullptr;
    OutPorts[i] = nullptr;
    SysExLength[i] = 0;
    SysExOverflow[i] = false;
  }
}

CJackPorts::~CJackPorts() {
  CloseAll();
}

bool CJackPorts::OpenClient() {
  // A server that went away leaves a dead client: start again with a new one.
  if (Client != nullptr && ServerGone) CloseAll();
  if (Client != nullptr) return true;
  ServerGone = false;
  // The server refuses a client now and then while another of the same name
  // is being closed (it cannot reach the new one's socket): a few more tries.
  for (int attempt = 0; attempt < OpenAttempts && Client == nullptr; attempt++) {
    if (attempt > 0) SleepMicros(20000);
    Client = jack_client_open(ClientName, JackNoStartServer, nullptr);
  }
  if (Client == nullptr) return false;
  jack_set_process_callback(Client, Process, this);
  jack_on_shutdown(Client, OnShutdown, this);
  if (jack_activate(Client) != 0) {
    jack_client_close(Client);
    Client = nullptr;
    return false;
  }
  return true;
}

void CJackPorts::CloseClient() {
  if (Client == nullptr) return;
  // Deactivating waits for the cycle in flight and stops the process thread:
  // after it nothing runs on the ports or the rings.
  if (!ServerGone) jack_deactivate(Client);
  jack_client_close(Client);
  Client = nullptr;
}

void CJackPorts::CloseAll() {
  for (unsigned int i = 0; i < SLOTS; i++) DrainOutput(i);
  CloseClient();
  // The ports went with their client.
  for (unsigned int i = 0; i < SLOTS; i++) {
    InPorts[i] = nullptr;
    OutPorts[i] = nullptr;
  }
}

bool CJackPorts::OpenPorts(unsigned int slot, const char* name) {
  if (slot >= SLOTS || name == nullptr || HasPorts(slot)) return false;
  if (!OpenClient()) return false;
  // The port names are measured with the client's name as JACK gave it
  // ("Orvalis-01" when another engine holds "Orvalis").
  const std::string client = std::string(jack_get_client_name(Client)) + ":";
  const std::string inName = FittedName(client, name, InputSuffix);
  const std::string outName = FittedName(client, name, OutputSuffix);
  const std::string inAlias = FittedName(InputAliasClient, name, "");
  const std::string outAlias = FittedName(OutputAliasClient, name, "");
  if (inName.empty() || outName.empty() || inAlias.empty() || outAlias.empty()) return false;
  jack_port_t* in = jack_port_register(Client, inName.c_str() + client.size(),
                                       JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  jack_port_t* out = jack_port_register(Client, outName.c_str() + client.size(),
                                        JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  if (in == nullptr || out == nullptr || jack_port_set_alias(in, inAlias.c_str()) != 0 ||
      jack_port_set_alias(out, outAlias.c_str()) != 0) {
    // Neither is in the table yet: no cycle uses them.
    if (in != nullptr) jack_port_unregister(Client, in);
    if (out != nullptr) jack_port_unregister(Client, out);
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

void CJackPorts::WaitForCycle() {
  if (Client == nullptr || ServerGone) return;
  // A cycle that had already read the table when the port was taken out
  // ends before the cycle after it ends: two counts.
  const uint32_t start = Cycles.load(std::memory_order_acquire);
  for (int waited = 0; waited < CycleWaitLimitMs * 10 && !ServerGone; waited++) {
    if (Cycles.load(std::memory_order_acquire) - start >= 2) return;
    SleepMicros(100);
  }
}

// What the slot's ring still holds (the NoteOffs of a session that just
// ended, say) leaves through the port before the port goes: a cycle drains
// the whole ring.
void CJackPorts::DrainOutput(unsigned int slot) {
  if (OutPorts[slot].load(std::memory_order_acquire) != nullptr && !OutRings[slot].Empty())
    WaitForCycle();
}

void CJackPorts::ClosePorts(unsigned int slot) {
  if (slot >= SLOTS) return;
  DrainOutput(slot);
  // Then a cycle that clears the port's buffer: once out of the table, the
  // port keeps the buffer of its last cycle, and JACK hands that to the
  // connected ports again every cycle until the port is unregistered.
  if (OutPorts[slot].load(std::memory_order_acquire) != nullptr) WaitForCycle();
  jack_port_t* in = InPorts[slot].exchange(nullptr, std::memory_order_acq_rel);
  jack_port_t* out = OutPorts[slot].exchange(nullptr, std::memory_order_acq_rel);
  if (in == nullptr && out == nullptr) return;
  // One cycle covers both directions: the same callback reads both tables.
  WaitForCycle();
  // No cycle holds the ports any more.
  if (Client == nullptr) return;
  if (in != nullptr) jack_port_unregister(Client, in);
  if (out != nullptr) jack_port_unregister(Client, out);
}

bool CJackPorts::HasPorts(unsigned int slot) const {
  return slot < SLOTS && OutPorts[slot].load(std::memory_order_acquire) != nullptr;
}

bool CJackPorts::Send(unsigned int slot, const uint8_t* data, size_t length) {
  if (slot >= SLOTS || length == 0 || length > MAX_MESSAGE) return false;
  if (OutPorts[slot].load(std::memory_order_acquire) == nullptr) return false;
  return OutRings[slot].Push(data, static_cast<uint32_t>(length));
}

void CJackPorts::OnShutdown(void* self) {
  static_cast<CJackPorts*>(self)->ServerGone = true;
}

// JACK's process thread: both directions of every session, then the cycle
// is counted (the closing of ports waits on that count).
int CJackPorts::Process(uint32_t frames, void* arg) {
  CJackPorts* self = static_cast<CJackPorts*>(arg);
  self->ProcessInput(frames);
  self->ProcessOutput(frames);
  self->Cycles.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

// Every event of every session's input port goes to the input function as
// one message. A SysEx split over several events is joined first.
void CJackPorts::ProcessInput(uint32_t frames) {
  for (unsigned int slot = 0; slot < SLOTS; slot++) {
    jack_port_t* port = InPorts[slot].load(std::memory_order_acquire);
    if (port == nullptr) continue;
    void* buffer = jack_port_get_buffer(port, frames);
    if (buffer == nullptr) continue;
    const uint32_t count = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < count; i++) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) continue;
      DeliverInput(slot, event.buffer, event.size);
    }
  }
}

// Every queued message of every session goes into its port's buffer for this
// cycle; what does not fit waits.
void CJackPorts::ProcessOutput(uint32_t frames) {
  uint8_t message[MAX_MESSAGE];
  for (unsigned int slot = 0; slot < SLOTS; slot++) {
    jack_port_t* port = OutPorts[slot].load(std::memory_order_acquire);
    if (port == nullptr) continue;
    void* buffer = jack_port_get_buffer(port, frames);
    if (buffer == nullptr) continue;
    jack_midi_clear_buffer(buffer);
    uint32_t length;
    while ((length = OutRings[slot].Peek(message, sizeof(message))) > 0) {
      // The port's buffer for this cycle is full: the rest waits for the next
      // cycle (asked first, so that JACK does not print an error each time).
      if (length > jack_midi_max_event_size(buffer)) break;
      if (jack_midi_event_write(buffer, 0, message, length) != 0) break;
      OutRings[slot].DropFront();
    }
  }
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
