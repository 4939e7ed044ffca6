// SPDX-License-Identifier: MIT
// The incoming MIDI list: delta times, running status, SysEx segments.
#include "rtpmidi/RtpListDecoder.h"

#include <string.h>

#include <new>

#include "ump/MIDI1.h"

namespace {

// F4 inside a SysEx cancels it (RFC 6295); F6 is a message by itself.
constexpr uint8_t SYSEX_CANCEL = 0xF4;
constexpr uint8_t TUNE_REQUEST = 0xF6;

}  // namespace

CRtpListDecoder::CRtpListDecoder(unsigned int sysexBufferSize, TRTPMIDICallback output,
                                 void* context)
    : SysExActive(false),
      SysExSegmentOpen(false),
      ExpectSecondData(false),
      RunningStatus(0),
      SysExBufferSize(sysexBufferSize > 0 ? sysexBufferSize : 1),
      SysExBuffer(new (std::nothrow) uint8_t[sysexBufferSize > 0 ? sysexBufferSize : 1]),
      SysExLength(0),
      SysExOverflow(false),
      SysExTooLong(0),
      Output(output),
      OutputContext(context) {
  memset(Message, 0, sizeof(Message));
}

void CRtpListDecoder::SetOutput(TRTPMIDICallback output, void* context) {
  Output = output;
  OutputContext = context;
}

void CRtpListDecoder::DecodeList(CDatagramReader list, bool hasFirstDelta, unsigned int clock) {
  unsigned int delta = 0;
  if (hasFirstDelta && !ReadDeltaTime(&list, &delta)) return;
  if (!list.AtEnd()) DecodeCommand(&list, clock + delta);
  while (!list.AtEnd()) {
    if (!ReadDeltaTime(&list, &delta)) return;  // a delta time cut by LEN ends the list
    if (!list.AtEnd()) DecodeCommand(&list, clock + delta);
  }
}

bool CRtpListDecoder::ReadDeltaTime(CDatagramReader* list, unsigned int* delta) {
  uint8_t octet = 0;
  if (!list->ReadU8(&octet)) return false;
  unsigned int value = octet & 0x7F;
  for (int count = 1; count < 4 && (octet & 0x80); count++) {
    if (!list->ReadU8(&octet)) return false;
    value = (value << 7) | (octet & 0x7F);
  }
  *delta = value;
  return true;
}

void CRtpListDecoder::DecodeCommand(CDatagramReader* list, unsigned int timestamp) {
  uint8_t b = 0;
  while (list->ReadU8(&b)) {
    // System Exclusive and its RFC 6295 segments.
    if (b == MIDI1_SYSEX && !SysExActive) {
      SysExActive = true;
      SysExSegmentOpen = true;
      StoreSysExByte(MIDI1_SYSEX);
      continue;
    }
    if (b == MIDI1_SYSEX_END && !SysExActive && SkipOrphanSegment(list, timestamp, &b)) return;
    if (SysExActive) {
      const TByteStep step = SysExByte(b, timestamp);
      if (step == BYTE_NEXT) continue;
      if (step == BYTE_DONE) return;
    }
    if (CommandByte(b, timestamp) == BYTE_DONE) return;
  }
}

// A middle or last segment of a SysEx that is not being received (its start
// was lost): skipped up to its closing F0, F7 or F4. Real-time bytes inside
// it come through as in any SysEx. true when the command ends with it (or
// with the list); false when another status byte ended it early: *byte is
// that status, to be read as the next command.
bool CRtpListDecoder::SkipOrphanSegment(CDatagramReader* list, unsigned int timestamp,
                                        uint8_t* byte) {
  uint8_t b = 0;
  while (list->ReadU8(&b)) {
    if (b == MIDI1_SYSEX || b == MIDI1_SYSEX_END || b == SYSEX_CANCEL) return true;
    if (b >= MIDI1_REAL_TIME) {
      DeliverRealTime(b, timestamp);
      continue;
    }
    if (b >= 0x80) {
      *byte = b;
      return false;
    }
  }
  return true;  // the list ends inside the segment
}

// One byte while a SysEx is being received.
CRtpListDecoder::TByteStep CRtpListDecoder::SysExByte(uint8_t b, unsigned int timestamp) {
  if (b == MIDI1_SYSEX) {  // segment ends, more follow
    SysExSegmentOpen = false;
    return BYTE_DONE;
  }
  if (b == MIDI1_SYSEX_END) {
    if (SysExSegmentOpen) {  // the SysEx is complete
      StoreSysExByte(MIDI1_SYSEX_END);
      DeliverSysEx(timestamp);
      ResetSysEx();
      return BYTE_DONE;
    }
    SysExSegmentOpen = true;  // a continuation segment opens
    return BYTE_NEXT;
  }
  if (b == SYSEX_CANCEL) {  // cancelled
    ResetSysEx();
    return BYTE_DONE;
  }
  if (SysExSegmentOpen) {
    if (b < 0x80) {
      StoreSysExByte(b);
      return BYTE_NEXT;
    }
    if (b >= MIDI1_REAL_TIME) {  // real-time inside the SysEx
      DeliverRealTime(b, timestamp);
      return BYTE_NEXT;
    }
    ResetSysEx();  // any other status abandons it
  }
  // Between segments (or after abandonment) the byte is read as a command.
  return BYTE_AS_COMMAND;
}

// One byte outside a SysEx: real-time, a status, or a data byte.
CRtpListDecoder::TByteStep CRtpListDecoder::CommandByte(uint8_t b, unsigned int timestamp) {
  if (b >= MIDI1_REAL_TIME) {
    DeliverRealTime(b, timestamp);
    return BYTE_DONE;
  }
  if (b >= 0x80) {  // status
    RunningStatus = b;
    Message[0] = b;
    ExpectSecondData = false;
    if (b == TUNE_REQUEST) {
      Deliver(1, timestamp);
      return BYTE_DONE;
    }
    return BYTE_NEXT;
  }
  return DataByte(b, timestamp);
}

// A data byte. A system common message leaves no running status behind.
CRtpListDecoder::TByteStep CRtpListDecoder::DataByte(uint8_t b, unsigned int timestamp) {
  if (ExpectSecondData) {
    Message[0] = RunningStatus;
    Message[2] = b;
    ExpectSecondData = false;
    Deliver(3, timestamp);
    if (RunningStatus >= MIDI1_SYSEX) RunningStatus = 0;
    return BYTE_DONE;
  }
  if (RunningStatus == 0) return BYTE_DONE;  // no status in force: dropped
  switch (MIDI1MessageLength(RunningStatus)) {
    case 3:
      Message[1] = b;
      ExpectSecondData = true;
      return BYTE_NEXT;
    case 2:
      Message[0] = RunningStatus;
      Message[1] = b;
      Deliver(2, timestamp);
      if (RunningStatus >= MIDI1_SYSEX) RunningStatus = 0;
      return BYTE_DONE;
    default:
      RunningStatus = 0;  // 0xF4, 0xF5, 0xF6, 0xF7 take no data
      return BYTE_DONE;
  }
}

void CRtpListDecoder::DeliverRealTime(uint8_t b, unsigned int timestamp) {
  Message[0] = b;
  Deliver(1, timestamp);
}

void CRtpListDecoder::DropPartialMessage() {
  ResetSysEx();
  ExpectSecondData = false;
  RunningStatus = 0;
}

void CRtpListDecoder::ResetSysEx() {
  SysExLength = 0;
  SysExSegmentOpen = false;
  SysExActive = false;
  SysExOverflow = false;
}

uint32_t CRtpListDecoder::TakeSysExTooLong() {
  // Read first: a run that dropped nothing writes nothing.
  if (SysExTooLong.load(std::memory_order_relaxed) == 0) return 0;
  return SysExTooLong.exchange(0, std::memory_order_relaxed);
}

void CRtpListDecoder::StoreSysExByte(uint8_t byte) {
  if (SysExOverflow) return;
  if (!SysExBuffer || SysExLength >= SysExBufferSize) {
    SysExOverflow = true;
    SysExTooLong.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  SysExBuffer[SysExLength++] = byte;
}

void CRtpListDecoder::DeliverSysEx(unsigned int timestamp) {
  if (SysExOverflow || !SysExBuffer) return;
  if (Output != nullptr) Output(OutputContext, SysExLength, SysExBuffer.get(), timestamp);
}

void CRtpListDecoder::Deliver(unsigned int length, unsigned int timestamp) {
  if (Output != nullptr) Output(OutputContext, length, Message, timestamp);
}
