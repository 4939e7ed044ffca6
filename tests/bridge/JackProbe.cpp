#include "tests/bridge/JackProbe.h"

#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <chrono>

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

// RtMidi lists other clients' ports as "client:port"; the session's ports
// belong to the "RtMidi Input Client" / "RtMidi Output Client" clients (JACK
// may add a suffix such as "-01" when several exist).
template <class TPort>
static int FindPort(TPort& port, const std::string& client, const std::string& sessionName) {
  for (unsigned int i = 0; i < port.getPortCount(); i++) {
    std::string name = port.getPortName(i);
    size_t colon = name.rfind(':');
    if (colon == std::string::npos) continue;
    if (name.compare(0, client.size(), client) == 0 && name.substr(colon + 1) == sessionName)
      return static_cast<int>(i);
  }
  return -1;
}

CMidiProbe::CMidiProbe(const std::string& sessionName) {
  try {
    std::unique_ptr<RtMidiOut> writer(new RtMidiOut(RtMidi::UNIX_JACK, "orv-probe-writer"));
    std::unique_ptr<RtMidiIn> reader(new RtMidiIn(RtMidi::UNIX_JACK, "orv-probe-reader", 10000));
    int in = FindPort(*writer, "RtMidi Input Client", sessionName);
    int out = FindPort(*reader, "RtMidi Output Client", sessionName);
    if (in < 0 || out < 0) return;
    writer->openPort(static_cast<unsigned int>(in), "to-session");
    reader->ignoreTypes(false, false, false);
    reader->setCallback(OnMessage, this);
    reader->openPort(static_cast<unsigned int>(out), "from-session");
    Writer = std::move(writer);
    Reader = std::move(reader);
  } catch (const std::exception&) {
  }
}

CMidiProbe::~CMidiProbe() {
  if (Reader) Reader->closePort();
  Reader.reset();
  Writer.reset();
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
