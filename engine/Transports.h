// SPDX-License-Identifier: MIT
// The transports a session can speak, and the one place in the engine that
// tells them apart: what a slot's Mode means (a fixed table), and how a slot's
// handler is made. Everywhere else the engine sees a CSessionHandler.
#ifndef ORV_TRANSPORTS_H
#define ORV_TRANSPORTS_H

#include <stddef.h>
#include <stdint.h>

#include "platform/SessionHandler.h"

class CSessionHandler;
class CRTP_MIDI;
class CNetUMPHandler;
struct TNetUMPCredentials;

struct TTransportStart;
struct TStartedHandler;

struct TTransport {
  uint32_t Mode;           // SESSION_MODE_..., as config.xml stores it
  uint32_t Ports;          // UDP ports a session uses: its own and the next ones
  size_t LongestMessage;   // longest MIDI message a session carries
  uint32_t DiscoveryMode;  // DISCOVERY_MODE_...: how its sessions are advertised
  bool Authenticates;      // its sessions may ask for and give secrets
  // Makes and starts a session's handler (see StartTransportHandler).
  int (*Start)(const TTransportStart& start, TStartedHandler* started);
};

// The transport of a mode; nullptr for a mode no transport has (a
// hand-edited config.xml).
const TTransport* TransportOf(uint32_t mode);

// What a session's handler is started with.
struct TTransportStart {
  const char* Name;               // the session name, UTF-8 (the name the peer sees)
  bool RecoveryJournal;           // RTP-MIDI: send the recovery journal
  const char* ProductInstanceId;  // NetUMP: the one advertised; nullptr: the handler's own
  uint32_t PeerAddress;           // host byte order
  bool PeerAddressKnown;          // false: a name not resolved yet, no invitation goes
  uint32_t PeerPort;
  uint32_t LocalPort;
  bool Initiator;  // the session invites its peer; otherwise it waits for an invitation
  void* Context;   // the slot: the context of the handler's receive callback
  // Who may invite a listener (context: Context); nullptr: anyone.
  TAdmitInvitation Admit = nullptr;
  // A transport that Authenticates: what the session requires of its
  // clients and what it gives the host it invites (nullptr: nothing).
  const TNetUMPCredentials* Required = nullptr;
  const TNetUMPCredentials* Given = nullptr;
};

// A handler made by StartTransportHandler: the engine's view and the typed
// one the session record also keeps (RTPHandler or UMPHandler).
struct TStartedHandler {
  CSessionHandler* Handler = nullptr;
  CRTP_MIDI* RTP = nullptr;
  CNetUMPHandler* UMP = nullptr;
};

// UI thread; does not block. Makes the handler of a session of transport t,
// gives it its receive callback and starts it (binds its ports, invites or
// waits). ENGINE_OK and *started filled, or ENGINE_NO_HANDLER,
// ENGINE_LOCAL_PORT_TAKEN, ENGINE_DATA_PORT_TAKEN, ENGINE_NO_DATA_PORT (a
// port with no next one), ENGINE_NO_SECRET (credentials the handler cannot
// hold) or ENGINE_NOT_STARTED; nothing is left behind.
int StartTransportHandler(const TTransport& t, const TTransportStart& start,
                          TStartedHandler* started);

#endif
