// SPDX-License-Identifier: MIT
// MIDI routing between a session's virtual ports and its transport handler.
#include <rtmidi/RtMidi.h>
#include <string.h>

#include <exception>

#include "engine/JackPorts.h"
#include "engine/RTEngine.h"
#include "engine/Transports.h"
#include "ump/MIDI1.h"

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

void NetUMPCallback(void* context, const uint8_t* message, size_t length) {
  TSESSION_CONTROL* slot = static_cast<TSESSION_CONTROL*>(context);
  if (slot == nullptr || slot->Engine == nullptr) return;
  slot->Engine->ProcessIncomingRTPMIDI(slot->Index, static_cast<uint32_t>(length), message);
}

bool IsWellFormedMIDIMessage(const unsigned char* m, size_t n) {
  if (m == nullptr || n == 0) return false;
  const unsigned char status = m[0];
  if (status == MIDI1_SYSEX) {
    if (n < 2 || m[n - 1] != MIDI1_SYSEX_END) return false;
    for (size_t i = 1; i + 1 < n; i++)
      if (m[i] >= 0x80) return false;
    return true;
  }
  // 0 for a data byte, the undefined F4 and F5, and F7 on its own.
  if (n != MIDI1MessageLength(status)) return false;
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
  const TTransport* transport = TransportOf(s.Mode);
  const size_t longest = transport != nullptr ? transport->LongestMessage : 0;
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

void CRTEngine::ForwardMIDIInput(unsigned int index) {
  TSESSION_CONTROL& s = Sessions[index];
  unsigned char message[MAX_MIDI_INPUT_MESSAGE];
  uint32_t length;
  while ((length = s.MIDIInput.Peek(message, MAX_MIDI_INPUT_MESSAGE)) > 0) {
    const TQueueResult result =
        s.Handler != nullptr ? s.Handler->QueueMIDI(message, length) : QUEUE_REFUSED;
    // The open session's queue is full: the message waits in the ring for the
    // room that the next runs make, and so do the ones behind it (the ring
    // itself drops whole messages once it is full too).
    if (result == QUEUE_NO_ROOM_YET) return;
    if (result == QUEUE_REFUSED) s.InputDropped.fetch_add(1, std::memory_order_relaxed);
    s.MIDIInput.DropFront();
  }
}

// Runs on the timer thread inside the slot's handler's RunSession, which the
// timer thread runs with the slot's lock held; the handler is the slot's own
// (it is given the slot as context when it is made).
void CRTEngine::ProcessIncomingRTPMIDI(unsigned int index, uint32_t length,
                                       const unsigned char* data) {
  if (index >= MAX_SESSION_SLOTS || length == 0) return;
  SendToVirtualOutput(Sessions[index], data, length);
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
