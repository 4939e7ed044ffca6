#include "engine/VirtualPorts.h"

#include <jack/jack.h>
#include <rtmidi/RtMidi.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

namespace {

// Added to the periods: the cycles run on a real-time thread but may still
// be delayed a little by the scheduler.
const uint64_t MarginMicros = 10000;
// Periods a port lives before it may be closed.
const uint64_t MinimumLifePeriods = 3;
// The whole wait, each time, when the period cannot be read.
const uint64_t UnknownPeriodWaitMicros = 100000;

std::mutex PeriodLock;
jack_client_t* PeriodClient = nullptr;  // under PeriodLock
std::atomic<bool> PeriodClientGone{false};

void OnServerShutdown(void*) { PeriodClientGone = true; }

void SleepUntil(uint64_t deadlineMicros) {
  const uint64_t now = MonotonicMicros();
  if (deadlineMicros > now) std::this_thread::sleep_for(std::chrono::microseconds(deadlineMicros - now));
}

}  // namespace

uint64_t MonotonicMicros() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

uint32_t JackPeriodMicros() {
  std::lock_guard<std::mutex> guard(PeriodLock);
  if (PeriodClient != nullptr && PeriodClientGone.exchange(false)) {
    // The server went away: this client is dead; a new one finds the
    // server that runs now, if any.
    jack_client_close(PeriodClient);
    PeriodClient = nullptr;
  }
  if (PeriodClient == nullptr) {
    // Never activated: it has no process thread and costs nothing per cycle.
    PeriodClient = jack_client_open("orv-period", JackNoStartServer, nullptr);
    if (PeriodClient == nullptr) return 0;
    jack_on_shutdown(PeriodClient, OnServerShutdown, nullptr);
  }
  const jack_nframes_t frames = jack_get_buffer_size(PeriodClient);
  const jack_nframes_t rate = jack_get_sample_rate(PeriodClient);
  if (frames == 0 || rate == 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(frames) * 1000000u / rate);
}

void CloseMIDIPorts(RtMidiIn* const* inputs, size_t inputCount, RtMidiOut* const* outputs,
                    size_t outputCount, uint64_t openedAtMicros) {
  bool jack = false;
  for (size_t i = 0; i < inputCount; i++)
    jack = jack || (inputs[i] != nullptr && inputs[i]->getCurrentApi() == RtMidi::UNIX_JACK);
  for (size_t i = 0; i < outputCount; i++)
    jack = jack || (outputs[i] != nullptr && outputs[i]->getCurrentApi() == RtMidi::UNIX_JACK);

  uint64_t period = 0;
  if (jack) {
    period = JackPeriodMicros();
    // A port just opened is given its first cycles before it is closed.
    const uint64_t life = period > 0 ? MinimumLifePeriods * period + MarginMicros : UnknownPeriodWaitMicros;
    if (openedAtMicros > 0) SleepUntil(openedAtMicros + life);
  }
  for (size_t i = 0; i < inputCount; i++) {
    if (inputs[i] == nullptr) continue;
    try {
      inputs[i]->closePort();
    } catch (const std::exception&) {
    }
  }
  for (size_t i = 0; i < outputCount; i++) {
    if (outputs[i] == nullptr) continue;
    try {
      outputs[i]->closePort();
    } catch (const std::exception&) {
    }
  }
  if (jack) {
    // After closePort no new cycle touches an output's ring; the one that may
    // be running ends within a period. Only then may delete free it.
    SleepUntil(MonotonicMicros() + (period > 0 ? period + MarginMicros : UnknownPeriodWaitMicros));
  }
  for (size_t i = 0; i < inputCount; i++) delete inputs[i];
  for (size_t i = 0; i < outputCount; i++) delete outputs[i];
}
