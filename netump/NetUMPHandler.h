// SPDX-License-Identifier: MIT
// NetUMP session handler: Universal MIDI Packets over one UDP port with one
// peer. It holds the session (its states, the invitation timer, liveness,
// Invitation and BYE, the runs) and uses four pieces for the rest:
//  - the command wire format (netump/NetUMPCommand.h): the commands it sends,
//    and the walk over the commands of each datagram it receives;
//  - the transmit history (CNetUMPTransmitHistory, member History): the
//    numbering of the UMP Data commands sent, the four commands before the
//    new one that each datagram repeats (error correction), the zero-word
//    commands after the last data, the answers to Retransmit Request;
//  - the receive sequencing (CNetUMPReceiveSequence, member Receive): the
//    peer's commands in order, held behind a gap and asked for again,
//    Session Reset, the SysEx7 hold;
//  - the UMP Stream replies (CNetUMPStreamReplies, member Stream): Endpoint
//    and Function Block Discovery answered, not passed on.
// What it receives goes through ProcessDatagram: the walk calls one
// function per command (On...), which acts at once (UMP Data, Retransmit
// Request, PING Reply, NAK ...) or marks the command (Invitation and its
// replies, PING, BYE) for the steps after the walk; every change of the
// session's state is made by Transition, event by event, as in the NetUMP
// state diagram of docs/architecture.md.
//
// Who may change a session: only its partner, the peer's address AND port
// (see Partner). A connected listener that gets an Invitation from its peer's
// address and port takes it as the peer starting over (a peer program
// restarted faster than the watchdog, on the same port): it accepts at once
// and begins a fresh session. Such an Invitation must look like one a peer
// writes (CNetUMPCommand::HasEndpointTexts). An Invitation from any other
// address or port while a session is open or being opened (a client asked to
// authenticate) changes nothing and is answered BYE 0x40; once the session
// has ended (BYE, or the watchdog), the next inviter is admitted like any.
// Every Invitation that does not come from the partner asks the admission
// (CSessionHandler::Admits): refused, BYE 0x42. Invitation replies count only
// from the invited address and port and only while inviting; a BYE only from
// the partner. Either side answers a PING only from PeerIP:PeerPort while
// Connected, so that a side that started over cannot keep the peer's stale
// session alive.
//
// Authentication (netump/NetUMPAuth.h): a listener given required
// credentials (SetRequiredCredentials) answers an Invitation with
// Authentication Required (0x12 shared secret, 0x13 user name and password)
// and a fresh nonce, and takes the client only when its Invitation with
// Authentication (0x02, 0x03) carries the right digest over that nonce, from
// the address and port it was sent to, within AUTH_REPLY_WAIT_MS; one client
// is asked at a time. Refusals: BYE 0x41 (a digest without a nonce sent to
// its sender), 0x43 (wrong digest), 0x44 (unknown user), 0x45 (the client's
// capability bits lack the method). An initiator given credentials
// (SetCredentials) answers Authentication Required with its digest; without
// credentials for the method asked it stops (AuthenticationRequired), and
// after a second ask that says its digest or user was wrong, or a host's BYE
// 0x40 to 0x45, it stops too (Refused, RefusalReason). An initiator that
// stops, or is closed, while its Invitation is open sends BYE 0x80 (the
// Invitation withdrawn). It never gives up by itself: the user's "connect"
// keeps inviting until the host answers.
//
// Sending is bounded (Send): a run sends at most MAX_SEND_DATAGRAMS_PER_RUN
// datagrams and MAX_SEND_BYTES_PER_RUN bytes, of which the answers to the
// datagrams it received take at most MAX_ANSWER_DATAGRAMS_PER_RUN and
// MAX_ANSWER_BYTES_PER_RUN (the rest is kept for the UMP Data, flushes,
// PING and Invitation of the transmit step), and one received datagram at
// most MAX_ANSWERS_PER_DATAGRAM, whatever it holds: the Retransmit Request
// answers (at most RETRANSMIT_DATAGRAMS_PER_REQUEST each and
// RETRANSMIT_DATAGRAMS_PER_RUN a run), the replies, the NAK and the UMP
// Stream replies it asks for.
//
// Liveness: any command from the peer but a NAK keeps the session; after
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
// from the invited host outside the session with NAK (not expected). A NAK
// goes only to the partner or the invited host, at most one per received
// datagram and MAX_NAKS_PER_SECOND a second; anyone else gets none.
// Commands it knows and skips on purpose (a stray Invitation reply, a PING
// outside a session, a NAK) are not answered.
//
// Lost UMP Data (the receive sequencing): a gap that error correction does
// not fill is held and asked for with Retransmit Request, given up after the
// tries or on Retransmit Error, and after the tries a Session Reset asks the
// peer to start its numbering over. A peer that NAKs our Retransmit Request
// (command not supported or not expected; seen in the NAK's copy of the
// refused header) is asked no more for the rest of the session: what is
// held behind a gap then is delivered at once with the gap (a SysEx cut by
// it is dropped whole, as after the tries), and from then on what follows
// any gap is delivered as it arrives, with no wait and no Session Reset.
// A peer that NAKs our Session Reset is sent none again in the session: its
// numbering is taken to go on, and a gap given up after the tries is
// delivered with its hole and nothing more. Only the peer's NAK counts
// (PeerIP:PeerPort while Connected): one from any other address or port
// changes nothing. A new session (a new Invitation taken or accepted) asks
// and resets again. RetransmitRefused and SessionResetRefused report it.
//
// Time: every timer is a deadline on the handler's clock (SetClock; the
// monotonic clock by default), in microseconds. A run reads the clock once
// (Now) and acts on whatever deadlines have passed, each once however late
// the run comes; NextDeadline tells when the next one falls. A run may come
// at any time: early, because a datagram arrived or MIDI was queued, or not
// for seconds while nothing is due.
//
// Threads: once started, the handler is driven by the timer thread with the
// session's lock held: it queues MIDI (QueueMIDI, SendUMPMessage,
// SendUMPBlock: the transmit ring has that one thread at both ends), runs
// the handler (RunSession) when a datagram waits on Socket, when MIDI is
// queued and at NextDeadline, and reads NextDeadline and the reports after
// each run. The pieces are reached from these calls only. The
// user-interface thread creates, configures and initiates the handler (and
// may give SetPeerAddress right after InitiateSession) before the timer
// thread sees it, reads its status (SessionState and ConnectionLost are
// atomics) and destroys it once no other thread reaches it; the engine
// guarantees that no run overlaps InitiateSession, SetCallback, SetClock,
// CloseSession or the destructor (it holds the session's lock, which the
// run holds too).
#ifndef ORV_NETUMPHANDLER_H
#define ORV_NETUMPHANDLER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "netump/NetUMPCommand.h"
#include "netump/NetUMPMIDI1.h"
#include "netump/NetUMPReceiveSequence.h"
#include "netump/NetUMPStreamReplies.h"
#include "netump/NetUMPTransmitHistory.h"
#include "platform/Ring.h"
#include "platform/SessionHandler.h"
#include "platform/Transport.h"

typedef void (*TNetUMPCallback)(void* context, unsigned int* ump);

class CNetUMPHandler : public CSessionHandler, public CNetUMPWire {
 public:
  // SessionState values
  static constexpr uint32_t Closed = 0;
  static constexpr uint32_t Inviting = 2;
  static constexpr uint32_t WaitingInvitation = 4;
  static constexpr uint32_t Connected = 8;
  // The invited host answered Pending: no new Invitation until it decides
  // (or PENDING_WAIT_MS pass).
  static constexpr uint32_t InvitationPending = 16;
  // The invited host asks for authentication that this handler has no
  // credentials for: it stops inviting.
  static constexpr uint32_t AuthenticationRequired = 32;
  // The invited host refused the Invitation (BYE 0x40 to 0x45, or a digest
  // or user it found wrong): it stops inviting; RefusalReason says why.
  static constexpr uint32_t Refused = 64;

  // GetSessionStatus values beyond the four every handler reports.
  static constexpr int STATUS_AUTHENTICATION_REQUIRED = SESSION_STATUS_AUTH_REQUIRED;
  static constexpr int STATUS_REFUSED = SESSION_STATUS_REFUSED;

  static constexpr uint32_t TX_QUEUE_WORDS = 1024;
  // Room for the largest datagram the sender builds (1304 bytes), and for
  // any datagram of a peer that keeps to 1400 bytes, up to the largest UDP
  // payload of an unfragmented 1500-byte Ethernet frame.
  static constexpr uint32_t RX_BUFFER_BYTES = 1472;
  // Datagrams one run reads at most; the rest wait in the socket for the next
  // run, which NextDeadline asks for at once.
  static constexpr uint32_t MAX_DATAGRAMS_PER_RUN = MAX_DATAGRAMS_PER_SOCKET_RUN;
  // UMP Data datagrams one run sends at most; what is left in the ring goes
  // in the next run, which NextDeadline asks for at once.
  static constexpr uint32_t MAX_TX_DATAGRAMS_PER_RUN = 16;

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
  // How long a listener waits for the digest of the client it asked to
  // authenticate; other clients meanwhile get BYE 0x40.
  static constexpr uint32_t AUTH_REPLY_WAIT_MS = 2000;

  // What sending may cost (see Send). One received datagram: at most
  // MAX_ANSWERS_PER_DATAGRAM datagrams back, whatever it holds.
  static constexpr uint32_t MAX_ANSWERS_PER_DATAGRAM = 4;
  // The answers of one run to what it received.
  static constexpr uint32_t MAX_ANSWER_DATAGRAMS_PER_RUN = 16;
  static constexpr uint32_t MAX_ANSWER_BYTES_PER_RUN = 16384;
  // A Retransmit Request is answered with at most this many datagrams, and a
  // run sends at most this many such answers (the peer asks again).
  static constexpr uint32_t RETRANSMIT_DATAGRAMS_PER_REQUEST = 2;
  static constexpr uint32_t RETRANSMIT_DATAGRAMS_PER_RUN = 4;
  // NAKs: one per received datagram at most, and this many a second.
  static constexpr uint32_t MAX_NAKS_PER_SECOND = 8;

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
  // UI thread, before InitiateSession; does not block. What this handler,
  // as the listener, requires of its clients (method none: nothing), and
  // what it, as the initiator, gives the host it invites when asked. The
  // handler keeps its own copy (wiped when replaced and in the destructor)
  // and never shows it. false, and none kept, for credentials it cannot
  // hold (see CNetUMPCredentialStore::Set).
  bool SetRequiredCredentials(const TNetUMPCredentials& credentials);
  bool SetCredentials(const TNetUMPCredentials& credentials);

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

  // Timer thread, never blocks: one run (StartRun, every datagram waiting
  // on the socket up to MAX_DATAGRAMS_PER_RUN through ProcessDatagram,
  // FinishRun). It reads the socket whenever it is open, whatever the
  // session's state, so that an edge-triggered wake-up is never lost.
  void RunSession() override;
  // Timer thread, never blocks: one run whose receive step takes the given
  // datagram (null for none) instead of reading the socket. The fuzz target
  // drives it directly.
  void RunSessionTick(const uint8_t* datagram, size_t length, uint32_t fromIP, uint16_t fromPort);
  // Timer thread, never blocks: the two ends of a run, around the datagrams
  // it received. StartRun reads the clock (Now) and acts on the timers and
  // the watchdog that have run out; it returns false, and does nothing, while
  // the handler is idle (then the run ends there: no ProcessDatagram, no
  // FinishRun). FinishRun transmits: everything queued, up to
  // MAX_TX_DATAGRAMS_PER_RUN datagrams, then a flush or a PING when due.
  bool StartRun();
  void FinishRun();
  // Timer thread, never blocks, right after a run: the clock time
  // (microseconds) at which the handler must run again although no datagram
  // arrives and no MIDI is queued: the earliest deadline of the timers that
  // matter in the session's state. NO_DEADLINE when none does (idle, waiting
  // for an Invitation, closed, stopped by an authentication request or a
  // refusal). A value at or before the run's Now means at once: the run
  // stopped at MAX_DATAGRAMS_PER_RUN with datagrams possibly left on the
  // socket, or UMPs or stream replies still wait to be sent.
  uint64_t NextDeadline() const override;
  // Timer thread, never blocks: walks one received datagram and acts on its
  // commands (PING Reply, UMP delivery, retransmission), then on what the
  // walk marked (Invitation, PING, BYE, Invitation replies), all before the
  // next datagram: several datagrams in one run act exactly as they would in
  // runs of their own at the same time (the run's Now).
  void ProcessDatagram(const uint8_t* datagram, size_t length, uint32_t fromIP, uint16_t fromPort);

  // UI thread (destructor), may block up to BYE_TRIES * BYE_REPLY_WAIT_MS:
  // when connected, BYE 0x01 until the peer's BYE Reply (or its own BYE)
  // comes, then Closed. While its Invitation is open (inviting, pending, or
  // answered with a digest), BYE 0x80 once, waiting GOODBYE_WAIT_MS for it
  // to leave and for no reply, then Closed.
  void CloseSession();
  // UI thread, does not block.
  void CloseSockets();

  // Any thread, does not block. 0 Disconnected, 1 Inviting peer (also while
  // the peer's answer is pending), 2 Waiting invitation, 3 Connected,
  // STATUS_AUTHENTICATION_REQUIRED, STATUS_REFUSED.
  int GetSessionStatus();
  int SessionStatus() override { return GetSessionStatus(); }
  // Any thread, does not block: the host's reason (0x40 to 0x45) while
  // Refused, otherwise -1.
  int RefusalReason() const override;
  // Any thread, does not block (reads atomics): the peer of the open session
  // refused our Retransmit Request (NAK, command not supported or not
  // expected): none goes to it for the rest of the session, and what follows
  // a gap is delivered at once. false while not connected, and in a new
  // session until the peer refuses again.
  bool RetransmitRefused() const;
  // The same for our Session Reset: none goes to the peer for the rest of
  // the session.
  bool SessionResetRefused() const;
  // Timer thread (or with the session's lock held), does not block: the
  // session's partner: the peer while connected, the invited host while
  // inviting, the client asked to authenticate while its nonce waits.
  bool Partner(uint32_t* address, uint16_t* port) const override;
  // Timer thread, does not block: datagrams and bytes this handler has sent
  // (every send it made, including those that the system refused).
  uint64_t DatagramsSent() const { return SentDatagrams; }
  uint64_t BytesSent() const { return SentBytes; }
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

  // Timer thread, does not block. Builds the next UMP Data datagram into out
  // (room for MAX_DATAGRAM_WORDS words, network byte order) and returns its
  // length in words; 0 when nothing is queued. Stream replies go first, then
  // the ring's UMPs; the transmit history numbers the command and adds the
  // repeats. flush: a zero-word command when nothing is queued.
  unsigned int GenerateUMPCommand(unsigned int* out, bool flush = false);
  // Timer thread (or before the session starts), does not block. Resets all
  // the UMP Data state of a session, not only the error-correction memory:
  // transmit numbering, history and flushes, stream replies waiting, and the
  // receive side (next sequence expected, held commands, retransmission and
  // Session Reset state and the peer's refusals of them, SysEx7 hold).
  // Called when a session opens.
  void ResetFECMemory();
  // Before the session starts: ERROR_CORRECTION_ON or ERROR_CORRECTION_OFF.
  void SelectErrorCorrectionMode(unsigned int mode);

  // Timer thread; send one command to an address in host byte order, within
  // what the run may still send (see Send).
  void SendInvitationCommand();
  void SendInvitationAcceptedCommand();
  void SendBYECommand(unsigned char reason, unsigned int ip, unsigned short port);
  void SendBYEReplyCommand(unsigned int ip, unsigned short port);
  void SendPINGCommand(unsigned int id);
  void SendPINGReplyCommand(unsigned int id);
  // header: the refused command's header word, host byte order.
  void SendNAKCommand(uint8_t reason, uint32_t header, uint32_t ip, uint16_t port);

  // NAKs this side sent, and those the peer sent it, for tests.
  struct TNAK_COUNTS {
    uint32_t Sent;
    uint32_t Received;
  };
  // What the current run may still send, and the datagram being walked.
  struct TSEND_BUDGET {
    uint32_t Datagrams;        // the run
    uint32_t Bytes;            // the run
    uint32_t AnswerDatagrams;  // the run's answers to what it received
    uint32_t AnswerBytes;
    uint32_t Retransmits;      // the run's Retransmit Request answers
    uint32_t DatagramAnswers;  // the datagram being walked
    bool Answering;            // a received datagram is being walked
  };
  // Datagrams a run's timers and transmit step send besides UMP Data: a
  // PING or an Invitation, a Retransmit Request, a Session Reset, a BYE.
  static constexpr uint32_t MAX_TIMER_SENDS_PER_RUN = 4;
  // The run's cap: its answers, the timers' commands, and the transmit
  // step's UMP Data (the flush riding on them).
  static constexpr uint32_t MAX_SEND_DATAGRAMS_PER_RUN =
      MAX_ANSWER_DATAGRAMS_PER_RUN + MAX_TIMER_SENDS_PER_RUN + MAX_TX_DATAGRAMS_PER_RUN;
  static constexpr uint32_t MAX_SEND_BYTES_PER_RUN =
      MAX_ANSWER_BYTES_PER_RUN + MAX_TIMER_SENDS_PER_RUN * static_cast<uint32_t>(INVITATION_BYTES) +
      MAX_TX_DATAGRAMS_PER_RUN * 4 * MAX_DATAGRAM_WORDS;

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
  CNetUMPTransmitHistory History;
  CNetUMPReceiveSequence Receive;
  CNetUMPStreamReplies Stream;
  TNAK_COUNTS NAKs;
  // The peer refused our Retransmit Request, our Session Reset, in the
  // current session (RetransmitRefused, SessionResetRefused).
  std::atomic<bool> RetransmitRefusal;
  std::atomic<bool> SessionResetRefusal;
  TSEND_BUDGET Budget;
  uint64_t SentDatagrams;
  uint64_t SentBytes;
  uint64_t NakSecond;     // the clock at the start of the second NAKs are counted in
  uint32_t NaksInSecond;  // NAKs sent in it

  // Authentication
  CNetUMPCredentialStore Required;  // what this listener requires
  CNetUMPCredentialStore Given;     // what this initiator gives
  CNetUMPChallenge Challenge;       // the client this listener asked, and its nonce
  bool DigestSent;                  // this initiator answered an ask in this round of Invitations
  bool InvitationOpen;              // this initiator's Invitation went out and is not answered
  std::atomic<int> Refusal;         // RefusalReason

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
  bool ReadCapped;       // the last run stopped at its read limits: more may wait
  TDeadlineTimer Timer;  // the interval between Invitations, or the pending wait
  TClockSource Clock;    // see SetClock
  uint64_t Now;          // the clock at the start of the current (or last) run

  // What the walk of the current datagram saw, acted on after the walk.
  struct TRX_MARKS {
    // The last Invitation (CMD_INVITATION, or one with authentication), 0
    // for none.
    uint8_t InvitationCode;
    bool NamedInvitation;  // an Invitation with a well-formed name and identifier
    uint8_t Capabilities;  // its byte 3
    bool DigestComplete;   // an Invitation with authentication carries a digest
    uint8_t Digest[NETUMP_DIGEST_BYTES];
    char User[NETUMP_MAX_USER];
    size_t UserLength;  // more than NETUMP_MAX_USER: a name that no user has
    bool InvitationAccepted;
    bool InvitationPending;
    // The last (User) Authentication Required: its code (0 for none), auth
    // state and nonce.
    uint8_t ChallengeCode;
    uint8_t ChallengeState;
    uint8_t ChallengeNonce[NETUMP_NONCE_BYTES];
    bool Ping;
    bool Bye;
    uint8_t ByeReason;
    bool SessionReset;
    bool NakSent;
    uint32_t PingIdentifier;
    uint32_t FromIP;
    uint16_t FromPort;
    bool FromPeer;  // from PeerIP:PeerPort, the session Connected when the walk began
  } Marks;

 private:
  // What moves the session from one state to another (see Transition).
  enum TSESSION_EVENT {
    EVENT_INITIATE,                 // InitiateSession
    EVENT_PENDING_TIMEOUT,          // PENDING_WAIT_MS without the host's decision
    EVENT_PENDING,                  // Invitation Pending from the invited address and port
    EVENT_AUTHENTICATION_REQUIRED,  // an ask for a method this side has no credentials for
    EVENT_DIGEST_SENT,              // an ask answered with the digest
    EVENT_REFUSED,                  // the host refused (reason: RefusalReason)
    EVENT_ACCEPTED,                 // Invitation Accepted from the invited address and port
    EVENT_INVITED,                  // an Invitation this side takes
    EVENT_PEER_BYE,                 // BYE from PeerIP:PeerPort
    EVENT_SILENCE,                  // WATCHDOG_MS without a command of the peer
    EVENT_CLOSE                     // CloseSession
  };

  static void DatagramReceived(void* self, const uint8_t* data, size_t length, uint32_t fromIP,
                               uint16_t fromPort);
  struct TBYE_WAIT {
    CNetUMPHandler* Handler;
    bool Done;
  };
  static void ByeReplyReceived(void* context, const uint8_t* data, size_t length, uint32_t fromIP,
                               uint16_t fromPort);
  // The pieces' way to the peer and to the callbacks.
  static bool SendToPeer(void* self, const void* datagram, size_t length);
  static void DeliverUMP(void* self, unsigned int* ump);
  // A UMP Stream message of the peer: its replies are queued, within what
  // the datagram being walked may still cost.
  void AnswerStream(const unsigned int* ump);

  // The session's state machine: every change of SessionState, with what
  // goes with it (timers, the peer's address, the UMP Data state, reports).
  // ip, port: the sender of an Invitation taken (EVENT_INVITED); for
  // EVENT_REFUSED, ip is the reason.
  void Transition(TSESSION_EVENT event, uint32_t ip = 0, uint16_t port = 0);
  // One session's worth of the initiator's Invitation state: nothing open.
  void ForgetInvitation();
  // What goes with an initiator's return to Inviting after its session
  // ended (part of Transition): the next Invitation INVITATION_INTERVAL_MS
  // later, numbering from 0, no watchdog or PING.
  void RestartInviting();
  void AdvanceTimers();
  void Transmit();
  void TransmitData();
  // Moves whole queued UMPs into payload after count words, up to
  // MAX_UMP_WORDS_PER_COMMAND words; returns the new count.
  uint32_t TakeQueuedUMPs(uint32_t* payload, uint32_t count);
  // Every datagram leaves through Send: counted, and sent only within the
  // run's budget (and, while a received datagram is walked, within its
  // answers' budget). false: not sent.
  bool Send(const void* datagram, size_t length, uint32_t ip, uint16_t port);
  // A new run's budget.
  void StartBudget();
  void SendTo(const TNETUMP_SHORT_DATAGRAM& datagram, uint32_t ip, uint16_t port);
  // flags: an Invitation's capabilities, 0 for Invitation Accepted.
  void SendInvitationText(uint8_t code, uint8_t flags, uint32_t ip, uint16_t port);
  // The listener's ask to the client of Challenge, with its nonce.
  void SendChallenge();
  // The initiator's Invitation with (User) Authentication over nonce.
  void SendDigest(const uint8_t nonce[NETUMP_NONCE_BYTES]);
  // A NAK for the walked datagram's sender: only to the partner, once per
  // datagram, MAX_NAKS_PER_SECOND a second.
  void RefuseCommand(uint8_t reason, uint32_t header);
  bool FromPeer(uint32_t ip, uint16_t port) const;
  bool IsPartner(uint32_t ip, uint16_t port) const;
  // An initiator whose Invitation the host may still answer: Inviting or
  // InvitationPending.
  bool AwaitsReply() const;
  // Sends outside a run (CloseSession on the user-interface thread):
  // counted, not bounded.
  void SendClosing(const void* datagram, size_t length);
  // The peer was heard: the watchdog and the PING silence start over.
  void PeerHeard();
  uint32_t PingSilenceMs() const;

  // The walk: one function per command received. Each acts at once or marks
  // the command for the steps after the walk.
  void OnCommand(const TNETUMP_COMMAND& command);
  void OnInvitation(const TNETUMP_COMMAND& command);
  void OnAuthenticatedInvitation(const TNETUMP_COMMAND& command);
  void OnInvitationAccepted(const TNETUMP_COMMAND& command);
  void OnInvitationPending(const TNETUMP_COMMAND& command);
  void OnAuthenticationRequired(const TNETUMP_COMMAND& command);
  void OnPing(const TNETUMP_COMMAND& command);
  void OnPingReply(const TNETUMP_COMMAND& command);
  void OnUMPData(const TNETUMP_COMMAND& command);
  void OnRetransmitRequest(const TNETUMP_COMMAND& command);
  void OnRetransmitError(const TNETUMP_COMMAND& command);
  void OnSessionReset(const TNETUMP_COMMAND& command);
  void OnSessionResetReply(const TNETUMP_COMMAND& command);
  void OnNAK(const TNETUMP_COMMAND& command);
  // OnNAK's part: the peer refused the command of header (host byte order).
  void TakeRefusal(uint32_t header);
  void OnBye(const TNETUMP_COMMAND& command);
  void OnByeReply(const TNETUMP_COMMAND& command);
  void OnUnknownCommand(const TNETUMP_COMMAND& command);
  // After the walk, in this order.
  void AnswerInvitation();
  void AnswerPing();
  void AnswerBye();
  void TakeInvitationReply();
  // AnswerInvitation's parts: a listener's answer to a plain Invitation
  // that it may take, and to one with authentication.
  void TakeInvitation();
  void CheckDigest();
  // TakeInvitationReply's part: an ask for authentication from the host.
  void AnswerChallenge();
};

#endif
