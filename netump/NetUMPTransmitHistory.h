// SPDX-License-Identifier: MIT
// The transmit side of a NetUMP session's UMP Data: the numbering of the
// commands sent, the history they are kept in (a word ring of HISTORY_WORDS
// words and HISTORY_COMMANDS commands), the error-correction repeats each
// datagram carries (the FEC_SLOT_COUNT - 1 commands before the new one,
// oldest first), the zero-word commands ("flushes") after the last data, and
// the answers to the peer's Retransmit Request: the commands asked for with
// their own numbers, or Retransmit Error once they have left the history.
//
// The history does not know the session: the handler gives it the UMP words
// of each new command, asks it whether a flush is due, and passes it the
// peer's requests; it answers the peer through the send function it was
// made with.
//
// Threads: the timer thread only (the handler's runs), with the session's
// lock held; never blocks, allocates nothing. Tests and benchmarks read its
// members between runs.
#ifndef ORV_NETUMPTRANSMITHISTORY_H
#define ORV_NETUMPTRANSMITHISTORY_H

#include <stdint.h>

#include "netump/NetUMPCommand.h"
#include "platform/Transport.h"

class CNetUMPTransmitHistory {
 public:
  // Commands sent, header words included (32 KB of words; 1024 commands of
  // one UMP, over a second of one a millisecond, or 127 of 64 words). A
  // peer that asks again every 100 ms gets ten tries.
  static constexpr uint32_t HISTORY_WORDS = 8192;
  static constexpr uint32_t HISTORY_COMMANDS = 1024;
  // Zero-word UMP Data commands after the last data: the first
  // FLUSH_FIRST_MS after it, each next one twice as late, at most
  // FLUSH_MAX_INTERVAL_MS apart, FLUSH_COUNT of them (more than a run of ten
  // lost datagrams).
  static constexpr uint32_t FLUSH_FIRST_MS = 10;
  static constexpr uint32_t FLUSH_MAX_INTERVAL_MS = 1000;
  static constexpr uint32_t FLUSH_COUNT = 12;

  // One command of the history: where its words start in Words (a running
  // count, masked on use), its number, and how many words (header included).
  struct THISTORY_ENTRY {
    uint32_t Offset;
    uint16_t Sequence;
    uint16_t Words;
  };
  // What the answers to the peer's requests did, for tests and benchmarks.
  struct TCOUNTS {
    uint32_t RequestsAnswered;  // by resending
    uint32_t ErrorsSent;        // Retransmit Error: gone from the history
  };

  // send(context, ...) sends an answer to the peer.
  CNetUMPTransmitHistory(TNetUMPSendFunction send, void* context);
  CNetUMPTransmitHistory(const CNetUMPTransmitHistory&) = delete;
  CNetUMPTransmitHistory& operator=(const CNetUMPTransmitHistory&) = delete;

  // Before the session starts: each datagram repeats the commands before
  // the new one (on, the default) or carries the new one only.
  void SetErrorCorrection(bool on) { ErrorCorrection = on; }

  // The next UMP Data command, of the count payload words (host byte order,
  // whole UMPs, at most MAX_UMP_WORDS_PER_COMMAND; 0 for a flush): numbered
  // NextSequence, kept, and written as a datagram into out (room for
  // MAX_DATAGRAM_WORDS words, network byte order) after the commands it
  // repeats. Returns the datagram's length in words. A command with data
  // starts the flushes over, the first FLUSH_FIRST_MS after now.
  uint32_t BuildDatagram(const uint32_t* payload, uint32_t count, uint64_t now, uint32_t* out);
  // true once for each flush that is due at now: it is counted, and the
  // next one is armed.
  bool TakeFlushDue(uint64_t now);
  // When the next flush is due; NO_DEADLINE when none is.
  uint64_t Deadline() const { return FlushesLeft > 0 ? FlushTimer.Deadline() : NO_DEADLINE; }

  // The peer's Retransmit Request: count commands (0: all up to the newest)
  // from sequence on, resent with their own numbers, as many to a datagram as
  // fit, in at most maxDatagrams datagrams (the peer asks again for the
  // rest); Retransmit Error when the first of them has left the history.
  // Returns how many datagrams left (the send function may refuse some).
  uint32_t AnswerRetransmitRequest(uint16_t sequence, uint16_t count, uint32_t maxDatagrams);

  // Numbering from 0, an empty history, no flushes due.
  void Reset();
  // Numbering from 0 again, the history kept (a session that starts over;
  // the history is emptied when the next one opens).
  void RestartNumbering() { NextSequence = 0; }

  uint16_t NextSequence;  // the number of the next command
  bool ErrorCorrection;
  // Entries First .. First + Count - 1 (masked), their words from WordStart
  // to WordEnd.
  THISTORY_ENTRY Entries[HISTORY_COMMANDS];
  uint32_t Words[HISTORY_WORDS];  // network byte order
  uint32_t First;
  uint32_t Count;
  uint32_t WordStart;
  uint32_t WordEnd;
  uint32_t FlushesLeft;       // zero-word commands still to send after the last data
  uint32_t FlushInterval;     // milliseconds between the last one and the next
  TDeadlineTimer FlushTimer;  // the next zero-word command, while FlushesLeft > 0
  TCOUNTS Counts;

 private:
  // command: words words (network byte order), numbered sequence.
  void Add(const uint32_t* command, uint32_t words, uint16_t sequence);
  const THISTORY_ENTRY* Find(uint16_t sequence) const;
  const THISTORY_ENTRY& At(uint32_t index) const {
    return Entries[(First + index) % HISTORY_COMMANDS];
  }
  // Appends entry's words to datagram at *length.
  void CopyWords(const THISTORY_ENTRY& entry, uint32_t* datagram, uint32_t* length) const;

  TNetUMPSendFunction Send;
  void* SendContext;
};

#endif
