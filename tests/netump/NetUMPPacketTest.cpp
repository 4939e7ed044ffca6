// SPDX-License-Identifier: MIT
// The NetUMP handler at the level of single datagrams: the Invitation it
// sends with the names it was given, the transmit ring and how
// GenerateUMPCommand groups its UMPs into commands, and the walk over a
// received datagram (ProcessDatagram, without a socket) as far as the
// handler's part goes: who may send what, and what reaches the callback.
// The pieces have suites of their own (netump_Command,
// netump_TransmitHistory, netump_ReceiveSequence, netump_StreamReplies).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "netump/NetUMPHandler.h"
#include "tests/common/TestUtil.h"
#include "tests/netump/NetUMPTestUtil.h"
#include "ump/UMPTranscode.h"

namespace {

typedef std::vector<uint32_t> TWords;

// ---------------------------------------------------------------------------
// The Invitation, byte for byte, as it leaves the socket

class netump_Formats : public ::testing::Test {
 protected:
  TBytes Next() {
    TBytes d;
    EXPECT_TRUE(peer.Receive(&d, 2000)) << "no datagram";
    return d;
  }

  CNetUMPHandler h{nullptr, nullptr};
  CAddrPeer peer;
};

TEST_F(netump_Formats, InvitationCarriesNameAndIdentifier) {
  const std::string longName(97, 'n'), longId(42, 'i');
  TBytes longest = Bytes("'MIDI' 01 24 19 03");
  longest.insert(longest.end(), longName.begin(), longName.end());
  longest.insert(longest.end(), 3, 0);
  longest.insert(longest.end(), longId.begin(), longId.end());
  longest.insert(longest.end(), 2, 0);

  struct {
    const char* name;  // null: the default
    const char* id;
    TBytes expected;
  } cases[] = {
      // Byte 3: the client can answer both kinds of authentication.
      {nullptr, nullptr, Bytes("'MIDI' 01 05 02 03 'NetUMP' 0000 'DefaultID' 000000")},
      {"Abcd", nullptr, Bytes("'MIDI' 01 05 02 03 'Abcd' 00000000 'DefaultID' 000000")},
      {"Abc", "X", Bytes("'MIDI' 01 02 01 03 'Abc' 00 'X' 000000")},
      {longName.c_str(), longId.c_str(), longest},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "default");
    CNetUMPHandler handler(nullptr, nullptr);
    TManualClock clock;
    handler.SetClock(TManualClock::Read, &clock);
    if (c.name) handler.SetEndpointName(const_cast<char*>(c.name));
    if (c.id) handler.SetProductInstanceID(const_cast<char*>(c.id));
    ASSERT_EQ(handler.InitiateSession(kLoopback, peer.Port(), 0, true), 0);
    RunTick(handler);  // the first tick invites
    TBytes d = Next();
    EXPECT_EQ(Hex(d), Hex(c.expected));
    // Closed while inviting: the Invitation is withdrawn.
    handler.CloseSession();
    EXPECT_EQ(Hex(Next()), Hex(Bytes("'MIDI' F0 00 80 00")));
  }
  EXPECT_EQ(longest.size(), 152u);
}

TEST_F(netump_Formats, EmptyOrTooLongTextsAreIgnored) {
  h.SetEndpointName(const_cast<char*>("Abc"));
  std::string tooLongName(98, 'n'), tooLongId(43, 'i');
  h.SetEndpointName(const_cast<char*>(""));
  h.SetEndpointName(const_cast<char*>(tooLongName.c_str()));
  h.SetEndpointName(nullptr);
  h.SetProductInstanceID(const_cast<char*>(tooLongId.c_str()));
  h.SetProductInstanceID(const_cast<char*>(""));
  EXPECT_STREQ(h.EndpointName, "Abc");
  EXPECT_STREQ(h.ProductInstanceID, "DefaultID");
}

// ---------------------------------------------------------------------------
// Transmit ring and UMP Data commands (no socket: GenerateUMPCommand directly)

class netump_Ring : public ::testing::Test {
 protected:
  void SetUp() override { h.SessionState = CNetUMPHandler::Connected; }
  bool Queue(TWords ump) { return h.SendUMPMessage(ump.data()); }
  TBytes Generate() {
    unsigned int out[CNetUMPHandler::MAX_DATAGRAM_WORDS];
    unsigned int n = h.GenerateUMPCommand(out);
    EXPECT_LE(n, CNetUMPHandler::MAX_DATAGRAM_WORDS);
    return DatagramBytes(out, n);
  }

  CNetUMPHandler h{nullptr, nullptr};
};

TEST_F(netump_Ring, EmptyRingGivesNothing) {
  unsigned int out[CNetUMPHandler::MAX_DATAGRAM_WORDS];
  EXPECT_EQ(h.GenerateUMPCommand(out), 0u);
  EXPECT_EQ(h.History.NextSequence, 0u);
}

TEST_F(netump_Ring, CommandTakesAtMost64Words) {
  h.SelectErrorCorrectionMode(CNetUMPHandler::ERROR_CORRECTION_OFF);
  TBytes first = Bytes("'MIDI' FF 40 0000"), second = Bytes("'MIDI' FF 10 0001");
  for (uint32_t i = 0; i < 40; i++) {
    TWords ump = {0x40000000 | i, 0xA0000000 | i};
    ASSERT_TRUE(Queue(ump));
    AppendWords(i < 32 ? &first : &second, ump);
  }
  EXPECT_EQ(Hex(Generate()), Hex(first));
  EXPECT_EQ(Hex(Generate()), Hex(second));
  EXPECT_TRUE(Generate().empty());
}

TEST_F(netump_Ring, UMPThatDoesNotFitStartsTheNextCommand) {
  h.SelectErrorCorrectionMode(CNetUMPHandler::ERROR_CORRECTION_OFF);
  for (uint32_t i = 0; i < 31; i++) ASSERT_TRUE(Queue({0x40000000 | i, i}));  // 62 words
  ASSERT_TRUE(Queue({0x50000000, 1, 2, 3}));
  TBytes a = Generate(), b = Generate();
  EXPECT_EQ(UMPDataCommands(a), (std::vector<std::pair<int, int>>{{0, 62}}));
  EXPECT_EQ(Hex(b), Hex(Bytes("'MIDI' FF 04 0001 50000000 00000001 00000002 00000003")));
}

TEST_F(netump_Ring, CapacityIs1023WordsAndUMPsAreQueuedWhole) {
  for (int i = 0; i < 511; i++) ASSERT_TRUE(Queue({0x40000000, 0}));  // 1022 words
  EXPECT_FALSE(Queue({0x40000001, 0}));                               // 2 words: refused whole
  EXPECT_TRUE(Queue({0x20903C64}));  // 1 word: fills the ring to 1023
  EXPECT_FALSE(Queue({0x20903C65}));
  // 16 commands of 64 words (FEC off to read them plainly), the last one
  // ending with the single word.
  h.SelectErrorCorrectionMode(CNetUMPHandler::ERROR_CORRECTION_OFF);
  unsigned int words = 0, commands = 0;
  TBytes d, last;
  while (!(d = Generate()).empty()) {
    words += d[5];
    commands++;
    last = d;
  }
  EXPECT_EQ(words, 1023u);
  EXPECT_EQ(commands, 16u);
  EXPECT_EQ(Hex(TBytes(last.end() - 4, last.end())), "20 90 3C 64");
  EXPECT_TRUE(Queue({0x40000001, 0}));  // room again
}

// A SysEx cut into SysEx7 UMPs, as the engine queues it: words of the whole message.
TWords SysExWords(uint8_t tag, size_t dataBytes) {
  std::vector<uint8_t> m = {0xF0};
  for (size_t k = 0; k < dataBytes; k++) m.push_back(static_cast<uint8_t>((tag + k) & 0x7F));
  m.push_back(0xF7);
  TWords words;
  uint32_t ump[4];
  unsigned int position = 0;
  while (TranscodeSYSEX_UMP(m.data(), static_cast<unsigned int>(m.size()), &position, ump))
    words.insert(words.end(), ump, ump + 2);
  return words;
}

TEST_F(netump_Ring, BlockIsQueuedWholeOrNotAtAll) {
  const TWords refused = SysExWords(0x11, 40), fits = SysExWords(0x22, 33);
  ASSERT_EQ(refused.size(), 14u);  // start, five continue, end
  ASSERT_EQ(fits.size(), 12u);
  TWords block = fits;
  block.push_back(0x20903C64);  // a SysEx and a note: 13 words

  // Not whole UMPs, nothing, or not connected: refused.
  EXPECT_FALSE(h.SendUMPBlock(fits.data(), 11));
  EXPECT_FALSE(h.SendUMPBlock(nullptr, 2));
  EXPECT_FALSE(h.SendUMPBlock(fits.data(), 0));
  h.SessionState = CNetUMPHandler::WaitingInvitation;
  EXPECT_FALSE(h.SendUMPBlock(fits.data(), 12));
  h.SessionState = CNetUMPHandler::Connected;
  EXPECT_EQ(h.TxQueue.Count(), 0u);

  // 1010 words queued leave room for 13: the 14-word SysEx is refused as a
  // whole, the 13-word block fills the ring exactly.
  for (uint32_t i = 0; i < 505; i++) ASSERT_TRUE(Queue({0x40000000 | i, i}));
  EXPECT_FALSE(h.SendUMPBlock(refused.data(), 14));
  EXPECT_EQ(h.TxQueue.Count(), 1010u);
  EXPECT_TRUE(h.SendUMPBlock(block.data(), 13));
  EXPECT_FALSE(Queue({0x20903C65}));

  // What leaves, through a receiver: the 505 UMPs, then the SysEx intact and
  // the note; no piece of the refused one.
  TCollector got;
  CNetUMPHandler receiver(TCollector::Callback, &got);
  receiver.SessionState = CNetUMPHandler::Connected;
  receiver.PeerIP = kLoopback;
  receiver.PeerPort = 5000;
  for (TBytes d; !(d = Generate()).empty();)
    receiver.ProcessDatagram(d.data(), d.size(), kLoopback, 5000);
  ASSERT_EQ(got.Umps.size(), 505u + 6u + 1u);
  for (uint32_t i = 0; i < 505; i++) ASSERT_EQ(got.Umps[i], (TWords{0x40000000 | i, i}));
  TWords tail;
  for (size_t i = 505; i < got.Umps.size(); i++)
    tail.insert(tail.end(), got.Umps[i].begin(), got.Umps[i].end());
  EXPECT_EQ(tail, block);
  TUMP_SYSEX_STATE state = {};
  unsigned int length = 0;
  for (size_t i = 505; i < 511; i++) length = RebuildSYSEXFromUMP(got.Umps[i].data(), &state);
  ASSERT_EQ(length, 35u);
  EXPECT_EQ(state.Buffer[1], 0x22);
  EXPECT_EQ(state.Buffer[33], (0x22 + 32) & 0x7F);
  EXPECT_EQ(state.Buffer[34], 0xF7);
}

TEST_F(netump_Ring, NothingQueuedWhileNotConnected) {
  for (uint32_t state :
       {CNetUMPHandler::Closed, CNetUMPHandler::Inviting, CNetUMPHandler::WaitingInvitation}) {
    h.SessionState = state;
    EXPECT_FALSE(Queue({0x20903C64}));
  }
  h.SessionState = CNetUMPHandler::Connected;
  EXPECT_TRUE(Generate().empty());
}

TEST_F(netump_Ring, OrderIsKeptAcrossTheWrap) {
  h.SelectErrorCorrectionMode(CNetUMPHandler::ERROR_CORRECTION_OFF);
  uint32_t next = 0;
  for (int round = 0; round < 60; round++) {  // 60 x 7 x 3 words: the ring wraps
    TBytes expected = Bytes("'MIDI' FF 15");
    expected.push_back(static_cast<uint8_t>(round >> 8));
    expected.push_back(static_cast<uint8_t>(round));
    for (int i = 0; i < 7; i++, next++) {
      TWords ump = {0xB0000000 | next, next, ~next};
      ASSERT_TRUE(Queue(ump));
      AppendWords(&expected, ump);
    }
    ASSERT_EQ(Hex(Generate()), Hex(expected)) << "round " << round;
  }
}

// ---------------------------------------------------------------------------
// Receive walk (ProcessDatagram, as RunSession calls it after recvfrom)

class netump_Receive : public ::testing::Test {
 protected:
  static const uint16_t kPeerPort = 5000;
  void SetUp() override { ConnectWithoutSocket(&h, kPeerPort); }
  void Feed(const TBytes& d, uint32_t ip = kLoopback, uint16_t port = kPeerPort) {
    h.ProcessDatagram(d.data(), d.size(), ip, port);
  }
  // Milliseconds from the run's time (Now) to the watchdog's deadline.
  uint64_t WatchdogMs() const { return (h.Watchdog.Deadline() - h.Now) / 1000; }

  TCollector rx;
  CNetUMPHandler h{TCollector::Callback, &rx};
};

TEST_F(netump_Receive, WalkTakesWholeCommandsAndWholeUMPsOnly) {
  struct {
    const char* datagram;
    std::vector<TWords> delivered;
  } cases[] = {
      {"'MIDI' FF 01 0000 20903C64", {{0x20903C64}}},
      {"'MIDI' FF 07 0000 20903C64 30160102 03040506 50000001 00000002 00000003 00000004",
       {{0x20903C64}, {0x30160102, 0x03040506}, {0x50000001, 2, 3, 4}}},
      {"'MIDI' FF 01 0000 20903C64 FF 01 0001 20803C00", {{0x20903C64}, {0x20803C00}}},
      // not a NetUMP datagram
      {"'MID'", {}},
      {"'MIDX' FF 01 0000 20903C64", {}},
      // a command whose header or payload runs past the datagram is dropped
      {"'MIDI' FF 01 0000", {}},
      {"'MIDI' FF 01 0000 20903C", {}},
      {"'MIDI' FF 02 0000 20903C64", {}},
      {"'MIDI' FF 01 0000 20903C64 FF 01", {{0x20903C64}}},
      {"'MIDI' FF 01 0000 20903C64 FF", {{0x20903C64}}},
      // a UMP that runs past its command is dropped, not filled from what follows
      {"'MIDI' FF 01 0000 40000000", {}},
      {"'MIDI' FF 02 0000 20903C64 40000000 FF 01 0001 20803C00", {{0x20903C64}, {0x20803C00}}},
      {"'MIDI' FF 03 0000 20903C64 50000000 00000001", {{0x20903C64}}},
      // other commands are walked over
      {"'MIDI' 82 01 0000 12345678 83 00 0000 21 01 0000 00000001 FF 01 0000 20903C64",
       {{0x20903C64}}},
      {"'MIDI' 20 00 0000 FF 01 0000 20903C64", {{0x20903C64}}},  // PING without identifier
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.datagram);
    TCollector got;
    CNetUMPHandler handler(TCollector::Callback, &got);
    ConnectWithoutSocket(&handler, kPeerPort);
    TBytes d = Bytes(c.datagram);
    handler.ProcessDatagram(d.data(), d.size(), kLoopback, kPeerPort);
    EXPECT_EQ(got.Umps, c.delivered);
  }
}

TEST_F(netump_Receive, UMPDataCountsOnlyFromThePeerWhileConnected) {
  const TBytes data = Bytes("'MIDI' FF 01 0000 20903C64");
  h.Now = 5000000;
  h.Watchdog.Arm(h.Now, 100);
  Feed(data, kLoopback, kPeerPort + 1);  // peer's address, another port
  Feed(data, kLoopback2, kPeerPort);     // another address
  EXPECT_TRUE(rx.Umps.empty());
  EXPECT_EQ(WatchdogMs(), 100u);

  h.SessionState = CNetUMPHandler::WaitingInvitation;
  Feed(data);
  EXPECT_TRUE(rx.Umps.empty());

  h.SessionState = CNetUMPHandler::Connected;
  Feed(data);
  EXPECT_EQ(rx.Umps.size(), 1u);
  EXPECT_EQ(WatchdogMs(), CNetUMPHandler::WATCHDOG_MS);

  // Any command of the peer feeds the watchdog (a PING Reply here); the
  // same from another port or address does not.
  h.Watchdog.Arm(h.Now, 100);
  Feed(Bytes("'MIDI' 21 01 0000 00000001"), kLoopback, 7);
  EXPECT_EQ(WatchdogMs(), 100u);
  Feed(Bytes("'MIDI' 21 01 0000 00000001"), kLoopback2, kPeerPort);
  EXPECT_EQ(WatchdogMs(), 100u);
  Feed(Bytes("'MIDI' 21 01 0000 00000001"));
  EXPECT_EQ(WatchdogMs(), CNetUMPHandler::WATCHDOG_MS);
}

// A UMP Data command of 0 words (a peer's flush or keep-alive after its last
// data, carrying error correction copies) delivers nothing, keeps the session
// and its watchdog fed, and takes its sequence number like any command.
TEST_F(netump_Receive, CommandOfZeroWordsIsAKeepAlive) {
  Feed(Bytes("'MIDI' FF 01 0004 20803C00 FF 01 0005 20903E64"));
  ASSERT_EQ(rx.Umps, (std::vector<TWords>{{0x20803C00}, {0x20903E64}}));
  h.Now = 5000000;
  h.Watchdog.Arm(h.Now, 100);
  Feed(Bytes("'MIDI' FF 01 0004 20803C00 FF 01 0005 20903E64 FF 00 0006"));
  EXPECT_EQ(rx.Umps.size(), 2u);
  EXPECT_EQ(WatchdogMs(), CNetUMPHandler::WATCHDOG_MS);
  EXPECT_EQ(h.SessionState, CNetUMPHandler::Connected);
  EXPECT_TRUE(h.Receive.SequenceKnown);
  EXPECT_EQ(h.Receive.NextSequence, 7);
  // Its repeat is filtered; the next command after it is taken.
  Feed(Bytes("'MIDI' FF 00 0006 FF 01 0006 20903F64 FF 01 0007 20904064"));
  EXPECT_EQ(rx.Umps.back(), TWords{0x20904064});
  EXPECT_EQ(rx.Umps.size(), 3u);
}

// A connected listener takes a new Invitation from its peer's address and
// port as the peer starting over only when its texts look like a peer's: the
// padding after each text, however many zero bytes, is not part of it.
TEST_F(netump_Receive, InvitationTextsAreReadUpToTheirPadding) {
  for (const char* invitation : {
           "'MIDI' 01 02 01 00 'Keys' 'ID' 0000",                      // a name that fills its word
           "'MIDI' 01 03 02 00 'Keys' 00000000 'ID' 0000",             // a whole word of padding
           "'MIDI' 01 04 03 00 'Key' 00 00000000 00000000 'ID' 0000",  // several
           "'MIDI' 01 02 02 00 'Keys' 00000000",                       // no identifier
           "'MIDI' 01 03 01 00 'Keys' 'ID' 0000 00000000",             // identifier padded twice
       }) {
    SCOPED_TRACE(invitation);
    CNetUMPHandler listener(nullptr, nullptr);
    listener.IsInitiator = false;
    listener.SessionState = CNetUMPHandler::Connected;
    listener.PeerIP = kLoopback;
    listener.PeerPort = kPeerPort;
    TBytes d = Bytes(invitation);
    listener.ProcessDatagram(d.data(), d.size(), kLoopback, kPeerPort);
    EXPECT_EQ(listener.PeerPort, uint16_t{kPeerPort});
    EXPECT_TRUE(listener.ReadAndResetRestarted());
  }
}

TEST_F(netump_Receive, RepeatedCommandsAreDeliveredOnceAndLostOnesRecovered) {
  // Datagrams from a real sender; those whose newest commands are 11 and 12 are lost.
  CNetUMPHandler sender(nullptr, nullptr);
  sender.SessionState = CNetUMPHandler::Connected;
  for (uint32_t q = 0; q < 16; q++) {
    unsigned int ump = 0x20903C00 | q;
    ASSERT_TRUE(sender.SendUMPMessage(&ump));
    unsigned int out[CNetUMPHandler::MAX_DATAGRAM_WORDS];
    TBytes d = DatagramBytes(out, sender.GenerateUMPCommand(out));
    if (q == 11 || q == 12) continue;
    size_t before = rx.Umps.size();
    Feed(d);
    std::vector<TWords> delivered(rx.Umps.begin() + before, rx.Umps.end());
    if (q == 13) {
      EXPECT_EQ(delivered, (std::vector<TWords>{{0x20903C0B}, {0x20903C0C}, {0x20903C0D}}));
    } else {
      EXPECT_EQ(delivered, std::vector<TWords>{{0x20903C00 | q}}) << "datagram " << q;
    }
  }
  EXPECT_EQ(rx.Umps.size(), 16u);
}

}  // namespace
