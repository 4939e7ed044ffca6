// SPDX-License-Identifier: MIT
// RTP-MIDI session handler: the session protocol ("IN", "OK", "NO", "BY",
// "CK", "RS") on a control port N and a data port N + 1, and the RFC 6295
// MIDI payload in both directions. CRTP_MIDI is the session: its states
// and the transitions of each role (Initiator, Listener), the session timer,
// the run, and the reports the engine reads. It is made of pieces, each with
// its own state:
//  - CRtpSessionCommands (RtpSessionCommands.h): who this side and the
//    partner are, the sockets, each command built and sent, and the filter
//    every received datagram passes;
//  - CRtpClockSync (RtpClockSync.h): the clock exchange, the round trip, the
//    synchronisation periods and the watchdog they feed;
//  - CRtpListEncoder (RtpListEncoder.h): the outgoing ring of list entries
//    and SysEx segmentation;
//  - CRtpListDecoder (RtpListDecoder.h): the incoming list, running status
//    and SysEx reassembly;
//  - CRtpPackets (RtpPackets.h): the packets and the recovery journal in
//    both directions.
//
// Threads: the engine's timer thread drives a handler (RunSession and all that
// it calls) and also queues the outgoing MIDI into it (QueueMIDI), with the
// session's lock held; the user-interface thread sets a handler up before
// the timer thread drives it and reads the status queries while it runs.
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

#include "platform/SessionHandler.h"
#include "platform/Transport.h"
#include "rtpmidi/RtpClockSync.h"
#include "rtpmidi/RtpListDecoder.h"
#include "rtpmidi/RtpListEncoder.h"
#include "rtpmidi/RtpPackets.h"
#include "rtpmidi/RtpProtocol.h"
#include "rtpmidi/RtpSessionCommands.h"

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

// What moves a session from one state to another (see CRTP_MIDI::Initiator
// and CRTP_MIDI::Listener).
enum TRTPSessionEvent {
  RTP_EVENT_START,           // InitiateSession
  RTP_EVENT_RUN_START,       // a run starts, the session timer read (TimerExpired)
  RTP_EVENT_RUN_END,         // the run's datagrams are read: its "OK" (Marks), the timer
  RTP_EVENT_INVITED,         // "IN" on the control port
  RTP_EVENT_DATA_INVITED,    // "IN" on the data port
  RTP_EVENT_REFUSED,         // "NO" on either port, at the end of the run
  RTP_EVENT_BYE,             // "BY" on either port
  RTP_EVENT_SYNC_ANSWERED,   // "CK" count 1: the partner answered this side's exchange
  RTP_EVENT_SYNC_COMPLETED,  // "CK" count 2: the partner ended an exchange
  RTP_EVENT_SYNC_LOST,       // RTP_SYNC_WATCHDOG periods without an exchange
  RTP_EVENT_CLOSE            // CloseSession
};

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
  void SetCallback(TRTPMIDICallback callback, void* context) {
    Packets.SetOutput(callback, context);
  }
  // UI thread, before InitiateSession. A name of 64 bytes or more is refused
  // and the previous name kept. Does not block.
  void setSessionName(char* name);
  // UI thread, before InitiateSession. Whether the packets this side sends
  // carry a recovery journal (they do by default). Journals the partner
  // sends are always read. Does not block.
  void SetJournalEnabled(bool enabled) { Packets.JournalEnabled = enabled; }
  // UI thread, before InitiateSession and before the timer thread drives the
  // handler. Where the handler takes its time from (microseconds; function
  // nullptr: the monotonic clock, the default). The session clock counts
  // from the clock's reading here. Does not block.
  void SetClock(TClockFunction function, void* context);
  // UI thread, before the timer thread drives the handler. Binds the control
  // and data ports (Commands.ControlSocket, Commands.DataSocket) and starts
  // as initiator (state 2) or listener (state 10); its first run is due 1 ms
  // later. The sockets then stay as they are until the destructor closes
  // them (the engine waits on them): call it once per handler, since another
  // call makes new ones. 0, or -1 (control port) / -2 (data port) when a port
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
  uint32_t TakeSysExTooLong() override { return Decoder.TakeSysExTooLong(); }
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
    sockets[0] = Commands.ControlSocket;
    sockets[1] = Commands.DataSocket;
  }
  // Timer thread, or any thread that holds the session's lock; never blocks.
  // The partner's address and control port while one accepted the
  // invitation, is being accepted, or is open with this side (states 3, 5,
  // 6, 8, 11 and 12); false while inviting, waiting or closed.
  bool Partner(uint32_t* address, uint16_t* port) const override;

  // ---- session commands (timer thread; a failed send is not noticed) ----
  void SendInvitation(bool onControlPort) { Commands.Invite(onControlPort); }
  void SendInvitationReply(bool onControlPort, bool accept, unsigned int address,
                           unsigned short port) {
    Commands.Reply(onControlPort, accept, address, port);
  }
  void SendBYCommand() { Commands.SendBye(); }
  void SendSyncPacket(char count, unsigned int ts1High, unsigned int ts1Low, unsigned int ts2High,
                      unsigned int ts2Low, unsigned int ts3High, unsigned int ts3Low);
  void SendFeedbackPacket(unsigned short sequence) { Commands.SendFeedback(sequence); }

  // ---- receive side (timer thread, never blocks) ----
  // Acts on one datagram received on port from fromIP:fromPort (host byte
  // order), as the filter (CRtpSessionCommands::Read) sorts it: one function
  // per command; what the filter does not take from the partner changes
  // nothing. "OK" and "NO" from the partner only set Marks, which the rest
  // of the run acts on; everything else takes effect at once. Timers it arms
  // count from Now.
  void ProcessDatagram(TRTPPort port, const uint8_t* data, size_t length, uint32_t fromIP,
                       uint16_t fromPort);
  // Decodes one RTP-MIDI packet at the session clock (see CRtpPackets::Receive).
  void ProcessIncomingRTP(const unsigned char* packet, size_t length) {
    Packets.Receive(packet, length, SessionClock);
  }

  // ---- outgoing payload (timer thread) ----
  // The next packet at Now (see CRtpPackets::Prepare); 0 when none is due.
  int PrepareMessage(TLongMIDIRTPMsg* record, unsigned int timestamp) {
    return Packets.Prepare(record, timestamp, Commands.SSRC, Now);
  }
  // The next list from the queued entries (see CRtpListEncoder::Fill).
  int GeneratePayload(unsigned char* destination, int limit = RTP_MAX_LIST_SIZE) {
    return Encoder.Fill(destination, limit);
  }

  // ---- transitions a caller may force (timer thread) ----
  // The initiator starts over from the control port (a listener: nothing).
  void RestartSession();
  // The partner ended the session: as its "BY".
  void PartnerCloseSession();
  void CloseSockets() { Commands.CloseSockets(); }

  // ---- decoder (timer thread; see CRtpListDecoder) ----
  bool GetDeltaTime(CDatagramReader* list, unsigned int* delta) {
    return CRtpListDecoder::ReadDeltaTime(list, delta);
  }
  void GenerateMIDIEvent(CDatagramReader* list, unsigned int timestamp) {
    Decoder.DecodeCommand(list, timestamp);
  }
  void storeRTP_SYSEXData(unsigned char byte) { Decoder.StoreSysExByte(byte); }
  void sendRTP_SYSEXBuffer(unsigned int timestamp) { Decoder.DeliverSysEx(timestamp); }
  void initRTP_SYSEXBuffer() { Decoder.ResetSysEx(); }
  void sendMIDIToClient(unsigned int length, unsigned int timestamp) {
    Decoder.Deliver(length, timestamp);
  }

  // ---- the pieces ----
  CRtpSessionCommands Commands;
  CRtpClockSync ClockSync;
  CRtpListEncoder Encoder;
  CRtpListDecoder Decoder;
  CRtpPackets Packets;  // works on Encoder and Decoder

  // ---- the session ----
  std::atomic<bool> SessionClosed;
  std::atomic<uint32_t> SessionState;
  bool IsInitiator;
  // Invitations the session timer sent (see RTP_MAX_TIMER_INVITATIONS).
  uint32_t InvitationCount;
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
  // The last read stopped at its limits (RTP_MAX_DATAGRAMS_PER_RUN, or
  // MAX_BYTES_PER_SOCKET_RUN): more may wait.
  bool ReadCapped;

  // What the receive step of the current run saw from the partner, acted on
  // after it: "OK" on either port (with the SSRC of the control port's), and
  // "NO" on either.
  struct TRX_MARKS {
    bool ControlOK = false;
    bool DataOK = false;
    bool Refused = false;
    uint32_t AcceptedSSRC = 0;
  } Marks;

  std::atomic<bool> ConnectionLost;
  std::atomic<bool> ClosedByPeer;
  std::atomic<bool> RefusedByPeer;

 private:
  // Every transition of each role, event by event (the state diagram of
  // docs/architecture.md).
  void On(TRTPSessionEvent event, const TRtpCommandIn* in = nullptr);
  void Initiator(TRTPSessionEvent event);
  void InitiatorRunEnd();
  void Listener(TRTPSessionEvent event, const TRtpCommandIn* in);
  void ListenerInvited(const TRtpCommandIn& in);
  void ListenerWaits();
  // What the transitions do.
  void Enter(TRTPSessionState state, uint32_t timerMs);
  void InviteAgain(bool onControlPort);
  void EnterOpenState();
  void PartnerLeft(TRTPSessionState next);
  void PartnerRefused(TRTPSessionState next);
  void Close();
  void AdoptToken(const TRtpCommandIn& invitation);

  // One run: StartRun (the clock, AdvanceTimers), ProcessDatagram for each
  // datagram received, then FinishRun ("NO", the initiator's steps, Transmit).
  bool StartRun();  // false when no session runs: the run ends there
  void AdvanceTimers();
  void FinishRun();
  void Transmit();
  void EndSyncPeriod();
  // The session timer ran out at this run and nothing armed it again since.
  bool TimedOut() const { return TimerExpired && !Timer.Running(); }

  // One function per command received.
  void OnInvitation(const TRtpCommandIn& in);
  void OnAccepted(const TRtpCommandIn& in);
  void OnRefused(const TRtpCommandIn& in);
  void OnBye(const TRtpCommandIn& in);
  void OnSync(const TRtpCommandIn& in);
  void OnFeedback(const TRtpCommandIn& in);

  static void ControlDatagramArrived(void* self, const uint8_t* data, size_t length,
                                     uint32_t fromIP, uint16_t fromPort);
  static void DataDatagramArrived(void* self, const uint8_t* data, size_t length, uint32_t fromIP,
                                  uint16_t fromPort);

  TLongMIDIRTPMsg TxMessage;
  uint8_t RxBuffer[RTP_MAX_DATAGRAM];
};

#endif
