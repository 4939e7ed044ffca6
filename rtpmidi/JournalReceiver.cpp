// SPDX-License-Identifier: MIT
#include "rtpmidi/JournalReceiver.h"

#include <string.h>

#include "ump/MIDI1.h"

namespace {

// What CC 121 sets: modulation, expression, the pedals, and the parameter
// number selectors. Bank, volume, pan and the effect depths keep their values.
struct TControllerDefault {
  uint8_t Number;
  uint8_t Value;
};
constexpr TControllerDefault RESET_CONTROLLER_VALUES[] = {
    {1, 0},  {11, 127}, {64, 0},   {65, 0},    {66, 0},
    {67, 0}, {98, 127}, {99, 127}, {100, 127}, {101, 127},
};

}  // namespace

CJournalReceiver::CJournalReceiver()
    : Channels(), LastSeq(0), RepairsLeft(UINT32_MAX), BudgetSpent(false) {
  Reset();
}

void CJournalReceiver::Reset() {
  memset(Channels, 0, sizeof(Channels));
  for (TReceiverChannel& channel : Channels) {
    channel.PitchWheel = JOURNAL_RECEIVER_BEND_CENTRE;
  }
  LastSeq = 0;
}

void CJournalReceiver::EndNotes(TReceiverChannel* channel) {
  memset(channel->Velocity, 0, sizeof(channel->Velocity));
}

void CJournalReceiver::ResetControllers(TReceiverChannel* channel) {
  for (const TControllerDefault& reset : RESET_CONTROLLER_VALUES) {
    channel->Controller[reset.Number] = reset.Value;
    channel->ControllerKnown[reset.Number] = true;
  }
  channel->PitchWheel = JOURNAL_RECEIVER_BEND_CENTRE;
  channel->ChannelPressure = 0;
  memset(channel->PolyPressure, 0, sizeof(channel->PolyPressure));
}

void CJournalReceiver::Played(const uint8_t* message, size_t length, uint32_t extendedSeq) {
  if (message == nullptr || length == 0) {
    return;
  }
  const uint8_t status = message[0];
  if (status == MIDI1_SYSTEM_RESET || IsResetStateSysEx(message, length)) {
    Reset();
    LastSeq = extendedSeq;
    return;
  }
  if (status < 0x80 || status >= 0xF0) {
    return;
  }
  const uint8_t type = status & 0xF0;
  const size_t needed = MIDI1MessageLength(status);
  if (length < needed) {
    return;
  }
  LastSeq = extendedSeq;
  TReceiverChannel& channel = Channels[status & 0x0F];
  const uint8_t first = message[1] & 0x7F;
  const uint8_t second = needed == 3 ? message[2] & 0x7F : 0;
  switch (type) {
    case MIDI1_NOTE_ON:
      channel.Velocity[first] = second;
      if (second != 0) {
        channel.NoteOnSeq[first] = extendedSeq;
      }
      break;
    case MIDI1_NOTE_OFF:
      channel.Velocity[first] = 0;
      break;
    case MIDI1_POLY_PRESSURE:
      channel.PolyPressure[first] = second;
      break;
    case MIDI1_CONTROL:
      channel.Controller[first] = second;
      channel.ControllerKnown[first] = true;
      if (first == CC_BANK_MSB) {
        channel.BankMsb = second;
        channel.BankMsbKnown = true;
        channel.BankLsb = 0;
        channel.BankLsbKnown = true;
      } else if (first == CC_BANK_LSB) {
        channel.BankLsb = second;
        channel.BankLsbKnown = true;
      } else if (first == CC_RESET_CONTROLLERS) {
        ResetControllers(&channel);
      }
      if (first == CC_ALL_SOUND_OFF || (first >= CC_ALL_NOTES_OFF && first <= CC_POLY_ON)) {
        EndNotes(&channel);
      }
      break;
    case MIDI1_PROGRAM:
      channel.Program = first;
      channel.ProgramKnown = true;
      channel.ProgramBankKnown = channel.BankMsbKnown;
      channel.ProgramBankMsb = channel.BankMsb;
      channel.ProgramBankLsb = channel.BankLsbKnown ? channel.BankLsb : 0;
      break;
    case MIDI1_CHANNEL_PRESSURE:
      channel.ChannelPressure = first;
      break;
    default:  // MIDI1_PITCH_BEND
      channel.PitchWheel = static_cast<uint16_t>(second << 7 | first);
      break;
  }
}

// A repair message, counted against the budget: none once it is spent.
void CJournalReceiver::Emit(TRepairSink sink, void* context, const uint8_t* message,
                            size_t length) {
  if (RepairsLeft == 0) {
    BudgetSpent = true;
    return;
  }
  RepairsLeft--;
  Release(sink, context, message, length);
}

// A message recorded as played and sent, outside the budget.
void CJournalReceiver::Release(TRepairSink sink, void* context, const uint8_t* message,
                               size_t length) {
  Played(message, length, LastSeq);
  if (sink != nullptr) {
    sink(context, message, length);
  }
}

bool CJournalReceiver::Repair(const TRecoveryJournal& journal, bool singleLoss, TRepairSink sink,
                              void* context) {
  if (singleLoss && journal.S) {
    return true;  // the lost packet changed nothing the journal keeps
  }
  // The reader takes channel journals only in ascending order: each channel
  // comes once.
  BudgetSpent = false;
  for (uint8_t i = 0; i < journal.ChannelCount && i < JOURNAL_MAX_CHANNELS && !BudgetSpent; i++) {
    const TChannelJournal& channel = journal.Channels[i];
    if (singleLoss && channel.S) {
      continue;
    }
    RepairChannel(channel, singleLoss, sink, context);
  }
  if (!BudgetSpent) return true;
  Uncovered(sink, context);
  return false;
}

void CJournalReceiver::RepairProgram(const TChannelJournal& journal, TRepairSink sink,
                                     void* context) {
  const TReceiverChannel& state = Channels[journal.Channel & 0x0F];
  const TJournalChapterP& p = journal.P;
  const uint8_t channel = journal.Channel & 0x0F;
  // The program change is sent again when the last one played was another
  // program or took another bank (a bank select sent since, for the next
  // program change, changes nothing). It takes the bank select in force now:
  // that one is sent first when it is not the journal's.
  const bool programBankDiffers =
      p.B && (!state.ProgramBankKnown || state.ProgramBankMsb != p.BankMsb ||
              state.ProgramBankLsb != p.BankLsb);
  const bool programDiffers = !state.ProgramKnown || state.Program != p.Program;
  if (!programBankDiffers && !programDiffers) {
    return;
  }
  const bool bankDiffers = p.B && (!state.BankMsbKnown || state.BankMsb != p.BankMsb ||
                                   !state.BankLsbKnown || state.BankLsb != p.BankLsb);
  // The bank LSB above counts a CC 0 as setting it to 0 (a CC 32 before the
  // CC 0 is coded as no LSB), but an instrument keeps its last CC 32. When
  // the controller chapter's CC 32 is the journal's LSB, the sender's CC 32
  // came after its CC 0 (a bank select split by the loss): an instrument
  // whose CC 32 differs would take the program with another bank.
  bool lsbDiffers = false;
  if (p.B && state.ControllerKnown[CC_BANK_LSB] && state.Controller[CC_BANK_LSB] != p.BankLsb &&
      journal.Has(JOURNAL_TOC_C)) {
    for (uint16_t i = 0; i < journal.C.Count && i < JOURNAL_MAX_LOGS; i++) {
      const TJournalControllerLog& log = journal.C.Logs[i];
      if ((log.Number & 0x7F) == CC_BANK_LSB && !log.A) {
        lsbDiffers = (log.Value & 0x7F) == p.BankLsb;
        break;  // the first value tool log of a controller counts
      }
    }
  }
  if (bankDiffers || lsbDiffers) {
    const uint8_t msb[3] = {static_cast<uint8_t>(MIDI1_CONTROL | channel), CC_BANK_MSB,
                            static_cast<uint8_t>(p.BankMsb & 0x7F)};
    const uint8_t lsb[3] = {static_cast<uint8_t>(MIDI1_CONTROL | channel), CC_BANK_LSB,
                            static_cast<uint8_t>(p.BankLsb & 0x7F)};
    Emit(sink, context, msb, sizeof(msb));
    Emit(sink, context, lsb, sizeof(lsb));
  }
  // A bank select only takes effect with the program change that follows it.
  const uint8_t program[2] = {static_cast<uint8_t>(MIDI1_PROGRAM | channel),
                              static_cast<uint8_t>(p.Program & 0x7F)};
  Emit(sink, context, program, sizeof(program));
}

// A note is in OFFBITS or in one note log; whichever names it first counts.
void CJournalReceiver::RepairNotes(const TChannelJournal& journal, bool singleLoss,
                                   TRepaired* taken, TRepairSink sink, void* context) {
  const uint8_t channel = journal.Channel & 0x0F;
  const TReceiverChannel& state = Channels[channel];
  const TJournalChapterN& n = journal.N;
  const uint8_t off = static_cast<uint8_t>(MIDI1_NOTE_OFF | channel);
  const uint8_t on = static_cast<uint8_t>(MIDI1_NOTE_ON | channel);
  for (uint8_t note = 0; note < 128; note++) {
    if (!n.NoteOffBit(note)) continue;
    taken->Notes.set(note);
    if (!(singleLoss && n.B) && state.Velocity[note] != 0) {
      const uint8_t message[3] = {off, note, JOURNAL_RECEIVER_RELEASE_VELOCITY};
      Emit(sink, context, message, sizeof(message));
    }
  }
  for (uint16_t i = 0; i < n.Count && i < JOURNAL_MAX_LOGS; i++) {
    const TJournalNoteLog& log = n.Logs[i];
    const uint8_t note = log.Note & 0x7F;
    if (taken->Notes.test(note)) continue;
    taken->Notes.set(note);
    if (singleLoss && log.S) {
      continue;
    }
    const uint8_t velocity = log.Velocity & 0x7F;
    if (velocity == 0 || state.Velocity[note] == velocity) {
      continue;
    }
    if (state.Velocity[note] != 0) {
      const uint8_t message[3] = {off, note, JOURNAL_RECEIVER_RELEASE_VELOCITY};
      Emit(sink, context, message, sizeof(message));
    }
    const uint8_t message[3] = {on, note, velocity};
    if (log.Y) {
      Emit(sink, context, message, sizeof(message));
    } else if (!BudgetSpent) {
      // Too late to be heard, but the sender still counts it as sounding.
      Played(message, sizeof(message), LastSeq);
    }
  }
}

// Only value tool logs carry a value to restore; toggle and count tool logs
// (A set) are left alone. The first value tool log of a controller counts.
void CJournalReceiver::RepairControllers(const TChannelJournal& journal, bool singleLoss,
                                         TRepaired* taken, TRepairSink sink, void* context) {
  const uint8_t channel = journal.Channel & 0x0F;
  const TReceiverChannel& state = Channels[channel];
  for (uint16_t i = 0; i < journal.C.Count && i < JOURNAL_MAX_LOGS; i++) {
    const TJournalControllerLog& log = journal.C.Logs[i];
    const uint8_t number = log.Number & 0x7F;
    if (log.A || taken->Controllers.test(number)) continue;
    taken->Controllers.set(number);
    if (singleLoss && log.S) continue;
    if (!state.ControllerKnown[number] || state.Controller[number] != log.Value) {
      const uint8_t message[3] = {static_cast<uint8_t>(MIDI1_CONTROL | channel), number,
                                  static_cast<uint8_t>(log.Value & 0x7F)};
      Emit(sink, context, message, sizeof(message));
    }
  }
}

// A log with X set came before an all-notes-off: the note it names has
// ended since, so its pressure is not restored. The first log of a note
// counts.
void CJournalReceiver::RepairPolyPressure(const TChannelJournal& journal, bool singleLoss,
                                          TRepaired* taken, TRepairSink sink, void* context) {
  const uint8_t channel = journal.Channel & 0x0F;
  const TReceiverChannel& state = Channels[channel];
  for (uint16_t i = 0; i < journal.A.Count && i < JOURNAL_MAX_LOGS; i++) {
    const TJournalPolyLog& log = journal.A.Logs[i];
    const uint8_t note = log.Note & 0x7F;
    if (taken->PolyPressures.test(note)) continue;
    taken->PolyPressures.set(note);
    if ((singleLoss && log.S) || log.X) continue;
    const uint8_t pressure = log.Pressure & 0x7F;
    if (state.PolyPressure[note] != pressure) {
      const uint8_t message[3] = {static_cast<uint8_t>(MIDI1_POLY_PRESSURE | channel), note,
                                  pressure};
      Emit(sink, context, message, sizeof(message));
    }
  }
}

void CJournalReceiver::RepairChannel(const TChannelJournal& journal, bool singleLoss,
                                     TRepairSink sink, void* context) {
  const uint8_t channel = journal.Channel & 0x0F;
  const TReceiverChannel& state = Channels[channel];
  TRepaired taken;
  if (journal.Has(JOURNAL_TOC_P) && !(singleLoss && journal.P.S)) {
    RepairProgram(journal, sink, context);
  }
  if (journal.Has(JOURNAL_TOC_C) && !(singleLoss && journal.C.S)) {
    RepairControllers(journal, singleLoss, &taken, sink, context);
  }
  if (journal.Has(JOURNAL_TOC_W) && !(singleLoss && journal.W.S)) {
    const uint8_t first = journal.W.First & 0x7F;
    const uint8_t second = journal.W.Second & 0x7F;
    if (state.PitchWheel != (second << 7 | first)) {
      const uint8_t message[3] = {static_cast<uint8_t>(MIDI1_PITCH_BEND | channel), first, second};
      Emit(sink, context, message, sizeof(message));
    }
  }
  if (journal.Has(JOURNAL_TOC_N)) {
    RepairNotes(journal, singleLoss, &taken, sink, context);
  }
  if (journal.Has(JOURNAL_TOC_T) && !(singleLoss && journal.T.S)) {
    const uint8_t pressure = journal.T.Pressure & 0x7F;
    if (state.ChannelPressure != pressure) {
      const uint8_t message[2] = {static_cast<uint8_t>(MIDI1_CHANNEL_PRESSURE | channel), pressure};
      Emit(sink, context, message, sizeof(message));
    }
  }
  if (journal.Has(JOURNAL_TOC_A) && !(singleLoss && journal.A.S)) {
    RepairPolyPressure(journal, singleLoss, &taken, sink, context);
  }
}

void CJournalReceiver::Uncovered(TRepairSink sink, void* context) {
  for (uint8_t channel = 0; channel < JOURNAL_RECEIVER_CHANNELS; channel++) {
    for (uint8_t note = 0; note < 128; note++) {
      if (Channels[channel].Velocity[note] != 0) {
        const uint8_t message[3] = {static_cast<uint8_t>(MIDI1_NOTE_OFF | channel), note,
                                    JOURNAL_RECEIVER_RELEASE_VELOCITY};
        Release(sink, context, message, sizeof(message));
      }
    }
  }
}

void CJournalReceiver::ReleaseAll(TRepairSink sink, void* context) {
  Uncovered(sink, context);
}
