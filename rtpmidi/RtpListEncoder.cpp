// SPDX-License-Identifier: MIT
// The outgoing MIDI list: the ring of list entries and SysEx segmentation.
#include "rtpmidi/RtpListEncoder.h"

#include "ump/MIDI1.h"

bool CRtpListEncoder::Push(const uint8_t* entries, uint32_t length) {
  return TxFIFO.Push(entries, length);
}

bool CRtpListEncoder::PushMessage(const uint8_t* message, uint32_t length) {
  static const uint8_t delta = 0;
  return TxFIFO.Push(&delta, 1, message, length);
}

// Moves count bytes from the head of the ring to destination.
void CRtpListEncoder::Take(uint8_t* destination, uint32_t count) {
  TxFIFO.Copy(0, destination, count);
  TxFIFO.Drop(count);
}

// Length of the list entry at the head of the ring: a delta time of one to
// four octets, then one MIDI message with its status byte (a SysEx up to and
// including its 0xF7). Never more than what is queued.
uint32_t CRtpListEncoder::EntryLength(uint32_t available) const {
  uint32_t i = 0;
  for (int octet = 0; octet < 4 && i < available; octet++) {
    if ((TxFIFO.At(i++) & 0x80) == 0) break;
  }
  if (i >= available) return available;
  const uint8_t status = TxFIFO.At(i);
  if (status == MIDI1_SYSEX) return i + SysExRemainder(i, available);
  // What is no message by itself takes its one byte.
  const size_t length = MIDI1MessageLength(status);
  const uint32_t command = length > 0 ? static_cast<uint32_t>(length) : 1;
  return i + command < available ? i + command : available;
}

// Bytes from offset bytes behind the head of the ring up to and including the
// first 0xF7, or all that is queued from there when there is none.
uint32_t CRtpListEncoder::SysExRemainder(uint32_t offset, uint32_t available) const {
  for (uint32_t j = offset; j < available; j++) {
    if (TxFIFO.At(j) == MIDI1_SYSEX_END) return j - offset + 1;
  }
  return available - offset;
}

// The next segment of the SysEx being segmented, at the start of a list of
// room bytes: a middle segment F7 ... F0, or the last F7 ... F7. Returns its
// length; *available loses what was taken from the ring.
uint32_t CRtpListEncoder::ContinueSysEx(uint8_t* destination, uint32_t room, uint32_t* available) {
  const uint32_t rest = SysExRemainder(0, *available);
  uint32_t n = 0;
  destination[n++] = 0x00;
  destination[n++] = MIDI1_SYSEX_END;
  uint32_t take = rest;
  if (rest + 2 > room) take = room - 3;
  Take(destination + n, take);
  n += take;
  *available -= take;
  if (take < rest) {
    destination[n++] = MIDI1_SYSEX;
  } else {
    TxSysExSegmenting = false;
  }
  return n;
}

int CRtpListEncoder::Fill(uint8_t* destination, int limit) {
  if (limit > RTP_MAX_LIST_SIZE) limit = RTP_MAX_LIST_SIZE;
  if (limit < RTP_MAX_LIST_SIZE - RTP_MAX_JOURNAL_SIZE)
    limit = RTP_MAX_LIST_SIZE - RTP_MAX_JOURNAL_SIZE;
  const uint32_t room = static_cast<uint32_t>(limit);
  uint32_t available = TxFIFO.Count();
  if (available == 0) return 0;
  uint32_t n = 0;
  if (TxSysExSegmenting) n = ContinueSysEx(destination, room, &available);

  while (!TxSysExSegmenting && available > 0) {
    const uint32_t entry = EntryLength(available);
    if (n + entry <= room) {
      Take(destination + n, entry);
      n += entry;
      available -= entry;
      continue;
    }
    if (n > 0) break;  // the list is full: the rest goes in the next lists
    // One entry longer than a list can only be a SysEx: its first segment,
    // delta time, F0 and data, closed by F0.
    const uint32_t take = room - 1;
    Take(destination, take);
    n = take;
    destination[n++] = MIDI1_SYSEX;
    TxSysExSegmenting = true;
  }
  return static_cast<int>(n);
}
