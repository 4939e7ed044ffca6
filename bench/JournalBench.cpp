// SPDX-License-Identifier: MIT
// What the recovery journal costs: octets added to each packet and timer
// thread CPU per tick.
//
// The handlers are driven directly, without sockets: MIDI is queued as the
// engine queues it (SendRTPMIDIBlock), packets are built as the tick builds
// them (PrepareMessage), and the partner's "RS" is played at each of its
// synchronisation periods (Packets.JournalOut.Acknowledged).
//   bench_journal [seconds of music] [ticks for the CPU figures]   (defaults 120, 20000)
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <random>
#include <vector>

#include "bench/BenchUtil.h"
#include "rtpmidi/RTP_MIDI.h"

namespace {

// CPU time of the calling thread in microseconds.
double ThreadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

std::unique_ptr<CRTP_MIDI> OpenHandler(bool journal) {
  std::unique_ptr<CRTP_MIDI> h(new CRTP_MIDI(2048, nullptr, nullptr));
  h->SetJournalEnabled(journal);
  h->SessionState = RTP_STATE_OPENED;  // no socket: packets are only built
  return h;
}

void Queue(CRTP_MIDI* h, uint8_t a, uint8_t b, uint8_t c, size_t length) {
  uint8_t block[4] = {0, a, b, c};
  h->SendRTPMIDIBlock(static_cast<unsigned int>(length + 1), block);
}

// Builds the tick's packet, if any. Returns the journal's octets, -1 for no
// packet; *withMIDI tells whether the packet carried MIDI.
int Tick(CRTP_MIDI* h, TLongMIDIRTPMsg* packet, uint32_t clock, bool* withMIDI) {
  // The guard schedule runs on the handler's clock (microseconds); clock is
  // in units of 100 us.
  h->Now = static_cast<uint64_t>(clock) * 100;
  const int length = h->PrepareMessage(packet, clock);
  if (length == 0) return -1;
  h->Packets.TxSequence = static_cast<uint16_t>(h->Packets.TxSequence + 1);
  const int list = (packet->CommandHeader[0] & 0x0F) << 8 | packet->CommandHeader[1];
  *withMIDI = list > 0;
  return length - RTP_MIDI_HEADER_SIZE - list;
}

// One player on `channels` channels for `seconds`: notes (about 8 a second
// per channel, held 0.1 to 1.5 s), a sustain pedal now and then, the
// modulation wheel and pitch bend in sweeps, a program change now and then.
// The partner acknowledges at its synchronisation periods (six of 1.5 s,
// then 10 s).
void Octets(const char* name, int channels, int seconds, uint32_t seed) {
  std::unique_ptr<CRTP_MIDI> h = OpenHandler(true);
  TLongMIDIRTPMsg packet;
  std::mt19937 random(seed);
  std::vector<int> offAt(16 * 128, -1);
  std::vector<double> midi, guards;
  int nextAck = 1500, acks = 0;
  bool pedal = false;
  for (int ms = 0; ms < seconds * 1000; ms++) {
    for (int c = 0; c < channels; c++) {
      const uint8_t ch = static_cast<uint8_t>(c);
      if (random() % 125 == 0) {
        const uint8_t note = static_cast<uint8_t>(36 + random() % 60);
        if (offAt[c * 128 + note] < 0) {
          Queue(h.get(), 0x90 | ch, note, static_cast<uint8_t>(30 + random() % 97), 3);
          offAt[c * 128 + note] = ms + 100 + static_cast<int>(random() % 1400);
        }
      }
      for (int n = 0; n < 128; n++) {
        if (offAt[c * 128 + n] == ms) {
          Queue(h.get(), 0x80 | ch, static_cast<uint8_t>(n), 0x40, 3);
          offAt[c * 128 + n] = -1;
        }
      }
      if (ms % 2000 == 1000 + c) {
        pedal = !pedal;
        Queue(h.get(), 0xB0 | ch, 64, pedal ? 127 : 0, 3);
      }
      if (ms % 3000 < 400 && ms % 20 == c)
        Queue(h.get(), 0xB0 | ch, 1, static_cast<uint8_t>(ms % 3000 / 4), 3);
      if (ms % 5000 < 200 && ms % 10 == c)
        Queue(h.get(), 0xE0 | ch, 0, static_cast<uint8_t>(64 + ms % 5000 / 8), 3);
      if (ms % 30000 == 500 + c)
        Queue(h.get(), 0xC0 | ch, static_cast<uint8_t>(random() % 128), 0, 2);
    }
    bool withMIDI = false;
    const int journal =
        Tick(h.get(), &packet, static_cast<uint32_t>(ms) * RTP_CLOCK_PER_MS, &withMIDI);
    if (journal >= 0) (withMIDI ? midi : guards).push_back(journal);
    if (ms == nextAck) {
      h->Packets.JournalOut.Acknowledged(static_cast<uint16_t>(h->Packets.TxSequence - 1));
      acks++;
      nextAck += acks < 6 ? 1500 : 10000;
    }
  }
  const TStats m = Summarize(midi), g = Summarize(guards);
  printf("  %-34s packets with MIDI %6zu: journal octets %s\n", name, m.Count,
         FormatStats(m, "").c_str());
  printf("  %-34s guard packets     %6zu: journal octets %s\n", "", g.Count,
         FormatStats(g, "").c_str());
  fflush(stdout);
}

// A state that no acknowledgement trims: on each of `channels` channels,
// `notes` notes sounding, `controllers` controllers, program, bank, bend and
// pressure set. 16, 24, 40: more than the largest journal holds.
void Fill(CRTP_MIDI* h, TLongMIDIRTPMsg* packet, uint8_t channels = 16, uint8_t notes = 24,
          uint8_t controllers = 40) {
  bool withMIDI = false;
  uint32_t clock = 0;
  for (uint8_t c = 0; c < channels; c++) {
    Queue(h, 0xB0 | c, 0, 1, 3);
    Queue(h, 0xB0 | c, 32, 2, 3);
    Queue(h, 0xC0 | c, 5, 0, 2);
    for (uint8_t k = 0; k < controllers; k++) Queue(h, 0xB0 | c, static_cast<uint8_t>(k + 1), k, 3);
    Queue(h, 0xE0 | c, 1, 0x50, 3);
    Queue(h, 0xD0 | c, 30, 0, 2);
    for (uint8_t n = 0; n < notes; n++) Queue(h, 0x90 | c, static_cast<uint8_t>(40 + n), 100, 3);
    Tick(h, packet, clock += RTP_CLOCK_PER_MS, &withMIDI);
  }
}

void Worst() {
  std::unique_ptr<CRTP_MIDI> h = OpenHandler(true);
  TLongMIDIRTPMsg packet;
  Fill(h.get(), &packet);
  Queue(h.get(), 0x90, 1, 1, 3);
  bool withMIDI = false;
  const int journal = Tick(h.get(), &packet, 1000, &withMIDI);
  printf(
      "  worst case (16 channels full, nothing acknowledged): %d journal octets (the cap is %d; "
      "the checkpoint moves forward beyond it)\n",
      journal, RTP_MAX_JOURNAL_SIZE);
}

// 16 sessions, each sending one packet with one message at every tick, with
// the largest state kept in every journal, then the same without journal.
void CpuPerTick(int ticks) {
  const char* names[3] = {"no journal:", "journal of 4 busy channels:", "largest journal:"};
  for (int kind = 0; kind < 3; kind++) {
    const bool journal = kind > 0;
    std::vector<std::unique_ptr<CRTP_MIDI>> sessions;
    TLongMIDIRTPMsg packet;
    int octets = 0;
    for (int i = 0; i < 16; i++) {
      sessions.push_back(OpenHandler(journal));
      if (kind == 1) Fill(sessions.back().get(), &packet, 4, 6, 6);
      if (kind == 2) Fill(sessions.back().get(), &packet);
    }
    std::vector<double> perTick;
    perTick.reserve(static_cast<size_t>(ticks));
    bool withMIDI = false;
    for (int t = 0; t < ticks; t++) {
      const double start = ThreadCpuUs();
      for (auto& h : sessions) {
        Queue(h.get(), 0xB0, 7, static_cast<uint8_t>(t & 0x7F), 3);
        octets =
            Tick(h.get(), &packet, static_cast<uint32_t>(t + 100) * RTP_CLOCK_PER_MS, &withMIDI);
      }
      perTick.push_back(ThreadCpuUs() - start);
    }
    printf("  16 sessions, a packet each per tick, %-28s (%3d octets) CPU per tick %s\n",
           names[kind], journal ? octets : 0, FormatStats(Summarize(perTick), "us").c_str());
  }
  // One repair from the largest journal, as a receiver does once per loss.
  std::unique_ptr<CRTP_MIDI> sender = OpenHandler(true);
  TLongMIDIRTPMsg packet;
  Fill(sender.get(), &packet);
  Queue(sender.get(), 0x90, 1, 1, 3);
  bool withMIDI = false;
  const int journal = Tick(sender.get(), &packet, 5000, &withMIDI);
  const size_t length = RTP_MIDI_HEADER_SIZE + 4 + static_cast<size_t>(journal);
  std::vector<double> repair;
  for (int i = 0; i < 2000; i++) {
    std::unique_ptr<CRTP_MIDI> receiver = OpenHandler(false);
    receiver->Packets.RxSequenceKnown = true;
    receiver->Packets.RxSequence =
        static_cast<uint16_t>(sender->Packets.TxSequence - 4);  // two packets lost
    const double start = ThreadCpuUs();
    receiver->ProcessIncomingRTP(reinterpret_cast<const unsigned char*>(&packet), length);
    repair.push_back(ThreadCpuUs() - start);
  }
  printf("  one repair from the largest journal (parse, 16 channels brought back): %s\n",
         FormatStats(Summarize(repair), "us").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 120;
  int ticks = argc > 2 ? atoi(argv[2]) : 20000;
  if (seconds < 1) seconds = 1;
  if (ticks < 100) ticks = 100;
  printf(
      "== recovery journal: octets added per packet (%d s of music, acknowledged at each "
      "synchronisation period)\n",
      seconds);
  Octets("one channel (keyboard, pedal, wheel):", 1, seconds, 1);
  Octets("four channels at once:", 4, seconds, 2);
  Worst();
  printf("== recovery journal: timer thread CPU per tick (%d ticks)\n", ticks);
  CpuPerTick(ticks);
  return 0;
}
