// SPDX-License-Identifier: MIT
// DNS-SD through the mDNS daemon's client library, on its threaded poll.
//
// Every object of the client library (client, entry groups, browsers,
// resolvers, the timer) is touched only with the poll's lock held: on the
// poll thread (its callbacks run with the lock held) or in an operation that
// takes it. What other threads read (the found peers, the names in use) is
// copied under Lock, which the poll thread takes after the poll's lock,
// never before it.
//
// A service the browsers report goes into the pending table; up to
// MAX_RESOLVERS_IN_FLIGHT of those are resolved at a time, services never
// tried first and the newest of them first, so that a new peer is resolved
// soon even while many others fail. One that resolves moves to the found
// list and keeps its resolver (it reports changes); one that fails or is
// given up rests and is tried again later. A listed service whose resolver
// fails goes back to the pending table.
#include "discovery/Discovery.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

namespace {

const char* const ServiceTypes[2] = {DISCOVERY_TYPE_RTPMIDI, DISCOVERY_TYPE_NETUMP};

// Attempts at a free name when the daemon reports a conflict at once.
constexpr int MaxNameAttempts = 20;

// A service whose resolver failed rests this long before its next try,
// twice as long after each further failure, up to MaxRestShift doublings.
constexpr int64_t FirstRestMs = RESOLVE_GIVE_UP_MS;
constexpr int MaxRestShift = 4;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t ModeOfType(const char* type) {
  return strcmp(type, DISCOVERY_TYPE_NETUMP) == 0 ? DISCOVERY_MODE_NETUMP : DISCOVERY_MODE_RTPMIDI;
}

// Cuts a UTF-8 text to at most max bytes without splitting a character.
std::string CutUTF8(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  // Step back over continuation bytes (10xxxxxx) to a character's start.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end--;
  return text.substr(0, end);
}

bool EndsWithLocal(const std::string& name) {
  std::string n = name;
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (n.size() < 6) return false;
  return strcasecmp(n.c_str() + n.size() - 6, ".local") == 0;
}

// 64-bit FNV-1a.
uint64_t Hash64(const std::string& text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string ReadFirstLine(const char* path) {
  FILE* file = fopen(path, "r");
  if (file == nullptr) return std::string();
  char line[128] = "";
  if (fgets(line, sizeof line, file) == nullptr) line[0] = 0;
  fclose(file);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A stable id of this installation that does not show the machine's id:
// a hash of it under the program's own key.
std::string MakeInstanceId() {
  std::string machine = ReadFirstLine("/etc/machine-id");
  if (machine.empty()) machine = ReadFirstLine("/var/lib/dbus/machine-id");
  if (machine.empty()) {
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) == 0) machine = host;
  }
  char text[17];
  snprintf(text, sizeof text, "%016llx",
           static_cast<unsigned long long>(Hash64("orvalis-control-panel/" + machine)));
  return text;
}

}  // namespace

// One advertised slot. Poll lock for everything but InUse, which Lock guards.
struct TAdvertised {
  TDiscoveryState* Owner = nullptr;
  bool Wanted = false;
  std::string Name;  // the name being tried (the wanted one, or an alternative)
  uint32_t Mode = DISCOVERY_MODE_RTPMIDI;
  uint16_t Port = 0;
  std::string EndpointName;
  AvahiEntryGroup* Group = nullptr;
  std::string InUse;  // published under this name; empty while not (Lock)
};

// The five values a browser names a service by.
struct TServiceKey {
  AvahiIfIndex Interface = AVAHI_IF_UNSPEC;
  AvahiProtocol Protocol = AVAHI_PROTO_UNSPEC;
  std::string Name;
  std::string Type;
  std::string Domain;

  bool Is(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
          const char* domain) const {
    return Interface == interface && Protocol == protocol && Name == name && Type == type &&
           Domain == domain;
  }
};

// A resolved service, listed. It keeps its resolver, which reports a new
// address or TXT too.
struct TFound {
  TServiceKey Key;
  AvahiServiceResolver* Resolver = nullptr;  // poll lock
  TFOUND_PEER Peer;
};

// A service not resolved yet; never listed. Poll lock.
struct TPending {
  bool InUse = false;
  TServiceKey Key;
  AvahiServiceResolver* Resolver = nullptr;  // being resolved while set
  uint64_t Arrival = 0;                      // larger is newer
  int Failures = 0;
  int64_t DueMs = 0;  // being resolved: given up then; otherwise not tried before then
};

struct TDiscoveryState {
  AvahiThreadedPoll* Poll = nullptr;
  AvahiClient* Client = nullptr;
  AvahiServiceBrowser* Browsers[2] = {nullptr, nullptr};
  TAdvertised Slots[DISCOVERY_SLOTS];
  std::string InstanceId;
  mutable std::mutex Lock;
  // Resolved services in the order they were resolved, the first FoundCount
  // of the table (Lock; changed on the poll thread only, or by Stop once
  // the poll thread has ended).
  TFound Found[MAX_FOUND_PEERS];
  int FoundCount = 0;
  // Poll lock.
  TPending Pending[MAX_PENDING_SERVICES];
  uint64_t Arrivals = 0;
  // Wakes the poll thread when a resolver is due to be given up or a
  // resting service may be tried again (poll lock).
  AvahiTimeout* Timer = nullptr;
  std::atomic<bool> Running{false};
  std::atomic<uint32_t> Generation{0};
  // Moves on when the client is replaced (poll lock): what the old one made
  // went with it.
  uint32_t ClientEpoch = 0;
};

namespace {

void ClientCallback(AvahiClient* client, AvahiClientState state, void* userdata);

// Called with Lock held, right after the change: whoever sees the change
// under Lock sees the new generation too.
void Changed(TDiscoveryState* st) {
  st->Generation.fetch_add(1, std::memory_order_release);
}

// Without Lock: for changes that are not in what Lock guards (Available).
void Touch(TDiscoveryState* st) {
  std::lock_guard<std::mutex> guard(st->Lock);
  Changed(st);
}

void SetInUse(TAdvertised& a, const std::string& name) {
  std::lock_guard<std::mutex> guard(a.Owner->Lock);
  if (a.InUse == name) return;
  a.InUse = name;
  Changed(a.Owner);
}

void GroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata);

// Poll lock held. (Re)publishes the slot's service when the daemon runs.
void PublishLocked(TAdvertised& a) {
  TDiscoveryState* st = a.Owner;
  if (!a.Wanted || st->Client == nullptr ||
      avahi_client_get_state(st->Client) != AVAHI_CLIENT_S_RUNNING)
    return;
  if (a.Group == nullptr) {
    a.Group = avahi_entry_group_new(st->Client, GroupCallback, &a);
    if (a.Group == nullptr) return;
  } else {
    avahi_entry_group_reset(a.Group);
  }
  AvahiStringList* txt = nullptr;
  if (a.Mode == DISCOVERY_MODE_NETUMP) {
    txt = avahi_string_list_add_pair(txt, "UMPEndpointName", a.EndpointName.c_str());
    txt = avahi_string_list_add_pair(txt, "ProductInstanceId", st->InstanceId.c_str());
  }
  for (int attempt = 0; attempt < MaxNameAttempts; attempt++) {
    int result = avahi_entry_group_add_service_strlst(
        a.Group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0),
        a.Name.c_str(), ServiceTypes[a.Mode], nullptr, nullptr, a.Port, txt);
    if (result == AVAHI_ERR_COLLISION) {
      char* other = avahi_alternative_service_name(a.Name.c_str());
      a.Name = CutUTF8(other, DISCOVERY_MAX_NAME);
      avahi_free(other);
      continue;
    }
    if (result == 0) avahi_entry_group_commit(a.Group);
    break;
  }
  avahi_string_list_free(txt);
}

void GroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
  TAdvertised& a = *static_cast<TAdvertised*>(userdata);
  if (a.Group == nullptr) a.Group = group;  // called inside avahi_entry_group_new
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      SetInUse(a, a.Name);
      break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
      // Another host has the name: take the daemon's alternative.
      char* other = avahi_alternative_service_name(a.Name.c_str());
      a.Name = CutUTF8(other, DISCOVERY_MAX_NAME);
      avahi_free(other);
      SetInUse(a, std::string());
      PublishLocked(a);
      break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      SetInUse(a, std::string());
      break;
    default:
      break;
  }
}

// --- Found and pending services (poll lock) -----------------------------------

int FindFound(const TDiscoveryState* st, AvahiIfIndex interface, AvahiProtocol protocol,
              const char* name, const char* type, const char* domain) {
  for (int i = 0; i < st->FoundCount; i++) {
    if (st->Found[i].Key.Is(interface, protocol, name, type, domain)) return i;
  }
  return -1;
}

int FindFoundByResolver(const TDiscoveryState* st, const AvahiServiceResolver* resolver) {
  for (int i = 0; i < st->FoundCount; i++) {
    if (st->Found[i].Resolver == resolver) return i;
  }
  return -1;
}

TPending* FindPending(TDiscoveryState* st, AvahiIfIndex interface, AvahiProtocol protocol,
                      const char* name, const char* type, const char* domain) {
  for (TPending& p : st->Pending) {
    if (p.InUse && p.Key.Is(interface, protocol, name, type, domain)) return &p;
  }
  return nullptr;
}

TPending* FindPendingByResolver(TDiscoveryState* st, const AvahiServiceResolver* resolver) {
  for (TPending& p : st->Pending) {
    if (p.InUse && p.Resolver == resolver) return &p;
  }
  return nullptr;
}

// Takes the entry out of the found list (Lock taken here); the caller owns
// the key and resolver it returns.
TFound TakeFound(TDiscoveryState* st, int index) {
  std::lock_guard<std::mutex> guard(st->Lock);
  TFound taken = std::move(st->Found[index]);
  for (int i = index; i + 1 < st->FoundCount; i++) st->Found[i] = std::move(st->Found[i + 1]);
  st->Found[--st->FoundCount] = TFound();
  Changed(st);
  return taken;
}

void DropPending(TPending& p) {
  if (p.Resolver != nullptr) avahi_service_resolver_free(p.Resolver);
  p = TPending();
}

// A new service takes a free place, else that of the service that failed
// most often (the oldest of those), which is forgotten.
void AddPending(TDiscoveryState* st, TServiceKey key) {
  TPending* place = nullptr;
  for (TPending& p : st->Pending) {
    if (!p.InUse) {
      place = &p;
      break;
    }
    if (place == nullptr || p.Failures > place->Failures ||
        (p.Failures == place->Failures && p.Arrival < place->Arrival))
      place = &p;
  }
  DropPending(*place);
  place->InUse = true;
  place->Key = std::move(key);
  place->Arrival = ++st->Arrivals;
}

// The service's resolver failed or was given up: it rests before its next
// try.
void RestPending(TPending& p, int64_t now) {
  if (p.Resolver != nullptr) avahi_service_resolver_free(p.Resolver);
  p.Resolver = nullptr;
  p.Failures++;
  p.DueMs = now + (FirstRestMs << std::min(p.Failures - 1, MaxRestShift));
}

// The service to resolve next: of those not resting, the fewest failures,
// then the newest.
TPending* NextToResolve(TDiscoveryState* st, int64_t now) {
  TPending* next = nullptr;
  for (TPending& p : st->Pending) {
    if (!p.InUse || p.Resolver != nullptr || p.DueMs > now) continue;
    if (next == nullptr || p.Failures < next->Failures ||
        (p.Failures == next->Failures && p.Arrival > next->Arrival))
      next = &p;
  }
  return next;
}

int ResolversInFlight(const TDiscoveryState* st) {
  int count = 0;
  for (const TPending& p : st->Pending) count += p.Resolver != nullptr ? 1 : 0;
  return count;
}

void ResolverCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                      AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                      const char* type, const char* domain, const char* hostName,
                      const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                      AvahiLookupResultFlags flags, void* userdata);

// Starts resolvers while fewer than MAX_RESOLVERS_IN_FLIGHT run and the
// found list has room for every answer.
void StartResolvers(TDiscoveryState* st) {
  if (st->Client == nullptr || avahi_client_get_state(st->Client) != AVAHI_CLIENT_S_RUNNING) return;
  const int64_t now = NowMs();
  int inFlight = ResolversInFlight(st);
  while (inFlight < MAX_RESOLVERS_IN_FLIGHT && st->FoundCount + inFlight < MAX_FOUND_PEERS) {
    TPending* p = NextToResolve(st, now);
    if (p == nullptr) break;
    p->Resolver = avahi_service_resolver_new(
        st->Client, p->Key.Interface, p->Key.Protocol, p->Key.Name.c_str(), p->Key.Type.c_str(),
        p->Key.Domain.c_str(), AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0), ResolverCallback,
        st);
    if (p->Resolver == nullptr) {
      RestPending(*p, now);
      continue;
    }
    p->DueMs = now + RESOLVE_GIVE_UP_MS;
    inFlight++;
  }
}

// Sets the timer to the next resolver to give up or resting service to try;
// off when there is none.
void ArmTimer(TDiscoveryState* st) {
  if (st->Timer == nullptr) return;
  const int64_t now = NowMs();
  int64_t next = INT64_MAX;
  for (const TPending& p : st->Pending) {
    if (p.InUse && (p.Resolver != nullptr || p.DueMs > now)) next = std::min(next, p.DueMs);
  }
  const AvahiPoll* api = avahi_threaded_poll_get(st->Poll);
  if (next == INT64_MAX) {
    api->timeout_update(st->Timer, nullptr);
    return;
  }
  timeval when;
  avahi_elapse_time(&when, static_cast<unsigned>(std::max<int64_t>(0, next - now)), 0);
  api->timeout_update(st->Timer, &when);
}

// After every change of the pending table.
void Schedule(TDiscoveryState* st) {
  StartResolvers(st);
  ArmTimer(st);
}

void TimerCallback(AvahiTimeout* timeout, void* userdata) {
  TDiscoveryState* st = static_cast<TDiscoveryState*>(userdata);
  const int64_t now = NowMs();
  for (TPending& p : st->Pending) {
    if (p.InUse && p.Resolver != nullptr && p.DueMs <= now) RestPending(p, now);
  }
  Schedule(st);
}

std::string TxtValue(AvahiStringList* txt, const char* key) {
  AvahiStringList* item = avahi_string_list_find(txt, key);
  if (item == nullptr) return std::string();
  char* k = nullptr;
  char* value = nullptr;
  size_t size = 0;
  if (avahi_string_list_get_pair(item, &k, &value, &size) != 0) return std::string();
  std::string text = value != nullptr ? std::string(value, size) : std::string();
  avahi_free(k);
  avahi_free(value);
  return text;
}

TFOUND_PEER MakePeer(const TServiceKey& key, const char* hostName, const AvahiAddress& address,
                     uint16_t port, AvahiStringList* txt) {
  TFOUND_PEER peer;
  peer.Name = key.Name;
  peer.Mode = ModeOfType(key.Type.c_str());
  peer.HostName = hostName != nullptr ? hostName : "";
  peer.IPAddress = ntohl(address.data.ipv4.address);
  peer.Port = port;
  peer.EndpointName = TxtValue(txt, "UMPEndpointName");
  peer.ProductInstanceId = TxtValue(txt, "ProductInstanceId");
  return peer;
}

// A pending service resolved: it moves to the end of the found list with its
// resolver. StartResolvers left room for it.
void ListResolved(TDiscoveryState* st, TPending& p, const TFOUND_PEER& peer) {
  {
    std::lock_guard<std::mutex> guard(st->Lock);
    TFound& f = st->Found[st->FoundCount++];
    f.Key = std::move(p.Key);
    f.Resolver = p.Resolver;
    f.Peer = peer;
    Changed(st);
  }
  p = TPending();
}

// A listed service's resolver answered again: a new address, port or TXT.
void UpdateFound(TDiscoveryState* st, int index, const TFOUND_PEER& peer) {
  TFOUND_PEER& old = st->Found[index].Peer;
  if (old.HostName == peer.HostName && old.IPAddress == peer.IPAddress && old.Port == peer.Port &&
      old.EndpointName == peer.EndpointName && old.ProductInstanceId == peer.ProductInstanceId)
    return;
  std::lock_guard<std::mutex> guard(st->Lock);
  old = peer;
  Changed(st);
}

void ResolverCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                      AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                      const char* type, const char* domain, const char* hostName,
                      const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                      AvahiLookupResultFlags flags, void* userdata) {
  TDiscoveryState* st = static_cast<TDiscoveryState*>(userdata);
  const bool resolved =
      event == AVAHI_RESOLVER_FOUND && address != nullptr && address->proto == AVAHI_PROTO_INET;
  if (TPending* p = FindPendingByResolver(st, resolver)) {
    if (resolved && st->FoundCount < MAX_FOUND_PEERS)
      ListResolved(st, *p, MakePeer(p->Key, hostName, *address, port, txt));
    else
      RestPending(*p, NowMs());
  } else {
    const int index = FindFoundByResolver(st, resolver);
    if (index < 0) return;
    if (resolved) {
      UpdateFound(st, index, MakePeer(st->Found[index].Key, hostName, *address, port, txt));
    } else {
      // Its address is no longer known: unlisted, and resolved anew.
      TFound gone = TakeFound(st, index);
      avahi_service_resolver_free(gone.Resolver);
      AddPending(st, std::move(gone.Key));
    }
  }
  Schedule(st);
}

void BrowserCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                     AvahiBrowserEvent event, const char* name, const char* type,
                     const char* domain, AvahiLookupResultFlags flags, void* userdata) {
  TDiscoveryState* st = static_cast<TDiscoveryState*>(userdata);
  if (event == AVAHI_BROWSER_NEW) {
    // Our own sessions are not peers.
    if ((flags & AVAHI_LOOKUP_RESULT_OUR_OWN) != 0) return;
    if (FindPending(st, interface, protocol, name, type, domain) != nullptr ||
        FindFound(st, interface, protocol, name, type, domain) >= 0)
      return;
    TServiceKey key;
    key.Interface = interface;
    key.Protocol = protocol;
    key.Name = name;
    key.Type = type;
    key.Domain = domain;
    AddPending(st, std::move(key));
    Schedule(st);
    return;
  }
  if (event == AVAHI_BROWSER_REMOVE) {
    if (TPending* p = FindPending(st, interface, protocol, name, type, domain)) {
      DropPending(*p);
    } else {
      const int index = FindFound(st, interface, protocol, name, type, domain);
      if (index < 0) return;
      avahi_service_resolver_free(TakeFound(st, index).Resolver);
    }
    Schedule(st);
  }
}

// Forgets the found and pending services; their resolvers went, or go,
// with the client. Poll lock, or the poll thread ended.
void ForgetServices(TDiscoveryState* st) {
  for (TPending& p : st->Pending) p = TPending();
  if (st->Timer != nullptr) avahi_threaded_poll_get(st->Poll)->timeout_update(st->Timer, nullptr);
  std::lock_guard<std::mutex> guard(st->Lock);
  for (TFound& f : st->Found) f = TFound();
  st->FoundCount = 0;
  Changed(st);
}

// Poll lock held. Forgets everything the lost client had made.
void DropClientObjectsLocked(TDiscoveryState* st) {
  for (AvahiServiceBrowser*& b : st->Browsers) b = nullptr;  // freed with the client
  for (TAdvertised& a : st->Slots) {
    a.Group = nullptr;
    SetInUse(a, std::string());
  }
  ForgetServices(st);
}

void ClientCallback(AvahiClient* client, AvahiClientState state, void* userdata) {
  TDiscoveryState* st = static_cast<TDiscoveryState*>(userdata);
  st->Client = client;  // called inside avahi_client_new too
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      st->Running = true;
      for (TAdvertised& a : st->Slots) {
        if (a.Wanted) PublishLocked(a);
      }
      for (int i = 0; i < 2; i++) {
        if (st->Browsers[i] != nullptr) continue;
        st->Browsers[i] = avahi_service_browser_new(
            client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, ServiceTypes[i], nullptr,
            static_cast<AvahiLookupFlags>(0), BrowserCallback, st);
      }
      Touch(st);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The host name changes: the services go until the daemon runs again.
      for (TAdvertised& a : st->Slots) {
        if (a.Group != nullptr) avahi_entry_group_reset(a.Group);
        SetInUse(a, std::string());
      }
      break;
    case AVAHI_CLIENT_FAILURE:
      st->Running = false;
      if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
        // The daemon went away: start over and wait for it to come back.
        DropClientObjectsLocked(st);
        avahi_client_free(client);
        st->Client = nullptr;
        st->ClientEpoch++;
        int error = 0;
        st->Client = avahi_client_new(avahi_threaded_poll_get(st->Poll), AVAHI_CLIENT_NO_FAIL,
                                      ClientCallback, st, &error);
      }
      break;
    case AVAHI_CLIENT_CONNECTING:
      st->Running = false;
      Touch(st);
      break;
  }
}

// One host-name look-up, waited for by the thread that asked for it.
struct THostLookup {
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  int Result = RESOLVE_NOT_FOUND;
  uint32_t Address = 0;

  void Finish(int result, uint32_t address) {
    std::lock_guard<std::mutex> guard(Lock);
    if (Finished) return;
    Result = result;
    Address = address;
    Finished = true;
    Done.notify_all();
  }
  // RESOLVE_TIMEOUT when no answer came in timeoutMs; the address is set
  // when the result is RESOLVE_OK.
  int Wait(int timeoutMs, uint32_t* address) {
    std::unique_lock<std::mutex> guard(Lock);
    if (!Done.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return Finished; }))
      return RESOLVE_TIMEOUT;
    if (Result == RESOLVE_OK) *address = Address;
    return Result;
  }
};

void HostCallback(AvahiHostNameResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                  AvahiResolverEvent event, const char* name, const AvahiAddress* address,
                  AvahiLookupResultFlags flags, void* userdata) {
  THostLookup* lookup = static_cast<THostLookup*>(userdata);
  if (event == AVAHI_RESOLVER_FOUND && address != nullptr && address->proto == AVAHI_PROTO_INET) {
    lookup->Finish(RESOLVE_OK, ntohl(address->data.ipv4.address));
  } else {
    lookup->Finish(RESOLVE_NOT_FOUND, 0);
  }
}

// The system's resolver on a thread of its own, so that the caller waits no
// longer than it asked: getaddrinfo has no time limit of its own.
int ResolveWithSystem(const std::string& name, int timeoutMs, uint32_t* address) {
  std::shared_ptr<THostLookup> lookup = std::make_shared<THostLookup>();
  std::thread worker([lookup, name] {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const int result = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    uint32_t found = 0;
    if (result == 0 && list != nullptr && list->ai_family == AF_INET) {
      found = ntohl(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr);
    }
    if (list != nullptr) freeaddrinfo(list);
    lookup->Finish(found != 0 ? RESOLVE_OK : RESOLVE_NOT_FOUND, found);
  });
  // The worker owns its share of the look-up; a late answer goes nowhere.
  worker.detach();
  return lookup->Wait(timeoutMs, address);
}

}  // namespace

namespace {

// The poll thread is not running (or has ended).
void FreePoll(TDiscoveryState* st) {
  if (st->Timer != nullptr) avahi_threaded_poll_get(st->Poll)->timeout_free(st->Timer);
  st->Timer = nullptr;
  avahi_threaded_poll_free(st->Poll);
  st->Poll = nullptr;
  st->Client = nullptr;
}

}  // namespace

bool IsValidHostName(const std::string& name) {
  std::string n = name;
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (n.empty() || n.size() > 253) return false;
  size_t start = 0;
  while (start <= n.size()) {
    size_t end = n.find('.', start);
    if (end == std::string::npos) end = n.size();
    size_t length = end - start;
    if (length == 0 || length > 63) return false;
    if (n[start] == '-' || n[end - 1] == '-') return false;
    for (size_t i = start; i < end; i++) {
      unsigned char c = static_cast<unsigned char>(n[i]);
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c >= 0x80;
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

CDiscovery::CDiscovery() : State(new TDiscoveryState), InstanceId(MakeInstanceId()) {
  State->InstanceId = InstanceId;
  for (TAdvertised& a : State->Slots) a.Owner = State;
}

CDiscovery::~CDiscovery() {
  Stop();
  delete State;
}

bool CDiscovery::Start() {
  TDiscoveryState* st = State;
  if (st->Poll != nullptr) return true;
  st->Poll = avahi_threaded_poll_new();
  if (st->Poll == nullptr) return false;
  const AvahiPoll* api = avahi_threaded_poll_get(st->Poll);
  st->Timer = api->timeout_new(api, nullptr, TimerCallback, st);
  int error = 0;
  // NO_FAIL: without a daemon the client waits for one to appear.
  AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(st->Poll), AVAHI_CLIENT_NO_FAIL,
                                         ClientCallback, st, &error);
  if (client == nullptr) {
    FreePoll(st);
    return false;
  }
  st->Client = client;
  if (avahi_threaded_poll_start(st->Poll) < 0) {
    avahi_client_free(client);
    st->Client = nullptr;
    ForgetServices(st);
    FreePoll(st);
    return false;
  }
  return true;
}

void CDiscovery::Stop() {
  TDiscoveryState* st = State;
  if (st->Poll == nullptr) return;
  avahi_threaded_poll_stop(st->Poll);
  // The poll thread has ended: nothing else touches the client now. The
  // groups go first, so that the daemon withdraws the services at once.
  for (TAdvertised& a : st->Slots) {
    if (a.Group != nullptr) avahi_entry_group_free(a.Group);
    a.Group = nullptr;
    SetInUse(a, std::string());
  }
  for (AvahiServiceBrowser*& b : st->Browsers) b = nullptr;
  if (st->Client != nullptr) avahi_client_free(st->Client);
  st->Client = nullptr;
  st->Running = false;
  ForgetServices(st);  // their resolvers and browsers went with the client
  FreePoll(st);
}

bool CDiscovery::Available() const {
  return State->Running.load();
}

int CDiscovery::Advertise(unsigned int slot, const std::string& name, uint32_t mode, uint16_t port,
                          const std::string& endpointName) {
  if (slot >= DISCOVERY_SLOTS || mode > DISCOVERY_MODE_NETUMP) return -1;
  TDiscoveryState* st = State;
  if (st->Poll != nullptr) avahi_threaded_poll_lock(st->Poll);
  TAdvertised& a = st->Slots[slot];
  a.Wanted = true;
  a.Name = CutUTF8(name, DISCOVERY_MAX_NAME);
  a.Mode = mode;
  a.Port = port;
  a.EndpointName = endpointName;
  SetInUse(a, std::string());
  if (st->Poll != nullptr) {
    PublishLocked(a);
    avahi_threaded_poll_unlock(st->Poll);
  }
  return 0;
}

void CDiscovery::Withdraw(unsigned int slot) {
  if (slot >= DISCOVERY_SLOTS) return;
  TDiscoveryState* st = State;
  if (st->Poll != nullptr) avahi_threaded_poll_lock(st->Poll);
  TAdvertised& a = st->Slots[slot];
  a.Wanted = false;
  if (a.Group != nullptr) avahi_entry_group_free(a.Group);
  a.Group = nullptr;
  SetInUse(a, std::string());
  if (st->Poll != nullptr) avahi_threaded_poll_unlock(st->Poll);
}

std::string CDiscovery::AdvertisedName(unsigned int slot) const {
  if (slot >= DISCOVERY_SLOTS) return std::string();
  std::lock_guard<std::mutex> guard(State->Lock);
  return State->Slots[slot].InUse;
}

int CDiscovery::FoundPeers(TFOUND_PEER* out, int max) const {
  std::lock_guard<std::mutex> guard(State->Lock);
  int count = 0;
  for (int index = 0; index < State->FoundCount && count < max; index++) {
    const TFound& f = State->Found[index];
    // A service seen on several interfaces is listed once.
    bool listed = false;
    for (int i = 0; i < count && !listed; i++)
      listed = out[i].Name == f.Peer.Name && out[i].Mode == f.Peer.Mode;
    if (!listed) out[count++] = f.Peer;
  }
  return count;
}

uint32_t CDiscovery::Generation() const {
  return State->Generation.load(std::memory_order_acquire);
}

int ResolveHostWithoutDaemon(const std::string& name, int timeoutMs, uint32_t* address) {
  in_addr parsed;
  if (inet_pton(AF_INET, name.c_str(), &parsed) == 1) {
    *address = ntohl(parsed.s_addr);
    return RESOLVE_OK;
  }
  if (!IsValidHostName(name)) return RESOLVE_BAD_NAME;
  return ResolveWithSystem(name, timeoutMs, address);
}

int CDiscovery::ResolveHost(const std::string& name, int timeoutMs, uint32_t* address) {
  TDiscoveryState* st = State;
  if (!EndsWithLocal(name) || st->Poll == nullptr || !st->Running || !IsValidHostName(name))
    return ResolveHostWithoutDaemon(name, timeoutMs, address);

  THostLookup lookup;
  avahi_threaded_poll_lock(st->Poll);
  AvahiHostNameResolver* resolver = nullptr;
  const uint32_t epoch = st->ClientEpoch;
  if (st->Client != nullptr) {
    resolver = avahi_host_name_resolver_new(
        st->Client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, name.c_str(), AVAHI_PROTO_INET,
        static_cast<AvahiLookupFlags>(0), HostCallback, &lookup);
  }
  avahi_threaded_poll_unlock(st->Poll);
  if (resolver == nullptr) return ResolveWithSystem(name, timeoutMs, address);
  const int result = lookup.Wait(timeoutMs, address);
  // Freed under the poll's lock: no callback runs after this, and lookup
  // can go. (A client replaced meanwhile took the resolver with it.)
  avahi_threaded_poll_lock(st->Poll);
  if (st->ClientEpoch == epoch) avahi_host_name_resolver_free(resolver);
  avahi_threaded_poll_unlock(st->Poll);
  return result;
}
