// SPDX-License-Identifier: MIT
// Amplification and starvation: what one hostile datagram costs, and what a
// flood at one session does to another, quiet one.
//
// Engine E1 holds two sessions: slot 0 is a NetUMP listener whose partner is
// a plain socket of this program (it opens the session by hand, as any
// client would, and then floods it); slot 1 is an RTP-MIDI session with
// engine E2 on 127.0.0.1, the quiet one.
//  1. Replies per datagram: each of a table of the worst datagrams this
//     program can build is sent once, from the partner and from a stranger
//     (127.0.0.2), and what comes back is counted.
//  2. A flood: the partner sends the worst of them at a fixed rate for the
//     given seconds while notes go both ways on the quiet session at random
//     times. Printed: E1's longest timer pass, the quiet session's latency
//     (p50, p99, max) with and without the flood, and the flood's replies.
//   bench_flood [flood seconds] [datagrams per second]   (defaults 10, 20000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchUtil.h"
#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/common/TestUtil.h"
#include "tests/endurance/EnduranceSupport.h"
#include "tests/endurance/MidiTap.h"

namespace {

constexpr size_t MAX_UDP_PAYLOAD = 1472;

int BoundSocket(uint32_t address) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return s;
}

void SendTo(int s, uint16_t port, const std::vector<uint8_t>& datagram) {
  sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// Datagrams and bytes that arrive on s within ms (each reply is read).
struct TReplies {
  size_t Datagrams = 0, Bytes = 0;
};
TReplies CountReplies(int s, int ms) {
  TReplies r;
  uint8_t buffer[2048];
  const double end = NowUs() + ms * 1000.0;
  while (NowUs() < end) {
    if (!DataAvail(s, 5)) continue;
    ssize_t n = recv(s, buffer, sizeof(buffer), 0);
    if (n < 0) break;
    r.Datagrams++;
    r.Bytes += static_cast<size_t>(n);
  }
  return r;
}

// "MIDI" and as many copies of one command as fit in one datagram.
std::vector<uint8_t> Repeated(const std::vector<uint8_t>& command) {
  std::vector<uint8_t> d = {'M', 'I', 'D', 'I'};
  while (d.size() + command.size() <= MAX_UDP_PAYLOAD)
    d.insert(d.end(), command.begin(), command.end());
  return d;
}

// Invitation: name "flood" (2 words), product instance id "X" (1 word).
std::vector<uint8_t> Invitation() {
  return {'M', 'I', 'D', 'I', 0x01, 0x03, 0x02, 0x00, 'f', 'l',
          'o', 'o', 'd', 0,   0,    0,    'X',  0,    0,   0};
}

struct TCase {
  const char* What;
  std::vector<uint8_t> Datagram;
};

std::vector<TCase> WorstDatagrams() {
  return {
      // Retransmit Request from sequence 0, "all up to the newest".
      {"Retransmit Requests, all", Repeated({0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {"Retransmit Requests, 65535 each",
       Repeated({0x80, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00})},
      {"unknown commands", Repeated({0x7E, 0x00, 0x00, 0x00})},
      {"Pings", Repeated({0x20, 0x01, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78})},
      {"Session Resets", Repeated({0x82, 0x00, 0x00, 0x00})},
      {"Invitations",
       Repeated({0x01, 0x03, 0x02, 0x00, 'f', 'l', 'o', 'o', 'd', 0, 0, 0, 'X', 0, 0, 0})},
  };
}

struct TBench {
  CRTEngine E1, E2;
  std::unique_ptr<CMidiTap> Quiet1, Quiet2, Flooded;
  uint16_t FloodedPort = 0;
  int Partner = -1, Stranger = -1;
};

bool Through(CMidiTap& from, CMidiTap& to) {
  for (int i = 0; i < 100; i++) {
    from.Send(NoteFor(NoteIdLimit - 1));
    SystemSleepMillis(30);
    std::vector<TTapRecord> got;
    to.Drain(&got);
    for (const TTapRecord& r : got)
      if (r.Kind == TapNote && r.Id == NoteIdLimit - 1) return true;
  }
  return false;
}

bool Open(TBench& b) {
  b.FloodedPort = FindFreeUdpPort(true, true);
  const uint16_t port1 = FindFreeUdpPort(true, true), port2 = FindFreeUdpPort(true, true);
  // The flooded listener's entry admits anyone: the partner is whoever
  // invites first.
  if (b.E1.AddSession("flooded", "", b.FloodedPort, SESSION_MODE_NETUMP) != 0 ||
      b.E1.AddPeerEntry("anyone", 0, 0, true) != 0 || b.E1.ConnectSessionToPeer(0, 0) != 0)
    return false;
  const int quiet1 = AddConnectedSession(b.E1, "quiet1", port1, port2, SESSION_MODE_RTPMIDI, true);
  const int quiet2 = AddConnectedSession(b.E2, "quiet2", port2, port1, SESSION_MODE_RTPMIDI, false);
  if (quiet1 < 0 || quiet2 < 0) return false;
  b.Flooded.reset(new CMidiTap(b.E1, 0));
  b.Quiet1.reset(new CMidiTap(b.E1, quiet1));
  b.Quiet2.reset(new CMidiTap(b.E2, quiet2));
  b.Flooded->Attach();
  b.Quiet1->Attach();
  b.Quiet2->Attach();
  b.E1.StartEngine();
  b.E2.StartEngine();
  b.Partner = BoundSocket(INADDR_LOOPBACK);
  b.Stranger = BoundSocket(0x7F000002);
  SendTo(b.Partner, b.FloodedPort, Invitation());
  if (!WaitFor([&] { return b.Flooded->Status() == SESSION_STATUS_OPEN; }, 5000)) return false;
  if (!WaitFor([&] { return b.Quiet1->Status() == 3 && b.Quiet2->Status() == 3; }, 10000))
    return false;
  if (!Through(*b.Quiet1, *b.Quiet2) || !Through(*b.Quiet2, *b.Quiet1)) return false;
  // The flooded session's sent history: something to retransmit.
  for (uint32_t i = 0; i < 100; i++) {
    b.Flooded->Send(NoteFor(i));
    SystemSleepMillis(1);
  }
  CountReplies(b.Partner, 300);
  return true;
}

void PrintAmplification(TBench& b) {
  printf("== replies per datagram (one datagram of each kind, %zu bytes at most)\n",
         MAX_UDP_PAYLOAD);
  printf("   goal: at most 4 datagrams sent per datagram received\n");
  printf("  %-34s %22s %22s\n", "datagram", "from the partner", "from a stranger");
  for (const TCase& c : WorstDatagrams()) {
    SendTo(b.Partner, b.FloodedPort, c.Datagram);
    const TReplies partner = CountReplies(b.Partner, 300);
    SendTo(b.Stranger, b.FloodedPort, c.Datagram);
    const TReplies stranger = CountReplies(b.Stranger, 300);
    printf("  %-34s %6zu dgrams %7zu B %6zu dgrams %7zu B\n", c.What, partner.Datagrams,
           partner.Bytes, stranger.Datagrams, stranger.Bytes);
    // An Invitation may have restarted the session: open it again.
    if (b.Flooded->Status() != SESSION_STATUS_OPEN) {
      SendTo(b.Partner, b.FloodedPort, Invitation());
      WaitFor([&] { return b.Flooded->Status() == SESSION_STATUS_OPEN; }, 2000);
      CountReplies(b.Partner, 100);
    }
  }
  fflush(stdout);
}

// Notes both ways on the quiet session at random times until endUs.
struct TQuietRun {
  std::vector<double> OneToTwo, TwoToOne;
  size_t Lost = 0;
};

TQuietRun QuietTraffic(TBench& b, double endUs, uint32_t seed) {
  TQuietRun run;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> gap(200.0, 2800.0);
  std::vector<double> sent;
  std::vector<bool> fromOne;
  double at = NowUs() + 1000;
  while (at < endUs && sent.size() < NoteIdLimit - 2) {
    at += gap(random);
    SleepUntilUs(at);
    const uint32_t id = static_cast<uint32_t>(sent.size());
    const bool one = (id & 1) == 0;
    sent.push_back(NowUs());
    fromOne.push_back(one);
    (one ? b.Quiet1 : b.Quiet2)->Send(NoteFor(id));
  }
  SystemSleepMillis(200);
  std::vector<double> received(sent.size(), -1);
  for (CMidiTap* tap : {b.Quiet1.get(), b.Quiet2.get()}) {
    std::vector<TTapRecord> got;
    tap->Drain(&got);
    for (const TTapRecord& r : got)
      if (r.Kind == TapNote && r.Id < sent.size() && received[r.Id] < 0) received[r.Id] = r.TimeUs;
  }
  for (size_t i = 0; i < sent.size(); i++) {
    if (received[i] < 0) {
      run.Lost++;
      continue;
    }
    (fromOne[i] ? run.OneToTwo : run.TwoToOne).push_back((received[i] - sent[i]) / 1000.0);
  }
  return run;
}

void PrintQuiet(const char* label, const TQuietRun& run) {
  printf("  %-44s %s\n", (std::string(label) + ", E1 -> E2").c_str(),
         FormatStats(Summarize(run.OneToTwo), "ms").c_str());
  printf("  %-44s %s\n", (std::string(label) + ", E2 -> E1").c_str(),
         FormatStats(Summarize(run.TwoToOne), "ms").c_str());
  if (run.Lost != 0) printf("  %-44s %zu notes not delivered\n", label, run.Lost);
}

void Flood(TBench& b, double seconds, double rate) {
  const std::vector<uint8_t> worst = WorstDatagrams()[0].Datagram;
  printf("== a %.0f s flood of \"%s\" datagrams at %.0f per second at the NetUMP session,\n",
         seconds, WorstDatagrams()[0].What, rate);
  printf("   notes both ways on the quiet RTP-MIDI session of the same engine\n");
  printf("   goal: the quiet session's p99 under 1 ms during the flood\n");
  const TQuietRun calm = QuietTraffic(b, NowUs() + seconds * 1e6, 7);
  const uint64_t calmLongest = b.E1.TakeLongestTimerPass();
  // The partner answers no PING: the quiet phase outlasts the session's
  // watchdog. The flood comes from the partner of an open session.
  if (b.Flooded->Status() != SESSION_STATUS_OPEN) {
    SendTo(b.Partner, b.FloodedPort, Invitation());
    WaitFor([&] { return b.Flooded->Status() == SESSION_STATUS_OPEN; }, 2000);
    CountReplies(b.Partner, 100);
  }
  printf("  the flooded session is %s when the flood starts\n",
         b.Flooded->Status() == SESSION_STATUS_OPEN ? "open" : "not open");
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  TReplies replies;
  std::thread receiver([&] {
    while (!stop) {
      TReplies r = CountReplies(b.Partner, 100);
      replies.Datagrams += r.Datagrams;
      replies.Bytes += r.Bytes;
    }
  });
  std::thread flooder([&] {
    const double start = NowUs();
    for (size_t n = 0; !stop; n++) {
      SleepUntilUs(start + n * 1e6 / rate);
      SendTo(b.Partner, b.FloodedPort, worst);
      sent++;
    }
  });
  const double floodStart = NowUs();
  const TQuietRun flooded = QuietTraffic(b, floodStart + seconds * 1e6, 8);
  const double floodSeconds = (NowUs() - floodStart) / 1e6;
  stop = true;
  flooder.join();
  receiver.join();
  const uint64_t longest = b.E1.TakeLongestTimerPass();
  PrintQuiet("without a flood", calm);
  PrintQuiet("during the flood", flooded);
  printf("  flood: %zu datagrams sent in %.1f s, %zu replies (%zu bytes): %.3f per datagram\n",
         sent.load(), floodSeconds, replies.Datagrams, replies.Bytes,
         sent == 0 ? 0.0 : static_cast<double>(replies.Datagrams) / sent.load());
  printf("  E1's longest timer pass: %.3f ms without the flood, %.3f ms during it\n",
         calmLongest / 1000.0, longest / 1000.0);
  printf("  the flooded session is %s at the end\n",
         b.Flooded->Status() == SESSION_STATUS_OPEN ? "still open" : "not open");
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 10.0;
  const double rate = argc > 2 ? atof(argv[2]) : 20000.0;
  TBench b;
  if (!Open(b)) {
    printf("the sessions did not open\n");
    return 1;
  }
  PrintAmplification(b);
  Flood(b, seconds > 0 ? seconds : 10.0, rate > 0 ? rate : 20000.0);
  close(b.Partner);
  close(b.Stranger);
  b.Flooded.reset();
  b.Quiet1.reset();
  b.Quiet2.reset();
  return 0;
}
