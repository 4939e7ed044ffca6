// SPDX-License-Identifier: MIT
#include "netump/NetUMPTransmitHistory.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>

// Numbers outgoing UMP Data commands, keeps them in a ring and resends them from there.
// BuildDatagram stores each new command through Add and then copies it, with any repeats, back out
// of the ring. AnswerRetransmitRequest finds commands by their distance from the oldest entry's
// number, so entries must carry consecutive numbers. Data sent arms a countdown of flushes that
// TakeFlushDue works off; the caller then builds the zero-word command itself.
CNetUMPTransmitHistory::CNetUMPTransmitHistory(TNetUMPSendFunction send, void* context)
    : NextSequence(0),
      ErrorCorrection(true),
      First(0),
      Count(0),
      WordStart(0),
      WordEnd(0),
      FlushesLeft(0),
      FlushInterval(0),
      FlushTimer(),
      Counts(),
      Send(send),
      SendContext(context) {
  memset(Entries, 0, sizeof(Entries));
  memset(Words, 0, sizeof(Words));
}

uint32_t CNetUMPTransmitHistory::BuildDatagram(const uint32_t* payload, uint32_t count,
                                               uint64_t now, uint32_t* out) {
  uint32_t command[1 + CNetUMPWire::MAX_UMP_WORDS_PER_COMMAND];
  command[0] = htonl(
      CNetUMPCommand::Header(CNetUMPWire::CMD_UMP_DATA, static_cast<uint8_t>(count), NextSequence));
  for (uint32_t i = 0; i < count; i++) command[1 + i] = htonl(payload[i]);
  // Stored before the datagram is assembled, because the loop below takes the new command from the
  // ring as its last entry.
  Add(command, count + 1, NextSequence);
  NextSequence++;
  if (count > 0) {  // data: the flushes start over after it
    FlushesLeft = FLUSH_COUNT;
    FlushInterval = FLUSH_FIRST_MS;
    FlushTimer.Arm(now, FLUSH_FIRST_MS);
  }

  // The new command and, with error correction, the ones before it, oldest
  // first.
  out[0] = htonl(CNetUMPWire::SIGNATURE);
  uint32_t length = 1;
  const uint32_t repeats = ErrorCorrection ? CNetUMPWire::FEC_SLOT_COUNT : 1;
  // With 10 entries and repeats at 3, i runs 7, 8, 9; a history shorter than repeats starts at 0.
  for (uint32_t i = Count > repeats ? Count - repeats : 0; i < Count; i++)
    CopyWords(At(i), out, &length);
  return length;
}

bool CNetUMPTransmitHistory::TakeFlushDue(uint64_t now) {
  if (FlushesLeft == 0 || !FlushTimer.Expired(now)) return false;
  FlushesLeft--;
  // The waits run 10, 20, 40 ... 640 and then stay at 1000 ms.
  FlushInterval = std::min(FlushInterval * 2, FLUSH_MAX_INTERVAL_MS);
  if (FlushesLeft > 0) FlushTimer.Arm(now, FlushInterval);
  return true;
}

void CNetUMPTransmitHistory::Add(const uint32_t* command, uint32_t words, uint16_t sequence) {
  // The oldest commands make room, by count and by words.
  while (Count == HISTORY_COMMANDS || WordEnd - WordStart + words > HISTORY_WORDS) {
    const THISTORY_ENTRY& oldest = At(0);
    WordStart = oldest.Offset + oldest.Words;
    First = (First + 1) % HISTORY_COMMANDS;
    Count--;
  }
  THISTORY_ENTRY& e = Entries[(First + Count) % HISTORY_COMMANDS];
  // Kept unmasked: HISTORY_WORDS divides 2^32, so positions and differences stay right when the
  // running count wraps.
  e.Offset = WordEnd;
  e.Words = static_cast<uint16_t>(words);
  e.Sequence = sequence;
  for (uint32_t w = 0; w < words; w++) Words[(WordEnd + w) % HISTORY_WORDS] = command[w];
  WordEnd += words;
  Count++;
}

const CNetUMPTransmitHistory::THISTORY_ENTRY* CNetUMPTransmitHistory::Find(
    uint16_t sequence) const {
  if (Count == 0) return nullptr;
  // The 16-bit cast carries the distance across the number wrap: oldest 65534, asked 2, gives 4. A
  // number before the oldest becomes a large distance and fails the check below.
  const uint16_t index = static_cast<uint16_t>(sequence - At(0).Sequence);
  if (index >= Count) return nullptr;
  return &At(index);
}

void CNetUMPTransmitHistory::CopyWords(const THISTORY_ENTRY& entry, uint32_t* datagram,
                                       uint32_t* length) const {
  for (uint32_t w = 0; w < entry.Words; w++)
    datagram[(*length)++] = Words[(entry.Offset + w) % HISTORY_WORDS];
}

uint32_t CNetUMPTransmitHistory::AnswerRetransmitRequest(uint16_t sequence, uint16_t count,
                                                         uint32_t maxDatagrams) {
  if (maxDatagrams == 0) return 0;
  if (Find(sequence) == nullptr) {
    Counts.ErrorsSent++;
    const TNETUMP_SHORT_DATAGRAM error =
        CNetUMPCommand::RetransmitError(CNetUMPWire::RETRANSMIT_DATA_NOT_AVAILABLE, sequence);
    return Send(SendContext, error.Bytes, error.Length) ? 1 : 0;
  }
  Counts.RequestsAnswered++;
  uint32_t index = static_cast<uint16_t>(sequence - At(0).Sequence);
  // A request past the newest is cut short: index 5, count 3 and 7 entries end at 7.
  const uint32_t end = count == 0 || index + count > Count ? Count : index + count;
  uint32_t datagram[CNetUMPWire::MAX_DATAGRAM_WORDS];
  datagram[0] = htonl(CNetUMPWire::SIGNATURE);
  uint32_t length = 1;
  uint32_t sent = 0;
  for (; index < end; index++) {
    const THISTORY_ENTRY& e = At(index);
    if (length + e.Words > CNetUMPWire::MAX_DATAGRAM_WORDS) {
      if (!Send(SendContext, datagram, 4 * static_cast<size_t>(length))) return sent;
      // Back to just behind the signature, which stays in word 0 for the next datagram.
      length = 1;
      if (++sent == maxDatagrams) return sent;
    }
    CopyWords(e, datagram, &length);
  }
  if (length > 1 && Send(SendContext, datagram, 4 * static_cast<size_t>(length))) sent++;
  return sent;
}

void CNetUMPTransmitHistory::Reset() {
  // ErrorCorrection and Counts outlive a reset.
  NextSequence = 0;
  First = 0;
  Count = 0;
  WordStart = 0;
  WordEnd = 0;
  FlushesLeft = 0;
  FlushTimer.Stop();
}
