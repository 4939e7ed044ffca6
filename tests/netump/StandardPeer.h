// SPDX-License-Identifier: MIT
// A stand-alone Network MIDI 2.0 (UDP) host or client for the tests, written
// from the public protocol alone, and a threaded relay that loses datagrams.
//
// CStandardPeer behaves like a plain standard implementation: one UMP per UMP
// Data command (or several, when asked), FEC copies of the previous K commands
// oldest first, a reorder buffer with Retransmit Requests on gaps, Session
// Reset after repeated failures, zero-length flushes after data, liveness
// pings, and the usual replies (Ping Reply, BYE Reply, Session Reset Reply,
// NAK). It runs its own thread (a loop of about 1 ms); every public operation
// may be called from any test thread, takes the peer's lock briefly and never
// blocks except WaitFor, which polls up to its timeout.
//
// CLossyRelay forwards datagrams between two loopback sockets on its own
// thread and drops runs of them per direction with a seeded random model.
#ifndef ORV_STANDARDPEER_H
#define ORV_STANDARDPEER_H

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/TestUtil.h"

// How a host answers an Invitation.
enum {
  kAnswerAccept = 0,   // Invitation Reply: Accepted (0x10)
  kAnswerPending = 1,  // Pending (0x11), then Accepted after PendingDelayMs
  // Authentication Required (0x12, or 0x13 with a User) with a fresh nonce
  // (the fixed "0123456789ABCDEF" without a Secret)
  kAnswerAuthRequired = 2,
  kAnswerRefuse = 3  // BYE 0x40 (too many open sessions)
};

// Session states as the test sees them.
enum {
  kPeerNone = 0,
  kPeerInviting = 1,
  kPeerPending = 2,
  kPeerEstablished = 3,
  kPeerAuthRequired = 4,
  kPeerClosed = 5
};

const int kPeerMaxHistory = 2048;   // upper bound of TSTANDARD_PEER_CONFIG::HistorySize
const int kPeerReorderSize = 2048;  // commands held behind a gap (power of two)

// Set before the peer is constructed.
struct TSTANDARD_PEER_CONFIG {
  bool Host = false;
  std::string EndpointName = "Client";
  std::string ProductInstanceId = "ABC123";
  int FecCount = 2;               // K: previous UMP Data commands copied into each datagram
  bool PackUMPs = false;          // false: one UMP per UMP Data command
  uint16_t FirstSeq = 0;          // sequence number of the first UMP Data command
  bool RequestRetransmit = true;  // false: a gap is accepted as lost at once
  int RetransmitTries = 5;        // Retransmit Requests per gap before Session Reset
  int HistorySize = 64;           // sent commands kept for Retransmit Requests (1..kPeerMaxHistory)
  int InviteAnswer = kAnswerAccept;  // host only
  int PendingDelayMs = 200;          // kAnswerPending: delay before Accepted
  bool AcceptAuth = true;            // host: Invitation with (User) Authentication is accepted
                                     // without checking the digest; false: BYE 0x43
  // Host with kAnswerAuthRequired: the digest is checked against this
  // secret (or password, with User: 0x13 is asked); a wrong one gets BYE
  // 0x43, or with AskAgain a new ask with auth state 0x01 (0x02 for an
  // unknown user). Client: asked to authenticate, it answers with the
  // digest over the nonce; its Invitation offers the method (capability
  // bits). Empty: none.
  std::string Secret;
  std::string User;
  bool AskAgain = false;
  bool SendFlushes = true;      // zero-length UMP Data K+1 times every 100 ms after data
  int PingAfterMs = 0;          // ping after this much silence (0: never)
  uint32_t BindIP = kLoopback;  // address bound (host byte order), e.g. kLoopback2
};

struct TSTANDARD_PEER_COUNTS {
  int RetransmitRequestsSent = 0;
  int RetransmitRequestsReceived = 0;
  int RetransmitErrorsReceived = 0;
  int SessionResetsSent = 0;
  int SessionResetsReceived = 0;
  int SessionResetRepliesReceived = 0;
  int NaksReceived = 0;
  int LastNakReason = -1;      // csd1 of the last NAK
  uint32_t LastNakHeader = 0;  // word 1 of the last NAK: the refused command's header
  int ByesReceived = 0;
  int LastByeReason = -1;
  int ByeRepliesReceived = 0;
  int PingsSent = 0;
  int PingsAnswered = 0;  // Ping Replies that matched our last Ping ID
  int PingsReceived = 0;
  int InvitationsSent = 0;
  int InvitationsReceived = 0;
  int UMPDataReceived = 0;   // UMP Data commands parsed (copies included)
  int DatagramsDropped = 0;  // no signature or not word-aligned
};

struct TPEER_DATAGRAM {
  uint16_t FromPort;
  TBytes Bytes;
};

class CStandardPeer {
 public:
  // Binds 127.0.0.1 on a port the system picks and starts the thread.
  explicit CStandardPeer(const TSTANDARD_PEER_CONFIG& config);
  ~CStandardPeer();  // stops the thread (joins it) and closes the socket
  CStandardPeer(const CStandardPeer&) = delete;
  CStandardPeer& operator=(const CStandardPeer&) = delete;

  uint16_t Port() const { return LocalPort; }

  // Client: invites the host on 127.0.0.1:port, repeating every 1 s until
  // any reply (Pending stops the repeats).
  void Invite(uint16_t port);
  // Queues one UMP (n words); sent in UMP Data once the session is up.
  void SendUMP(const uint32_t* words, int n);
  // Sends bytes as they are to port (0: the partner).
  void SendRaw(const TBytes& bytes, uint16_t port = 0);
  // Sends BYE with reason to the partner (once) and closes the session.
  void Bye(uint8_t reason);

  // Observations (copies taken under the lock).
  int State() const;
  uint16_t PartnerPort() const;
  std::string PartnerName() const;
  std::string PartnerProductId() const;
  std::vector<std::vector<uint32_t>> Received() const;  // UMPs in delivery order
  size_t ReceivedCount() const;
  std::vector<TPEER_DATAGRAM> Datagrams() const;  // every datagram received
  void ClearDatagrams();
  TSTANDARD_PEER_COUNTS Counts() const;
  bool SendQueueEmpty() const;  // all queued UMPs went out
  // Polls done() under the peer's lock every millisecond (done may call the
  // accessors above); false after timeoutMs.
  bool WaitFor(const std::function<bool()>& done, int timeoutMs = 5000) const;

 private:
  struct TCOMMAND {
    uint16_t Seq;
    uint8_t Count;  // words
    uint32_t Words[64];
  };
  struct TSLOT {
    bool Valid;
    TCOMMAND Command;
  };

  void Run();
  void HandleDatagram(const uint8_t* data, size_t length, uint16_t from, double now);
  void HandleCommand(uint8_t code, uint8_t length, uint8_t csd1, uint8_t csd2, uint32_t header,
                     const uint8_t* payload, uint16_t from, double now);
  void HandleUMPData(uint16_t seq, uint8_t length, const uint8_t* payload, double now);
  void Deliver(const TCOMMAND& command);
  void ClearReceiveState();
  void Timers(double now);
  void SendQueued();
  void SendDataCommand(const uint32_t* words, int count);
  void SendInvitation();
  void SendInvitationReply(uint8_t code, uint8_t state = 0);
  // Host: the digest of an Invitation with (User) Authentication; true when
  // it matches. *userFound: false for an unknown user name.
  bool CheckDigest(uint8_t code, uint8_t length, const uint8_t* payload, bool* userFound) const;
  // Client: the answer to an ask for authentication.
  void SendDigest(uint8_t code, const uint8_t* nonce);
  void SendNak(uint8_t reason, uint32_t header, uint16_t to);
  void SendSimple(uint8_t code, uint8_t csd1, uint16_t to);
  void SendWithWord(uint8_t code, uint8_t csd1, uint8_t csd2, uint32_t word, uint16_t to);
  void SendBuffer(const uint8_t* data, size_t length, uint16_t to);
  const TCOMMAND* FindSent(uint16_t seq) const;

  TSTANDARD_PEER_CONFIG Config;
  int Socket;
  uint16_t LocalPort;
  std::thread Thread;
  std::atomic<bool> Stopping;
  mutable std::recursive_mutex Lock;

  // Everything below is guarded by Lock.
  int SessionState;
  uint16_t Partner;
  std::string PartnerEndpointName, PartnerProduct;
  uint8_t Nonce[16];  // host: the last nonce sent
  double LastRxMs, NextInviteMs, AcceptAtMs;
  // Sending.
  std::deque<std::vector<uint32_t>> Queue;
  uint16_t SendSeq;
  std::vector<TCOMMAND> History;  // ring of HistorySize
  int HistoryNext, HistoryCount;
  int FlushLeft;
  double NextFlushMs;
  // Receiving.
  bool HaveSeq;
  uint16_t LastSeq;
  std::vector<TSLOT> Reorder;  // kPeerReorderSize, indexed by seq
  int Held;
  double GapSinceMs, NextRequestMs;
  int RequestTries;
  double ResetWaitUntilMs;  // UMP Data ignored until the Session Reset Reply (or this time)
  // Liveness.
  uint32_t PingId;
  int PingsUnanswered;
  double NextPingMs;
  // Observations.
  std::vector<std::vector<uint32_t>> Umps;
  std::vector<TPEER_DATAGRAM> Log;
  TSTANDARD_PEER_COUNTS Stats;
};

// One direction's loss. A datagram that is neither in a lost run nor the
// one right after a run starts a new run with probability q; the run length
// is uniform in 1..MaxRun (mean m = (MaxRun + 1) / 2), so one run in MaxRun
// is exactly MaxRun long. The datagram after a run always passes, so no more
// than MaxRun are ever lost in a row. A cycle is then m lost, one passed and
// (1 - q) / q passed on average; q = p / (m (1 - p)) makes the long-run
// share lost equal to p (0.05 -> q = 0.0096, 0.20 -> q = 0.045 for MaxRun 10).
struct TLOSS_MODEL {
  double Rate = 0;  // p, average share of datagrams lost
  int MaxRun = 10;
  uint32_t Seed = 1;
};

struct TRELAY_CONFIG {
  uint16_t PortA = 0;   // side A sends to 127.0.0.1:PortA (e.g. the handler)
  uint16_t PortB = 0;   // side B sends to 127.0.0.1:PortB; 0: to whoever sent to it first
  TLOSS_MODEL LossToA;  // datagrams arriving at side B, forwarded towards PortA
  TLOSS_MODEL LossToB;  // datagrams arriving at side A, forwarded towards side B's peer
  // Datagrams holding no UMP Data command (invitations, retransmit requests,
  // resets, pings, BYE, NAK) pass untouched and do not advance the model.
  bool OnlyUMPData = false;
  // Nothing is dropped until this returns true once (called on the relay
  // thread without the relay's lock); empty: drop from the start.
  std::function<bool()> DropWhen;
  // Nothing more is dropped towards A once this returns true (called like
  // DropWhen); empty: never. For a sender whose last datagrams a run could
  // otherwise hide for good.
  std::function<bool()> StopToAWhen;
};

struct TRELAY_COUNTS {
  int Forwarded[2] = {0, 0};  // index 0: towards A, 1: towards B
  int Dropped[2] = {0, 0};
  int LongestRun[2] = {0, 0};  // most consecutive datagrams dropped
};

class CLossyRelay {
 public:
  enum { ToA = 0, ToB = 1 };
  // Binds two sockets on 127.0.0.1 and starts the thread.
  explicit CLossyRelay(const TRELAY_CONFIG& config);
  ~CLossyRelay();  // stops and joins the thread
  CLossyRelay(const CLossyRelay&) = delete;
  CLossyRelay& operator=(const CLossyRelay&) = delete;

  // The port PortA's owner sees as its partner.
  uint16_t PortA() const { return SideA.Port(); }
  // The port the other side sends to.
  uint16_t PortB() const { return SideB.Port(); }
  TRELAY_COUNTS Counts() const;  // any thread, does not block

 private:
  struct TDIRECTION {
    std::mt19937 Random;
    double Start;
    int MaxRun;
    int RunLeft;
    bool PassNext;
    int Current;
  };
  void Run();
  void Forward(int direction, const TBytes& data);

  TRELAY_CONFIG Config;
  CUdpPeer SideA, SideB;
  std::thread Thread;
  std::atomic<bool> Stopping;
  bool Dropping;            // relay thread only
  bool StoppedToA = false;  // relay thread only
  mutable std::mutex Lock;
  uint16_t PeerB;  // guarded by Lock from here on
  TDIRECTION Direction[2];
  TRELAY_COUNTS Stats;
};

#endif
