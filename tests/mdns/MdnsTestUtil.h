// SPDX-License-Identifier: MIT
// Helpers of the mDNS tests, which run inside tests/fixtures/avahi.sh: child
// processes started by argv and stopped by pid, and avahi-browse's parsable
// output read into records. Test thread only; everything here may block.
#ifndef ORV_MDNSTESTUTIL_H
#define ORV_MDNSTESTUTIL_H

#include <sys/types.h>

#include <string>
#include <vector>

// Starts argv[0] (looked up in PATH) with argv. Its standard output and error
// go to outputFile (created or truncated) when one is given, to /dev/null
// otherwise. The pid, or -1 when it could not be started.
pid_t StartProcess(const std::vector<std::string>& argv, const std::string& outputFile = "");

// Stops a child started above: TERM, up to graceMs for it to end, then KILL;
// reaps it. Its wait status, or -1 when pid is not a child of this process.
int StopProcess(pid_t pid, int graceMs = 5000);

// A child process stopped by pid at the latest when the object goes.
class CTestProcess {
 public:
  CTestProcess() = default;
  explicit CTestProcess(const std::vector<std::string>& argv) { Start(argv); }
  ~CTestProcess() { Stop(); }
  CTestProcess(const CTestProcess&) = delete;
  CTestProcess& operator=(const CTestProcess&) = delete;

  // False when it could not be started (or one runs already).
  bool Start(const std::vector<std::string>& argv, const std::string& outputFile = "");
  // Wait status as StopProcess; -1 when nothing runs.
  int Stop(int graceMs = 5000);
  pid_t Pid() const { return ChildPid; }

 private:
  pid_t ChildPid = -1;
};

// Runs argv to its end (KILL after timeoutMs) and collects its standard
// output. The exit code, 128 + signal when a signal ended it, -1 when it
// could not be started.
int RunCapture(const std::vector<std::string>& argv, std::string* output, int timeoutMs = 10000);

// One resolved service as avahi-browse -rp prints it ("=;" lines), with
// avahi's escapes undone: "Keys\032NM2" is "Keys NM2", TXT strings unquoted.
typedef struct TMDNS_RECORD {
  std::string Interface;  // "d0"
  std::string Protocol;   // "IPv4"
  std::string Name;       // instance name, UTF-8
  std::string Type;       // "_apple-midi._udp"
  std::string Domain;     // "local"
  std::string Host;       // "orvtest.local"
  std::string Address;    // "10.99.0.1"
  int Port = 0;
  std::vector<std::string> Txt;  // "key=value" strings in the order printed
} TMDNS_RECORD;

// Parses one line of avahi-browse -p output. True for a "=;" line (record
// filled in); "+;" and "-;" lines and anything else give false.
bool ParseBrowseLine(const std::string& line, TMDNS_RECORD* record);

// The value of key in the record's TXT strings; false when it has no such key.
bool TxtValue(const TMDNS_RECORD& record, const std::string& key, std::string* value);

// Browses type (every type when empty) with avahi-browse -rpk for durationMs
// and returns the services resolved and not withdrawn ("-;") by the end.
std::vector<TMDNS_RECORD> BrowseMdns(const std::string& type, int durationMs);

// Browses type until the instance name resolves or timeoutMs passes. True
// with found set when it resolved.
bool WaitForMdns(const std::string& type, const std::string& name, int timeoutMs,
                 TMDNS_RECORD* found);

#endif
