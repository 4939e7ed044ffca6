// SPDX-License-Identifier: MIT
#include "netump/NetUMPStreamReplies.h"

#include <string.h>

#include "netump/NetUMPCommand.h"
#include "ump/UMPTranscode.h"

namespace {

typedef CNetUMPStreamReplies CStream;

// Word 0 of a UMP Stream message: the message type (bits 28-31), the format
// (26-27), the status (16-25) and 16 bits of the message itself.
constexpr uint32_t FORMAT_SHIFT = 26;
constexpr uint32_t FORMAT_MASK = 0x3;
constexpr uint32_t STATUS_SHIFT = 16;
constexpr uint32_t STATUS_MASK = 0x3FF;

constexpr uint32_t Word0(uint32_t format, uint32_t status, uint32_t data) {
  return static_cast<uint32_t>(UMP_MT_STREAM) << 28 | format << FORMAT_SHIFT |
         status << STATUS_SHIFT | data;
}
constexpr uint32_t FormatOf(uint32_t word0) {
  return (word0 >> FORMAT_SHIFT) & FORMAT_MASK;
}
constexpr uint32_t StatusOf(uint32_t word0) {
  return (word0 >> STATUS_SHIFT) & STATUS_MASK;
}
// A 16-bit field of two bytes, and its bytes.
constexpr uint32_t Field16(uint32_t high, uint32_t low) {
  return high << 8 | low;
}
constexpr uint32_t HighByte(uint32_t field) {
  return (field >> 8) & 0xFF;
}
constexpr uint32_t LowByte(uint32_t field) {
  return field & 0xFF;
}
// Four bytes, the first one highest.
uint32_t Pack32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Endpoint Discovery: its filter (word 1, low byte) says what the asker
// wants. Bit 1, the device identity, is not answered.
constexpr uint32_t WANTS_ENDPOINT_INFO = 1u << 0;
constexpr uint32_t WANTS_ENDPOINT_NAME = 1u << 2;
constexpr uint32_t WANTS_PRODUCT_INSTANCE_ID = 1u << 3;
constexpr uint32_t WANTS_STREAM_CONFIGURATION = 1u << 4;
// Function Block Discovery: the block asked for (high byte of word 0's
// field; ALL_BLOCKS for every one) and the filter (low byte).
constexpr uint32_t ALL_BLOCKS = 0xFF;
constexpr uint32_t WANTS_BLOCK_INFO = 1u << 0;
constexpr uint32_t WANTS_BLOCK_NAME = 1u << 1;

// Endpoint Info: the UMP version (word 0's field: major, minor), then in
// word 1 static function blocks (bit 31), how many (bits 24-30) and the
// protocols the endpoint speaks (bit 8: MIDI 1.0).
constexpr uint32_t UMP_VERSION = Field16(1, 1);
constexpr uint32_t STATIC_FUNCTION_BLOCKS = 1u << 31;
constexpr uint32_t FUNCTION_BLOCK_COUNT_SHIFT = 24;
constexpr uint32_t SPEAKS_MIDI1_PROTOCOL = 1u << 8;
constexpr uint32_t ENDPOINT_INFO_WORD1 =
    STATIC_FUNCTION_BLOCKS | 1u << FUNCTION_BLOCK_COUNT_SHIFT | SPEAKS_MIDI1_PROTOCOL;
// Stream Configuration: the protocol in use (high byte; MIDI 1.0), no
// jitter-reduction timestamps either way (low byte).
constexpr uint32_t PROTOCOL_MIDI1 = 0x01;
constexpr uint32_t STREAM_CONFIGURATION_FIELD = Field16(PROTOCOL_MIDI1, 0);
// Function Block Info, word 0's field: active (bit 15), the block number
// (bits 8-14), the UI hint (bits 4-5: sends and receives), MIDI 1.0 (bits
// 2-3) and the direction (bits 0-1: both). Word 1: the first group (bits
// 24-31), how many groups (bits 16-23), no MIDI-CI (bits 8-15), no SysEx8
// streams (bits 0-7).
constexpr uint32_t THE_BLOCK = 0;
constexpr uint32_t BLOCK_ACTIVE = 1u << 15;
constexpr uint32_t BLOCK_NUMBER_SHIFT = 8;
constexpr uint32_t BLOCK_UI_HINT_BOTH = 3u << 4;
constexpr uint32_t BLOCK_MIDI1 = 1u << 2;
constexpr uint32_t BLOCK_BIDIRECTIONAL = 3u;
constexpr uint32_t FUNCTION_BLOCK_INFO_FIELD = BLOCK_ACTIVE | THE_BLOCK << BLOCK_NUMBER_SHIFT |
                                               BLOCK_UI_HINT_BOTH | BLOCK_MIDI1 |
                                               BLOCK_BIDIRECTIONAL;
constexpr uint32_t FIRST_GROUP_SHIFT = 24;
constexpr uint32_t GROUP_COUNT_SHIFT = 16;
constexpr uint32_t FUNCTION_BLOCK_INFO_WORD1 = 0u << FIRST_GROUP_SHIFT | 1u << GROUP_COUNT_SHIFT;

// The format of UMP i of a text that takes count of them.
uint32_t TextFormat(size_t i, size_t count) {
  if (count == 1) return CStream::FORMAT_COMPLETE;
  if (i == 0) return CStream::FORMAT_START;
  return i + 1 == count ? CStream::FORMAT_END : CStream::FORMAT_CONTINUE;
}

}  // namespace

CNetUMPStreamReplies::CNetUMPStreamReplies() : QueuedWords(0) {
  memset(Queued, 0, sizeof(Queued));
}

void CNetUMPStreamReplies::Answer(const uint32_t* ump, const char* endpointName,
                                  const char* productInstanceID) {
  if (FormatOf(ump[0]) != FORMAT_COMPLETE) return;
  const uint32_t field = ump[0] & 0xFFFF;
  switch (StatusOf(ump[0])) {
    case ENDPOINT_DISCOVERY:
      AnswerEndpointDiscovery(LowByte(ump[1]), endpointName, productInstanceID);
      break;
    case FUNCTION_BLOCK_DISCOVERY:
      AnswerFunctionBlockDiscovery(HighByte(field), LowByte(field), endpointName);
      break;
    case STREAM_CONFIGURATION_REQUEST:
      QueueStreamConfiguration();
      break;
    default:
      break;  // notifications, and requests for what this endpoint does not have
  }
}

void CNetUMPStreamReplies::AnswerEndpointDiscovery(uint32_t filter, const char* endpointName,
                                                   const char* productInstanceID) {
  if ((filter & WANTS_ENDPOINT_INFO) != 0) {
    const uint32_t info[4] = {Word0(FORMAT_COMPLETE, ENDPOINT_INFO, UMP_VERSION),
                              ENDPOINT_INFO_WORD1, 0, 0};
    Queue(info);
  }
  if ((filter & WANTS_ENDPOINT_NAME) != 0) QueueText(ENDPOINT_NAME, 0, 0, endpointName);
  if ((filter & WANTS_PRODUCT_INSTANCE_ID) != 0)
    QueueText(PRODUCT_INSTANCE_ID, 0, 0, productInstanceID);
  if ((filter & WANTS_STREAM_CONFIGURATION) != 0) QueueStreamConfiguration();
}

void CNetUMPStreamReplies::QueueStreamConfiguration() {
  const uint32_t configuration[4] = {
      Word0(FORMAT_COMPLETE, STREAM_CONFIGURATION, STREAM_CONFIGURATION_FIELD), 0, 0, 0};
  Queue(configuration);
}

void CNetUMPStreamReplies::AnswerFunctionBlockDiscovery(uint32_t block, uint32_t filter,
                                                        const char* endpointName) {
  if (block != THE_BLOCK && block != ALL_BLOCKS) return;  // there is only block 0
  if ((filter & WANTS_BLOCK_INFO) != 0) {
    const uint32_t info[4] = {
        Word0(FORMAT_COMPLETE, FUNCTION_BLOCK_INFO, FUNCTION_BLOCK_INFO_FIELD),
        FUNCTION_BLOCK_INFO_WORD1, 0, 0};
    Queue(info);
  }
  if ((filter & WANTS_BLOCK_NAME) != 0) QueueText(FUNCTION_BLOCK_NAME, THE_BLOCK, 1, endpointName);
}

void CNetUMPStreamReplies::Queue(const uint32_t* ump) {
  if (QueuedWords + 4 > STREAM_REPLY_WORDS) return;
  memcpy(Queued + QueuedWords, ump, 4 * sizeof(uint32_t));
  QueuedWords += 4;
}

void CNetUMPStreamReplies::QueueText(uint32_t status, uint32_t prefix, uint32_t prefixBytes,
                                     const char* text) {
  const size_t length = strnlen(text, CNetUMPWire::MAX_ENDPOINT_NAME);
  const size_t perUMP = TEXT_BYTES_PER_UMP - prefixBytes;
  const size_t count = length == 0 ? 1 : (length + perUMP - 1) / perUMP;
  for (size_t i = 0; i < count; i++) {
    uint8_t bytes[TEXT_BYTES_PER_UMP] = {};
    for (size_t b = 0; b < prefixBytes; b++) bytes[b] = static_cast<uint8_t>(prefix);
    for (size_t b = 0; b < perUMP && i * perUMP + b < length; b++)
      bytes[prefixBytes + b] = static_cast<uint8_t>(text[i * perUMP + b]);
    // Bytes 0 and 1 in word 0's field, then four in each word.
    const uint32_t ump[4] = {Word0(TextFormat(i, count), status, Field16(bytes[0], bytes[1])),
                             Pack32(bytes + 2), Pack32(bytes + 6), Pack32(bytes + 10)};
    Queue(ump);
  }
}

uint32_t CNetUMPStreamReplies::Take(uint32_t* out, uint32_t maxWords) {
  uint32_t taken = 0;
  while (taken < QueuedWords && taken + 4 <= maxWords) {
    memcpy(out + taken, Queued + taken, 4 * sizeof(uint32_t));
    taken += 4;
  }
  if (taken > 0) {
    memmove(Queued, Queued + taken, 4 * static_cast<size_t>(QueuedWords - taken));
    QueuedWords -= taken;
  }
  return taken;
}
