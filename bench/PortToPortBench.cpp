// SPDX-License-Identifier: MIT
// Port to port: a JACK client writes into session A's virtual input (this
// process), session B's virtual output (a second bridge process) is read by
// a JACK client; A and B are connected over 127.0.0.1. Both transports. The
// same two kinds of client connected directly to each other give the JACK
// floor in the same run. Needs a running JACK server (JACK_DEFAULT_SERVER);
// scripts/bench.sh starts one in synchronous mode (-S, dummy, 48 kHz, 64).
//   bench_port2port BRIDGE_PEER [messages per transport] [segments]
// A pass-through client (JACK twice, no network) gives a second floor: what
// the bridge adds beyond it is the network part. Each segment starts the two
// bridges anew (a new phase between their timer
// threads and the JACK cycle). Samples go to $ORV_BENCH_OUT/p2p_*.txt.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include <rtmidi/RtMidi.h>

#include "bench/BenchUtil.h"
#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/bridge/BridgeSupport.h"
#include "tests/bridge/JackProbe.h"
#include "tests/common/TestUtil.h"
#include "tests/endurance/EnduranceSupport.h"
#include "tests/endurance/MidiTap.h"

namespace {

struct TResult {
  std::vector<double> LatencyMs;
  size_t Sent = 0, Lost = 0, Foreign = 0;
};

// Sends count numbered notes through send() at random gaps of 0.2..2.8 ms and
// matches what received() returns afterwards (messages and their arrival
// times in ms, same clock as NowMs).
template <class TSend, class TReceived>
TResult Play(size_t count, uint32_t seed, TSend send, TReceived received) {
  TResult r;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> gap(200.0, 2800.0);
  std::vector<double> sentAt(count);
  double at = NowMs() * 1000.0 + 2000;
  for (uint32_t i = 0; i < count; i++) {
    at += gap(random);
    SleepUntilUs(at);
    sentAt[i] = NowMs();
    send(NoteFor(i));
  }
  r.Sent = count;
  SystemSleepMillis(300);
  std::vector<TMidiMessage> messages;
  std::vector<double> times;
  received(&messages, &times);
  std::vector<double> got(count, -1);
  for (size_t k = 0; k < messages.size() && k < times.size(); k++) {
    uint32_t id = 0;
    if (DecodeTestMessage(messages[k].data(), messages[k].size(), &id) != TapNote || id >= count) {
      r.Foreign++;
      continue;
    }
    if (got[id] < 0) got[id] = times[k];
  }
  for (size_t i = 0; i < count; i++) {
    if (got[i] < 0)
      r.Lost++;
    else
      r.LatencyMs.push_back(got[i] - sentAt[i]);
  }
  return r;
}

// RtMidi's JACK clients race with JACK's threads when they are closed (see
// engine/JackPorts.h): every port is closed first, and deleted after a pause
// of many JACK cycles.
void CloseAfterPause(std::initializer_list<RtMidiIn*> inputs,
                     std::initializer_list<RtMidiOut*> outputs) {
  for (RtMidiIn* p : inputs)
    if (p != nullptr) p->closePort();
  for (RtMidiOut* p : outputs)
    if (p != nullptr) p->closePort();
  SystemSleepMillis(50);
  for (RtMidiIn* p : inputs) delete p;
  for (RtMidiOut* p : outputs) delete p;
}

// The JACK floor: an output client connected straight to an input client.
class CDirectPair {
 public:
  CDirectPair() {
    try {
      Reader.reset(new RtMidiIn(RtMidi::UNIX_JACK, "orv-floor-reader", 10000));
      Reader->ignoreTypes(false, false, false);
      Reader->setCallback(OnMessage, this);
      Reader->openVirtualPort("floor-in");
      Writer.reset(new RtMidiOut(RtMidi::UNIX_JACK, "orv-floor-writer"));
      for (unsigned int i = 0; i < Writer->getPortCount(); i++) {
        if (Writer->getPortName(i).find("floor-in") != std::string::npos) {
          Writer->openPort(i, "floor-out");
          Ok = true;
          break;
        }
      }
    } catch (const std::exception&) {
      Ok = false;
    }
  }
  ~CDirectPair() { CloseAfterPause({Reader.release()}, {Writer.release()}); }
  void Send(const TMidiMessage& m) { Writer->sendMessage(m.data(), m.size()); }
  void Take(std::vector<TMidiMessage>* messages, std::vector<double>* times) {
    std::lock_guard<std::mutex> guard(Mutex);
    *messages = Messages;
    *times = Times;
  }
  bool Ok = false;

 private:
  static void OnMessage(double, std::vector<unsigned char>* m, void* self) {
    CDirectPair* p = static_cast<CDirectPair*>(self);
    double now = NowMs();
    std::lock_guard<std::mutex> guard(p->Mutex);
    p->Messages.push_back(*m);
    p->Times.push_back(now);
  }
  std::unique_ptr<RtMidiIn> Reader;
  std::unique_ptr<RtMidiOut> Writer;
  std::mutex Mutex;
  std::vector<TMidiMessage> Messages;
  std::vector<double> Times;
};

// The JACK part of the bridge without the network: a pass-through client with
// a virtual input and a virtual output (as a session has); its input callback
// hands each message to a thread of its own, which writes it to the output
// at once (the bridge's timer thread writes from outside JACK too). Writer ->
// pass-through -> reader crosses JACK twice, as the bridge path does.
class CPassThrough {
 public:
  CPassThrough() {
    try {
      In.reset(new RtMidiIn(RtMidi::UNIX_JACK, "orv-pass-in", 10000));
      In->ignoreTypes(false, false, false);
      In->setCallback(OnInput, this);
      In->openVirtualPort("pass-in");
      Out.reset(new RtMidiOut(RtMidi::UNIX_JACK, "orv-pass-out"));
      Out->openVirtualPort("pass-out");
      Reader.reset(new RtMidiIn(RtMidi::UNIX_JACK, "orv-pass-reader", 10000));
      Reader->ignoreTypes(false, false, false);
      Reader->setCallback(OnRead, this);
      Writer.reset(new RtMidiOut(RtMidi::UNIX_JACK, "orv-pass-writer"));
      bool in = false, out = false;
      for (unsigned int i = 0; i < Writer->getPortCount() && !in; i++) {
        if (Writer->getPortName(i).find("pass-in") != std::string::npos) {
          Writer->openPort(i, "to-pass");
          in = true;
        }
      }
      for (unsigned int i = 0; i < Reader->getPortCount() && !out; i++) {
        if (Reader->getPortName(i).find("pass-out") != std::string::npos) {
          Reader->openPort(i, "from-pass");
          out = true;
        }
      }
      Ok = in && out;
    } catch (const std::exception&) {
      Ok = false;
    }
    Forwarder = std::thread([this] {
      std::unique_lock<std::mutex> lock(Mutex);
      while (!Stop) {
        Wake.wait(lock, [this] { return Stop || !Pending.empty(); });
        while (!Pending.empty()) {
          TMidiMessage m = Pending.front();
          Pending.erase(Pending.begin());
          lock.unlock();
          Out->sendMessage(m.data(), m.size());
          lock.lock();
        }
      }
    });
  }
  ~CPassThrough() {
    {
      std::lock_guard<std::mutex> guard(Mutex);
      Stop = true;
    }
    Wake.notify_all();
    Forwarder.join();
    CloseAfterPause({Reader.release(), In.release()}, {Out.release(), Writer.release()});
  }
  void Send(const TMidiMessage& m) { Writer->sendMessage(m.data(), m.size()); }
  void Take(std::vector<TMidiMessage>* messages, std::vector<double>* times) {
    std::lock_guard<std::mutex> guard(Mutex);
    *messages = Messages;
    *times = Times;
  }
  bool Ok = false;

 private:
  static void OnInput(double, std::vector<unsigned char>* m, void* self) {
    CPassThrough* p = static_cast<CPassThrough*>(self);
    {
      std::lock_guard<std::mutex> guard(p->Mutex);
      p->Pending.push_back(*m);
    }
    p->Wake.notify_one();
  }
  static void OnRead(double, std::vector<unsigned char>* m, void* self) {
    CPassThrough* p = static_cast<CPassThrough*>(self);
    double now = NowMs();
    std::lock_guard<std::mutex> guard(p->Mutex);
    p->Messages.push_back(*m);
    p->Times.push_back(now);
  }
  std::unique_ptr<RtMidiIn> In, Reader;
  std::unique_ptr<RtMidiOut> Out, Writer;
  std::thread Forwarder;
  std::mutex Mutex;
  std::condition_variable Wake;
  bool Stop = false;
  std::vector<TMidiMessage> Pending;
  std::vector<TMidiMessage> Messages;
  std::vector<double> Times;
};

// One segment through the bridge: engine A here, bridge_peer B as a child.
bool BridgeSegment(const std::string& peerProgram, uint32_t mode, size_t count, uint32_t seed,
                   TResult* out) {
  std::string nameA = mode == 0 ? "p2pRtpA" : "p2pUmpA";
  std::string nameB = mode == 0 ? "p2pRtpB" : "p2pUmpB";
  uint16_t portA = FindFreeUdpPort(true, true), portB = FindFreeUdpPort(true, true);
  CChildProcess child({peerProgram, std::to_string(mode), nameB, std::to_string(portB),
                       std::to_string(portA), "1"});
  std::string ready = child.ReadLine(10000);
  if (ready != "ready 0 0\n") {
    printf("  bridge_peer did not start (%s)\n", ready.c_str());
    return false;
  }
  CRTEngine engine;
  bool ok = engine.AddSession(wxString::FromUTF8(nameA.c_str()), "", portA, mode) == 0 &&
            engine.AddPeerEntry("B", 0x7F000001, portB, false) == 0 &&
            engine.EnableSession(0) == 0 && engine.ConnectSessionToPeer(0, 0) == 0 &&
            engine.StartEngine() == 0 &&
            WaitUntil([&] { return engine.SessionStatus(0) == 3; }, 10000);
  if (!ok) {
    printf("  %s: the session did not open\n", nameA.c_str());
    engine.StopEngine();
    return false;
  }
  {
    CMidiProbe near(nameA), far(nameB);
    if (!near.Ok() || !far.Ok()) {
      printf("  the JACK probes could not connect to the sessions' ports\n");
      ok = false;
    } else {
      // Until one gets through: the listener opens a moment after the inviter.
      bool through = false;
      for (int i = 0; i < 100 && !through; i++) {
        near.Send(NoteFor(NoteIdLimit - 1));
        through = far.WaitFor(1, 50);
      }
      SystemSleepMillis(100);
      far.Clear();
      *out = Play(
          count, seed, [&](const TMidiMessage& m) { near.Send(m); },
          [&](std::vector<TMidiMessage>* m, std::vector<double>* t) {
            *m = far.Received();
            *t = far.ReceiveTimesMs();
          });
    }
  }
  engine.StopEngine();
  child.Stop();
  return ok;
}

void Print(const char* label, const std::vector<TResult>& segments, double floorP50,
           double twoHopP50 = 0, double twoHopP99 = 0) {
  std::vector<double> all, p50s, p99s;
  size_t sent = 0, lost = 0, foreign = 0;
  for (const TResult& r : segments) {
    TStats s = Summarize(r.LatencyMs);
    p50s.push_back(s.P50);
    p99s.push_back(s.P99);
    all.insert(all.end(), r.LatencyMs.begin(), r.LatencyMs.end());
    sent += r.Sent;
    lost += r.Lost;
    foreign += r.Foreign;
  }
  TStats s = Summarize(all);
  printf("  %-26s %s\n", label, FormatStats(s, "ms").c_str());
  printf("  %-26s per segment: p50 %s, p99 %s ms; lost %zu of %zu, unexpected %zu\n", "",
         FormatSpread(p50s).c_str(), FormatSpread(p99s).c_str(), lost, sent, foreign);
  if (floorP50 > 0) printf("  %-26s p50 - JACK floor p50 = %.3f ms\n", "", s.P50 - floorP50);
  if (twoHopP50 > 0)
    printf("  %-26s p50 - two-hop JACK floor p50 = %.3f ms (target <= 0.1 ms)\n", "",
           s.P50 - twoHopP50);
  if (twoHopP99 > 0)
    printf("  %-26s p99 - two-hop JACK floor p99 = %.3f ms (target <= 0.3 ms)\n", "",
           s.P99 - twoHopP99);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bench_port2port BRIDGE_PEER [messages per transport] [segments]\n");
    return 2;
  }
  std::string peer = argv[1];
  size_t count = argc > 2 ? static_cast<size_t>(atol(argv[2])) : 5000;
  int segments = argc > 3 ? atoi(argv[3]) : 5;
  if (segments < 1) segments = 1;
  size_t perSegment = count / static_cast<size_t>(segments);
  printf("== port to port through JACK (server %s): %zu messages per transport in %d segments\n",
         getenv("JACK_DEFAULT_SERVER") ? getenv("JACK_DEFAULT_SERVER") : "default",
         perSegment * segments, segments);
  printf(
      "   targets over the two-hop JACK floor: p50 <= +0.1 ms, p99 <= +0.3 ms; no message lost\n");

  std::vector<TResult> floor, twoHop, bridge[2];
  uint32_t seed = 100;
  for (int g = 0; g < segments; g++) {
    {
      CDirectPair direct;
      if (!direct.Ok) {
        printf("  no JACK server: the direct pair could not connect\n");
        return 1;
      }
      SystemSleepMillis(100);
      floor.push_back(Play(
          perSegment, seed++, [&](const TMidiMessage& m) { direct.Send(m); },
          [&](std::vector<TMidiMessage>* m, std::vector<double>* t) { direct.Take(m, t); }));
    }
    {
      CPassThrough pass;
      if (pass.Ok) {
        SystemSleepMillis(100);
        twoHop.push_back(Play(
            perSegment, seed++, [&](const TMidiMessage& m) { pass.Send(m); },
            [&](std::vector<TMidiMessage>* m, std::vector<double>* t) { pass.Take(m, t); }));
      }
    }
    for (uint32_t mode : {0u, 1u}) {
      TResult r;
      if (BridgeSegment(peer, mode, perSegment, seed++, &r)) bridge[mode].push_back(r);
    }
  }
  Print("JACK floor (direct)", floor, 0);
  std::vector<double> floorAll;
  for (const TResult& r : floor)
    floorAll.insert(floorAll.end(), r.LatencyMs.begin(), r.LatencyMs.end());
  double floorP50 = Summarize(floorAll).P50;
  WriteSamples(BenchOutDir() + "/p2p_floor.txt", floorAll);
  Print("JACK two-hop floor", twoHop, 0);
  std::vector<double> twoHopAll;
  for (const TResult& r : twoHop)
    twoHopAll.insert(twoHopAll.end(), r.LatencyMs.begin(), r.LatencyMs.end());
  const TStats twoHopStats = Summarize(twoHopAll);
  const double twoHopP50 = twoHopStats.P50;
  WriteSamples(BenchOutDir() + "/p2p_twohop.txt", twoHopAll);
  const char* names[2] = {"RTP-MIDI, A to B", "NetUMP, A to B"};
  const char* files[2] = {"/p2p_rtpmidi.txt", "/p2p_netump.txt"};
  for (int mode = 0; mode < 2; mode++) {
    Print(names[mode], bridge[mode], floorP50, twoHopP50, twoHopStats.P99);
    std::vector<double> all;
    for (const TResult& r : bridge[mode])
      all.insert(all.end(), r.LatencyMs.begin(), r.LatencyMs.end());
    WriteSamples(BenchOutDir() + files[mode], all);
  }
  return 0;
}
