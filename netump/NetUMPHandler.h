// SPDX-License-Identifier: MIT
// NetUMP session handler: Universal MIDI Packets over one UDP port with one
// peer, session commands, a transmit ring and forward error correction (each
// UMP Data datagram repeats the four UMP Data commands before it).
//
// Session restart: a connected listener that gets an Invitation from its
// peer's address (any port) takes it as the peer starting over, for instance
// a peer program restarted faster than the watchdog: it accepts at once and
// begins a fresh session on the Invitation's source port. Such an Invitation
// must look like one a peer writes (a UTF-8 endpoint name of at least one
// character and an ASCII identifier, both zero-padded, no unknown bits in
// byte 3); a waiting listener still takes any Invitation. Either side
// answers a PING only from PeerIP:PeerPort while Connected, so that a side
// that started over cannot keep the peer's stale session alive.
//
// Receive gaps: the UMP Data sequence numbers show when commands were lost
// beyond what error correction repairs. After such a gap, and at the start of
// a session, SysEx7 continue and end UMPs are not delivered until a SysEx7
// start or complete UMP has been, so that the receiver never joins the two
// sides of a gap into one SysEx.
//
// Threads: the timer thread drives RunSession once per millisecond; the host
// MIDI input thread queues UMPs with SendUMPMessage; the user-interface thread
// creates, initiates, reads the status of and destroys the handler. The
// engine guarantees that RunSession never runs during InitiateSession,
// SetCallback, CloseSession or the destructor (it holds the session's lock,
// which the tick holds too).
#ifndef ORV_NETUMPHANDLER_H
#define ORV_NETUMPHANDLER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "platform/Transport.h"

typedef void (*TNetUMPCallback)(void* context, unsigned int* ump);

class CNetUMPHandler {
 public:
  // SessionState values
  static constexpr uint32_t Closed = 0;
  static constexpr uint32_t Inviting = 2;
  static constexpr uint32_t WaitingInvitation = 4;
  static constexpr uint32_t Connected = 8;

  // Command codes
  static constexpr uint8_t CMD_INVITATION = 0x01;
  static constexpr uint8_t CMD_INVITATION_ACCEPTED = 0x10;
  static constexpr uint8_t CMD_PING = 0x20;
  static constexpr uint8_t CMD_PING_REPLY = 0x21;
  static constexpr uint8_t CMD_BYE = 0xF0;
  static constexpr uint8_t CMD_BYE_REPLY = 0xF1;
  static constexpr uint8_t CMD_UMP_DATA = 0xFF;

  // BYE reasons sent
  static constexpr uint8_t BYE_USER_TERMINATED = 0x01;
  static constexpr uint8_t BYE_TIMEOUT = 0x04;
  static constexpr uint8_t BYE_INVITATION_REFUSED = 0x40;

  // Byte 3 of an Invitation: the two capability bits some peers set there.
  static constexpr uint8_t INVITATION_CAPABILITIES = 0x03;

  static constexpr uint32_t SIGNATURE = 0x4D494449;  // "MIDI"
  // A datagram of one command with at most one payload word: signature,
  // command header, payload word.
  static constexpr size_t SHORT_COMMAND_BYTES = 12;
  static constexpr uint32_t TX_QUEUE_WORDS = 1024;
  static constexpr uint32_t TX_MASK = TX_QUEUE_WORDS - 1;
  static constexpr uint32_t MAX_UMP_WORDS_PER_COMMAND = 64;
  static constexpr uint32_t FEC_SLOT_COUNT = 5;
  // Signature, then up to FEC_SLOT_COUNT commands of a header and 64 words.
  static constexpr uint32_t MAX_DATAGRAM_WORDS =
      1 + FEC_SLOT_COUNT * (1 + MAX_UMP_WORDS_PER_COMMAND);  // 326
  // Room for the largest datagram the sender builds (1304 bytes), and for
  // any datagram of a peer that keeps to 1400 bytes, up to the largest UDP
  // payload of an unfragmented 1500-byte Ethernet frame.
  static constexpr uint32_t RX_BUFFER_BYTES = 1472;
  // Datagrams one tick reads at most; the rest wait in the socket for the next.
  static constexpr uint32_t MAX_DATAGRAMS_PER_TICK = 256;
  // Receive buffer asked of the kernel for the socket, so that a burst of a
  // peer that sends one UMP per datagram waits there until the ticks read it.
  // Linux grants at most net.core.rmem_max.
  static constexpr int RX_SOCKET_BUFFER_BYTES = 1 << 20;
  static constexpr int32_t WATCHDOG_TICKS = 30000;
  static constexpr uint32_t PING_PERIOD_TICKS = 10000;  // a PING when PingTicks exceeds it
  static constexpr uint32_t INVITATION_INTERVAL_TICKS = 1000;
  static constexpr uint32_t MAX_ENDPOINT_NAME = 97;
  static constexpr uint32_t MAX_PRODUCT_INSTANCE_ID = 42;
  // What the duplicate filter holds at the start of a session (see
  // ResetFECMemory).
  static constexpr uint16_t RX_HISTORY_START = 0xFFFF;
  // SelectErrorCorrectionMode: each UMP Data datagram repeats the commands
  // before it (the default), or carries its own command only.
  static constexpr unsigned int ERROR_CORRECTION_OFF = 0;
  static constexpr unsigned int ERROR_CORRECTION_ON = 1;

  // UI thread. callback may be null; it is called on the timer thread with
  // context and four words in host byte order, once per received UMP.
  CNetUMPHandler(TNetUMPCallback callback, void* context);
  // UI thread. Sends BYE when connected (and then sleeps 50 ms), closes the socket.
  ~CNetUMPHandler();
  CNetUMPHandler(const CNetUMPHandler&) = delete;
  CNetUMPHandler& operator=(const CNetUMPHandler&) = delete;

  // UI thread, only while the timer thread does not drive the handler: before
  // it starts, or with the session's lock held. Does not block.
  void SetCallback(TNetUMPCallback callback, void* context);
  // UI thread, does not block. 1 to 97 bytes; anything else is ignored.
  void SetEndpointName(char* name);
  // UI thread, does not block. 1 to 42 bytes; anything else is ignored.
  void SetProductInstanceID(char* id);

  // UI thread, does not block. Opens the socket (localPort 0: the system
  // chooses) and starts inviting ip:remotePort (initiator) or waiting for an
  // Invitation. 0 when started, -1 when the socket could not be created or bound.
  int InitiateSession(unsigned int ip, unsigned short remotePort, unsigned short localPort,
                      bool initiator);

  // Timer thread, never blocks: one 1 ms tick (StartTick, every datagram
  // waiting on the socket up to MAX_DATAGRAMS_PER_TICK through
  // ProcessDatagram, FinishTick).
  void RunSession();
  // Timer thread, never blocks: one tick whose receive step takes the given
  // datagram (null for none) instead of reading the socket. The fuzz target
  // drives it directly.
  void RunSessionTick(const uint8_t* datagram, size_t length, uint32_t fromIP, uint16_t fromPort);
  // Timer thread, never blocks: the two ends of a tick, around the datagrams
  // it received. StartTick advances the timers and the watchdog; it returns
  // false, and does nothing, while the handler is idle (then the tick ends
  // there: no ProcessDatagram, no FinishTick). FinishTick transmits.
  bool StartTick();
  void FinishTick();
  // Timer thread, never blocks: walks one received datagram and acts on its
  // commands (PING Reply, UMP delivery), then on what the walk marked
  // (Invitation, PING, BYE, Invitation Accepted), all before the next
  // datagram: several datagrams in one tick act exactly as they would in
  // ticks of their own.
  void ProcessDatagram(const uint8_t* datagram, size_t length, uint32_t fromIP, uint16_t fromPort);

  // UI thread (destructor), may block 50 ms: BYE 0x01 when connected, then Closed.
  void CloseSession();
  // UI thread, does not block.
  void CloseSockets();

  // Any thread, does not block. 0 Disconnected, 1 Inviting peer,
  // 2 Waiting invitation, 3 Connected.
  int GetSessionStatus();
  // Any thread, does not block: true once per lost or peer-closed connection.
  bool ReadAndResetConnectionLost();
  // Timer thread, does not block: true once after the peer of an open session
  // invited again (it restarted): the old session ended and a new one began.
  bool ReadAndResetRestarted();

  // MIDI input thread (the ring's only producer), does not block. Queues one
  // UMP (host byte order, size from its message type) whole or not at all;
  // false when not connected or when the ring has no room for it.
  bool SendUMPMessage(unsigned int* ump);
  // MIDI input thread (the ring's only producer), does not block. Queues
  // wordCount words of whole UMPs (host byte order), all or none: a SysEx
  // split into many UMPs never leaves with pieces missing. false when not
  // connected, when the words do not end on a UMP boundary, or when the ring
  // has no room for all of them.
  bool SendUMPBlock(const uint32_t* words, uint32_t wordCount);

  // Timer thread (the ring's only consumer), does not block. Builds the next
  // UMP Data datagram into out (room for MAX_DATAGRAM_WORDS words, network
  // byte order) and returns its length in words; 0 when nothing is queued.
  unsigned int GenerateUMPCommand(unsigned int* out);
  // Timer thread (or before the session starts), does not block. Forgets
  // everything of the previous session's UMP Data: transmit sequence, error
  // correction slots, duplicate filter, receive sequence and SysEx hold.
  void ResetFECMemory();
  // Before the session starts: ERROR_CORRECTION_ON or ERROR_CORRECTION_OFF.
  void SelectErrorCorrectionMode(unsigned int mode);

  // Timer thread; send one command to an address in host byte order.
  void SendInvitationCommand();
  void SendInvitationAcceptedCommand();
  void SendBYECommand(unsigned char reason, unsigned int ip, unsigned short port);
  void SendBYEReplyCommand(unsigned int ip, unsigned short port);
  void SendPINGCommand(unsigned int id);
  void SendPINGReplyCommand(unsigned int id);

  // Timer thread: internal steps of a tick.
  void RestartSessionInitiator();
  // command: one whole UMP Data command (header and payload) of length bytes.
  void ProcessIncomingUMP(const uint8_t* command, size_t length);

  // One stored UMP Data command for error correction, in network byte order.
  struct TFEC_SLOT {
    bool Valid;
    uint32_t Length;  // words of the command, its header included
    uint32_t Words[1 + MAX_UMP_WORDS_PER_COMMAND];
  };

  // Packet layer
  char EndpointName[MAX_ENDPOINT_NAME + 2];
  char ProductInstanceID[MAX_PRODUCT_INSTANCE_ID + 3];
  uint32_t RemoteIP;
  uint16_t RemotePort;
  uint32_t PeerIP;
  uint16_t PeerPort;
  int Socket;
  uint32_t TxQueue[TX_QUEUE_WORDS];
  std::atomic<uint32_t> TxReadIndex;   // written by the consumer only
  std::atomic<uint32_t> TxWriteIndex;  // written by the producer only
  uint16_t TxSequence;
  TFEC_SLOT FECSlots[FEC_SLOT_COUNT];
  uint32_t FECWriteIndex;
  uint32_t ErrorCorrectionMode;
  uint16_t RxHistory[FEC_SLOT_COUNT];
  uint16_t RxNextSequence;  // sequence number that follows the last command taken
  bool RxSequenceKnown;     // a command of this session has been taken
  bool RxSysExHeld;         // SysEx7 continue/end held back until a start or complete

  // Session
  TNetUMPCallback Callback;
  void* CallbackContext;
  uint16_t LocalPort;
  bool IsInitiator;
  std::atomic<bool> Idle;
  std::atomic<uint32_t> SessionState;
  int32_t Watchdog;
  uint32_t PingTicks;
  uint32_t PingID;
  std::atomic<bool> ConnectionLost;
  bool Restarted;       // see ReadAndResetRestarted
  bool OpenedThisTick;  // an Invitation Accepted opened the session: no transmit this tick
  TOneShotTimer Timer;  // the interval between Invitations

  // What the walk of the current datagram saw, acted on after the walk.
  struct TRX_MARKS {
    bool Invitation;
    bool NamedInvitation;  // an Invitation with a well-formed name and identifier
    bool InvitationAccepted;
    bool Ping;
    bool Bye;
    uint32_t PingIdentifier;
    uint32_t FromIP;
    uint16_t FromPort;
  } Marks;

 private:
  static void DatagramReceived(void* self, const uint8_t* data, size_t length, uint32_t fromIP,
                               uint16_t fromPort);
  void AdvanceTimers();
  void AcceptInvitation(uint32_t fromIP, uint16_t fromPort);
  void Transmit();
  void SendInvitationText(uint8_t code, uint32_t ip, uint16_t port);
  // A command of one header word and at most one payload word, built into
  // buffer (SHORT_COMMAND_BYTES); returns its length.
  static size_t BuildShortCommand(uint8_t* buffer, uint8_t code, uint8_t byteA,
                                  const uint32_t* payload);
  void SendShortCommand(uint8_t code, uint8_t byteA, const uint32_t* payload, uint32_t ip,
                        uint16_t port);
};

#endif
