// SPDX-License-Identifier: MIT
// Arbitrary bytes as config.xml. Each input is written to one temporary file
// (its name chosen once per process) and loaded into a fresh engine. When it
// loads, the tables are saved and loaded again: the second load must give the
// same tables and listen policy, whatever names and attributes the input
// held, and find nothing to report in what the writer wrote.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "engine/RTEngine.h"

static std::string Folder() {
  static std::string folder;
  if (folder.empty()) {
    // tmpfs when there is one: the writer flushes every file to disk.
    std::string pattern =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm/orv_cfgfuzz_XXXXXX" : "/tmp/orv_cfgfuzz_XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) abort();
    folder = pattern;
    static std::string cleanup;
    cleanup = folder;
    atexit([] {
      unlink((cleanup + "/in.xml").c_str());
      unlink((cleanup + "/out.xml").c_str());
      unlink((cleanup + "/out.xml.tmp").c_str());
      rmdir(cleanup.c_str());
    });
  }
  return folder;
}

static bool SameTables(const CRTEngine& a, const CRTEngine& b) {
  if (a.GetListenPolicy() != b.GetListenPolicy()) return false;
  for (int i = 0; i < MAX_SESSION_SLOTS; i++) {
    const TSESSION_CONTROL& x = a.Sessions[i];
    const TSESSION_CONTROL& y = b.Sessions[i];
    if (x.InUse != y.InUse) return false;
    if (!x.InUse) continue;
    if (x.SessionName != y.SessionName || x.DNSName != y.DNSName || x.LocalPort != y.LocalPort ||
        x.Enabled != y.Enabled || x.Mode != y.Mode || x.PeerIndex != y.PeerIndex ||
        x.RecoveryJournal != y.RecoveryJournal || x.AuthMethod != y.AuthMethod ||
        x.AuthUser != y.AuthUser)
      return false;
  }
  for (int i = 0; i < MAX_DIRECTORY_SLOTS; i++) {
    const TREMOTE_ENTRY& x = a.Directory[i];
    const TREMOTE_ENTRY& y = b.Directory[i];
    if (x.InUse != y.InUse) return false;
    if (!x.InUse) continue;
    if (x.Name != y.Name || x.IPAddress != y.IPAddress || x.Port != y.Port ||
        x.Passive != y.Passive || x.HostName != y.HostName || x.AuthMethod != y.AuthMethod ||
        x.AuthUser != y.AuthUser)
      return false;
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = Folder() + "/in.xml";
  const std::string out = Folder() + "/out.xml";
  FILE* f = fopen(in.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  if (fclose(f) != 0) abort();

  CRTEngine loaded;
  int result = loaded.LoadConfiguration(wxString::FromUTF8(in.c_str()));
  if (result != ENGINE_OK && result != ENGINE_FILE_UNREADABLE &&
      result != ENGINE_FILE_NOT_A_CONFIGURATION)
    abort();
  if (result != ENGINE_OK) {
    if (!loaded.LoadProblems().empty()) abort();
    return 0;
  }
  // Only what passed the checks is in the tables.
  if (loaded.GetListenPolicy() > LISTEN_NOBODY) abort();
  for (const TSESSION_CONTROL& s : loaded.Sessions)
    if (s.InUse && (s.AuthMethod > AUTH_USER || s.LocalPort > MAX_UDP_PORT)) abort();
  for (const TREMOTE_ENTRY& p : loaded.Directory)
    if (p.InUse && (p.AuthMethod > AUTH_USER || p.Port > MAX_UDP_PORT)) abort();

  loaded.ConfigurationChanged = true;
  wxString reason;
  if (loaded.SaveConfiguration(wxString::FromUTF8(out.c_str()), &reason) != ENGINE_OK) {
    fprintf(stderr, "save failed: %s\n", static_cast<const char*>(reason.utf8_str()));
    abort();
  }
  CRTEngine again;
  if (again.LoadConfiguration(wxString::FromUTF8(out.c_str())) != ENGINE_OK) abort();
  if (!again.LoadProblems().empty()) {
    fprintf(stderr, "the saved file: %s\n",
            static_cast<const char*>(again.LoadProblems()[0].utf8_str()));
    abort();
  }
  if (!SameTables(loaded, again)) abort();
  return 0;
}
