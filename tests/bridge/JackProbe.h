// SPDX-License-Identifier: MIT
// "The other programs" of the bridge tests: JACK clients that write into a
// session's virtual input and read its virtual output, plus a port lister.
#ifndef ORV_JACKPROBE_H
#define ORV_JACKPROBE_H

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/JackClients.h"
#include "platform/MessageRing.h"

typedef struct _jack_port jack_port_t;

typedef std::vector<uint8_t> TMidiMessage;

// Full names ("client:port") of the JACK MIDI ports whose name contains text.
std::vector<std::string> JackMidiPorts(const std::string& text);

// A JACK client of its own (not RtMidi's, whose teardown races with JACK's
// threads): an output port connected to the session's input and an input
// port connected to the session's output. Closing deactivates the client
// before it is closed, so no cycle runs on what the probe frees.
class CMidiProbe {
 public:
  // Connects a writer to the virtual input and a reader to the virtual output
  // of the session named sessionName (ports of this or another process).
  explicit CMidiProbe(const std::string& sessionName);
  ~CMidiProbe();
  CMidiProbe(const CMidiProbe&) = delete;
  CMidiProbe& operator=(const CMidiProbe&) = delete;

  bool Ok() const { return Opened; }
  // Queued for the next JACK cycle, in order.
  void Send(const TMidiMessage& message);
  // Waits until at least count messages were read or timeoutMs passed.
  bool WaitFor(size_t count, int timeoutMs);
  std::vector<TMidiMessage> Received();
  std::vector<double> ReceiveTimesMs();
  void Clear();

 private:
  static int Process(uint32_t frames, void* self);
  void Collect();  // moves what JACK's thread received into Messages
  TJackClient Probe;
  bool Opened = false;
  jack_port_t* ToSession = nullptr;
  jack_port_t* FromSession = nullptr;
  CMessageRing<1 << 16> Outgoing;  // test thread -> JACK thread
  CMessageRing<1 << 18> Incoming;  // JACK thread -> test thread: time, then bytes
  std::mutex Mutex;
  std::vector<TMidiMessage> Messages;
  std::vector<double> Times;
};

#endif
