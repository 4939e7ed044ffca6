// SPDX-License-Identifier: MIT
// Setting up connected sessions for the bridge tests.
#ifndef ORV_BRIDGESUPPORT_H
#define ORV_BRIDGESUPPORT_H

#include <stdint.h>

#include <functional>
#include <string>

#include "tests/common/TestUtil.h"

class CRTEngine;

// F0, size - 2 data bytes counting up from first (masked to 7 bits), F7.
TBytes SysEx(size_t size, uint8_t first);

// Defines, enables and connects sessions a (initiator) and b (listener) of
// engine to each other on 127.0.0.1 (each with a directory entry pointing at
// the other), starts the engine if needed and waits until both are open.
bool ConnectPairInEngine(CRTEngine& engine, int a, int b, const std::string& nameA,
                         const std::string& nameB, uint32_t mode);

#endif
