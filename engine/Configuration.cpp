// SPDX-License-Identifier: MIT
// config.xml: the reader (wxXmlDocument) and the writer (line by line, to a
// temporary file renamed over the target).
//
// Both operations run on the user-interface thread and may block on file
// input and output.
#include "engine/RTEngine.h"
#include "platform/Platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/xml/xml.h>

// Address given to a "peer" element that has no "address" attribute.
static const char* const DEFAULT_PEER_ADDRESS = "192.168.0.1";

// --- Reading numbers ----------------------------------------------------------

// The C library's atoi rule (leading blanks, an optional sign, then digits up
// to the first non-digit; no digits gives 0), except that the value saturates
// instead of overflowing. The result is limited to +/- 2^40, far outside
// every range the reader accepts.
static int64_t ParseDecimal(const wxString& text) {
  const int64_t limit = int64_t(1) << 40;
  wxString::const_iterator it = text.begin();
  // Blanks as isspace() sees them in the C locale: space and \t \n \v \f \r.
  while (it != text.end() &&
         ((*it).GetValue() == ' ' || ((*it).GetValue() >= '\t' && (*it).GetValue() <= '\r')))
    ++it;
  bool negative = false;
  if (it != text.end() && ((*it).GetValue() == '+' || (*it).GetValue() == '-')) {
    negative = (*it).GetValue() == '-';
    ++it;
  }
  int64_t value = 0;
  for (; it != text.end(); ++it) {
    uint32_t c = static_cast<uint32_t>((*it).GetValue());
    if (c < '0' || c > '9') break;
    if (value < limit) value = value * 10 + static_cast<int64_t>(c - '0');
  }
  if (value > limit) value = limit;
  return negative ? -value : value;
}

// atoi with values outside the int range clamped to INT_MIN / INT_MAX.
static int ReadInt(const wxString& text) {
  int64_t v = ParseDecimal(text);
  if (v < INT_MIN) return INT_MIN;
  if (v > INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

// The mode is kept unchecked as unsigned 32-bit: text in the int range reads
// as atoi converted to unsigned ("-1" is 4294967295), and every unsigned
// value the writer writes reads back as itself. Beyond both, it clamps.
static uint32_t ReadMode(const wxString& text) {
  int64_t v = ParseDecimal(text);
  if (v < INT_MIN) v = INT_MIN;
  if (v > UINT32_MAX) v = UINT32_MAX;
  return static_cast<uint32_t>(v);
}

// --- Files kept aside -------------------------------------------------------

// Why a loaded file is copied aside before a save first overwrites it, so
// that nothing a person wrote is lost: it could not be read, or it held what
// the tables do not take as written (LoadProblems). The copy is named
// "<name><Suffix>" (then "<name><Suffix>.2", ...).
struct TKeepAside {
  const char* Suffix;
  const char* What;  // follows the file name in a failure's text
};
static const TKeepAside KEEP_UNREADABLE = {".unreadable", " could not be read when loaded"};
static const TKeepAside KEEP_NOT_LOADED = {".bad", " held entries that were not loaded"};

// The loaded files to keep aside, by absolute name.
static std::mutex KeepAsideLock;
static std::map<std::string, const TKeepAside*> KeepAsideFiles;

static std::string FileKey(const wxString& fileName) {
  std::string path(static_cast<const char*>(fileName.fn_str()));
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// reason nullptr: the file is not to be kept aside.
static void SetKeepAside(const wxString& fileName, const TKeepAside* reason) {
  std::lock_guard<std::mutex> guard(KeepAsideLock);
  if (reason != nullptr)
    KeepAsideFiles[FileKey(fileName)] = reason;
  else
    KeepAsideFiles.erase(FileKey(fileName));
}

static const TKeepAside* KeepAsideReason(const wxString& fileName) {
  std::lock_guard<std::mutex> guard(KeepAsideLock);
  auto it = KeepAsideFiles.find(FileKey(fileName));
  return it == KeepAsideFiles.end() ? nullptr : it->second;
}

// --- Loading --------------------------------------------------------------------

// The attributes each element may carry; any other is reported.
static const char* const ROOT_ATTRIBUTES[] = {"listen"};
static const char* const SESSION_ATTRIBUTES[] = {"index", "name",   "DNS",     "port", "connect",
                                                 "mode",  "enable", "journal", "auth", "user"};
static const char* const PEER_ATTRIBUTES[] = {"index",   "name", "address", "port",
                                              "passive", "host", "auth",    "user"};

// The listen policies by their name in the file (absent: LISTEN_ANYONE).
static const struct {
  const char* Name;
  TListenPolicy Policy;
} LISTEN_NAMES[] = {
    {"anyone", LISTEN_ANYONE}, {"directory", LISTEN_DIRECTORY}, {"nobody", LISTEN_NOBODY}};

// What one load found that the tables do not take as written, and which
// element last filled each slot (to name it when a later one replaces it).
struct TLoadReport {
  std::vector<wxString>& Problems;
  wxString SessionLabels[MAX_SESSION_SLOTS];  // empty: not filled by this load
  wxString PeerLabels[MAX_DIRECTORY_SLOTS];

  void Add(const wxString& label, const wxString& text) { Problems.push_back(label + ": " + text); }
};

static wxString Quoted(const wxString& text) {
  return "\"" + text + "\"";
}

// How problems name an element: its kind, its index and its name as
// written, each when present (peer 3 "Studio").
static wxString Label(const wxXmlNode* node) {
  wxString label = node->GetName();
  wxString text;
  if (node->GetAttribute("index", &text)) label += " " + text;
  if (node->GetAttribute("name", &text)) label += " " + Quoted(text);
  return label;
}

// Reports every attribute of node that is not among the count names of known.
static void CheckAttributes(const wxXmlNode* node, const char* const* known, size_t count,
                            const wxString& label, TLoadReport& report) {
  for (const wxXmlAttribute* a = node->GetAttributes(); a != nullptr; a = a->GetNext()) {
    bool found = false;
    for (size_t i = 0; i < count; i++) found = found || a->GetName() == known[i];
    if (!found) report.Add(label, "unknown attribute " + Quoted(a->GetName()) + " ignored");
  }
}

// A flag is on for the exact text "1" and off for "0"; anything else is
// reported and read as the default.
static bool ReadFlag(const wxXmlNode* node, const char* name, bool byDefault, const wxString& label,
                     TLoadReport& report) {
  wxString text;
  if (!node->GetAttribute(name, &text)) return byDefault;
  if (text == "1" || text == "0") return text == "1";
  report.Add(label, wxString(name) + " " + Quoted(text) + " is neither 0 nor 1; taken as " +
                        (byDefault ? "1" : "0"));
  return byDefault;
}

// The slot index (1-based) of an element, 0 when it has none that fits:
// reported then.
static int ReadIndex(const wxXmlNode* node, int count, const wxString& label, TLoadReport& report) {
  wxString text;
  if (!node->GetAttribute("index", &text)) {
    report.Add(label, "no index; not loaded");
    return 0;
  }
  int index = ReadInt(text);
  if (index >= 1 && index <= count) return index;
  report.Add(label, wxString::Format("index not between 1 and %d; not loaded", count));
  return 0;
}

// A port attribute within 0..MAX_UDP_PORT into *port; false, reported, when
// outside.
static bool ReadPort(const wxXmlNode* node, const wxString& label, TLoadReport& report,
                     uint32_t* port) {
  wxString text = node->GetAttribute("port", "5004");
  int value = ReadInt(text);
  if (value >= 0 && value <= static_cast<int>(MAX_UDP_PORT)) {
    *port = static_cast<uint32_t>(value);
    return true;
  }
  report.Add(label, "port " + Quoted(text) +
                        wxString::Format(" not between 0 and %u; not loaded", MAX_UDP_PORT));
  return false;
}

// The authentication method: absent, or exactly "0", "1" or "2". false,
// reported, for anything else: the element is not loaded rather than run
// with another method than the one meant.
static bool ReadAuth(const wxXmlNode* node, const wxString& label, TLoadReport& report,
                     uint32_t* method) {
  wxString text = node->GetAttribute("auth", "0");
  const uint32_t methods[] = {AUTH_NONE, AUTH_SECRET, AUTH_USER};
  for (uint32_t m : methods) {
    if (text == wxString::Format("%u", m)) {
      *method = m;
      return true;
    }
  }
  report.Add(label, "auth " + Quoted(text) + " is not 0, 1 or 2; not loaded");
  return false;
}

// Names the element that filled a slot earlier in this load, now replaced,
// and remembers the new one.
static void ClaimSlot(wxString& filledBy, const wxString& label, const wxString& kind, int index,
                      TLoadReport& report) {
  if (!filledBy.empty())
    report.Add(filledBy,
               wxString::Format("replaced by a later %s with index %d; not loaded", kind, index));
  filledBy = label;
}

static void LoadSession(CRTEngine& engine, const wxXmlNode* node, TLoadReport& report) {
  const wxString label = Label(node);
  int index = ReadIndex(node, MAX_SESSION_SLOTS, label, report);
  uint32_t port = 0;
  uint32_t auth = AUTH_NONE;
  if (index == 0 || !ReadPort(node, label, report, &port) || !ReadAuth(node, label, report, &auth))
    return;

  TSESSION_CONTROL& s = engine.Sessions[index - 1];
  std::lock_guard<std::mutex> guard(s.Lock);
  // A slot that already owns virtual ports or a transport is live: it is not
  // redefined under it, and the objects it owns are not dropped.
  if (HasVirtualPorts(s) || s.Connected || s.RTPHandler != nullptr || s.UMPHandler != nullptr) {
    report.Add(label, wxString::Format("session %d is running; not loaded", index));
    return;
  }
  ClaimSlot(report.SessionLabels[index - 1], label, "session", index, report);
  CheckAttributes(node, SESSION_ATTRIBUTES, std::size(SESSION_ATTRIBUTES), label, report);
  wxString connectText = node->GetAttribute("connect", "0");
  int connect = ReadInt(connectText);
  if (connect != 0 && (connect < 1 || connect > MAX_DIRECTORY_SLOTS))
    report.Add(label, "connect " + Quoted(connectText) +
                          wxString::Format(" is not a peer index (1 to %d); taken as 0",
                                           MAX_DIRECTORY_SLOTS));
  s.Enabled = ReadFlag(node, "enable", false, label, report);
  s.SessionName = node->GetAttribute("name", "Default");
  s.DNSName = node->GetAttribute("DNS", "Default");
  s.LocalPort = port;
  s.PeerIndex = (connect >= 1 && connect <= MAX_DIRECTORY_SLOTS) ? connect - 1 : -1;
  s.Mode = ReadMode(node->GetAttribute("mode", "0"));
  s.RecoveryJournal = ReadFlag(node, "journal", true, label, report);
  s.AuthMethod = auth;
  s.AuthUser = node->GetAttribute("user", "");
  s.InUse = true;
}

// The peer's address as inet_addr reads it (dotted, with the short and
// octal or hexadecimal forms) into *address, host byte order; false,
// reported, when it is none or the broadcast address.
static bool ReadAddress(const wxXmlNode* node, const wxString& label, TLoadReport& report,
                        uint32_t* address) {
  wxString text = node->GetAttribute("address", DEFAULT_PEER_ADDRESS);
  in_addr_t value = inet_addr(text.utf8_str());
  if (value != INADDR_NONE) {
    *address = ntohl(value);
    return true;
  }
  report.Add(label, "address " + Quoted(text) +
                        (text == "255.255.255.255" ? " is the broadcast address; not loaded"
                                                   : " is not an IPv4 address; not loaded"));
  return false;
}

static void LoadPeer(CRTEngine& engine, const wxXmlNode* node, TLoadReport& report) {
  const wxString label = Label(node);
  int index = ReadIndex(node, MAX_DIRECTORY_SLOTS, label, report);
  uint32_t port = 0;
  uint32_t address = 0;
  uint32_t auth = AUTH_NONE;
  if (index == 0 || !ReadAddress(node, label, report, &address) ||
      !ReadPort(node, label, report, &port) || !ReadAuth(node, label, report, &auth))
    return;

  ClaimSlot(report.PeerLabels[index - 1], label, "peer", index, report);
  CheckAttributes(node, PEER_ATTRIBUTES, std::size(PEER_ATTRIBUTES), label, report);
  TREMOTE_ENTRY& p = engine.Directory[index - 1];
  p.Name = node->GetAttribute("name", "Default peer");
  p.Port = port;
  p.IPAddress = address;
  p.Passive = ReadFlag(node, "passive", false, label, report);
  // Absent or empty: the peer is reached at its address.
  p.HostName = node->GetAttribute("host", "");
  p.AuthMethod = auth;
  p.AuthUser = node->GetAttribute("user", "");
  p.InUse = true;
}

// The root's "listen" attribute; a value no policy has is taken as the
// strictest, LISTEN_NOBODY, and reported.
static uint32_t ReadListenPolicy(const wxXmlNode* root, TLoadReport& report) {
  wxString text;
  if (!root->GetAttribute("listen", &text)) return LISTEN_ANYONE;
  for (const auto& known : LISTEN_NAMES)
    if (text == known.Name) return known.Policy;
  report.Add("<" + root->GetName() + ">",
             "listen " + Quoted(text) + " is not anyone, directory or nobody; taken as nobody");
  return LISTEN_NOBODY;
}

// Reads the elements of one group ("sessions" or "directory").
static void LoadGroup(CRTEngine& engine, const wxXmlNode* group, TLoadReport& report) {
  bool sessions = group->GetName() == "sessions";
  const char* element = sessions ? "session" : "peer";
  CheckAttributes(group, nullptr, 0, "<" + group->GetName() + ">", report);
  for (const wxXmlNode* node = group->GetChildren(); node != nullptr; node = node->GetNext()) {
    if (node->GetType() != wxXML_ELEMENT_NODE) continue;
    if (node->GetName() != element)
      report.Add("<" + group->GetName() + ">", "unknown element <" + node->GetName() + "> ignored");
    else if (sessions)
      LoadSession(engine, node, report);
    else
      LoadPeer(engine, node, report);
  }
}

// UI thread. Reads the file's sessions and peers into the tables; slots the
// file does not name keep their content. Blocks on file input.
// ENGINE_OK loaded; ENGINE_FILE_UNREADABLE missing or not well-formed;
// ENGINE_FILE_NOT_A_CONFIGURATION root not "orvalisconfig". What the file
// holds that the tables do not take as written goes to LoadProblems, and
// such a file is kept aside before it is first overwritten.
int CRTEngine::LoadConfiguration(const wxString& fileName) {
  LoadProblemList.clear();
  if (!wxFileExists(fileName)) return ENGINE_FILE_UNREADABLE;
  wxXmlDocument doc;
  {
    // No message boxes or log lines: an unreadable file just loads nothing.
    wxLogNull quiet;
    if (!doc.Load(fileName, "UTF-8")) {
      SetKeepAside(fileName, &KEEP_UNREADABLE);
      return ENGINE_FILE_UNREADABLE;
    }
  }
  const wxXmlNode* root = doc.GetRoot();
  if (root == nullptr || root->GetName() != "orvalisconfig") {
    SetKeepAside(fileName, &KEEP_UNREADABLE);
    return ENGINE_FILE_NOT_A_CONFIGURATION;
  }

  TLoadReport report{LoadProblemList, {}, {}};
  CheckAttributes(root, ROOT_ATTRIBUTES, std::size(ROOT_ATTRIBUTES), "<" + root->GetName() + ">",
                  report);
  SetListenPolicy(ReadListenPolicy(root, report));
  for (const wxXmlNode* group = root->GetChildren(); group != nullptr; group = group->GetNext()) {
    if (group->GetType() != wxXML_ELEMENT_NODE) continue;
    if (group->GetName() == "sessions" || group->GetName() == "directory")
      LoadGroup(*this, group, report);
    else
      report.Add("<" + root->GetName() + ">", "unknown element <" + group->GetName() + "> ignored");
  }
  SetKeepAside(fileName, LoadProblemList.empty() ? nullptr : &KEEP_NOT_LOADED);
  ConfigurationChanged = false;
  return 0;
}

// --- Writing --------------------------------------------------------------------

static void AppendUTF8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// An attribute value in UTF-8 with & < > " as entities. Tab, line feed and
// carriage return are written as character references, since a reader turns
// them into blanks otherwise. Characters that XML cannot hold at all (other
// control characters, surrogates, U+FFFE, U+FFFF) become U+FFFD, so that the
// file always reads back.
static void AppendAttribute(std::string& out, const wxString& text) {
  for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
    uint32_t c = static_cast<uint32_t>((*it).GetValue());
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\t':
        out += "&#9;";
        continue;
      case '\n':
        out += "&#10;";
        continue;
      case '\r':
        out += "&#13;";
        continue;
      default:
        break;
    }
    bool valid =
        c >= 0x20 && !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
    AppendUTF8(out, valid ? c : 0xFFFD);
  }
}

// "auth" and "user", each written only when set (a file without them reads
// as before), each between lead and trail: a session's attributes end with
// a blank, a peer's start with one.
static void AppendAuthentication(std::string& out, uint32_t method, const wxString& user,
                                 const char* lead, const char* trail) {
  if (method != AUTH_NONE) out += lead + ("auth=\"" + std::to_string(method) + "\"") + trail;
  if (!user.empty()) {
    out += lead;
    out += "user=\"";
    AppendAttribute(out, user);
    out += "\"";
    out += trail;
  }
}

static std::string BuildConfiguration(const CRTEngine& engine) {
  std::string out;
  out += "<?xml version='1.0' encoding='utf-8'?>\n";
  out += "<orvalisconfig";
  // Written only when not LISTEN_ANYONE; a value no policy has as the
  // strictest.
  uint32_t policy = engine.GetListenPolicy();
  if (policy == LISTEN_DIRECTORY) out += " listen=\"directory\"";
  if (policy >= LISTEN_NOBODY) out += " listen=\"nobody\"";
  out += ">\n";
  out += "\t<sessions>\n";
  for (int i = 0; i < MAX_SESSION_SLOTS; i++) {
    const TSESSION_CONTROL& s = engine.Sessions[i];
    if (!s.InUse) continue;
    out += "\t\t<session index=\"" + std::to_string(i + 1) + "\" name=\"";
    AppendAttribute(out, s.SessionName);
    out += "\" ";
    out += " DNS=\"";
    AppendAttribute(out, s.DNSName);
    out += "\" ";
    out += s.Enabled ? "enable=\"1\" " : "enable=\"0\" ";
    out += "mode=\"" + std::to_string(s.Mode) + "\" ";
    out += "port=\"" + std::to_string(s.LocalPort) + "\" ";
    out += "connect=\"" + std::to_string(static_cast<int64_t>(s.PeerIndex.load()) + 1) + "\" ";
    // Written only when off: a file with every journal on reads as before.
    if (!s.RecoveryJournal) out += "journal=\"0\" ";
    AppendAuthentication(out, s.AuthMethod, s.AuthUser, "", " ");
    out += "/>\n";
  }
  out += "\t</sessions>\n";
  out += "\t<directory>\n";
  for (int i = 0; i < MAX_DIRECTORY_SLOTS; i++) {
    const TREMOTE_ENTRY& p = engine.Directory[i];
    if (!p.InUse) continue;
    out += "\t\t<peer index=\"" + std::to_string(i + 1) + "\" name=\"";
    AppendAttribute(out, p.Name);
    out += "\"";
    out += " address=\"" + std::to_string((p.IPAddress >> 24) & 0xFF) + "." +
           std::to_string((p.IPAddress >> 16) & 0xFF) + "." +
           std::to_string((p.IPAddress >> 8) & 0xFF) + "." + std::to_string(p.IPAddress & 0xFF) +
           "\"";
    out += p.Passive ? " passive=\"1\"" : " passive=\"0\"";
    out += " port=\"" + std::to_string(p.Port) + "\"";
    // Written only when set: a directory without host names reads as before.
    if (!p.HostName.empty()) {
      out += " host=\"";
      AppendAttribute(out, p.HostName);
      out += "\"";
    }
    AppendAuthentication(out, p.AuthMethod, p.AuthUser, " ", "");
    out += " />\n";
  }
  out += "\t</directory>\n";
  out += "</orvalisconfig>\n";
  return out;
}

// Why a step of a save failed, for the user: "<what>: <system text of
// error>". Always false, so that a failing step can return it.
static bool Fail(std::string* why, const std::string& what, int error) {
  char buffer[256];
  // GNU strerror_r: the text may be in buffer or a static string.
  *why = what + ": " + strerror_r(error, buffer, sizeof(buffer));
  return false;
}

// Replaces path with content, or leaves it as it was: the content goes to
// "<path>.tmp" in the same folder, is flushed to disk and renamed over path.
// An existing target's permission bits are kept. False on any failure, with
// the temporary file removed and why set to the step that failed and its
// reason.
static bool ReplaceFile(const std::string& path, const std::string& content, std::string* why) {
  std::string temp = path + ".tmp";
  unlink(temp.c_str());  // a stale one from an interrupted save
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(why, temp + " could not be created", errno);
  struct stat old;
  bool ok = true;
  if (stat(path.c_str(), &old) == 0 && fchmod(fd, old.st_mode & 07777) != 0)
    ok = Fail(why, "the permissions of " + temp + " could not be set", errno);
  if (ok && !WriteAllBytes(fd, content)) ok = Fail(why, temp + " could not be written", errno);
  if (ok && fsync(fd) != 0) ok = Fail(why, temp + " could not be flushed to disk", errno);
  // close may report a write that failed late (a full disk over the network).
  if (close(fd) != 0 && ok) ok = Fail(why, temp + " could not be written", errno);
  if (ok && rename(temp.c_str(), path.c_str()) != 0)
    ok = Fail(why, temp + " could not be renamed to " + path, errno);
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  int dir = open(FolderOfPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

// Reads a whole file. False when it cannot be read, errno telling why.
static bool ReadWholeFile(const std::string& path, std::string* content) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  content->clear();
  char buffer[8192];
  int error = 0;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    content->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  errno = error;
  return error == 0;
}

// Copies the file at path to the first free name among "<path><suffix>",
// "<path><suffix>.2", ... True when a copy exists afterwards or there was
// nothing to copy; otherwise why says what failed.
static bool KeepAside(const std::string& path, const TKeepAside& reason, std::string* why) {
  const std::string what = path + reason.What + " and could not be kept aside";
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  std::string content;
  if (!ReadWholeFile(path, &content)) return Fail(why, what, errno);
  for (int n = 1; n <= 1000; n++) {
    std::string aside = path + reason.Suffix;
    if (n > 1) aside += "." + std::to_string(n);
    if (lstat(aside.c_str(), &st) == 0 || errno != ENOENT) continue;
    std::string step;
    if (ReplaceFile(aside, content, &step)) return true;
    *why = what + ": ";
    *why += step;
    return false;
  }
  *why = what;
  *why += ": " + path + reason.Suffix + " to " + path + reason.Suffix + ".1000 all exist";
  return false;
}

// UI thread. Writes both tables when they changed since the last load; the
// file is replaced as a whole or not at all. Blocks on file output.
// 0 written or nothing to write (reason, when given, then empty); -1 the
// file could not be written, reason then saying which step failed and the
// system's text for why, with the names the save used.
int CRTEngine::SaveConfiguration(const wxString& fileName, wxString* reason) {
  if (reason != nullptr) reason->clear();
  if (!ConfigurationChanged) return 0;
  std::string path(static_cast<const char*>(fileName.fn_str()));
  std::string why;
  if (path.empty()) {
    why = "No file name to save to";
  } else {
    // Through a symbolic link, the file it points to is replaced, not the link.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char* target = realpath(path.c_str(), nullptr);
      if (target != nullptr) {
        path = target;
        free(target);
      }
    }
    bool ok = true;
    const TKeepAside* keep = KeepAsideReason(fileName);
    if (keep != nullptr) {
      ok = KeepAside(path, *keep, &why);
      if (ok) SetKeepAside(fileName, nullptr);
    }
    if (ok && ReplaceFile(path, BuildConfiguration(*this), &why)) return 0;
  }
  if (reason != nullptr) {
    // File names in the file system's encoding, the system's text in the
    // locale's: a text that does not convert as a whole still reads.
    *reason = wxString(why.c_str(), *wxConvFileName);
    if (reason->empty()) *reason = wxString::FromUTF8(why.c_str());
    if (reason->empty()) *reason = wxString::From8BitData(why.c_str());
  }
  return ENGINE_FILE_NOT_WRITTEN;
}
