// SPDX-License-Identifier: MIT
// config.xml: the reader (wxXmlDocument) and the writer (line by line, to a
// temporary file renamed over the target).
//
// Both operations run on the user-interface thread and may block on file
// input and output.
#include "engine/RTEngine.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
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

// --- Files that could not be read ---------------------------------------------

// Names of configuration files that existed but could not be read when they
// were loaded. Before such a file is first overwritten, its content is kept
// next to it as "<name>.unreadable" so that nothing a person wrote is lost.
static std::mutex UnreadableLock;
static std::set<std::string> UnreadableFiles;

static std::string FileKey(const wxString& fileName) {
  std::string path(static_cast<const char*>(fileName.fn_str()));
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

static void SetUnreadable(const wxString& fileName, bool unreadable) {
  std::lock_guard<std::mutex> guard(UnreadableLock);
  if (unreadable)
    UnreadableFiles.insert(FileKey(fileName));
  else
    UnreadableFiles.erase(FileKey(fileName));
}

static bool IsUnreadable(const wxString& fileName) {
  std::lock_guard<std::mutex> guard(UnreadableLock);
  return UnreadableFiles.count(FileKey(fileName)) != 0;
}

// --- Loading --------------------------------------------------------------------

static void LoadSession(CRTEngine& engine, const wxXmlNode* node) {
  wxString indexText;
  if (!node->GetAttribute("index", &indexText)) return;
  int index = ReadInt(indexText);
  if (index < 1 || index > MAX_SESSION_SLOTS) return;
  wxString name = node->GetAttribute("name", "Default");
  wxString dnsName = node->GetAttribute("DNS", "Default");
  int port = ReadInt(node->GetAttribute("port", "5004"));
  int connect = ReadInt(node->GetAttribute("connect", "0"));
  uint32_t mode = ReadMode(node->GetAttribute("mode", "0"));
  bool enabled = node->GetAttribute("enable", "") == "1";
  // Only "0" turns the journal off: absent, "1" or anything else keeps it on.
  bool journal = node->GetAttribute("journal", "1") != "0";
  if (port < 0 || port > static_cast<int>(MAX_UDP_PORT)) return;

  TSESSION_CONTROL& s = engine.Sessions[index - 1];
  std::lock_guard<std::mutex> guard(s.Lock);
  // A slot that already owns virtual ports or a transport is live: it is not
  // redefined under it, and the objects it owns are not dropped.
  if (HasVirtualPorts(s) || s.Connected || s.RTPHandler != nullptr || s.UMPHandler != nullptr)
    return;
  s.Enabled = enabled;
  s.SessionName = name;
  s.DNSName = dnsName;
  s.LocalPort = static_cast<uint32_t>(port);
  s.PeerIndex = (connect >= 1 && connect <= MAX_DIRECTORY_SLOTS) ? connect - 1 : -1;
  s.Mode = mode;
  s.RecoveryJournal = journal;
  s.InUse = true;
}

static void LoadPeer(CRTEngine& engine, const wxXmlNode* node) {
  wxString indexText;
  if (!node->GetAttribute("index", &indexText)) return;
  int index = ReadInt(indexText);
  if (index < 1 || index > MAX_DIRECTORY_SLOTS) return;
  wxString name = node->GetAttribute("name", "Default peer");
  wxString addressText = node->GetAttribute("address", DEFAULT_PEER_ADDRESS);
  int port = ReadInt(node->GetAttribute("port", "5004"));
  bool passive = node->GetAttribute("passive", "0") == "1";
  // Absent or empty: the peer is reached at its address.
  wxString hostName = node->GetAttribute("host", "");
  in_addr_t address = inet_addr(addressText.utf8_str());
  if (port < 0 || port > static_cast<int>(MAX_UDP_PORT) || address == INADDR_NONE) return;

  TREMOTE_ENTRY& p = engine.Directory[index - 1];
  p.Name = name;
  p.Port = static_cast<uint32_t>(port);
  p.IPAddress = ntohl(address);
  p.Passive = passive;
  p.HostName = hostName;
  p.InUse = true;
}

// UI thread. Reads the file's sessions and peers into the tables; slots the
// file does not name keep their content. Blocks on file input.
// ENGINE_OK loaded; ENGINE_FILE_UNREADABLE missing or not well-formed;
// ENGINE_FILE_NOT_A_CONFIGURATION root not "orvalisconfig".
int CRTEngine::LoadConfiguration(const wxString& fileName) {
  if (!wxFileExists(fileName)) return ENGINE_FILE_UNREADABLE;
  wxXmlDocument doc;
  {
    // No message boxes or log lines: an unreadable file just loads nothing.
    wxLogNull quiet;
    if (!doc.Load(fileName, "UTF-8")) {
      SetUnreadable(fileName, true);
      return ENGINE_FILE_UNREADABLE;
    }
  }
  const wxXmlNode* root = doc.GetRoot();
  if (root == nullptr || root->GetName() != "orvalisconfig") {
    SetUnreadable(fileName, true);
    return ENGINE_FILE_NOT_A_CONFIGURATION;
  }
  SetUnreadable(fileName, false);

  for (const wxXmlNode* group = root->GetChildren(); group != nullptr; group = group->GetNext()) {
    if (group->GetType() != wxXML_ELEMENT_NODE) continue;
    bool sessions = group->GetName() == "sessions";
    bool directory = group->GetName() == "directory";
    if (!sessions && !directory) continue;
    for (const wxXmlNode* node = group->GetChildren(); node != nullptr; node = node->GetNext()) {
      if (node->GetType() != wxXML_ELEMENT_NODE) continue;
      if (sessions && node->GetName() == "session") LoadSession(*this, node);
      if (directory && node->GetName() == "peer") LoadPeer(*this, node);
    }
  }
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

static std::string BuildConfiguration(const CRTEngine& engine) {
  std::string out;
  out += "<?xml version='1.0' encoding='utf-8'?>\n";
  out += "<orvalisconfig>\n";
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

// True when all of data was written; errno tells why not otherwise.
static bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // nothing taken: no reason of its own
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

static std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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
  if (ok && !WriteAll(fd, content)) ok = Fail(why, temp + " could not be written", errno);
  if (ok && fsync(fd) != 0) ok = Fail(why, temp + " could not be flushed to disk", errno);
  // close may report a write that failed late (a full disk over the network).
  if (close(fd) != 0 && ok) ok = Fail(why, temp + " could not be written", errno);
  if (ok && rename(temp.c_str(), path.c_str()) != 0)
    ok = Fail(why, temp + " could not be renamed to " + path, errno);
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  int dir = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

// Copies the file at path to the first free name among "<path>.unreadable",
// "<path>.unreadable.2", ... True when a copy exists afterwards or there was
// nothing to copy; otherwise why says what failed.
static bool KeepAside(const std::string& path, std::string* why) {
  const std::string what = path + " could not be read when loaded and could not be kept aside";
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  std::string content;
  if (!ReadWholeFile(path, &content)) return Fail(why, what, errno);
  for (int n = 1; n <= 1000; n++) {
    std::string aside = path + ".unreadable";
    if (n > 1) aside += "." + std::to_string(n);
    if (lstat(aside.c_str(), &st) == 0 || errno != ENOENT) continue;
    std::string step;
    if (ReplaceFile(aside, content, &step)) return true;
    *why = what + ": ";
    *why += step;
    return false;
  }
  *why = what;
  *why += ": " + path + ".unreadable to " + path + ".unreadable.1000 all exist";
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
    if (IsUnreadable(fileName)) {
      ok = KeepAside(path, &why);
      if (ok) SetUnreadable(fileName, false);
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
