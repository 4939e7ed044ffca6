// SPDX-License-Identifier: MIT
// MIDI routing between a session's virtual ports and its transport handler.
#include <rtmidi/RtMidi.h>
#include <string.h>

#include <exception>

#include "engine/RTEngine.h"
#include "engine/JackPorts.h"
#include "netump/NetUMPHandler.h"
#include "rtpmidi/RTP_MIDI.h"

static_assert(CNetUMPHandler::STATUS_AUTHENTICATION_REQUIRED == SESSION_STATUS_AUTH_REQUIRED,
              "the status display shows what the NetUMP handler reports");
static_assert(MAX_RTPMIDI_INPUT_MESSAGE + 1 == RTP_MAX_BLOCK,
              "an RTP-MIDI block is one message behind its delta-time byte");

// The context of all three is the session slot.
void RtMidiCallback(double deltaTime, std::vector<unsigned char>* message, void* userData) {
  TSESSION_CONTROL* slot = static_cast<TSESSION_CONTROL*>(userData);
  if (slot == nullptr || slot->Engine == nullptr || message == nullptr) return;
  slot->Engine->SendMIDI(slot->Index, message->data(), message->size());
}

void RTPMIDICallback(void* context, unsigned int length, unsigned char* data,
                     unsigned int timestamp) {
  TSESSION_CONTROL* slot = static_cast<TSESSION_CONTROL*>(context);
  if (slot == nullptr || slot->Engine == nullptr) return;
  slot->Engine->ProcessIncomingRTPMIDI(slot->Index, length, data);
}

void NetUMPCallback(void* context, unsigned int* ump) {
  TSESSION_CONTROL* slot = static_cast<TSESSION_CONTROL*>(context);
  if (slot == nullptr || slot->Engine == nullptr) return;
  slot->Engine->ProcessIncomingNetUMP(slot->Index, ump);
}

bool IsWellFormedMIDIMessage(const unsigned char* m, size_t n) {
  if (m == nullptr || n == 0) return false;
  const unsigned char status = m[0];
  if (status < 0x80) return false;  // no status byte
  if (status == 0xF0) {
    if (n < 2 || m[n - 1] != 0xF7) return false;
    for (size_t i = 1; i + 1 < n; i++)
      if (m[i] >= 0x80) return false;
    return true;
  }
  size_t expected;
  if (status < 0xC0 || (status >= 0xE0 && status < 0xF0) || status == 0xF2) {
    expected = 3;  // note off/on, poly pressure, control change, pitch bend, song position
  } else if (status < 0xE0 || status == 0xF1 || status == 0xF3) {
    expected = 2;  // program change, channel pressure, MTC quarter frame, song select
  } else if (status == 0xF6 || status >= 0xF8) {
    expected = 1;  // tune request, real time
  } else {
    return false;  // F4, F5 (undefined) and F7 on its own
  }
  if (n != expected) return false;
  for (size_t i = 1; i < n; i++)
    if (m[i] >= 0x80) return false;
  return true;
}

bool CRTEngine::SendMIDI(unsigned int slot, const uint8_t* message, size_t length) {
  if (slot >= MAX_SESSION_SLOTS) return false;
  TSESSION_CONTROL& s = Sessions[slot];
  // Nothing that is not one whole MIDI message leaves for the network: a
  // message without its status byte, for instance, would make a packet that
  // a receiver cannot read. Nor does a message that the session's transport
  // can never carry: it would only take room in the ring until the timer thread
  // refused it. Mode does not change while the slot has a virtual input (an
  // enabled session is not edited).
  const size_t longest =
      s.Mode == SESSION_MODE_RTPMIDI ? MAX_RTPMIDI_INPUT_MESSAGE : MAX_MIDI_INPUT_MESSAGE;
  if (length > longest || !IsWellFormedMIDIMessage(message, length)) {
    s.MalformedInputDropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Without a connection the message goes nowhere, as on a cable with no
  // device at the end.
  if (!s.Connected.load(std::memory_order_acquire)) return false;
  if (s.MIDIInput.Push(message, static_cast<uint32_t>(length))) {
    Wake();
    return true;
  }
  s.InputDropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

namespace {

enum TQueueResult { Queued, NoRoomYet, Refused };

// One checked message into an RTP-MIDI session's queue as a list entry.
TQueueResult QueueRTPMIDI(CRTP_MIDI* handler, unsigned char* block, uint32_t length) {
  // block[0] is free for the entry's delta time; the message follows.
  if (handler->getSessionStatus() != SESSION_STATUS_OPEN || length + 1 > RTP_MAX_BLOCK)
    return Refused;
  block[0] = 0;
  return handler->SendRTPMIDIBlock(length + 1, block) ? Queued : NoRoomYet;
}

// One checked message into a NetUMP session's queue as UMPs. A SysEx becomes
// several UMPs, queued all or none: a SysEx with a piece missing must never
// reach the peer.
TQueueResult QueueNetUMP(CNetUMPHandler* handler, const unsigned char* message, uint32_t length) {
  if (handler->GetSessionStatus() != SESSION_STATUS_OPEN) return Refused;
  uint32_t ump[4] = {0, 0, 0, 0};
  if (TranscodeMIDI1_UMP(message, length, ump))
    return handler->SendUMPMessage(ump) ? Queued : NoRoomYet;
  // One UMP per 6 data bytes of the longest message.
  uint32_t words[2 * (MAX_MIDI_INPUT_MESSAGE / 6 + 2)];
  uint32_t count = 0;
  unsigned int position = 0;
  while (count + 2 <= sizeof(words) / sizeof(words[0]) &&
         TranscodeSYSEX_UMP(message, length, &position, ump)) {
    words[count++] = ump[0];
    words[count++] = ump[1];
  }
  if (count == 0 || position < length) return Refused;  // not a convertible message
  return handler->SendUMPBlock(words, count) ? Queued : NoRoomYet;
}

}  // namespace

void CRTEngine::ForwardMIDIInput(unsigned int index) {
  TSESSION_CONTROL& s = Sessions[index];
  unsigned char block[MAX_MIDI_INPUT_MESSAGE + 1];
  uint32_t length;
  while ((length = s.MIDIInput.Peek(block + 1, MAX_MIDI_INPUT_MESSAGE)) > 0) {
    TQueueResult result = Refused;
    if (s.Mode == SESSION_MODE_RTPMIDI && s.RTPHandler != nullptr)
      result = QueueRTPMIDI(s.RTPHandler, block, length);
    if (s.Mode == SESSION_MODE_NETUMP && s.UMPHandler != nullptr)
      result = QueueNetUMP(s.UMPHandler, block + 1, length);
    // The open session's queue is full: the message waits in the ring for the
    // room that the next runs make, and so do the ones behind it (the ring
    // itself drops whole messages once it is full too).
    if (result == NoRoomYet) return;
    if (result == Refused) s.InputDropped.fetch_add(1, std::memory_order_relaxed);
    s.MIDIInput.DropFront();
  }
}

// Both run on the timer thread inside the slot's handler's RunSession, which
// the timer thread runs with the slot's lock held; the handler is the slot's own
// (it is given the slot as context when it is made).
void CRTEngine::ProcessIncomingRTPMIDI(unsigned int index, uint32_t length,
                                       const unsigned char* data) {
  if (index >= MAX_SESSION_SLOTS || length == 0) return;
  SendToVirtualOutput(Sessions[index], data, length);
}

void CRTEngine::ProcessIncomingNetUMP(unsigned int index, const uint32_t* ump) {
  if (index >= MAX_SESSION_SLOTS) return;
  TSESSION_CONTROL& s = Sessions[index];
  if (s.Mode != SESSION_MODE_NETUMP) return;
  if ((ump[0] >> 28) == UMP_MT_MIDI2_VOICE) {
    uint8_t bytes[UMP_MIDI2_MAX_BYTES];
    uint8_t lengths[UMP_MIDI2_MAX_MESSAGES];
    const unsigned int messages = TranscodeMIDI2_MIDI1(ump, bytes, lengths);
    if (messages == 0) s.UMPDropped.fetch_add(1, std::memory_order_relaxed);
    unsigned int offset = 0;
    for (unsigned int i = 0; i < messages; i++) {  // one message per write
      SendToVirtualOutput(s, bytes + offset, lengths[i]);
      offset += lengths[i];
    }
    return;
  }
  uint8_t bytes[8];
  unsigned int count = TranscodeUMP_MIDI1(ump, bytes);
  if (count > 0) {
    SendToVirtualOutput(s, bytes, count);
    return;
  }
  const uint32_t sysEx7Status = (ump[0] >> 20) & 0xF;
  if ((ump[0] >> 28) != UMP_MT_SYSEX7 || sysEx7Status < UMP_SYSEX7_START ||
      sysEx7Status > UMP_SYSEX7_END) {
    s.UMPDropped.fetch_add(1, std::memory_order_relaxed);  // nothing MIDI 1.0 can carry
    return;
  }
  unsigned int length = RebuildSYSEXFromUMP(ump, &s.UMPSysEx);
  if (s.UMPSysEx.TooLong > 0) {  // abandoned whole: nothing of it was written
    s.SysExTooLong.fetch_add(s.UMPSysEx.TooLong, std::memory_order_relaxed);
    s.UMPSysEx.TooLong = 0;
  }
  if (length > 0 && length <= sizeof(s.UMPSysEx.Buffer))
    SendToVirtualOutput(s, s.UMPSysEx.Buffer, length);
}

void CRTEngine::SetOutputHook(unsigned int slot, TMIDIOutputHook hook, void* context) {
  if (slot >= MAX_SESSION_SLOTS) return;
  TSESSION_CONTROL& s = Sessions[slot];
  std::lock_guard<std::mutex> guard(s.Lock);
  s.OutputHook = hook;
  s.OutputHookContext = context;
}

void CRTEngine::SendToVirtualOutput(TSESSION_CONTROL& s, const unsigned char* data, size_t length) {
  s.Held.Played(data, length);
  if (s.OutputHook != nullptr) s.OutputHook(s.OutputHookContext, s.Index, data, length);
  if (s.MIDIOut != nullptr) {
    s.MIDIOut->sendMessage(data, length);
  } else if (s.JackPorts && !Jack->Send(s.Index, data, length)) {
    s.OutputDropped.fetch_add(1, std::memory_order_relaxed);  // the ring is full
  }
}

void CRTEngine::SendHeldNoteRelease(void* slot, const uint8_t* message, size_t length) {
  TSESSION_CONTROL* s = static_cast<TSESSION_CONTROL*>(slot);
  s->Engine->SendToVirtualOutput(*s, message, length);
}

void CRTEngine::ReleaseHeldNotesLocked(TSESSION_CONTROL& s) {
  if (s.Held.Any()) s.Held.Release(SendHeldNoteRelease, &s);
}
