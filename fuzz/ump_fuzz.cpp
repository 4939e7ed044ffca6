// SPDX-License-Identifier: MIT
// The MIDI 1.0 / UMP converters on arbitrary input. The input is read twice:
// as one MIDI 1.0 message (outgoing converters, SysEx round trip) and as a
// run of two-word UMPs in big-endian order (incoming converters, MIDI 2.0
// channel voice included, with one reassembly record). Any broken invariant
// aborts.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ump/UMPTranscode.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

void Outgoing(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the message is caught.
  std::vector<uint8_t> message(data, data + size);
  const unsigned int length = static_cast<unsigned int>(size);
  uint32_t ump[2] = {0, 0};
  const bool single = TranscodeMIDI1_UMP(message.data(), length, ump);

  unsigned int position = 0;
  std::vector<uint32_t> words;
  while (TranscodeSYSEX_UMP(message.data(), length, &position, ump)) {
    words.push_back(ump[0]);
    words.push_back(ump[1]);
    Check(words.size() <= 2 * (size / 6 + 2));  // the splitter ends
  }
  // A SysEx goes out either whole or split, never both.
  if (size >= 2 && data[0] == 0xF0) Check(single == words.empty());
  if (words.empty()) return;
  if (size > UMP_SYSEX_MAX_BYTES) {
    // Too long to rebuild: dropped whole and counted once, never delivered.
    TUMP_SYSEX_STATE state = {};
    for (size_t i = 0; i < words.size(); i += 2) Check(RebuildSYSEXFromUMP(&words[i], &state) == 0);
    Check(state.TooLong == 1);
    return;
  }

  // What the splitter produced rebuilds into the message with masked data.
  TUMP_SYSEX_STATE state = {};
  unsigned int result = 0;
  for (size_t i = 0; i < words.size(); i += 2) {
    Check(result == 0);
    result = RebuildSYSEXFromUMP(&words[i], &state);
  }
  Check(result == size);
  Check(state.Buffer[0] == 0xF0 && state.Buffer[size - 1] == 0xF7);
  for (size_t i = 1; i + 1 < size; i++) Check(state.Buffer[i] == (data[i] & 0x7F));
}

// A MIDI 2.0 channel voice UMP yields only MIDI 1.0 channel voice messages
// on its channel, inside exactly the promised areas; other types nothing.
void MIDI2Voice(const uint32_t* ump) {
  uint8_t* bytes = static_cast<uint8_t*>(malloc(UMP_MIDI2_MAX_BYTES));
  uint8_t* lengths = static_cast<uint8_t*>(malloc(UMP_MIDI2_MAX_MESSAGES));
  const unsigned int count = TranscodeMIDI2_MIDI1(ump, bytes, lengths);
  Check(count <= UMP_MIDI2_MAX_MESSAGES);
  if ((ump[0] >> 28) != UMP_MT_MIDI2_VOICE) Check(count == 0);
  unsigned int offset = 0;
  for (unsigned int i = 0; i < count; i++) {
    Check(offset + lengths[i] <= UMP_MIDI2_MAX_BYTES);
    const uint8_t status = bytes[offset];
    Check(status >= 0x80 && status <= 0xEF);
    Check((status & 0x0F) == ((ump[0] >> 16) & 0x0F));
    Check(lengths[i] == ((status >= 0xC0 && status <= 0xDF) ? 2 : 3));
    for (unsigned int k = 1; k < lengths[i]; k++) Check(bytes[offset + k] < 0x80);
    offset += lengths[i];
  }
  free(lengths);
  free(bytes);
}

void Incoming(const uint8_t* data, size_t size) {
  TUMP_SYSEX_STATE state = {};
  for (size_t k = 0; k + 8 <= size; k += 8) {
    uint32_t ump[2];
    for (int w = 0; w < 2; w++)
      ump[w] = static_cast<uint32_t>(data[k + 4 * w]) << 24 | data[k + 4 * w + 1] << 16 |
               data[k + 4 * w + 2] << 8 | data[k + 4 * w + 3];
    uint8_t* bytes = static_cast<uint8_t*>(malloc(8));  // exactly the promised area
    unsigned int n = TranscodeUMP_MIDI1(ump, bytes);
    Check(n <= 8);
    if (n > 0) Check(bytes[0] >= 0x80);
    free(bytes);
    MIDI2Voice(ump);
    unsigned int length = RebuildSYSEXFromUMP(ump, &state);
    Check(length <= sizeof(state.Buffer));
    Check(state.Length <= sizeof(state.Buffer));
    if (length > 0) Check(state.Buffer[0] == 0xF0 && state.Buffer[length - 1] == 0xF7);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Outgoing(data, size);
  Incoming(data, size);
  return 0;
}
