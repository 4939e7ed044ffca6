// SPDX-License-Identifier: MIT
#include "rtpmidi/JournalSender.h"

#include <string.h>

#include "rtpmidi/RecoveryJournal.h"
#include "ump/MIDI1.h"

namespace {

// Extended sequence numbers start one rollover up, so that a stamp is never 0
// and a step back from the first packet stays positive.
constexpr uint32_t FIRST_ROLLOVER = 0x10000;
// A channel journal whose chapter C would need more logs than its LEN can
// tell: Build gives up the oldest items until it fits.
constexpr size_t UNFIT = 0xFFFF;

// The indices (0-127) of the items of a table of 128 that present() takes,
// oldest first.
template <typename TItem, typename TPresent>
size_t OldestFirst(const TItem* items, uint8_t* indices, TPresent present) {
  size_t count = 0;
  for (uint8_t i = 0; i < 128; i++) {
    if (!present(items[i])) continue;
    size_t k = count++;
    while (k > 0 && items[indices[k - 1]].Order > items[i].Order) {
      indices[k] = indices[k - 1];
      k--;
    }
    indices[k] = i;
  }
  return count;
}

// The OFFBITS range of a Chapter N: octets Low to High; false when no note is
// off.
bool OffRange(const TSenderChannel& channel, uint8_t* low, uint8_t* high) {
  bool any = false;
  for (uint8_t note = 0; note < 128; note++) {
    if (channel.Notes[note].Kind != JOURNAL_SENDER_NOTE_OFF) continue;
    if (!any) *low = note >> 3;
    *high = note >> 3;
    any = true;
  }
  return any;
}

size_t CountItems(const TSenderItem* items) {
  size_t count = 0;
  for (size_t i = 0; i < 128; i++) count += items[i].Stamp != 0;
  return count;
}

size_t CountNoteLogs(const TSenderChannel& channel) {
  size_t count = 0;
  for (const TSenderNote& note : channel.Notes) count += note.Kind == JOURNAL_SENDER_NOTE_ON;
  return count;
}

// Chapter N size in octets (0: absent), and its OFFBITS octets.
size_t ChapterNSize(const TSenderChannel& channel, size_t* logs, uint8_t* low, uint8_t* high) {
  *logs = CountNoteLogs(channel);
  *low = JOURNAL_N_NO_OFFBITS;
  *high = 0;
  size_t offOctets = 0;
  if (OffRange(channel, low, high)) {
    offOctets = static_cast<size_t>(*high) - *low + 1;
  } else if (*logs == 127) {
    // LEN 127 with no OFFBITS would read as 128 logs: one OFFBITS octet of
    // zeros, covering the note that has no log, keeps the count exact.
    for (uint8_t note = 0; note < 128; note++) {
      if (channel.Notes[note].Kind == JOURNAL_SENDER_NOTE_NONE) *low = *high = note >> 3;
    }
    offOctets = 1;
  }
  if (*logs == 0 && offOctets == 0) return 0;
  return 2 + 2 * *logs + offOctets;
}

// Writes the chapters of one channel journal (or of the system journal) into
// Out from Pos on, and keeps its S bit: S is 0 only for what codes a command
// of the packet just before (stamp Previous), and the journal's is 1 while
// nothing does.
struct TChapterWriter {
  uint32_t Previous;
  uint8_t* Out;
  size_t Pos;
  bool ChannelS;

  uint8_t S(uint32_t stamp) {
    if (stamp != Previous) return 0x80;
    ChannelS = false;
    return 0;
  }
  void Put(int octet) { Out[Pos++] = static_cast<uint8_t>(octet); }

  // Chapter A: a header (S, LEN = logs - 1), then per log, oldest first,
  // S with the controller or note number and the octet second() gives. false
  // (nothing written) when no log is present.
  template <typename TSecond>
  bool LogList(const TSenderItem* items, TSecond second) {
    uint8_t indices[128];
    const size_t count =
        OldestFirst(items, indices, [](const TSenderItem& item) { return item.Stamp != 0; });
    if (count == 0) return false;
    const size_t header = Pos++;
    uint8_t chapterS = 0x80;
    for (size_t i = 0; i < count; i++) {
      const uint8_t number = indices[i];
      const uint8_t logS = S(items[number].Stamp);
      chapterS &= logS;
      Put(logS | number);
      Put(second(number, items[number]));
    }
    Out[header] = static_cast<uint8_t>(chapterS | (count - 1));
    return true;
  }

  // Chapter C: the value and count tool logs and the pedals' toggle tool
  // logs together, oldest first; of one command's logs the value log comes
  // before the toggle log. false (nothing written) when no log is present.
  bool ControllerChapter(const TSenderChannel& channel) {
    auto present = [](const TSenderItem& item) { return item.Stamp != 0; };
    uint8_t values[128], toggles[128];
    const size_t valueCount = OldestFirst(channel.Controller, values, present);
    const size_t toggleCount = OldestFirst(channel.Toggle, toggles, present);
    if (valueCount + toggleCount == 0) return false;
    const size_t header = Pos++;
    uint8_t chapterS = 0x80;
    size_t v = 0, t = 0;
    while (v < valueCount || t < toggleCount) {
      const bool value = t == toggleCount ||
                         (v < valueCount &&
                          channel.Controller[values[v]].Order <= channel.Toggle[toggles[t]].Order);
      const uint8_t number = value ? values[v++] : toggles[t++];
      const TSenderItem& log = value ? channel.Controller[number] : channel.Toggle[number];
      uint8_t second = log.Value;
      if (!value) {
        second = static_cast<uint8_t>(JOURNAL_C_A | (log.Value & JOURNAL_C_ALT));
      } else if (IsCountedController(number)) {
        second = static_cast<uint8_t>(JOURNAL_C_A | JOURNAL_C_T | (log.Value & JOURNAL_C_ALT));
      }
      const uint8_t logS = S(log.Stamp);
      chapterS &= logS;
      Put(logS | number);
      Put(second);
    }
    Out[header] = static_cast<uint8_t>(chapterS | (valueCount + toggleCount - 1));
    return true;
  }

  // Chapter D: the header, then the logs present in their wire order.
  // false (nothing written) when none is.
  bool SimpleSystemChapter(const TSenderSystem& system) {
    const TSenderItem* logs[3] = {&system.Reset, &system.Tune, &system.Song};
    const uint8_t bits[3] = {JOURNAL_D_B, JOURNAL_D_G, JOURNAL_D_H};
    uint8_t present = 0;
    for (size_t i = 0; i < 3; i++) present |= logs[i]->Stamp != 0 ? bits[i] : 0;
    if (present == 0) return false;
    const size_t header = Pos++;
    uint8_t chapterS = 0x80;
    for (const TSenderItem* log : logs) {
      if (log->Stamp == 0) continue;
      const uint8_t logS = S(log->Stamp);
      chapterS &= logS;
      Put(logS | (log->Value & 0x7F));
    }
    Out[header] = static_cast<uint8_t>(chapterS | present);
    return true;
  }

  // Chapter Q: the header, and CLOCK unless the position is 0 (C clear:
  // the song's start). false (nothing written) when absent.
  bool SequencerChapter(const TSenderSystem& system) {
    if (system.Sequencer == 0) return false;
    const uint32_t position = system.Position & JOURNAL_Q_POSITION_MASK;
    uint8_t header = S(system.Sequencer);
    if (system.Running) header |= JOURNAL_Q_N;
    if (system.Reached) header |= JOURNAL_Q_D;
    if (position != 0) header |= JOURNAL_Q_C | (position >> 16 & JOURNAL_Q_TOP);
    Put(header);
    if (position != 0) {
      Put(position >> 8 & 0xFF);
      Put(position & 0xFF);
    }
    return true;
  }

  // Chapter N: the header, the note logs oldest first (Y set for a note
  // struck within JOURNAL_SENDER_RECENT of timestamp), then the OFFBITS
  // octets. false (nothing written) when the chapter is absent.
  bool NoteChapter(const TSenderChannel& channel, uint32_t timestamp) {
    size_t logs;
    uint8_t low, high;
    const size_t size = ChapterNSize(channel, &logs, &low, &high);
    if (size == 0) return false;
    const size_t header = Pos;
    Pos += 2;
    uint8_t indices[128];
    const size_t count = OldestFirst(channel.Notes, indices, [](const TSenderNote& n) {
      return n.Kind == JOURNAL_SENDER_NOTE_ON;
    });
    for (size_t i = 0; i < count; i++) {
      const TSenderNote& n = channel.Notes[indices[i]];
      const bool recent = timestamp - n.Timestamp < JOURNAL_SENDER_RECENT;
      Put(S(n.Stamp) | indices[i]);
      Put((recent ? 0x80 : 0) | n.Velocity);
    }
    uint8_t b = 0x80;
    const size_t offOctets = size - 2 - 2 * logs;
    memset(Out + Pos, 0, offOctets);
    for (uint8_t note = 0; note < 128; note++) {
      const TSenderNote& n = channel.Notes[note];
      if (n.Kind != JOURNAL_SENDER_NOTE_OFF) continue;
      b &= S(n.Stamp);
      Out[Pos + (note >> 3) - low] |= static_cast<uint8_t>(0x80 >> (note & 7));
    }
    Pos += offOctets;
    Out[header] = static_cast<uint8_t>(b | (logs == 128 ? 127 : logs));
    Out[header + 1] = static_cast<uint8_t>(low << 4 | high);
    return true;
  }
};

}  // namespace

CJournalSender::CJournalSender() {
  Reset();
}

void CJournalSender::Reset() {
  memset(Channels, 0, sizeof(Channels));
  memset(&System, 0, sizeof(System));
  memset(ChannelSizes, 0, sizeof(ChannelSizes));
  Changed = ALL_CHANNELS;
  Started = false;
  Folded = false;
  Latest = 0;
  LastFolded = 0;
  Acked = false;
  LastAck = 0;
  CheckpointSeq = 0;
  NextOrder = 1;
}

uint32_t CJournalSender::Extend(uint16_t seq) const {
  if (!Started) return FIRST_ROLLOVER + seq;
  const int16_t step = static_cast<int16_t>(seq - static_cast<uint16_t>(Latest));
  return static_cast<uint32_t>(static_cast<int64_t>(Latest) + step);
}

void CJournalSender::EndNotes(TSenderChannel* channel, uint32_t stamp) {
  // Notes still sounding become OFFBITS rather than vanishing, so that a
  // receiver that lost this command still ends them.
  for (TSenderNote& note : channel->Notes) {
    if (!note.Sounding) continue;
    note.Sounding = false;
    note.Kind = JOURNAL_SENDER_NOTE_OFF;
    note.Stamp = stamp;
    note.Order = NextOrder;
  }
  for (uint8_t i = 0; i < 128; i++) channel->PolyX[i] = true;
  channel->ChannelPressure.Stamp = 0;
}

// A pedal's toggle log counts each change between off and on.
void CJournalSender::SetPedal(TSenderChannel* channel, uint8_t number, bool down, uint32_t stamp) {
  if (number < CC_FIRST_PEDAL || number > CC_LAST_PEDAL || channel->PedalDown[number] == down)
    return;
  channel->PedalDown[number] = down;
  TSenderItem& toggle = channel->Toggle[number];
  toggle = {stamp, NextOrder, static_cast<uint8_t>((toggle.Value + 1) & JOURNAL_C_ALT)};
}

// CC 121 sets the controllers of RESET_CONTROLLER_VALUES, the wheel and the
// pressures: their logs go (the count log of the CC 121 itself, which comes
// after every older log, tells a receiver to do the same); the pedals it
// lifts count a toggle.
void CJournalSender::ResetControllers(TSenderChannel* channel, uint32_t stamp) {
  for (const TControllerDefault& reset : RESET_CONTROLLER_VALUES) {
    channel->Controller[reset.Number].Stamp = 0;
    SetPedal(channel, reset.Number, reset.Value >= CC_PEDAL_ON, stamp);
  }
  for (TSenderItem& item : channel->Poly) item.Stamp = 0;
  channel->Wheel.Stamp = 0;
  channel->ChannelPressure.Stamp = 0;
  if (channel->PendingMsbValid) channel->PendingX = true;
}

void CJournalSender::ApplyControl(TSenderChannel* channel, uint8_t number, uint8_t value,
                                  uint32_t stamp) {
  if (number == CC_RESET_CONTROLLERS) {
    ResetControllers(channel, stamp);
  } else if (number == CC_BANK_MSB) {
    channel->PendingMsbValid = true;
    channel->PendingMsb = value;
    channel->PendingLsb = 0;
    channel->PendingX = false;
  } else if (number == CC_BANK_LSB) {
    channel->PendingLsb = value;
  }
  TSenderItem& log = channel->Controller[number];
  log.Stamp = stamp;
  log.Order = NextOrder;
  log.Value = value;
  if (IsCountedController(number)) {
    channel->Count[number] = static_cast<uint8_t>((channel->Count[number] + 1) & JOURNAL_C_ALT);
    log.Value = channel->Count[number];
  }
  if (EndsNotes(number)) EndNotes(channel, stamp);
  SetPedal(channel, number, value >= CC_PEDAL_ON, stamp);
}

// Chapter D: the counts and the song; chapter Q: the sequencer.
void CJournalSender::ApplySystem(const uint8_t* message, size_t length, uint32_t stamp) {
  const uint8_t first = length > 1 ? message[1] & 0x7F : 0;
  const uint8_t second = length > 2 ? message[2] & 0x7F : 0;
  auto count = [this, stamp](TSenderItem* item) {
    *item = {stamp, NextOrder, static_cast<uint8_t>((item->Value + 1) & 0x7F)};
  };
  switch (message[0]) {
    case MIDI1_SYSTEM_RESET:
      count(&System.Reset);
      break;
    case SYSTEM_TUNE_REQUEST:
      count(&System.Tune);
      break;
    case SYSTEM_SONG_SELECT:
      System.Song = {stamp, NextOrder, first};
      break;
    case MIDI1_SONG_POSITION:
    case SYSTEM_CLOCK:
    case SYSTEM_START:
    case SYSTEM_CONTINUE:
    case SYSTEM_STOP:
      ApplySequencer(message[0], static_cast<uint32_t>(second << 7 | first), stamp);
      break;
    default:
      break;
  }
}

// beats: a Song Position's value, in sixteenths. A Clock while stopped
// changes nothing.
void CJournalSender::ApplySequencer(uint8_t status, uint32_t beats, uint32_t stamp) {
  TSenderSystem& s = System;
  if (status == SYSTEM_CLOCK) {
    if (!s.Running) return;
    if (s.Reached) s.Position = (s.Position + 1) & JOURNAL_Q_POSITION_MASK;
    s.Reached = true;
  } else if (status == SYSTEM_START) {
    s.Running = true;
    s.Position = 0;
    s.Reached = false;
  } else if (status == SYSTEM_CONTINUE || status == SYSTEM_STOP) {
    s.Running = status == SYSTEM_CONTINUE;
  } else {
    s.Position = beats * JOURNAL_Q_CLOCKS_PER_BEAT;
    s.Reached = false;
  }
  s.Sequencer = stamp;
}

void CJournalSender::Apply(const uint8_t* message, size_t length, uint32_t stamp,
                           uint32_t timestamp) {
  NextOrder++;
  const uint8_t status = message[0];
  if (status > MIDI1_SYSEX && status != MIDI1_SYSEX_END) ApplySystem(message, length, stamp);
  if (status == MIDI1_SYSTEM_RESET || IsResetStateSysEx(message, length)) {
    // Nothing before a Reset State command is active any more. The counts
    // of the count tool, and of System Reset and Tune Request, run over the
    // whole session.
    System.Song.Stamp = 0;
    System.Sequencer = 0;
    System.Running = false;
    System.Reached = false;
    System.Position = 0;
    Changed = ALL_CHANNELS;
    for (TSenderChannel& channel : Channels) {
      uint8_t counts[128];
      memcpy(counts, channel.Count, sizeof(counts));
      memset(&channel, 0, sizeof(channel));
      memcpy(channel.Count, counts, sizeof(counts));
    }
    return;
  }
  if (status < MIDI1_NOTE_OFF || status >= MIDI1_SYSEX) return;
  TSenderChannel& channel = Channels[status & 0x0F];
  Changed = static_cast<uint16_t>(Changed | 1u << (status & 0x0F));
  const uint8_t first = message[1] & 0x7F;
  const uint8_t second = length > 2 ? message[2] & 0x7F : 0;
  switch (status & 0xF0) {
    case MIDI1_NOTE_ON:
      if (second != 0) {
        TSenderNote& note = channel.Notes[first];
        note.Kind = JOURNAL_SENDER_NOTE_ON;
        note.Velocity = second;
        note.Sounding = true;
        note.Stamp = stamp;
        note.Order = NextOrder;
        note.Timestamp = timestamp;
        break;
      }
      [[fallthrough]];
    case MIDI1_NOTE_OFF: {
      TSenderNote& note = channel.Notes[first];
      note.Kind = JOURNAL_SENDER_NOTE_OFF;
      note.Sounding = false;
      note.Stamp = stamp;
      note.Order = NextOrder;
      break;
    }
    case MIDI1_POLY_PRESSURE:
      channel.Poly[first] = {stamp, NextOrder, second};
      channel.PolyX[first] = false;
      break;
    case MIDI1_CONTROL:
      ApplyControl(&channel, first, second, stamp);
      break;
    case MIDI1_PROGRAM:
      channel.Program = {stamp, NextOrder, first};
      channel.BankB = channel.PendingMsbValid;
      channel.BankMsb = channel.BankB ? channel.PendingMsb : 0;
      channel.BankLsb = channel.BankB ? channel.PendingLsb : 0;
      channel.BankX = channel.BankB && channel.PendingX;
      break;
    case MIDI1_CHANNEL_PRESSURE:
      channel.ChannelPressure = {stamp, NextOrder, first};
      break;
    default:  // MIDI1_PITCH_BEND
      channel.Wheel = {stamp, NextOrder, first};
      channel.WheelSecond = second;
      break;
  }
}

void CJournalSender::Fold(uint16_t seq, uint32_t timestamp, const uint8_t* list, size_t length) {
  const uint32_t stamp = Extend(seq);
  if (!Started) {
    Started = true;
    CheckpointSeq = stamp;
    Latest = stamp;
  }
  if (stamp > Latest) Latest = stamp;
  if (!Folded || stamp > LastFolded) LastFolded = stamp;
  Folded = true;
  if (list == nullptr) return;
  size_t pos = 0;
  uint8_t running = 0;
  while (pos < length) {
    // Delta time: up to 4 octets, the last one with its MSB clear.
    for (int i = 0; i < 4 && pos < length; i++) {
      if ((list[pos++] & 0x80) == 0) break;
    }
    if (pos >= length) break;
    const size_t start = pos;
    uint8_t status = list[pos];
    if (status >= MIDI1_REAL_TIME) {
      pos++;
      Apply(&list[start], 1, stamp, timestamp);
      continue;
    }
    if (status == MIDI1_SYSEX || status == MIDI1_SYSEX_END) {
      // A segment: data octets, then F0, F7 or the cancel F4 closes it.
      pos++;
      while (pos < length && list[pos] < 0x80) pos++;
      if (pos < length && (list[pos] == MIDI1_SYSEX || list[pos] == MIDI1_SYSEX_END ||
                           list[pos] == MIDI1_SYSEX_CANCEL)) {
        pos++;
      }
      if (IsResetStateSysEx(&list[start], pos - start)) Apply(&list[start], pos - start, stamp, 0);
      running = 0;
      continue;
    }
    if (status > MIDI1_SYSEX) {
      // System common: its data octets; a complete one is folded.
      const size_t needed = MIDI1MessageLength(status);
      uint8_t message[3] = {status, 0, 0};
      size_t got = 1;
      pos++;
      while (got < needed && pos < length && list[pos] < 0x80) message[got++] = list[pos++];
      if (needed > 0 && got == needed) Apply(message, needed, stamp, timestamp);
      running = 0;
      continue;
    }
    if (status >= MIDI1_NOTE_OFF) {
      running = status;
      pos++;
    } else if (running != 0) {
      status = running;
    } else {
      pos++;  // a stray data octet
      continue;
    }
    const size_t needed = MIDI1MessageLength(status) - 1;
    uint8_t message[3] = {status, 0, 0};
    size_t got = 0;
    while (got < needed && pos < length && list[pos] < 0x80) message[1 + got++] = list[pos++];
    if (got == needed) Apply(message, 1 + needed, stamp, timestamp);
  }
}

void CJournalSender::DropBefore(uint32_t threshold) {
  Changed = ALL_CHANNELS;
  TSenderItem* const systemItems[] = {&System.Reset, &System.Tune, &System.Song};
  for (TSenderItem* item : systemItems) {
    if (item->Stamp < threshold) item->Stamp = 0;  // a count goes on
  }
  if (System.Sequencer < threshold) System.Sequencer = 0;  // so does the sequencer
  for (TSenderChannel& channel : Channels) {
    if (channel.Program.Stamp < threshold) {
      channel.Program.Stamp = 0;
      channel.BankB = false;
      channel.BankMsb = channel.BankLsb = 0;
      channel.BankX = false;
    }
    for (TSenderItem& item : channel.Controller) {
      if (item.Stamp < threshold) item.Stamp = 0;
    }
    for (TSenderItem& item : channel.Toggle) {
      if (item.Stamp < threshold) item.Stamp = 0;  // the count goes on
    }
    if (channel.Wheel.Stamp < threshold) channel.Wheel.Stamp = 0;
    for (TSenderNote& note : channel.Notes) {
      if (note.Stamp < threshold) {
        note.Stamp = 0;
        note.Kind = JOURNAL_SENDER_NOTE_NONE;
      }
    }
    if (channel.ChannelPressure.Stamp < threshold) channel.ChannelPressure.Stamp = 0;
    for (TSenderItem& item : channel.Poly) {
      if (item.Stamp < threshold) item.Stamp = 0;
    }
  }
}

uint32_t CJournalSender::OldestStamp() const {
  uint32_t oldest = 0;
  auto take = [&oldest](uint32_t stamp) {
    if (stamp != 0 && (oldest == 0 || stamp < oldest)) oldest = stamp;
  };
  take(System.Reset.Stamp);
  take(System.Tune.Stamp);
  take(System.Song.Stamp);
  take(System.Sequencer);
  for (const TSenderChannel& channel : Channels) {
    take(channel.Program.Stamp);
    for (const TSenderItem& item : channel.Controller) take(item.Stamp);
    for (const TSenderItem& item : channel.Toggle) take(item.Stamp);
    take(channel.Wheel.Stamp);
    for (const TSenderNote& note : channel.Notes) take(note.Stamp);
    take(channel.ChannelPressure.Stamp);
    for (const TSenderItem& item : channel.Poly) take(item.Stamp);
  }
  return oldest;
}

bool CJournalSender::Empty() const {
  return OldestStamp() == 0;
}

// The system journal's size in octets (0: absent): chapter D's header and
// logs, chapter Q's header and CLOCK (a position other than 0).
size_t CJournalSender::SystemSize() const {
  size_t d = (System.Reset.Stamp != 0) + (System.Tune.Stamp != 0) + (System.Song.Stamp != 0);
  if (d != 0) d++;
  const size_t q = System.Sequencer == 0 ? 0 : 1 + (System.Position != 0 ? 2 : 0);
  return d + q == 0 ? 0 : JOURNAL_SYSTEM_HEADER_SIZE + d + q;
}

size_t CJournalSender::WriteSystem(uint32_t previous, uint8_t* out) const {
  const size_t length = SystemSize();
  if (length == 0) return 0;
  TChapterWriter w{previous, out, JOURNAL_SYSTEM_HEADER_SIZE, true};
  uint8_t toc = 0;
  if (w.SimpleSystemChapter(System)) toc |= JOURNAL_SYSTEM_D;
  if (w.SequencerChapter(System)) toc |= JOURNAL_SYSTEM_Q;
  out[0] = static_cast<uint8_t>((w.ChannelS ? 0x80 : 0) | toc | (length >> 8 & 0x03));
  out[1] = static_cast<uint8_t>(length & 0xFF);
  return length;
}

size_t CJournalSender::ChannelSize(const TSenderChannel& channel) const {
  size_t size = 0;
  if (channel.Program.Stamp != 0) size += 3;
  const size_t controllers = CountItems(channel.Controller) + CountItems(channel.Toggle);
  if (controllers > JOURNAL_MAX_LOGS) return UNFIT;
  if (controllers != 0) size += 1 + 2 * controllers;
  if (channel.Wheel.Stamp != 0) size += 2;
  size_t logs;
  uint8_t low, high;
  size += ChapterNSize(channel, &logs, &low, &high);
  if (channel.ChannelPressure.Stamp != 0) size += 1;
  const size_t poly = CountItems(channel.Poly);
  if (poly != 0) size += 1 + 2 * poly;
  return size == 0 ? 0 : JOURNAL_CHANNEL_HEADER_SIZE + size;
}

size_t CJournalSender::WriteChannel(uint8_t number, const TSenderChannel& channel,
                                    uint32_t previous, uint32_t timestamp, uint8_t* out) const {
  const size_t length = ChannelSize(channel);
  if (length == 0) return 0;
  TChapterWriter w{previous, out, JOURNAL_CHANNEL_HEADER_SIZE, true};
  uint8_t toc = 0;
  if (channel.Program.Stamp != 0) {
    toc |= JOURNAL_TOC_P;
    w.Put(w.S(channel.Program.Stamp) | channel.Program.Value);
    w.Put((channel.BankB ? 0x80 : 0) | channel.BankMsb);
    w.Put((channel.BankX ? 0x80 : 0) | channel.BankLsb);
  }
  if (w.ControllerChapter(channel)) toc |= JOURNAL_TOC_C;
  if (channel.Wheel.Stamp != 0) {
    toc |= JOURNAL_TOC_W;
    w.Put(w.S(channel.Wheel.Stamp) | channel.Wheel.Value);
    w.Put(channel.WheelSecond);
  }
  if (w.NoteChapter(channel, timestamp)) toc |= JOURNAL_TOC_N;
  if (channel.ChannelPressure.Stamp != 0) {
    toc |= JOURNAL_TOC_T;
    w.Put(w.S(channel.ChannelPressure.Stamp) | channel.ChannelPressure.Value);
  }
  if (w.LogList(channel.Poly, [&channel](uint8_t note, const TSenderItem& log) {
        return static_cast<uint8_t>((channel.PolyX[note] ? 0x80 : 0) | log.Value);
      }))
    toc |= JOURNAL_TOC_A;
  out[0] = static_cast<uint8_t>((w.ChannelS ? 0x80 : 0) | number << 3 | (length >> 8 & 0x03));
  out[1] = static_cast<uint8_t>(length & 0xFF);
  out[2] = toc;
  return length;
}

size_t CJournalSender::Build(uint16_t seq, uint32_t timestamp, uint8_t* out, size_t capacity,
                             size_t maxChannels) {
  if (out == nullptr || capacity < JOURNAL_HEADER_SIZE) return 0;
  const uint32_t current = Extend(seq);
  if (!Started) {
    Started = true;
    CheckpointSeq = current;
    Latest = current;
  }
  if (current > Latest) Latest = current;
  // Only the channels that changed since the last journal are measured
  // again: most packets touch one or two.
  size_t channelCount = 0;
  auto total = [this, &channelCount, capacity, maxChannels]() {
    const size_t system = SystemSize();
    size_t size = JOURNAL_HEADER_SIZE + system;
    // Under a cap, the system journal takes the place of a channel journal:
    // a partner that reads every journal may take it for one.
    channelCount = maxChannels < JOURNAL_SENDER_CHANNELS && system != 0 ? 1 : 0;
    for (size_t i = 0; i < JOURNAL_SENDER_CHANNELS; i++) {
      if (Changed >> i & 1) ChannelSizes[i] = static_cast<uint16_t>(ChannelSize(Channels[i]));
      size += ChannelSizes[i] == UNFIT ? capacity + 1 : ChannelSizes[i];
      channelCount += ChannelSizes[i] != 0;
    }
    Changed = 0;
    return size;
  };
  size_t size = total();
  while (size > capacity || channelCount > maxChannels) {
    // Give up the oldest packet's items until the rest fits.
    const uint32_t oldest = OldestStamp();
    DropBefore(oldest + 1);
    if (oldest + 1 > CheckpointSeq) CheckpointSeq = oldest + 1;
    if (Empty()) CheckpointSeq = current;
    size = total();
  }
  const uint32_t previous = current - 1;
  size_t pos = JOURNAL_HEADER_SIZE;
  const size_t system = WriteSystem(previous, &out[pos]);
  bool journalS = system == 0 || (out[pos] & 0x80) != 0;
  pos += system;
  uint8_t channels = 0;
  for (uint8_t number = 0; number < JOURNAL_SENDER_CHANNELS; number++) {
    if (ChannelSizes[number] == 0) continue;
    const size_t length = WriteChannel(number, Channels[number], previous, timestamp, &out[pos]);
    if (length == 0) continue;
    if ((out[pos] & 0x80) == 0) journalS = false;
    pos += length;
    channels++;
  }
  out[0] = static_cast<uint8_t>((journalS ? JOURNAL_S : 0) | (system != 0 ? JOURNAL_Y : 0) |
                                (channels != 0 ? JOURNAL_A | (channels - 1) : 0));
  out[1] = static_cast<uint8_t>(CheckpointSeq >> 8);
  out[2] = static_cast<uint8_t>(CheckpointSeq);
  return pos;
}

void CJournalSender::Acknowledged(uint16_t seq) {
  if (!Folded) return;
  const uint32_t highest = Extend(seq);
  if (highest > LastFolded || (Acked && highest < LastAck)) return;
  Acked = true;
  LastAck = highest;
  DropBefore(highest + 1);
  if (highest + 1 > CheckpointSeq) CheckpointSeq = highest + 1;
}
