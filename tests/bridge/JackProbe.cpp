#include "tests/bridge/JackProbe.h"

#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "engine/VirtualPorts.h"
#include "tests/common/TestUtil.h"

std::vector<std::string> JackMidiPorts(const std::string& text) {
  std::vector<std::string> result;
  jack_client_t* client = jack_client_open("orv-port-lister", JackNoStartServer, nullptr);
  if (client == nullptr) return result;
  const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, 0);
  for (const char** p = ports; p != nullptr && *p != nullptr; p++) {
    std::string name(*p);
    if (name.find(text) != std::string::npos) result.push_back(name);
  }
  if (ports) jack_free(ports);
  jack_client_close(client);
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
  jack_client_t* client = jack_client_open("orv-port-connector", JackNoStartServer, nullptr);
  if (client == nullptr) return false;
  int result = jack_connect(client, source.c_str(), destination.c_str());
  bool connected = false;
  jack_port_t* port = jack_port_by_name(client, source.c_str());
  for (int i = 0; i < 300 && port != nullptr && (result == 0 || result == EEXIST) && !connected; i++) {
    connected = jack_port_connected_to(port, destination.c_str()) != 0;
    if (!connected) usleep(10000);
  }
  jack_client_close(client);
  return connected;
}

CMidiProbe::CMidiProbe(const std::string& sessionName) {
  static std::atomic<int> counter{0};
  std::string unique = std::to_string(getpid()) + "-" + std::to_string(counter++);
  RtMidiOut* writer = nullptr;
  RtMidiIn* reader = nullptr;
  try {
    std::string sessionIn = SessionPort("RtMidi Input Client", sessionName);
    std::string sessionOut = SessionPort("RtMidi Output Client", sessionName);
    if (sessionIn.empty() || sessionOut.empty()) return;
    writer = new RtMidiOut(RtMidi::UNIX_JACK, "orv-probe-writer");
    reader = new RtMidiIn(RtMidi::UNIX_JACK, "orv-probe-reader", 10000);
    writer->openVirtualPort("to-session-" + unique);
    reader->ignoreTypes(false, false, false);
    reader->setCallback(OnMessage, this);
    reader->openVirtualPort("from-session-" + unique);
    OpenedAt = MonotonicMicros();
    std::vector<std::string> mine = JackMidiPorts(":to-session-" + unique);
    std::vector<std::string> theirs = JackMidiPorts(":from-session-" + unique);
    if (mine.size() == 1 && theirs.size() == 1 && Connect(mine[0], sessionIn) &&
        Connect(sessionOut, theirs[0])) {
      Writer.reset(writer);
      Reader.reset(reader);
      return;
    }
  } catch (const std::exception&) {
  }
  // Not usable: closed as the destructor does, never deleted under a cycle.
  CloseMIDIPorts(&reader, 1, &writer, 1, OpenedAt > 0 ? OpenedAt : MonotonicMicros());
}

CMidiProbe::~CMidiProbe() {
  // The writer is a JACK output: deleting it while a process cycle may still
  // read its ring crashes on JACK's thread, and so does closing a port in its
  // first cycles. The engine's closing helper waits for both.
  RtMidiIn* reader = Reader.release();
  RtMidiOut* writer = Writer.release();
  if (reader != nullptr || writer != nullptr) CloseMIDIPorts(&reader, 1, &writer, 1, OpenedAt);
}

void CMidiProbe::Send(const TMidiMessage& message) {
  if (Writer) Writer->sendMessage(message.data(), message.size());
}

void CMidiProbe::OnMessage(double, std::vector<unsigned char>* message, void* self) {
  CMidiProbe* probe = static_cast<CMidiProbe*>(self);
  std::lock_guard<std::mutex> guard(probe->Mutex);
  probe->Messages.push_back(*message);
  probe->Times.push_back(NowMs());
  probe->Arrived.notify_all();
}

bool CMidiProbe::WaitFor(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(Mutex);
  return Arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return Messages.size() >= count; });
}

std::vector<TMidiMessage> CMidiProbe::Received() {
  std::lock_guard<std::mutex> guard(Mutex);
  return Messages;
}

std::vector<double> CMidiProbe::ReceiveTimesMs() {
  std::lock_guard<std::mutex> guard(Mutex);
  return Times;
}

void CMidiProbe::Clear() {
  std::lock_guard<std::mutex> guard(Mutex);
  Messages.clear();
  Times.clear();
}
