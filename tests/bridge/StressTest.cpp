// SPDX-License-Identifier: MIT
// Thread-safety stress: the user-interface thread (this test's main thread)
// enables, connects, disconnects, disables and deletes peers in a loop while
// the timer thread ticks, a second thread plays the MIDI input thread by
// calling the input callback, and a peer engine on loopback opens and closes
// sessions. Built for ThreadSanitizer and AddressSanitizer: it asserts only
// the engine's invariants; the sanitizers judge the rest.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/bridge/BridgeSupport.h"
#include "tests/common/TestUtil.h"

namespace {

const int Sessions = 4;

void CheckInvariants(CRTEngine& e) {
  for (int i = 0; i < MAX_SESSION_SLOTS; i++) {
    TSESSION_CONTROL& s = e.Sessions[i];
    std::lock_guard<std::mutex> guard(s.Lock);
    if (s.Connected) {
      EXPECT_TRUE((s.RTPHandler != nullptr) != (s.UMPHandler != nullptr)) << "slot " << i;
    } else {
      EXPECT_EQ(s.RTPHandler, nullptr) << "slot " << i;
      EXPECT_EQ(s.UMPHandler, nullptr) << "slot " << i;
    }
    if (s.Enabled) {
      EXPECT_TRUE(s.InUse);
    }
  }
}

TEST(Stress, ReleasePathsRaceWithTickAndMidiInput) {
  CRTEngine engine;
  CRTEngine peer;  // no virtual ports: what its sessions receive goes nowhere

  uint16_t ports[Sessions], peerPorts[Sessions];
  for (int i = 0; i < Sessions; i++) {
    ports[i] = FindFreeUdpPort(true, true);
    peerPorts[i] = FindFreeUdpPort(true, true);
    uint32_t mode = static_cast<uint32_t>(i % 2);
    ASSERT_EQ(engine.AddSession(wxString::Format("Stress%d", i), "", ports[i], mode), 0);
    // Peers 0..3 invite the peer engine, which listens; peers 4..7 are
    // listeners that the peer engine invites.
    ASSERT_EQ(engine.AddPeerEntry(wxString::Format("P%d", i), 0x7F000001, peerPorts[i], false), 0);
    ASSERT_EQ(peer.AddSession(wxString::Format("Far%d", i), "", peerPorts[i], mode), 0);
    ASSERT_EQ(peer.AddPeerEntry(wxString::Format("Q%d", i), 0x7F000001, ports[i], true), 0);
  }
  ASSERT_EQ(engine.StartEngine(), 0);
  ASSERT_EQ(peer.StartEngine(), 0);

  std::atomic<bool> stop{false};
  std::atomic<long> injected{0};

  // The MIDI input thread: messages of every kind into every session's input.
  std::thread midi([&] {
    std::vector<std::vector<unsigned char>> messages = {
        {0x90, 0x3C, 0x64}, {0xC0, 0x05}, {0xF8}, {0xF2, 0x10, 0x20}, SysEx(13, 1), SysEx(300, 2)};
    size_t k = 0;
    while (!stop) {
      for (int i = 0; i < Sessions; i++) {
        // The callback's context is the slot, which outlives every port: it
        // takes no lock and only queues for the tick.
        RtMidiCallback(0.0, &messages[k++ % messages.size()], &engine.Sessions[i]);
        injected++;
      }
      std::this_thread::yield();
    }
  });

  // The peer side opens and closes its sessions.
  std::thread far([&] {
    std::mt19937 rng(7);
    while (!stop) {
      int i = static_cast<int>(rng() % Sessions);
      if (peer.Sessions[i].Connected)
        peer.DisconnectSessionFromPeer(static_cast<unsigned>(i));
      else
        peer.ConnectSessionToPeer(static_cast<unsigned>(i), static_cast<unsigned>(i));
      SystemSleepMillis(static_cast<uint32_t>(5 + rng() % 40));
    }
  });

  // The user-interface thread.
  std::mt19937 rng(42);
  double end = NowMs() + 8000;
  int operations = 0;
  while (NowMs() < end && operations < 3000) {
    int i = static_cast<int>(rng() % Sessions);
    switch (rng() % 7) {
      case 0:
        engine.EnableSession(i);
        break;
      case 1:
        engine.DisableSession(i);
        break;
      case 2:
      case 3:
        engine.ConnectSessionToPeer(static_cast<unsigned>(i), static_cast<unsigned>(i));
        break;
      case 4:
        engine.DisconnectSessionFromPeer(static_cast<unsigned>(i));
        break;
      case 5:
        engine.DeletePeerEntry(i);
        engine.UpdatePeerConfiguration(i, wxString::Format("P%d", i), 0x7F000001, peerPorts[i],
                                       false);
        engine.Directory[i].InUse = true;
        break;
      case 6:  // the status display
        engine.SessionStatus(static_cast<unsigned>(i));
        engine.SessionLatency(static_cast<unsigned>(i));
        engine.TakeConnectionLost(static_cast<unsigned>(i));
        break;
    }
    operations++;
    SystemSleepMillis(static_cast<uint32_t>(rng() % 4));
  }
  stop = true;
  midi.join();
  far.join();
  printf("%d UI operations, %ld messages injected\n", operations, injected.load());
  CheckInvariants(engine);
  engine.StopEngine();
  peer.StopEngine();
}

}  // namespace
