// SPDX-License-Identifier: MIT
// The journal receiver: a table of played states, received journals and the
// exact repair messages each gives, then what playing and releasing do to the
// note state.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rtpmidi/JournalReceiver.h"
#include "rtpmidi/RecoveryJournal.h"
#include "tests/common/TestUtil.h"

namespace {

// Collects every message a repair sends, each as hex, separated by ", ".
void Collect(void* context, const uint8_t* message, size_t length) {
  // The context is the string whose address the test passes along with Collect; text is appended,
  // so a string used for two repairs holds the messages of both, in order.
  std::string* out = static_cast<std::string*>(context);
  // The separator goes before every message but the first, so a single message reads "90 3C 64"
  // and an empty string means that nothing was sent.
  if (!out->empty()) {
    *out += ", ";
  }
  *out += Hex(message, length);
}

// Feeds the messages to the receiver as already played, one sequence number each. Numbering starts
// at 1 again with each call, so a second Play on the same receiver repeats numbers; the note and
// controller state it builds on is kept.
void Play(CJournalReceiver* receiver, const std::vector<const char*>& messages) {
  uint32_t seq = 1;
  for (const char* text : messages) {
    const TBytes message = Bytes(text);
    receiver->Played(message.data(), message.size(), seq++);
  }
}

// One row of the repair table: the state built by Played, the journal that then arrives, and the
// exact messages Repair must send. Expected is compared as one string, so the order of the
// messages matters as much as their content; "" means no message at all.
struct TRepairCase {
  std::string What;
  std::vector<const char*> Played;  // before the journal arrives
  const char* Journal;
  // Handed to Repair as it stands. With true, journal parts marked as old news (S set, or B for
  // OFFBITS) are skipped; with false they are read too, which is why several rows use the same
  // journal with both values.
  bool SingleLoss;
  std::string Expected;
  // Looks at the recorded state where the messages alone don't show it, such as a note recorded as
  // sounding although no NoteOn was sent.
  std::function<void(const CJournalReceiver&)> Check;  // may be empty
};

TEST(rtpmidi_JournalReceiver, RepairsToTheJournalState) {
  // Chapter N on channel 0 with no note logs and OFFBITS for notes 56 to 63
  // marking note 60: B clear, then B set.
  const char* offBits = "20 1000 0006 08 00 77 08";
  const char* offBitsB = "20 1000 0006 08 80 77 08";
  // Channel header 00 07 08: channel 0, 7 octets, Chapter N only. 81 announces one note log and F0
  // no OFFBITS. In the log, 3C is note 60 with S clear, and E4 is the Y bit (80) plus velocity 64
  // hex, 100. The rows with Y clear therefore end in 64 instead of E4.
  const char* example1 = "20 1000 0007 08 81 F0 3C E4";
  // Chapter C alone, its header 00 meaning one log: controller 7 at 64 hex, 100, with S clear so
  // that a single loss reads it.
  const char* example2 = "20 2000 0006 40 00 07 64";
  // S is set in every header here, so a single loss skips it all. On channel 2, Chapter P (85 80
  // 01) gives program 5, bank 0 and 1, and Chapter W (80 50) gives the bend octets 00 50.
  const char* example3 = "A0 3000 9008 90 85 80 01 80 50";
  const std::vector<TRepairCase> cases = {
      {"worked example 1, single loss: the lost NoteOn", {}, example1, true, "90 3C 64", {}},
      {"worked example 1 with the note already sounding at 100",
       {"90 3C 64"},
       example1,
       true,
       "",
       {}},
      {"a sounding note at another velocity is ended, then played again",
       {"90 3C 50"},
       example1,
       true,
       "80 3C 40, 90 3C 64",
       {}},
      {"Y clear: nothing heard, the note recorded as sounding",
       {},
       "20 1000 0007 08 81 F0 3C 64",
       true,
       "",
       [](const CJournalReceiver& r) { EXPECT_EQ(r.Channel(0).Velocity[60], 100); }},
      {"Y clear with the note sounding at another velocity: only the NoteOff",
       {"90 3C 50"},
       "20 1000 0007 08 81 F0 3C 64",
       true,
       "80 3C 40",
       [](const CJournalReceiver& r) { EXPECT_EQ(r.Channel(0).Velocity[60], 100); }},
      {"a note log with S set is skipped on a single loss",
       {},
       "20 1000 0007 08 81 F0 BC E4",
       true,
       "",
       [](const CJournalReceiver& r) { EXPECT_EQ(r.Channel(0).Velocity[60], 0); }},
      {"OFFBITS end a sounding note",
       {"90 3C 50", "90 3D 50"},
       offBits,
       true,
       "80 3C 40",
       [](const CJournalReceiver& r) {
         // In the OFFBITS octet 08 the highest bit stands for note 56, so the bit that is set is
         // note 60. Note 61 has its bit clear and must go on sounding.
         EXPECT_EQ(r.Channel(0).Velocity[60], 0);
         EXPECT_EQ(r.Channel(0).Velocity[61], 0x50);
       }},
      {"OFFBITS for a silent note: nothing", {"90 3D 50"}, offBits, true, "", {}},
      {"OFFBITS with B set are skipped on a single loss", {"90 3C 50"}, offBitsB, true, "", {}},
      {"OFFBITS with B set are read on a multiple loss",
       {"90 3C 50"},
       offBitsB,
       false,
       "80 3C 40",
       {}},
      {"worked example 2: CC 7 unknown", {}, example2, true, "B0 07 64", {}},
      {"worked example 2: CC 7 already 100", {"B0 07 64"}, example2, true, "", {}},
      {"worked example 2: CC 7 at another value", {"B0 07 10"}, example2, true, "B0 07 64", {}},
      {"Chapter C: a log with S set is skipped on a single loss only; a count log of 1 sends "
       "the controller once",
       {},
       "20 2000 000A 40 02 07 64 8A 10 40 C1",
       true,
       "B0 07 64, B0 40 00",
       {}},
      {"Chapter C: a multiple loss reads the log with S set",
       {},
       "20 2000 000A 40 02 07 64 8A 10 40 C1",
       false,
       "B0 07 64, B0 0A 10, B0 40 00",
       {}},
      {"Chapter C count logs: the controller again as often as its count is ahead, with its "
       "last value",
       {"B0 60 05", "B0 7B 00"},
       "20 2000 0008 40 01 60 C3 7B C2",
       false,
       "B0 60 05, B0 60 05, B0 7B 00",
       [](const CJournalReceiver& r) {
         // The count moves up to the journal's: C3 says 3 and one was played, so two repeats are
         // sent; C2 says 2 against one, so one is. Without this the next journal would trigger the
         // same repeats again.
         EXPECT_EQ(r.Channel(0).ControllerCount[0x60], 3);
         EXPECT_EQ(r.Channel(0).ControllerCount[0x7B], 2);
       }},
      {"Chapter C toggle logs: off to on, on to off, on to on past a missed release, off to off "
       "(nothing), a controller whose CC 121 value is on (count 1 at the start), whose second "
       "toggle log is skipped",
       {"B0 41 7F", "B0 42 7F", "B0 43 7F"},
       "20 2000 0010 40 05 40 81 41 82 42 83 44 82 0B 82 0B 81",
       false,
       "B0 40 7F, B0 41 00, B0 42 00, B0 42 7F, B0 0B 00",
       [](const CJournalReceiver& r) {
         EXPECT_EQ(r.Channel(0).Controller[0x40], 0x7F);
         EXPECT_EQ(r.Channel(0).Controller[0x43], 0x7F);  // not named: left as it is
         // Played once (on), while the journal counts 3 toggles: two are missing, an off and an
         // on, and both are sent.
         EXPECT_EQ(r.Channel(0).ToggleCount[0x42], 3);
         // From 0 to 2 toggles the controller is off again, so nothing is sent, yet the count must
         // still be taken over or later toggles would be judged from the wrong start.
         EXPECT_EQ(r.Channel(0).ToggleCount[0x44], 2);
       }},
      {"worked example 3, multiple loss: bank, program, then the bend",
       {},
       example3,
       false,
       "B2 00 00, B2 20 01, C2 05, E2 00 50",
       {}},
      {"worked example 3, program already taken with its bank, a CC 32 sent since: the bend",
       {"B2 00 00", "B2 20 01", "C2 05", "B2 20 09"},
       example3,
       false,
       "E2 00 50",
       {}},
      {"worked example 3, a CC 32 before the CC 0 counts as no bank LSB: bank and program",
       {"B2 20 01", "B2 00 00", "C2 05"},
       example3,
       false,
       "B2 00 00, B2 20 01, C2 05, E2 00 50",
       {}},
      {"a bank select split by the loss (CC 0 taken, its CC 32 and the program lost): the "
       "instrument's older CC 32 must not go with the program",
       {"B2 20 43", "B2 00 00"},
       "A0 3000 9009 C0 85 80 00 80 A0 00",
       false,
       "B2 00 00, B2 20 00, C2 05",
       {}},
      {"a CC 32 before the CC 0 (the controller chapter's CC 32 is not the LSB): the program "
       "alone",
       {"B2 20 05", "B2 00 00"},
       "A0 3000 9009 C0 85 80 00 80 A0 05",
       false,
       "C2 05",
       {}},
      {"worked example 3 with the bank known: only the program and the bend",
       {"B2 00 00", "B2 20 01"},
       example3,
       false,
       "C2 05, E2 00 50",
       {}},
      {"worked example 3 with everything already so: nothing",
       {"B2 00 00", "B2 20 01", "C2 05", "E2 00 50"},
       example3,
       false,
       "",
       {}},
      {"worked example 3, single loss: header S set, nothing at all", {}, example3, true, "", {}},
      {"Chapters T and A: pressures that differ",
       {"90 3C 64"},
       "20 4000 0007 03 40 00 3C 20",
       true,
       "D0 40, A0 3C 20",
       {}},
      {"Chapter A: a log with X set is left alone", {}, "20 4000 0006 01 00 3C A0", true, "", {}},
      {"chapter D on a single loss: the reset log with S set skipped, the song select sent",
       {"F3 01"},
       "40 1000 4005 50 81 05",
       true,
       "F3 05",
       [](const CJournalReceiver& r) { EXPECT_EQ(r.System().ResetCount, 0); }},
      {"chapter D: a reset count already played changes nothing",
       {"FF"},
       "40 1000 4004 40 01",
       false,
       "",
       {}},
      {"chapter Q, both running: lost Clocks are not sent again",
       {"FA", "F8"},
       "40 1000 1005 70 000A",
       false,
       "",
       {}},
      {"chapter Q, the sender stopped after Clocks this side lost: Stop, no Song Position back",
       {"FA", "F8", "F8"},
       "40 1000 1005 30 0003",
       false,
       "FC",
       [](const CJournalReceiver& r) { EXPECT_EQ(r.System().Position, 1u); }},
      {"chapter Q, the sender running at clock 100: the sixteenth before it, then Continue",
       {},
       "40 1000 1005 70 0064",
       false,
       "F2 10 00, FB",
       [](const CJournalReceiver& r) {
         EXPECT_TRUE(r.System().Running);
         // Song Position counts sixteenths of six clocks: 100 / 6 gives 16 (10 hex), and 16 * 6 =
         // 96. The four clocks left over are not made up by sending Clocks.
         EXPECT_EQ(r.System().Position, 96u);
         EXPECT_FALSE(r.System().Reached);
       }},
  };
  for (const TRepairCase& c : cases) {
    SCOPED_TRACE(c.What);
    // A new receiver for each row, so that only the row's own Played messages shape the repair.
    CJournalReceiver receiver;
    Play(&receiver, c.Played);
    const TBytes bytes = Bytes(c.Journal);
    TRecoveryJournal journal;
    // A journal that does not parse ends the whole test here, so the rows after it are not run.
    ASSERT_EQ(ParseRecoveryJournal(CDatagramReader(bytes.data(), bytes.size()), &journal),
              JOURNAL_OK);
    std::string sent;
    receiver.Repair(journal, c.SingleLoss, Collect, &sent);
    EXPECT_EQ(sent, c.Expected);
    if (c.Check) {
      // Runs before the second repair below, so it sees the state that the first one left.
      c.Check(receiver);
    }
    // The repair was recorded as played: the same journal again sends nothing.
    std::string again;
    receiver.Repair(journal, c.SingleLoss, Collect, &again);
    EXPECT_EQ(again, "");
  }
}

TEST(rtpmidi_JournalReceiver, PlayedTracksWhichNotesSound) {
  CJournalReceiver receiver;
  Play(&receiver,
       {"90 3C 64", "90 3E 64", "91 40 64", "93 10 20", "90 3E 00", "B0 7B 00", "F8", "93 11"});
  // CC 123 ended channel 0; the NoteOn of velocity 0 was an off; the short
  // NoteOn was ignored.
  EXPECT_EQ(receiver.Channel(0).Velocity[60], 0);
  // CC 123 on channel 0 must not touch the notes of other channels.
  EXPECT_EQ(receiver.Channel(1).Velocity[64], 100);
  EXPECT_EQ(receiver.Channel(3).Velocity[16], 0x20);
  EXPECT_EQ(receiver.Channel(3).Velocity[17], 0);
  std::string sent;
  // Only channels 1 and 3 still have a note, so only they get a NoteOff, with velocity 40 hex.
  receiver.ReleaseAll(Collect, &sent);
  EXPECT_EQ(sent, "81 40 40, 83 10 40");

  // CC 121 recentres the bend; System Reset forgets everything.
  Play(&receiver, {"E0 00 50", "B0 79 00"});
  // The bend 00 50 was 50 hex * 128 = 2800 hex; the centre is 2000 hex.
  EXPECT_EQ(receiver.Channel(0).PitchWheel, 0x2000);
  Play(&receiver, {"C5 07", "95 30 40", "FF"});
  EXPECT_FALSE(receiver.Channel(5).ProgramKnown);
  EXPECT_EQ(receiver.Channel(5).Velocity[0x30], 0);
  // So does a Reset State SysEx (here GM on), but not another SysEx.
  Play(&receiver, {"C5 07", "95 30 40", "F0 7E 7F 06 01 F7"});
  EXPECT_TRUE(receiver.Channel(5).ProgramKnown);
  Play(&receiver, {"F0 7E 7F 09 01 F7"});
  EXPECT_FALSE(receiver.Channel(5).ProgramKnown);
  EXPECT_EQ(receiver.Channel(5).Velocity[0x30], 0);
}

// A repair that runs out of its budget stops there and ends every note that
// sounds (and lifts the sustain pedal), so that a note the journal says ended (here in OFFBITS not
// reached) does not keep sounding; with nothing left, a later repair only ends notes.
TEST(rtpmidi_JournalReceiver, ARepairPastItsBudgetEndsEveryNote) {
  // The repair goes through the controller chapter before the note chapter, so the single message
  // allowed is spent on controller 7. The NoteOffs that follow come from the release and are not
  // held back by the budget.
  CJournalReceiver receiver;
  Play(&receiver, {"90 3C 64", "90 3D 64", "B0 07 10"});
  receiver.SetRepairBudget(1);
  // Channel 0: controller 7 at 100; OFFBITS ending notes 60 and 61.
  const TBytes bytes = Bytes("20 1000 | 00 09 48 | 00 07 64 | 00 77 0C");
  TRecoveryJournal journal;
  ASSERT_EQ(JOURNAL_OK,
            ParseRecoveryJournal(CDatagramReader(bytes.data(), bytes.size()), &journal));
  std::string sent;
  EXPECT_FALSE(receiver.Repair(journal, false, Collect, &sent));
  EXPECT_EQ("B0 07 64, 80 3C 40, 80 3D 40", sent);
  EXPECT_EQ(0u, receiver.RepairBudget());

  // Note 62 at velocity 100 with Y set, which would be played if any budget were left.
  const TBytes noteOn = Bytes("20 1000 | 00 07 08 | 81 F0 3E E4");
  ASSERT_EQ(JOURNAL_OK,
            ParseRecoveryJournal(CDatagramReader(noteOn.data(), noteOn.size()), &journal));
  std::string more;
  EXPECT_FALSE(receiver.Repair(journal, false, Collect, &more));
  EXPECT_EQ("", more);
  // The NoteOn that could not be sent must not be recorded as sounding. Otherwise the repair
  // below, with budget again, would take the note as already playing and stay silent.
  EXPECT_EQ(0, receiver.Channel(0).Velocity[0x3E]);
  receiver.SetRepairBudget(10);
  EXPECT_TRUE(receiver.Repair(journal, false, Collect, &more));
  // The string was still empty after the repair without budget, so this is the output of the last
  // repair alone.
  EXPECT_EQ("90 3E 64", more);

  // Each repeat of a counted controller counts; past the budget the
  // sustain pedal is lifted with the notes.
  CJournalReceiver counted;
  Play(&counted, {"B1 40 7F", "91 3C 64"});
  counted.SetRepairBudget(2);
  // On channel 1 a count log for controller 7B (CC 123): C5 means a count of 5, against none
  // played here.
  const TBytes count = Bytes("20 1000 | 08 06 40 | 00 7B C5");
  ASSERT_EQ(JOURNAL_OK,
            ParseRecoveryJournal(CDatagramReader(count.data(), count.size()), &journal));
  std::string repeats;
  EXPECT_FALSE(counted.Repair(journal, false, Collect, &repeats));
  // Five repeats are due and the budget pays for two. CC 123 has ended note 60 by then, so the
  // release finds no note and only lifts the pedal.
  EXPECT_EQ("B1 7B 00, B1 7B 00, B1 40 00", repeats);
  // Only the repeats really sent are counted, not the journal's 5, so the other three remain due
  // for a later repair.
  EXPECT_EQ(2, counted.Channel(1).ControllerCount[0x7B]);
}

TEST(rtpmidi_JournalReceiver, UncoveredEndsExactlyTheSoundingNotesAscending) {
  // Covers the outermost channels and notes (0 and 15, 0 and 127), a note already ended (41 on
  // channel 0), and both sides of the pedal threshold: 40 hex is down, 3F is up.
  CJournalReceiver receiver;
  Play(&receiver, {"9F 7F 01", "92 40 64", "90 41 64", "92 20 64", "80 41 00", "90 00 10",
                   "B2 40 40", "B3 40 3F"});
  std::string sent;
  // The order is by channel, then by note within it, whatever order they were played in. A
  // channel's pedal follows its own notes, so B2 40 00 comes before the NoteOff of channel 15.
  receiver.Uncovered(Collect, &sent);
  // The sustain pedal that is down (channel 2) is lifted after the notes.
  EXPECT_EQ(sent, "80 00 40, 82 20 40, 82 40 40, B2 40 00, 8F 7F 40");
  std::string again;
  receiver.ReleaseAll(Collect, &again);
  // Uncovered recorded what it ended, so a release after it finds nothing left to send.
  EXPECT_EQ(again, "");
}

}  // namespace
