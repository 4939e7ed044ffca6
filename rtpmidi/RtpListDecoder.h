// SPDX-License-Identifier: MIT
// The incoming MIDI list of RTP-MIDI packets (RFC 6295): delta times, running
// status, system common and real-time messages, and SysEx in segments
// reassembled into a buffer of fixed size. Bytes of one list in, complete
// MIDI 1.0 messages out, each through the output callback as soon as it is
// complete. What a list leaves unfinished (a SysEx between its segments, a
// message waiting for its second data byte, the running status) carries
// over to the next list until DropPartialMessage.
//
// Threads: the timer thread owns an instance (it decodes for its session);
// TakeSysExTooLong may be called from any thread. Nothing blocks; nothing is
// allocated after the constructor.
#ifndef ORV_RTP_LIST_DECODER_H
#define ORV_RTP_LIST_DECODER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "platform/Transport.h"
#include "rtpmidi/RtpProtocol.h"

class CRtpListDecoder {
 public:
  // Allocates the SysEx buffer: a SysEx of up to sysexBufferSize bytes (F0
  // and F7 included; at least 1) is delivered whole, a longer one not at all.
  // The messages go to output (none: they are decoded and dropped).
  CRtpListDecoder(unsigned int sysexBufferSize, TRTPMIDICallback output, void* context);
  CRtpListDecoder(const CRtpListDecoder&) = delete;
  CRtpListDecoder& operator=(const CRtpListDecoder&) = delete;

  // Where the messages go from now on.
  void SetOutput(TRTPMIDICallback output, void* context);

  // Decodes one MIDI list: the bytes the command section's LEN covers.
  // hasFirstDelta: the Z bit (the first command has a delta time; else its
  // delta time is 0). Each message is stamped with clock plus its delta
  // time. A delta time cut by the list's end ends the list.
  void DecodeList(CDatagramReader list, bool hasFirstDelta, unsigned int clock);
  // Reads one delta time (one to four octets) into *delta; false when the
  // list ends inside it.
  static bool ReadDeltaTime(CDatagramReader* list, unsigned int* delta);
  // Reads the bytes of one list entry's command up to the end of a message
  // (delivered with timestamp), or up to the end of the list.
  void DecodeCommand(CDatagramReader* list, unsigned int timestamp);

  // What was received only in part (a SysEx, a message waiting for its
  // second data byte) and the running status are dropped: packets were
  // lost, or a new session begins.
  void DropPartialMessage();
  // The SysEx being received is dropped; nothing else changes.
  void ResetSysEx();
  // SysEx received since the last call that were longer than the buffer:
  // dropped whole, never delivered. Then 0 again. Any thread.
  uint32_t TakeSysExTooLong();

  // Keeps one byte of the SysEx being received, F0 and F7 included. The
  // first byte that does not fit drops the message whole (counted once).
  void StoreSysExByte(uint8_t byte);
  // Delivers the SysEx just completed, unless it was too long.
  void DeliverSysEx(unsigned int timestamp);
  // Delivers the first length bytes of Message.
  void Deliver(unsigned int length, unsigned int timestamp);

  // ---- state (the timer thread) ----
  bool SysExActive;       // a SysEx is being received
  bool SysExSegmentOpen;  // ... and its current segment is open (not between segments)
  // The message being put together: status first.
  uint8_t Message[3];
  bool ExpectSecondData;
  uint8_t RunningStatus;  // 0: none in force
  uint32_t SysExBufferSize;
  std::unique_ptr<uint8_t[]> SysExBuffer;
  uint32_t SysExLength;
  // The SysEx being received outgrew SysExBuffer: its bytes are not kept and
  // its end delivers nothing.
  bool SysExOverflow;
  // SysEx dropped for length, for TakeSysExTooLong.
  std::atomic<uint32_t> SysExTooLong;

 private:
  // What became of one byte: read the next one, the command is over, or
  // read it as a command byte.
  enum TByteStep { BYTE_NEXT, BYTE_DONE, BYTE_AS_COMMAND };
  TByteStep SysExByte(uint8_t byte, unsigned int timestamp);
  bool SkipOrphanSegment(CDatagramReader* list, unsigned int timestamp, uint8_t* byte);
  TByteStep CommandByte(uint8_t byte, unsigned int timestamp);
  TByteStep DataByte(uint8_t byte, unsigned int timestamp);
  void DeliverRealTime(uint8_t byte, unsigned int timestamp);

  TRTPMIDICallback Output;
  void* OutputContext;
};

#endif
