// SPDX-License-Identifier: MIT
// The answers to the UMP Stream messages (message type 0xF) a NetUMP peer
// sends: Endpoint Discovery with Endpoint Info (UMP 1.1, MIDI 1.0 protocol,
// one static function block), Endpoint Name, Product Instance Id and Stream
// Configuration, as its filter asks; Stream Configuration Request with the
// Stream Configuration Notification of what is in use (MIDI 1.0 protocol,
// whatever was asked: this endpoint speaks no other); Function Block Discovery (of block 0 or
// of all blocks) with function block 0 (active, both directions, MIDI 1.0)
// and its name, the endpoint name. Notifications, other formats and requests
// for what this endpoint does not have are not answered. The replies wait
// here, whole UMPs, until the handler's next UMP Data command takes them,
// ahead of the UMPs queued to send; a reply that finds no room is dropped.
//
// Threads: the timer thread only (the handler's runs), with the session's
// lock held; never blocks, allocates nothing.
#ifndef ORV_NETUMPSTREAMREPLIES_H
#define ORV_NETUMPSTREAMREPLIES_H

#include <stdint.h>

class CNetUMPStreamReplies {
 public:
  // Words of replies waiting (four per UMP).
  static constexpr uint32_t STREAM_REPLY_WORDS = 128;

  // Status values (10 bits) of the UMP Stream messages answered and sent.
  static constexpr uint32_t ENDPOINT_DISCOVERY = 0x000;
  static constexpr uint32_t ENDPOINT_INFO = 0x001;
  static constexpr uint32_t ENDPOINT_NAME = 0x003;
  static constexpr uint32_t PRODUCT_INSTANCE_ID = 0x004;
  static constexpr uint32_t STREAM_CONFIGURATION_REQUEST = 0x005;
  static constexpr uint32_t STREAM_CONFIGURATION = 0x006;
  static constexpr uint32_t FUNCTION_BLOCK_DISCOVERY = 0x010;
  static constexpr uint32_t FUNCTION_BLOCK_INFO = 0x011;
  static constexpr uint32_t FUNCTION_BLOCK_NAME = 0x012;

  // Formats: a message in one UMP, or the start, the continues and the end of
  // one that takes several.
  static constexpr uint32_t FORMAT_COMPLETE = 0;
  static constexpr uint32_t FORMAT_START = 1;
  static constexpr uint32_t FORMAT_CONTINUE = 2;
  static constexpr uint32_t FORMAT_END = 3;

  // Text bytes in one UMP: two in word 0, four in each of words 1 to 3.
  static constexpr uint32_t TEXT_BYTES_PER_UMP = 14;

  CNetUMPStreamReplies();
  CNetUMPStreamReplies(const CNetUMPStreamReplies&) = delete;
  CNetUMPStreamReplies& operator=(const CNetUMPStreamReplies&) = delete;

  // One UMP Stream message of the peer (four words, host byte order): its
  // replies are queued. endpointName and productInstanceID are the texts
  // the replies carry (zero-terminated).
  void Answer(const uint32_t* ump, const char* endpointName, const char* productInstanceID);
  // Moves the oldest whole replies, up to maxWords words, into out (host
  // byte order); returns how many words.
  uint32_t Take(uint32_t* out, uint32_t maxWords);
  // Drops every reply waiting.
  void Clear() { QueuedWords = 0; }

  uint32_t Queued[STREAM_REPLY_WORDS];  // host byte order, whole UMPs
  uint32_t QueuedWords;

 private:
  void AnswerEndpointDiscovery(uint32_t filter, const char* endpointName,
                               const char* productInstanceID);
  void AnswerFunctionBlockDiscovery(uint32_t block, uint32_t filter, const char* endpointName);
  // The Stream Configuration Notification of the protocol in use.
  void QueueStreamConfiguration();
  void Queue(const uint32_t* ump);
  // A text over as many UMPs as it needs, format complete, or start,
  // continue ... end. Of the TEXT_BYTES_PER_UMP bytes of each, the first
  // prefixBytes carry prefix (a function block number), the rest the text,
  // zero-padded.
  void QueueText(uint32_t status, uint32_t prefix, uint32_t prefixBytes, const char* text);
};

#endif
