// SPDX-License-Identifier: MIT
// A session disabled while notes it received are held: the NoteOffs that end
// them leave through the session's JACK output port before the port closes,
// so that the program connected to it is not left with stuck notes.
#include <gtest/gtest.h>

#include <unistd.h>

#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/bridge/BridgeSupport.h"
#include "tests/bridge/JackProbe.h"
#include "tests/common/TestUtil.h"

namespace {

class HeldNotes : public testing::TestWithParam<uint32_t> {};

TEST_P(HeldNotes, DisableSessionReleasesThemThroughThePort) {
  const uint32_t mode = GetParam();
  const std::string suffix = (mode == 0 ? "R" : "U") + std::to_string(getpid());
  const std::string nameA = "HeldA" + suffix, nameB = "HeldB" + suffix;
  CRTEngine engine;
  ASSERT_TRUE(ConnectPairInEngine(engine, 0, 1, nameA, nameB, mode));
  std::unique_ptr<CMidiProbe> probeA(new CMidiProbe(nameA)), probeB(new CMidiProbe(nameB));
  ASSERT_TRUE(probeA->Ok() && probeB->Ok());

  const std::vector<TMidiMessage> played = {Bytes("90 3C 64"), Bytes("93 30 40"),
                                            Bytes("90 40 50"), Bytes("80 40 00"),
                                            Bytes("B3 40 7F"), Bytes("90 37 10")};
  for (const TMidiMessage& m : played) probeA->Send(m);
  ASSERT_TRUE(probeB->WaitFor(played.size(), 5000));
  probeB->Clear();

  EXPECT_EQ(engine.DisableSession(1), 0);
  // The port is gone once DisableSession returns: what it delivered is all
  // there will be.
  probeB->WaitFor(4, 1000);
  std::vector<std::string> got;
  for (const TMidiMessage& m : probeB->Received()) got.push_back(Hex(m));
  std::vector<std::string> notes, others;
  for (const std::string& m : got) (m[0] == '8' ? notes : others).push_back(m);
  const std::vector<std::string> expectedNotes = {"80 37 40", "80 3C 40", "83 30 40"};
  EXPECT_EQ(notes, expectedNotes);
  EXPECT_EQ(others, std::vector<std::string>{"B3 40 00"});
  // A received nothing: it writes nothing when its peer ends the session.
  SystemSleepMillis(300);
  EXPECT_EQ(probeA->Received().size(), 0u);
  probeA.reset();
  probeB.reset();
  engine.StopEngine();
}

INSTANTIATE_TEST_SUITE_P(Transports, HeldNotes, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 0 ? std::string("RTPMIDI") : std::string("NetUMP");
                         });

}  // namespace
