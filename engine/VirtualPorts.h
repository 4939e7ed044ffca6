// Closing RtMidi ports safely under JACK.
//
// RtMidi's JACK ports each have a JACK client whose process callback runs on
// JACK's real-time thread, and closing one races with that thread twice:
//  - RtMidi's output keeps outgoing MIDI in a ring buffer that its process
//    callback reads. Its destructor frees that ring *before* it closes its
//    JACK client, so a cycle that was already running when the port was
//    closed can still be reading the ring while it is freed. closePort()
//    makes every later cycle return at once (the callback checks the port
//    first), so the danger is the cycle in flight, which ends within one
//    JACK period: after closePort(), wait one period plus a margin, then
//    delete.
//  - A port closed within a few JACK cycles of being opened crashes JACK's
//    thread of that client (seen here within 1 ms of opening; never after
//    2 ms, in thousands of tries): a port lives at least a few periods plus
//    a margin before it is closed.
// Both waits are taken from the server's own period, so they hold whatever
// the period is; both are short (a few milliseconds at usual periods), and
// a batch of ports waits once for all of them.
#ifndef ORV_VIRTUALPORTS_H
#define ORV_VIRTUALPORTS_H

#include <stddef.h>
#include <stdint.h>

class RtMidiIn;
class RtMidiOut;

// Any thread. Microseconds on a monotonic clock, for the opening times below.
uint64_t MonotonicMicros();

// Any thread but a JACK thread; may block about 20 ms the first time (it
// opens a JACK client of its own, never activated, and keeps it for the next
// calls). The period of the JACK server this process uses, in microseconds,
// read from the server at each call (it can change while the program runs);
// 0 when no server answers.
uint32_t JackPeriodMicros();

// Any thread but a JACK thread. Closes every port given (null entries are
// skipped) and deletes them. When any of them is a JACK port it first waits
// until the youngest has lived a few periods (openedAtMicros: when the
// youngest was opened, from MonotonicMicros; 0 when they are all old), and
// between closing and deleting it waits until a cycle that began before the
// close has surely ended. Blocks for those waits only: about 11 ms with a
// 64-frame period at 48 kHz, plus up to 14 ms for a port just opened.
void CloseMIDIPorts(RtMidiIn* const* inputs, size_t inputCount, RtMidiOut* const* outputs,
                    size_t outputCount, uint64_t openedAtMicros);

#endif
