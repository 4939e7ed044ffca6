// SPDX-License-Identifier: MIT
// How many sessions and directory entries the engine holds: the one count
// every table indexed by a session slot is sized by.
#ifndef ORV_SLOTS_H
#define ORV_SLOTS_H

constexpr int MAX_SESSION_SLOTS = 16;
constexpr int MAX_DIRECTORY_SLOTS = 32;

#endif
