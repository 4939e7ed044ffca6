// "The other programs" of the bridge tests: JACK clients that write into a
// session's virtual input and read its virtual output, plus a port lister.
#ifndef ORV_JACKPROBE_H
#define ORV_JACKPROBE_H

#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RtMidiIn;
class RtMidiOut;

typedef std::vector<uint8_t> TMidiMessage;

// Full names ("client:port") of the JACK MIDI ports whose name contains text.
std::vector<std::string> JackMidiPorts(const std::string& text);

class CMidiProbe {
 public:
  // Connects a writer to the virtual input and a reader to the virtual output
  // of the session named sessionName (ports of this or another process).
  explicit CMidiProbe(const std::string& sessionName);
  ~CMidiProbe();

  bool Ok() const { return Writer != nullptr && Reader != nullptr; }
  void Send(const TMidiMessage& message);
  // Waits until at least count messages were read or timeoutMs passed.
  bool WaitFor(size_t count, int timeoutMs);
  std::vector<TMidiMessage> Received();
  std::vector<double> ReceiveTimesMs();
  void Clear();

 private:
  static void OnMessage(double, std::vector<unsigned char>* message, void* self);
  std::unique_ptr<RtMidiOut> Writer;
  std::unique_ptr<RtMidiIn> Reader;
  uint64_t OpenedAt = 0;  // MonotonicMicros
  std::mutex Mutex;
  std::condition_variable Arrived;
  std::vector<TMidiMessage> Messages;
  std::vector<double> Times;
};

#endif
