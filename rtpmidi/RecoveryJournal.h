// SPDX-License-Identifier: MIT
// Reading the recovery journal that may follow the MIDI list of an RTP-MIDI
// packet (RFC 6295): the journal header, the system journal (chapters D and Q
// decoded; V, F and X, and chapter D's logs of the undefined system commands,
// stepped over by their sizes), and up to 16 channel journals with their
// chapters P, C, W, N, T and A decoded. Chapters M and E are skipped by their
// own sizes and only noted. The result goes into a fixed record; nothing is
// allocated. A journal that breaks any size rule is refused, but the channel
// journals read whole before the fault stay counted, for a receiver that
// takes what it can.
#ifndef ORV_RECOVERY_JOURNAL_H
#define ORV_RECOVERY_JOURNAL_H

#include <stddef.h>
#include <stdint.h>

#include "platform/Transport.h"
#include "ump/MIDI1.h"

// System statuses the system journal follows that ump/MIDI1.h does not name.
constexpr uint8_t SYSTEM_SONG_SELECT = 0xF3;
constexpr uint8_t SYSTEM_TUNE_REQUEST = 0xF6;
constexpr uint8_t SYSTEM_CLOCK = 0xF8;
constexpr uint8_t SYSTEM_START = 0xFA;
constexpr uint8_t SYSTEM_CONTINUE = 0xFB;
constexpr uint8_t SYSTEM_STOP = 0xFC;

// Controller numbers whose meaning the journal's chapters follow (the status
// bytes are ump/MIDI1.h's).
constexpr uint8_t CC_BANK_MSB = 0;
constexpr uint8_t CC_BANK_LSB = 32;
constexpr uint8_t CC_ALL_SOUND_OFF = 120;
constexpr uint8_t CC_RESET_CONTROLLERS = 121;
constexpr uint8_t CC_ALL_NOTES_OFF = 123;
constexpr uint8_t CC_MONO_ON = 126;  // its value is the number of channels
constexpr uint8_t CC_POLY_ON = 127;  // 123 to 127 all end every note
constexpr uint8_t CC_SUSTAIN = 64;
// The on/off pedals (sustain to hold 2): 0 to 63 is off, 64 to 127 on.
constexpr uint8_t CC_FIRST_PEDAL = 64;
constexpr uint8_t CC_LAST_PEDAL = 69;
constexpr uint8_t CC_PEDAL_ON = 64;
constexpr uint8_t CC_PEDAL_DOWN_VALUE = 127;

// What CC 121 sets: modulation, expression, the four pedals and the
// parameter number selectors (and, outside this table, the pitch wheel to
// its centre and the pressures to 0). Bank, volume, pan and the effect depths
// keep their values.
struct TControllerDefault {
  uint8_t Number;
  uint8_t Value;
};
constexpr TControllerDefault RESET_CONTROLLER_VALUES[] = {
    {1, 0},  {11, 127}, {64, 0},   {65, 0},    {66, 0},
    {67, 0}, {98, 127}, {99, 127}, {100, 127}, {101, 127},
};

// Controllers whose commands carry no value worth keeping (all sound off,
// reset controllers, all notes off, omni off/on, poly on): the journal counts
// them (count tool), so that a repeat shows. Mono on keeps its value. Any
// thread.
inline bool IsCountedController(uint8_t number) {
  return number == CC_ALL_SOUND_OFF || number == CC_RESET_CONTROLLERS ||
         (number >= CC_ALL_NOTES_OFF && number <= CC_POLY_ON && number != CC_MONO_ON);
}

// Controllers whose commands end every note of the channel. Any thread.
inline bool EndsNotes(uint8_t number) {
  return number == CC_ALL_SOUND_OFF || (number >= CC_ALL_NOTES_OFF && number <= CC_POLY_ON);
}

// A complete Reset State SysEx (GM/GM2 on, GM off, DLS on/off): like System
// Reset, nothing before it is in force any more. Any thread.
inline bool IsResetStateSysEx(const uint8_t* m, size_t length) {
  if (length != 6 || m[0] != MIDI1_SYSEX || m[1] != 0x7E || m[5] != MIDI1_SYSEX_END) {
    return false;
  }
  if (m[3] == 0x09) return m[4] >= 0x01 && m[4] <= 0x03;  // GM on, GM off, GM2 on
  if (m[3] == 0x0A) return m[4] == 0x01 || m[4] == 0x02;
  return false;
}

// Journal header, first octet: S, Y, A, H, then TOTCHAN (channel journals - 1).
constexpr uint8_t JOURNAL_S = 0x80;
constexpr uint8_t JOURNAL_Y = 0x40;  // a system journal follows the header
constexpr uint8_t JOURNAL_A = 0x20;  // TOTCHAN + 1 channel journals follow
constexpr uint8_t JOURNAL_H = 0x10;  // enhanced Chapter C encoding
constexpr uint8_t JOURNAL_TOTCHAN = 0x0F;
constexpr size_t JOURNAL_HEADER_SIZE = 3;
constexpr size_t JOURNAL_SYSTEM_HEADER_SIZE = 2;
constexpr size_t JOURNAL_CHANNEL_HEADER_SIZE = 3;  // with the table of contents
constexpr uint16_t JOURNAL_LENGTH_MASK = 0x03FF;   // 10-bit LENGTH fields

// System journal header, first octet: S, then one bit per chapter in wire
// order, then the top two bits of LENGTH.
constexpr uint8_t JOURNAL_SYSTEM_D = 0x40;  // simple system commands
constexpr uint8_t JOURNAL_SYSTEM_V = 0x20;  // active sensing (skipped)
constexpr uint8_t JOURNAL_SYSTEM_Q = 0x10;  // sequencer state
constexpr uint8_t JOURNAL_SYSTEM_F = 0x08;  // time code (skipped)
constexpr uint8_t JOURNAL_SYSTEM_X = 0x04;  // SysEx (skipped: the rest of LENGTH)
constexpr uint8_t JOURNAL_SYSTEM_TOC = 0x7C;

// Chapter D header: S, then one bit per log in wire order: System Reset
// (B), Tune Request (G), Song Select (H), and the undefined commands F4 (J),
// F5 (K), F9 (Y) and FD (Z), whose logs are only stepped over.
constexpr uint8_t JOURNAL_D_B = 0x40;
constexpr uint8_t JOURNAL_D_G = 0x20;
constexpr uint8_t JOURNAL_D_H = 0x10;
constexpr uint8_t JOURNAL_D_J = 0x08;
constexpr uint8_t JOURNAL_D_K = 0x04;
constexpr uint8_t JOURNAL_D_Y = 0x02;
constexpr uint8_t JOURNAL_D_Z = 0x01;

// Chapter Q header: S, N (running: a Start or Continue came last), D (the
// position was already reached: a Clock played it since the Start or Song
// Position that set it, so the next Clock moves on), C (CLOCK follows), T
// (TIMETOOLS follows), TOP.
constexpr uint8_t JOURNAL_Q_N = 0x40;
constexpr uint8_t JOURNAL_Q_D = 0x20;
constexpr uint8_t JOURNAL_Q_C = 0x10;
constexpr uint8_t JOURNAL_Q_T = 0x08;
constexpr uint8_t JOURNAL_Q_TOP = 0x07;
// The song position in MIDI clocks: 65536 * TOP + CLOCK, 19 bits. A Song
// Position value counts sixteenths, six clocks each.
constexpr uint32_t JOURNAL_Q_POSITION_MASK = 0x7FFFF;
constexpr uint32_t JOURNAL_Q_CLOCKS_PER_BEAT = 6;

// Channel journal table of contents: one bit per chapter, in wire order.
constexpr uint8_t JOURNAL_TOC_P = 0x80;  // program change
constexpr uint8_t JOURNAL_TOC_C = 0x40;  // controllers
constexpr uint8_t JOURNAL_TOC_M = 0x20;  // parameter system (skipped)
constexpr uint8_t JOURNAL_TOC_W = 0x10;  // pitch wheel
constexpr uint8_t JOURNAL_TOC_N = 0x08;  // notes
constexpr uint8_t JOURNAL_TOC_E = 0x04;  // note extras (skipped)
constexpr uint8_t JOURNAL_TOC_T = 0x02;  // channel aftertouch
constexpr uint8_t JOURNAL_TOC_A = 0x01;  // poly aftertouch

constexpr size_t JOURNAL_MAX_CHANNELS = 16;
constexpr size_t JOURNAL_MAX_LOGS = 128;    // in chapters C, N and A
constexpr size_t JOURNAL_MAX_OFFBITS = 16;  // OFFBITS octets: LOW 0 to HIGH 15
// Chapter C, second octet of a log with A set: T chooses the count tool, and
// ALT (6 bits) is the count of commands or of toggles, modulo 64.
constexpr uint8_t JOURNAL_C_A = 0x80;
constexpr uint8_t JOURNAL_C_T = 0x40;
constexpr uint8_t JOURNAL_C_ALT = 0x3F;
constexpr uint8_t JOURNAL_N_NO_OFFBITS = 15;  // LOW 15 with HIGH 0 or 1: no OFFBITS

// Results of ParseRecoveryJournal.
constexpr int JOURNAL_OK = 0;
// A field, a skipped structure or a channel journal that TOTCHAN announces
// lies (partly) past the end of the view.
constexpr int JOURNAL_TRUNCATED = -1;
// A LENGTH smaller than its own header, or chapters that do not exactly fill
// their channel journal's LENGTH (or a Chapter M LENGTH that does not fit in
// it).
constexpr int JOURNAL_BAD_LENGTH = -2;
// Chapter N with LOW > HIGH other than LOW 15 with HIGH 0 or 1.
constexpr int JOURNAL_BAD_OFFBITS = -3;
// A channel journal whose channel is not above the one before it.
constexpr int JOURNAL_CHANNEL_ORDER = -4;

// Chapter P: the most recent program change and the bank select before it.
struct TJournalChapterP {
  bool S;
  uint8_t Program;
  bool B;  // BANK-MSB and BANK-LSB are meaningful
  uint8_t BankMsb;
  bool X;  // a CC 121 came between the bank select and the program change
  uint8_t BankLsb;
};

// One Chapter C log. A clear: Value is the controller's value. A set: T
// chooses the count tool (T set) or the toggle tool, and Alt (6 bits) is the
// count. Fields of the other form are 0.
struct TJournalControllerLog {
  bool S;
  uint8_t Number;
  bool A;
  uint8_t Value;
  bool T;
  uint8_t Alt;
};

struct TJournalChapterC {
  bool S;
  uint16_t Count;  // logs, 1 to 128
  TJournalControllerLog Logs[JOURNAL_MAX_LOGS];
};

// Chapter W: the pitch wheel value is Second << 7 | First.
struct TJournalChapterW {
  bool S;
  uint8_t First;
  bool R;
  uint8_t Second;
};

struct TJournalNoteLog {
  bool S;
  uint8_t Note;
  bool Y;  // play the note when recovering
  uint8_t Velocity;
};

// Chapter N: note logs, oldest first, then the OFFBITS octets covering notes
// 8 * Low to 8 * Low + 8 * OffBitsCount - 1, the first octet's MSB being the
// lowest note.
struct TJournalChapterN {
  bool B;       // S bit of the OFFBITS part
  uint8_t Len;  // LEN as sent (127 may mean 128 logs)
  uint8_t Low;
  uint8_t High;
  uint16_t Count;  // note logs, 0 to 128
  TJournalNoteLog Logs[JOURNAL_MAX_LOGS];
  uint8_t OffBitsCount;  // 0 to 16
  uint8_t OffBits[JOURNAL_MAX_OFFBITS];

  // true when OFFBITS marks note (0 to 127) as ended by a note off. Any thread.
  bool NoteOffBit(uint8_t note) const;
};

struct TJournalChapterT {
  bool S;
  uint8_t Pressure;
};

struct TJournalPolyLog {
  bool S;
  uint8_t Note;
  bool X;  // the command came before a CC 120 or 123 to 127
  uint8_t Pressure;
};

struct TJournalChapterA {
  bool S;
  uint16_t Count;  // logs, 1 to 128
  TJournalPolyLog Logs[JOURNAL_MAX_LOGS];
};

// A chapter that is only stepped over: its S bit and its size in octets.
struct TJournalSkipped {
  bool S;
  uint16_t Size;
};

// One channel journal. A chapter's record is meaningful only when its bit is
// in Toc; the others are zero.
struct TChannelJournal {
  bool S;
  uint8_t Channel;  // 0 to 15
  bool H;
  uint16_t Length;  // LENGTH: octets including the 3-octet header
  uint8_t Toc;
  TJournalChapterP P;
  TJournalChapterC C;
  TJournalSkipped M;
  TJournalChapterW W;
  TJournalChapterN N;
  TJournalSkipped E;
  TJournalChapterT T;
  TJournalChapterA A;

  bool Has(uint8_t tocBit) const { return (Toc & tocBit) != 0; }
};

// Chapter D: the logs present as Toc (JOURNAL_D_B ...) says; counts modulo
// 128 over the whole session, Song the last Song Select's value.
struct TJournalChapterD {
  bool S;
  uint8_t Toc;
  bool ResetS;
  uint8_t ResetCount;
  bool TuneS;
  uint8_t TuneCount;
  bool SongS;
  uint8_t Song;

  bool Has(uint8_t bit) const { return (Toc & bit) != 0; }
};

// Chapter Q. Position (MIDI clocks, 19 bits) is 0 when C is clear.
struct TJournalChapterQ {
  bool S;
  bool N;
  bool D;
  bool C;
  bool T;
  uint32_t Position;
  uint32_t TimeTools;  // 24 bits when T is set
};

struct TRecoveryJournal {
  bool S;
  bool Y;
  bool A;
  bool H;
  uint8_t TotChan;  // as sent; channel journals are TotChan + 1 only when A is set
  uint16_t Checkpoint;
  bool SystemS;           // S bit of the system journal, when Y is set
  uint16_t SystemLength;  // its LENGTH, when Y is set
  // The system journal was read whole (Y set); only then are SystemToc
  // (JOURNAL_SYSTEM_D ...), D and Q meaningful. D and Q are meaningful only
  // when their bit is in SystemToc.
  bool SystemRead;
  uint8_t SystemToc;
  TJournalChapterD D;
  TJournalChapterQ Q;
  // 0 to 16, channels ascending. On a negative result of the reader: the
  // channel journals before the first that could not be read (each read
  // whole and in order), 0 when the header or system journal could not be.
  uint8_t ChannelCount;
  TChannelJournal Channels[JOURNAL_MAX_CHANNELS];
  size_t Length;  // octets of the whole journal, from its first octet
};

// Reads the journal at the start of journal (a view from the journal's first
// octet to the end of the packet) into out. Returns JOURNAL_OK or one of the
// negative codes above; on a negative code only out's header fields and its
// first ChannelCount channel journals (those read whole) may be used, and
// every count still lies within its storage. Nothing outside the view is read, and
// octets after the journal are left for the caller (out->Length tells where
// the journal ends). Any thread; never blocks.
int ParseRecoveryJournal(CDatagramReader journal, TRecoveryJournal* out);

#endif
