// SPDX-License-Identifier: MIT
// The sessions' virtual MIDI ports on a JACK server, all on one JACK client
// of the engine's own instead of two per session.
//
// Every enabled session has an input port "<session> in" and an output port
// "<session> out" on the client "Orvalis" (JACK names a second such client on
// the same server "Orvalis-01", and so on): full names "Orvalis:Studio in" and
// "Orvalis:Studio out". Two ports of one client cannot share a name, hence the
// " in" and " out". Each port carries as its first JACK alias the name other
// programs have always seen, "RtMidi Input Client:Studio" for the input and
// "RtMidi Output Client:Studio" for the output: JACK finds a port by its alias
// too, so connections made by those names still work. A session name too long
// for JACK's port names is cut (at a UTF-8 character boundary) so that the
// name with its " in" or " out", and each alias, fits.
//
// The engine does not use RtMidi for JACK because RtMidi opens one JACK client
// per port and closes it in an order that races with JACK's threads: its
// output frees the ring its process callback reads before it stops the
// client, and closing a port while its client's threads still handle JACK's
// notifications crashed JACK's thread now and then here (about once per few
// hundred closes).
//
// Here nothing that the process callback uses is ever freed while the client
// runs:
//  - the ports are found through fixed tables of atomics; closing a port
//    first takes it out of the table, then waits until a whole cycle has run
//    after that (the callback counts its cycles), so that no cycle can still
//    hold the port, and only then unregisters it. The wait follows the
//    server's own cycles, whatever the period is;
//  - outgoing MIDI waits in a fixed ring per session that lives as long as
//    this object;
//  - the client is deactivated (JACK waits for the running cycle) before it
//    is closed, and it is closed only by CloseAll or when the object goes.
//    A server that went away (JACK's shutdown notification) leaves a dead
//    client: the next OpenPorts closes it and opens a fresh one.
//
// Threads: the user-interface thread opens and closes ports; the timer thread
// queues outgoing MIDI (Send), and so does the thread that ends a session
// (its NoteOffs), never both at once; JACK's one process thread of the client
// does both directions in every cycle: it hands every message that arrived at
// an input port to the input function (the engine's MIDI input path, which
// takes no lock), then drains the rings into the output ports.
#ifndef ORV_JACKPORTS_H
#define ORV_JACKPORTS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "platform/MessageRing.h"

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

// Called on JACK's thread with one complete message that arrived at slot's
// input port. Must not block.
typedef void (*TJackInputFunction)(void* context, unsigned int slot, const uint8_t* data,
                                   size_t length);

class CJackPorts {
 public:
  static constexpr unsigned int SLOTS = 16;
  // A slot's output ring holds what the peer sends between two JACK cycles:
  // the timer thread writes what arrives at once, and a burst (a SysEx dump,
  // the peer's queue after a stall) can bring several times the 16 kB the
  // sending side queues at a time.
  static constexpr uint32_t OUTPUT_RING_BYTES = 65536;
  static constexpr uint32_t MAX_MESSAGE = 2048;

  // Any thread. Opens nothing.
  CJackPorts(TJackInputFunction input, void* context);
  // UI thread. Deactivates and closes the client (waits for the cycle in
  // flight); the ports go with it.
  ~CJackPorts();
  CJackPorts(const CJackPorts&) = delete;
  CJackPorts& operator=(const CJackPorts&) = delete;

  // UI thread; blocks while JACK registers (a few ms, more the first time,
  // when the client is opened). Opens slot's input port "<name> in" and
  // output port "<name> out", with their aliases (see above). false when no
  // JACK server answers or a port cannot be made (another port of the client
  // has the name already, say); nothing of the slot is left open then.
  bool OpenPorts(unsigned int slot, const char* name);
  // UI thread; blocks about two JACK cycles (at most 200 ms when the server
  // does not run cycles), two more when the slot's output ring still holds
  // messages: they leave through the port first. Nothing when the slot has
  // no ports.
  void ClosePorts(unsigned int slot);
  // UI thread: closes every port and the client (as the destructor), after
  // the messages still queued for the output ports have left.
  void CloseAll();
  // Any thread.
  bool HasPorts(unsigned int slot) const;

  // One producer at a time per slot: the timer thread, or the thread that
  // ends the slot's session, serialised by the slot's lock in the engine.
  // Queues one message for the slot's output port; false when the slot has
  // no port or the ring has no room. Never blocks.
  bool Send(unsigned int slot, const uint8_t* data, size_t length);

 private:
  bool OpenClient();
  void CloseClient();
  // Waits until the client has run a whole cycle after this call began.
  void WaitForCycle();
  // Waits for a cycle when the slot's port is open and its ring not empty.
  void DrainOutput(unsigned int slot);
  static int Process(uint32_t frames, void* self);
  static void OnShutdown(void* self);
  void ProcessInput(uint32_t frames);
  void ProcessOutput(uint32_t frames);
  void DeliverInput(unsigned int slot, const uint8_t* data, size_t length);

  TJackInputFunction Input;
  void* Context;
  jack_client_t* Client = nullptr;
  std::atomic<uint32_t> Cycles{0};  // counted at the end of every cycle
  std::atomic<bool> ServerGone{false};
  std::atomic<jack_port_t*> InPorts[SLOTS];
  std::atomic<jack_port_t*> OutPorts[SLOTS];
  CMessageRing<OUTPUT_RING_BYTES> OutRings[SLOTS];
  // A SysEx that arrived in several events is joined here (JACK's thread).
  uint8_t SysEx[SLOTS][MAX_MESSAGE];
  uint32_t SysExLength[SLOTS];
  bool SysExOverflow[SLOTS];
};

#endif
