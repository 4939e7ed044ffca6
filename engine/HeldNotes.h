// SPDX-License-Identifier: MIT
// The notes a session has sounded on its virtual output and not yet ended,
// and the channels whose sustain pedal it holds down, so that the session's
// end never leaves a note hanging. Fixed storage; not thread-safe: the slot's
// lock guards it (see engine/RTEngine.h).
#ifndef ORV_HELDNOTES_H
#define ORV_HELDNOTES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Velocity of the NoteOffs that end held notes (the MIDI default release).
constexpr uint8_t HELD_NOTES_RELEASE_VELOCITY = 0x40;
constexpr uint8_t HELD_NOTES_SUSTAIN = 64;

class CHeldNotes {
 public:
  typedef void (*TEmit)(void* context, const uint8_t* message, size_t length);

  CHeldNotes() { Clear(); }

  // Notes one message written to the output: NoteOn (velocity 0 is an off),
  // NoteOff, CC 64 (the pedal), CC 120 and 123 to 127 (every note of the
  // channel ends), CC 121 (the pedal is released) and System Reset.
  void Played(const uint8_t* message, size_t length) {
    if (length == 1 && message[0] == 0xFF) {
      Clear();
      return;
    }
    if (length != 3) return;
    const uint8_t kind = message[0] & 0xF0, channel = message[0] & 0x0F;
    const uint8_t key = message[1] & 0x7F, value = message[2] & 0x7F;
    uint64_t& word = Notes[channel][key >> 6];
    const uint64_t bit = uint64_t{1} << (key & 63);
    if (kind == 0x90 && value > 0) {
      word |= bit;
    } else if (kind == 0x80 || kind == 0x90) {
      word &= ~bit;
    } else if (kind == 0xB0) {
      if (key == HELD_NOTES_SUSTAIN) {
        SetPedal(channel, value >= 64);
      } else if (key == 121) {
        SetPedal(channel, false);
      } else if (key == 120 || key >= 123) {
        Notes[channel][0] = Notes[channel][1] = 0;
      }
    }
  }

  bool Any() const {
    if (Pedals != 0) return true;
    for (const uint64_t* c : Notes)
      if ((c[0] | c[1]) != 0) return true;
    return false;
  }

  // Forgets everything held, then gives emit a NoteOff for every note that
  // was held (channels, then notes, ascending) and a CC 64 of value 0 for
  // every channel whose pedal was down. emit may call Played.
  void Release(TEmit emit, void* context) {
    uint64_t notes[16][2];
    memcpy(notes, Notes, sizeof(notes));
    const uint16_t pedals = Pedals;
    Clear();
    for (uint8_t channel = 0; channel < 16; channel++) {
      for (uint8_t key = 0; key < 128; key++) {
        if ((notes[channel][key >> 6] >> (key & 63) & 1) == 0) continue;
        const uint8_t off[3] = {static_cast<uint8_t>(0x80 | channel), key,
                                HELD_NOTES_RELEASE_VELOCITY};
        emit(context, off, sizeof(off));
      }
      if (pedals >> channel & 1) {
        const uint8_t up[3] = {static_cast<uint8_t>(0xB0 | channel), HELD_NOTES_SUSTAIN, 0};
        emit(context, up, sizeof(up));
      }
    }
  }

  void Clear() {
    memset(Notes, 0, sizeof(Notes));
    Pedals = 0;
  }

 private:
  void SetPedal(uint8_t channel, bool down) {
    const uint16_t bit = static_cast<uint16_t>(1u << channel);
    Pedals = static_cast<uint16_t>(down ? Pedals | bit : Pedals & ~bit);
  }

  uint64_t Notes[16][2];  // bit k of word k / 64: note k sounds
  uint16_t Pedals;        // bit c: channel c's sustain pedal is down
};

#endif
