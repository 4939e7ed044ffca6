// SPDX-License-Identifier: MIT
#include "rtpmidi/JournalReceiver.h"

#include <string.h>

#include "ump/MIDI1.h"

namespace {

// The position the next Clock plays: the position itself until a Clock
// reached it.
uint32_t NextClock(uint32_t position, bool reached) {
  return (position + (reached ? 1 : 0)) & JOURNAL_Q_POSITION_MASK;
}

constexpr uint32_t SONG_POSITION_MAX = 0x3FFF;  // 14 bits of sixteenths

uint32_t Distance(uint32_t a, uint32_t b) {
  return a > b ? a - b : b - a;
}

}  // namespace

CJournalReceiver::CJournalReceiver()
    : Channels(), LastSeq(0), CheckpointSeq(0), RepairsLeft(UINT32_MAX), BudgetSpent(false) {
  Reset();
}

void CJournalReceiver::Reset() {
  memset(Channels, 0, sizeof(Channels));
  SystemState = TReceiverSystem{};
  for (TReceiverChannel& channel : Channels) {
    channel.PitchWheel = JOURNAL_RECEIVER_BEND_CENTRE;
    for (const TControllerDefault& reset : RESET_CONTROLLER_VALUES) {
      channel.ToggleCount[reset.Number] = reset.Value >= CC_PEDAL_ON ? 1 : 0;
    }
  }
  LastSeq = 0;
}

void CJournalReceiver::EndNotes(TReceiverChannel* channel) {
  memset(channel->Velocity, 0, sizeof(channel->Velocity));
}

// The value, and a change between off and on counted as a toggle.
void CJournalReceiver::SetController(TReceiverChannel* channel, uint8_t number, uint8_t value) {
  const bool wasOn = (channel->ToggleCount[number] & 1) != 0;
  if (wasOn != (value >= CC_PEDAL_ON)) {
    channel->ToggleCount[number] =
        static_cast<uint8_t>((channel->ToggleCount[number] + 1) & JOURNAL_C_ALT);
  }
  channel->Controller[number] = value;
  channel->ControllerKnown[number] = true;
}

void CJournalReceiver::ResetControllers(TReceiverChannel* channel) {
  for (const TControllerDefault& reset : RESET_CONTROLLER_VALUES) {
    SetController(channel, reset.Number, reset.Value);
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
    // A sender's command counts run over the whole session.
    uint8_t counts[JOURNAL_RECEIVER_CHANNELS][128];
    for (size_t c = 0; c < JOURNAL_RECEIVER_CHANNELS; c++) {
      memcpy(counts[c], Channels[c].ControllerCount, sizeof(counts[c]));
    }
    const TReceiverSystem system = SystemState;
    Reset();
    for (size_t c = 0; c < JOURNAL_RECEIVER_CHANNELS; c++) {
      memcpy(Channels[c].ControllerCount, counts[c], sizeof(counts[c]));
    }
    SystemState.ResetCount = system.ResetCount;
    SystemState.TuneCount = system.TuneCount;
    if (status == MIDI1_SYSTEM_RESET) {
      SystemState.ResetCount = static_cast<uint8_t>((system.ResetCount + 1) & 0x7F);
    }
    LastSeq = extendedSeq;
    return;
  }
  if (status > MIDI1_SYSEX) {
    PlayedSystem(message, length);
    return;
  }
  if (status < 0x80 || status == MIDI1_SYSEX) {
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
      Control(&channel, first, second);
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

void CJournalReceiver::PlayedSystem(const uint8_t* message, size_t length) {
  TReceiverSystem& s = SystemState;
  const uint8_t first = length > 1 ? message[1] & 0x7F : 0;
  const uint8_t second = length > 2 ? message[2] & 0x7F : 0;
  switch (message[0]) {
    case SYSTEM_TUNE_REQUEST:
      s.TuneCount = static_cast<uint8_t>((s.TuneCount + 1) & 0x7F);
      break;
    case SYSTEM_SONG_SELECT:
      if (length < 2) break;
      s.Song = first;
      s.SongKnown = true;
      break;
    case MIDI1_SONG_POSITION:
      if (length < 3) break;
      s.Position = static_cast<uint32_t>(second << 7 | first) * JOURNAL_Q_CLOCKS_PER_BEAT;
      s.Reached = false;
      break;
    case SYSTEM_CLOCK:
      if (!s.Running) break;
      if (s.Reached) s.Position = (s.Position + 1) & JOURNAL_Q_POSITION_MASK;
      s.Reached = true;
      break;
    case SYSTEM_START:
      s.Running = true;
      s.Position = 0;
      s.Reached = false;
      break;
    case SYSTEM_CONTINUE:
    case SYSTEM_STOP:
      s.Running = message[0] == SYSTEM_CONTINUE;
      break;
    default:
      break;
  }
}

void CJournalReceiver::Control(TReceiverChannel* channel, uint8_t number, uint8_t value) {
  channel->ControllerCount[number] =
      static_cast<uint8_t>((channel->ControllerCount[number] + 1) & JOURNAL_C_ALT);
  SetController(channel, number, value);
  if (number == CC_BANK_MSB) {
    channel->BankMsb = value;
    channel->BankMsbKnown = true;
    channel->BankLsb = 0;
    channel->BankLsbKnown = true;
  } else if (number == CC_BANK_LSB) {
    channel->BankLsb = value;
    channel->BankLsbKnown = true;
  } else if (number == CC_RESET_CONTROLLERS) {
    ResetControllers(channel);
  }
  if (EndsNotes(number)) EndNotes(channel);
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
                              void* context, uint32_t packetSeq) {
  if (singleLoss && journal.S) {
    return true;  // the lost packet changed nothing the journal keeps
  }
  // The checkpoint extended as the packet's number; a checkpoint before the
  // first packet numbered counts as 0 (no NoteOn played is older).
  const uint32_t reference = packetSeq != 0 ? packetSeq : LastSeq + 1;
  const uint16_t back =
      static_cast<uint16_t>(static_cast<uint16_t>(reference) - journal.Checkpoint);
  CheckpointSeq = reference > back ? reference - back : 0;
  // What the repairs send stands for commands of the packets before this one.
  if (packetSeq != 0) LastSeq = packetSeq - 1;
  // The reader takes channel journals only in ascending order: each channel
  // comes once.
  BudgetSpent = false;
  if (journal.Y && journal.SystemRead && !(singleLoss && journal.SystemS)) {
    RepairSystem(journal, singleLoss, sink, context);
  }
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

void CJournalReceiver::RepairSystem(const TRecoveryJournal& journal, bool singleLoss,
                                    TRepairSink sink, void* context) {
  const TJournalChapterD& d = journal.D;
  if ((journal.SystemToc & JOURNAL_SYSTEM_D) != 0 && !(singleLoss && d.S)) {
    if (d.Has(JOURNAL_D_B) && !(singleLoss && d.ResetS) && d.ResetCount != SystemState.ResetCount) {
      RepairReset(d.ResetCount, sink, context);
    }
    if (d.Has(JOURNAL_D_G) && !(singleLoss && d.TuneS) && d.TuneCount != SystemState.TuneCount) {
      // However many were lost, one retunes.
      const uint8_t tune = SYSTEM_TUNE_REQUEST;
      Emit(sink, context, &tune, 1);
      if (!BudgetSpent) SystemState.TuneCount = d.TuneCount;
    }
    if (d.Has(JOURNAL_D_H) && !(singleLoss && d.SongS) &&
        (!SystemState.SongKnown || SystemState.Song != d.Song)) {
      const uint8_t song[2] = {SYSTEM_SONG_SELECT, d.Song};
      Emit(sink, context, song, sizeof(song));
    }
  }
  if ((journal.SystemToc & JOURNAL_SYSTEM_Q) != 0 && !(singleLoss && journal.Q.S)) {
    RepairSequencer(journal.Q, sink, context);
  }
}

// Whatever the reset ended must end here too, then the instrument resets
// and this side forgets what it played (but the session's counts).
void CJournalReceiver::RepairReset(uint8_t count, TRepairSink sink, void* context) {
  Uncovered(sink, context);
  const uint8_t reset = MIDI1_SYSTEM_RESET;
  Release(sink, context, &reset, 1);
  SystemState.ResetCount = count;
}

void CJournalReceiver::RepairSequencer(const TJournalChapterQ& q, TRepairSink sink, void* context) {
  if (q.N && SystemState.Running) return;  // no Clocks sent to catch up
  if (!q.N && SystemState.Running) {
    const uint8_t stop = SYSTEM_STOP;
    Emit(sink, context, &stop, 1);
  }
  // A Song Position can only land on a sixteenth: the one at or before the
  // sender's, so that this side never runs ahead of it, and only when that
  // comes nearer than where this side is (lost Clocks alone are left be).
  const uint32_t theirs = NextClock(q.C ? q.Position : 0, q.D);
  const uint32_t ours = NextClock(SystemState.Position, SystemState.Reached);
  uint32_t beats = theirs / JOURNAL_Q_CLOCKS_PER_BEAT;
  if (beats > SONG_POSITION_MAX) beats = SONG_POSITION_MAX;
  const uint32_t landing = beats * JOURNAL_Q_CLOCKS_PER_BEAT;
  if (Distance(landing, theirs) < Distance(ours, theirs)) {
    const uint8_t position[3] = {MIDI1_SONG_POSITION, static_cast<uint8_t>(beats & 0x7F),
                                 static_cast<uint8_t>(beats >> 7)};
    Emit(sink, context, position, sizeof(position));
  }
  if (q.N) {
    const uint8_t resume = SYSTEM_CONTINUE;
    Emit(sink, context, &resume, 1);
  }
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
    // Sounding at the same velocity since before the checkpoint: the log
    // tells of a later NoteOn, so the NoteOff between was lost too.
    const bool struckAgain = state.NoteOnSeq[note] < CheckpointSeq;
    if (velocity == 0 || (state.Velocity[note] == velocity && !struckAgain)) {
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

// Logs in journal order (oldest first), so that a lost CC 121 comes before
// the values set after it. The first log of a controller by each tool
// counts.
void CJournalReceiver::RepairControllers(const TChannelJournal& journal, bool singleLoss,
                                         TRepaired* taken, TRepairSink sink, void* context) {
  const uint8_t channel = journal.Channel & 0x0F;
  const TReceiverChannel& state = Channels[channel];
  for (uint16_t i = 0; i < journal.C.Count && i < JOURNAL_MAX_LOGS; i++) {
    const TJournalControllerLog& log = journal.C.Logs[i];
    const uint8_t number = log.Number & 0x7F;
    std::bitset<128>& tool = !log.A ? taken->Controllers : log.T ? taken->Counts : taken->Toggles;
    if (tool.test(number)) continue;
    tool.set(number);
    if (singleLoss && log.S) continue;
    if (log.A) {
      if (log.T) {
        RepairCount(channel, number, log.Alt & JOURNAL_C_ALT, sink, context);
      } else {
        RepairToggle(channel, number, log.Alt & JOURNAL_C_ALT, sink, context);
      }
    } else if (!state.ControllerKnown[number] || state.Controller[number] != log.Value) {
      const uint8_t message[3] = {static_cast<uint8_t>(MIDI1_CONTROL | channel), number,
                                  static_cast<uint8_t>(log.Value & 0x7F)};
      Emit(sink, context, message, sizeof(message));
    }
  }
}

// The commands lost: as many as the sender's count is ahead, each with the
// last value played (0 for a counted controller, whose value means nothing).
void CJournalReceiver::RepairCount(uint8_t channel, uint8_t number, uint8_t count, TRepairSink sink,
                                   void* context) {
  const TReceiverChannel& state = Channels[channel];
  const uint8_t value =
      IsCountedController(number) || !state.ControllerKnown[number] ? 0 : state.Controller[number];
  const uint8_t message[3] = {static_cast<uint8_t>(MIDI1_CONTROL | channel), number, value};
  // Each one played moves ControllerCount on.
  for (uint8_t lost = (count - state.ControllerCount[number]) & JOURNAL_C_ALT;
       lost > 0 && !BudgetSpent; lost--) {
    Emit(sink, context, message, sizeof(message));
  }
}

// The parity of the sender's toggle count says whether the controller is
// on; an even number of changes missed while it is on means it was lifted
// and pressed again (a sustain pedal then ends the notes it held). Nothing
// lasting is missed when it was off at both ends. ToggleCount takes the
// sender's count. A value log of the same controller comes first: its value
// stays.
void CJournalReceiver::RepairToggle(uint8_t channel, uint8_t number, uint8_t count,
                                    TRepairSink sink, void* context) {
  TReceiverChannel& state = Channels[channel];
  if (count == state.ToggleCount[number]) return;
  const uint8_t status = static_cast<uint8_t>(MIDI1_CONTROL | channel);
  const uint8_t lift[3] = {status, number, 0};
  // Pressed again, it takes the value it had; 127 when it was off.
  const bool knownOn = state.ControllerKnown[number] && state.Controller[number] >= CC_PEDAL_ON;
  const uint8_t press[3] = {status, number,
                            knownOn ? state.Controller[number] : CC_PEDAL_DOWN_VALUE};
  if ((state.ToggleCount[number] & 1) != 0) Emit(sink, context, lift, sizeof(lift));
  if ((count & 1) != 0) Emit(sink, context, press, sizeof(press));
  if (!BudgetSpent) state.ToggleCount[number] = count;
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
    const TReceiverChannel& state = Channels[channel];
    for (uint8_t note = 0; note < 128; note++) {
      if (state.Velocity[note] != 0) {
        const uint8_t message[3] = {static_cast<uint8_t>(MIDI1_NOTE_OFF | channel), note,
                                    JOURNAL_RECEIVER_RELEASE_VELOCITY};
        Release(sink, context, message, sizeof(message));
      }
    }
    // A pedal left down would hold the notes just ended.
    if (state.ControllerKnown[CC_SUSTAIN] && state.Controller[CC_SUSTAIN] >= CC_PEDAL_ON) {
      const uint8_t message[3] = {static_cast<uint8_t>(MIDI1_CONTROL | channel), CC_SUSTAIN, 0};
      Release(sink, context, message, sizeof(message));
    }
  }
}

void CJournalReceiver::ReleaseAll(TRepairSink sink, void* context) {
  Uncovered(sink, context);
}
