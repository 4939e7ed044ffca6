// SPDX-License-Identifier: MIT
#include "tests/bridge/JackProbe.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <string.h>

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "tests/common/TestUtil.h"

// A short-lived client of this process, opened with the lock of every JACK
// client of the process held (engine/JackClients.h). Each has a name of its
// own: the server now and then refuses a client while another of the same
// name is being closed.
static bool OpenClient(TJackClient& client, const char* purpose) {
  static std::atomic<int> counter{0};
  std::string name =
      std::string(purpose) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  return JackOpenClient(client, name.c_str(), nullptr, nullptr);
}

std::vector<std::string> JackMidiPorts(const std::string& text) {
  std::vector<std::string> result;
  std::lock_guard<std::mutex> guard(JackClientLock());
  TJackClient client;
  if (!OpenClient(client, "orv-ports")) return result;
  const char** ports = jack_get_ports(client.Client, nullptr, JACK_DEFAULT_MIDI_TYPE, 0);
  for (const char** p = ports; p != nullptr && *p != nullptr; p++) {
    std::string name(*p);
    if (name.find(text) != std::string::npos) result.push_back(name);
  }
  if (ports) jack_free(ports);
  JackCloseClient(client);
  return result;
}

// The full name of the session's port on the given client ("RtMidi Input
// Client", perhaps renamed "RtMidi Input Client-01" by JACK), or "".
static std::string SessionPort(const std::string& client, const std::string& sessionName) {
  for (const std::string& name : JackMidiPorts(":" + sessionName)) {
    size_t colon = name.rfind(':');
    if (name.compare(0, client.size(), client) == 0 && name.substr(colon + 1) == sessionName)
      return name;
  }
  return "";
}

// Connects source to destination by name and waits until the server shows
// the connection. RtMidi's openPort(index) is not used: the port list may
// change between listing and opening when other test processes share the
// server, and the index would then name another port.
static bool Connect(const std::string& source, const std::string& destination) {
  std::lock_guard<std::mutex> guard(JackClientLock());
  TJackClient client;
  if (!OpenClient(client, "orv-connect")) return false;
  int result = jack_connect(client.Client, source.c_str(), destination.c_str());
  bool connected = false;
  jack_port_t* port = jack_port_by_name(client.Client, source.c_str());
  for (int i = 0; i < 300 && port != nullptr && (result == 0 || result == EEXIST) && !connected;
       i++) {
    connected = jack_port_connected_to(port, destination.c_str()) != 0;
    if (!connected) usleep(10000);
  }
  JackCloseClient(client);
  return connected;
}

CMidiProbe::CMidiProbe(const std::string& sessionName) {
  std::string sessionIn = SessionPort("RtMidi Input Client", sessionName);
  std::string sessionOut = SessionPort("RtMidi Output Client", sessionName);
  if (sessionIn.empty() || sessionOut.empty()) return;
  {
    std::lock_guard<std::mutex> guard(JackClientLock());
    if (!OpenClient(Probe, "orv-probe")) return;
    jack_set_process_callback(Probe.Client, Process, this);
    ToSession =
        jack_port_register(Probe.Client, "to-session", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    FromSession = jack_port_register(Probe.Client, "from-session", JACK_DEFAULT_MIDI_TYPE,
                                     JackPortIsInput, 0);
    if (ToSession == nullptr || FromSession == nullptr || jack_activate(Probe.Client) != 0) {
      JackCloseClient(Probe);
      return;
    }
  }
  if (!Connect(jack_port_name(ToSession), sessionIn) ||
      !Connect(sessionOut, jack_port_name(FromSession))) {
    std::lock_guard<std::mutex> guard(JackClientLock());
    JackCloseClient(Probe);
    return;
  }
  Opened = true;
}

CMidiProbe::~CMidiProbe() {
  std::lock_guard<std::mutex> guard(JackClientLock());
  JackCloseClient(Probe);  // waits for the cycle in flight
}

int CMidiProbe::Process(uint32_t frames, void* arg) {
  CMidiProbe* self = static_cast<CMidiProbe*>(arg);
  void* out = jack_port_get_buffer(self->ToSession, frames);
  jack_midi_clear_buffer(out);
  uint8_t m[4096];
  uint32_t n;
  while ((n = self->Outgoing.Peek(m, sizeof(m))) > 0) {
    if (jack_midi_event_write(out, 0, m, n) != 0) break;  // full: next cycle
    self->Outgoing.DropFront();
  }
  void* in = jack_port_get_buffer(self->FromSession, frames);
  const double now = NowMs();
  const uint32_t count = jack_midi_get_event_count(in);
  for (uint32_t i = 0; i < count; i++) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, in, i) != 0 || event.size + sizeof(now) > sizeof(m)) continue;
    memcpy(m, &now, sizeof(now));
    memcpy(m + sizeof(now), event.buffer, event.size);
    self->Incoming.Push(m, static_cast<uint32_t>(sizeof(now) + event.size));
  }
  return 0;
}

void CMidiProbe::Send(const TMidiMessage& message) {
  if (!Opened || message.empty()) return;
  while (!Outgoing.Push(message.data(), static_cast<uint32_t>(message.size()))) usleep(200);
}

void CMidiProbe::Collect() {
  uint8_t m[4096];
  uint32_t n;
  double time;
  std::lock_guard<std::mutex> guard(Mutex);
  while ((n = Incoming.Pop(m, sizeof(m))) > sizeof(time)) {
    memcpy(&time, m, sizeof(time));
    Messages.emplace_back(m + sizeof(time), m + n);
    Times.push_back(time);
  }
}

bool CMidiProbe::WaitFor(size_t count, int timeoutMs) {
  const double end = NowMs() + timeoutMs;
  for (;;) {
    Collect();
    {
      std::lock_guard<std::mutex> guard(Mutex);
      if (Messages.size() >= count) return true;
    }
    if (NowMs() >= end) return false;
    usleep(500);
  }
}

std::vector<TMidiMessage> CMidiProbe::Received() {
  Collect();
  std::lock_guard<std::mutex> guard(Mutex);
  return Messages;
}

std::vector<double> CMidiProbe::ReceiveTimesMs() {
  Collect();
  std::lock_guard<std::mutex> guard(Mutex);
  return Times;
}

void CMidiProbe::Clear() {
  Collect();
  std::lock_guard<std::mutex> guard(Mutex);
  Messages.clear();
  Times.clear();
}
