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
// Lost UMP Data: every UMP Data command sent is kept in a history (a word
// ring of HISTORY_WORDS words and HISTORY_COMMANDS commands) from which each
// datagram repeats the FEC_SLOT_COUNT - 1 commands before the new one, and
// from which a peer's Retransmit Request is answered (or refused with
// Retransmit Error when the commands have left it). After the last data, a
// few zero-word commands at growing intervals carry those repeats and let the
// peer see that the last datagram was lost. On receive, a sequence gap that
// the repeats do not fill holds the later commands (up to RX_HOLD_COMMANDS)
// so that delivery stays in order, and asks the peer for the missing ones;
// after RETRANSMIT_TRIES requests without them, or on Retransmit Error, the
// held commands are delivered with the gap, and after the tries a Session
// Reset asks the peer to start its numbering over. A peer that never answered
// a request (an early NetUMP peer skips them) is not asked again in the
// session: its gaps are delivered at once, as early peers expect. After a gap,
// and at the start of a session, SysEx7 continue and end UMPs are not
// delivered until a SysEx7 start or complete UMP has been, so that the
// receiver never joins the two sides of a gap into one SysEx.
//
// Liveness: any command from the peer keeps the session; after
// PING_SILENCE_MS of silence (PING_SILENCE_INVITED_MS on the side that was
// invited) the handler pings every PING_RETRY_MS, and a peer silent for
// WATCHDOG_MS is lost. The invited side waits longer before it pings, so
// that while both sides live only the inviting side pings and the other
// answers: one exchange a second for the pair, and the invited side still
// notices a silent peer at WATCHDOG_MS.
//
// Commands this handler does not know are answered with NAK (command not
// supported), commands that run past their datagram or lack their payload
// with NAK (malformed), and UMP Data, Retransmit Request and Session Reset
// from an address that has no session with it with NAK (not expected).
// Commands it knows and skips on purpose (a stray Invitation reply, a PING
// outside a session, a NAK) are not answered.
//
// UMP Stream messages (message type 0xF) are answered by the handler and not
// passed on: Endpoint Discovery with Endpoint Info (MIDI 1.0 protocol, one
// static function block), Endpoint Name (the endpoint name), Product Instance
// Id and Stream Configuration, Function Block Discovery with function block 0
// (both directions, MIDI 1.0) and its name.
//
// Time: every timer is a deadline on the handler's clock (SetClock; the
// monotonic clock by default), in microseconds. A run reads the clock once
// (Now) and acts on whatever deadlines have passed, each once however late
// the run comes; NextDeadline tells when the next one falls. A run may come
// at any time: early, because a datagram arrived or MIDI was queued, or not
// for seconds while nothing is due.
//
// Threads: the timer thread drives RunSession when a datagram waits on
// Socket, when MIDI is queued, and at NextDeadline; the host MIDI input
// thread queues UMPs with SendUMPMessage; the user-interface thread creates,
// initiates, reads the status of and destroys the handler. The engine
// guarantees that RunSession never runs during InitiateSession, SetCallback,
// SetClock, CloseSession or the destructor (it holds the session's lock,
// which the run holds too).
#ifndef ORV_NETUMPHANDLER_H
#define ORV_NETUMPHANDLER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "netump/NetUMPMIDI1.h"
#include "platform/Ring.h"
#include "platform/SessionHandler.h"
#include "platform/Transport.h"

typedef void (*TNetUMPCallback)(void* context, unsigned int* ump);

class CNetUMPHandler : public CSessionHandler {
 public:
  // SessionState values
  static constexpr uint32_t Closed = 0;
  static constexpr uint32_t Inviting = 2;
  static constexpr uint32_t WaitingInvitation = 4;
  static constexpr uint32_t Connected = 8;
  // The invited host answered Pending: no new Invitation until it decides
  // (or PENDING_WAIT_MS pass).
  static constexpr uint32_t InvitationPending = 16;
  // The invited host asks for authentication, which this handler does not
  // do: it stops inviting.
  static constexpr uint32_t AuthenticationRequired = 32;

  // GetSessionStatus values beyond the four every handler reports.
  static constexpr int STATUS_AUTHENTICATION_REQUIRED = SESSION_STATUS_AUTH_REQUIRED;

  // Command codes
  static constexpr uint8_t CMD_INVITATION = 0x01;
  static constexpr uint8_t CMD_INVITATION_AUTHENTICATED = 0x02;
  static constexpr uint8_t CMD_INVITATION_USER_AUTHENTICATED = 0x03;
  static constexpr uint8_t CMD_INVITATION_ACCEPTED = 0x10;
  static constexpr uint8_t CMD_INVITATION_PENDING = 0x11;
  static constexpr uint8_t CMD_INVITATION_AUTH_REQUIRED = 0x12;
  static constexpr uint8_t CMD_INVITATION_USER_AUTH_REQUIRED = 0x13;
  static constexpr uint8_t CMD_PING = 0x20;
  static constexpr uint8_t CMD_PING_REPLY = 0x21;
  static constexpr uint8_t CMD_NAK_ALTERNATE = 0x7F;  // what some peers send as NAK
  static constexpr uint8_t CMD_RETRANSMIT_REQUEST = 0x80;
  static constexpr uint8_t CMD_RETRANSMIT_ERROR = 0x81;
  static constexpr uint8_t CMD_SESSION_RESET = 0x82;
  static constexpr uint8_t CMD_SESSION_RESET_REPLY = 0x83;
  static constexpr uint8_t CMD_NAK = 0x8F;
  static constexpr uint8_t CMD_BYE = 0xF0;
  static constexpr uint8_t CMD_BYE_REPLY = 0xF1;
  static constexpr uint8_t CMD_UMP_DATA = 0xFF;

  // BYE reasons sent
  static constexpr uint8_t BYE_USER_TERMINATED = 0x01;
  static constexpr uint8_t BYE_TIMEOUT = 0x04;
  // A host that takes no (further) session: an initiator, or a listener that
  // has its partner.
  static constexpr uint8_t BYE_TOO_MANY_SESSIONS = 0x40;
  static constexpr uint8_t BYE_INVITATION_REFUSED = BYE_TOO_MANY_SESSIONS;

  // NAK reasons
  static constexpr uint8_t NAK_NOT_SUPPORTED = 0x01;
  static constexpr uint8_t NAK_NOT_EXPECTED = 0x02;
  static constexpr uint8_t NAK_MALFORMED = 0x03;

  // Retransmit Error reason: the requested commands have left the history.
  static constexpr uint8_t RETRANSMIT_DATA_NOT_AVAILABLE = 0x01;

  // Byte 3 of an Invitation: the two capability bits some peers set there.
  static constexpr uint8_t INVITATION_CAPABILITIES = 0x03;

  static constexpr uint32_t SIGNATURE = 0x4D494449;  // "MIDI"
  // A datagram of one command with at most one payload word: signature,
  // command header, payload word.
  static constexpr size_t SHORT_COMMAND_BYTES = 12;
  static constexpr uint32_t TX_QUEUE_WORDS = 1024;
  static constexpr uint32_t MAX_UMP_WORDS_PER_COMMAND = 64;
  // UMP Data commands in one datagram: the new one and the ones before it.
  static constexpr uint32_t FEC_SLOT_COUNT = 5;
  // Signature, then up to FEC_SLOT_COUNT commands of a header and 64 words.
  static constexpr uint32_t MAX_DATAGRAM_WORDS =
      1 + FEC_SLOT_COUNT * (1 + MAX_UMP_WORDS_PER_COMMAND);  // 326
  // Room for the largest datagram the sender builds (1304 bytes), and for
  // any datagram of a peer that keeps to 1400 bytes, up to the largest UDP
  // payload of an unfragmented 1500-byte Ethernet frame.
  static constexpr uint32_t RX_BUFFER_BYTES = 1472;
  // Datagrams one run reads at most; the rest wait in the socket for the next
  // run, which NextDeadline asks for at once.
  static constexpr uint32_t MAX_DATAGRAMS_PER_RUN = 256;
  // UMP Data datagrams one run sends at most; what is left in the ring goes
  // in the next run, which NextDeadline asks for at once.
  static constexpr uint32_t MAX_TX_DATAGRAMS_PER_RUN = 16;
  // Receive buffer asked of the kernel for the socket, so that a burst of a
  // peer that sends one UMP per datagram waits there until the runs read it.
  // Linux grants at most net.core.rmem_max.
  static constexpr int RX_SOCKET_BUFFER_BYTES = 1 << 20;

  // Transmit history: commands sent, header words included (32 KB of words;
  // 1024 commands of one UMP, over a second of one a millisecond, or 127 of
  // 64 words). A peer that asks again every 100 ms gets ten tries.
  static constexpr uint32_t HISTORY_WORDS = 8192;
  static constexpr uint32_t HISTORY_COMMANDS = 1024;
  // Zero-word UMP Data commands after the last data: the first
  // FLUSH_FIRST_MS after it, each next one twice as late, at most
  // FLUSH_MAX_INTERVAL_MS apart, FLUSH_COUNT of them (more than a run of ten
  // lost datagrams).
  static constexpr uint32_t FLUSH_FIRST_MS = 10;
  static constexpr uint32_t FLUSH_MAX_INTERVAL_MS = 1000;
  static constexpr uint32_t FLUSH_COUNT = 12;
  // Receive: commands held behind a gap (by sequence number, from the first
  // missing one on); later ones are dropped and asked for again.
  static constexpr uint32_t RX_HOLD_COMMANDS = 64;
  // A command numbered this far or farther from the next one expected, either
  // way, starts the numbering over (repeats and retransmissions come from
  // histories of at most 1000 commands).
  static constexpr int16_t RX_RENUMBER_DISTANCE = 2048;
  // A gap is asked for RETRANSMIT_WAIT_MS after it is seen (a reordered
  // datagram may still fill it), then every RETRANSMIT_INTERVAL_MS,
  // RETRANSMIT_TRIES times in all.
  static constexpr uint32_t RETRANSMIT_WAIT_MS = 10;
  static constexpr uint32_t RETRANSMIT_INTERVAL_MS = 40;
  static constexpr uint32_t RETRANSMIT_TRIES = 12;
  // Session Reset is sent again when its reply does not come, this often.
  static constexpr uint32_t SESSION_RESET_MS = 100;
  static constexpr uint32_t SESSION_RESET_TRIES = 3;
  // Stream replies waiting for the next UMP Data command.
  static constexpr uint32_t STREAM_REPLY_WORDS = 128;

  // Liveness: a peer silent for WATCHDOG_MS is lost. After PING_SILENCE_MS of
  // silence (the inviting side) or PING_SILENCE_INVITED_MS (the invited
  // side) a PING goes, then one every PING_RETRY_MS. The inviting side's
  // PINGs, answered, keep the invited side from ever pinging while both live.
  static constexpr uint32_t WATCHDOG_MS = 4500;
  static constexpr uint32_t PING_SILENCE_MS = 1000;
  static constexpr uint32_t PING_SILENCE_INVITED_MS = 1500;
  static constexpr uint32_t PING_RETRY_MS = 200;
  static constexpr uint32_t INVITATION_INTERVAL_MS = 1000;
  // How long an answer of Pending holds the next Invitation back.
  static constexpr uint32_t PENDING_WAIT_MS = 60000;
  // CloseSession: BYE sent this often, waiting this long for each reply.
  static constexpr uint32_t BYE_TRIES = 3;
  static constexpr int BYE_REPLY_WAIT_MS = 500;

  static constexpr uint32_t MAX_ENDPOINT_NAME = 97;
  static constexpr uint32_t MAX_PRODUCT_INSTANCE_ID = 42;
  // SelectErrorCorrectionMode: each UMP Data datagram repeats the commands
  // before it (the default), or carries its own command only.
  static constexpr unsigned int ERROR_CORRECTION_OFF = 0;
  static constexpr unsigned int ERROR_CORRECTION_ON = 1;

  // UI thread. callback may be null; it is called on the timer thread with
  // context and four words in host byte order, once per received UMP.
  CNetUMPHandler(TNetUMPCallback callback, void* context);
  // UI thread. CloseSession (may block up to 1.5 s), closes the socket.
  ~CNetUMPHandler() override;
  CNetUMPHandler(const CNetUMPHandler&) = delete;
  CNetUMPHandler& operator=(const CNetUMPHandler&) = delete;

  // UI thread, only while the timer thread does not drive the handler: before
  // it starts, or with the session's lock held. Does not block.
  void SetCallback(TNetUMPCallback callback, void* context);
  // The same for the MIDI 1.0 messages the received UMPs make (see
  // CNetUMPMIDI1), one call each, after the UMP callback; null: none.
  void SetMIDICallback(TMIDI1Callback callback, void* context);
  // UI thread, before InitiateSession and before the timer thread drives the
  // handler; does not block. Where the timers take their time from
  // (microseconds): function(context), or the monotonic clock for a null
  // function (the default).
  void SetClock(TClockFunction function, void* context);
  // UI thread, does not block. 1 to 97 bytes; anything else is ignored.
  void SetEndpointName(char* name);
  // UI thread, does not block. 1 to 42 bytes; anything else is ignored.
  void SetProductInstanceID(char* id);

  // UI thread, does not block. Opens the socket (localPort 0: the system
  // chooses) and starts inviting ip:remotePort (initiator; the first
  // Invitation is due 1 ms later) or waiting for an Invitation. 0 when
  // started, -1 when the socket could not be created or bound. Socket then
  // stays the same until CloseSockets or the destructor; calling this again
  // closes it and opens a new one.
  int InitiateSession(unsigned int ip, unsigned short remotePort, unsigned short localPort,
                      bool initiator);

  // The initiator's peer address, host byte order: by the UI thread right
  // after InitiateSession (before the timer thread drives the handler), then
  // by the timer thread. 0 means not known yet (a host name that did not
  // resolve): no Invitation leaves until an address is given. While the
  // session invites, the next Invitation goes to the new address; an open
  // session keeps its peer. Never blocks.
  void SetPeerAddress(uint32_t address) override;

  // Timer thread, never blocks: one run (StartTick, every datagram waiting
  // on the socket up to MAX_DATAGRAMS_PER_RUN through ProcessDatagram,
  // FinishTick). It reads the socket whenever it is open, whatever the
  // session's state, so that an edge-triggered wake-up is never lost.
  void RunSession() override;
  // Timer thread, never blocks: one run whose receive step takes the given
  // datagram (null for none) instead of reading the socket. The fuzz target
  // drives it directly.
  void RunSessionTick(const uint8_t* datagram, size_t length, uint32_t fromIP, uint16_t fromPort);
  // Timer thread, never blocks: the two ends of a run, around the datagrams
  // it received. StartTick reads the clock (Now) and acts on the timers and
  // the watchdog that have run out; it returns false, and does nothing, while
  // the handler is idle (then the run ends there: no ProcessDatagram, no
  // FinishTick). FinishTick transmits: everything queued, up to
  // MAX_TX_DATAGRAMS_PER_RUN datagrams, then a flush or a PING when due.
  bool StartTick();
  void FinishTick();
  // Timer thread, never blocks, right after a run: the clock time
  // (microseconds) at which the handler must run again although no datagram
  // arrives and no MIDI is queued: the earliest deadline of the timers that
  // matter in the session's state. NO_DEADLINE when none does (idle, waiting
  // for an Invitation, closed, stopped by an authentication request). A value
  // at or before the run's Now means at once: the run stopped at
  // MAX_DATAGRAMS_PER_RUN with datagrams possibly left on the socket, or
  // UMPs or stream replies still wait to be sent.
  uint64_t NextDeadline() const override;
  // Timer thread, never blocks: walks one received datagram and acts on its
  // commands (PING Reply, UMP delivery, retransmission), then on what the
  // walk marked (Invitation, PING, BYE, Invitation replies), all before the
  // next datagram: several datagrams in one run act exactly as they would in
  // runs of their own at the same time (the run's Now).
  void ProcessDatagram(const uint8_t* datagram, size_t length, uint32_t fromIP, uint16_t fromPort);

  // UI thread (destructor), may block up to BYE_TRIES * BYE_REPLY_WAIT_MS:
  // when connected, BYE 0x01 until the peer's BYE Reply (or its own BYE)
  // comes, then Closed.
  void CloseSession();
  // UI thread, does not block.
  void CloseSockets();

  // Any thread, does not block. 0 Disconnected, 1 Inviting peer (also while
  // the peer's answer is pending), 2 Waiting invitation, 3 Connected,
  // STATUS_AUTHENTICATION_REQUIRED.
  int GetSessionStatus();
  int SessionStatus() override { return GetSessionStatus(); }
  // Any thread, does not block: true once per lost or peer-closed connection.
  bool ReadAndResetConnectionLost() override;
  // Timer thread, does not block: true once after the peer of an open session
  // invited again (it restarted): the old session ended and a new one began.
  bool ReadAndResetRestarted() override;
  // Timer thread, does not block: what the MIDI 1.0 side dropped (see
  // CNetUMPMIDI1).
  uint32_t TakeSysExTooLong() override { return MIDI1.TakeSysExTooLong(); }
  uint32_t TakeUnconvertible() override { return MIDI1.TakeUnconvertible(); }
  // The one socket.
  void Sockets(int sockets[2]) const override {
    sockets[0] = Socket;
    sockets[1] = -1;
  }

  // Timer thread, does not block. Queues one UMP (host byte order, size from
  // its message type) whole or not at all; false when not connected or when
  // the ring has no room for it.
  bool SendUMPMessage(unsigned int* ump);
  // Timer thread, does not block. Queues wordCount words of whole UMPs (host
  // byte order), all or none: a SysEx split into many UMPs never leaves with
  // pieces missing. false when not connected, when the words do not end on a
  // UMP boundary, or when the ring has no room for all of them.
  bool SendUMPBlock(const uint32_t* words, uint32_t wordCount);
  // Timer thread, does not block. One complete MIDI 1.0 message, as the UMPs
  // CNetUMPMIDI1 makes of it, all or none; refused while not connected and
  // when it does not convert.
  TQueueResult QueueMIDI(const uint8_t* message, size_t length) override;

  // Timer thread, does not block. Builds the next
  // UMP Data datagram into out (room for MAX_DATAGRAM_WORDS words, network
  // byte order) and returns its length in words; 0 when nothing is queued.
  // Stream replies go first, then the ring's UMPs. flush: a zero-word command
  // when nothing is queued.
  unsigned int GenerateUMPCommand(unsigned int* out, bool flush = false);
  // Timer thread (or before the session starts), does not block. Forgets
  // everything of the previous session's UMP Data: transmit sequence and
  // history, flushes, receive sequence, held commands and SysEx hold.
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
  // header: the refused command's header word, host byte order.
  void SendNAKCommand(uint8_t reason, uint32_t header, uint32_t ip, uint16_t port);

  // Timer thread: internal steps of a run.
  void RestartSessionInitiator();
  // command: one whole UMP Data command (header and payload) of length bytes.
  void ProcessIncomingUMP(const uint8_t* command, size_t length);

  // One command of the transmit history: where its words start in
  // HistoryWords (a running count, masked on use), and how many (header
  // included).
  struct THISTORY_ENTRY {
    uint32_t Offset;
    uint16_t Sequence;
    uint16_t Words;
  };
  // A received command held behind a gap.
  struct TRX_HELD {
    bool Valid;
    uint16_t Sequence;
    uint32_t Words;                            // payload words
    uint32_t Data[MAX_UMP_WORDS_PER_COMMAND];  // host byte order
  };
  // Counts of what the retransmission did, for tests and benchmarks.
  struct TRETRANSMIT_COUNTS {
    uint32_t RequestsSent;
    uint32_t RequestsAnswered;  // by resending
    uint32_t ErrorsSent;
    uint32_t ErrorsReceived;
    uint32_t GapsRepaired;
    uint32_t GapsGivenUp;  // delivered with commands missing
    uint32_t SessionResetsSent;
    uint32_t SessionResetsReceived;
    uint32_t NAKsSent;
    uint32_t NAKsReceived;
  };

  // Packet layer
  char EndpointName[MAX_ENDPOINT_NAME + 2];
  char ProductInstanceID[MAX_PRODUCT_INSTANCE_ID + 3];
  uint32_t RemoteIP;
  bool RemoteKnown;  // false: RemoteIP is not an address yet (SetPeerAddress)
  uint16_t RemotePort;
  uint32_t PeerIP;
  uint16_t PeerPort;
  int Socket;
  // UMPs queued to send: filled and emptied on the timer thread.
  CRing<uint32_t, TX_QUEUE_WORDS, RING_ONE_THREAD> TxQueue;
  uint16_t TxSequence;
  uint32_t ErrorCorrectionMode;
  // Transmit history: entries HistoryFirst .. HistoryFirst + HistoryCount - 1
  // (masked), their words from HistoryWordStart to HistoryWordEnd.
  THISTORY_ENTRY History[HISTORY_COMMANDS];
  uint32_t HistoryWords[HISTORY_WORDS];
  uint32_t HistoryFirst;
  uint32_t HistoryCount;
  uint32_t HistoryWordStart;
  uint32_t HistoryWordEnd;
  uint32_t FlushesLeft;    // zero-word commands still to send after the last data
  uint32_t FlushInterval;  // milliseconds between the last one and the next
  // The next zero-word command, while FlushesLeft > 0.
  TDeadlineTimer FlushTimer;
  uint32_t StreamReply[STREAM_REPLY_WORDS];  // host byte order, whole UMPs
  uint32_t StreamReplyWords;
  // Receive
  uint16_t RxNextSequence;  // sequence number that follows the last command taken
  bool RxSequenceKnown;     // a command of this session has been taken
  bool RxSysExHeld;         // SysEx7 continue/end held back until a start or complete
  bool RxGap;               // commands after RxNextSequence are missing
  // A Session Reset passed: the peer may number from 0 again, or go on and
  // repeat its last commands.
  bool RxAfterReset;
  uint16_t RxNewest;           // newest sequence number seen during a gap
  uint32_t RxGapTries;         // Retransmit Requests sent for the gap
  TDeadlineTimer RxGapTimer;   // the next request, while RxGap
  bool RxPeerRetransmits;      // the peer answered a request in this session
  uint32_t RxUnansweredGaps;   // gaps whose requests all went unanswered
  bool RxPeerIgnoresRequests;  // two of them, and no answer ever: gaps are not asked for
  uint32_t ResetTriesLeft;     // Session Reset sent, its reply awaited
  // The next Session Reset, while ResetTriesLeft > 0.
  TDeadlineTimer ResetTimer;
  TRX_HELD RxHeld[RX_HOLD_COMMANDS];  // by sequence number modulo RX_HOLD_COMMANDS
  TRETRANSMIT_COUNTS Counts;

  // Session
  TNetUMPCallback Callback;
  void* CallbackContext;
  TMIDI1Callback MIDICallback;
  void* MIDICallbackContext;
  CNetUMPMIDI1 MIDI1;
  uint16_t LocalPort;
  bool IsInitiator;
  std::atomic<bool> Idle;
  std::atomic<uint32_t> SessionState;
  // While connected: runs out WATCHDOG_MS after the peer's last command.
  TDeadlineTimer Watchdog;
  // While connected: the next PING, after the peer's silence or the last PING.
  TDeadlineTimer PingTimer;
  uint32_t PingID;
  std::atomic<bool> ConnectionLost;
  bool Restarted;        // see ReadAndResetRestarted
  bool OpenedThisRun;    // an Invitation Accepted opened the session: no transmit this run
  bool ReadCapped;       // the last run read MAX_DATAGRAMS_PER_RUN datagrams: more may wait
  TDeadlineTimer Timer;  // the interval between Invitations, or the pending wait
  TClockSource Clock;    // see SetClock
  uint64_t Now;          // the clock at the start of the current (or last) run

  // What the walk of the current datagram saw, acted on after the walk.
  struct TRX_MARKS {
    bool Invitation;
    bool NamedInvitation;  // an Invitation with a well-formed name and identifier
    bool InvitationAccepted;
    bool InvitationPending;
    bool AuthenticationRequired;
    bool Ping;
    bool Bye;
    uint32_t PingIdentifier;
    uint32_t FromIP;
    uint16_t FromPort;
  } Marks;

 private:
  static void DatagramReceived(void* self, const uint8_t* data, size_t length, uint32_t fromIP,
                               uint16_t fromPort);
  struct TBYE_WAIT {
    CNetUMPHandler* Handler;
    bool Done;
  };
  static void ByeReplyReceived(void* context, const uint8_t* data, size_t length, uint32_t fromIP,
                               uint16_t fromPort);
  void AdvanceTimers();
  void AdvanceGap();
  void AcceptInvitation(uint32_t fromIP, uint16_t fromPort);
  void Transmit();
  void SendInvitationText(uint8_t code, uint32_t ip, uint16_t port);
  // A command of one header word and at most one payload word, built into
  // buffer (SHORT_COMMAND_BYTES); returns its length.
  // specific: the command's bytes 2 and 3.
  static size_t BuildShortCommand(uint8_t* buffer, uint8_t code, uint16_t specific,
                                  const uint32_t* payload);
  void SendShortCommand(uint8_t code, uint16_t specific, const uint32_t* payload, uint32_t ip,
                        uint16_t port);
  bool FromPeer(uint32_t ip, uint16_t port) const;
  // The peer was heard: the watchdog and the PING silence start over.
  void PeerHeard();
  uint32_t PingSilenceMs() const;
  // Transmit history
  void AddToHistory(const uint32_t* command, uint32_t words);
  const THISTORY_ENTRY* FindInHistory(uint16_t sequence) const;
  void AnswerRetransmitRequest(uint16_t sequence, uint16_t count);
  // Receive
  void DeliverPayload(const uint32_t* words, uint32_t count);
  void TakeCommand(uint16_t sequence, const uint32_t* payload, uint32_t words);
  void DrainHeld(bool took);
  TRX_HELD* HeldCommand(uint16_t sequence);
  uint16_t MissingRun();
  void GiveUpGap(bool reset);
  void ResetTransmit();
  void ResetReceive();
  void SessionResetReceived();
  void SessionResetReplied();
  // Stream (message type 0xF) requests: replies queued in StreamReply.
  void AnswerStreamMessage(const uint32_t* ump);
  void QueueStreamReply(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);
  void QueueStreamText(uint32_t status, uint32_t prefix, uint32_t prefixBytes, const char* text);
};

#endif
