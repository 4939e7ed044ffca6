// SPDX-License-Identifier: MIT
// The answers to UMP Stream messages on their own: which requests are
// answered and with what, the texts packed over as many UMPs as they need,
// and the replies waiting whole for the next UMP Data command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netump/NetUMPStreamReplies.h"

namespace {

typedef std::vector<uint32_t> TWords;

// Every reply waiting, one UMP (four words) each.
std::vector<TWords> Replies(CNetUMPStreamReplies& stream) {
  uint32_t words[CNetUMPStreamReplies::STREAM_REPLY_WORDS];
  const uint32_t count = stream.Take(words, CNetUMPStreamReplies::STREAM_REPLY_WORDS);
  std::vector<TWords> umps;
  for (uint32_t i = 0; i < count; i += 4) umps.emplace_back(words + i, words + i + 4);
  return umps;
}

TEST(netump_StreamReplies, DiscoveryIsAnsweredAsItsFilterAsks) {
  struct {
    const char* what;
    TWords request;
    std::vector<TWords> replies;
  } cases[] = {
      {"Endpoint Info", {0xF0000101, 0x01, 0, 0}, {{0xF0010101, 0x81000100, 0, 0}}},
      {"Endpoint Name", {0xF0000101, 0x04, 0, 0}, {{0xF0034B65, 0x79730000, 0, 0}}},
      {"Product Instance Id", {0xF0000101, 0x08, 0, 0}, {{0xF0045031, 0, 0, 0}}},
      {"Stream Configuration", {0xF0000101, 0x10, 0, 0}, {{0xF0060100, 0, 0, 0}}},
      // The notification tells the protocol in use (MIDI 1.0, no JR
      // timestamps), also to a request for MIDI 2.0 with timestamps.
      {"Stream Configuration Request, MIDI 1.0", {0xF0050100, 0, 0, 0}, {{0xF0060100, 0, 0, 0}}},
      {"Stream Configuration Request, MIDI 2.0", {0xF0050203, 0, 0, 0}, {{0xF0060100, 0, 0, 0}}},
      {"the device identity is not answered", {0xF0000101, 0x02, 0, 0}, {}},
      {"Function Block 0, info and name",
       {0xF0100003, 0, 0, 0},
       {{0xF0118037, 0x00010000, 0, 0}, {0xF012004B, 0x65797300, 0, 0}}},
      {"all function blocks, info", {0xF010FF01, 0, 0, 0}, {{0xF0118037, 0x00010000, 0, 0}}},
      {"function block 1: there is none", {0xF0100103, 0, 0, 0}, {}},
      {"a notification", {0xF0010101, 0x81000100, 0, 0}, {}},
      {"a request that is not complete in one UMP", {0xF4000101, 0x1F, 0, 0}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    CNetUMPStreamReplies stream;
    stream.Answer(c.request.data(), "Keys", "P1");
    EXPECT_EQ(Replies(stream), c.replies);
  }
}

// 14 text bytes a UMP (13 in a function block name, whose first byte is
// the block number); no terminator when the text fills its UMPs.
TEST(netump_StreamReplies, TextsArePackedFourteenBytesAUMP) {
  const std::string name97(97, 'n');
  struct {
    const char* name;
    TWords request;
    std::vector<TWords> replies;
  } cases[] = {
      {"ABCDEFGHIJKLMN",
       {0xF0000101, 0x04, 0, 0},
       {{0xF0034142, 0x43444546, 0x4748494A, 0x4B4C4D4E}}},
      {"ABCDEFGHIJKLMNO",
       {0xF0000101, 0x04, 0, 0},
       {{0xF4034142, 0x43444546, 0x4748494A, 0x4B4C4D4E}, {0xFC034F00, 0, 0, 0}}},
      {"ABCDEFGHIJKLM", {0xF0100002, 0, 0, 0}, {{0xF0120041, 0x42434445, 0x46474849, 0x4A4B4C4D}}},
      {"ABCDEFGHIJKLMN",
       {0xF0100002, 0, 0, 0},
       {{0xF4120041, 0x42434445, 0x46474849, 0x4A4B4C4D}, {0xFC12004E, 0, 0, 0}}},
      {"", {0xF0000101, 0x04, 0, 0}, {{0xF0030000, 0, 0, 0}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CNetUMPStreamReplies stream;
    stream.Answer(c.request.data(), c.name, "P1");
    EXPECT_EQ(Replies(stream), c.replies);
  }

  // The longest name: start, five continues, end.
  CNetUMPStreamReplies stream;
  const TWords request = {0xF0000101, 0x04, 0, 0};
  stream.Answer(request.data(), name97.c_str(), "P1");
  std::vector<uint32_t> formats;
  for (const TWords& ump : Replies(stream)) formats.push_back(ump[0] >> 26 & 3);
  EXPECT_EQ(formats, (std::vector<uint32_t>{1, 2, 2, 2, 2, 2, 3}));
}

// Replies leave in their order, whole UMPs only, as many as the command has
// room for; what finds the queue full is dropped.
TEST(netump_StreamReplies, RepliesWaitWholeAndTheQueueIsBounded) {
  CNetUMPStreamReplies stream;
  const TWords all = {0xF0000101, 0x1D, 0, 0};  // info, name, id, configuration: 4 UMPs
  for (int i = 0; i < 9; i++) stream.Answer(all.data(), "Keys", "P1");
  EXPECT_EQ(stream.QueuedWords, CNetUMPStreamReplies::STREAM_REPLY_WORDS);  // 32 of 36 UMPs

  uint32_t out[8];
  EXPECT_EQ(stream.Take(out, 7), 4u);  // one whole UMP fits in 7 words
  EXPECT_EQ(out[0], 0xF0010101u);
  EXPECT_EQ(stream.Take(out, 8), 8u);
  EXPECT_EQ(out[0], 0xF0034B65u);
  EXPECT_EQ(out[4], 0xF0045031u);
  EXPECT_EQ(stream.QueuedWords, CNetUMPStreamReplies::STREAM_REPLY_WORDS - 12);
  stream.Clear();
  EXPECT_EQ(stream.Take(out, 8), 0u);
}

}  // namespace
