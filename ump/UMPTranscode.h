// SPDX-License-Identifier: MIT
// Stateless converters between MIDI 1.0 byte messages and Universal MIDI
// Packets (message types 0x1, 0x2 and 0x3, group 0 out, group ignored in),
// and from MIDI 2.0 channel voice UMPs (message type 0x4) to MIDI 1.0.
// Words are host byte order. Plain functions with C linkage.
#ifndef ORV_UMPTRANSCODE_H
#define ORV_UMPTRANSCODE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Message types (word 0 >> 28) that the converters and the NetUMP handler
// name. A C enumeration, so that the header stays usable from C.
enum {
  UMP_MT_UTILITY = 0x0,
  UMP_MT_SYSTEM = 0x1,       // system common and real-time, 1 word
  UMP_MT_MIDI1_VOICE = 0x2,  // MIDI 1.0 channel voice, 1 word
  UMP_MT_SYSEX7 = 0x3,       // 7-bit SysEx (64-bit data), 2 words
  UMP_MT_MIDI2_VOICE = 0x4,  // MIDI 2.0 channel voice, 2 words
  UMP_MT_DATA128 = 0x5,      // 8-bit SysEx and mixed data sets, 4 words
  UMP_MT_FLEX_DATA = 0xD,    // 4 words
  UMP_MT_STREAM = 0xF        // UMP stream messages, 4 words
};

// Status of a SysEx7 UMP (word 0 bits 23-20); its byte count is in bits 19-16.
enum {
  UMP_SYSEX7_COMPLETE = 0x0,  // a whole message in one UMP
  UMP_SYSEX7_START = 0x1,
  UMP_SYSEX7_CONTINUE = 0x2,
  UMP_SYSEX7_END = 0x3
};

// UMP length in 32-bit words, indexed by message type (word 0 >> 28).
extern const uint32_t UMPSize[16];

// Longest SysEx RebuildSYSEXFromUMP puts back together, F0 and F7 included:
// as long as the longest message a session sends.
enum { UMP_SYSEX_MAX_BYTES = 2048 };

// Reassembly of one group's SysEx7 stream; zero-initialised to start.
typedef struct TUMP_SYSEX_STATE {
  bool InProgress;
  uint32_t Length;  // bytes in Buffer, the leading F0 included
  // SysEx abandoned because they would not fit in Buffer (nothing of them is
  // delivered); the owner reads it and may clear it.
  uint32_t TooLong;
  uint8_t Buffer[UMP_SYSEX_MAX_BYTES];
} TUMP_SYSEX_STATE;

bool TranscodeMIDI1_UMP(const uint8_t* message, unsigned int length, uint32_t* ump);
bool TranscodeSYSEX_UMP(const uint8_t* message, unsigned int length, unsigned int* position,
                        uint32_t* ump);
// An MT 0x1 UMP (system common or real time, statuses F1-F3, F6, F8-FF), an
// MT 0x2 UMP (channel voice status) or a complete SysEx7 UMP into bytes (at
// most 8); returns their count, 0 for any other UMP.
unsigned int TranscodeUMP_MIDI1(const uint32_t* ump, uint8_t* bytes);

// Most MIDI 1.0 messages one MIDI 2.0 channel voice UMP becomes (an RPN or
// NRPN: four control changes), and their bytes at most.
enum { UMP_MIDI2_MAX_MESSAGES = 4, UMP_MIDI2_MAX_BYTES = 12 };

// A MIDI 2.0 channel voice UMP (MT 0x4, two words) into MIDI 1.0 channel
// voice messages on the UMP's channel, its group ignored. Values are scaled
// down by dropping low bits; a note on whose velocity comes out 0 gets 1. A
// program change with its bank valid bit set is preceded by bank select MSB
// and LSB; an RPN or NRPN becomes its two parameter number and two data entry
// control changes. The messages follow each other in bytes (at most
// UMP_MIDI2_MAX_BYTES) and their lengths (2 or 3) are in lengths (at most
// UMP_MIDI2_MAX_MESSAGES). Returns the number of messages: 0 for any other
// message type and for the MT 0x4 statuses MIDI 1.0 cannot express (per-note
// and relative controllers, per-note pitch bend and management).
unsigned int TranscodeMIDI2_MIDI1(const uint32_t* ump, uint8_t* bytes, uint8_t* lengths);
// Takes the start, continue and end UMPs of a SysEx7 message in turn and
// returns the length of the whole message in state->Buffer (F0 ... F7) when
// its end arrives, 0 otherwise. A start abandons the message in progress; a
// message longer than UMP_SYSEX_MAX_BYTES is abandoned whole and counted in
// state->TooLong, and its remaining UMPs are ignored.
unsigned int RebuildSYSEXFromUMP(const uint32_t* ump, TUMP_SYSEX_STATE* state);

#ifdef __cplusplus
}
#endif

#endif
