// SPDX-License-Identifier: MIT
// Hostile input: while two engines hold an open session over 127.0.0.1 and
// MIDI flows, a third party on 127.0.0.1 sends datagrams of random bytes,
// random bytes behind a valid signature, and truncated commands to every
// port of both sides, for 30 s (ORV_HOSTILE_SECONDS overrides). The session
// must stay open, still carry MIDI correctly afterwards, and nothing may
// crash; the sanitizer builds judge the memory and thread safety.
//
// The third party sends from another port of the partners' own address, so
// complete session commands ("BY", "NO", "IN") that random bytes happen to
// form count for nothing: only the partner's address and port, with its SSRC
// or token, change a session. Only a second stream that plays the NetUMP
// partner itself (its own socket) leaves BYE out, since a partner's BYE ends
// the session by design.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/common/TestUtil.h"
#include "tests/endurance/EnduranceSupport.h"
#include "tests/endurance/MidiTap.h"

namespace {

typedef std::vector<uint8_t> TDatagram;

void Put32(TDatagram& d, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<uint8_t>(v >> s));
}

// One hostile datagram for an RTP-MIDI control or data port.
TDatagram HostileRTP(std::mt19937& r) {
  TDatagram d;
  auto fill = [&](size_t n) {
    for (size_t i = 0; i < n; i++) d.push_back(static_cast<uint8_t>(r()));
  };
  switch (r() % 6) {
    case 0:  // random bytes, sometimes longer than the receive buffer
      fill(r() % 8 == 0 ? 1024 + r() % 200 : r() % 64);
      break;
    case 1: {  // a session command cut short of its fixed part
      static const char* commands[] = {"IN", "OK", "NO", "BY"};
      d = {0xFF, 0xFF};
      const char* c = commands[r() % 4];
      d.push_back(static_cast<uint8_t>(c[0]));
      d.push_back(static_cast<uint8_t>(c[1]));
      fill(r() % 12);  // 4..15 bytes in all
      break;
    }
    case 2: {  // "CK" of any length and count (complete ones included)
      d = {0xFF, 0xFF, 'C', 'K'};
      size_t n = r() % 4 == 0 ? 32 : r() % 32;
      fill(n);
      if (d.size() > 8) d[8] = static_cast<uint8_t>(r() % 4);
      break;
    }
    case 3: {  // "RS" and unknown commands
      d = {0xFF, 0xFF, static_cast<uint8_t>(r()), static_cast<uint8_t>(r())};
      if (r() % 2) {
        d[2] = 'R';
        d[3] = 'S';
      }
      fill(r() % 20);
      break;
    }
    default: {  // RTP-MIDI packets with random or truncated command sections
      d = {0x80, 0x61};
      fill(r() % 2 == 0 ? r() % 14 : 10);  // header cut short, or complete
      if (d.size() == 12) {
        uint16_t len = static_cast<uint16_t>(r() % 2048);
        uint8_t flags = static_cast<uint8_t>(r() & 0xF0);
        if (r() % 2) {
          d.push_back(static_cast<uint8_t>(flags | 0x80 | (len >> 8)));
          d.push_back(static_cast<uint8_t>(len));
        } else {
          d.push_back(static_cast<uint8_t>((flags & 0x70) | (len & 0x0F)));
        }
        fill(r() % 3 == 0 ? r() % 1100 : r() % 40);
      }
      break;
    }
  }
  return d;
}

// A BYE from the partner ends a NetUMP session by design: every command code
// that the receiver's walk would meet is checked (over the whole datagram,
// whatever the receive buffer keeps), since a cut payload shifts the
// commands after it.
void DefuseNetUMP(TDatagram& d) {
  if (d.size() < 4 || d[0] != 'M' || d[1] != 'I' || d[2] != 'D' || d[3] != 'I') return;
  for (size_t k = 4; k < d.size();) {
    if (d[k] == 0xF0) d[k] = 0xF1;
    if (k + 1 >= d.size()) break;
    k += 4 + 4u * d[k + 1];
  }
}

// One hostile datagram for a NetUMP port. From the session's partner (whose
// BYE would end the session by design), BYE is left out and UMP Data keeps
// to sequence numbers below 60000.
TDatagram HostileNetUMP(std::mt19937& r, bool fromPartner = false) {
  TDatagram d;
  auto fill = [&](size_t n) {
    for (size_t i = 0; i < n; i++) d.push_back(static_cast<uint8_t>(r()));
  };
  if (r() % 5 == 0) {
    fill(r() % 8 == 0 ? 1024 + r() % 200 : r() % 64);
    return d;
  }
  Put32(d, 0x4D494449);  // "MIDI"
  static const uint8_t codes[] = {0x01, 0x10, 0x20, 0x21, 0xF0, 0xF1,
                                  0xFF, 0xFF, 0xFF, 0x82, 0x83, 0x00};
  int commands = 1 + static_cast<int>(r() % 6);
  for (int c = 0; c < commands; c++) {
    uint8_t code = codes[r() % sizeof(codes)];
    if (fromPartner && code == 0xF0) code = 0xF1;
    uint8_t words = static_cast<uint8_t>(r() % 3 == 0 ? r() % 256 : r() % 8);
    d.push_back(code);
    d.push_back(words);
    d.push_back(static_cast<uint8_t>(fromPartner && code == 0xFF ? r() % 234 : r()));
    d.push_back(static_cast<uint8_t>(r()));
    // The payload as announced, or cut short (the last command only).
    size_t payload = 4u * words;
    if (c == commands - 1 && r() % 2) payload = r() % (payload + 1);
    for (size_t i = 0; i < payload && d.size() < 1200; i++) {
      // UMP words with plausible message types now and then
      d.push_back(static_cast<uint8_t>(i % 4 == 0 && r() % 2 ? (r() % 6) << 4 : r()));
    }
    if (code == 0xFF && r() % 2 == 0) d.pop_back();  // a truncated final word
  }
  int cut = static_cast<int>(r() % 10);
  if (cut == 0 && d.size() > 4) d.resize(4 + r() % (d.size() - 4));
  if (fromPartner) DefuseNetUMP(d);
  return d;
}

class endurance_HostileInput : public testing::TestWithParam<uint32_t> {};

TEST_P(endurance_HostileInput, SessionSurvivesRandomAndTruncatedDatagrams) {
  const uint32_t mode = GetParam();
  const char* env = getenv("ORV_HOSTILE_SECONDS");
  const int seconds = env != nullptr && atoi(env) > 0 ? atoi(env) : 30;
  uint16_t portA = FindFreeUdpPort(true, true), portB = FindFreeUdpPort(true, true);

  CRTEngine a, b;
  int slotA = AddConnectedSession(a, "hostileA", portA, portB, mode, true);
  int slotB = AddConnectedSession(b, "hostileB", portB, portA, mode, false);
  ASSERT_GE(slotA, 0);
  ASSERT_GE(slotB, 0);
  CMidiTap tapA(a, slotA, 1 << 16), tapB(b, slotB, 1 << 16);
  tapB.Echo = true;
  ASSERT_TRUE(tapA.Attach() && tapB.Attach());
  ASSERT_EQ(a.StartEngine(), 0);
  ASSERT_EQ(b.StartEngine(), 0);
  ASSERT_EQ(CheckEchoes(tapA, 1000, 20, 10000), "");

  // Every port of both sides: RTP-MIDI control and data ports, NetUMP's one.
  std::vector<uint16_t> targets = {portA, portB};
  if (mode == 0)
    targets = {portA, static_cast<uint16_t>(portA + 1), portB, static_cast<uint16_t>(portB + 1)};
  int attacker = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(attacker, 0);
  std::mt19937 random(static_cast<uint32_t>(7 + mode));
  size_t sent = 0;
  std::vector<TTapRecord> got;
  size_t foreign = 0;
  uint32_t nextId = 2000;
  int statusDrops = 0;
  CTickClock pace(1000000);
  double end = NowMs() + seconds * 1000.0;
  // About 400 datagrams per second per port: below the 1000 per second that
  // a NetUMP session reads (one per tick), so legitimate traffic still gets in.
  for (int tick = 0; NowMs() < end; tick++) {
    if (tick % 5 < 2) {
      for (uint16_t port : targets) {
        TDatagram d = mode == 0 ? HostileRTP(random) : HostileNetUMP(random);
        sockaddr_in to;
        memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        sendto(attacker, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        sent++;
      }
    }
    if (tick % 10 == 0) tapA.Send(NoteFor(nextId++ % NoteIdLimit));  // MIDI keeps flowing
    if (tick % 100 == 0) {
      if (tapA.Status() != 3 || tapB.Status() != 3) statusDrops++;
      got.clear();
      tapA.Drain(&got);
      tapB.Drain(&got);
      for (const TTapRecord& r : got) foreign += r.Kind != TapNote && r.Kind != TapSysEx;
    }
    pace.WaitNextTick();
  }
  close(attacker);
  printf(
      "%zu hostile datagrams in %d s; %zu non-test messages came out of the decoders; "
      "status below open at %d of %d checks\n",
      sent, seconds, foreign, statusDrops, seconds * 10);
  fflush(stdout);

  EXPECT_EQ(tapA.Status(), 3);
  EXPECT_EQ(tapB.Status(), 3);
  EXPECT_EQ(statusDrops, 0);
  EXPECT_TRUE(a.Sessions[slotA].Connected && b.Sessions[slotB].Connected);
  // Afterwards MIDI flows both ways exactly as before.
  EXPECT_EQ(CheckEchoes(tapA, 50000, 100, 10000), "");
  a.StopEngine();
  b.StopEngine();
}

INSTANTIATE_TEST_SUITE_P(Transports, endurance_HostileInput, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 0 ? std::string("RTPMIDI") : std::string("NetUMP");
                         });

// NetUMP's receive walk and UMP delivery only take datagrams from the
// session's partner: here the attacker is the partner. It invites a
// listening session, then sends hostile datagrams for the same time from its
// own address, and at the end proper UMP Data, which must come through in
// order; the session's own MIDI must reach it as well.
TEST(endurance_HostilePartner, NetUMPPartnerSendsGarbage) {
  const char* env = getenv("ORV_HOSTILE_SECONDS");
  const int seconds = env != nullptr && atoi(env) > 0 ? atoi(env) : 30;
  uint16_t port = FindFreeUdpPort(true, true);
  CUdpPeer partner;
  CRTEngine engine;
  int slot = AddConnectedSession(engine, "hostileL", port, partner.Port(), 1, false);
  ASSERT_GE(slot, 0);
  CMidiTap tap(engine, slot, 1 << 16);
  ASSERT_TRUE(tap.Attach());
  ASSERT_EQ(engine.StartEngine(), 0);
  ASSERT_TRUE(partner.SendTo(port, Bytes("'MIDI' 01050200 'NetUMP' 0000 'DefaultID' 000000")));
  TBytes reply;
  bool accepted = false;
  for (int i = 0; i < 50 && !accepted; i++) {
    accepted = partner.Receive(&reply, 100) && reply.size() >= 8 && reply[4] == 0x10;
  }
  ASSERT_TRUE(accepted);
  ASSERT_EQ(tap.Status(), 3);

  std::mt19937 random(17);
  std::vector<TTapRecord> got;
  size_t sent = 0, foreign = 0;
  CTickClock pace(1000000);
  double end = NowMs() + seconds * 1000.0;
  for (int tick = 0; NowMs() < end; tick++) {
    if (tick % 5 < 2) {
      partner.SendTo(port, HostileNetUMP(random, true));
      sent++;
    }
    if (tick % 10 == 0) tap.Send(NoteFor(static_cast<uint32_t>(tick / 10) % 1000));
    if (tick % 100 == 0) {
      partner.Drain();
      got.clear();
      tap.Drain(&got);
      for (const TTapRecord& r : got) foreign += r.Kind != TapNote && r.Kind != TapSysEx;
      EXPECT_EQ(tap.Status(), 3) << "after " << tick << " ms";
    }
    pace.WaitNextTick();
  }
  printf("%zu hostile datagrams from the partner in %d s; %zu non-test messages delivered\n", sent,
         seconds, foreign);
  SystemSleepMillis(50);
  partner.Drain();
  got.clear();
  tap.Drain(&got);
  ASSERT_EQ(tap.Status(), 3);

  // The partner starts its numbering over with Session Reset (the hostile
  // numbers may have left the session waiting for any of them), then sends
  // 20 notes in 20 commands.
  partner.Drain();
  ASSERT_TRUE(partner.SendTo(port, Bytes("'MIDI' 82 00 0000")));
  bool resetReplied = false;
  for (int i = 0; i < 50 && !resetReplied; i++)
    resetReplied = partner.Receive(&reply, 100) && reply == Bytes("'MIDI' 83 00 0000");
  ASSERT_TRUE(resetReplied);
  for (uint32_t i = 0; i < 20; i++) {
    std::vector<uint8_t> note = NoteFor(7000 + i);
    TBytes d = Bytes("'MIDI' FF01");
    d.push_back(static_cast<uint8_t>((60005 + i) >> 8));
    d.push_back(static_cast<uint8_t>(60005 + i));
    Put32(d, 0x20000000u | (static_cast<uint32_t>(note[0]) << 16) | (note[1] << 8) | note[2]);
    partner.SendTo(port, d);
    SystemSleepMillis(2);
  }
  // And the other way: 20 notes from the session to the partner.
  for (uint32_t i = 0; i < 20; i++) EXPECT_TRUE(tap.Send(NoteFor(8000 + i)));
  std::vector<uint32_t> fromSession;
  std::vector<int> seenSeq(65536, 0);
  TBytes datagram;
  double until = NowMs() + 2000;
  while (NowMs() < until && fromSession.size() < 20) {
    if (!partner.Receive(&datagram, 50)) continue;
    // UMP Data commands, each with its own header; error correction repeats
    // earlier commands, so keep the first copy of each sequence number.
    for (size_t k = 4; k + 4 <= datagram.size();) {
      size_t words = datagram[k + 1];
      int seq = (datagram[k + 2] << 8) | datagram[k + 3];
      if (datagram[k] == 0xFF && !seenSeq[seq]++) {
        for (size_t w = 0; w < words && k + 8 + 4 * w <= datagram.size(); w++) {
          const uint8_t* u = &datagram[k + 4 + 4 * w];
          uint32_t id;
          if ((u[0] >> 4) == 2 && DecodeTestMessage(u + 1, 3, &id) == TapNote && id >= 8000 &&
              id < 8020)
            fromSession.push_back(id);
        }
      }
      k += 4 + 4 * words;
    }
  }
  ASSERT_EQ(fromSession.size(), 20u);
  for (uint32_t i = 0; i < 20; i++) EXPECT_EQ(fromSession[i], 8000 + i);

  SystemSleepMillis(100);
  got.clear();
  tap.Drain(&got);
  std::vector<uint32_t> ids;
  for (const TTapRecord& r : got)
    if (r.Kind == TapNote && r.Id >= 7000 && r.Id < 7020) ids.push_back(r.Id);
  ASSERT_EQ(ids.size(), 20u);
  for (uint32_t i = 0; i < 20; i++) EXPECT_EQ(ids[i], 7000 + i);
  EXPECT_EQ(tap.Status(), 3);
  engine.StopEngine();
}

}  // namespace
