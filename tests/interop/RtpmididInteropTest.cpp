// SPDX-License-Identifier: MIT
// Interoperability with rtpmidid's protocol library, the RTP-MIDI daemon most
// Linux users run (a peer built from its sources by scripts/setup.sh, driven
// through its standard input and output): it invites our listener, and our
// initiator invites it, with our recovery journal on. Its journal reader
// misreads journals of more than one channel; its feedback to our session's
// first packet shows that, and our side sends it no journal from then on.
// Notes, controllers, programs, pitch bend, pressure and a 300-byte SysEx
// cross both ways on two channels, each exactly once and in order (ours also
// right from the opening of the session, before the peer's feedback can
// have come), and "BY" ends the session on both sides. All traffic stays on 127.0.0.1; the peer
// is stopped by its process id.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rtpmidi/RTP_MIDI.h"
#include "tests/common/TestUtil.h"

namespace {

std::string SourceDir() {
  const char* dir = getenv("ORV_SOURCE_DIR");
  return dir ? dir : ".";
}

std::string PeerBinary() {
  return SourceDir() + "/.deps/rtpmidid/rtppeer-cli";
}

// Where scripts/setup.sh finds rtpmidid's sources.
std::string PeerSources() {
  const char* dir = getenv("ORV_PEERS_DIR");
  return std::string(dir ? dir : SourceDir() + "/../shared/peers") + "/rtpmidid";
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// Our handler's clock: the monotonic clock, except while the test holds it
// still.
struct THeldClock {
  bool Held = false;
  uint64_t At = 0;
  void Hold() {
    At = MonotonicMicros();
    Held = true;
  }
  static uint64_t Read(void* self) {
    const THeldClock* clock = static_cast<const THeldClock*>(self);
    return clock->Held ? clock->At : MonotonicMicros();
  }
};

void Collect(void* context, unsigned int length, unsigned char* data, unsigned int) {
  static_cast<std::vector<std::string>*>(context)->push_back(Hex(data, length));
}

// What crosses each way: two channels (a journal of this stream covers both),
// every kind of channel message and a 300-byte SysEx.
std::vector<std::string> Messages() {
  std::string sysex = "F0 7D";
  for (int i = 0; i < 297; i++) {
    char byte[4];
    snprintf(byte, sizeof(byte), " %02X", i % 128);
    sysex += byte;
  }
  sysex += " F7";
  return {"90 3C 64", "99 24 7F", "B0 07 64", "B9 0A 20", "C0 05",    "C9 10",
          "E0 00 50", "E9 7F 3F", "A0 3C 20", "D9 30",    "B0 40 7F", sysex,
          "80 3C 40", "89 24 40", "B0 40 00", "E0 00 40", "90 3E 50", "80 3E 00"};
}

class interop_Rtpmidid : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Exists(PeerBinary())) {
      if (!Exists(PeerSources() + "/build.sh"))
        GTEST_SKIP() << "rtpmidid's sources are not at " << PeerSources()
                     << " (set ORV_PEERS_DIR): no rtpmidid peer to test against";
      FAIL() << "the rtpmidid peer is not built at " << PeerBinary() << ": run scripts/setup.sh";
    }
    Handler.SetClock(THeldClock::Read, &Clock);
    char path[] = "/tmp/orv-rtpmidid-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ErrorFile = path;
  }
  void TearDown() override {
    Peer.reset();
    if (!ErrorFile.empty()) unlink(ErrorFile.c_str());
  }

  void StartPeer(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {PeerBinary(), "--quiet", "--max-runtime", "120"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    Peer.reset(new CChildProcess(args, ErrorFile));
    ASSERT_GT(Peer->Pid, 0);
  }

  // Our handler runs about once a millisecond while the peer's lines are
  // read, until done() holds or timeoutMs passes.
  template <typename F>
  bool Pump(F done, int timeoutMs) {
    const double end = NowMs() + timeoutMs;
    while (NowMs() < end) {
      Handler.RunSession();
      for (std::string line; !(line = Peer->ReadLine(1)).empty();) {
        line.erase(line.find_last_not_of("\r\n") + 1);
        if (line.rfind("RX ", 0) == 0) {
          AtPeer.push_back(line.substr(line.find(' ', 3) + 1));
        } else {
          Lines.push_back(line);
        }
      }
      if (done()) return true;
    }
    return done();
  }
  bool Said(const std::string& line) const {
    for (const std::string& l : Lines)
      if (l == line) return true;
    return false;
  }
  std::string PeerLog() const {
    std::ifstream in(ErrorFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The session is open on both sides. The peer's answer to our first
  // packet makes our side withhold the journal.
  void ExpectOpenWithoutJournal() {
    ASSERT_TRUE(
        Pump([&] { return Handler.SessionState == RTP_STATE_OPENED && Said("CONNECTED"); }, 15000))
        << "state " << Handler.SessionState << "\n"
        << PeerLog();
    EXPECT_TRUE(Pump([&] { return Handler.IsJournalWithheld(); }, 3000))
        << "the peer's feedback did not show that it reads every journal\n"
        << PeerLog();
    EXPECT_GE(Handler.GetLatency(), 0);
  }

  // Ours, one message a run: packets close behind each other, each with the
  // journal of those before it while the journal is on. Spaced: the first
  // half 3 ms apart. Otherwise all in the same instant of our handler's
  // clock, in runs that read nothing (RunSessionTick without a datagram), so
  // that none of them sees the peer's feedback yet.
  void SendOurs(bool spaced) {
    const std::vector<std::string> messages = Messages();
    if (!spaced) Clock.Hold();
    for (size_t i = 0; i < messages.size(); i++) {
      TBytes block = Bytes(("00 " + messages[i]).c_str());
      ASSERT_TRUE(Handler.SendRTPMIDIBlock(static_cast<unsigned>(block.size()), block.data()));
      if (!spaced) {
        Handler.RunSessionTick(RTP_CONTROL_PORT, nullptr, 0, 0, 0);
        continue;
      }
      Handler.RunSession();
      if (i < messages.size() / 2) Pump([] { return false; }, 3);
    }
    Clock.Held = false;
  }

  // Ours have arrived, then the peer's (one a packet) come: each side got
  // every message once, in order, and nothing else; the peer logged no
  // journal it could not read and no exception.
  void ExpectExchanged() {
    const std::vector<std::string> messages = Messages();
    EXPECT_TRUE(Pump([&] { return AtPeer.size() >= messages.size(); }, 5000));
    for (const std::string& m : messages) ASSERT_TRUE(Peer->WriteLine(m));
    EXPECT_TRUE(Pump([&] { return Received.size() >= messages.size(); }, 5000));
    // Time for anything late or added (guard packets, repeats) to show.
    Pump([] { return false; }, 1500);
    std::vector<std::string> expectedAtPeer;
    for (const std::string& m : messages) expectedAtPeer.push_back(Lower(m));
    EXPECT_EQ(expectedAtPeer, AtPeer);
    EXPECT_EQ(messages, Received);
    const std::string log = PeerLog();
    EXPECT_EQ(std::string::npos, log.find("invalid")) << log;
    EXPECT_EQ(std::string::npos, log.find("exception")) << log;
  }

  THeldClock Clock;
  std::vector<std::string> Received;  // what our handler delivered
  CRTP_MIDI Handler{2048, Collect, &Received};
  std::unique_ptr<CChildProcess> Peer;
  std::vector<std::string> AtPeer;  // the peer's "RX" lines, the hex part
  std::vector<std::string> Lines;   // its other lines
  std::string ErrorFile;            // its log
};

TEST_F(interop_Rtpmidid, OurInitiatorInvitesIt) {
  const uint16_t ours = FindFreeUdpPort(true, true);
  const uint16_t theirs = FindFreeUdpPort(true, true);
  ASSERT_NO_FATAL_FAILURE(StartPeer({"listen", std::to_string(theirs), "rtpmidid listener"}));
  char name[] = "Orvalis initiator";
  Handler.setSessionName(name);
  ASSERT_EQ(0, Handler.InitiateSession(kLoopback, theirs, theirs + 1, ours, ours + 1, true));
  // Ours from the run after the one that opened the session, before our
  // side has seen the peer's answer to the first packet.
  ASSERT_TRUE(Pump([&] { return Handler.SessionState == RTP_STATE_OPENED; }, 15000)) << PeerLog();
  ASSERT_NO_FATAL_FAILURE(SendOurs(false));
  ASSERT_NO_FATAL_FAILURE(ExpectOpenWithoutJournal());
  ExpectExchanged();

  // Our "BY" ends the session there too.
  Handler.CloseSession();
  EXPECT_TRUE(Pump([&] { return Said("DISCONNECTED PEER_DISCONNECTED"); }, 3000)) << PeerLog();
}

TEST_F(interop_Rtpmidid, ItInvitesOurListener) {
  const uint16_t ours = FindFreeUdpPort(true, true);
  const uint16_t theirs = FindFreeUdpPort(true, true);
  char name[] = "Orvalis listener";
  Handler.setSessionName(name);
  ASSERT_EQ(0, Handler.InitiateSession(kLoopback, theirs, theirs + 1, ours, ours + 1, false));
  ASSERT_NO_FATAL_FAILURE(StartPeer({"connect", "127.0.0.1", std::to_string(ours),
                                     "rtpmidid initiator", std::to_string(theirs)}));
  ASSERT_NO_FATAL_FAILURE(ExpectOpenWithoutJournal());
  EXPECT_EQ(theirs, Handler.Commands.PartnerControlPort);
  ASSERT_NO_FATAL_FAILURE(SendOurs(true));
  ExpectExchanged();

  // Its "BY" (it sends one when it stops) leaves our listener waiting for
  // the next invitation.
  Peer->Stop();
  EXPECT_TRUE(Pump([&] { return Handler.SessionState == RTP_STATE_WAIT_INVITATION; }, 3000));
  EXPECT_TRUE(Handler.RemotePeerHasClosedSession());
  EXPECT_FALSE(Handler.ReadAndResetConnectionLost());
}

}  // namespace
