// SPDX-License-Identifier: MIT
// A session handler as the engine sees it, whichever transport it speaks
// (CRTP_MIDI, CNetUMPHandler): complete MIDI 1.0 messages in (QueueMIDI),
// complete MIDI 1.0 messages out (through the callback each handler is given
// when it is made), one run at a time on the engine's timer thread, and the
// few facts the engine needs between runs. The engine knows the transport in
// one place only: where it makes a slot's handler.
//
// Threads: the timer thread runs the handler and queues MIDI into it, with
// the slot's lock held; the user-interface thread makes and starts the
// handler before the timer thread sees it, reads its reports under the lock,
// and deletes it once no other thread can reach it (the destructor ends the
// session with the peer and may block; see each handler).
#ifndef ORV_SESSIONHANDLER_H
#define ORV_SESSIONHANDLER_H

#include <stddef.h>
#include <stdint.h>

// What became of a MIDI message handed to QueueMIDI.
enum TQueueResult {
  QUEUE_QUEUED,       // it leaves with the next packets
  QUEUE_NO_ROOM_YET,  // the transmit queue is full: offer it again after a run
  QUEUE_REFUSED       // never: the session is not open, or the transport cannot carry it
};

// Session status codes, either transport (what the window shows).
constexpr int SESSION_STATUS_CLOSED = 0;
constexpr int SESSION_STATUS_INVITING = 1;
constexpr int SESSION_STATUS_WAITING = 2;  // for the peer's invitation
constexpr int SESSION_STATUS_OPEN = 3;
// NetUMP: the invited host asks for authentication, which sessions do not
// give; no Invitation goes until the user connects again.
constexpr int SESSION_STATUS_AUTH_REQUIRED = 4;
// NetUMP: the invited host refused the invitation (its BYE 0x40 to 0x45, or
// a digest it found wrong); no Invitation goes until the user connects
// again. RefusalReason says why.
constexpr int SESSION_STATUS_REFUSED = 5;

// Who may open a session with a listening handler. The handler asks for every
// invitation that does not come from its partner (a host that is not the
// partner's address and port, or any invitation while it has none): on the
// timer thread, with the slot's lock held; never blocks. False: the
// invitation is refused (RTP-MIDI "NO", NetUMP BYE 0x42) and nothing of the
// session changes. The engine counts the refusals it decides.
typedef bool (*TAdmitInvitation)(void* context, uint32_t address, uint16_t port);

class CSessionHandler {
 public:
  virtual ~CSessionHandler() = default;

  // Timer thread, never blocks: one run (timers due, the datagrams waiting
  // on the sockets, what is queued to send).
  virtual void RunSession() = 0;
  // Timer thread, right after a run; never blocks. When the handler must run
  // again although nothing arrives (NO_DEADLINE: never; at or before the
  // run's clock reading: at once).
  virtual uint64_t NextDeadline() const = 0;

  // Timer thread, never blocks. One complete MIDI 1.0 message (status byte
  // first), whole or not at all.
  virtual TQueueResult QueueMIDI(const uint8_t* message, size_t length) = 0;

  // Any thread, never blocks: SESSION_STATUS_...
  virtual int SessionStatus() = 0;
  // Any thread, never blocks. True once per lost or peer-closed connection.
  virtual bool ReadAndResetConnectionLost() = 0;
  // Timer thread, never blocks. True once after the peer of an open session
  // started a new one: the notes the old one sounded are to be ended by the
  // engine. A handler that ends them itself never reports it.
  virtual bool ReadAndResetRestarted() { return false; }
  // Timer thread, never blocks. True once when the peer ended the session
  // and the handler, the side that invited, invites no more: the engine
  // releases it. A handler that goes on by itself never reports it.
  virtual bool ReadAndResetFinished() { return false; }
  // Timer thread, never blocks. Messages of the peer dropped since the last
  // call, then 0 again: SysEx longer than the handler takes, and messages
  // that MIDI 1.0 cannot carry.
  virtual uint32_t TakeSysExTooLong() = 0;
  virtual uint32_t TakeUnconvertible() { return 0; }
  // Any thread, never blocks. The round trip to the peer in units of 100 us
  // while open, -1 when the transport does not measure it.
  virtual int GetLatency() { return -1; }
  // Any thread, never blocks. True while an open RTP-MIDI session sends no
  // recovery journal although its setting is on (see CRTP_MIDI).
  virtual bool IsJournalWithheld() const { return false; }
  // Any thread, never blocks. While SESSION_STATUS_REFUSED: the reason the
  // host gave (NetUMP BYE reason 0x40 to 0x45); otherwise -1.
  virtual int RefusalReason() const { return -1; }

  // The initiator's peer address, host byte order (0: not known yet), by
  // the thread that drives the handler. Never blocks.
  virtual void SetPeerAddress(uint32_t address) = 0;
  // The handler's sockets (up to two, -1 for none), which the engine waits
  // on; they stay the same from the session's start to the destructor.
  virtual void Sockets(int sockets[2]) const = 0;

  // Timer thread, or any thread that holds the slot's lock; never blocks.
  // The partner of the session (host byte order; RTP-MIDI: its control
  // port) while one is accepted or open; false while there is none.
  virtual bool Partner(uint32_t* address, uint16_t* port) const {
    (void)address;
    (void)port;
    return false;
  }

  // UI thread, before the handler is started. Who may invite it while it
  // listens (see TAdmitInvitation); without a callback, anyone may.
  void SetAdmission(TAdmitInvitation admit, void* context) {
    Admit = admit;
    AdmitContext = context;
  }

 protected:
  // Timer thread: may address:port open a session with this listener?
  bool Admits(uint32_t address, uint16_t port) const {
    return Admit == nullptr || Admit(AdmitContext, address, port);
  }

 private:
  TAdmitInvitation Admit = nullptr;
  void* AdmitContext = nullptr;
};

#endif
