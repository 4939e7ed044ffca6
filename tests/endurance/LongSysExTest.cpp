// SPDX-License-Identifier: MIT
// The longest SysEx a session sends crosses to the other engine whole, both
// ways, on both transports: two engines in this process, A inviting B, each
// slot fed and read through a CMidiTap. Nothing is counted as too long, and
// a SysEx one byte longer than the transport sends is refused at the input.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/common/TestUtil.h"
#include "tests/endurance/EnduranceSupport.h"
#include "tests/endurance/MidiTap.h"
#include "ump/UMPTranscode.h"

namespace {

struct TLongCase {
  const char* Name;
  uint32_t Mode;
  size_t Longest;  // the longest SysEx the transport sends, F0 and F7 included
};

const TLongCase Cases[] = {
    {"NetUMP", SESSION_MODE_NETUMP, MAX_MIDI_INPUT_MESSAGE},
    {"RTPMIDI", SESSION_MODE_RTPMIDI, MAX_RTPMIDI_INPUT_MESSAGE},
};

void PrintTo(const TLongCase& c, std::ostream* os) {
  *os << c.Name;
}

class endurance_LongSysEx : public testing::TestWithParam<TLongCase> {};

// Sends SysEx ids first .. first + count - 1 of the given size from `from`
// and waits until `to` has received count test SysEx; "" when they are
// exactly those, whole and in order.
std::string Cross(CMidiTap& from, CMidiTap& to, uint32_t first, int count, size_t size) {
  for (int i = 0; i < count; i++)
    if (!from.Send(SysExFor(first + i, size))) return "not queued: " + std::to_string(first + i);
  std::vector<TTapRecord> got;
  auto sysex = [&] {
    int n = 0;
    for (const TTapRecord& r : got) n += r.Kind != TapNote;
    return n;
  };
  WaitFor(
      [&] {
        to.Drain(&got);
        return sysex() >= count;
      },
      10000);
  SleepMs(50);  // anything arriving late is seen too
  to.Drain(&got);
  std::string wrong;
  int k = 0;
  for (const TTapRecord& r : got) {
    if (r.Kind == TapNote) continue;  // a late probe
    if (r.Kind != TapSysEx || r.Length != size || r.Id != first + k)
      wrong += " [kind " + std::to_string(r.Kind) + " id " + std::to_string(r.Id) + " length " +
               std::to_string(r.Length) + "]";
    k++;
  }
  if (k != count) wrong += " received " + std::to_string(k) + " of " + std::to_string(count);
  return wrong;
}

TEST_P(endurance_LongSysEx, LongestSysExCrossesWholeBothWays) {
  const TLongCase& c = GetParam();
  uint16_t portA = FindFreeUdpPort(true, true), portB = FindFreeUdpPort(true, true);
  CRTEngine a, b;
  int slotA = AddConnectedSession(a, "longA", portA, portB, c.Mode, true);
  int slotB = AddConnectedSession(b, "longB", portB, portA, c.Mode, false);
  ASSERT_GE(slotA, 0);
  ASSERT_GE(slotB, 0);
  CMidiTap tapA(a, slotA), tapB(b, slotB);
  ASSERT_TRUE(tapA.Attach() && tapB.Attach());
  ASSERT_EQ(a.StartEngine(), 0);
  ASSERT_EQ(b.StartEngine(), 0);
  ASSERT_TRUE(WaitFor([&] { return tapA.Status() == 3 && tapB.Status() == 3; }, 10000))
      << tapA.Status() << " " << tapB.Status();

  // Probe notes both ways until one arrives: the session carries MIDI.
  std::vector<TTapRecord> got;
  for (CMidiTap* from : {&tapA, &tapB}) {
    CMidiTap* to = from == &tapA ? &tapB : &tapA;
    bool through = false;
    for (int i = 0; i < 100 && !through; i++) {
      from->Send(NoteFor(1));
      SystemSleepMillis(30);
      got.clear();
      to->Drain(&got);
      for (const TTapRecord& r : got) through = through || r.Kind == TapNote;
    }
    ASSERT_TRUE(through);
  }

  // Three in a row each way, and one of the size that needs one more packet
  // or UMP than the one before it.
  EXPECT_EQ(Cross(tapA, tapB, 100, 3, c.Longest), "");
  EXPECT_EQ(Cross(tapB, tapA, 200, 3, c.Longest), "");
  EXPECT_EQ(Cross(tapA, tapB, 300, 1, c.Longest - 1), "");
  EXPECT_EQ(Cross(tapB, tapA, 400, 1, c.Longest - 1), "");

  // One byte more cannot be sent: refused at the input, counted there.
  const uint32_t malformed = a.Sessions[slotA].MalformedInputDropped;
  EXPECT_FALSE(tapA.Send(SysExFor(500, c.Longest + 1)));
  EXPECT_EQ(a.Sessions[slotA].MalformedInputDropped, malformed + 1);

  EXPECT_EQ(a.Sessions[slotA].SysExTooLong, 0u);
  EXPECT_EQ(b.Sessions[slotB].SysExTooLong, 0u);
  a.StopEngine();
  b.StopEngine();
}

INSTANTIATE_TEST_SUITE_P(Transports, endurance_LongSysEx, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<TLongCase>& info) {
                           return std::string(info.param.Name);
                         });

}  // namespace
