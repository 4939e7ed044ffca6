// SPDX-License-Identifier: MIT
// Shared pieces of the RTP-MIDI tests: a callback that records what a handler
// delivers, a stand-in peer made of two loopback sockets, and command vectors.
#ifndef ORV_RTP_TEST_SUPPORT_H
#define ORV_RTP_TEST_SUPPORT_H

#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Platform.h"
#include "rtpmidi/RTP_MIDI.h"
#include "tests/common/TestUtil.h"

struct TDelivered {
  TBytes Message;
  unsigned int Timestamp;
};

// The handler's receive callback: context is a std::vector<TDelivered>.
inline void CollectMIDI(void* context, unsigned int length, unsigned char* data,
                        unsigned int timestamp) {
  static_cast<std::vector<TDelivered>*>(context)->push_back(
      TDelivered{TBytes(data, data + length), timestamp});
}

inline std::string U32(uint32_t v) {
  char text[12];
  snprintf(text, sizeof(text), "%08X", v);
  return text;
}

inline std::string U16(uint16_t v) {
  char text[8];
  snprintf(text, sizeof(text), "%04X", v);
  return text;
}

// "IN", "OK", "NO" or "BY" with its name (none when name is empty).
inline TBytes SessionCommand(const char* command, uint32_t token, uint32_t ssrc,
                             const std::string& name) {
  std::string text =
      std::string("FF FF '") + command + "' 00000002 " + U32(token) + " " + U32(ssrc);
  if (!name.empty()) text += " '" + name + "' 00";
  return Bytes(text.c_str());
}

inline TBytes SyncCommand(uint32_t ssrc, int count, uint32_t ts1, uint32_t ts2, uint32_t ts3) {
  char text[160];
  snprintf(text, sizeof(text),
           "FF FF 'CK' %08X %02X 000000 00000000 %08X 00000000 %08X 00000000 %08X", ssrc, count,
           ts1, ts2, ts3);
  return Bytes(text);
}

inline uint32_t ReadU32(const TBytes& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
         b[at + 3];
}

// A peer played by the test: its control and data sockets on ip (127.0.0.1
// by default), the data port right after the control port.
struct TScriptedPeer {
  explicit TScriptedPeer(uint32_t ip = kLoopback)
      : Control(FindFreeUdpPort(true, true), ip),
        Data(static_cast<uint16_t>(Control.Port() + 1), ip) {}
  CUdpPeer Control;
  CUdpPeer Data;
  uint32_t Token = 0x11223344;
  uint32_t SSRC = 0x55667788;
};

// Two handlers on 127.0.0.1, A inviting B, driven tick by tick: a tick
// moves their shared clock on by 1 ms, then runs each. A tick holds RunLock,
// as the engine's timer thread holds a session's lock: another thread that
// queues MIDI takes it too.
struct TPair {
  TPair() {
    A.SetClock(TManualClock::Read, &Clock);
    B.SetClock(TManualClock::Read, &Clock);
  }
  TManualClock Clock;
  std::vector<TDelivered> ToA, ToB;
  CRTP_MIDI A{2048, CollectMIDI, &ToA};
  CRTP_MIDI B{2048, CollectMIDI, &ToB};
  uint16_t PortA = 0, PortB = 0;
  std::mutex RunLock;

  bool Start() {
    PortA = FindFreeUdpPort(true, true);
    PortB = FindFreeUdpPort(true, true);
    char nameA[] = "Initiator", nameB[] = "Listener";
    A.setSessionName(nameA);
    B.setSessionName(nameB);
    return B.InitiateSession(kLoopback, PortA, PortA + 1, PortB, PortB + 1, false) == 0 &&
           A.InitiateSession(kLoopback, PortB, PortB + 1, PortA, PortA + 1, true) == 0;
  }
  void Tick() {
    std::lock_guard<std::mutex> run(RunLock);
    Clock.AdvanceMs(1);
    A.RunSession();
    B.RunSession();
  }
  // A tick of one handler only (the other stands still, or is not the
  // pair's): 1 ms later, h runs.
  void Run(CRTP_MIDI& h) {
    std::lock_guard<std::mutex> run(RunLock);
    Clock.AdvanceMs(1);
    h.RunSession();
  }
  // Milliseconds from now until h's session timer runs out.
  uint32_t TimerLeftMs(const CRTP_MIDI& h) const {
    return static_cast<uint32_t>((h.Timer.Deadline() - Clock.Micros) / 1000);
  }
  // Ticks both until done() holds; false after maxTicks. A tick whose
  // datagrams are still on their way simply leaves the next one to act; a
  // short pause every 100 ticks gives a loaded machine time to deliver them.
  template <typename F>
  bool TickUntil(F done, int maxTicks = 20000) {
    for (int i = 0; i < maxTicks; i++) {
      if (done()) return true;
      Tick();
      if (i % 100 == 99) SystemSleepMillis(1);
    }
    return done();
  }
  bool Open() {
    return Start() && TickUntil([this] {
             return A.SessionState == RTP_STATE_OPENED && B.SessionState == RTP_STATE_OPENED;
           });
  }
};

// Number of datagrams waiting on a handler's socket (read and dropped).
inline int DrainCount(int socket, std::vector<TBytes>* out = nullptr) {
  int count = 0;
  uint8_t buffer[2048];
  while (DataAvail(socket, 20)) {
    ssize_t n = recv(socket, buffer, sizeof(buffer), 0);
    if (n < 0) break;
    if (out) out->push_back(TBytes(buffer, buffer + n));
    count++;
  }
  return count;
}

// Ticks the handler (1 ms on clock, then a run) n - 1 times expecting nothing
// on the peer's socket, then once more expecting one datagram there.
inline void ExpectDatagramAtTick(CRTP_MIDI& handler, TManualClock& clock, CUdpPeer& peer, int n,
                                 TBytes* got) {
  for (int i = 1; i < n; i++) {
    clock.AdvanceMs(1);
    handler.RunSession();
  }
  EXPECT_FALSE(peer.Receive(got, 0)) << "early datagram " << Hex(*got);
  clock.AdvanceMs(1);
  handler.RunSession();
  EXPECT_TRUE(peer.Receive(got, 2000)) << "nothing at tick " << n;
}

// A handler on a free even port pair, and its peer played by the test with
// two loopback sockets, one step at a time, so that every tick is known. The
// handler runs on a clock of the test's: a tick moves it on by 1 ms, then
// runs the handler.
class ScriptedPeerTest : public ::testing::Test {
 protected:
  ScriptedPeerTest() { Handler.SetClock(TManualClock::Read, &Clock); }

  // Binds the handler's ports and starts it as initiator (inviting the
  // peer) or listener.
  void Start(bool initiator) {
    LocalPort = FindFreeUdpPort(true, true);
    ASSERT_EQ(0, Handler.InitiateSession(kLoopback, Peer.Control.Port(), Peer.Data.Port(),
                                         LocalPort, LocalPort + 1, initiator));
  }
  void SendControl(const TBytes& d) {
    ASSERT_TRUE(Peer.Control.SendTo(LocalPort, d));
    ASSERT_TRUE(WaitReadable(Handler.Commands.ControlSocket));
  }
  void SendData(const TBytes& d) {
    ASSERT_TRUE(Peer.Data.SendTo(LocalPort + 1, d));
    ASSERT_TRUE(WaitReadable(Handler.Commands.DataSocket));
  }
  TBytes ReceiveControl() {
    TBytes got;
    EXPECT_TRUE(Peer.Control.Receive(&got, 2000));
    return got;
  }
  TBytes ReceiveData() {
    TBytes got;
    EXPECT_TRUE(Peer.Data.Receive(&got, 2000));
    return got;
  }
  void Ticks(int n) {
    for (int i = 0; i < n; i++) {
      Clock.AdvanceMs(1);
      Handler.RunSession();
    }
  }
  // Milliseconds from now until the session timer runs out.
  int TimerLeftMs() const {
    return static_cast<int>((Handler.Timer.Deadline() - Clock.Micros) / 1000);
  }
  // Call right after the run that opened the session. With the journal on,
  // the session's first packet left in that run: an empty list and the
  // empty journal whose checkpoint is its own number. First is that number
  // (the next packet's with the journal off); the packets that follow count
  // on from it.
  void TakeFirstPacket() {
    First = Handler.Packets.TxSequence;
    if (!Handler.Packets.JournalEnabled) return;
    First = static_cast<uint16_t>(First - 1);
    const std::string header =
        "80 61 " + U16(First) + " " + U32(Handler.SessionClock) + " " + U32(Handler.Commands.SSRC);
    EXPECT_EQ(Hex(Bytes((header + " C0 00 | 80 " + U16(First)).c_str())), Hex(ReceiveData()));
  }
  // The sequence number of the k-th packet after First, as the wire has it.
  std::string Seq(int k) const { return U16(static_cast<uint16_t>(First + k)); }

  // The handler listens: IN on both ports, then a whole clock exchange
  // started by the peer, with the given token and SSRC (a peer that
  // restarted); the handler's answer to the control-port IN goes to
  // controlReply.
  void InviteAndOpen(uint32_t token, uint32_t ssrc, TBytes* controlReply = nullptr) {
    SendControl(SessionCommand("IN", token, ssrc, "Initiator"));
    Ticks(1);
    TBytes reply = ReceiveControl();
    if (controlReply != nullptr) *controlReply = reply;
    SendData(SessionCommand("IN", token, ssrc, "Initiator"));
    Ticks(1);
    ReceiveData();
    SendData(SyncCommand(ssrc, 0, 1000, 0, 0));
    Ticks(1);
    TBytes count1 = ReceiveData();
    ASSERT_EQ(36u, count1.size());
    SendData(SyncCommand(ssrc, 2, 1000, ReadU32(count1, 24), 1005));
    Ticks(1);
    ASSERT_EQ(unsigned(RTP_STATE_OPENED), Handler.SessionState.load());
    TakeFirstPacket();
  }
  // The handler invites (started, not run yet): the peer accepts both
  // invitations and answers the handler's clock exchange.
  void AcceptAndOpen() {
    Ticks(1);
    ReceiveControl();
    SendControl(SessionCommand("OK", Handler.Commands.InitiatorToken, Peer.SSRC, ""));
    Ticks(1);
    ReceiveData();
    SendData(SessionCommand("OK", Handler.Commands.InitiatorToken, Peer.SSRC, ""));
    Ticks(2);  // the step to the clock exchange, then its count 0
    const TBytes count0 = ReceiveData();
    ASSERT_EQ(36u, count0.size());
    SendData(SyncCommand(Peer.SSRC, 1, ReadU32(count0, 16), 1000, 0));
    Ticks(1);
    ASSERT_EQ(unsigned(RTP_STATE_OPENED), Handler.SessionState.load());
    ASSERT_EQ(36u, ReceiveData().size());  // count 2
    TakeFirstPacket();
  }

  TManualClock Clock;
  TScriptedPeer Peer;
  uint16_t LocalPort = 0;
  uint16_t First = 0;
  std::vector<TDelivered> Delivered;
  CRTP_MIDI Handler{2048, CollectMIDI, &Delivered};
};

// The handler listens (named "Listener", its start-up tick done); the test
// plays the initiator.
class ScriptedInitiator : public ScriptedPeerTest {
 protected:
  void SetUp() override {
    char name[] = "Listener";
    Handler.setSessionName(name);
    Start(false);
    Ticks(1);
  }

  // IN on both ports, then a whole clock exchange started by the peer.
  void Open() { InviteAndOpen(Peer.Token, Peer.SSRC); }
  // The same with the given token and SSRC (see InviteAndOpen).
  void OpenWith(uint32_t token, uint32_t ssrc, TBytes* controlReply = nullptr) {
    InviteAndOpen(token, ssrc, controlReply);
  }
};

// The handler invites (no name); the test plays the listener.
class ScriptedListener : public ScriptedPeerTest {
 protected:
  void SetUp() override { Start(true); }

  // The first tick invites the control port; the peer accepts there and the
  // next tick invites the data port.
  void AcceptOnControlPort() {
    Ticks(1);
    ReceiveControl();
    SendControl(SessionCommand("OK", Handler.Commands.InitiatorToken, Peer.SSRC, ""));
    Ticks(1);
    ReceiveData();
    ASSERT_EQ(unsigned(RTP_STATE_INVITE_DATA), Handler.SessionState.load());
  }
};

#endif
