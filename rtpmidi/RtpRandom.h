// SPDX-License-Identifier: MIT
// The random numbers of an RTP-MIDI session: initiator tokens, SSRCs and the
// first sequence number. One generator per process, seeded from the
// system's entropy source and the clocks, so that two handlers, in one
// process or in two, do not draw the same values. Any thread (the draws are
// serialised); never blocks for long.
#ifndef ORV_RTP_RANDOM_H
#define ORV_RTP_RANDOM_H

#include <stdint.h>

// A token or an SSRC: the two's-complement negation of a non-negative 31-bit
// draw (0, or from 0x80000000 up).
uint32_t DrawRtpIdentifier();
// The first sequence number of a handler's packets: random (RFC 3550), and
// never 0, so that the checkpoint of the first journal differs from the
// zeros of an "RS" in its usual form (see RTP_JOURNAL_PROBATION_MS).
uint16_t DrawRtpFirstSequence();

#endif
