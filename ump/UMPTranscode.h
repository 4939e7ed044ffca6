// Stateless converters between MIDI 1.0 byte messages and Universal MIDI
// Packets (message types 0x1, 0x2 and 0x3, group 0 out, group ignored in).
// Words are host byte order. Plain functions with C linkage.
#ifndef ORV_UMPTRANSCODE_H
#define ORV_UMPTRANSCODE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// UMP length in 32-bit words, indexed by message type (word 0 >> 28).
extern const uint32_t UMPSize[16];

typedef struct TUMP_SYSEX_STATE {
  bool InProgress;
  uint32_t Length;  // bytes in Buffer, the leading F0 included
  uint8_t Buffer[256];
} TUMP_SYSEX_STATE;

bool TranscodeMIDI1_UMP(const uint8_t* message, unsigned int length, uint32_t* ump);
bool TranscodeSYSEX_UMP(const uint8_t* message, unsigned int length, unsigned int* position,
                        uint32_t* ump);
unsigned int TranscodeUMP_MIDI1(const uint32_t* ump, uint8_t* bytes);
unsigned int RebuildSYSEXFromUMP(const uint32_t* ump, TUMP_SYSEX_STATE* state);

#ifdef __cplusplus
}
#endif

#endif
