// SPDX-License-Identifier: MIT
#include "netump/NetUMPReceiveSequence.h"

#include <string.h>

#include <algorithm>

#include "ump/UMPTranscode.h"

namespace {

// How far b lies after a, signed, so that the numbers wrap from 65535 to 0.
int16_t Distance(uint16_t a, uint16_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(b - a));
}

}  // namespace

CNetUMPReceiveSequence::CNetUMPReceiveSequence(TNetUMPDeliverFunction deliver,
                                               TNetUMPSendFunction send, void* context)
    : NextSequence(0),
      SequenceKnown(false),
      SysExHeld(true),
      Gap(false),
      AfterReset(false),
      Newest(0),
      GapTries(0),
      GapTimer(),
      PeerRetransmits(false),
      UnansweredGaps(0),
      PeerIgnoresRequests(false),
      PeerRefusesReset(false),
      ResetTriesLeft(0),
      ResetTimer(),
      Counts(),
      Deliver(deliver),
      Send(send),
      Context(context) {
  memset(Held, 0, sizeof(Held));
}

void CNetUMPReceiveSequence::CommandReceived(uint16_t sequence, const uint32_t* payload,
                                             uint32_t words, uint64_t now) {
  // Any number is the first of a session (peers start at 0 or at 1, and
  // some keep counting across a Session Reset).
  if (!SequenceKnown) {
    SequenceKnown = true;
    NextSequence = sequence;
  }
  const int16_t ahead = Distance(NextSequence, sequence);
  if (ahead < -RX_RENUMBER_DISTANCE || ahead > RX_RENUMBER_DISTANCE) {
    // Neither a repeat nor a gap that a request could fill: the peer numbers
    // anew (it started its count over without our hearing of it). What is
    // held goes out first; the SysEx in progress is dropped.
    if (Gap) GiveUpGap(false, now);
    SysExHeld = true;
    Take(sequence, payload, words);
    return;
  }
  if (ahead < 0) {
    // A repeat of a command already taken (after a Session Reset too: a peer
    // that goes on repeats its last ones); but after a Session Reset,
    // command 0 is a peer numbering from 0 again.
    if (AfterReset && sequence == 0) {
      SysExHeld = true;
      Take(sequence, payload, words);
    }
    return;
  }
  if (ahead == 0) {
    Take(sequence, payload, words);
    DrainHeld(true, now);
    return;
  }
  // Commands before this one are missing; but after a Session Reset the
  // peer may start from any number.
  if (PeerIgnoresRequests || AfterReset) {
    // The peer does not retransmit: deliver now, with the gap.
    SysExHeld = true;
    NextSequence = sequence;
    Take(sequence, payload, words);
    return;
  }
  Hold(sequence, static_cast<uint16_t>(ahead), payload, words, now);
}

void CNetUMPReceiveSequence::Hold(uint16_t sequence, uint16_t ahead, const uint32_t* payload,
                                  uint32_t words, uint64_t now) {
  if (!Gap || Distance(Newest, sequence) > 0) Newest = sequence;
  if (!Gap) {
    Gap = true;
    GapTries = 0;
    GapTimer.Arm(now, RETRANSMIT_WAIT_MS);
  }
  if (ahead >= RX_HOLD_COMMANDS || words > CNetUMPWire::MAX_UMP_WORDS_PER_COMMAND)
    return;  // beyond the hold: asked for again once the gap closes
  if (HeldCommand(sequence) != nullptr) return;
  TRX_HELD& held = Held[sequence % RX_HOLD_COMMANDS];
  held.Valid = true;
  held.Sequence = sequence;
  held.Words = words;
  memcpy(held.Data, payload, 4 * static_cast<size_t>(words));
}

CNetUMPReceiveSequence::TRX_HELD* CNetUMPReceiveSequence::HeldCommand(uint16_t sequence) {
  TRX_HELD& held = Held[sequence % RX_HOLD_COMMANDS];
  return held.Valid && held.Sequence == sequence ? &held : nullptr;
}

void CNetUMPReceiveSequence::Take(uint16_t sequence, const uint32_t* payload, uint32_t words) {
  NextSequence = static_cast<uint16_t>(sequence + 1);
  AfterReset = false;
  DeliverPayload(payload, words);
}

void CNetUMPReceiveSequence::DrainHeld(bool took, uint64_t now) {
  bool progress = took;
  for (TRX_HELD* held; (held = HeldCommand(NextSequence)) != nullptr;) {
    held->Valid = false;
    Take(held->Sequence, held->Data, held->Words);
    progress = true;
  }
  if (!Gap) return;
  if (Distance(NextSequence, Newest) < 0) {
    Gap = false;  // everything up to the newest command is in
    Counts.GapsRepaired++;
    if (GapTries > 0) PeerRetransmits = true;
  } else if (progress && GapTries > 0) {
    // The peer answers: ask at once for what is still missing.
    PeerRetransmits = true;
    GapTries = 0;
    GapTimer.Arm(now, 1);
  }
}

uint16_t CNetUMPReceiveSequence::MissingRun() {
  uint16_t run = 1;
  for (; run < RX_HOLD_COMMANDS; run++) {
    const uint16_t sequence = static_cast<uint16_t>(NextSequence + run);
    if (HeldCommand(sequence) != nullptr) break;
    if (Distance(sequence, Newest) < 0) break;
  }
  return run;
}

void CNetUMPReceiveSequence::AdvanceTimers(uint64_t now) {
  if (Gap && GapTimer.Expired(now)) {
    if (GapTries < RETRANSMIT_TRIES) {
      GapTries++;
      Counts.RequestsSent++;
      SendToPeer(CNetUMPCommand::RetransmitRequest(NextSequence, MissingRun()));
      GapTimer.Arm(now, RETRANSMIT_INTERVAL_MS);
    } else {
      // The peer let every request go unanswered. Twice, and it is taken for
      // a peer that skips them.
      if (!PeerRetransmits && ++UnansweredGaps >= 2) PeerIgnoresRequests = true;
      GiveUpGap(true, now);
    }
  }
  if (ResetTriesLeft > 0 && ResetTimer.Expired(now)) {
    if (--ResetTriesLeft > 0) {
      SendToPeer(CNetUMPCommand::SessionReset());
      ResetTimer.Arm(now, SESSION_RESET_MS);
    } else {
      SessionResetReplied();  // a peer that skips Session Reset kept its numbering
    }
  }
}

uint64_t CNetUMPReceiveSequence::Deadline() const {
  uint64_t next = NO_DEADLINE;
  if (Gap) next = std::min(next, GapTimer.Deadline());
  if (ResetTriesLeft > 0) next = std::min(next, ResetTimer.Deadline());
  return next;
}

void CNetUMPReceiveSequence::GiveUpGap(bool reset, uint64_t now) {
  Counts.GapsGivenUp++;
  Gap = false;
  GapTimer.Stop();
  const uint16_t end = static_cast<uint16_t>(Newest + 1);
  while (NextSequence != end) {
    TRX_HELD* held = HeldCommand(NextSequence);
    if (held != nullptr) {
      held->Valid = false;
      Take(held->Sequence, held->Data, held->Words);
    } else {
      SysExHeld = true;  // a SysEx across the hole is dropped, never spliced
      NextSequence++;
    }
  }
  for (TRX_HELD& held : Held) held.Valid = false;
  if (reset && !PeerIgnoresRequests && !PeerRefusesReset) {
    Counts.SessionResetsSent++;
    SendToPeer(CNetUMPCommand::SessionReset());
    ResetTriesLeft = SESSION_RESET_TRIES;
    ResetTimer.Arm(now, SESSION_RESET_MS);
  }
}

void CNetUMPReceiveSequence::RetransmitErrorReceived(uint64_t now) {
  Counts.ErrorsReceived++;
  PeerRetransmits = true;
  if (Gap) GiveUpGap(false, now);  // what is missing is gone: move on
}

// The peer gave up commands of ours (the handler starts its numbering over
// with an empty history): what is held is delivered, and the peer's
// numbering goes on or starts again at 0 (it keeps repeating its last
// commands for error correction, which are not taken again).
void CNetUMPReceiveSequence::SessionResetReceived(uint64_t now) {
  Counts.SessionResetsReceived++;
  if (Gap) GiveUpGap(false, now);
  AfterReset = true;
  SendToPeer(CNetUMPCommand::SessionResetReply());
}

void CNetUMPReceiveSequence::SessionResetReplyReceived() {
  if (ResetTriesLeft > 0) SessionResetReplied();
}

// What is held cannot come any more: it goes out now, with the gap, and what
// follows a later gap is delivered as it comes (CommandReceived).
void CNetUMPReceiveSequence::RetransmitRequestRefused(uint64_t now) {
  PeerIgnoresRequests = true;
  if (Gap) GiveUpGap(false, now);
}

// The peer kept its numbering: the gap was given up already, so its next
// commands follow on, and the numbers after a reset are not expected.
void CNetUMPReceiveSequence::SessionResetRefused() {
  PeerRefusesReset = true;
  ResetTriesLeft = 0;
  ResetTimer.Stop();
}

// The peer has reset its numbering (or kept it, skipping the command): it
// goes on from where it was, or starts again at 0.
void CNetUMPReceiveSequence::SessionResetReplied() {
  ResetTriesLeft = 0;
  ResetTimer.Stop();
  AfterReset = true;
}

void CNetUMPReceiveSequence::Reset() {
  PeerRetransmits = false;
  PeerIgnoresRequests = false;
  PeerRefusesReset = false;
  UnansweredGaps = 0;
  ResetTriesLeft = 0;
  ResetTimer.Stop();
  NextSequence = 0;
  SequenceKnown = false;
  SysExHeld = true;  // a new session may begin in the middle of a SysEx
  Gap = false;
  AfterReset = false;
  GapTries = 0;
  GapTimer.Stop();
  for (TRX_HELD& held : Held) held.Valid = false;
}

void CNetUMPReceiveSequence::SendToPeer(const TNETUMP_SHORT_DATAGRAM& datagram) {
  Send(Context, datagram.Bytes, datagram.Length);
}

void CNetUMPReceiveSequence::DeliverPayload(const uint32_t* words, uint32_t count) {
  uint32_t offset = 0;
  while (offset < count) {
    unsigned int ump[4] = {0, 0, 0, 0};
    const uint32_t first = words[offset];
    const uint32_t type = first >> 28;
    const uint32_t size = UMPSize[type];
    // A UMP that runs past its command is dropped whole.
    if (offset + size > count) break;
    for (uint32_t w = 0; w < size; w++) ump[w] = words[offset + w];
    offset += size;
    if (type == UMP_MT_SYSEX7) {
      const uint32_t status = (first >> 20) & 0xF;
      if (status == UMP_SYSEX7_COMPLETE || status == UMP_SYSEX7_START) {
        SysExHeld = false;
      } else if ((status == UMP_SYSEX7_CONTINUE || status == UMP_SYSEX7_END) && SysExHeld) {
        continue;  // the rest of a SysEx whose beginning was not received
      }
    }
    Deliver(Context, ump);
  }
}
