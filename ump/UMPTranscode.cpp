// SPDX-License-Identifier: MIT
// Converters between MIDI 1.0 byte messages and Universal MIDI Packets, and
// from MIDI 2.0 channel voice UMPs to MIDI 1.0.
// Outgoing UMPs always carry group 0; the group of incoming UMPs is ignored.
#include "ump/UMPTranscode.h"

#include "ump/MIDI1.h"

extern "C" {

const uint32_t UMPSize[16] = {1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};

}  // extern "C"

namespace {

const unsigned int SYSEX7_BYTES = 6;  // data bytes one SysEx7 UMP can carry

// Word 0 of a UMP of the given message type, all other bits clear.
constexpr uint32_t TypeWord(uint32_t messageType) {
  return messageType << 28;
}

// Packs up to six SysEx data bytes into the two words of an MT 0x3 UMP
// with the given status and count. Positions beyond `available` stay 0.
void PackSysEx7(const uint8_t* data, unsigned int available, uint32_t status, uint32_t count,
                uint32_t* ump) {
  uint32_t w = TypeWord(UMP_MT_SYSEX7) | (status << 20) | (count << 16);
  uint32_t v = 0;
  if (available > 0) w |= static_cast<uint32_t>(data[0]) << 8;
  if (available > 1) w |= data[1];
  if (available > 2) v |= static_cast<uint32_t>(data[2]) << 24;
  if (available > 3) v |= static_cast<uint32_t>(data[3]) << 16;
  if (available > 4) v |= static_cast<uint32_t>(data[4]) << 8;
  if (available > 5) v |= data[5];
  ump[0] = w;
  ump[1] = v;
}

// The six data byte positions of a SysEx7 UMP, in wire order, masked to 7 bits.
void UnpackSysEx7(const uint32_t* ump, uint8_t* out) {
  const uint32_t w = ump[0], v = ump[1];
  out[0] = static_cast<uint8_t>((w >> 8) & 0x7F);
  out[1] = static_cast<uint8_t>(w & 0x7F);
  out[2] = static_cast<uint8_t>((v >> 24) & 0x7F);
  out[3] = static_cast<uint8_t>((v >> 16) & 0x7F);
  out[4] = static_cast<uint8_t>((v >> 8) & 0x7F);
  out[5] = static_cast<uint8_t>(v & 0x7F);
}

// MIDI 1.0 messages written one after the other into a caller's areas.
struct TMIDI1Output {
  uint8_t* Bytes;
  uint8_t* Lengths;
  unsigned int Count;  // messages so far
  unsigned int Used;   // bytes so far

  void Put(uint8_t status, uint8_t data1) {
    Bytes[Used] = status;
    Bytes[Used + 1] = data1;
    Lengths[Count++] = 2;
    Used += 2;
  }
  void Put(uint8_t status, uint8_t data1, uint8_t data2) {
    Bytes[Used] = status;
    Bytes[Used + 1] = data1;
    Bytes[Used + 2] = data2;
    Lengths[Count++] = 3;
    Used += 3;
  }
};

// Bits `shift` and up of a UMP word as a MIDI 1.0 data byte.
constexpr uint8_t Data7(uint32_t word, unsigned int shift) {
  return static_cast<uint8_t>((word >> shift) & 0x7F);
}

}  // namespace

extern "C" {

// MIDI input thread; never blocks.
bool TranscodeMIDI1_UMP(const uint8_t* message, unsigned int length, uint32_t* ump) {
  if (message == nullptr || length == 0) return false;
  const uint8_t status = message[0];

  if (status >= 0x80 && status <= 0xEF) {  // channel voice: the length decides
    if (length != 2 && length != 3) return false;
    uint32_t w = TypeWord(UMP_MT_MIDI1_VOICE) | static_cast<uint32_t>(status) << 16 |
                 static_cast<uint32_t>(message[1]) << 8;
    if (length == 3) w |= message[2];
    ump[0] = w;
    return true;
  }

  if (status == 0xF0) {  // SysEx that fits one complete SysEx7 UMP
    if (length < 2) return false;
    const unsigned int n = length - 2;  // the last byte is taken to be F7
    if (n > SYSEX7_BYTES) return false;
    // The byte after F0 always goes into bits 15-8 (F0 F7 gives 0x3000F700);
    // further positions only for the data bytes present.
    PackSysEx7(message + 1, n == 0 ? 1 : n, UMP_SYSEX7_COMPLETE, n, ump);
    return true;
  }

  if (length > 3) return false;  // any other first byte: system message, MT 0x1
  uint32_t w = TypeWord(UMP_MT_SYSTEM) | static_cast<uint32_t>(status) << 16;
  if (length >= 2) w |= static_cast<uint32_t>(message[1]) << 8;
  if (length == 3) w |= message[2];
  ump[0] = w;
  return true;
}

// MIDI input thread; never blocks. *position is the caller's cursor: 0 for
// the first call, then left as this function sets it.
bool TranscodeSYSEX_UMP(const uint8_t* message, unsigned int length, unsigned int* position,
                        uint32_t* ump) {
  if (message == nullptr || length < 2 || message[0] != 0xF0) return false;
  const unsigned int n = length - 2;    // data bytes m[1] .. m[n]
  if (n <= SYSEX7_BYTES) return false;  // sent whole by TranscodeMIDI1_UMP
  unsigned int p = *position;
  if (p > n) return false;

  if (p == 0) {  // start, six bytes
    PackSysEx7(message + 1, SYSEX7_BYTES, UMP_SYSEX7_START, SYSEX7_BYTES, ump);
    *position = 1 + SYSEX7_BYTES;
    return true;
  }
  const unsigned int remaining = n - p + 1;
  if (remaining > SYSEX7_BYTES) {  // continue, six bytes
    PackSysEx7(message + p, SYSEX7_BYTES, UMP_SYSEX7_CONTINUE, SYSEX7_BYTES, ump);
    *position = p + SYSEX7_BYTES;
    return true;
  }
  PackSysEx7(message + p, remaining, UMP_SYSEX7_END, remaining, ump);  // end, 1 to 6 bytes
  *position = p + 16;  // beyond n: the next call reports the end
  return true;
}

// Timer thread; never blocks. Writes at most 8 bytes.
unsigned int TranscodeUMP_MIDI1(const uint32_t* ump, uint8_t* bytes) {
  const uint32_t w = ump[0];
  const uint32_t mt = w >> 28;
  const uint8_t s = static_cast<uint8_t>(w >> 16);
  const uint8_t d1 = static_cast<uint8_t>(w >> 8);
  const uint8_t d2 = static_cast<uint8_t>(w);

  // System messages (F1 to FF) in an MT 0x1 UMP, channel voice (80 to EF)
  // in an MT 0x2 UMP; SysEx and undefined statuses are neither.
  const bool system = mt == UMP_MT_SYSTEM && s > MIDI1_SYSEX;
  const bool voice = mt == UMP_MT_MIDI1_VOICE && s >= MIDI1_NOTE_OFF && s < MIDI1_SYSEX;
  if (system || voice) {
    const size_t length = MIDI1MessageLength(s);
    if (length == 0) return 0;
    bytes[0] = s;
    if (length > 1) bytes[1] = d1;
    if (length > 2) bytes[2] = d2;
    return static_cast<unsigned int>(length);
  }

  if (mt == UMP_MT_SYSEX7 && ((w >> 20) & 0xF) == UMP_SYSEX7_COMPLETE) {
    const uint32_t count = (w >> 16) & 0xF;
    if (count > SYSEX7_BYTES) return 0;  // not a valid UMP: nothing to convert
    bytes[0] = 0xF0;
    UnpackSysEx7(ump, bytes + 1);
    bytes[count + 1] = 0xF7;
    return count + 2;
  }
  return 0;
}

// Timer thread; never blocks. Writes at most UMP_MIDI2_MAX_BYTES bytes and
// UMP_MIDI2_MAX_MESSAGES lengths.
unsigned int TranscodeMIDI2_MIDI1(const uint32_t* ump, uint8_t* bytes, uint8_t* lengths) {
  const uint32_t w = ump[0];
  const uint32_t data = ump[1];
  if ((w >> 28) != UMP_MT_MIDI2_VOICE) return 0;
  const uint8_t channel = static_cast<uint8_t>((w >> 16) & 0x0F);
  const uint8_t cc = static_cast<uint8_t>(0xB0 | channel);
  TMIDI1Output out = {bytes, lengths, 0, 0};

  switch ((w >> 20) & 0x0F) {
    case 0x8:  // note off: velocity in the top 16 bits of word 1
      out.Put(static_cast<uint8_t>(0x80 | channel), Data7(w, 8), Data7(data, 25));
      break;
    case 0x9: {  // note on; velocity 0 would be a note off in MIDI 1.0
      const uint8_t velocity = Data7(data, 25);
      out.Put(static_cast<uint8_t>(0x90 | channel), Data7(w, 8), velocity == 0 ? 1 : velocity);
      break;
    }
    case 0xA:  // poly pressure
      out.Put(static_cast<uint8_t>(0xA0 | channel), Data7(w, 8), Data7(data, 25));
      break;
    case 0xB:  // control change
      out.Put(cc, Data7(w, 8), Data7(data, 25));
      break;
    case 0xC:  // program change, with its bank when the bank valid bit is set
      if ((w & 0x01) != 0) {
        out.Put(cc, 0x00, Data7(data, 8));
        out.Put(cc, 0x20, Data7(data, 0));
      }
      out.Put(static_cast<uint8_t>(0xC0 | channel), Data7(data, 24));
      break;
    case 0xD:  // channel pressure
      out.Put(static_cast<uint8_t>(0xD0 | channel), Data7(data, 25));
      break;
    case 0xE: {  // pitch bend: 32 bits to 14, LSB first
      const uint32_t v = data >> 18;
      out.Put(static_cast<uint8_t>(0xE0 | channel), Data7(v, 0), Data7(v, 7));
      break;
    }
    case 0x2:    // RPN
    case 0x3: {  // NRPN: parameter number MSB and LSB, then data entry MSB and LSB
      const bool registered = ((w >> 20) & 0x0F) == 0x2;
      const uint32_t v = data >> 18;
      out.Put(cc, registered ? 0x65 : 0x63, Data7(w, 8));
      out.Put(cc, registered ? 0x64 : 0x62, Data7(w, 0));
      out.Put(cc, 0x06, Data7(v, 7));
      out.Put(cc, 0x26, Data7(v, 0));
      break;
    }
    default:  // per-note and relative controllers, per-note pitch bend and management
      break;
  }
  return out.Count;
}

// Timer thread; never blocks. Keeps its state only in *state.
unsigned int RebuildSYSEXFromUMP(const uint32_t* ump, TUMP_SYSEX_STATE* state) {
  const uint32_t w = ump[0];
  if ((w >> 28) != UMP_MT_SYSEX7) return 0;
  const uint32_t status = (w >> 20) & 0xF;
  const uint32_t count = (w >> 16) & 0xF;
  if (status < UMP_SYSEX7_START || status > UMP_SYSEX7_END) return 0;  // complete and unknown

  if (count > SYSEX7_BYTES) {
    // Claims bytes the UMP cannot carry: the message it belongs to is broken.
    state->InProgress = false;
    return 0;
  }

  uint8_t data[SYSEX7_BYTES];
  UnpackSysEx7(ump, data);

  if (status == UMP_SYSEX7_START) {  // a new message, whatever was in progress
    state->Buffer[0] = 0xF0;
    for (unsigned int i = 0; i < count; i++) state->Buffer[1 + i] = data[i];
    state->InProgress = true;
    state->Length = count + 1;
    return 0;
  }

  if (!state->InProgress) return 0;

  // The data bytes must fit in Buffer with room left for the closing F7.
  if (count >= sizeof(state->Buffer) - state->Length) {
    state->InProgress = false;  // too long: abandoned whole
    state->TooLong++;
    return 0;
  }
  for (unsigned int i = 0; i < count; i++) state->Buffer[state->Length + i] = data[i];
  state->Length += count;
  if (status == UMP_SYSEX7_CONTINUE) return 0;

  state->InProgress = false;
  state->Buffer[state->Length] = 0xF7;
  return state->Length + 1;
}

}  // extern "C"
