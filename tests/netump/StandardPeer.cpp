// SPDX-License-Identifier: MIT
#include "tests/netump/StandardPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>

#include "netump/NetUMPAuth.h"

namespace {

// Bytes, the "MIDI" signature included. Five commands of 64 words take 4 + 5 * 260 = 1304 bytes
// and fit; a sixth would make 1564.
const size_t kMaxDatagram = 1400;
const int kRequestWaitMs = 30;      // gap age before the first Retransmit Request
const int kRequestRepeatMs = 100;   // between Retransmit Requests
const int kImmediateGap = 8;        // a larger gap is requested at once
const int kResetReplyWaitMs = 500;  // UMP Data ignored this long after our Session Reset
const int kPingRepeatMs = 100;
// With no answer, pings go out at 0, 100 and 200 ms, and the BYE follows at 300 ms.
const int kPingTries = 3;
const int kFlushIntervalMs = 100;
const int kInviteIntervalMs = 1000;

uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The top four bits of the first word give the size of the whole UMP: 0x20903C64 has 2 there, so
// one word. No entry is 0, so loops that advance by this value always end.
int UMPWords(uint32_t word0) {
  static const int kSize[16] = {1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};
  return kSize[word0 >> 28];
}

// Appends text zero-padded to a word boundary (padding only); returns words.
int PutString(uint8_t* out, const std::string& text) {
  // Rounds up to whole words: 5 characters take 2 words, 4 take 1 with no NUL after them, and an
  // empty text takes none.
  size_t words = (text.size() + 3) / 4;
  memset(out, 0, words * 4);
  std::copy(text.begin(), text.end(), out);
  return int(words);
}

// Text of a zero-padded field, cut at the first NUL.
std::string GetString(const uint8_t* p, size_t length) {
  // A text that fills its field has no NUL, so the length must bound the search as well.
  size_t n = 0;
  while (n < length && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Outgoing datagram under construction.
struct TOUT {
  uint8_t Data[kMaxDatagram];
  // Bytes used so far, the signature included. 4 therefore means that no command has been added,
  // and setting it back to 4 starts a new datagram in the same buffer.
  size_t Length = 4;
  TOUT() { memcpy(Data, "MIDI", 4); }
  // The extra 4 bytes are the command's own header. A command of 64 words fits up to Length 1140,
  // as 1140 + 4 + 256 = 1400.
  bool Fits(size_t words) const { return Length + 4 + words * 4 <= kMaxDatagram; }
  // length counts payload words, not bytes. Callers that learn it only after writing the payload
  // keep a pointer to the header and fill it in later.
  void Header(uint8_t code, uint8_t length, uint8_t csd1, uint8_t csd2) {
    Data[Length] = code;
    Data[Length + 1] = length;
    Data[Length + 2] = csd1;
    Data[Length + 3] = csd2;
    Length += 4;
  }
  void Word(uint32_t w) {
    Put32(Data + Length, w);
    Length += 4;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// CStandardPeer

CStandardPeer::CStandardPeer(const TSTANDARD_PEER_CONFIG& config)
    : Config(config),
      Stopping(false),
      SessionState(kPeerNone),
      Partner(0),
      LastRxMs(0),
      NextInviteMs(0),
      AcceptAtMs(-1),
      SendSeq(config.FirstSeq),
      HistoryNext(0),
      HistoryCount(0),
      FlushLeft(0),
      NextFlushMs(0),
      HaveSeq(false),
      LastSeq(0),
      Held(0),
      GapSinceMs(-1),
      NextRequestMs(0),
      RequestTries(0),
      ResetWaitUntilMs(-1),
      PingId(0x50000000),
      PingsUnanswered(0),
      NextPingMs(0) {
  memcpy(Nonce, "0123456789ABCDEF", 16);
  // At least 1, because the size is the modulus of the history ring and SendDataCommand writes a
  // slot even when nothing is ever repeated.
  Config.HistorySize = std::max(1, std::min(Config.HistorySize, kPeerMaxHistory));
  Config.FecCount = std::max(0, Config.FecCount);
  History.resize(size_t(Config.HistorySize));
  Reorder.resize(kPeerReorderSize);
  for (TSLOT& s : Reorder) s.Valid = false;
  Socket = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  // The port stays 0 from the memset, so the system picks one; getsockname below reads it back for
  // LocalPort.
  a.sin_addr.s_addr = htonl(Config.BindIP);
  if (Socket < 0 || bind(Socket, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    throw std::runtime_error("CStandardPeer: bind failed");
  socklen_t len = sizeof(a);
  getsockname(Socket, reinterpret_cast<sockaddr*>(&a), &len);
  LocalPort = ntohs(a.sin_port);
  // Started last: Run uses the socket, the history and the reorder slots as soon as it begins.
  Thread = std::thread(&CStandardPeer::Run, this);
}

CStandardPeer::~CStandardPeer() {
  // Run sees the flag within about 1 ms, the timeout of its poll. The join comes before close
  // because the thread still uses the socket until then. UMPs left in the queue are not sent, and
  // no BYE goes out.
  Stopping = true;
  Thread.join();
  close(Socket);
}

void CStandardPeer::Invite(uint16_t port) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  // Set before SendInvitation, which sends to Partner. Until the state leaves kPeerInviting,
  // Timers repeats the Invitation every kInviteIntervalMs.
  Partner = port;
  SessionState = kPeerInviting;
  SendInvitation();
  NextInviteMs = NowMs() + kInviteIntervalMs;
}

// Only queues; the thread sends on its next pass with an established session. UMPs queued earlier
// wait for one.
void CStandardPeer::SendUMP(const uint32_t* words, int n) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  Queue.emplace_back(words, words + n);
}

// Sends at once from the calling thread, past the queue, the numbering and the history. Port 0
// means the current partner; with no partner either, nothing is sent.
void CStandardPeer::SendRaw(const TBytes& bytes, uint16_t port) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  SendBuffer(bytes.data(), bytes.size(), port ? port : Partner);
}

void CStandardPeer::Bye(uint8_t reason) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  SendSimple(0xF0, reason, Partner);
  // Closes without waiting for the BYE Reply. Partner is kept, so the reply is still recognised
  // and counted when it comes.
  SessionState = kPeerClosed;
}

int CStandardPeer::State() const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return SessionState;
}

uint16_t CStandardPeer::PartnerPort() const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return Partner;
}

std::string CStandardPeer::PartnerName() const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return PartnerEndpointName;
}

std::string CStandardPeer::PartnerProductId() const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return PartnerProduct;
}

// Returns a copy taken under the lock, since the thread goes on appending while the test reads.
std::vector<std::vector<uint32_t>> CStandardPeer::Received() const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return Umps;
}

size_t CStandardPeer::ReceivedCount() const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return Umps.size();
}

std::vector<TPEER_DATAGRAM> CStandardPeer::Datagrams() const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return Log;
}

void CStandardPeer::ClearDatagrams() {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  Log.clear();
}

TSTANDARD_PEER_COUNTS CStandardPeer::Counts() const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return Stats;
}

bool CStandardPeer::SendQueueEmpty() const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return Queue.empty();
}

// done runs with the lock held, which is recursive, so it may call State, Counts and the other
// getters. The lock is released before each sleep to let the thread make progress. done is tested
// at least once, even with a timeout of 0.
bool CStandardPeer::WaitFor(const std::function<bool()>& done, int timeoutMs) const {
  double end = NowMs() + timeoutMs;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> guard(Lock);
      if (done()) return true;
    }
    if (NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void CStandardPeer::Run() {
  uint8_t buffer[65536];
  while (!Stopping) {
    pollfd p = {Socket, POLLIN, 0};
    // Polls outside the lock so that test threads can get in. The 1 ms limit also sets how finely
    // Timers runs when nothing arrives.
    poll(&p, 1, 1);
    std::lock_guard<std::recursive_mutex> guard(Lock);
    double now = NowMs();
    // Takes in everything waiting before the timers run, so a gap that a datagram in this batch
    // fills causes no Retransmit Request. An empty datagram gives n = 0 and goes on to be counted
    // as dropped; only a negative result ends the loop.
    for (;;) {
      sockaddr_in a;
      socklen_t len = sizeof(a);
      ssize_t n = recvfrom(Socket, buffer, sizeof(buffer), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&a), &len);
      if (n < 0) break;
      HandleDatagram(buffer, size_t(n), ntohs(a.sin_port), now);
    }
    Timers(now);
    SendQueued();
  }
}

void CStandardPeer::HandleDatagram(const uint8_t* data, size_t length, uint16_t from, double now) {
  // Logged before any check, so the log also holds malformed datagrams.
  Log.push_back(TPEER_DATAGRAM{from, TBytes(data, data + length)});
  if (length < 4 || length % 4 != 0 || memcmp(data, "MIDI", 4) != 0) {
    ++Stats.DatagramsDropped;
    return;
  }
  if (from == Partner) LastRxMs = now;
  size_t pos = 4;
  while (pos + 4 <= length) {
    const uint8_t* h = data + pos;
    uint32_t header = Get32(h);
    // The second header byte is the payload length in words. In a 12-byte datagram, a first
    // command claiming 2 words would end at 4 + 4 + 8 = 16: it gets a NAK and the rest is skipped,
    // while commands before it have already taken effect.
    size_t end = pos + 4 + size_t(h[1]) * 4;
    if (end > length) {
      SendNak(0x03, header, from);
      break;
    }
    HandleCommand(h[0], h[1], h[2], h[3], header, h + 4, from, now);
    pos = end;
  }
}

void CStandardPeer::HandleCommand(uint8_t code, uint8_t length, uint8_t csd1, uint8_t csd2,
                                  uint32_t header, const uint8_t* payload, uint16_t from,
                                  double now) {
  // A partner is known by its port alone; 0 means there is none yet.
  bool fromPartner = from == Partner && Partner != 0;
  bool inSession = fromPartner && SessionState == kPeerEstablished;
  switch (code) {
    case 0x01:    // Invitation
    case 0x02:    // Invitation with Authentication
    case 0x03: {  // Invitation with User Authentication
      if (!Config.Host) {
        SendNak(0x02, header, from);
        return;
      }
      ++Stats.InvitationsReceived;
      if (code == 0x01) {
        // csd1 is the name's length in words and the product id takes the rest: length 5 with csd1
        // 3 gives 12 bytes of name and 8 of id. A larger csd1 would make the id's length negative.
        if (csd1 > length) {
          SendNak(0x03, header, from);
          return;
        }
      } else if (length < 8) {
        // The digest alone fills 8 words, which CheckDigest reads.
        SendNak(0x03, header, from);
        return;
      }
      // A second port is turned away while a session is open or being set up, and that session
      // goes on undisturbed. The partner itself may invite again at any time.
      bool busy = Partner != 0 && from != Partner && SessionState != kPeerNone &&
                  SessionState != kPeerClosed;
      if (busy) {
        SendSimple(0xF0, 0x40, from);
        return;
      }
      if (code == 0x01) {
        PartnerEndpointName = GetString(payload, size_t(csd1) * 4);
        PartnerProduct = GetString(payload + size_t(csd1) * 4, size_t(length - csd1) * 4);
      }
      // Must precede the answers below, as SendInvitationReply sends to Partner.
      Partner = from;
      LastRxMs = now;
      if (code != 0x01) {
        bool userFound = true;
        // A digest makes sense only after this host has sent its nonce. The established state is
        // let through too, so that a repeated digest is answered again when the first Accepted was
        // lost.
        if (SessionState != kPeerAuthRequired && SessionState != kPeerEstablished) {
          SendSimple(0xF0, 0x41, from);
        } else if (!Config.Secret.empty() && !CheckDigest(code, length, payload, &userFound)) {
          if (Config.AskAgain) {
            // Asks again with a new nonce, so the next digest must be computed afresh. The last
            // byte tells a wrong digest (0x01) from an unknown user (0x02).
            SendInvitationReply(Config.User.empty() ? 0x12 : 0x13, userFound ? 0x01 : 0x02);
          } else {
            SendSimple(0xF0, userFound ? 0x43 : 0x44, from);
            SessionState = kPeerClosed;
          }
        } else if (!Config.AcceptAuth) {
          SendSimple(0xF0, 0x43, from);
          SessionState = kPeerClosed;
        } else {
          // Receive state and history were already cleared when the plain Invitation led to the
          // authentication request.
          SendInvitationReply(0x10);
          SessionState = kPeerEstablished;
        }
        return;
      }
      // The partner repeats its Invitation because it missed the Accepted. Only the answer is
      // repeated; clearing the state here would lose the numbering of a running session.
      if (SessionState == kPeerEstablished) {
        SendInvitationReply(0x10);
        return;
      }
      ClearReceiveState();
      HistoryCount = 0;  // a new session: no copies of the last one
      switch (Config.InviteAnswer) {
        case kAnswerPending:
          SendInvitationReply(0x11);
          // Only the first Invitation sets the time. With a delay of 300 ms and Invitations at 0
          // and 100 ms, the session is accepted at 300, not 400.
          if (SessionState != kPeerPending) AcceptAtMs = now + Config.PendingDelayMs;
          SessionState = kPeerPending;
          break;
        case kAnswerAuthRequired:
          SendInvitationReply(Config.User.empty() ? 0x12 : 0x13);
          SessionState = kPeerAuthRequired;
          break;
        case kAnswerRefuse:
          SendSimple(0xF0, 0x40, from);
          SessionState = kPeerClosed;
          break;
        default:
          SendInvitationReply(0x10);
          SessionState = kPeerEstablished;
          break;
      }
      return;
    }
    case 0x10:    // Accepted
    case 0x11:    // Pending
    case 0x12:    // Authentication Required
    case 0x13: {  // User Authentication Required
      if (Config.Host || !fromPartner) {
        SendNak(0x02, header, from);
        return;
      }
      // Both authentication requests carry the 4-word nonce before the names. With length 9 and
      // csd1 3, words 0 to 3 are the nonce, 4 to 6 the name, 7 and 8 the product id.
      size_t skip = code >= 0x12 ? 4 : 0;
      if (skip + csd1 > length) {
        SendNak(0x03, header, from);
        return;
      }
      const uint8_t* name = payload + skip * 4;
      PartnerEndpointName = GetString(name, size_t(csd1) * 4);
      PartnerProduct = GetString(name + size_t(csd1) * 4, size_t(length - skip - csd1) * 4);
      // In other states the reply comes too late: an Accepted that arrives after Bye must not
      // reopen the session.
      if (SessionState != kPeerInviting && SessionState != kPeerPending &&
          SessionState != kPeerEstablished)
        return;
      if (code == 0x10) {
        // A repeated Invitation can bring a second Accepted. In a running session it must not
        // disturb the numbering or the history.
        if (SessionState != kPeerEstablished) {
          ClearReceiveState();
          HistoryCount = 0;
        }
        SessionState = kPeerEstablished;
      } else if (code == 0x11) {
        // Leaving kPeerInviting also stops the repeated Invitations in Timers.
        SessionState = kPeerPending;
      } else if (!Config.Secret.empty() && SessionState != kPeerEstablished) {
        // The state stays as it was. A peer still inviting therefore keeps repeating its plain
        // Invitation, which makes the host ask again if the digest was lost.
        SendDigest(code, payload);  // then waits for the host's decision
      } else {
        SessionState = kPeerAuthRequired;
      }
      return;
    }
    case 0x20:  // Ping: answered at any time
      if (length != 1) {
        SendNak(0x03, header, from);
        return;
      }
      ++Stats.PingsReceived;
      SendWithWord(0x21, 0, 0, Get32(payload), from);
      return;
    case 0x21:  // Ping Reply
      if (length != 1) {
        SendNak(0x03, header, from);
        return;
      }
      // Only the newest ping's number counts. A late reply to an earlier one is ignored here,
      // though it has already refreshed LastRxMs.
      if (fromPartner && PingsUnanswered > 0 && Get32(payload) == PingId) {
        ++Stats.PingsAnswered;
        PingsUnanswered = 0;
      }
      return;
    case 0x80: {  // Retransmit Request
      if (!inSession) {
        SendSimple(0xF0, 0x05, from);
        return;
      }
      if (length < 1) {
        SendNak(0x03, header, from);
        return;
      }
      ++Stats.RetransmitRequestsReceived;
      uint16_t first = uint16_t((csd1 << 8) | csd2);
      int count = (payload[0] << 8) | payload[1];
      // 0 asks for everything up to the newest. The 16-bit subtraction handles the wrap: with
      // SendSeq 1 and first 65535 the count is 2.
      if (count == 0) count = int(uint16_t(SendSeq - first));
      // The first number decides: once it has left the history, or was never sent, the whole
      // request gets a Retransmit Error with that number in the upper half of the word.
      if (FindSent(first) == nullptr || count <= 0) {
        SendWithWord(0x81, 0x01, 0, uint32_t(first) << 16, from);
        return;
      }
      TOUT out;
      for (int i = 0; i < count; ++i) {
        const TCOMMAND* c = FindSent(uint16_t(first + i));
        // The request reaches past the newest command; what was found is still sent.
        if (c == nullptr) break;
        // Sends the full datagram and starts the next in the same buffer. Any single command fits
        // an empty one, so nothing is skipped.
        if (!out.Fits(c->Count)) {
          SendBuffer(out.Data, out.Length, from);
          out.Length = 4;
        }
        // Repeats keep their original numbers, by which the receiver places them in its gap.
        out.Header(0xFF, c->Count, uint8_t(c->Seq >> 8), uint8_t(c->Seq));
        for (int w = 0; w < c->Count; ++w) out.Word(c->Words[w]);
      }
      if (out.Length > 4) SendBuffer(out.Data, out.Length, from);
      return;
    }
    case 0x81:  // Retransmit Error
      if (fromPartner) ++Stats.RetransmitErrorsReceived;
      return;
    case 0x82:  // Session Reset
      if (!inSession) {
        SendSimple(0xF0, 0x05, from);
        return;
      }
      ++Stats.SessionResetsReceived;
      ClearReceiveState();
      HistoryCount = 0;  // no FEC copies or retransmissions from before the reset
      SendSimple(0x83, 0, from);
      return;
    case 0x83:  // Session Reset Reply
      if (fromPartner) {
        ++Stats.SessionResetRepliesReceived;
        // The partner has seen the reset, so data counts again from here, without waiting for the
        // rest of kResetReplyWaitMs.
        ResetWaitUntilMs = -1;
      }
      return;
    case 0x7F:  // NAK as some implementations send it
    case 0x8F:  // NAK
      ++Stats.NaksReceived;
      Stats.LastNakReason = csd1;
      // A NAK carries the header of the command it refuses; 0 stands for a NAK without one.
      Stats.LastNakHeader = length >= 1 ? Get32(payload) : 0;
      return;
    case 0xF0:  // BYE
      ++Stats.ByesReceived;
      Stats.LastByeReason = csd1;
      // Answered whoever sent it, but only the partner's BYE closes the session.
      SendSimple(0xF1, 0, from);
      if (fromPartner) SessionState = kPeerClosed;
      return;
    case 0xF1:  // BYE Reply
      if (fromPartner) ++Stats.ByeRepliesReceived;
      return;
    case 0xFF:  // UMP Data
      ++Stats.UMPDataReceived;
      if (!inSession) {
        SendSimple(0xF0, 0x05, from);
        return;
      }
      {
        // Whole UMPs only.
        int w = 0;
        while (w < length) w += UMPWords(Get32(payload + size_t(w) * 4));
        if (w != length || length > 64) {
          SendNak(0x03, header, from);
          return;
        }
      }
      HandleUMPData(uint16_t((csd1 << 8) | csd2), length, payload, now);
      return;
    default:
      SendNak(0x01, header, from);
      return;
  }
}

// Puts commands in order. The next number is delivered at once, older ones are dropped as repeats,
// and later ones wait in Reorder until the gap before them is filled by an error-correction copy
// or a retransmission. Without RequestRetransmit nothing waits: a gap is taken as lost and
// skipped.
void CStandardPeer::HandleUMPData(uint16_t seq, uint8_t length, const uint8_t* payload,
                                  double now) {
  if (ResetWaitUntilMs >= 0) {
    if (now < ResetWaitUntilMs) return;  // sent before the partner saw our reset
    ResetWaitUntilMs = -1;
  }
  TCOMMAND c;
  c.Seq = seq;
  c.Count = length;
  for (int w = 0; w < length; ++w) c.Words[w] = Get32(payload + size_t(w) * 4);
  if (!HaveSeq) {  // first after establishment or reset: any number is the base
    HaveSeq = true;
    LastSeq = seq;
    Deliver(c);
    return;
  }
  // The signed 16-bit difference keeps the order across the wrap: LastSeq 65534 and seq 1 give 3,
  // while LastSeq 5 and seq 3 give -2, a repeat.
  int d = int16_t(uint16_t(seq - LastSeq));
  if (d <= 0) return;  // had it already
  if (d > 1 && Config.RequestRetransmit) {
    // Keeps the held numbers within one turn of the buffer, so no two of them share a slot. The
    // mask below works as a modulo only for a power of two.
    if (d >= kPeerReorderSize) return;  // beyond the reorder buffer
    TSLOT& s = Reorder[seq & (kPeerReorderSize - 1)];
    // A second copy of a held command must not raise Held, which equals the number of valid slots.
    if (!s.Valid) {
      s.Valid = true;
      s.Command = c;
      ++Held;
    }
    // The gap's age runs from the first command held behind it; later ones do not restart it.
    if (GapSinceMs < 0) GapSinceMs = now;
    return;
  }
  // Next in order, or a gap accepted as lost.
  LastSeq = seq;
  Deliver(c);
  // Delivers what was waiting behind the command just taken: with 6 and 7 held, the arrival of 5
  // delivers 5, 6 and 7.
  for (;;) {
    uint16_t next = uint16_t(LastSeq + 1);
    TSLOT& s = Reorder[next & (kPeerReorderSize - 1)];
    if (!s.Valid || s.Command.Seq != next) break;
    s.Valid = false;
    --Held;
    LastSeq = next;
    Deliver(s.Command);
  }
  // Progress gives the next gap its full number of tries, so RetransmitTries limits only requests
  // in a row that brought nothing.
  RequestTries = 0;
  NextRequestMs = 0;
  // A retransmission that fills one gap shows the partner answering: what
  // is still missing behind it is asked for at once, not after the wait for
  // reordered datagrams.
  GapSinceMs = Held > 0 ? now - kRequestWaitMs : -1;
}

// Splits a command into one entry per UMP. HandleCommand has checked that the UMPs fill the
// command exactly, so no read passes Count. An empty command adds no entry.
void CStandardPeer::Deliver(const TCOMMAND& command) {
  int w = 0;
  while (w < command.Count) {
    int n = UMPWords(command.Words[w]);
    Umps.emplace_back(command.Words + w, command.Words + w + n);
    w += n;
  }
}

// Forgets the partner's numbering, so the next UMP Data sets a new base. It also ends a reset
// wait, so a caller that wants one must set ResetWaitUntilMs afterwards. The send history is left
// alone: callers that must drop it set HistoryCount to 0 themselves.
void CStandardPeer::ClearReceiveState() {
  HaveSeq = false;
  for (TSLOT& s : Reorder) s.Valid = false;
  Held = 0;
  GapSinceMs = -1;
  RequestTries = 0;
  NextRequestMs = 0;
  ResetWaitUntilMs = -1;
  PingsUnanswered = 0;
}

void CStandardPeer::Timers(double now) {
  if (SessionState == kPeerInviting && !Config.Host && now >= NextInviteMs) {
    SendInvitation();
    NextInviteMs = now + kInviteIntervalMs;
  }
  // An initiator can be pending too, waiting for the other side's decision; only a host may
  // accept.
  if (SessionState == kPeerPending && Config.Host && AcceptAtMs >= 0 && now >= AcceptAtMs) {
    AcceptAtMs = -1;
    SendInvitationReply(0x10);
    SessionState = kPeerEstablished;
  }
  if (SessionState != kPeerEstablished) return;

  // Gap: Retransmit Requests, then Session Reset.
  if (Held > 0 && now >= NextRequestMs) {
    uint16_t wanted = uint16_t(LastSeq + 1);
    int missing = 1;
    // Counts the numbers missing before the first held command. With LastSeq 10 and 14 held,
    // wanted is 11, slots 12 and 13 are empty, and missing ends at 3.
    while (missing < kPeerReorderSize &&
           !Reorder[uint16_t(wanted + missing) & (kPeerReorderSize - 1)].Valid)
      ++missing;
    bool due = now - GapSinceMs >= kRequestWaitMs || (RequestTries == 0 && missing > kImmediateGap);
    // With 3 tries and a small gap opened at 0 ms, requests go out at 30, 130 and 230 ms, and the
    // Session Reset at 330.
    if (due && RequestTries >= Config.RetransmitTries) {
      TOUT out;
      out.Header(0x82, 0, 0, 0);
      SendBuffer(out.Data, out.Length, Partner);
      ++Stats.SessionResetsSent;
      ClearReceiveState();
      // After ClearReceiveState, which would erase it.
      ResetWaitUntilMs = now + kResetReplyWaitMs;
    } else if (due) {
      TOUT out;
      out.Header(0x80, 1, uint8_t(wanted >> 8), uint8_t(wanted));
      // The count sits in the upper half of the word: 3 missing commands give 0x00030000.
      out.Word(uint32_t(missing) << 16);
      SendBuffer(out.Data, out.Length, Partner);
      ++Stats.RetransmitRequestsSent;
      ++RequestTries;
      NextRequestMs = now + kRequestRepeatMs;
    }
  }

  // Zero-length flushes after the last data.
  if (FlushLeft > 0 && now >= NextFlushMs) {
    // A flush takes a sequence number and carries copies like any command, so a lost last command
    // either arrives with it or shows up as a gap.
    SendDataCommand(nullptr, 0);
    --FlushLeft;
    NextFlushMs = now + kFlushIntervalMs;
  }

  // Liveness.
  if (Config.PingAfterMs > 0 && now - LastRxMs >= Config.PingAfterMs && now >= NextPingMs) {
    if (PingsUnanswered >= kPingTries) {
      SendSimple(0xF0, 0x04, Partner);
      SessionState = kPeerClosed;
      return;
    }
    ++PingId;
    SendWithWord(0x20, 0, 0, PingId, Partner);
    ++Stats.PingsSent;
    ++PingsUnanswered;
    NextPingMs = now + kPingRepeatMs;
  }
}

void CStandardPeer::SendQueued() {
  if (SessionState != kPeerEstablished || Queue.empty()) return;
  int k = Config.FecCount;
  // Packed commands are kept small enough for K copies in one datagram.
  int maxWords = 64;
  if (Config.PackUMPs)
    maxWords = std::max(4, std::min(64, int((kMaxDatagram - 4) / (k + 1) - 4) / 4));
  uint32_t words[64];
  while (!Queue.empty()) {
    int n = 0;
    do {
      const std::vector<uint32_t>& u = Queue.front();
      // Queue entries are not split to fill a command. The first is taken whatever its size, so
      // the loop always moves on.
      if (n > 0 && n + int(u.size()) > maxWords) break;
      int take = std::min(int(u.size()), 64 - n);
      std::copy(u.begin(), u.begin() + take, words + n);
      n += take;
      // Only after the copy, since u refers to the entry removed here.
      Queue.pop_front();
    } while (Config.PackUMPs && !Queue.empty());
    SendDataCommand(words, n);
  }
  if (Config.SendFlushes) {
    // One flush more than there are copies. With FecCount 2 and a history of at least 3, the first
    // two flushes still repeat the last data command and the third does not. New data starts the
    // count and the interval over.
    FlushLeft = k + 1;
    NextFlushMs = NowMs() + kFlushIntervalMs;
  }
}

// Stores the command in the history first and then builds the datagram from there, so the new
// command, its copies and later retransmissions are all found through FindSent.
void CStandardPeer::SendDataCommand(const uint32_t* words, int count) {
  TCOMMAND& c = History[size_t(HistoryNext)];
  c.Seq = SendSeq++;
  c.Count = uint8_t(count);
  for (int w = 0; w < count; ++w) c.Words[w] = words[w];
  HistoryNext = (HistoryNext + 1) % Config.HistorySize;
  HistoryCount = std::min(HistoryCount + 1, Config.HistorySize);

  // FEC copies oldest first, as many of the previous K as fit.
  int copies = std::min(Config.FecCount, HistoryCount - 1);
  // What the signature, the new header and its payload leave over. A 64-word command leaves 1136
  // bytes: four copies of the same size (1040) fit, five (1300) do not, so the loop drops the
  // oldest copy until they do.
  size_t room = kMaxDatagram - 4 - 4 - size_t(count) * 4;
  for (;;) {
    size_t need = 0;
    for (int i = 1; i <= copies; ++i) need += 4 + size_t(FindSent(uint16_t(c.Seq - i))->Count) * 4;
    if (need <= room) break;
    --copies;
  }
  TOUT out;
  // Counts down to 0, which is the new command: the receiver meets a lost command's copy before
  // the newer one and needs no reordering.
  for (int i = copies; i >= 0; --i) {
    const TCOMMAND* p = FindSent(uint16_t(c.Seq - i));
    out.Header(0xFF, p->Count, uint8_t(p->Seq >> 8), uint8_t(p->Seq));
    for (int w = 0; w < p->Count; ++w) out.Word(p->Words[w]);
  }
  SendBuffer(out.Data, out.Length, Partner);
}

const CStandardPeer::TCOMMAND* CStandardPeer::FindSent(uint16_t seq) const {
  // Counted back from the newest in 16 bits: with SendSeq 2, number 65535 has age 2. A number not
  // sent yet wraps to a huge age and is refused like one that has left the history.
  uint16_t age = uint16_t(uint16_t(SendSeq - 1) - seq);  // 0: the newest
  if (HistoryCount == 0 || age >= HistoryCount) return nullptr;
  // HistoryNext is the slot written next, so the newest is one before it. The added multiple keeps
  // the left side of % from going negative: size 8, HistoryNext 1 and age 3 give 13 % 8 = 5.
  int i = (HistoryNext - 1 - age + 2 * Config.HistorySize) % Config.HistorySize;
  return &History[size_t(i)];
}

void CStandardPeer::SendInvitation() {
  TOUT out;
  // Kept because the lengths in the header are known only once both strings have been written.
  uint8_t* header = out.Data + out.Length;
  // Capabilities: the method its credentials allow.
  out.Header(0x01, 0, 0, Config.Secret.empty() ? 0 : Config.User.empty() ? 0x01 : 0x02);
  int name = PutString(out.Data + out.Length, Config.EndpointName);
  out.Length += size_t(name) * 4;
  int id = PutString(out.Data + out.Length, Config.ProductInstanceId);
  out.Length += size_t(id) * 4;
  header[1] = uint8_t(name + id);
  header[2] = uint8_t(name);
  SendBuffer(out.Data, out.Length, Partner);
  ++Stats.InvitationsSent;
}

void CStandardPeer::SendInvitationReply(uint8_t code, uint8_t state) {
  TOUT out;
  uint8_t* header = out.Data + out.Length;
  out.Header(code, 0, 0, state);
  int nonce = 0;
  if (code == 0x12 || code == 0x13) {
    // A fresh random nonce for each ask, when a secret is checked.
    static std::random_device random;
    // Without a secret the nonce stays this fixed text, so the datagram is the same on each run.
    // It is kept in Nonce because CheckDigest hashes it when the answer comes.
    memcpy(Nonce, "0123456789ABCDEF", 16);
    if (!Config.Secret.empty())
      for (uint8_t& b : Nonce) b = uint8_t(random());
    memcpy(out.Data + out.Length, Nonce, 16);
    out.Length += 16;
    nonce = 4;
  }
  int name = PutString(out.Data + out.Length, Config.EndpointName);
  out.Length += size_t(name) * 4;
  int id = PutString(out.Data + out.Length, Config.ProductInstanceId);
  out.Length += size_t(id) * 4;
  // The nonce counts in the total length but not in the name length, matching how the receiving
  // side skips it.
  header[1] = uint8_t(nonce + name + id);
  header[2] = uint8_t(name);
  SendBuffer(out.Data, out.Length, Partner);
}

// SHA-256 over the nonce, the user name (0x13), the secret.
bool CStandardPeer::CheckDigest(uint8_t code, uint8_t length, const uint8_t* payload,
                                bool* userFound) const {
  if (length < 8) return false;
  // The name follows the 32 digest bytes. A digest without a name leaves user empty, so it matches
  // only a host that has no user configured.
  std::string user = code == 0x03 ? GetString(payload + 32, size_t(length - 8) * 4) : "";
  *userFound = user == Config.User;
  if (!*userFound) return false;
  uint8_t digest[32];
  CSHA256 sha;
  // The order nonce, user, secret must be the same as in SendDigest, or no digest would match.
  sha.Update(Nonce, 16);
  sha.Update(user.data(), user.size());
  sha.Update(Config.Secret.data(), Config.Secret.size());
  sha.Final(digest);
  return memcmp(digest, payload, 32) == 0;
}

// nonce points at the start of the received request's payload; HandleCommand has checked that its
// 4 words are there.
void CStandardPeer::SendDigest(uint8_t code, const uint8_t* nonce) {
  const bool user = code == 0x13;
  uint8_t digest[32];
  CSHA256 sha;
  sha.Update(nonce, 16);
  if (user) sha.Update(Config.User.data(), Config.User.size());
  sha.Update(Config.Secret.data(), Config.Secret.size());
  sha.Final(digest);
  TOUT out;
  uint8_t* header = out.Data + out.Length;
  out.Header(user ? 0x03 : 0x02, 8, 0, 0);
  memcpy(out.Data + out.Length, digest, 32);
  out.Length += 32;
  if (user) {
    // B's way: at least one NUL after the name.
    const size_t words = (Config.User.size() + 4) / 4;
    memset(out.Data + out.Length, 0, words * 4);
    memcpy(out.Data + out.Length, Config.User.data(), Config.User.size());
    out.Length += words * 4;
    header[1] = uint8_t(8 + words);
  }
  SendBuffer(out.Data, out.Length, Partner);
}

// The refused command's header goes back as the payload, so the sender can tell which command was
// meant.
void CStandardPeer::SendNak(uint8_t reason, uint32_t header, uint16_t to) {
  SendWithWord(0x8F, reason, 0, header, to);
}

void CStandardPeer::SendSimple(uint8_t code, uint8_t csd1, uint16_t to) {
  TOUT out;
  out.Header(code, 0, csd1, 0);
  SendBuffer(out.Data, out.Length, to);
}

void CStandardPeer::SendWithWord(uint8_t code, uint8_t csd1, uint8_t csd2, uint32_t word,
                                 uint16_t to) {
  TOUT out;
  out.Header(code, 1, csd1, csd2);
  out.Word(word);
  SendBuffer(out.Data, out.Length, to);
}

void CStandardPeer::SendBuffer(const uint8_t* data, size_t length, uint16_t to) {
  // No partner yet.
  if (to == 0) return;
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  a.sin_port = htons(to);
  sendto(Socket, data, length, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

// ---------------------------------------------------------------------------
// CLossyRelay

CLossyRelay::CLossyRelay(const TRELAY_CONFIG& config)
    : Config(config), Stopping(false), Dropping(!config.DropWhen), PeerB(config.PortB) {
  const TLOSS_MODEL* models[2] = {&Config.LossToA, &Config.LossToB};
  for (int d = 0; d < 2; ++d) {
    TDIRECTION& dir = Direction[d];
    const TLOSS_MODEL& m = *models[d];
    // Fixed seeds make the random draws repeatable. The offset gives the two directions different
    // sequences even when their models share a seed.
    dir.Random.seed(m.Seed + uint32_t(d) * 7919u);
    dir.MaxRun = std::max(1, m.MaxRun);
    double p = std::max(0.0, std::min(m.Rate, 0.99));
    double mean = (dir.MaxRun + 1) / 2.0;
    // A run of 1 to MaxRun drops averages mean, and between runs 1 / Start datagrams pass on
    // average. Rate 0.2 with MaxRun 3 gives mean 2 and Start 0.2 / (2 * 0.8) = 0.125: 2 dropped
    // for 8 passed. At Start 1 the rate can rise no further, because one datagram always passes
    // between runs.
    dir.Start = p > 0 ? std::min(1.0, p / (mean * (1 - p))) : 0;
    dir.RunLeft = 0;
    dir.PassNext = false;
    dir.Current = 0;
  }
  Thread = std::thread(&CLossyRelay::Run, this);
}

CLossyRelay::~CLossyRelay() {
  Stopping = true;
  Thread.join();
}

TRELAY_COUNTS CLossyRelay::Counts() const {
  std::lock_guard<std::mutex> guard(Lock);
  return Stats;
}

void CLossyRelay::Run() {
  while (!Stopping) {
    pollfd p[2] = {{SideA.Socket, POLLIN, 0}, {SideB.Socket, POLLIN, 0}};
    if (poll(p, 2, 1) <= 0) continue;
    TBytes data;
    uint16_t from = 0;
    while (SideB.Receive(&data, 0, &from)) {
      {
        std::lock_guard<std::mutex> guard(Lock);
        // With no PortB configured, the first sender seen on SideB becomes B; datagrams from other
        // ports are then ignored. The lock ends before Forward, which takes it again and would
        // deadlock on a plain mutex.
        if (PeerB == 0) PeerB = from;
        if (from != PeerB) continue;
      }
      Forward(ToA, data);
    }
    while (SideA.Receive(&data, 0, &from))
      if (from == Config.PortA) Forward(ToB, data);
  }
}

void CLossyRelay::Forward(int direction, const TBytes& data) {
  // Once begun, dropping stays on and DropWhen is not asked again. Both conditions are called
  // outside the lock, so they may call Counts.
  if (!Dropping && Config.DropWhen()) Dropping = true;
  bool hasData = false;
  // Steps from header to header by each command's length. One UMP Data command, even an empty one,
  // marks the whole datagram.
  for (size_t pos = 4; pos + 4 <= data.size(); pos += 4 + size_t(data[pos + 1]) * 4)
    if (data[pos] == 0xFF) hasData = true;
  if (direction == ToA && !StoppedToA && Config.StopToAWhen && Config.StopToAWhen())
    StoppedToA = true;
  // Datagrams outside the loss model pass without using up a random draw or a step of a run.
  bool subject = Dropping && (hasData || !Config.OnlyUMPData) && !(direction == ToA && StoppedToA);
  uint16_t to;
  bool drop = false;
  {
    std::lock_guard<std::mutex> guard(Lock);
    TDIRECTION& d = Direction[direction];
    if (subject) {
      if (d.RunLeft > 0) {
        --d.RunLeft;
        drop = true;
        // When the run ends, the next subject datagram must pass. Otherwise a new run could follow
        // directly and exceed MaxRun.
        d.PassNext = d.RunLeft == 0;
      } else if (d.PassNext) {
        d.PassNext = false;
      } else if (std::uniform_real_distribution<double>(0, 1)(d.Random) < d.Start) {
        // One less, as this datagram is the first of the run: a draw of 3 drops it and the next
        // two, and the fourth passes.
        d.RunLeft = std::uniform_int_distribution<int>(1, d.MaxRun)(d.Random) - 1;
        d.PassNext = d.RunLeft == 0;
        drop = true;
      }
    }
    if (drop) {
      ++Stats.Dropped[direction];
      Stats.LongestRun[direction] = std::max(Stats.LongestRun[direction], ++d.Current);
    } else {
      ++Stats.Forwarded[direction];
      // Only a subject datagram ends the counted run, so LongestRun ignores others that pass in
      // between.
      if (subject) d.Current = 0;
    }
    to = direction == ToA ? Config.PortA : PeerB;
  }
  if (drop) return;
  // Each side sends from its own socket, so A sees SideA as its peer and B sees SideB.
  if (direction == ToA)
    SideA.SendTo(to, data);
  else
    SideB.SendTo(to, data);
}
