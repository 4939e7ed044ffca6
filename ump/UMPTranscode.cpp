// PLACEHOLDER: replaced by the MIDI 1.0 / UMP converters.
#include "ump/UMPTranscode.h"
const uint32_t UMPSize[16] = {1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};
bool TranscodeMIDI1_UMP(const uint8_t*, unsigned int, uint32_t*) { return false; }
bool TranscodeSYSEX_UMP(const uint8_t*, unsigned int, unsigned int*, uint32_t*) { return false; }
unsigned int TranscodeUMP_MIDI1(const uint32_t*, uint8_t*) { return 0; }
unsigned int RebuildSYSEXFromUMP(const uint32_t*, TUMP_SYSEX_STATE*) { return 0; }
