// SPDX-License-Identifier: MIT
// DNS-SD through the host's mDNS daemon: advertises the enabled sessions,
// lists the peers found on the network, and resolves host names.
//
// Threads
// -------
// The daemon is reached through its client library on a poll thread of the
// library's own (a threaded poll): every callback from the daemon runs
// there. The other operations are called from the user-interface thread (or
// a test's thread, or the engine's resolver thread for ResolveHost) and take
// the poll's lock, which the poll thread holds only while it runs a
// callback, never while it waits. The list of found peers is copied out
// under a mutex of its own, held for a copy and no longer. The timer thread
// and the MIDI input path never call into this object.
//
// Without a running daemon every operation works and does nothing: nothing
// is advertised, nothing is found, and host names are resolved by the
// system's resolver only. A daemon that starts (or restarts) later is
// connected to, and what is advertised is published again.
#ifndef ORV_DISCOVERY_H
#define ORV_DISCOVERY_H

#include <stdint.h>

#include <mutex>
#include <string>

// The two service types, and what they carry (SESSION_MODE_RTPMIDI and
// SESSION_MODE_NETUMP of the engine).
constexpr const char* DISCOVERY_TYPE_RTPMIDI = "_apple-midi._udp";
constexpr const char* DISCOVERY_TYPE_NETUMP = "_midi2._udp";
constexpr uint32_t DISCOVERY_MODE_RTPMIDI = 0;
constexpr uint32_t DISCOVERY_MODE_NETUMP = 1;

// Slots that can be advertised: one per session slot.
constexpr int DISCOVERY_SLOTS = 16;
// Peers kept in the found list (resolved services only); more are not
// listed until others go.
constexpr int MAX_FOUND_PEERS = 64;
// Services seen and not resolved yet, kept apart from the found list: those
// that never resolve cannot fill it. When this table is full, a new service
// takes the place of the one that failed most often (the oldest of those).
constexpr int MAX_PENDING_SERVICES = 64;
// Resolvers waiting for their first answer at a time; the next service is
// resolved when one of them answers or is given up.
constexpr int MAX_RESOLVERS_IN_FLIGHT = 8;
// A resolver without an answer after this long is given up; its service
// rests (5 s, doubling up to 80 s) before it is tried again.
constexpr int RESOLVE_GIVE_UP_MS = 5000;
// Longest instance name DNS-SD takes (one DNS label), in UTF-8 bytes.
constexpr int DISCOVERY_MAX_NAME = 63;

// ResolveHost results.
constexpr int RESOLVE_OK = 0;
constexpr int RESOLVE_NOT_FOUND = -1;  // no IPv4 address for the name
constexpr int RESOLVE_TIMEOUT = -2;    // no answer in the time given
constexpr int RESOLVE_BAD_NAME = -3;   // not a host name

typedef struct TFOUND_PEER {
  std::string Name;        // service instance name, UTF-8
  std::string HostName;    // the host the service runs on, such as "studio.local"
  uint32_t IPAddress = 0;  // host byte order
  uint32_t Port = 0;
  uint32_t Mode = DISCOVERY_MODE_RTPMIDI;
  // NetUMP: the TXT records UMPEndpointName and ProductInstanceId (empty
  // when absent).
  std::string EndpointName;
  std::string ProductInstanceId;
} TFOUND_PEER;

struct TDiscoveryState;

class CDiscovery {
 public:
  // Starts nothing.
  CDiscovery();
  // Stop().
  ~CDiscovery();
  CDiscovery(const CDiscovery&) = delete;
  CDiscovery& operator=(const CDiscovery&) = delete;

  // UI thread. Starts the poll thread, connects to the daemon and browses
  // both service types. false when the client library could not be set up
  // at all (no system bus, no daemon and no way to wait for one): the object
  // then stays inert. Never blocks for long (a local connection).
  bool Start();
  // UI thread. Withdraws every service, stops the poll thread and forgets
  // the found peers. May block while a callback in progress ends.
  void Stop();
  // Any thread. The daemon is connected now (advertising and browsing work).
  bool Available() const;

  // UI thread. Advertises slot's session: instance name wanted (UTF-8,
  // longer ones are cut at a character boundary), mode, UDP port, and for
  // NetUMP the endpoint name of the TXT records. Replaces what the slot
  // advertised. 0 when taken (published now, or as soon as the daemon is
  // there), -1 bad slot or mode.
  int Advertise(unsigned int slot, const std::string& name, uint32_t mode, uint16_t port,
                const std::string& endpointName);
  // UI thread. Withdraws the slot's service; nothing when there is none.
  void Withdraw(unsigned int slot);
  // Any thread. The instance name the slot's service is published under
  // (the daemon's alternative after a name conflict); empty while it is not
  // published.
  std::string AdvertisedName(unsigned int slot) const;

  // Any thread. Copies up to max found peers into out, in the order they
  // were resolved; returns how many. Only services with a known address and
  // port are listed, and our own services never are.
  int FoundPeers(TFOUND_PEER* out, int max) const;
  // Any thread. Moves on whenever the found list or an advertised name
  // changes, so that a display refreshes only then.
  uint32_t Generation() const;

  // The ProductInstanceId advertised with NetUMP sessions: stable for this
  // installation (derived from the machine's id), 16 hexadecimal digits.
  const std::string& ProductInstanceId() const { return InstanceId; }

  // Any thread except the poll thread; blocks up to timeoutMs. Resolves a
  // host name to an IPv4 address in host byte order: names in ".local"
  // through the daemon (when it is there, else as other names), other names
  // through the system's resolver (getaddrinfo). A dotted IPv4 address is
  // taken as it is.
  int ResolveHost(const std::string& name, int timeoutMs, uint32_t* address);

 private:
  TDiscoveryState* State;
  std::string InstanceId;
};

// A text is a host name the peer dialog takes: labels of letters, digits,
// hyphens and underscores (not at either end of a label), 1 to 63 bytes each,
// separated by single dots, 253 bytes at most, one final dot allowed.
bool IsValidHostName(const std::string& name);

// Any thread; blocks up to timeoutMs. ResolveHost without a daemon: a dotted
// IPv4 address as it is, any other valid name through the system's resolver
// (on a thread of its own, so that the time limit holds).
int ResolveHostWithoutDaemon(const std::string& name, int timeoutMs, uint32_t* address);

#endif
