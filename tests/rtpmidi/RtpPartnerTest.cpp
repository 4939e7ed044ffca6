// SPDX-License-Identifier: MIT
// Only the partner counts, over real loopback sockets: session commands and
// packets from another host, from another port of the partner's address, or
// with another token or SSRC change nothing in either role; a listener asks
// who may invite it; a packet far outside the window of sequence numbers is
// no loss; and the repairs one journal, and one run, may deliver are bounded.
#include <gtest/gtest.h>

#include <stdio.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/rtpmidi/RtpTestSupport.h"

namespace {

// What a datagram that does not count must leave as it was, as one line.
std::string Facts(CRTP_MIDI& h, size_t delivered) {
  char text[320];
  snprintf(text, sizeof(text),
           "state %u, partner %08X:%u/%u, token %08X, SSRC %08X (%d), deadline %llu, "
           "watchdog %d, round trip %d, journal withheld %d, delivered %zu, last packet %04X (%d)",
           h.SessionState.load(), h.Commands.PartnerIP, h.Commands.PartnerControlPort,
           h.Commands.PartnerDataPort, h.Commands.InitiatorToken, h.Commands.PartnerSSRC,
           h.Commands.PartnerSSRCKnown, static_cast<unsigned long long>(h.Timer.Deadline()),
           h.ClockSync.SyncWatchdog, h.GetLatency(), h.IsJournalWithheld(), delivered,
           h.Packets.RxSequence, h.Packets.RxSequenceKnown);
  return text;
}

// A handler with a scripted peer, and datagrams sent to it from any socket.
class PartnerTest : public ScriptedPeerTest {
 protected:
  // datagram from socket to the handler's port, read by one run.
  void SendFrom(CUdpPeer& from, TRTPPort port, const TBytes& datagram) {
    ASSERT_TRUE(from.SendTo(port == RTP_CONTROL_PORT ? LocalPort : LocalPort + 1, datagram));
    ASSERT_TRUE(WaitReadable(port == RTP_CONTROL_PORT ? Handler.Commands.ControlSocket
                                                      : Handler.Commands.DataSocket));
    Ticks(1);
  }
  // Sends datagram from socket and expects that it changed nothing: no
  // state, no report, nothing sent to the partner or to the sender.
  void ExpectIgnored(CUdpPeer& from, TRTPPort port, const TBytes& datagram) {
    const std::string before = Facts(Handler, Delivered.size());
    SendFrom(from, port, datagram);
    EXPECT_EQ(before, Facts(Handler, Delivered.size()));
    EXPECT_FALSE(Handler.RemotePeerHasClosedSession());
    EXPECT_FALSE(Handler.RemotePeerHasRefusedSession());
    EXPECT_FALSE(Handler.ReadAndResetConnectionLost());
    ExpectNothingSent(from);
  }
  void ExpectNothingSent(CUdpPeer& spoofer) {
    TBytes got;
    EXPECT_FALSE(Peer.Control.Receive(&got, 0)) << "to the partner's control port: " << Hex(got);
    EXPECT_FALSE(Peer.Data.Receive(&got, 0)) << "to the partner's data port: " << Hex(got);
    if (&spoofer != &Peer.Control && &spoofer != &Peer.Data) {
      EXPECT_FALSE(spoofer.Receive(&got, 0)) << "to the sender: " << Hex(got);
    }
  }
};

// A command another host could send to an open session, built with the
// session's token and the partner's SSRC or with one of them wrong.
struct TSpoof {
  const char* What;
  TRTPPort Port;
  std::function<TBytes(uint32_t token, uint32_t ssrc)> Build;
  bool WrongToken;  // the variant from the partner's own port has another token (else SSRC)
};

// The handler invites (param true) or listens; once open, the test sends it
// every command and a note from 127.0.0.1 on another port, from 127.0.0.2 on
// the partner's ports, and from the partner's own ports with another token or
// SSRC. None of them counts; then the partner's own note and "BY" do.
class rtpmidi_Partner : public PartnerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Start(GetParam());
    if (GetParam()) {
      AcceptAndOpen();
    } else {
      Ticks(1);
      InviteAndOpen(Peer.Token, Peer.SSRC);
    }
  }
};

TEST_P(rtpmidi_Partner, CommandsAndPacketsOfAnyoneButThePartnerChangeNothing) {
  const bool initiator = GetParam();
  const uint32_t token = Handler.Commands.InitiatorToken;
  const std::string first = Seq(0);
  auto session = [](const char* command) {
    return [command](uint32_t t, uint32_t s) { return SessionCommand(command, t, s, "Spoofer"); };
  };
  const std::vector<TSpoof> spoofs = {
      {"BY on the control port", RTP_CONTROL_PORT, session("BY"), false},
      {"BY on the data port", RTP_DATA_PORT, session("BY"), false},
      {"NO on the control port", RTP_CONTROL_PORT, session("NO"), true},
      {"NO on the data port", RTP_DATA_PORT, session("NO"), true},
      {"IN on the data port", RTP_DATA_PORT, session("IN"), true},
      {"CK count 0", RTP_DATA_PORT, [](uint32_t, uint32_t s) { return SyncCommand(s, 0, 5, 0, 0); },
       false},
      {"CK count 2", RTP_DATA_PORT, [](uint32_t, uint32_t s) { return SyncCommand(s, 2, 5, 6, 7); },
       false},
      {"RS naming the first packet as one number (withholds the journal)", RTP_CONTROL_PORT,
       [&](uint32_t, uint32_t s) {
         return Bytes(("FF FF 'RS' " + U32(s) + " 0000 " + first).c_str());
       },
       false},
      {"RS on the data port", RTP_DATA_PORT,
       [&](uint32_t, uint32_t s) {
         return Bytes(("FF FF 'RS' " + U32(s) + " 0000 " + first).c_str());
       },
       false},
      {"a note", RTP_DATA_PORT,
       [](uint32_t, uint32_t s) {
         return Bytes(("80 61 0100 00000000 " + U32(s) + " 03 90 3C 64").c_str());
       },
       false},
  };
  CUdpPeer otherPort;  // 127.0.0.1
  CUdpPeer hostControl(Peer.Control.Port(), kLoopback2), hostData(Peer.Data.Port(), kLoopback2);
  for (const TSpoof& spoof : spoofs) {
    SCOPED_TRACE(spoof.What);
    const TBytes right = spoof.Build(token, Peer.SSRC);
    {
      SCOPED_TRACE("from 127.0.0.1 on another port");
      ExpectIgnored(otherPort, spoof.Port, right);
    }
    {
      SCOPED_TRACE("from 127.0.0.2 on the partner's port");
      ExpectIgnored(spoof.Port == RTP_CONTROL_PORT ? hostControl : hostData, spoof.Port, right);
    }
    {
      SCOPED_TRACE("from the partner's port with another token or SSRC");
      const TBytes wrong =
          spoof.WrongToken ? spoof.Build(token ^ 0x100, Peer.SSRC) : spoof.Build(token, ~Peer.SSRC);
      ExpectIgnored(spoof.Port == RTP_CONTROL_PORT ? Peer.Control : Peer.Data, spoof.Port, wrong);
    }
  }

  // An invitation to the control port from another host: a listener answers
  // it "NO" (one partner at a time), with its token; an initiator nothing.
  for (CUdpPeer* from : {&otherPort, &hostControl}) {
    SCOPED_TRACE(from == &otherPort ? "IN from another port" : "IN from another host");
    const std::string before = Facts(Handler, Delivered.size());
    SendFrom(*from, RTP_CONTROL_PORT, SessionCommand("IN", 0x0BADF00D, 0x0BADBEEF, "Spoofer"));
    EXPECT_EQ(before, Facts(Handler, Delivered.size()));
    TBytes got;
    if (initiator) {
      EXPECT_FALSE(from->Receive(&got, 0)) << Hex(got);
    } else {
      ASSERT_TRUE(from->Receive(&got, 2000));
      EXPECT_EQ(Hex(SessionCommand("NO", 0x0BADF00D, Handler.Commands.SSRC, "")), Hex(got));
    }
    ExpectNothingSent(*from);
  }

  // The partner itself still counts.
  SendData(Bytes(("80 61 0100 00000000 " + U32(Peer.SSRC) + " 03 90 3C 64").c_str()));
  Ticks(1);
  ASSERT_EQ(1u, Delivered.size());
  EXPECT_EQ("90 3C 64", Hex(Delivered[0].Message));
  SendControl(SessionCommand("BY", token, Peer.SSRC, ""));
  Ticks(1);
  EXPECT_TRUE(Handler.RemotePeerHasClosedSession());
  EXPECT_EQ(initiator ? unsigned(RTP_STATE_CLOSED) : unsigned(RTP_STATE_WAIT_INVITATION),
            Handler.SessionState.load());
}

INSTANTIATE_TEST_SUITE_P(Roles, rtpmidi_Partner, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& role) {
                           return std::string(role.param ? "HandlerInvites" : "HandlerListens");
                         });

using rtpmidi_PartnerOpening = PartnerTest;

// While the handler invites, only answers from the invited ports with its
// own token count; until the control port's "OK" no SSRC is known, so no
// "BY" counts either. Only then is there a partner to name.
TEST_F(rtpmidi_PartnerOpening, AnInitiatorTakesOnlyTheInvitedPortsAnswers) {
  Start(true);
  Ticks(1);
  ReceiveControl();
  uint32_t address = 0;
  uint16_t port = 0;
  EXPECT_FALSE(Handler.Partner(&address, &port));
  const uint32_t token = Handler.Commands.InitiatorToken;
  CUdpPeer otherPort, hostControl(Peer.Control.Port(), kLoopback2);
  for (const char* command : {"NO", "OK"}) {
    SCOPED_TRACE(command);
    ExpectIgnored(otherPort, RTP_CONTROL_PORT, SessionCommand(command, token, Peer.SSRC, ""));
    ExpectIgnored(hostControl, RTP_CONTROL_PORT, SessionCommand(command, token, Peer.SSRC, ""));
    ExpectIgnored(Peer.Control, RTP_CONTROL_PORT,
                  SessionCommand(command, token + 1, Peer.SSRC, ""));
  }
  ExpectIgnored(Peer.Control, RTP_CONTROL_PORT, SessionCommand("BY", token, Peer.SSRC, ""));
  EXPECT_EQ(unsigned(RTP_STATE_INVITE_CONTROL), Handler.SessionState.load());

  SendControl(SessionCommand("OK", token, Peer.SSRC, ""));
  Ticks(1);
  ASSERT_EQ(unsigned(RTP_STATE_INVITE_DATA), Handler.SessionState.load());
  ReceiveData();
  ASSERT_TRUE(Handler.Partner(&address, &port));
  EXPECT_EQ(kLoopback, address);
  EXPECT_EQ(Peer.Control.Port(), port);
  ExpectIgnored(otherPort, RTP_DATA_PORT, SessionCommand("OK", token, Peer.SSRC, ""));
  ExpectIgnored(Peer.Data, RTP_DATA_PORT, SessionCommand("OK", ~token, Peer.SSRC, ""));
  SendData(SessionCommand("OK", token, Peer.SSRC, ""));
  Ticks(1);
  EXPECT_EQ(unsigned(RTP_STATE_SYNC_START), Handler.SessionState.load());
}

// A listener invited on its control port takes the data-port invitation
// only from the data port that goes with the control port it was invited
// from (one above), with the same token; a "BY" only with the partner's
// SSRC.
TEST_F(rtpmidi_PartnerOpening, AListenerTakesTheDataPortInvitationOnlyFromThePartner) {
  Start(false);
  Ticks(1);
  SendControl(SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator"));
  Ticks(1);
  ReceiveControl();
  ASSERT_EQ(unsigned(RTP_STATE_WAIT_DATA_INVITATION), Handler.SessionState.load());
  const TBytes invitation = SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator");
  CUdpPeer otherPort, hostData(Peer.Data.Port(), kLoopback2);
  ExpectIgnored(otherPort, RTP_DATA_PORT, invitation);
  ExpectIgnored(hostData, RTP_DATA_PORT, invitation);
  ExpectIgnored(Peer.Data, RTP_DATA_PORT, SessionCommand("IN", Peer.Token + 1, Peer.SSRC, "I"));
  ExpectIgnored(Peer.Control, RTP_CONTROL_PORT, SessionCommand("BY", Peer.Token, ~Peer.SSRC, ""));

  SendData(invitation);
  Ticks(1);
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_SYNC), Handler.SessionState.load());
  EXPECT_EQ(Hex(SessionCommand("OK", Peer.Token, Handler.Commands.SSRC, "")), Hex(ReceiveData()));
}

// Who the admission callback was asked about, and the one host it refuses.
struct TAdmission {
  std::vector<std::pair<uint32_t, uint16_t>> Asked;
  uint32_t Refused = kLoopback2;
};

bool AdmitAllButOne(void* context, uint32_t address, uint16_t port) {
  TAdmission* admission = static_cast<TAdmission*>(context);
  admission->Asked.emplace_back(address, port);
  return address != admission->Refused;
}

// Every control-port invitation that is not the partner's is asked about:
// a refused host gets "NO" and the listener keeps waiting; the admitted host
// then becomes the partner, whose own invitations are not asked about again.
TEST_F(rtpmidi_PartnerOpening, AListenerAsksWhoMayInviteIt) {
  TAdmission admission;
  Handler.SetAdmission(AdmitAllButOne, &admission);
  Start(false);
  Ticks(1);
  uint32_t address = 0;
  uint16_t port = 0;
  EXPECT_FALSE(Handler.Partner(&address, &port));

  TScriptedPeer refused(kLoopback2);
  refused.Token = 0x0BADF00D;
  const TBytes refusedInvitation = SessionCommand("IN", refused.Token, refused.SSRC, "Refused");
  SendFrom(refused.Control, RTP_CONTROL_PORT, refusedInvitation);
  TBytes got;
  ASSERT_TRUE(refused.Control.Receive(&got, 2000));
  EXPECT_EQ(Hex(SessionCommand("NO", refused.Token, Handler.Commands.SSRC, "")), Hex(got));
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_INVITATION), Handler.SessionState.load());
  EXPECT_FALSE(Handler.Partner(&address, &port));
  ExpectIgnored(refused.Data, RTP_DATA_PORT, refusedInvitation);
  using TAsked = std::vector<std::pair<uint32_t, uint16_t>>;
  EXPECT_EQ(TAsked({{kLoopback2, refused.Control.Port()}}), admission.Asked);

  const TBytes invitation = SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator");
  SendControl(invitation);
  Ticks(1);
  EXPECT_EQ(Hex(SessionCommand("OK", Peer.Token, Handler.Commands.SSRC, "")),
            Hex(ReceiveControl()));
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_DATA_INVITATION), Handler.SessionState.load());
  ASSERT_TRUE(Handler.Partner(&address, &port));
  EXPECT_EQ(kLoopback, address);
  EXPECT_EQ(Peer.Control.Port(), port);
  SendControl(invitation);  // the partner repeats itself
  Ticks(1);
  ReceiveControl();
  EXPECT_EQ(TAsked({{kLoopback2, refused.Control.Port()}, {kLoopback, Peer.Control.Port()}}),
            admission.Asked);

  // Refused while it has a partner too: "NO", nothing changes.
  SendFrom(refused.Control, RTP_CONTROL_PORT, refusedInvitation);
  ASSERT_TRUE(refused.Control.Receive(&got, 2000));
  EXPECT_EQ("FF FF 4E 4F", Hex(TBytes(got.begin(), got.begin() + 4)));
  EXPECT_EQ(3u, admission.Asked.size());
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_DATA_INVITATION), Handler.SessionState.load());
  EXPECT_EQ(kLoopback, Handler.Commands.PartnerIP);

  // Once the partner has left, nobody is the partner any more.
  SendControl(SessionCommand("BY", Peer.Token, Peer.SSRC, ""));
  Ticks(1);
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_INVITATION), Handler.SessionState.load());
  EXPECT_FALSE(Handler.Partner(&address, &port));
}

using rtpmidi_PartnerPackets = ScriptedInitiator;

std::string Packet(uint16_t sequence, uint32_t ssrc, const std::string& rest) {
  return "80 61 " + U16(sequence) + " 00000000 " + U32(ssrc) + " " + rest;
}

std::vector<std::string> HexOf(const std::vector<TDelivered>& delivered) {
  std::vector<std::string> got;
  for (const TDelivered& d : delivered) got.push_back(Hex(d.Message));
  return got;
}

// A packet numbered far ahead of the stream, whose journal would play a note
// if it were taken for a loss, is dropped whole; the stream goes on.
TEST_F(rtpmidi_PartnerPackets, APacketFarOutsideTheWindowIsNoLoss) {
  Open();
  const uint16_t far = static_cast<uint16_t>(101 + RTP_MAX_DROPOUT + 1);
  const std::string journal = " | 20 " + U16(101) + " | 00 07 08 81 F0 41 E4";
  for (const std::string& packet :
       {Packet(100, Peer.SSRC, "03 90 3C 64"), Packet(101, Peer.SSRC, "03 90 3E 64"),
        Packet(far, Peer.SSRC, "43 90 40 64" + journal), Packet(102, Peer.SSRC, "03 80 3C 00"),
        Packet(103, Peer.SSRC, "03 80 3E 00")}) {
    SendData(Bytes(packet.c_str()));
    Ticks(1);
  }
  EXPECT_EQ(std::vector<std::string>({"90 3C 64", "90 3E 64", "80 3C 00", "80 3E 00"}),
            HexOf(Delivered));
  EXPECT_EQ(103, Handler.Packets.RxSequence);
}

// One journal that names note 60, controller 7 and the poly pressure of
// note 60 over and over (128 logs each, the values alternating): one repair
// of each.
TEST_F(rtpmidi_PartnerPackets, ARepeatedItemOfOneJournalIsRepairedOnce) {
  Open();
  std::string controllers = "7F", notes = "FF F1", poly = "7F";  // 128, 127 and 128 logs
  for (int i = 0; i < 128; i++) {
    controllers += i % 2 ? " 07 02" : " 07 01";
    poly += i % 2 ? " 3C 02" : " 3C 01";
    if (i < 127) notes += i % 2 ? " 3C 94" : " 3C 8A";
  }
  const std::string chapters = controllers + " " + notes + " " + poly;
  const size_t length = 3 + Bytes(chapters.c_str()).size();
  ASSERT_LT(length, 1024u);
  char header[16];
  snprintf(header, sizeof(header), "%04X 49", static_cast<unsigned>(length));  // channel 0: C N A
  SendData(Bytes(Packet(10, Peer.SSRC, "01 F8").c_str()));
  Ticks(1);
  SendData(Bytes(
      Packet(12, Peer.SSRC, "40 | 20 000B | " + std::string(header) + " " + chapters).c_str()));
  Ticks(1);
  EXPECT_EQ(std::vector<std::string>({"F8", "B0 07 01", "90 3C 0A", "A0 3C 01"}), HexOf(Delivered));
}

// The journal of one note-on for each of the 128 notes of channel 0, all
// at velocity, and nothing ended.
std::string AllNotes(uint8_t velocity) {
  std::string text = "20 0001 | 0105 08 | 7F F0";  // LENGTH 261, chapter N of 128 logs
  char log[8];
  for (int note = 0; note < 128; note++) {
    snprintf(log, sizeof(log), " %02X %02X", note, 0x80 | velocity);
    text += log;
  }
  return text;
}

// A stream of packets, each after a lost one and each with a journal that
// restarts all 128 notes at another velocity (up to 256 messages): one run
// repairs at most RTP_MAX_REPAIRS_PER_RUN messages, then ends every note
// once; the next run repairs in full again.
TEST_F(rtpmidi_PartnerPackets, OneRunRepairsWithinItsBudgetThenEndsEveryNote) {
  Open();
  SendData(Bytes(Packet(1, Peer.SSRC, "01 F8").c_str()));
  Ticks(1);
  Delivered.clear();
  const int kPackets = 20;
  for (int k = 1; k <= kPackets; k++) {
    const std::string packet =
        Packet(static_cast<uint16_t>(1 + 2 * k), Peer.SSRC, "40 | " + AllNotes(k % 2 ? 1 : 2));
    ASSERT_TRUE(Peer.Data.SendTo(LocalPort + 1, Bytes(packet.c_str())));
  }
  Ticks(1);  // one run reads them all
  EXPECT_EQ(unsigned(kPackets * 2 + 1), Handler.Packets.RxSequence);
  // 128 note-ons, then a note-off and a note-on for each note per packet,
  // until the budget is spent; then a note-off for each note sounding, and
  // nothing more from the packets after.
  int sounding[128] = {0};
  for (const TDelivered& d : Delivered) {
    sounding[d.Message[1]] += d.Message[0] == 0x90 ? 1 : -1;
    ASSERT_GE(sounding[d.Message[1]], 0);
    ASSERT_LE(sounding[d.Message[1]], 1);
  }
  EXPECT_EQ(size_t(RTP_MAX_REPAIRS_PER_RUN) + 128, Delivered.size());
  for (int note = 0; note < 128; note++) EXPECT_EQ(0, sounding[note]) << "note " << note;

  // A new run has its budget again: the next loss is repaired whole.
  Delivered.clear();
  SendData(Bytes(Packet(2 * kPackets + 3, Peer.SSRC, "40 | " + AllNotes(3)).c_str()));
  Ticks(1);
  EXPECT_EQ(128u, Delivered.size());
}

}  // namespace
