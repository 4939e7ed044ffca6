// SPDX-License-Identifier: MIT
// An independent check of the packets we build: they go into a capture file
// as UDP datagrams on 127.0.0.1 and tshark (Debian package tshark) decodes
// them with its RTP-MIDI and session-protocol dissectors.
#ifndef ORV_TSHARK_CHECK_H
#define ORV_TSHARK_CHECK_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/common/TestUtil.h"

// One datagram and the UDP port it is sent to. RTP-MIDI packets go to
// TSHARK_DATA_PORT (decoded as RTP, payload type 97 as RTP-MIDI), session
// commands to TSHARK_CONTROL_PORT.
struct TCapturedDatagram {
  uint16_t Port;
  TBytes Bytes;
};
constexpr uint16_t TSHARK_CONTROL_PORT = 5004;
constexpr uint16_t TSHARK_DATA_PORT = 5005;

struct TTsharkResult {
  std::string Verbose;  // tshark -V: the decoded fields of every packet
  std::string Expert;   // tshark -z expert: notes, warnings, errors
  // Neither a "Malformed" mark nor an expert warning or error.
  bool Clean() const;
};

// Test thread; blocks while tshark runs (about a second). false when tshark
// is not installed or could not run; result then empty.
bool IsTsharkInstalled();
bool TsharkDecode(const std::vector<TCapturedDatagram>& datagrams, TTsharkResult* result);

#endif
