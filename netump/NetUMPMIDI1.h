// SPDX-License-Identifier: MIT
// MIDI 1.0 for a NetUMP session: a complete MIDI 1.0 message becomes the UMPs
// it travels as (one UMP, or a SysEx as a SysEx7 start, continues and end),
// and the UMPs the peer sends become MIDI 1.0 messages again: MIDI 1.0
// channel voice and system UMPs as they are, MIDI 2.0 channel voice
// translated, SysEx7 gathered up to its end. What MIDI 1.0 cannot carry is
// counted, never delivered. Timer thread; nothing blocks, nothing is
// allocated.
#ifndef ORV_NETUMPMIDI1_H
#define ORV_NETUMPMIDI1_H

#include <stddef.h>
#include <stdint.h>

#include "ump/UMPTranscode.h"

// Receives one complete MIDI 1.0 message.
typedef void (*TMIDI1Callback)(void* context, const uint8_t* message, size_t length);

class CNetUMPMIDI1 {
 public:
  // Longest MIDI 1.0 message either way, F0 and F7 of a SysEx included.
  static constexpr uint32_t MAX_MESSAGE = UMP_SYSEX_MAX_BYTES;
  // UMP words of the longest message: one SysEx7 UMP (two words) per six
  // data bytes, and the start and end.
  static constexpr uint32_t MAX_MESSAGE_WORDS = 2 * (MAX_MESSAGE / 6 + 2);

  CNetUMPMIDI1();

  // The UMP words (host byte order, at most MAX_MESSAGE_WORDS) of one
  // complete MIDI 1.0 message; 0 when it is not one that converts.
  static uint32_t ToUMP(const uint8_t* message, size_t length, uint32_t* words);

  // One UMP from the peer: the MIDI 1.0 messages it completes go to
  // callback(context, ...), one call each.
  void Deliver(const uint32_t* ump, TMIDI1Callback callback, void* context);

  // A new session: no SysEx in progress (the counts stay until taken).
  void Reset();

  // Dropped since the last call, then 0 again: SysEx longer than
  // MAX_MESSAGE, and UMPs MIDI 1.0 cannot carry (utility messages, MIDI 2.0
  // channel voice without a MIDI 1.0 counterpart, 8-bit SysEx and mixed
  // data, flex data, statuses their type does not take).
  uint32_t TakeSysExTooLong();
  uint32_t TakeUnconvertible();

 private:
  TUMP_SYSEX_STATE SysEx;
  uint32_t SysExTooLong;
  uint32_t Unconvertible;
};

#endif
