// SPDX-License-Identifier: MIT
// Packets with recovery journals, decoded by tshark as an independent check:
// the reference packets decode without a "malformed" mark or an expert
// warning, and a packet whose journal LENGTH is one too long is reported, so
// that a clean result means something. Skipped when tshark is not installed
// (scripts/setup.sh test installs it).
#include <gtest/gtest.h>

#include "tests/interop/TsharkCheck.h"

namespace {

struct TCase {
  const char* what;
  uint16_t port;
  const char* bytes;
  bool clean;
  const char* shows;  // a line tshark prints for this packet
};

const TCase kCases[] = {
    {"note-on with an empty journal", TSHARK_DATA_PORT,
     "80 E1 1000 0001E240 11223344 43 903C64 80 1000", true, "Note On (c=1, n=C4, v=100)"},
    {"chapter N of the previous note-on", TSHARK_DATA_PORT,
     "80 E1 1001 0001E2A0 11223344 43 903E64 20 1000 00 07 08 81 F0 3C E4", true,
     "Chapter N Length: 1"},
    {"chapter C, empty MIDI list", TSHARK_DATA_PORT,
     "80 61 2001 00020000 11223344 40 20 2000 00 06 40 00 07 64", true, "Chapter C"},
    {"chapters P and W, long header with a delta time", TSHARK_DATA_PORT,
     "80 E1 3005 00030000 11223344 E0 04 00 92 40 7F A0 3000 90 08 90 85 80 01 80 50", true,
     "Chapter P"},
    {"receiver feedback on the control port", TSHARK_CONTROL_PORT, "FF FF 'RS' 55667788 1001 0000",
     true, "RTP Sequence Number: 4097"},
    {"channel journal LENGTH one too long", TSHARK_DATA_PORT,
     "80 E1 1001 0001E2A0 11223344 43 903E64 20 1000 00 08 08 81 F0 3C E4", false, ""},
};

TEST(interop_Tshark, ReferencePacketsDecodeCleanAndAFaultIsSeen) {
  if (!IsTsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.what);
    TTsharkResult result;
    ASSERT_TRUE(TsharkDecode({{c.port, Bytes(c.bytes)}}, &result));
    EXPECT_EQ(result.Clean(), c.clean) << result.Verbose << result.Expert;
    EXPECT_NE(result.Verbose.find(c.shows), std::string::npos) << result.Verbose;
  }
}

}  // namespace
