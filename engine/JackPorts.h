// SPDX-License-Identifier: MIT
// The sessions' virtual MIDI ports on a JACK server, on two JACK clients of
// the engine's own instead of two per session.
//
// Every enabled session has an input port on the client "RtMidi Input
// Client" and an output port on "RtMidi Output Client", both named after the
// session: the names other programs have always seen. The engine does not
// use RtMidi for JACK because RtMidi opens one JACK client per port and
// closes it in an order that races with JACK's threads: its output frees the
// ring its process callback reads before it stops the client, and closing a
// port while its client's threads still handle JACK's notifications crashed
// JACK's thread now and then here (about once per few hundred closes).
//
// Here nothing that a process callback uses is ever freed while the client
// runs:
//  - the ports are found through a fixed table of atomics; closing a port
//    first takes it out of the table, then waits until a whole cycle has run
//    after that (each callback counts its cycles), so that no cycle can still
//    hold the port, and only then unregisters it. The wait follows the
//    server's own cycles, whatever the period is;
//  - outgoing MIDI waits in a fixed ring per session that lives as long as
//    this object;
//  - the clients are deactivated (JACK waits for the running cycle) before
//    they are closed, and are closed only when the object goes, when their
//    server went away, or when another client of the process opens after a
//    shutdown (engine/JackClients.h: libjack would free them then).
//
// Threads: the user-interface thread opens and closes ports; the timer thread
// queues outgoing MIDI (Send), and so does the thread that ends a session
// (its NoteOffs), never both at once; JACK's process thread of the output client
// drains the rings into the ports, and the one of the input client hands every
// incoming message to the input function (the engine's MIDI input path,
// which takes no lock).
#ifndef ORV_JACKPORTS_H
#define ORV_JACKPORTS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "engine/JackClients.h"
#include "engine/Slots.h"
#include "platform/MessageRing.h"

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

// Called on JACK's thread with one complete message that arrived at slot's
// input port. Must not block.
typedef void (*TJackInputFunction)(void* context, unsigned int slot, const uint8_t* data,
                                   size_t length);

class CJackPorts {
 public:
  static constexpr unsigned int SLOTS = MAX_SESSION_SLOTS;
  // A slot's output ring holds what the peer sends between two JACK cycles:
  // the timer thread writes what arrives at once, and a burst (a SysEx dump,
  // the peer's queue after a stall) can bring several times the 16 kB the
  // sending side queues at a time.
  static constexpr uint32_t OUTPUT_RING_BYTES = 65536;
  static constexpr uint32_t MAX_MESSAGE = 2048;

  // Any thread. Opens nothing.
  CJackPorts(TJackInputFunction input, void* context);
  // UI thread. Deactivates and closes the clients (waits for the cycle in
  // flight); the ports go with them.
  ~CJackPorts();
  CJackPorts(const CJackPorts&) = delete;
  CJackPorts& operator=(const CJackPorts&) = delete;

  // UI thread; blocks while JACK registers (a few ms, more the first time,
  // when the clients are opened). Opens slot's input and output ports, both
  // named name. false when no JACK server answers or a port cannot be made;
  // nothing of the slot is left open then.
  bool OpenPorts(unsigned int slot, const char* name);
  // UI thread; blocks about two JACK cycles (at most 200 ms when the server
  // does not run cycles), two more when the slot's output ring still holds
  // messages: they leave through the port first. Nothing when the slot has
  // no ports.
  void ClosePorts(unsigned int slot);
  // UI thread: closes every port and the clients (as the destructor), after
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
  // With JackClientLock() held.
  bool OpenClientsLocked();
  void CloseClientsLocked();
  // Both clients were closed (by this object, or on another open's behalf):
  // their ports are gone. Lock held.
  static void ClientClosed(void* self);
  // Waits until client has run a whole cycle after this call began.
  void WaitForCycle(TJackClient& client);
  // Waits for a cycle when the slot's port is open and its ring not empty.
  void DrainOutput(unsigned int slot);
  static int ProcessInput(uint32_t frames, void* self);
  static int ProcessOutput(uint32_t frames, void* self);
  void DeliverInput(unsigned int slot, const uint8_t* data, size_t length);

  TJackInputFunction Input;
  void* Context;
  TJackClient InputClient;
  TJackClient OutputClient;
  std::atomic<jack_port_t*> InPorts[SLOTS];
  std::atomic<jack_port_t*> OutPorts[SLOTS];
  CMessageRing<OUTPUT_RING_BYTES> OutRings[SLOTS];
  // A SysEx that arrived in several events is joined here (input thread).
  uint8_t SysEx[SLOTS][MAX_MESSAGE];
  uint32_t SysExLength[SLOTS];
  bool SysExOverflow[SLOTS];
};

#endif
