// SPDX-License-Identifier: MIT
// MIDI 1.0 byte messages: the status bytes the program names, and how long a
// message is by its status byte. Usable from C.
#ifndef ORV_MIDI1_H
#define ORV_MIDI1_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  MIDI1_NOTE_OFF = 0x80,
  MIDI1_NOTE_ON = 0x90,
  MIDI1_POLY_PRESSURE = 0xA0,
  MIDI1_CONTROL = 0xB0,
  MIDI1_PROGRAM = 0xC0,
  MIDI1_CHANNEL_PRESSURE = 0xD0,
  MIDI1_PITCH_BEND = 0xE0,
  MIDI1_SYSEX = 0xF0,
  MIDI1_SONG_POSITION = 0xF2,
  // Undefined in MIDI 1.0; RFC 6295 ends a cancelled SysEx segment with it.
  MIDI1_SYSEX_CANCEL = 0xF4,
  MIDI1_SYSEX_END = 0xF7,
  MIDI1_REAL_TIME = 0xF8,  // F8 to FF
  MIDI1_SYSTEM_RESET = 0xFF
};

// The length of a MIDI 1.0 message, status byte included, from its status
// byte: 3 for note off and on, poly pressure, control change, pitch bend and
// song position; 2 for program change, channel pressure, MTC quarter frame
// and song select; 1 for tune request and the real-time statuses F8 to FF.
// 0 for a SysEx (F0: its end is its F7), for what is no message on its own
// (a data byte, F7) and for the undefined F4 and F5.
static inline size_t MIDI1MessageLength(uint8_t status) {
  if (status < 0x80) return 0;
  if (status < 0xF0)
    return (status & 0xF0) == MIDI1_PROGRAM || (status & 0xF0) == MIDI1_CHANNEL_PRESSURE ? 2 : 3;
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 2;
    case MIDI1_SONG_POSITION:
      return 3;
    case 0xF6:
      return 1;
    default:
      return status >= MIDI1_REAL_TIME ? 1 : 0;
  }
}

#ifdef __cplusplus
}
#endif

#endif
