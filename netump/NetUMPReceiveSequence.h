// SPDX-License-Identifier: MIT
// The receive side of a NetUMP session's UMP Data: which command comes next,
// the repeats that error correction brings (taken once), the commands held
// behind a gap so that delivery stays in order, the Retransmit Requests that
// ask for the missing ones and their timer, giving a gap up, the Session
// Reset sent after a gap given up and the one received from the peer, and
// the SysEx7 hold: after a gap, and at the start of a session, SysEx7
// continue and end UMPs are not delivered until a SysEx7 start or complete
// UMP has been, so that two sides of a gap are never joined into one SysEx.
//
// A gap that the repeats do not fill holds the later commands (up to
// RX_HOLD_COMMANDS) and is asked for RETRANSMIT_WAIT_MS after it is seen,
// then every RETRANSMIT_INTERVAL_MS; after RETRANSMIT_TRIES requests without
// an answer, or on the peer's Retransmit Error, what is held is delivered
// with the gap, and after the tries a Session Reset asks the peer to start
// its numbering over. A peer that let two gaps go unanswered without ever
// answering (an early NetUMP peer skips the requests), or that refused a
// request (the handler saw its NAK), is not asked again in the session: what
// is held is delivered at once with the gap, and so is what follows any
// later gap. A peer that refused a Session Reset is not sent one again in
// the session: a gap given up is delivered with its hole, and the peer's
// numbering goes on.
//
// It does not know the session: the handler gives it the peer's UMP Data
// commands and the other commands that concern it, runs its timers, and
// resets it when a session opens. The UMPs go out one at a time through the
// deliver function, the requests to the peer through the send function.
//
// Threads: the timer thread only (the handler's runs), with the session's
// lock held; never blocks, allocates nothing. Tests read its members between
// runs.
#ifndef ORV_NETUMPRECEIVESEQUENCE_H
#define ORV_NETUMPRECEIVESEQUENCE_H

#include <stdint.h>

#include "netump/NetUMPCommand.h"
#include "platform/Transport.h"

// Receives one UMP: four words in host byte order, zero after its size.
typedef void (*TNetUMPDeliverFunction)(void* context, unsigned int* ump);

class CNetUMPReceiveSequence {
 public:
  // Commands held behind a gap (by sequence number, from the first missing
  // one on); later ones are dropped and asked for again.
  static constexpr uint32_t RX_HOLD_COMMANDS = 64;
  // A command numbered this far or farther from the next one expected,
  // either way, starts the numbering over (repeats and retransmissions come
  // from histories of at most 1000 commands).
  static constexpr int16_t RX_RENUMBER_DISTANCE = 2048;
  // A gap is asked for RETRANSMIT_WAIT_MS after it is seen (a reordered
  // datagram may still fill it), then every RETRANSMIT_INTERVAL_MS,
  // RETRANSMIT_TRIES times in all.
  static constexpr uint32_t RETRANSMIT_WAIT_MS = 10;
  static constexpr uint32_t RETRANSMIT_INTERVAL_MS = 40;
  static constexpr uint32_t RETRANSMIT_TRIES = 12;
  // A Session Reset is sent again this often while its reply does not come,
  // SESSION_RESET_TRIES times in all.
  static constexpr uint32_t SESSION_RESET_MS = 100;
  static constexpr uint32_t SESSION_RESET_TRIES = 3;

  // A received command held behind a gap.
  struct TRX_HELD {
    bool Valid;
    uint16_t Sequence;
    uint32_t Words;                                         // payload words
    uint32_t Data[CNetUMPWire::MAX_UMP_WORDS_PER_COMMAND];  // host byte order
  };
  // What the retransmission did, for tests and benchmarks.
  struct TCOUNTS {
    uint32_t RequestsSent;
    uint32_t ErrorsReceived;
    uint32_t GapsRepaired;
    uint32_t GapsGivenUp;  // delivered with commands missing
    uint32_t SessionResetsSent;
    uint32_t SessionResetsReceived;
  };

  // deliver(context, ump) takes each UMP delivered, send(context, ...) sends
  // a request to the peer.
  CNetUMPReceiveSequence(TNetUMPDeliverFunction deliver, TNetUMPSendFunction send, void* context);
  CNetUMPReceiveSequence(const CNetUMPReceiveSequence&) = delete;
  CNetUMPReceiveSequence& operator=(const CNetUMPReceiveSequence&) = delete;

  // One UMP Data command of the peer: its number and its payload (words
  // words, host byte order), received at now. Delivers it and what it
  // releases from the hold, holds it behind a gap, or drops it as a repeat.
  void CommandReceived(uint16_t sequence, const uint32_t* payload, uint32_t words, uint64_t now);
  // The timers at now: the gap's next Retransmit Request, or giving it up
  // after the last; the Session Reset sent again, or taken as answered.
  void AdvanceTimers(uint64_t now);
  // The earliest of those timers; NO_DEADLINE when none runs.
  uint64_t Deadline() const;

  // The peer's Retransmit Error: what is missing is gone; the gap is given
  // up at once.
  void RetransmitErrorReceived(uint64_t now);
  // The peer's Session Reset: what is held is delivered, the Session Reset
  // Reply is sent, and the peer's numbering may go on or start over. (Our
  // transmit side starting over is the handler's part.)
  void SessionResetReceived(uint64_t now);
  // The peer's Session Reset Reply, taken while our Session Reset waits.
  void SessionResetReplyReceived();
  // The peer refused our Retransmit Request: none is sent for the rest of
  // the session, and a gap held now is given up at once (no Session Reset).
  void RetransmitRequestRefused(uint64_t now);
  // The peer refused our Session Reset: it is not sent again in the session
  // (nor repeated now), and the peer is taken to go on with its numbering.
  void SessionResetRefused();

  // A new session: nothing received, nothing held, the SysEx7 hold on, and
  // nothing known of how the peer answers requests.
  void Reset();

  uint16_t NextSequence;  // sequence number that follows the last command taken
  bool SequenceKnown;     // a command of this session has been taken
  bool SysExHeld;         // SysEx7 continue/end held back until a start or complete
  bool Gap;               // commands after NextSequence are missing
  // A Session Reset passed: the peer may number from 0 again, or go on and
  // repeat its last commands.
  bool AfterReset;
  uint16_t Newest;                  // newest sequence number seen during a gap
  uint32_t GapTries;                // Retransmit Requests sent for the gap
  TDeadlineTimer GapTimer;          // the next request, while Gap
  bool PeerRetransmits;             // the peer answered a request in this session
  uint32_t UnansweredGaps;          // gaps whose requests all went unanswered
  bool PeerIgnoresRequests;         // two of them, and no answer ever, or a refusal: gaps are
                                    // not asked for
  bool PeerRefusesReset;            // it refused our Session Reset: none is sent again
  uint32_t ResetTriesLeft;          // Session Reset sent, its reply awaited
  TDeadlineTimer ResetTimer;        // the next Session Reset, while ResetTriesLeft > 0
  TRX_HELD Held[RX_HOLD_COMMANDS];  // by sequence number modulo RX_HOLD_COMMANDS
  TCOUNTS Counts;

 private:
  // The command numbered NextSequence: its UMPs are delivered.
  void Take(uint16_t sequence, const uint32_t* payload, uint32_t words);
  // A command ahead commands after NextSequence: held, and the gap asked for.
  void Hold(uint16_t sequence, uint16_t ahead, const uint32_t* payload, uint32_t words,
            uint64_t now);
  // Delivers what the hold releases in order. took: a command was just
  // taken (progress, when it fills a gap).
  void DrainHeld(bool took, uint64_t now);
  TRX_HELD* HeldCommand(uint16_t sequence);
  // Consecutive commands missing from NextSequence on (at least 1).
  uint16_t MissingRun();
  // Delivers what is held in order, with the holes, and goes on after the
  // newest command seen. reset: the peer is asked to start over.
  void GiveUpGap(bool reset, uint64_t now);
  void SessionResetReplied();
  void SendToPeer(const TNETUMP_SHORT_DATAGRAM& datagram);
  // The UMPs of one command, whole ones only, through the SysEx7 hold.
  void DeliverPayload(const uint32_t* words, uint32_t count);

  TNetUMPDeliverFunction Deliver;
  TNetUMPSendFunction Send;
  void* Context;
};

#endif
