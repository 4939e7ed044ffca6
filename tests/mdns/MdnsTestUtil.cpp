// SPDX-License-Identifier: MIT
#include "tests/mdns/MdnsTestUtil.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Runs child processes for the tests and turns what avahi-browse prints into records. Each child
// starts through Spawn; RunCapture and Browse give it a pipe, read that with ReadSome until a
// deadline, then pass the pid to StopProcess, which reaps it. Browse cuts the stream into lines
// and keeps a list that "=;" lines add to or update and "-;" lines shrink. The only state kept
// between calls is the pid in CTestProcess.
extern char** environ;

namespace {

// Monotonic, so setting the wall clock can't stretch or shorten a deadline.
int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Spawns argv with its standard output and error on outFd (or on
// outputFile, or on /dev/null); standard input is /dev/null.
pid_t Spawn(const std::vector<std::string>& argv, int outFd, const std::string& outputFile) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    // The copies made by dup2 lose close-on-exec, so the child keeps 1 and 2 while the O_CLOEXEC
    // pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  } else {
    const char* path = outputFile.empty() ? "/dev/null" : outputFile.c_str();
    posix_spawn_file_actions_addopen(&actions, 1, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Duplicated rather than opened again, so both streams share one file offset and don't
    // overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// Undoes avahi's escapes: "\DDD" (a decimal byte) and "\c" (c itself).
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    // "\059" gives 0 * 100 + 5 * 10 + 9 = 59, which is ';'. A UTF-8 character takes one escape per
    // byte.
    if (i + 3 < text.size() && isdigit(static_cast<unsigned char>(text[i + 1])) &&
        isdigit(static_cast<unsigned char>(text[i + 2])) &&
        isdigit(static_cast<unsigned char>(text[i + 3]))) {
      out += static_cast<char>((text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 +
                               (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[++i];
    }
  }
  return out;
}

// The TXT part of a "=;" line: quoted strings separated by blanks.
std::vector<std::string> ParseTxt(const std::string& text) {
  std::vector<std::string> items;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      i++;
      continue;
    }
    std::string raw;
    // An escaped character is copied together with its backslash, so \" doesn't end the string;
    // Unescape then works on the whole of it.
    for (i++; i < text.size() && text[i] != '"'; i++) {
      raw += text[i];
      if (text[i] == '\\' && i + 1 < text.size()) raw += text[++i];
    }
    i++;  // the closing quote
    items.push_back(Unescape(raw));
  }
  return items;
}

// Splits the first count fields at ';'; the rest of the line (the TXT part,
// which may hold ';') is the last element.
std::vector<std::string> SplitFields(const std::string& line, size_t count) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (fields.size() < count) {
    size_t end = line.find(';', start);
    // A short line gives fewer than count + 1 elements, which is how callers recognize it.
    if (end == std::string::npos) break;
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

// Host, address, port and TXT are left out, so a service that resolves again with new values
// replaces its record.
bool SameService(const TMDNS_RECORD& a, const TMDNS_RECORD& b) {
  return a.Interface == b.Interface && a.Protocol == b.Protocol && a.Name == b.Name &&
         a.Type == b.Type && a.Domain == b.Domain;
}

// Appends what fd gives next to out, waiting until deadline (NowMs()):
// false at the end of its output, at the deadline, or on an error.
bool ReadSome(int fd, int64_t deadline, std::string* out) {
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    // The loop works out the time left again, so signals don't extend the wait.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out->append(buffer, static_cast<size_t>(got));
    return true;
  }
}

// Runs avahi-browse on type and keeps the services present, until
// timeoutMs passes or a service called stopName resolves.
std::vector<TMDNS_RECORD> Browse(const std::string& type, int timeoutMs,
                                 const std::string& stopName) {
  std::vector<TMDNS_RECORD> records;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return records;
  std::vector<std::string> argv = {"avahi-browse", "-rpk"};
  argv.push_back(type.empty() ? "-a" : type);
  pid_t pid = Spawn(argv, fds[1], "");
  // While this process held a write end, the read would never see the end of the output.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return records;
  }
  const int64_t deadline = NowMs() + timeoutMs;
  std::string pending;
  bool done = false;
  while (!done && ReadSome(fds[0], deadline, &pending)) {
    size_t end;
    // A read can stop in the middle of a line; the unfinished part stays in pending until the next
    // read completes it.
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      TMDNS_RECORD record;
      if (ParseBrowseLine(line, &record)) {
        bool replaced = false;
        for (TMDNS_RECORD& r : records)
          if (SameService(r, record)) {
            r = record;
            replaced = true;
          }
        if (!replaced) records.push_back(record);
        // Ends the outer loop only: lines already read are still handled, so a "-;" among them can
        // remove the record again.
        if (!stopName.empty() && record.Name == stopName) done = true;
      } else if (line.compare(0, 2, "-;") == 0) {
        // Five splits leave the domain as the sixth element. The name here is still escaped,
        // unlike the one in the records.
        std::vector<std::string> f = SplitFields(line, 5);
        if (f.size() < 6) continue;
        for (size_t k = 0; k < records.size(); k++) {
          const TMDNS_RECORD& r = records[k];
          if (r.Interface == f[1] && r.Protocol == f[2] && r.Name == Unescape(f[3]) &&
              r.Type == f[4] && r.Domain == f[5]) {
            records.erase(records.begin() + static_cast<long>(k));
            // The erase invalidates r, and SameService has kept the list to one match.
            break;
          }
        }
      }
    }
  }
  close(fds[0]);
  // Without -t avahi-browse goes on running, so it has to be stopped.
  StopProcess(pid, 2000);
  return records;
}

}  // namespace

pid_t StartProcess(const std::vector<std::string>& argv, const std::string& outputFile) {
  return Spawn(argv, -1, outputFile);
}

int StopProcess(pid_t pid, int graceMs) {
  // kill() takes zero and negative values as process groups, so they must not get that far.
  if (pid <= 0) return -1;
  int status = 0;
  // A child that has already ended gives its own status, with no signal sent. Until it is reaped
  // its pid can't be reused, so the signals below reach this child.
  pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) return status;
  if (r < 0) return -1;
  kill(pid, SIGTERM);
  const int64_t deadline = NowMs() + graceMs;
  while (NowMs() < deadline) {
    r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return r == pid ? status : -1;
}

bool CTestProcess::Start(const std::vector<std::string>& argv, const std::string& outputFile) {
  // A second start would overwrite the first pid, and that child would never be reaped.
  if (ChildPid > 0) return false;
  ChildPid = StartProcess(argv, outputFile);
  return ChildPid > 0;
}

int CTestProcess::Stop(int graceMs) {
  if (ChildPid <= 0) return -1;
  int status = StopProcess(ChildPid, graceMs);
  // The destructor calls Stop again; by then the system may have given the pid to another process.
  ChildPid = -1;
  return status;
}

int RunCapture(const std::vector<std::string>& argv, std::string* output, int timeoutMs) {
  output->clear();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = Spawn(argv, fds[1], "");
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  const int64_t deadline = NowMs() + timeoutMs;
  // Reading before waiting keeps a child with much to print from blocking on a full pipe.
  while (ReadSome(fds[0], deadline, output)) {
  }
  close(fds[0]);
  // Ends at once when it closed its output by ending; KILL after the timeout.
  int status = StopProcess(pid, NowMs() < deadline ? static_cast<int>(deadline - NowMs()) : 0);
  if (status < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: SIGKILL gives 128 + 9 = 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

bool ParseBrowseLine(const std::string& line, TMDNS_RECORD* record) {
  if (line.compare(0, 2, "=;") != 0) return false;
  std::vector<std::string> f = SplitFields(line, 9);
  // Nine splits and the rest make ten, the TXT part being present even when empty. On false,
  // record is untouched.
  if (f.size() < 10) return false;
  TMDNS_RECORD r;
  r.Interface = f[1];
  r.Protocol = f[2];
  r.Name = Unescape(f[3]);
  r.Type = f[4];
  r.Domain = f[5];
  r.Host = f[6];
  r.Address = f[7];
  r.Port = atoi(f[8].c_str());
  r.Txt = ParseTxt(f[9]);
  *record = r;
  return true;
}

bool TxtValue(const TMDNS_RECORD& record, const std::string& key, std::string* value) {
  for (const std::string& item : record.Txt) {
    // The '=' must follow the key directly, so "UMPEndpoint" doesn't match "UMPEndpointName=Keys".
    // The first match wins.
    if (item.compare(0, key.size(), key) == 0 && item.size() > key.size() &&
        item[key.size()] == '=') {
      *value = item.substr(key.size() + 1);
      return true;
    }
  }
  return false;
}

std::vector<TMDNS_RECORD> BrowseMdns(const std::string& type, int durationMs) {
  return Browse(type, durationMs, "");
}

bool WaitForMdns(const std::string& type, const std::string& name, int timeoutMs,
                 TMDNS_RECORD* found) {
  // Other instances of the type come back too, hence the search by name.
  std::vector<TMDNS_RECORD> records = Browse(type, timeoutMs, name);
  for (const TMDNS_RECORD& r : records) {
    if (r.Name != name) continue;
    *found = r;
    return true;
  }
  return false;
}
