// SPDX-License-Identifier: MIT
#include "netump/NetUMPMIDI1.h"

#include <string.h>

// Converts between MIDI 1.0 bytes and UMP words. ToUMP keeps no state and tries the SysEx
// transcoder only when the plain one declines. Deliver goes the other way, one UMP per call,
// gathering SysEx7 in SysEx across calls, so UMPs must arrive in order. Losses add up in two
// counters until taken.
uint32_t CNetUMPMIDI1::ToUMP(const uint8_t* message, size_t length, uint32_t* words) {
  if (message == nullptr || length == 0 || length > MAX_MESSAGE) return 0;
  const unsigned int n = static_cast<unsigned int>(length);
  if (TranscodeMIDI1_UMP(message, n, words)) return UMPSize[words[0] >> 28];
  uint32_t count = 0;
  unsigned int position = 0;
  while (count + 2 <= MAX_MESSAGE_WORDS && TranscodeSYSEX_UMP(message, n, &position, words + count))
    count += 2;
  // Bytes left over mean failure, even though words may already be partly written.
  return position < n ? 0 : count;
}

void CNetUMPMIDI1::Deliver(const uint32_t* ump, TMIDI1Callback callback, void* context) {
  if ((ump[0] >> 28) == UMP_MT_MIDI2_VOICE) {
    uint8_t bytes[UMP_MIDI2_MAX_BYTES];
    uint8_t lengths[UMP_MIDI2_MAX_MESSAGES];
    const unsigned int messages = TranscodeMIDI2_MIDI1(ump, bytes, lengths);
    if (messages == 0) Unconvertible++;
    // Messages lie back to back: with lengths 3 and 3, the second starts at offset 3.
    unsigned int offset = 0;
    for (unsigned int i = 0; i < messages; i++) {  // one message per call
      callback(context, bytes + offset, lengths[i]);
      offset += lengths[i];
    }
    return;
  }
  uint8_t bytes[8];
  const unsigned int count = TranscodeUMP_MIDI1(ump, bytes);
  if (count > 0) {
    callback(context, bytes, count);
    return;
  }
  const uint32_t status = (ump[0] >> 20) & 0xF;
  if ((ump[0] >> 28) != UMP_MT_SYSEX7 || status < UMP_SYSEX7_START || status > UMP_SYSEX7_END) {
    Unconvertible++;  // nothing MIDI 1.0 can carry
    return;
  }
  const unsigned int length = RebuildSYSEXFromUMP(ump, &SysEx);
  if (SysEx.TooLong > 0) {  // abandoned whole: nothing of it was delivered
    SysExTooLong += SysEx.TooLong;
    // Cleared so the next UMP does not add the same loss again.
    SysEx.TooLong = 0;
  }
  // Zero length means nothing to deliver yet; the callback gets SysEx's own buffer, not a copy.
  if (length > 0 && length <= sizeof(SysEx.Buffer)) callback(context, SysEx.Buffer, length);
}

CNetUMPMIDI1::CNetUMPMIDI1() : SysExTooLong(0), Unconvertible(0) {
  Reset();
}

void CNetUMPMIDI1::Reset() {
  memset(&SysEx, 0, sizeof(SysEx));
}

uint32_t CNetUMPMIDI1::TakeSysExTooLong() {
  const uint32_t count = SysExTooLong;
  SysExTooLong = 0;
  return count;
}

uint32_t CNetUMPMIDI1::TakeUnconvertible() {
  const uint32_t count = Unconvertible;
  Unconvertible = 0;
  return count;
}
