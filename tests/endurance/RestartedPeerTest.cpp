// SPDX-License-Identifier: MIT
// An inviting peer process that dies (SIGKILL: no goodbye) and is started
// again on the same ports a moment later, long before this side's loss
// detection would notice anything. This engine holds the listening session;
// it must take the new process's invitation as a new session and carry MIDI
// both ways within 2 s of the new process being ready. The notes the old
// process left sounding (every echoed test note is a NoteOn) are ended on the
// output before anything of the new session arrives.
#include <gtest/gtest.h>

#include <stdio.h>

#include <set>
#include <string>

#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/common/TestUtil.h"
#include "tests/endurance/EnduranceSupport.h"
#include "tests/endurance/MidiTap.h"

#ifndef ORV_ENDURANCE_PEER
#error ORV_ENDURANCE_PEER must name the endurance_peer program
#endif

namespace {

const int Open = 3;
const double RecoveryBoundMs = 2000;

// Sends a numbered note through tap every 10 ms until one of them comes back
// (the peer echoes every test message) or timeoutMs passes. Returns the
// milliseconds from start to the first echo, or -1. Ids from firstId up.
// Every record received on the way is appended to all.
double FirstEchoAfter(CMidiTap& tap, double start, uint32_t firstId, double timeoutMs,
                      std::vector<TTapRecord>* all) {
  uint32_t next = firstId;
  while (NowMs() - start < timeoutMs) {
    const size_t from = all->size();
    tap.Drain(all);
    for (size_t i = from; i < all->size(); i++) {
      const TTapRecord& r = (*all)[i];
      if (r.Kind == TapNote && r.Id >= firstId && r.Id < next) return NowMs() - start;
    }
    tap.Send(NoteFor(next++));
    SleepMs(10);
  }
  return -1;
}

// "8c nn 40": the NoteOff that ends the note of test message id.
std::string ReleaseOf(uint32_t id) {
  const std::vector<uint8_t> m = NoteFor(id);
  return Hex({static_cast<uint8_t>(0x80 | (m[0] & 0x0F)), m[1], 0x40});
}

class endurance_RestartedPeer : public testing::TestWithParam<uint32_t> {};

TEST_P(endurance_RestartedPeer, ListenerTakesTheReturningInviterAtOnce) {
  const uint32_t mode = GetParam();
  const char* name = mode == 0 ? "RTP-MIDI" : "NetUMP";
  uint16_t ourListener = FindFreeUdpPort(true, true), peerInviter = FindFreeUdpPort(true, true);
  std::vector<std::string> args = {
      ORV_ENDURANCE_PEER, std::to_string(mode),
      std::to_string(peerInviter) + ":" + std::to_string(ourListener) + ":1"};

  CRTEngine engine;
  int listener = AddConnectedSession(engine, "listener", ourListener, peerInviter, mode, false);
  ASSERT_EQ(listener, 0);
  CMidiTap tap(engine, listener);
  ASSERT_TRUE(tap.Attach());
  ASSERT_EQ(engine.StartEngine(), 0);

  std::unique_ptr<CChildProcess> peer(new CChildProcess(args));
  ASSERT_EQ(peer->ReadLine(10000), "ready 0\n");
  ASSERT_TRUE(WaitFor([&] { return tap.Status() == Open; }, 10000)) << tap.Status();
  ASSERT_EQ(CheckEchoes(tap, 100, 20, 5000), "");
  // The notes echoed so far sound on the output (ids 100 to 120).
  std::set<std::string> held;
  for (uint32_t id = 100; id <= 120; id++) held.insert(ReleaseOf(id));

  // Three rounds: the inviting program is killed and started again, 1 s
  // later (well within the 3 s allowed), on the same ports.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    peer->Kill();
    SleepMs(1000);
    peer.reset(new CChildProcess(args));
    ASSERT_EQ(peer->ReadLine(10000), "ready 0\n");
    const double ready = NowMs();
    const uint32_t base = 1000 + 1000 * static_cast<uint32_t>(round);
    std::vector<TTapRecord> got;
    const double echoMs = FirstEchoAfter(tap, ready, base, 10000, &got);
    SleepMs(200);
    tap.Drain(&got);  // the echoes still on their way
    // Before the first echo of the new session: exactly one NoteOff per
    // note the old one left sounding.
    std::multiset<std::string> released;
    std::set<std::string> echoed;
    bool newSession = false;
    for (const TTapRecord& r : got) {
      if (r.Kind == TapNote && r.Id >= base) newSession = true;
      if (r.Kind == TapNote) echoed.insert(ReleaseOf(r.Id));
      if (!newSession && r.Kind == TapNoteOff) released.insert(Hex(r.Data, 3));
    }
    EXPECT_EQ(std::multiset<std::string>(held.begin(), held.end()), released);
    // Twenty more notes, all back in order: the session carries MIDI both ways.
    const std::string echoes = echoMs < 0 ? "skipped" : CheckEchoes(tap, base + 500, 20, 5000);
    // Held now: what the new session echoed.
    held = echoed;
    for (uint32_t id = base + 500; id <= base + 520; id++) held.insert(ReleaseOf(id));
    const double checkedMs = NowMs() - ready;
    printf(
        "%s: restarted inviter, first echo %.0f ms and 20 notes echoed %.0f ms after its "
        "\"ready\"\n",
        name, echoMs, checkedMs);
    fflush(stdout);
    ASSERT_GE(echoMs, 0) << "no MIDI came back within 10 s; status " << tap.Status();
    EXPECT_LE(echoMs, RecoveryBoundMs);
    EXPECT_EQ(echoes, "");
    EXPECT_EQ(tap.Status(), Open);
  }
  EXPECT_TRUE(engine.Sessions[listener].Connected);

  peer->Stop();
  engine.StopEngine();
}

INSTANTIATE_TEST_SUITE_P(Transports, endurance_RestartedPeer, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 0 ? std::string("RTPMIDI") : std::string("NetUMP");
                         });

}  // namespace
