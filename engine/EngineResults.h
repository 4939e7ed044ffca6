// SPDX-License-Identifier: MIT
// The engine's result codes, one meaning each, shared by the engine and the
// window (which says what each one means to the user). 0 is success. The
// numbers are those the operations have always returned, but where one
// number used to mean two things: its second meaning has a number of its own
// (from -15 on).
#ifndef ORV_ENGINERESULTS_H
#define ORV_ENGINERESULTS_H

enum TEngineResult : int {
  ENGINE_OK = 0,
  // ConnectSessionToPeer: connected and inviting, but the peer's host name
  // did not resolve yet; the session goes on resolving it and invites the
  // peer once it does. Not a failure: the session is connected.
  ENGINE_HOST_UNRESOLVED = 1,

  ENGINE_NO_SUCH_SESSION = -1,  // no session slot of that index, or a free one
  ENGINE_NO_SUCH_PEER = -2,     // no directory entry of that index, or a free one
  ENGINE_NOT_CONNECTED = -3,    // DisconnectSessionFromPeer: nothing to disconnect
  ENGINE_SESSIONS_FULL = -4,    // AddSession: every session slot is taken
  // ConnectSessionToPeer: the session's local (control) port, or its data
  // port, could not be opened (another program has it).
  ENGINE_LOCAL_PORT_TAKEN = -5,
  ENGINE_DATA_PORT_TAKEN = -6,
  ENGINE_NOT_STARTED = -7,       // ConnectSessionToPeer: the session could not start
  ENGINE_NO_VIRTUAL_PORT = -8,   // no host MIDI system could make the session's ports
  ENGINE_NAME_IN_USE = -9,       // EnableSession: another session has the same name
  ENGINE_PORT_IN_USE = -10,      // EnableSession: another session's ports overlap
  ENGINE_NO_TIMER_THREAD = -11,  // StartEngine
  ENGINE_ALREADY_CONNECTED = -14,
  ENGINE_INVALID_SESSION = -15,  // AddSession: an empty name, port 0 or above MAX_SESSION_PORT
  ENGINE_SESSION_ENABLED = -16,  // DeleteSession: disable the session first
  ENGINE_NO_HANDLER = -17,       // ConnectSessionToPeer: no transport handler could be made
  // ConnectSessionToPeer: an RTP-MIDI session or its peer on port 65535,
  // which has no next port for the data.
  ENGINE_NO_DATA_PORT = -18,
  ENGINE_DIRECTORY_FULL = -19,  // AddPeerEntry: every directory slot is taken
  // LoadConfiguration: the file is missing or not well-formed XML; its root
  // is not a configuration. SaveConfiguration: the file could not be written.
  ENGINE_FILE_UNREADABLE = -20,
  ENGINE_FILE_NOT_A_CONFIGURATION = -21,
  ENGINE_FILE_NOT_WRITTEN = -22,
  // ConnectSessionToPeer: the NetUMP session asks its clients for a secret
  // or password that the secret store does not give (none stored, the store
  // unreadable, or longer than a handler takes).
  ENGINE_NO_SECRET = -23,
};

#endif
