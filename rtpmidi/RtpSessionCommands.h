// SPDX-License-Identifier: MIT
// The session commands of RTP-MIDI on a session's two ports: who this side is
// (name, initiator token, SSRC), who the partner is (address, control and
// data port, SSRC), the control and data sockets, each command built and
// sent, and the one filter that every received datagram passes: which port
// takes which command, from whom, with which token or SSRC, and that its
// fixed fields are all there.
//
// Threads: the user-interface thread sets an instance up (name, sockets)
// before the timer thread drives its session; from then on the timer thread
// owns it. SendByeAndWait blocks GOODBYE_WAIT_MS; nothing else blocks.
#ifndef ORV_RTP_SESSION_COMMANDS_H
#define ORV_RTP_SESSION_COMMANDS_H

#include <stddef.h>
#include <stdint.h>

#include "platform/Transport.h"
#include "rtpmidi/RtpClockSync.h"
#include "rtpmidi/RtpProtocol.h"

// A session command received and accepted by the filter, with its fields.
struct TRtpCommandIn {
  TRTPCommand Command;
  TRTPPort Port;
  uint32_t FromIP;  // host byte order
  uint16_t FromPort;
  // From the partner's address and the partner's port that goes with Port
  // (its control port on the control port, its data port on the data port).
  bool FromPartner;
  uint32_t SSRC;
  // "IN", "OK", "NO" and "BY" (the name that may follow is not read).
  uint32_t Version;
  uint32_t Token;
  // "CK".
  TRtpSync Sync;
  // "RS": the two octets after the SSRC, and the two after them (0 when the
  // datagram ends before them).
  uint16_t Sequence;
  uint16_t Low;
};

// What a received datagram is.
enum TRtpDatagram {
  RTP_DATAGRAM_IGNORED,  // nothing this port takes
  RTP_DATAGRAM_COMMAND,  // a session command (TRtpCommandIn)
  RTP_DATAGRAM_PACKET    // an RTP-MIDI packet of the partner (its data port, its SSRC)
};

class CRtpSessionCommands {
 public:
  CRtpSessionCommands();
  ~CRtpSessionCommands() { CloseSockets(); }
  CRtpSessionCommands(const CRtpSessionCommands&) = delete;
  CRtpSessionCommands& operator=(const CRtpSessionCommands&) = delete;

  // UI thread. Binds the control and data ports (the sockets made before
  // are closed first): 0, or -1 (control port) / -2 (data port) when a port
  // cannot be bound, and then no socket is left open.
  int OpenSockets(uint16_t localControlPort, uint16_t localDataPort);
  void CloseSockets();
  // UI thread. A name of 64 bytes or more is refused (false) and the
  // previous name kept.
  bool SetName(const char* name);

  // "IN", "OK", "NO" or "BY" built into buffer (RTP_SESSION_COMMAND_MAX
  // bytes), with the name when withName and the name is not empty; returns
  // its length.
  size_t Build(uint8_t* buffer, TRTPCommand command, bool withName) const;
  // "IN" with the name to the target's control or data port; nothing while
  // the target's address is not known.
  void Invite(bool onControlPort);
  // "OK" (accept) or "NO" with the name and the session's token, from the
  // control or data port to address:port.
  void Reply(bool onControlPort, bool accept, uint32_t address, uint16_t port);
  // "OK" (accept) or "NO" with the name to an invitation received: from the
  // port it came to, to its sender, with its token.
  void Answer(const TRtpCommandIn& invitation, bool accept);
  // "BY" to the partner's control port.
  void SendBye();
  // "BY" to the partner's control port and to its data port (some peers
  // end a session only when both ports heard it), then GOODBYE_WAIT_MS so
  // that it leaves before the sockets close. Nothing when no partner is
  // held (PartnerIP 0).
  void SendByeAndWait();
  // "CK" to the partner's data port.
  void SendSync(const TRtpSync& sync);
  // "RS" naming sequence to the partner's control port.
  void SendFeedback(uint16_t sequence);
  // An RTP-MIDI packet to the partner's data port.
  void SendPacket(const void* packet, size_t length);

  // The filter. What a datagram (length bytes, from fromIP:fromPort, host
  // byte order) received on port is; a command's fields go to *in. The
  // control port takes every command but "CK"; the data port takes every
  // command and RTP-MIDI packets. Only an "IN" on the control port counts
  // from anyone (the session decides: FromPartner); everything else counts
  // only from the partner's address and the partner's port that goes with
  // port, and only with the partner's word for it: "OK", "NO" and a
  // data-port "IN" the session's initiator token, "BY", "CK", "RS" and
  // RTP-MIDI packets the partner's SSRC (PartnerSSRCKnown). A command whose
  // fixed fields are not all there is ignored. Timer thread; never blocks.
  TRtpDatagram Read(TRTPPort port, const uint8_t* data, size_t length, uint32_t fromIP,
                    uint16_t fromPort, TRtpCommandIn* in) const;
  // Whether fromIP:fromPort is the partner's address and its port that goes
  // with port (false while no partner is held).
  bool IsPartner(TRTPPort port, uint32_t fromIP, uint16_t fromPort) const;

  // The partner of a listener: the host that invited from address:controlPort
  // (its data port is the next one) with its SSRC. Timer thread.
  void TakePartner(uint32_t address, uint16_t controlPort, uint32_t ssrc);
  // The partner's SSRC, from its "OK" or its new invitation. Timer thread.
  void KnowPartnerSSRC(uint32_t ssrc) {
    PartnerSSRC = ssrc;
    PartnerSSRCKnown = true;
  }
  // No partner any more (nothing but a control-port "IN" counts). Timer
  // thread.
  void ForgetPartner() {
    PartnerIP = 0;
    PartnerSSRCKnown = false;
  }

  // Who this side is.
  char SessionName[RTP_SESSION_NAME_SIZE];
  uint32_t InitiatorToken;  // the initiator's: this side's, or the partner's once invited
  uint32_t SSRC;
  // The initiator's target (TargetKnown false: not an address yet).
  uint32_t TargetIP;
  bool TargetKnown;
  // The partner of the session (PartnerIP 0: none held), and its SSRC once
  // known (an initiator learns it from the control-port "OK", a listener
  // from the invitation).
  uint32_t PartnerIP;
  uint16_t PartnerControlPort;
  uint16_t PartnerDataPort;
  uint32_t PartnerSSRC;
  bool PartnerSSRCKnown;
  int ControlSocket;
  int DataSocket;

 private:
  size_t BuildWithToken(uint8_t* buffer, TRTPCommand command, uint32_t token, bool withName) const;
  void SendSessionCommand(int socket, TRTPCommand command, uint32_t token, bool withName,
                          uint32_t address, uint16_t port);
  static void ReadFields(CDatagramReader* reader, TRtpCommandIn* in);
  bool CarriesPartnerSSRC(const CDatagramReader& packet) const;
};

#endif
