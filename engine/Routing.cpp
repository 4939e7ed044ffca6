// MIDI routing between a session's virtual ports and its transport handler.
#include <rtmidi/RtMidi.h>
#include <string.h>

#include <exception>

#include "engine/RTEngine.h"
#include "netump/NetUMPHandler.h"
#include "rtpmidi/RTP_MIDI.h"

void RtMidiCallback(double deltaTime, std::vector<unsigned char>* message, void* userData) {
  CRTEngine* engine = RTEngine;
  if (engine == nullptr || message == nullptr) return;
  engine->VirtualMIDITask(static_cast<RtMidiIn*>(userData), *message);
}

void RTPMIDICallback(void* context, unsigned int length, unsigned char* data, unsigned int timestamp) {
  CRTEngine* engine = RTEngine;
  if (engine == nullptr) return;
  engine->ProcessIncomingRTPMIDI(static_cast<CRTP_MIDI*>(context), length, data);
}

void NetUMPCallback(void* context, unsigned int* ump) {
  CRTEngine* engine = RTEngine;
  if (engine == nullptr) return;
  engine->ProcessIncomingNetUMP(static_cast<CNetUMPHandler*>(context), ump);
}

void CRTEngine::VirtualMIDITask(RtMidiIn* source, const std::vector<unsigned char>& message) {
  size_t n = message.size();
  if (n > MAX_MIDI_INPUT_MESSAGE || n == 0) return;

  for (unsigned int i = 0; i < MAX_SESSION_SLOTS; i++) {
    TSESSION_CONTROL& s = Sessions[i];
    std::lock_guard<std::recursive_mutex> guard(s.Lock);
    if (!s.InUse || s.MIDIIn != source) continue;
    if (!s.Connected) return;
    if (s.Mode == 0) {
      if (s.RTPHandler == nullptr) return;
      unsigned char block[MAX_MIDI_INPUT_MESSAGE + 1];
      block[0] = 0;  // delta time of the RTP-MIDI list entry
      memcpy(block + 1, message.data(), n);
      s.RTPHandler->SendRTPMIDIBlock(static_cast<unsigned int>(n + 1), block);
      return;
    }
    if (s.UMPHandler == nullptr || s.Mode != 1) return;
    uint32_t ump[4] = {0, 0, 0, 0};
    if (TranscodeMIDI1_UMP(message.data(), static_cast<unsigned int>(n), ump)) {
      s.UMPHandler->SendUMPMessage(ump);
      return;
    }
    unsigned int position = 0;
    while (TranscodeSYSEX_UMP(message.data(), static_cast<unsigned int>(n), &position, ump)) {
      s.UMPHandler->SendUMPMessage(ump);
    }
    return;
  }
}

// Both run on the timer thread inside RunSession, which holds the running
// slot's lock. The handler pointers are unique, so the running slot is the
// first (and only) match of the scan; it is looked at first, so that a
// message never waits for another slot's lock.
int CRTEngine::FindIncomingSlot(const void* handler, bool netUMP) {
  auto matches = [&](TSESSION_CONTROL& s) {
    const void* h = netUMP ? static_cast<const void*>(s.UMPHandler) : static_cast<const void*>(s.RTPHandler);
    return s.InUse && s.Enabled && s.Connected && h == handler;
  };
  int current = CurrentTickSlot();
  if (current >= 0 && matches(Sessions[current])) return current;
  for (int i = 0; i < MAX_SESSION_SLOTS; i++) {
    std::lock_guard<std::recursive_mutex> guard(Sessions[i].Lock);
    if (matches(Sessions[i])) return i;
  }
  return -1;
}

void CRTEngine::ProcessIncomingRTPMIDI(CRTP_MIDI* handler, uint32_t length, const unsigned char* data) {
  int slot = FindIncomingSlot(handler, false);
  if (slot < 0) return;
  TSESSION_CONTROL& s = Sessions[slot];
  std::lock_guard<std::recursive_mutex> guard(s.Lock);
  if (s.MIDIOut != nullptr && length > 0) s.MIDIOut->sendMessage(data, length);
}

void CRTEngine::ProcessIncomingNetUMP(CNetUMPHandler* handler, const uint32_t* ump) {
  int slot = FindIncomingSlot(handler, true);
  if (slot < 0) return;
  TSESSION_CONTROL& s = Sessions[slot];
  std::lock_guard<std::recursive_mutex> guard(s.Lock);
  if (s.Mode != 1) return;
  uint8_t bytes[8];
  unsigned int count = TranscodeUMP_MIDI1(ump, bytes);
  if (count > 0) {
    if (s.MIDIOut != nullptr) s.MIDIOut->sendMessage(bytes, count);
    return;
  }
  unsigned int length = RebuildSYSEXFromUMP(ump, &s.UMPSysEx);
  if (length > 0 && length <= sizeof(s.UMPSysEx.Buffer) && s.MIDIOut != nullptr)
    s.MIDIOut->sendMessage(s.UMPSysEx.Buffer, length);
}
