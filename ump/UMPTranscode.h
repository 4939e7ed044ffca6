// SPDX-License-Identifier: MIT
// Stateless converters between MIDI 1.0 byte messages and Universal MIDI
// Packets (message types 0x1, 0x2 and 0x3, group 0 out, group ignored in).
// Words are host byte order. Plain functions with C linkage.
#ifndef ORV_UMPTRANSCODE_H
#define ORV_UMPTRANSCODE_H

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
unsigned int TranscodeUMP_MIDI1(const uint32_t* ump, uint8_t* bytes);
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
