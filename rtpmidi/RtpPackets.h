// SPDX-License-Identifier: MIT
// The RTP-MIDI packets of a session and their recovery journal: each outgoing
// packet built (header, the list the encoder fills, the journal of the
// packets before it, folded into the journal state after), the guard packets
// that follow the last packet of MIDI, the probation of a partner's journal
// reading and withholding the journal from a partner that misreads it; each
// incoming packet read (sequence numbers and their window, losses, repeats
// and late packets, repair from its journal within a budget per run, its
// list to the decoder), and the partner's receiver feedback.
//
// It works on the session's list encoder and decoder, which it is given, and
// delivers the decoder's messages and the repairs to one output. Threads:
// the timer thread owns an instance; JournalWithheld may be read from any
// thread. Nothing blocks; nothing is allocated.
#ifndef ORV_RTP_PACKETS_H
#define ORV_RTP_PACKETS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "platform/Transport.h"
#include "rtpmidi/JournalReceiver.h"
#include "rtpmidi/JournalSender.h"
#include "rtpmidi/RecoveryJournal.h"
#include "rtpmidi/RtpListDecoder.h"
#include "rtpmidi/RtpListEncoder.h"
#include "rtpmidi/RtpProtocol.h"

class CRtpPackets {
 public:
  // The decoder's output is taken over: its messages go through this
  // instance (the journal records them) to the output (SetOutput).
  CRtpPackets(CRtpListEncoder* encoder, CRtpListDecoder* decoder);
  CRtpPackets(const CRtpPackets&) = delete;
  CRtpPackets& operator=(const CRtpPackets&) = delete;

  // Where the messages received and the repairs go (none: nowhere).
  void SetOutput(TRTPMIDICallback output, void* context);

  // ---- a session's life ----
  // New numbers: the packets sent start at firstSequence; nothing received
  // or acknowledged yet.
  void Begin(uint16_t firstSequence);
  // A session starts or starts over: what was received only in part is
  // dropped (the running status in force stays), the next packet received
  // is no loss whatever its number, and both journals start over.
  void Restart();
  // The partner starts a new session: what was received only in part and
  // the running status are dropped, the next packet received is no loss,
  // and both journals start over. Notes the output still sounds are ended
  // first when releaseNotes (stamped clock).
  void PartnerRestarted(bool releaseNotes, uint32_t clock);
  // The session opens at now: both journals start over, and whether the
  // partner reads the journal of every packet is found out anew (the first
  // packet is due at once; journals cover one channel until
  // RTP_JOURNAL_PROBATION_MS plus RTP_JOURNAL_PROBATION_ROUND_TRIPS times
  // roundTrip, in units of 100 us, have passed).
  void Open(uint64_t now, int32_t roundTrip);
  // A run of the session starts: the repairs get their budget for the run
  // (RTP_MAX_REPAIRS_PER_RUN messages).
  void NewRun();

  // ---- sending ----
  // Fills record with the next packet (SSRC ssrc, RTP timestamp timestamp,
  // number TxSequence, which the caller moves on once it is sent) and
  // returns its length (at most RTP_MAX_DATAGRAM), or 0 when nothing is
  // queued and no guard packet is due at now. With the journal sent, the
  // packet carries the journal built for it, and its list is folded into
  // the journal state; a packet with MIDI starts the guard schedule from now.
  int Prepare(TLongMIDIRTPMsg* record, unsigned int timestamp, uint32_t ssrc, uint64_t now);
  // The packets carry a journal (on, and not withheld).
  bool SendsJournal() const;
  // The open session's first packet is due, MIDI or not.
  bool ProbeDue() const { return SendsJournal() && JournalProbe; }
  // When the next guard packet is due (NO_DEADLINE: none, or the journal
  // has nothing left to cover).
  uint64_t GuardDeadline() const;
  // The partner's "RS": its fields after the SSRC (see RTP_JOURNAL_PROBATION_MS).
  void Feedback(uint16_t sequence, uint16_t low);

  // ---- receiving ----
  // Decodes one RTP-MIDI packet of length bytes (begins with 0x80 0x61, or
  // 0x80 0xE1 with the marker bit) at session clock clock; the caller made
  // sure that it is the partner's (CRtpSessionCommands::Read).
  // A packet whose header or MIDI list is not all there is dropped whole.
  // When packets were lost and this one carries a recovery journal that
  // covers the loss, the messages that bring the output to the journal's
  // state are delivered first (CJournalReceiver::Repair, within what is left
  // of the run's budget); a journal that does not cover the loss, or cannot
  // be read whole, ends every note this side sounds and lifts the sustain
  // pedals (CJournalReceiver::Uncovered), then its channel journals that
  // were read whole are repaired from as after a loss of several packets.
  // With nothing lost the journal is not read.
  // Sequence numbers (the window of RTP_MAX_DROPOUT and RTP_MAX_MISORDER):
  // the first packet of a session (or after a restart) and the one after
  // the last decoded (65535 is followed by 0) go straight to the decoder. A
  // packet up to RTP_MAX_DROPOUT ahead means the packets between were lost:
  // the SysEx and the message being received are dropped first, so nothing
  // is joined across the loss. A packet numbered as the last one or up to
  // RTP_MAX_MISORDER behind it is a repeat or came late, and is dropped
  // whole (its MIDI would be out of order, and it could repeat a segment).
  // Any other number is dropped whole too, not taken for a loss; but when
  // the packet right after it comes next, the sender's numbering moved and
  // is followed from there: what was half received is dropped and, since
  // no journal can say what happened before, every note sounding is ended.
  void Receive(const uint8_t* packet, size_t length, uint32_t clock);
  // At the end of a synchronisation period: true, with the last packet
  // received in *sequence, when packets arrived since the last "RS" sent.
  bool FeedbackDue(uint16_t* sequence);

  // ---- state (the timer thread) ----
  bool JournalEnabled;  // the setting: packets carry a journal
  // The partner misreads journals: none is sent until the session opens
  // again. JournalProbe: the open session's first packet is due at once,
  // MIDI or not.
  std::atomic<bool> JournalWithheld;
  bool JournalProbe;
  uint16_t TxSequence;            // the number of the next packet sent
  uint16_t SessionFirstSequence;  // the number of the open session's first packet
  uint16_t RxSequence;            // the last packet decoded; reported by "RS"
  uint16_t AckedSequence;         // the last one reported
  // RxSequence holds a packet of this session: the next one is expected.
  bool RxSequenceKnown;
  // The last packet was dropped as outside the window; RxProbationNext is
  // the number that follows it, which moves the numbering there.
  bool RxProbation;
  uint16_t RxProbationNext;
  // RxSequence extended past 16 bits: what each delivered message is stamped
  // with in JournalIn.
  uint32_t RxExtendedSequence;
  // JournalIn: what the output was given, repaired after a loss from the
  // journal the partner sends (RxJournal, parsed). JournalOut: what this
  // side sent, built into each packet while the journal is sent.
  CJournalReceiver JournalIn;
  TRecoveryJournal RxJournal;
  CJournalSender JournalOut;
  // Guard packets: GuardDelay ms between the packet before and the next
  // guard, which is due when Guard runs out; none while it is stopped.
  uint32_t GuardDelay;
  TDeadlineTimer Guard;
  // Until JournalProbationEnd (clock time) a journal covers at most one
  // channel (see JournalWithheld).
  uint64_t JournalProbationEnd;

 private:
  bool GuardDue(uint64_t now);
  void WithholdJournal();
  void ResetJournals(bool releaseNotes, uint32_t clock);
  enum TSequenceStep {
    SEQUENCE_DROP,    // a repeat, late, or outside the window
    SEQUENCE_NEXT,    // the next one, or the session's first
    SEQUENCE_LOSS,    // ahead within the window: the packets between were lost
    SEQUENCE_RESYNC,  // the second in a row at a new base
  };
  TSequenceStep TakeSequence(uint16_t sequence);
  void RecoverFromJournal(CDatagramReader journal, uint16_t lastReceived, uint16_t ahead);
  static void Played(void* self, unsigned int length, unsigned char* data, unsigned int timestamp);
  static void DeliverRepair(void* self, const uint8_t* message, size_t length);

  CRtpListEncoder* Encoder;
  CRtpListDecoder* Decoder;
  TRTPMIDICallback Output;
  void* OutputContext;
  uint32_t RepairClock;  // what the repairs are stamped with
  uint8_t TxJournal[RTP_MAX_JOURNAL_SIZE];
  uint8_t RepairMessage[3];  // the repairs give channel messages only
};

#endif
