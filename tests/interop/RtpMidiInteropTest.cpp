// SPDX-License-Identifier: MIT
// Interoperability with an independent RTP-MIDI implementation (the npm
// package rtpmidi 1.0.0, run by node as a child process): it invites our
// listener, and our initiator invites it; MIDI crosses both ways intact,
// with our recovery journal in every packet (and the guard packets, an empty
// MIDI list with the journal, after the last one): nothing lost or doubled.
// All traffic stays on 127.0.0.1; the child is stopped by its process id.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rtpmidi/RTP_MIDI.h"
#include "tests/common/TestUtil.h"

extern char** environ;

namespace {

const uint32_t kLoopback = 0x7F000001;

void Collect(void* context, unsigned int length, unsigned char* data, unsigned int) {
  static_cast<std::vector<std::string>*>(context)->push_back(Hex(data, length));
}

std::string SourceDir() {
  const char* dir = getenv("ORV_SOURCE_DIR");
  return dir ? dir : "";
}

// The node peer as a child process, with pipes to its standard input and output.
class CNodePeer {
 public:
  ~CNodePeer() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
    if (ToChild >= 0) close(ToChild);
    if (FromChild >= 0) close(FromChild);
  }

  bool Start(const std::vector<std::string>& arguments, std::string* error) {
    const std::string modules = SourceDir() + "/.deps/node/node_modules";
    const std::string script = SourceDir() + "/tests/interop/rtpmidi_peer.js";
    struct stat st;
    if (stat((modules + "/rtpmidi/package.json").c_str(), &st) != 0) {
      *error = "npm package rtpmidi missing under " + modules + " (run scripts/setup.sh)";
      return false;
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      *error = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {"node", script};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    setenv("NODE_PATH", modules.c_str(), 1);
    int rc = posix_spawnp(&Pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    ToChild = in[1];
    FromChild = out[0];
    if (rc != 0) {
      Pid = -1;
      *error = std::string("cannot start node: ") + strerror(rc);
      return false;
    }
    return true;
  }

  // Reads what the child wrote, waiting at most timeoutMs.
  void Read(int timeoutMs) {
    if (Closed) {
      usleep(static_cast<useconds_t>(timeoutMs) * 1000);
      return;
    }
    pollfd p = {FromChild, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return;
    char buffer[4096];
    ssize_t n = read(FromChild, buffer, sizeof(buffer));
    if (n <= 0) {
      Closed = true;
      return;
    }
    Pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = Pending.find('\n')) != std::string::npos) {
      Lines.push_back(Pending.substr(0, end));
      Pending.erase(0, end + 1);
    }
  }

  // Reads everything up to the end of the child's output.
  void Drain() {
    for (int i = 0; i < 300 && !Closed; i++) Read(10);
  }

  bool Said(const std::string& line) const {
    for (const std::string& l : Lines) {
      if (l == line) return true;
    }
    return false;
  }

  void Send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(ToChild, text.data(), text.size()));
  }

  // SIGINT makes it say "BY" to its partner and exit; waits for that.
  bool Stop(int timeoutMs) {
    if (Pid <= 0) return true;
    kill(Pid, SIGINT);
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      int status = 0;
      if (waitpid(Pid, &status, WNOHANG) == Pid) {
        Pid = -1;
        return true;
      }
      usleep(10000);
    }
    return false;
  }

  pid_t Pid = -1;
  int ToChild = -1;
  int FromChild = -1;
  bool Closed = false;
  std::string Pending;
  std::vector<std::string> Lines;
};

class interop_RtpMidi : public ::testing::Test {
 protected:
  // One tick of our handler per millisecond (about) while reading the child's
  // output, until done() holds or timeoutMs passes.
  template <typename F>
  bool Pump(F done, int timeoutMs) {
    const double end = NowMs() + timeoutMs;
    while (NowMs() < end) {
      Handler.RunSession();
      if (done()) return true;
      Node.Read(1);
    }
    return done();
  }

  // MIDI both ways once the session is open on both sides.
  void ExchangeMIDI() {
    // Ours to node: two messages in one packet, then a SysEx and a real-time
    // message in packets of their own.
    unsigned char notes[] = {0x00, 0x90, 0x3C, 0x64, 0x00, 0x80, 0x3C, 0x00};
    ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(notes), notes));
    ASSERT_TRUE(Pump([&] { return Node.Said("MIDI 80 3C 00"); }, 3000));
    unsigned char sysex[] = {0x00, 0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7};
    ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(sysex), sysex));
    ASSERT_TRUE(Pump([&] { return Node.Said("MIDI F0 7D 01 02 03 F7"); }, 3000));
    unsigned char bend[] = {0x00, 0xE3, 0x00, 0x40};
    ASSERT_TRUE(Handler.SendRTPMIDIBlock(sizeof(bend), bend));
    ASSERT_TRUE(Pump([&] { return Node.Said("MIDI E3 00 40"); }, 3000));
    EXPECT_TRUE(Node.Said("MIDI 90 3C 64"));

    // Node's to ours: it sends the second note-on with running status.
    Node.Send("SEND 90 3C 64;90 3E 64");
    ASSERT_TRUE(Pump([&] { return Received.size() >= 2; }, 3000));
    Node.Send("SEND F0 7D 10 20 30 F7");
    ASSERT_TRUE(Pump([&] { return Received.size() >= 3; }, 3000));
    Node.Send("SEND C5 07");
    ASSERT_TRUE(Pump([&] { return Received.size() >= 4; }, 3000));
    const std::vector<std::string> expected = {"90 3C 64", "90 3E 64", "F0 7D 10 20 30 F7",
                                               "C5 07"};

    // The guard packets that follow our last message (about 1 s of them)
    // add nothing on node's side; its packets add nothing on ours.
    Pump([] { return false; }, 1500);
    const std::vector<std::string> atNode = {"MIDI 90 3C 64", "MIDI 80 3C 00",
                                             "MIDI F0 7D 01 02 03 F7", "MIDI E3 00 40"};
    EXPECT_EQ(atNode, NodeMIDI());
    EXPECT_EQ(expected, Received);

    // Our data packets carried the journal; node's own carry none.
    Node.Send("STATS");
    std::string stats;
    ASSERT_TRUE(Pump(
        [&] {
          for (const std::string& l : Node.Lines)
            if (l.rfind("STATS ", 0) == 0) stats = l;
          return !stats.empty();
        },
        3000));
    unsigned in = 0, inJournal = 0, out = 0, outJournal = 0;
    ASSERT_EQ(4, sscanf(stats.c_str(), "STATS %u %u %u %u", &in, &inJournal, &out, &outJournal))
        << stats;
    printf("node peer: %u data packets received, %u with a journal; %u sent, %u with a journal\n",
           in, inJournal, out, outJournal);
    EXPECT_GT(in, 4u) << "the guard packets did not reach node";
    EXPECT_EQ(in, inJournal);
    EXPECT_EQ(0u, outJournal);
  }

  std::vector<std::string> NodeMIDI() const {
    std::vector<std::string> midi;
    for (const std::string& l : Node.Lines)
      if (l.rfind("MIDI ", 0) == 0) midi.push_back(l);
    return midi;
  }

  std::vector<std::string> Received;
  CRTP_MIDI Handler{2048, Collect, &Received};
  CNodePeer Node;
};

TEST_F(interop_RtpMidi, NodeInvitesOurListener) {
  const uint16_t ours = FindFreeUdpPort(true, true);
  const uint16_t theirs = FindFreeUdpPort(true, true);
  char name[] = "Orvalis listener";
  Handler.setSessionName(name);
  ASSERT_EQ(0, Handler.InitiateSession(kLoopback, theirs, theirs + 1, ours, ours + 1, false));
  std::string error;
  ASSERT_TRUE(Node.Start({"invite", std::to_string(theirs), std::to_string(ours)}, &error))
      << error;

  // It invites every 1.5 s and starts its clock exchanges 1.5 s after both
  // ports accepted.
  ASSERT_TRUE(
      Pump([&] { return Handler.SessionState == RTP_STATE_OPENED && Node.Said("SYNCED"); }, 15000));
  EXPECT_EQ(3, Handler.getSessionStatus());
  EXPECT_GE(Handler.GetLatency(), 0);
  EXPECT_EQ(theirs, Handler.Commands.PartnerControlPort);
  EXPECT_EQ(theirs + 1, Handler.Commands.PartnerDataPort);
  ExchangeMIDI();

  ASSERT_TRUE(Node.Stop(5000));
  ASSERT_TRUE(Pump([&] { return Handler.SessionState == RTP_STATE_WAIT_INVITATION; }, 3000));
  EXPECT_TRUE(Handler.RemotePeerHasClosedSession());
  EXPECT_FALSE(Handler.RemotePeerHasRefusedSession());
  EXPECT_FALSE(Handler.ReadAndResetConnectionLost());
  Node.Drain();
  EXPECT_TRUE(Node.Said("BYE"));
}

TEST_F(interop_RtpMidi, OurInitiatorInvitesNode) {
  const uint16_t ours = FindFreeUdpPort(true, true);
  const uint16_t theirs = FindFreeUdpPort(true, true);
  char name[] = "Orvalis initiator";
  Handler.setSessionName(name);
  std::string error;
  ASSERT_TRUE(Node.Start({"listen", std::to_string(theirs)}, &error)) << error;
  ASSERT_TRUE(Pump([&] { return Node.Said("READY"); }, 10000));
  ASSERT_EQ(0, Handler.InitiateSession(kLoopback, theirs, theirs + 1, ours, ours + 1, true));

  // Our clock exchange opens the session; node then runs one of its own.
  ASSERT_TRUE(
      Pump([&] { return Handler.SessionState == RTP_STATE_OPENED && Node.Said("SYNCED"); }, 10000));
  EXPECT_TRUE(Node.Said("CONNECTED"));
  EXPECT_GE(Handler.GetLatency(), 0);
  ExchangeMIDI();

  // Our periodic exchanges keep it open past a few periods.
  ASSERT_FALSE(Pump([&] { return Handler.SessionState != RTP_STATE_OPENED; },
                    2 * RTP_SHORT_SYNC_PERIOD_MS + 200));
  EXPECT_FALSE(Handler.ReadAndResetConnectionLost());

  ASSERT_TRUE(Node.Stop(5000));
  ASSERT_TRUE(Pump([&] { return Handler.SessionState == RTP_STATE_CLOSED; }, 3000));
  EXPECT_TRUE(Handler.RemotePeerHasClosedSession());
  EXPECT_FALSE(Handler.RemotePeerHasRefusedSession());
  Node.Drain();
  EXPECT_TRUE(Node.Said("BYE"));
}

}  // namespace
