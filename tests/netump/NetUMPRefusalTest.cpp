// SPDX-License-Identifier: MIT
// A peer that refuses our Retransmit Request or Session Reset with a NAK:
// one listener on 127.0.0.1, driven tick by tick (1 ms of a manual clock and
// one run), its peer a plain socket on 127.0.0.2 that sends UMP Data with
// gaps and NAKs what the handler asks; strangers on 127.0.0.3 and on
// another port of 127.0.0.2.
#include <gtest/gtest.h>

#include <vector>

#include "netump/NetUMPHandler.h"
#include "tests/common/TestUtil.h"
#include "tests/netump/NetUMPTestUtil.h"

namespace {

typedef std::vector<uint32_t> TWords;

const uint32_t kLoopback3 = 0x7F000003;  // 127.0.0.3
const TBytes kInvitation = Bytes("'MIDI' 01 05 02 00 'NetUMP' 0000 'DefaultID' 000000");
// The Retransmit Request for command 1 alone, and the NAKs of it.
const TBytes kRequestFor1 = Bytes("'MIDI' 80 01 0001 00010000");
const TBytes kRequestNotSupported = Bytes("'MIDI' 8F 01 0100 80010001");
const TBytes kResetNotExpected = Bytes("'MIDI' 8F 01 0200 82000000");

// The note that UMP Data command q carries.
uint32_t NoteOf(uint16_t q) {
  return 0x20904000u | (q & 0x7F);
}

class netump_Refusal : public ::testing::Test {
 protected:
  netump_Refusal() { h.SetClock(TManualClock::Read, &clock); }
  // The listener, and `peer` invites it (again: a new session).
  void Connect() {
    if (port == 0) {
      port = FindFreeUdpPort(false);
      ASSERT_EQ(h.InitiateSession(0, 0, port, false), 0);
    }
    peer.SendTo(port, kInvitation);
    ASSERT_TRUE(TickWhenReadable(h));
    ASSERT_EQ(h.GetSessionStatus(), 3);
    Drain();
  }
  // UMP Data command q from the peer, taken in one tick.
  void Data(uint16_t q) {
    TBytes d = Bytes("'MIDI' FF 01");
    d.push_back(static_cast<uint8_t>(q >> 8));
    d.push_back(static_cast<uint8_t>(q));
    AppendWords(&d, {NoteOf(q)});
    Send(peer, d);
  }
  void Send(CAddrPeer& from, const TBytes& d) {
    from.SendTo(port, d);
    ASSERT_TRUE(TickWhenReadable(h));
  }
  void Ticks(int count) {
    for (int i = 0; i < count; i++) RunTick(h);
  }
  // What reached the peer since the last call.
  std::vector<TBytes> Drain() {
    std::vector<TBytes> all;
    TBytes d;
    while (peer.Receive(&d, 20)) all.push_back(d);
    return all;
  }
  // How many of them start with the given command code.
  static int CountOf(const std::vector<TBytes>& datagrams, uint8_t code) {
    int count = 0;
    for (const TBytes& d : datagrams) count += d.size() > 4 && d[4] == code;
    return count;
  }
  // The notes delivered so far, by command number.
  std::vector<TWords> Delivered(std::initializer_list<uint16_t> commands) {
    std::vector<TWords> umps;
    for (uint16_t q : commands) umps.push_back({NoteOf(q)});
    return umps;
  }

  TCollector rx;
  TManualClock clock;
  CNetUMPHandler h{TCollector::Callback, &rx};
  CAddrPeer peer{kLoopback2};
  uint16_t port = 0;
};

// Command 1 is missing and asked for; a NAK comes back. Only the peer's
// refusal of the Retransmit Request (not supported or not expected, either
// NAK code) counts: then command 2 is delivered at once, the next gap too,
// and nothing more is asked. Anything else (another reason, another
// command refused, a NAK without the header, a stranger's NAK) changes
// nothing: the hold stays and the requests go on.
TEST_F(netump_Refusal, OnlyThePeersRefusalStopsRetransmitRequests) {
  CAddrPeer otherHost{kLoopback3};
  CAddrPeer otherPort{kLoopback2};
  struct {
    const char* name;
    CAddrPeer* from;
    TBytes nak;
    bool refused;
  } cases[] = {
      {"not supported", &peer, kRequestNotSupported, true},
      {"not expected, code 7F", &peer, Bytes("'MIDI' 7F 01 0200 80010001"), true},
      {"malformed", &peer, Bytes("'MIDI' 8F 01 0300 80010001"), false},
      {"a PING refused", &peer, Bytes("'MIDI' 8F 01 0100 20010000"), false},
      {"no header", &peer, Bytes("'MIDI' 8F 00 0100"), false},
      {"another host", &otherHost, kRequestNotSupported, false},
      {"another port of the peer's host", &otherPort, kRequestNotSupported, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();  // a new session each time
    rx.Umps.clear();
    Data(0);
    Data(2);
    Ticks(10);
    std::vector<TBytes> sent = Drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Hex(sent[0]), Hex(kRequestFor1));
    EXPECT_FALSE(h.RetransmitRefused());

    Send(*c.from, c.nak);
    EXPECT_EQ(h.RetransmitRefused(), c.refused);
    EXPECT_FALSE(h.SessionResetRefused());
    if (!c.refused) {
      EXPECT_EQ(rx.Umps, Delivered({0}));
      Ticks(40);
      EXPECT_EQ(CountOf(Drain(), CNetUMPWire::CMD_RETRANSMIT_REQUEST), 1);
      continue;
    }
    EXPECT_EQ(rx.Umps, Delivered({0, 2}));
    Data(5);  // 3 and 4 missing: delivered in the tick it came
    EXPECT_EQ(rx.Umps, Delivered({0, 2, 5}));
    Data(6);
    Ticks(1000);  // longer than any request or Session Reset waits
    EXPECT_EQ(rx.Umps, Delivered({0, 2, 5, 6}));
    sent = Drain();
    EXPECT_EQ(CountOf(sent, CNetUMPWire::CMD_RETRANSMIT_REQUEST), 0);
    EXPECT_EQ(CountOf(sent, CNetUMPWire::CMD_SESSION_RESET), 0);
    EXPECT_TRUE(h.RetransmitRefused());
    EXPECT_EQ(h.GetSessionStatus(), 3);
  }
}

// The refusal holds for the session: a new one (the peer invites again)
// asks for its gaps again, and the accessor says no until the peer refuses
// again. A session that ended says no either.
TEST_F(netump_Refusal, NewSessionAsksAgain) {
  Connect();
  Data(0);
  Data(2);
  Ticks(10);
  Drain();
  Send(peer, kRequestNotSupported);
  ASSERT_TRUE(h.RetransmitRefused());

  Connect();
  EXPECT_TRUE(h.ReadAndResetRestarted());
  EXPECT_FALSE(h.RetransmitRefused());
  rx.Umps.clear();
  Data(0);
  Data(2);
  EXPECT_EQ(rx.Umps, Delivered({0}));
  Ticks(10);
  std::vector<TBytes> sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Hex(sent[0]), Hex(kRequestFor1));

  Send(peer, kRequestNotSupported);
  EXPECT_TRUE(h.RetransmitRefused());
  Send(peer, Bytes("'MIDI' F0 00 0100"));  // BYE
  EXPECT_NE(h.GetSessionStatus(), 3);
  EXPECT_FALSE(h.RetransmitRefused());
}

// A Session Reset follows a gap whose requests all went unanswered. The
// peer here answered a request before (so it is not taken for one that
// skips them), then NAKs the Session Reset: it is not repeated, the
// Retransmit Requests go on, and the next gap given up is delivered with
// its hole and no Session Reset.
TEST_F(netump_Refusal, PeerThatRefusesSessionResetIsNotSentOneAgain) {
  Connect();
  Data(0);
  Data(3);  // 1 and 2 missing
  Ticks(10);
  EXPECT_EQ(Hex(Drain().at(0)), Hex(Bytes("'MIDI' 80 01 0001 00020000")));
  Data(1);     // the answer, in part; 2 never comes
  Ticks(500);  // the requests, then the Session Reset, before it would go again
  std::vector<TBytes> sent = Drain();
  EXPECT_EQ(CountOf(sent, CNetUMPWire::CMD_RETRANSMIT_REQUEST),
            static_cast<int>(CNetUMPReceiveSequence::RETRANSMIT_TRIES));
  ASSERT_EQ(CountOf(sent, CNetUMPWire::CMD_SESSION_RESET), 1);
  EXPECT_EQ(rx.Umps, Delivered({0, 1, 3}));

  Send(peer, kResetNotExpected);
  EXPECT_TRUE(h.SessionResetRefused());
  EXPECT_FALSE(h.RetransmitRefused());
  Ticks(400);
  EXPECT_EQ(CountOf(Drain(), CNetUMPWire::CMD_SESSION_RESET), 0);

  Data(4);  // the numbering goes on
  Data(6);  // 5 missing: asked for, then given up
  EXPECT_EQ(rx.Umps, Delivered({0, 1, 3, 4}));
  Ticks(1000);
  sent = Drain();
  EXPECT_EQ(CountOf(sent, CNetUMPWire::CMD_RETRANSMIT_REQUEST),
            static_cast<int>(CNetUMPReceiveSequence::RETRANSMIT_TRIES));
  EXPECT_EQ(CountOf(sent, CNetUMPWire::CMD_SESSION_RESET), 0);
  EXPECT_EQ(rx.Umps, Delivered({0, 1, 3, 4, 6}));
  EXPECT_TRUE(h.SessionResetRefused());
}

}  // namespace
