// SPDX-License-Identifier: MIT
#include "tests/bridge/BridgeSupport.h"

#include <stdio.h>

#include "engine/RTEngine.h"
#include "platform/Platform.h"

// Makes SysEx test data and joins two sessions of one engine over loopback. ConnectPairInEngine
// puts the sessions into the requested slots, gives each a directory entry for the other, enables
// and connects them, and polls until both report status 3. When it returns false, what it had set
// up by then stays in the engine.
TBytes SysEx(size_t size, uint8_t first) {
  TBytes m(size);
  m[0] = 0xF0;
  // The first data byte is first + 1: SysEx(5, 3) gives F0 04 05 06 F7.
  for (size_t i = 1; i + 1 < size; i++) m[i] = static_cast<uint8_t>((first + i) & 0x7F);
  m[size - 1] = 0xF7;
  return m;
}

static int FreePeerSlot(CRTEngine& e) {
  for (int i = 0; i < MAX_DIRECTORY_SLOTS; i++)
    if (!e.Directory[i].InUse) return i;
  return -1;
}

bool ConnectPairInEngine(CRTEngine& e, int a, int b, const std::string& nameA,
                         const std::string& nameB, uint32_t mode) {
  uint16_t portA = FindFreeUdpPort(true, true);
  uint16_t portB = FindFreeUdpPort(true, true);
  for (int slot : {a, b}) {
    if (e.Sessions[slot].InUse) return false;
  }
  // AddSession takes the lowest free slot: fill the gaps below with
  // placeholders and remove them afterwards.
  std::vector<int> fillers;
  // With slots 0 and 1 in use, asking for slot 4 puts fillers into 2 and 3 before the real session
  // lands in 4.
  auto addAt = [&](int slot, const std::string& name, uint16_t port) {
    while (true) {
      int free = -1;
      for (int i = 0; i < MAX_SESSION_SLOTS; i++)
        if (!e.Sessions[i].InUse) {
          free = i;
          break;
        }
      if (free < 0 || free > slot) return false;
      bool target = free == slot;
      if (e.AddSession(target ? wxString::FromUTF8(name.c_str()) : wxString("filler"), "",
                       target ? port : 1, mode) != 0)
        return false;
      if (target) return true;
      fillers.push_back(free);
    }
  };
  // a must be below b: for a = 5, b = 4 a filler would already occupy slot 4.
  if (!addAt(a, nameA, portA) || !addAt(b, nameB, portB)) return false;
  for (int f : fillers) e.DeleteSession(f);

  // Read before the add, which must take this same lowest free entry for the index to be right.
  int peerB = FreePeerSlot(e);
  e.AddPeerEntry("to " + wxString::FromUTF8(nameB.c_str()), 0x7F000001, portB, false);
  int peerA = FreePeerSlot(e);
  e.AddPeerEntry("to " + wxString::FromUTF8(nameA.c_str()), 0x7F000001, portA, true);
  int r;
  if ((r = e.EnableSession(a)) != 0 || (r = e.EnableSession(b)) != 0) {
    fprintf(stderr, "ConnectPairInEngine: enable gave %d\n", r);
    return false;
  }
  // The listener b goes first, so that it is set up before a invites it.
  if ((r = e.ConnectSessionToPeer(b, peerA)) != 0 || (r = e.ConnectSessionToPeer(a, peerB)) != 0) {
    fprintf(stderr, "ConnectPairInEngine: connect gave %d (ports %u %u)\n", r, portA, portB);
    return false;
  }
  if (e.TimerThread == nullptr && e.StartEngine() != 0) return false;
  if (WaitUntil([&] { return e.SessionStatus(a) == 3 && e.SessionStatus(b) == 3; }, 5000))
    return true;
  fprintf(stderr, "ConnectPairInEngine: status %d %d after 5 s\n", e.SessionStatus(a),
          e.SessionStatus(b));
  return false;
}
