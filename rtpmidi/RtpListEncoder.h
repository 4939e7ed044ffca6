// SPDX-License-Identifier: MIT
// The outgoing MIDI list of RTP-MIDI packets: a ring of list entries (a delta
// time, then one complete MIDI message with its status byte), and how each
// packet's list is filled from it. Entries leave whole and in order; a SysEx
// longer than a packet's list leaves as RFC 6295 segments over consecutive
// lists (first F0 ... F0, middle F7 ... F0, last F7 ... F7).
//
// Threads: the timer thread both queues (Push, PushMessage) and fills the
// lists (Fill), so the ring has a single thread at both ends. Nothing
// blocks; nothing is allocated.
#ifndef ORV_RTP_LIST_ENCODER_H
#define ORV_RTP_LIST_ENCODER_H

#include <stddef.h>
#include <stdint.h>

#include "platform/Ring.h"
#include "rtpmidi/RtpProtocol.h"

class CRtpListEncoder {
 public:
  CRtpListEncoder() : TxSysExSegmenting(false) {}
  CRtpListEncoder(const CRtpListEncoder&) = delete;
  CRtpListEncoder& operator=(const CRtpListEncoder&) = delete;

  // Queues length bytes of whole list entries, all or nothing: false when
  // they do not fit in the room left.
  bool Push(const uint8_t* entries, uint32_t length);
  // Queues one complete message as a list entry of its own (delta time 0),
  // all or nothing.
  bool PushMessage(const uint8_t* message, uint32_t length);
  bool Empty() const { return TxFIFO.Empty(); }

  // Moves whole queued list entries into destination (limit bytes, at least
  // RTP_MAX_LIST_SIZE - RTP_MAX_JOURNAL_SIZE and at most RTP_MAX_LIST_SIZE;
  // a limit outside is taken as the nearest of the two) and returns their
  // byte count: 0 when nothing is queued. A SysEx longer than the list
  // leaves as segments over consecutive calls; the entries queued behind it
  // follow its last segment.
  int Fill(uint8_t* destination, int limit = RTP_MAX_LIST_SIZE);

  // The queued list entries.
  CRing<uint8_t, RTP_TXFIFO_SIZE, RING_ONE_THREAD> TxFIFO;
  // A SysEx longer than one list is being sent in segments: the bytes at the
  // head of the ring continue it.
  bool TxSysExSegmenting;

 private:
  uint32_t ContinueSysEx(uint8_t* destination, uint32_t room, uint32_t* available);
  uint32_t EntryLength(uint32_t available) const;
  uint32_t SysExRemainder(uint32_t offset, uint32_t available) const;
  void Take(uint8_t* destination, uint32_t count);
};

#endif
