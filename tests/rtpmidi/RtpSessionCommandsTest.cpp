// SPDX-License-Identifier: MIT
// Session commands on the wire: the six commands as built, the filter that
// sorts what arrives on the control and data ports (CRtpSessionCommands),
// and what the session does with each command.
#include <gtest/gtest.h>

#include <functional>

#include "rtpmidi/RtpSessionCommands.h"
#include "tests/rtpmidi/RtpTestSupport.h"

namespace {

// Checks session commands at four depths: bytes a handler sends, the filter alone on byte arrays,
// ProcessDatagram fed directly, and whole ticks that read a socket or are handed a datagram. The
// socket tests send from the scripted peer, run one tick and compare what comes back as hex. Tests
// that skip the handshake write the partner's address, token, SSRC and session state straight into
// the handler, and the table tests rewrite those they depend on before each case so that no case
// leans on the one before. ProcessDatagram only records an "OK" or "NO" in Marks; the tick turns
// that mark into a state change.
const uint32_t kToken = 0x89ABCDEF;
const uint32_t kSSRC = 0x01234567;

// One handler on a free even port pair (started by each test) and the peer's
// two sockets.
class rtpmidi_SessionCommands : public ScriptedPeerTest {
 protected:
  // Sends datagram from socket and lets the handler read it in one tick.
  void Deliver(CUdpPeer& from, uint16_t toPort, const TBytes& datagram) {
    // A failed ASSERT here returns from Deliver only; the calling test carries on and fails at its
    // own later checks.
    ASSERT_TRUE(from.SendTo(toPort, datagram));
    // The single tick below must find the datagram already waiting, or the handler would read
    // nothing. A toPort other than LocalPort counts as the data port, which is LocalPort + 1.
    ASSERT_TRUE(WaitReadable(toPort == LocalPort ? Handler.Commands.ControlSocket
                                                 : Handler.Commands.DataSocket));
    Ticks(1);
  }
};

TEST_F(rtpmidi_SessionCommands, EveryCommandIsBuiltByteForByte) {
  // The longest name the handler accepts, so the "OK" built from it is the longest one it can
  // send.
  const std::string name63(63, 'x');
  struct TCase {
    const char* what;
    std::string sessionName;
    // The peer's ports are passed in because the reply calls name their destination port, while
    // the other sends take it from the partner fields in Handler.Commands.
    std::function<void(CRTP_MIDI&, uint16_t peerControl, uint16_t peerData)> send;
    bool onDataPort;  // sent from (and to) the data port
    TBytes expected;
  };
  // The expected bytes are spelled out by hand except for the 63-byte name, which comes from the
  // SessionCommand helper; the size check after the loop covers the length of that one.
  const TCase cases[] = {
      {"IN on the control port, empty name: 16 bytes, no zero byte", "",
       [](CRTP_MIDI& h, uint16_t, uint16_t) { h.SendInvitation(true); }, false,
       Bytes("FF FF 'IN' 00000002 89ABCDEF 01234567")},
      {"IN on the data port with a name", "Studio A",
       [](CRTP_MIDI& h, uint16_t, uint16_t) { h.SendInvitation(false); }, true,
       Bytes("FF FF 'IN' 00000002 89ABCDEF 01234567 'Studio A' 00")},
      {"OK with a 63-byte name: 80 bytes", name63,
       [](CRTP_MIDI& h, uint16_t c, uint16_t) { h.SendInvitationReply(true, true, kLoopback, c); },
       false, SessionCommand("OK", kToken, kSSRC, name63)},
      {"NO carries the name as OK does", "Studio A",
       [](CRTP_MIDI& h, uint16_t, uint16_t d) {
         // With both flags false this is a "NO" from the data port; the cases with both flags true
         // give an "OK" from the control port.
         h.SendInvitationReply(false, false, kLoopback, d);
       },
       true, Bytes("FF FF 'NO' 00000002 89ABCDEF 01234567 'Studio A' 00")},
      {"OK with an empty name: 16 bytes", "",
       [](CRTP_MIDI& h, uint16_t c, uint16_t) { h.SendInvitationReply(true, true, kLoopback, c); },
       false, Bytes("FF FF 'OK' 00000002 89ABCDEF 01234567")},
      {"BY never carries the name", "Studio A",
       [](CRTP_MIDI& h, uint16_t, uint16_t) { h.SendBYCommand(); }, false,
       Bytes("FF FF 'BY' 00000002 89ABCDEF 01234567")},
      {"CK: 36 bytes, each timestamp as high and low words", "Studio A",
       [](CRTP_MIDI& h, uint16_t, uint16_t) {
         // The six words are three timestamps, high word first: 0x01020304 and 0x05060708 become
         // 0102030405060708, and 0 with 0x0A0B0C0D becomes 000000000A0B0C0D. The values differ so
         // that swapped halves or timestamps would show.
         h.SendSyncPacket(2, 0x01020304, 0x05060708, 0, 0x0A0B0C0D, 0xFFFFFFFF, 0);
       },
       true,
       Bytes("FF FF 'CK' 01234567 02 000000 0102030405060708 000000000A0B0C0D FFFFFFFF00000000")},
      {"RS: 12 bytes", "Studio A",
       [](CRTP_MIDI& h, uint16_t, uint16_t) { h.SendFeedbackPacket(0xBEEF); }, false,
       Bytes("FF FF 'RS' 01234567 BEEF 0000")},
  };
  // No tick runs in this test, so what the peer receives comes from the send call of the case and
  // not from the session's own states.
  Start(false);
  Handler.Commands.PartnerIP = kLoopback;
  Handler.Commands.PartnerControlPort = Peer.Control.Port();
  Handler.Commands.PartnerDataPort = Peer.Data.Port();
  // Fixed token and SSRC replace the session's own, so that the expected bytes can be written as
  // constants.
  Handler.Commands.InitiatorToken = kToken;
  Handler.Commands.SSRC = kSSRC;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied first, so that a case cannot pass on the name left by the case before it.
    Handler.Commands.SessionName[0] = 0;
    Handler.setSessionName(const_cast<char*>(c.sessionName.c_str()));
    c.send(Handler, Peer.Control.Port(), Peer.Data.Port());
    CUdpPeer& receiver = c.onDataPort ? Peer.Data : Peer.Control;
    TBytes got;
    uint16_t fromPort = 0;
    ASSERT_TRUE(receiver.Receive(&got, 2000, &fromPort));
    EXPECT_EQ(Hex(c.expected), Hex(got));
    // The source port matters as much as the bytes: a peer recognises its partner by it, so
    // control commands must leave from LocalPort and data commands from LocalPort + 1.
    EXPECT_EQ(c.onDataPort ? LocalPort + 1 : LocalPort, fromPort);
  }
  // 16 fixed bytes, 63 of name and one closing zero byte make 80.
  EXPECT_EQ(80u, SessionCommand("OK", kToken, kSSRC, name63).size());
}

// A name that is too long is dropped whole, not cut to fit: 64 bytes leave the empty name, 63 are
// taken, and another 64 leave those 63 in place. No session has to be started for this.
TEST_F(rtpmidi_SessionCommands, NameLongerThan63BytesKeepsThePreviousName) {
  EXPECT_STREQ("", Handler.Commands.SessionName);
  std::string name64(64, 'n');
  Handler.setSessionName(const_cast<char*>(name64.c_str()));
  EXPECT_STREQ("", Handler.Commands.SessionName);
  std::string name63(63, 'm');
  Handler.setSessionName(const_cast<char*>(name63.c_str()));
  EXPECT_EQ(name63, Handler.Commands.SessionName);
  Handler.setSessionName(const_cast<char*>(name64.c_str()));
  EXPECT_EQ(name63, Handler.Commands.SessionName);
}

// The commands of a session whose partner is 127.0.0.1, control port 5004
// and data port 5005, with token kToken and SSRC kSSRC.
void SetPartner(CRtpSessionCommands* commands) {
  commands->PartnerIP = kLoopback;
  // These ports need not exist: the filter only compares numbers and opens no socket.
  commands->PartnerControlPort = 5004;
  commands->PartnerDataPort = 5005;
  commands->InitiatorToken = kToken;
  // Set through the call rather than by writing the field, because the session also keeps whether
  // it knows an SSRC at all; "BY", "CK", "RS" and packets are matched against it.
  commands->KnowPartnerSSRC(kSSRC);
}

// The filter on its own (no handler, no socket): which port takes which
// command, from whom, with which token or SSRC, and only with its fixed
// fields all there. Each datagram is read on the control port, then on the
// data port, each time from the partner's port for it (5004, 5005), from the
// partner's address on another port, and from 127.0.0.2 on the partner's
// port: C a command, P an RTP-MIDI packet, - ignored. The last column: the
// control port of a session that holds no partner.
TEST_F(rtpmidi_SessionCommands, TheFilterTakesEachCommandOnItsPortsFromItsPartnerWithItsWord) {
  const TBytes in = SessionCommand("IN", kToken, kSSRC, ""), ck = SyncCommand(kSSRC, 0, 1, 2, 3);
  // Ten bytes: signature, command, SSRC and one sequence number. This is the shortest "RS" the
  // filter takes; the case with one byte less is ignored.
  const TBytes rs = Bytes(("FF FF 'RS' " + U32(kSSRC) + " 0001").c_str());
  const std::string rtp = "80 61 0007 00000000 ";
  // Where a command carries both words, the one that must not matter is wrong on purpose: the
  // accepted "OK" and "NO" hold the right token with SSRC 2, the accepted "BY" holds the right
  // SSRC with token 1. A filter that checked the other word would fail these cases.
  struct {
    const char* what;
    TBytes datagram;
    // Nine characters in the order of the reads below. "CCC C-- C" for "IN" means: on the control
    // port all three senders are taken, on the data port just the partner, and a session without a
    // partner takes it too.
    const char* kinds;
  } cases[] = {
      {"IN", in, "CCC C-- C"},
      {"IN with another token: anyone on the control port, nobody on the data port",
       SessionCommand("IN", 1, kSSRC, ""), "CCC --- C"},
      {"IN one byte short", TBytes(in.begin(), in.end() - 1), "--- --- -"},
      {"OK with the session's token", SessionCommand("OK", kToken, 2, ""), "C-- C-- -"},
      {"OK with another token", SessionCommand("OK", 1, kSSRC, ""), "--- --- -"},
      {"NO with the session's token", SessionCommand("NO", kToken, 2, ""), "C-- C-- -"},
      {"NO with another token", SessionCommand("NO", 1, kSSRC, ""), "--- --- -"},
      {"BY with the partner's SSRC", SessionCommand("BY", 1, kSSRC, ""), "C-- C-- -"},
      {"BY with the session's token but another SSRC", SessionCommand("BY", kToken, 2, ""),
       "--- --- -"},
      {"BY one byte short", Bytes("FF FF 'BY' 00000002 00000001 000000"), "--- --- -"},
      {"CK", ck, "--- C-- -"},
      {"CK with another SSRC", SyncCommand(2, 0, 1, 2, 3), "--- --- -"},
      {"CK one byte short", TBytes(ck.begin(), ck.end() - 1), "--- --- -"},
      {"RS without its two zero bytes", rs, "C-- C-- -"},
      {"RS with another SSRC", Bytes("FF FF 'RS' 00000002 0001 0000"), "--- --- -"},
      {"RS one byte short", TBytes(rs.begin(), rs.end() - 1), "--- --- -"},
      {"an RTP-MIDI packet", Bytes((rtp + U32(kSSRC) + " 03 90 3C 64").c_str()), "--- P-- -"},
      {"an RTP-MIDI packet with the marker bit",
       Bytes(("80 E1 0007 00000000 " + U32(kSSRC) + " 20").c_str()), "--- P-- -"},
      {"an RTP-MIDI packet with another SSRC", Bytes((rtp + "00000001 03 90 3C 64").c_str()),
       "--- --- -"},
      {"an RTP-MIDI packet cut before its SSRC", Bytes((rtp + "5566").c_str()), "--- --- -"},
      {"another command", Bytes("FF FF 'XX' 00000002 00000001 00000002"), "--- --- -"},
      {"another signature", Bytes("FF FE 'BY' 00000002 00000001 00000002"), "--- --- -"},
  };
  CRtpSessionCommands commands, nobody;
  SetPartner(&commands);
  SetPartner(&nobody);
  // Given a partner and then made to forget it, so the last column shows that the old address,
  // port, token and SSRC no longer let anything but an "IN" through.
  nobody.ForgetPartner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got;
    auto read = [&](const CRtpSessionCommands& filter, TRTPPort port, uint32_t from,
                    uint16_t fromPort) {
      TRtpCommandIn command;
      const TRtpDatagram kind =
          filter.Read(port, c.datagram.data(), c.datagram.size(), from, fromPort, &command);
      got += kind == RTP_DATAGRAM_COMMAND ? 'C' : kind == RTP_DATAGRAM_PACKET ? 'P' : '-';
      if (kind == RTP_DATAGRAM_COMMAND) {
        // An "IN" on the control port is taken from strangers as well, so this flag is what lets
        // the session tell a partner repeating itself from a new inviter.
        EXPECT_EQ(filter.IsPartner(port, from, fromPort), command.FromPartner);
      }
    };
    // The order of ports and senders here has to match the layout of the kinds strings; changing
    // one means changing the other.
    for (TRTPPort port : {RTP_CONTROL_PORT, RTP_DATA_PORT}) {
      const uint16_t partnerPort = port == RTP_CONTROL_PORT ? 5004 : 5005;
      read(commands, port, kLoopback, partnerPort);
      // 5006 is neither of the partner's two ports, so the right address alone must not be enough.
      read(commands, port, kLoopback, 5006);
      read(commands, port, kLoopback2, partnerPort);
      got += ' ';
    }
    // The datagram comes from the address and port the session held before it forgot them. No
    // space follows, so the result ends on this character.
    read(nobody, RTP_CONTROL_PORT, kLoopback, 5004);
    EXPECT_EQ(c.kinds, got);
  }
}

// The fields the filter reads: the fixed part of "IN" (a name may follow),
// all of "CK", and "RS" with or without its last two octets.
TEST_F(rtpmidi_SessionCommands, TheFilterReadsEachCommandsFields) {
  CRtpSessionCommands commands;
  SetPartner(&commands);
  // One result object serves all the reads below, so a field that a read failed to set would still
  // hold the value of an earlier one.
  TRtpCommandIn got;
  const TBytes in = SessionCommand("IN", kToken, kSSRC, "Studio A");
  // The size passed includes the name and its zero byte, 25 bytes in all; the filter must accept
  // what follows the 16 fixed ones.
  ASSERT_EQ(RTP_DATAGRAM_COMMAND,
            commands.Read(RTP_DATA_PORT, in.data(), in.size(), kLoopback, 5005, &got));
  EXPECT_EQ(RTP_CMD_IN, got.Command);
  EXPECT_EQ(RTP_DATA_PORT, got.Port);
  EXPECT_EQ(5005, got.FromPort);
  EXPECT_TRUE(got.FromPartner);
  EXPECT_EQ(2u, got.Version);
  EXPECT_EQ(kToken, got.Token);
  EXPECT_EQ(kSSRC, got.SSRC);

  const TBytes ck =
      Bytes("FF FF 'CK' 01234567 02 000000 0102030405060708 000000000A0B0C0D 00000000FFFFFFFF");
  ASSERT_EQ(RTP_DATAGRAM_COMMAND,
            commands.Read(RTP_DATA_PORT, ck.data(), ck.size(), kLoopback, 5005, &got));
  EXPECT_EQ(kSSRC, got.SSRC);
  EXPECT_EQ(2, got.Sync.Count);
  // Each timestamp is read back high word first. The last one, 00000000FFFFFFFF, must give 0 and
  // then 0xFFFFFFFF.
  const uint32_t words[6] = {0x01020304, 0x05060708, 0, 0x0A0B0C0D, 0, 0xFFFFFFFF};
  for (int i = 0; i < 6; i++) EXPECT_EQ(words[i], got.Sync.Words[i]) << "word " << i;

  for (const char* text : {"FF FF 'RS' 01234567 BEEF 0000", "FF FF 'RS' 01234567 BEEF"}) {
    const TBytes rs = Bytes(text);
    // A stale value is planted so that the ten-byte form has to set Low to 0, not merely leave it
    // alone.
    got.Low = 0x1111;
    ASSERT_EQ(RTP_DATAGRAM_COMMAND,
              commands.Read(RTP_CONTROL_PORT, rs.data(), rs.size(), kLoopback, 5004, &got));
    EXPECT_EQ(0xBEEF, got.Sequence) << text;
    EXPECT_EQ(0, got.Low) << text;
  }
  // Here the number sits in the last two octets: 0000 1234 gives Sequence 0 and Low 0x1234. The
  // filter keeps the halves apart and leaves it to its caller to tell this form from the usual
  // one.
  const TBytes oneNumber = Bytes("FF FF 'RS' 01234567 0000 1234");
  ASSERT_EQ(RTP_DATAGRAM_COMMAND, commands.Read(RTP_CONTROL_PORT, oneNumber.data(),
                                                oneNumber.size(), kLoopback, 5004, &got));
  EXPECT_EQ(0, got.Sequence);
  EXPECT_EQ(0x1234, got.Low);
}

TEST_F(rtpmidi_SessionCommands, ListenerTakesTheFirstInviterAndRefusesOthers) {
  Start(false);
  char name[] = "Listener";
  Handler.setSessionName(name);
  Ticks(1);  // the start-up timer runs out; a listener sends nothing
  // Silence can only be shown by waiting, here for 20 ms.
  EXPECT_FALSE(DataAvail(Peer.Control.Socket, 20));

  // First invitation: accepted from any address, answered with the inviter's token.
  Deliver(Peer.Control, LocalPort, SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator"));
  TBytes got;
  ASSERT_TRUE(Peer.Control.Receive(&got, 2000));
  // The reply joins the inviter's token with the listener's own SSRC and name.
  EXPECT_EQ(Hex(SessionCommand("OK", Peer.Token, Handler.Commands.SSRC, "Listener")), Hex(got));
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_DATA_INVITATION), Handler.SessionState.load());
  EXPECT_EQ(kLoopback, Handler.Commands.PartnerIP);
  EXPECT_EQ(Peer.Control.Port(), Handler.Commands.PartnerControlPort);
  // The listener adopts the inviter's token; the invitation on the data port is later matched
  // against it.
  EXPECT_EQ(Peer.Token, Handler.Commands.InitiatorToken);
  EXPECT_EQ(2, Handler.getSessionStatus());

  // The partner repeats itself: "OK" again, the 5000 ms wait starts over.
  Ticks(100);
  Deliver(Peer.Control, LocalPort, SessionCommand("IN", Peer.Token, Peer.SSRC, "Initiator"));
  ASSERT_TRUE(Peer.Control.Receive(&got, 2000));
  EXPECT_EQ(Hex(SessionCommand("OK", Peer.Token, Handler.Commands.SSRC, "Listener")), Hex(got));
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_DATA_INVITATION), Handler.SessionState.load());
  // The ticks before the repeat had used up part of the wait. The exact figure holds because the
  // test drives the clock and the timer is set again in the tick that read the repeat.
  EXPECT_EQ(5000, TimerLeftMs());

  // Someone else (same address, other port) is refused, with its own token.
  CUdpPeer other;
  Deliver(other, LocalPort, SessionCommand("IN", 0x0BADF00D, 0x0BADBEEF, "Other"));
  ASSERT_TRUE(other.Receive(&got, 2000));
  // The refusal carries the token of the invitation it answers, not the session's, so the refused
  // inviter can match it to its own request.
  EXPECT_EQ(Hex(SessionCommand("NO", 0x0BADF00D, Handler.Commands.SSRC, "Listener")), Hex(got));
  // Refusing someone must not touch the running attempt: token, state and partner port stay those
  // of the first inviter.
  EXPECT_EQ(Peer.Token, Handler.Commands.InitiatorToken);
  EXPECT_EQ(unsigned(RTP_STATE_WAIT_DATA_INVITATION), Handler.SessionState.load());
  EXPECT_EQ(Peer.Control.Port(), Handler.Commands.PartnerControlPort);
}

// The filter takes an "IN" on the control port from anyone, so it is the role of the session, not
// the filter, that keeps the initiator silent.
TEST_F(rtpmidi_SessionCommands, InitiatorNeverAnswersAnInvitation) {
  Start(true);
  Ticks(1);  // first "IN" goes out
  TBytes got;
  // The initiator's own "IN" has to be taken off the socket here, or the check for silence below
  // would find it and fail.
  ASSERT_TRUE(Peer.Control.Receive(&got, 2000));
  Deliver(Peer.Control, LocalPort, SessionCommand("IN", Peer.Token, Peer.SSRC, "Peer"));
  EXPECT_FALSE(Peer.Control.Receive(&got, 50));
  EXPECT_EQ(unsigned(RTP_STATE_INVITE_CONTROL), Handler.SessionState.load());
}

// What the control port does with each datagram, from the partner (token 1,
// SSRC 2, control port 4000) or from another address (127.0.0.2, fed to the
// parser as the socket read gives it).
TEST_F(rtpmidi_SessionCommands, ControlPortActsOnlyOnWholeCommandsFromThePartner) {
  const uint32_t kStranger = 0x7F000002;
  struct TCase {
    const char* what;
    TBytes datagram;
    bool fromPartner;
    // What the case must leave behind: the ControlOK mark, the Refused mark and the report that
    // the peer closed the session.
    bool ok, no, closed;
  } cases[] = {
      {"OK from the partner", SessionCommand("OK", 1, 2, "P"), true, true, false, false},
      {"NO from the partner", SessionCommand("NO", 1, 2, ""), true, false, true, false},
      {"BY from the partner", SessionCommand("BY", 1, 2, ""), true, false, false, true},
      {"OK from another address", SessionCommand("OK", 1, 2, "P"), false, false, false, false},
      {"NO from another address", SessionCommand("NO", 1, 2, ""), false, false, false, false},
      {"BY from another address", SessionCommand("BY", 1, 2, ""), false, false, false, false},
      {"CK on the control port", SyncCommand(2, 2, 1, 2, 3), true, false, false, false},
      {"RS on the control port", Bytes("FF FF 'RS' 00000002 0001 0000"), true, false, false, false},
      {"BY cut short of its fixed part", Bytes("FF FF 'BY' 00000002 00000001 000000"), true, false,
       false, false},
      {"NO of four bytes", Bytes("FF FF 'NO'"), true, false, false, false},
      {"signature not FF FF", Bytes("FF FE 'BY' 00000002 00000001 00000002"), true, false, false,
       false},
      {"one byte", Bytes("FF"), true, false, false, false},
  };
  Start(true);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each case, since a "BY" leaves the session closed.
    Handler.SessionState = RTP_STATE_OPENED;
    Handler.Commands.PartnerIP = kLoopback;
    Handler.Commands.PartnerControlPort = 4000;
    Handler.Commands.InitiatorToken = 1;
    Handler.Commands.KnowPartnerSSRC(2);
    // Marks stay set until something clears them; without this an "OK" taken in one case would
    // show up in the next.
    Handler.Marks = CRTP_MIDI::TRX_MARKS();
    // Called directly, without a socket, which is why the partner can have the made-up port 4000.
    Handler.ProcessDatagram(RTP_CONTROL_PORT, c.datagram.data(), c.datagram.size(),
                            c.fromPartner ? kLoopback : kStranger, 4000);
    EXPECT_EQ(c.ok, Handler.Marks.ControlOK);
    EXPECT_FALSE(Handler.Marks.DataOK);
    EXPECT_EQ(c.no, Handler.Marks.Refused);
    EXPECT_EQ(c.closed, Handler.RemotePeerHasClosedSession());
    // Without a tick, "OK" and "NO" leave the state open and show only in the marks, whereas "BY"
    // closes an initiator's session at once.
    EXPECT_EQ(c.closed ? unsigned(RTP_STATE_CLOSED) : unsigned(RTP_STATE_OPENED),
              Handler.SessionState.load());
  }
}

// The data port drops whatever does not come from the partner (token 1, SSRC
// 2, its data port) and acts on CK, IN, OK, NO, BY and, while open,
// RTP-MIDI packets.
TEST_F(rtpmidi_SessionCommands, DataPortSortsDatagrams) {
  const uint32_t kStranger = 0x7F000002;
  // Sequence number 7, SSRC 2, then 43: the flag for a journal plus a command length of 3. No
  // journal bytes follow, yet the note-on must still be delivered while the session is open.
  const TBytes noteOn = Bytes("80 61 0007 00000000 00000002 43 90 3C 64");
  const TBytes count2 = SyncCommand(2, 2, 1, 2, 3);
  // A packet with the marker bit passes the filter as a packet, as the filter test shows, but here
  // delivers nothing, so it is dropped at a later step. The two "CK" cases that change nothing
  // start from a closed session, where a wrongly accepted one would show as an open one.
  struct TCase {
    const char* what;
    TBytes datagram;
    bool fromPartner;
    uint32_t stateBefore;
    uint32_t stateAfter;
    size_t delivered;
    bool ok, no;
  } cases[] = {
      {"RTP-MIDI while open", noteOn, true, RTP_STATE_OPENED, RTP_STATE_OPENED, 1, false, false},
      {"RTP-MIDI from another address", noteOn, false, RTP_STATE_OPENED, RTP_STATE_OPENED, 0, false,
       false},
      {"RTP-MIDI while not open", noteOn, true, RTP_STATE_WAIT_SYNC, RTP_STATE_WAIT_SYNC, 0, false,
       false},
      {"marker bit set", Bytes("80 E1 0007 00000000 00000002 43 90 3C 64"), true, RTP_STATE_OPENED,
       RTP_STATE_OPENED, 0, false, false},
      {"payload type 96", Bytes("80 60 0007 00000000 00000002 43 90 3C 64"), true, RTP_STATE_OPENED,
       RTP_STATE_OPENED, 0, false, false},
      {"IN is not for an initiator", SessionCommand("IN", 1, 2, "P"), true, RTP_STATE_OPENED,
       RTP_STATE_OPENED, 0, false, false},
      {"IN from another address", SessionCommand("IN", 1, 2, "P"), false, RTP_STATE_OPENED,
       RTP_STATE_OPENED, 0, false, false},
      {"OK", SessionCommand("OK", 1, 2, ""), true, RTP_STATE_INVITE_DATA, RTP_STATE_INVITE_DATA, 0,
       true, false},
      {"NO", SessionCommand("NO", 1, 2, ""), true, RTP_STATE_INVITE_DATA, RTP_STATE_INVITE_DATA, 0,
       false, true},
      {"BY", SessionCommand("BY", 1, 2, ""), true, RTP_STATE_OPENED, RTP_STATE_CLOSED, 0, false,
       false},
      {"BY from another address", SessionCommand("BY", 1, 2, ""), false, RTP_STATE_OPENED,
       RTP_STATE_OPENED, 0, false, false},
      {"CK count 2 opens from any state", SyncCommand(2, 2, 1, 2, 3), true, RTP_STATE_CLOSED,
       RTP_STATE_OPENED, 0, false, false},
      {"CK one byte short", TBytes(count2.begin(), count2.end() - 1), true, RTP_STATE_CLOSED,
       RTP_STATE_CLOSED, 0, false, false},
      {"CK count 3 is ignored", SyncCommand(2, 3, 1, 2, 3), true, RTP_STATE_CLOSED,
       RTP_STATE_CLOSED, 0, false, false},
      {"RS is ignored", Bytes("FF FF 'RS' 00000002 0001 0000"), true, RTP_STATE_OPENED,
       RTP_STATE_OPENED, 0, false, false},
      {"IN cut short", Bytes("FF FF 'IN' 00000002 00000001"), true, RTP_STATE_OPENED,
       RTP_STATE_OPENED, 0, false, false},
      {"anything else", Bytes("12 34 56"), true, RTP_STATE_OPENED, RTP_STATE_OPENED, 0, false,
       false},
  };
  // An initiator, so "IN" must have no effect and "BY" ends in RTP_STATE_CLOSED rather than in
  // waiting for the next invitation.
  Start(true);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected count is per case, so notes delivered earlier must not add to it.
    Delivered.clear();
    Handler.SessionState = c.stateBefore;
    Handler.Commands.PartnerIP = kLoopback;
    Handler.Commands.InitiatorToken = 1;
    Handler.Commands.KnowPartnerSSRC(2);
    Handler.Marks = CRTP_MIDI::TRX_MARKS();
    // The partner's data port is not written in this loop, so the sender's port has to be the
    // scripted peer's real one for a datagram to count as the partner's.
    Handler.ProcessDatagram(RTP_DATA_PORT, c.datagram.data(), c.datagram.size(),
                            c.fromPartner ? kLoopback : kStranger, Peer.Data.Port());
    EXPECT_EQ(c.stateAfter, Handler.SessionState.load());
    EXPECT_EQ(c.delivered, Delivered.size());
    EXPECT_EQ(c.ok, Handler.Marks.DataOK);
    EXPECT_FALSE(Handler.Marks.ControlOK);
    EXPECT_EQ(c.no, Handler.Marks.Refused);
  }
}

// "OK" and "NO" from the partner act on the session states in the tick that
// brings them (RunSessionTick, the tick RunSession runs with what it reads):
// "OK" advances an inviting initiator only on the port it invites, "NO" from
// either port ends the attempt or the session, whichever the role.
TEST_F(rtpmidi_SessionCommands, OkAndNoActWithinTheTickThatBringsThem) {
  const uint32_t kStranger = 0x7F000002;
  struct {
    const char* what;
    bool initiator;
    uint32_t stateBefore;
    TRTPPort port;
    const char* command;
    bool fromPartner;
    uint32_t stateAfter;
    bool refused;
    // Such an "IN" need not be caused by the "OK": with the data port already being invited, an
    // "OK" on the control port changes nothing, and the "IN" is the one that state sends by itself
    // in this tick.
    bool dataInvitation;  // an "IN" left for the peer's data port
  } cases[] = {
      {"OK on the control port: the data port is invited", true, RTP_STATE_INVITE_CONTROL,
       RTP_CONTROL_PORT, "OK", true, RTP_STATE_INVITE_DATA, false, true},
      {"OK on the control port from another address", true, RTP_STATE_INVITE_CONTROL,
       RTP_CONTROL_PORT, "OK", false, RTP_STATE_INVITE_CONTROL, false, false},
      {"OK on the data port while the control port is invited", true, RTP_STATE_INVITE_CONTROL,
       RTP_DATA_PORT, "OK", true, RTP_STATE_INVITE_CONTROL, false, false},
      {"OK on the data port: the clock exchange comes next", true, RTP_STATE_INVITE_DATA,
       RTP_DATA_PORT, "OK", true, RTP_STATE_SYNC_START, false, false},
      {"OK on the control port while the data port is invited", true, RTP_STATE_INVITE_DATA,
       RTP_CONTROL_PORT, "OK", true, RTP_STATE_INVITE_DATA, false, true},
      {"NO on the control port", true, RTP_STATE_INVITE_CONTROL, RTP_CONTROL_PORT, "NO", true,
       RTP_STATE_CLOSED, true, false},
      {"NO on the data port", true, RTP_STATE_INVITE_DATA, RTP_DATA_PORT, "NO", true,
       RTP_STATE_CLOSED, true, false},
      {"NO from another address", true, RTP_STATE_INVITE_CONTROL, RTP_CONTROL_PORT, "NO", false,
       RTP_STATE_INVITE_CONTROL, false, false},
      {"NO to an open listener", false, RTP_STATE_OPENED, RTP_CONTROL_PORT, "NO", true,
       RTP_STATE_WAIT_INVITATION, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Started afresh for each case because the role differs between cases.
    Start(c.initiator);  // the first tick runs the start-up timer out
    Handler.SessionState = c.stateBefore;
    Handler.Commands.PartnerIP = kLoopback;
    // No invitation counts as sent yet, so each case begins at the start of its attempts.
    Handler.InvitationCount = 0;
    // The token is read after Start so that it is the session's current one. SSRC 7 is arbitrary,
    // since "OK" and "NO" are judged by their token.
    const TBytes datagram = SessionCommand(c.command, Handler.Commands.InitiatorToken, 7, "");
    Clock.AdvanceMs(1);
    // The datagram is handed to the tick directly, so reading it and acting on it must happen in
    // this one call, with no second tick to help.
    Handler.RunSessionTick(c.port, datagram.data(), datagram.size(),
                           c.fromPartner ? kLoopback : kStranger,
                           c.port == RTP_CONTROL_PORT ? Peer.Control.Port() : Peer.Data.Port());
    EXPECT_EQ(c.stateAfter, Handler.SessionState.load());
    EXPECT_EQ(c.refused, Handler.RemotePeerHasRefusedSession());
    // A refusal is reported as a closed session too, even for a listener that goes straight back
    // to waiting for an invitation.
    EXPECT_EQ(c.refused, Handler.RemotePeerHasClosedSession());
    TBytes got;
    // Waits up to 2000 ms where an "IN" is due, but just 20 ms where none may come, as those cases
    // always use up the whole wait.
    EXPECT_EQ(c.dataInvitation, Peer.Data.Receive(&got, c.dataInvitation ? 2000 : 20));
    if (c.dataInvitation) {
      EXPECT_EQ(
          Hex(SessionCommand("IN", Handler.Commands.InitiatorToken, Handler.Commands.SSRC, "")),
          Hex(got));
    }
    // Clears what the tick sent and the case did not read, such as an "IN" on the control port, so
    // that the next case does not take it for its own.
    Peer.Control.Drain();
    Peer.Data.Drain();
  }
}

}  // namespace
