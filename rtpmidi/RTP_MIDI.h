// SPDX-License-Identifier: MIT
// RTP-MIDI session handler: the session protocol ("IN", "OK", "NO", "BY",
// "CK", "RS") on a control port N and a data port N + 1, the session states
// with clock synchronisation, receiver feedback and loss detection, and the
// RFC 6295 MIDI payload in both directions.
//
// Threads: the engine's timer thread drives a handler (RunSession and all that
// it calls) and queues outgoing MIDI into it (QueueMIDI); the user-interface
// thread sets a handler up before the timer thread drives it and reads the
// status queries while it runs.
//
// Time: every timer is a deadline on the handler's clock (SetClock; the
// monotonic clock by default), read once at the start of each run. The timer
// thread runs the handler when a datagram arrived on one of its sockets, when
// MIDI was queued for it, and at the time NextDeadline gives; a run may come
// early or late, and each deadline that passed fires once.
#ifndef ORV_RTP_MIDI_H
#define ORV_RTP_MIDI_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "platform/Ring.h"
#include "platform/SessionHandler.h"
#include "platform/Transport.h"
#include "rtpmidi/JournalReceiver.h"
#include "rtpmidi/JournalSender.h"
#include "rtpmidi/RecoveryJournal.h"
#include "ump/MIDI1.h"

typedef void (*TRTPMIDICallback)(void* context, unsigned int length, unsigned char* data,
                                 unsigned int timestamp);

// Session states (numbers 1, 4, 7 and 9 are not used).
enum TRTPSessionState : uint32_t {
  RTP_STATE_CLOSED = 0,
  RTP_STATE_INVITE_CONTROL = 2,
  RTP_STATE_INVITE_DATA = 3,
  RTP_STATE_SYNC_START = 5,
  RTP_STATE_SYNC_WAIT = 6,
  RTP_STATE_OPENED = 8,
  RTP_STATE_WAIT_INVITATION = 10,
  RTP_STATE_WAIT_DATA_INVITATION = 11,
  RTP_STATE_WAIT_SYNC = 12
};

// The two ports of a session: control port N and data port N + 1.
enum TRTPPort { RTP_CONTROL_PORT = 0, RTP_DATA_PORT = 1 };

// Session protocol: every command starts with the signature FF FF and two
// ASCII letters, read here as one big-endian number.
constexpr uint16_t RTP_SIGNATURE = 0xFFFF;
enum TRTPCommand : uint16_t {
  RTP_CMD_IN = 0x494E,  // "IN" invitation
  RTP_CMD_OK = 0x4F4B,  // "OK" invitation accepted
  RTP_CMD_NO = 0x4E4F,  // "NO" invitation refused
  RTP_CMD_BY = 0x4259,  // "BY" end of session
  RTP_CMD_CK = 0x434B,  // "CK" clock synchronisation
  RTP_CMD_RS = 0x5253   // "RS" receiver feedback
};
// Protocol version that "IN", "OK", "NO" and "BY" carry.
constexpr uint32_t RTP_PROTOCOL_VERSION = 2;
// Bytes after the signature and command: version, token and SSRC in "IN",
// "OK", "NO" and "BY" (a name may follow); SSRC, count, padding and three
// 64-bit timestamps in "CK".
constexpr size_t RTP_SESSION_FIXED_REST = 12;
constexpr size_t RTP_SYNC_FIXED_REST = 32;
constexpr size_t RTP_SYNC_SIZE = 4 + RTP_SYNC_FIXED_REST;
// A session name: up to 63 bytes and a closing zero.
constexpr size_t RTP_SESSION_NAME_SIZE = 64;
// Largest "IN", "OK", "NO" or "BY": the fixed part and a name.
constexpr size_t RTP_SESSION_COMMAND_MAX = 4 + RTP_SESSION_FIXED_REST + RTP_SESSION_NAME_SIZE;
// "RS": signature, command, SSRC, sequence number and two zero bytes.
constexpr size_t RTP_FEEDBACK_SIZE = 12;

// The first two bytes of every RTP-MIDI packet this handler sends or reads.
constexpr uint8_t RTP_HEADER_FLAGS = 0x80;  // version 2, no padding, extension or CSRC
constexpr uint8_t RTP_PAYLOAD_TYPE = 0x61;  // marker clear, payload type 97
constexpr uint8_t RTP_MARKER = 0x80;        // in the second byte; read packets may set it
// MIDI command section header: B, J, Z and P in its first octet, then LEN in
// the low 4 bits (or, with B set, in 12 bits over both octets).
constexpr uint8_t RTP_CS_B = 0x80;  // long header: LEN has 12 bits
constexpr uint8_t RTP_CS_J = 0x40;  // a recovery journal follows the MIDI list
constexpr uint8_t RTP_CS_Z = 0x20;  // the first command has a delta time
constexpr uint8_t RTP_CS_P = 0x10;  // the first command's status byte was left out
constexpr uint8_t RTP_CS_SHORT_LEN = 0x0F;
constexpr uint16_t RTP_CS_LONG_LEN = 0x0FFF;

// Largest datagram read or sent on either port.
constexpr int RTP_MAX_DATAGRAM = 1024;
// RTP header (12 bytes) plus the long MIDI command section header (2 bytes).
constexpr int RTP_MIDI_HEADER_SIZE = 14;
// Largest MIDI list in one outgoing packet, so that the packet fits a datagram.
// A recovery journal, when sent, follows the list in the same space.
constexpr int RTP_MAX_LIST_SIZE = RTP_MAX_DATAGRAM - RTP_MIDI_HEADER_SIZE;
// Most octets a recovery journal takes in a packet: the list keeps at least
// the rest. A journal that would be longer gives up its oldest state (its
// checkpoint moves forward; see CJournalSender::Build).
constexpr int RTP_MAX_JOURNAL_SIZE = 512;
// After the last packet of MIDI, packets with an empty list and the journal
// ("guard" packets) follow 1, 2, 4 ... RTP_LAST_GUARD_DELAY ms apart, so that
// a receiver that lost the last packet still recovers from a journal. Each
// delay counts from the run that sent the packet before.
constexpr int RTP_LAST_GUARD_DELAY = 512;
// Largest block (delta time and one message) SendRTPMIDIBlock takes; the
// caller's buffer for one block is one byte more (RTP_MAX_BLOCK + 1 = 2048).
constexpr int RTP_MAX_BLOCK = 2047;
// Outgoing ring (a power of two); one position always stays free. It holds
// several of the largest blocks, so that the notes that follow a long SysEx
// queued at the same moment still fit behind it.
constexpr int RTP_TXFIFO_SIZE = 16384;
constexpr int RTP_TXFIFO_MASK = RTP_TXFIFO_SIZE - 1;
static_assert((RTP_TXFIFO_SIZE & RTP_TXFIFO_MASK) == 0, "ring size is a power of two");

// The session clock (RTP timestamps) counts units of 100 us from the
// handler's clock origin: this many per millisecond.
constexpr uint32_t RTP_CLOCK_PER_MS = 10;
constexpr uint64_t RTP_CLOCK_UNIT_US = 1000 / RTP_CLOCK_PER_MS;
// Session timer values, in ms.
constexpr int RTP_INVITATION_PERIOD = 1000;      // repeat of an unanswered "IN"
constexpr int RTP_FIRST_DATA_INVITATION = 100;   // second data-port "IN" after the first
constexpr int RTP_MAX_TIMER_INVITATIONS = 12;    // data-port phase gives up above this count
constexpr int RTP_LISTENER_DATA_TIMEOUT = 5000;  // control "IN" to data "IN"
constexpr int RTP_LISTENER_SYNC_TIMEOUT = 2000;  // data "IN" to the end of the first exchange
constexpr int RTP_SYNC_WAIT_TIMEOUT = 2000;      // initiator: count 0 sent, count 1 awaited
constexpr int RTP_SHORT_SYNC_PERIOD = 1500;      // the first six periods of an open session
constexpr int RTP_LONG_SYNC_PERIOD = 10000;      // every later period
constexpr int RTP_SHORT_SYNC_PERIODS = 6;
constexpr int RTP_SYNC_WATCHDOG = 4;  // periods without an exchange before a loss
constexpr int RTP_RESTART_WATCHDOG = 16;
// Most datagrams read from each port in one run, so that a flood cannot hold
// the timer thread; a run that reaches it asks to run again at once.
constexpr int RTP_MAX_DATAGRAMS_PER_RUN = 256;
// Most packets of queued MIDI one run sends (the ring holds about as many
// full lists); a run that leaves MIDI queued asks to run again at once.
constexpr int RTP_MAX_PACKETS_PER_RUN = 16;
// Receive buffer asked of the kernel for each port, so that a burst of a peer
// that sends one message per packet (or a run held up for a moment) waits
// there until the runs read it. Linux grants at most net.core.rmem_max; its
// usual default holds only about 160 small datagrams.
constexpr int RTP_RX_SOCKET_BUFFER_BYTES = 1 << 20;
// An RTP-MIDI packet numbered at most this far behind the last one decoded
// is a repeat or came late, and is dropped (see ProcessIncomingRTP).
constexpr int RTP_MAX_MISORDER = 100;
// Some receivers read the journal of every packet, also when nothing was
// lost, and misread a journal of more than one channel (they replay its
// notes, skip its chapters by a wrong length and drop the packet's MIDI when
// that runs past its end). They answer each journal they read with an "RS"
// that names the journal's checkpoint as one 32-bit number: zeros where the
// sequence number belongs, the checkpoint in the last two octets. Such a
// partner gets no journal (see CRTP_MIDI::IsJournalWithheld). The first packet
// of an open session goes at once, with an empty list when no MIDI is
// queued, so that such a partner shows itself before any MIDI is played;
// until its answer can have come (this many ms plus three round trips of
// the clock exchange) or the partner's "RS" shows the usual form, journals
// cover one channel at most, which those receivers skip whole.
constexpr int RTP_JOURNAL_PROBATION_MS = 20;
constexpr int RTP_JOURNAL_PROBATION_ROUND_TRIPS = 3;

// One outgoing RTP-MIDI packet exactly as it goes on the wire: RTP header,
// long command section header (B set; Z set when the list is not empty; J set
// when a recovery journal follows the list; P clear), MIDI list and journal.
struct TLongMIDIRTPMsg {
  uint8_t Flags;                        // RTP_HEADER_FLAGS
  uint8_t PayloadType;                  // RTP_PAYLOAD_TYPE
  uint8_t SequenceNumber[2];            // big-endian
  uint8_t Timestamp[4];                 // big-endian, units of 100 us
  uint8_t SSRC[4];                      // big-endian
  uint8_t CommandHeader[2];             // B, J, Z and the 12-bit LEN, big-endian
  uint8_t MIDIList[RTP_MAX_LIST_SIZE];  // the list, then the journal
};
static_assert(sizeof(TLongMIDIRTPMsg) == RTP_MAX_DATAGRAM, "packet record is one datagram");

class CRTP_MIDI : public CSessionHandler {
 public:
  // UI thread. Allocates the SysEx reassembly buffer (at least 1 byte);
  // opens no socket. Does not block.
  CRTP_MIDI(unsigned int sysexBufferSize, TRTPMIDICallback callback, void* context);
  // Whichever thread releases the handler, once nothing drives it any more.
  // Ends the session ("BY", then a 50 ms wait when a partner is held).
  ~CRTP_MIDI() override;
  CRTP_MIDI(const CRTP_MIDI&) = delete;
  CRTP_MIDI& operator=(const CRTP_MIDI&) = delete;

  // UI thread, only while the timer thread does not drive the handler: before
  // it starts, or with the session's lock held, which the run holds too.
  // Does not block.
  void SetCallback(TRTPMIDICallback callback, void* context);
  // UI thread, before InitiateSession. A name of 64 bytes or more is refused
  // and the previous name kept. Does not block.
  void setSessionName(char* name);
  // UI thread, before InitiateSession. Whether the packets this side sends
  // carry a recovery journal (they do by default). Journals the partner
  // sends are always read. Does not block.
  void SetJournalEnabled(bool enabled);
  // UI thread, before InitiateSession and before the timer thread drives the
  // handler. Where the handler takes its time from (microseconds; function
  // nullptr: the monotonic clock, the default). The session clock counts
  // from the clock's reading here. Does not block.
  void SetClock(TClockFunction function, void* context);
  // UI thread, before the timer thread drives the handler. Binds the control
  // and data ports (ControlSocket, DataSocket) and starts as initiator
  // (state 2) or listener (state 10); its first run is due 1 ms later. The
  // sockets then stay as they are until the destructor closes them (the
  // engine waits on them): call it once per handler, since another call
  // makes new ones. 0, or -1 (control port) / -2 (data port) when a port
  // cannot be bound.
  int InitiateSession(unsigned int remoteAddress, unsigned short remoteControlPort,
                      unsigned short remoteDataPort, unsigned short localControlPort,
                      unsigned short localDataPort, bool initiator);
  // The initiator's peer address, host byte order: by the UI thread right
  // after InitiateSession (before the timer thread drives the handler), then
  // by the timer thread. 0 means not known yet (a host name that did not
  // resolve): no invitation leaves until an address is given. While the
  // session invites, the next invitation goes to the new address; an open
  // session keeps its partner. Never blocks.
  void SetPeerAddress(uint32_t address) override;
  // Timer thread, never blocks: one run. Reads the clock, fires the timers
  // whose deadline passed (each once, however late), reads what waits on
  // both ports (at most RTP_MAX_DATAGRAMS_PER_RUN from each), then sends
  // what is due: session commands, and the queued MIDI (at most
  // RTP_MAX_PACKETS_PER_RUN packets) or a guard packet. From InitiateSession
  // until CloseSession it reads the sockets in every state, so that an
  // edge-triggered wait on them misses nothing.
  void RunSession() override;
  // Timer thread, never blocks: one run whose receive step takes the given
  // datagram (null for none), received on port from fromIP:fromPort (host
  // byte order), instead of reading the sockets. The "OK" and "NO" it carries
  // act on the session states within this run, as in RunSession. The fuzz
  // targets drive it.
  void RunSessionTick(TRTPPort port, const uint8_t* datagram, size_t length, uint32_t fromIP,
                      uint16_t fromPort);
  // Timer thread, right after a run; never blocks. The clock time
  // (microseconds) at which the handler must run again even though no
  // datagram arrives and no MIDI is queued: the session timer or the next
  // guard packet, whichever comes first. NO_DEADLINE when nothing is ever
  // due (closed, or a listener waiting for an invitation). A value not after
  // the run's clock reading (Now) means at once: the run stopped reading at
  // RTP_MAX_DATAGRAMS_PER_RUN, or left queued MIDI unsent.
  uint64_t NextDeadline() const override;
  // The thread that releases the handler (also called by the destructor).
  // Sends "BY" to the partner's control port and to its data port, and
  // blocks 50 ms, when a session with a partner is open.
  void CloseSession();
  // Any thread; never block. Status code 0 "Disconnected", 1 "Inviting peer",
  // 2 "Waiting invitation", 3 "Connected" (SessionStatus gives the same).
  int getSessionStatus();
  int SessionStatus() override { return getSessionStatus(); }
  // Round trip in units of 100 us (the session clock) while open, else -1.
  int GetLatency() override;
  // Any thread; never blocks. True while the open session sends no journal
  // although the journal is on, because the partner's feedback showed it
  // reads the journal of every packet (see RTP_JOURNAL_PROBATION_MS). Until
  // the session opens again.
  bool IsJournalWithheld() const override;
  // One-shot reports: true once per event, then false.
  bool ReadAndResetConnectionLost() override;
  bool RemotePeerHasClosedSession();
  bool RemotePeerHasRefusedSession();
  // Timer thread: the peer ended the session ("BY" or "NO") and this side,
  // which invited, invites no more (RemotePeerHasClosedSession, read here).
  // A listener waits for the next invitation instead: never finished.
  bool ReadAndResetFinished() override;
  // Any thread; never blocks. SysEx received since the last call that were
  // longer than the reassembly buffer (sysexBufferSize bytes, F0 and F7
  // included): dropped whole, never delivered. Then 0 again.
  uint32_t TakeSysExTooLong() override;
  // Timer thread, never blocks. Queues whole MIDI list entries (delta time,
  // then a complete message with its status byte). false when the session is
  // not open or the block does not fit; the block is then dropped whole.
  bool SendRTPMIDIBlock(unsigned int length, unsigned char* block);
  // Timer thread, never blocks. One complete MIDI message as a list entry of
  // its own (delta time 0): refused while the session is not open or when
  // longer than RTP_MAX_BLOCK - 1 bytes.
  TQueueResult QueueMIDI(const uint8_t* message, size_t length) override;
  // The control and data sockets.
  void Sockets(int sockets[2]) const override {
    sockets[0] = ControlSocket;
    sockets[1] = DataSocket;
  }

  // ---- session commands (timer thread; a failed send is not noticed) ----
  void SendInvitation(bool onControlPort);
  void SendInvitationReply(bool onControlPort, bool accept, unsigned int address,
                           unsigned short port);
  void SendBYCommand();
  void SendSyncPacket(char count, unsigned int ts1High, unsigned int ts1Low, unsigned int ts2High,
                      unsigned int ts2Low, unsigned int ts3High, unsigned int ts3Low);
  void SendFeedbackPacket(unsigned short sequence);

  // ---- receive side (timer thread, never blocks) ----
  // Acts on one datagram received on port from fromIP:fromPort (host byte
  // order). "OK" and "NO" from the partner only set Marks, which the rest of
  // the run acts on; everything else takes effect at once. Timers it arms
  // count from Now.
  void ProcessDatagram(TRTPPort port, const uint8_t* data, size_t length, uint32_t fromIP,
                       uint16_t fromPort);
  // Decodes one RTP-MIDI packet of length bytes (begins with 0x80 0x61, or
  // 0x80 0xE1 with the marker bit).
  // A packet whose header or MIDI list is not all there is dropped whole.
  // When packets were lost and this one carries a recovery journal that
  // covers the loss, the messages that bring the output to the journal's
  // state are delivered first (CJournalReceiver::Repair); a journal that
  // does not cover the loss ends every note this side sounds; a journal that
  // cannot be read is ignored whole. With nothing lost the journal is not
  // read.
  // Sequence numbers: the first packet of a session (or after ResetDecoder)
  // and the one after the last decoded (65535 is followed by 0) go straight
  // to the decoder. A packet with any other number ahead means packets were
  // lost: the SysEx and the message being received are dropped first, so
  // nothing is joined across the loss. A packet numbered as the last one or
  // up to RTP_MAX_MISORDER behind it is a repeat or came late, and is dropped
  // whole (its MIDI would be out of order, and it could repeat a segment);
  // but when the packet right after such a dropped one comes next, the
  // sender's numbering went back and is followed from there, as after a loss.
  void ProcessIncomingRTP(const unsigned char* packet, size_t length);

  // ---- outgoing payload (timer thread, the single consumer) ----
  // Fills record with the next packet and returns its length (at most
  // RTP_MAX_DATAGRAM), or 0 when nothing is queued and no guard packet is
  // due at Now. With the journal on, the packet carries the journal built
  // for it, and its list is folded into the journal state; a packet with
  // MIDI starts the guard schedule from Now.
  int PrepareMessage(TLongMIDIRTPMsg* record, unsigned int timestamp);
  // Moves whole queued list entries into destination (limit bytes, at least
  // RTP_MAX_LIST_SIZE - RTP_MAX_JOURNAL_SIZE) and returns their byte count;
  // a SysEx longer than a packet leaves as RFC 6295 segments over
  // consecutive calls.
  int GeneratePayload(unsigned char* destination, int limit = RTP_MAX_LIST_SIZE);

  // ---- internal operations ----
  void RestartSession();
  void PartnerCloseSession();
  void CloseSockets();

  // ---- decoder (timer thread) ----
  bool GetDeltaTime(CDatagramReader* list, unsigned int* delta);
  void GenerateMIDIEvent(CDatagramReader* list, unsigned int timestamp);
  void storeRTP_SYSEXData(unsigned char byte);
  void sendRTP_SYSEXBuffer(unsigned int timestamp);
  void initRTP_SYSEXBuffer();
  void sendMIDIToClient(unsigned int length, unsigned int timestamp);
  // Delivers one message a journal repair produced (context: the handler).
  static void DeliverRepair(void* self, const uint8_t* message, size_t length);

  // ---- fields ----
  TRTPMIDICallback MIDICallback;
  void* CallbackContext;
  char SessionName[RTP_SESSION_NAME_SIZE];
  bool JournalEnabled;
  uint32_t TargetIP;
  uint32_t PartnerIP;
  uint16_t PartnerControlPort;
  uint16_t PartnerDataPort;
  int ControlSocket;
  int DataSocket;
  std::atomic<bool> SessionClosed;
  // The partner misreads journals: none is sent until the session opens
  // again. JournalProbe: the open session's first packet is due at once,
  // MIDI or not.
  std::atomic<bool> JournalWithheld;
  bool JournalProbe;
  uint32_t SSRC;
  uint16_t TxSequence;
  uint16_t RxSequence;  // the last packet decoded; reported by "RS"
  uint16_t AckedSequence;
  uint16_t SessionFirstSequence;  // the number of the open session's first packet
  std::atomic<uint32_t> SessionState;
  uint32_t InvitationCount;
  uint32_t InitiatorToken;
  bool IsInitiator;
  bool TargetKnown;  // false: TargetIP is not an address yet (SetPeerAddress)
  int32_t SyncWatchdog;
  uint32_t SyncCount;
  std::atomic<int32_t> Latency;
  // Where the time comes from, and its reading at the start of the current
  // run (microseconds); every timer counts from Now.
  TClockSource Clock;
  uint64_t Now;
  // The clock reading at which SessionClock was 0 (SetClock, or the
  // constructor).
  uint64_t ClockOrigin;
  // The session timer: invitation repeats, the listener's waits, the step
  // to the clock exchange, and the synchronisation period of an open
  // session.
  TDeadlineTimer Timer;
  bool TimerExpired;  // the session timer ran out at the current run
  // The session clock at the current run: (Now - ClockOrigin) in units of
  // 100 us. RTP timestamps and the clock exchange use it.
  uint32_t SessionClock;
  // The last read stopped at RTP_MAX_DATAGRAMS_PER_RUN: more may wait.
  bool ReadCapped;

  // What the receive step of the current run saw from the partner, acted on
  // after it: "OK" on either port, and "NO" on either.
  struct TRX_MARKS {
    bool ControlOK = false;
    bool DataOK = false;
    bool Refused = false;
  } Marks;

  // Outgoing ring of list entries: queued and sent on the timer thread.
  CRing<uint8_t, RTP_TXFIFO_SIZE, RING_ONE_THREAD> TxFIFO;
  // A SysEx longer than one packet is being sent in segments: the bytes at
  // the head of the ring continue it.
  bool TxSysExSegmenting;

  // Receive decoder.
  bool SysExActive;
  uint8_t RxMessage[3];
  bool ExpectSecondData;
  uint8_t RunningStatus;
  uint32_t SysExBufferSize;
  bool SysExSegmentOpen;
  std::unique_ptr<uint8_t[]> SysExBuffer;
  uint32_t SysExLength;
  // The SysEx being received outgrew SysExBuffer: its bytes are not kept and
  // its end delivers nothing.
  bool SysExOverflow;
  // SysEx dropped for length, for TakeSysExTooLong.
  std::atomic<uint32_t> SysExTooLong;
  // RxSequence holds a packet of this session: the next one is expected.
  bool RxSequenceKnown;
  // The last packet was dropped as a repeat or late one; RxLateNext is the
  // number that follows it.
  bool RxLateDropped;
  uint16_t RxLateNext;
  // RxSequence extended past 16 bits: what each delivered message is stamped
  // with in JournalIn.
  uint32_t RxExtendedSequence;

  // Recovery journal. JournalIn: what the output was given, repaired after a
  // loss from the journal the partner sends (RxJournal, parsed). JournalOut:
  // what this side sent, built into each packet while JournalEnabled.
  CJournalReceiver JournalIn;
  TRecoveryJournal RxJournal;
  CJournalSender JournalOut;
  // Guard packets: GuardDelay ms between the packet before and the next
  // guard, which is due when Guard runs out; none while it is stopped.
  uint32_t GuardDelay;
  TDeadlineTimer Guard;
  // Until JournalProbationEnd (clock time) a journal covers at most one
  // channel (see JournalWithheld).
  uint64_t JournalProbationEnd;

  uint32_t SyncTimestamps[6];
  std::atomic<bool> ConnectionLost;
  std::atomic<bool> ClosedByPeer;
  std::atomic<bool> RefusedByPeer;

 private:
  // One run: StartRun (the clock, AdvanceTimers), ProcessDatagram for each
  // datagram received, then FinishRun ("NO", AdvanceInitiator, Transmit).
  bool StartRun();  // false when no session runs: the run ends there
  void AdvanceTimers();
  void FinishRun();
  void AdvanceInitiator();
  void Transmit();
  // The session timer ran out at this run and nothing armed it again since.
  bool TimedOut() const { return TimerExpired && !Timer.Running(); }

  static void ControlDatagramArrived(void* self, const uint8_t* data, size_t length,
                                     uint32_t fromIP, uint16_t fromPort);
  static void DataDatagramArrived(void* self, const uint8_t* data, size_t length, uint32_t fromIP,
                                  uint16_t fromPort);
  void ProcessControlDatagram(const uint8_t* data, size_t length, uint32_t fromIP,
                              uint16_t fromPort);
  void ProcessDataDatagram(const uint8_t* data, size_t length, uint32_t fromIP, uint16_t fromPort);
  void ProcessSyncPacket(CDatagramReader* reader);

  // "IN", "OK", "NO" or "BY" built into buffer (RTP_SESSION_COMMAND_MAX
  // bytes); returns its length.
  size_t BuildSessionCommand(uint8_t* buffer, TRTPCommand command, bool withName) const;
  void SendSessionCommand(int socket, TRTPCommand command, bool withName, uint32_t address,
                          uint16_t port);
  void EnterOpenState();
  void ArmSyncPeriod();
  void ResetDecoder();
  // Both journals start over: a new session begins. Notes the output still
  // sounds are ended first when releaseNotes (the partner restarted while
  // the session stayed open; otherwise the engine ends them).
  void ResetJournals(bool releaseNotes);
  void StartJournalProbation();
  void RecoverFromJournal(CDatagramReader journal, uint16_t lastReceived, uint16_t ahead);
  void ProcessFeedback(CDatagramReader* reader, uint32_t fromIP);
  // The packets this side sends carry a journal (on, and not withheld).
  bool SendsJournal() const;
  void WithholdJournal();
  bool GuardDue();
  void DropPartialMessage();
  uint32_t TxEntryLength(uint32_t available) const;
  uint32_t TxSysExRemainder(uint32_t offset, uint32_t available) const;
  void TxTake(uint8_t* destination, uint32_t count);

  TLongMIDIRTPMsg TxMessage;
  uint8_t RxBuffer[RTP_MAX_DATAGRAM];
  uint8_t TxJournal[RTP_MAX_JOURNAL_SIZE];
  uint8_t RepairMessage[3];  // the repairs give channel messages only
};

#endif
