// SPDX-License-Identifier: MIT
// config.xml: reader and writer, round trips, ignored elements, failures.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/RTEngine.h"
#include "tests/common/TestUtil.h"

namespace {

// Checks how CRTEngine writes its session and peer tables to config.xml and reads them back,
// including the text of the problems a load reports and what a failed save leaves on disk. The
// tests put an engine or a hand-written file into a known state, save or load, and compare
// one-line descriptions of the slots, the exact file text or the folder's listing. ConfigFile
// gives each test a temporary folder, and ConfigFileSaveFailure adds an old file and a full
// session table. Saving depends on ConfigurationChanged: a successful load clears it, so tests
// that save after a load set it again.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The set makes the comparison independent of directory order, and comparing it whole reveals a
// temporary file left behind by a save.
std::set<std::string> ListFolder(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.insert(e.path().filename().string());
  return names;
}

// "|auth=N" and "|user=name", each when set.
std::string DescribeAuthentication(uint32_t method, const wxString& user) {
  std::string text;
  // Method and user are shown independently of each other, so a user name stored without a method
  // is still visible in a comparison.
  if (method != AUTH_NONE) text += "|auth=" + std::to_string(method);
  if (!user.empty()) text += "|user=" + std::string(user.utf8_str());
  return text;
}

// "name|dns|port|enable|mode|peer" for a session in use, then its
// authentication; "-" otherwise.
std::string Describe(const TSESSION_CONTROL& s) {
  // The fields of a free slot are not shown, so leftovers in it do not make two tables differ.
  if (!s.InUse) return "-";
  // PeerIndex appears as the engine holds it, -1 for no peer, while the file stores it plus one.
  // RecoveryJournal is not part of this text, so tests about the journal have to check that field
  // themselves.
  return std::string(s.SessionName.utf8_str()) + "|" + std::string(s.DNSName.utf8_str()) + "|" +
         std::to_string(s.LocalPort) + "|" + (s.Enabled ? "1" : "0") + "|" +
         std::to_string(s.Mode) + "|" + std::to_string(s.PeerIndex.load()) +
         DescribeAuthentication(s.AuthMethod, s.AuthUser);
}

// "name|a.b.c.d|port|passive" for a peer in use, followed by "|host" when it
// has a host name and its authentication; "-" otherwise.
std::string Describe(const TREMOTE_ENTRY& p) {
  if (!p.InUse) return "-";
  // The address is in host byte order with the first number in the top byte: 0xC0A80A14 gives
  // 192.168.10.20.
  uint32_t a = p.IPAddress;
  std::string text = std::string(p.Name.utf8_str()) + "|" + std::to_string(a >> 24) + "." +
                     std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
                     std::to_string(a & 255) + "|" + std::to_string(p.Port) + "|" +
                     (p.Passive ? "1" : "0");
  if (!p.HostName.empty()) text += "|" + std::string(p.HostName.utf8_str());
  return text + DescribeAuthentication(p.AuthMethod, p.AuthUser);
}

// The tables and the listen policy.
std::string DescribeAll(const CRTEngine& e) {
  // Every slot gets a line, free ones too, so an entry that comes back in another slot makes the
  // texts differ. ConfigurationChanged and the load's problems are not included.
  std::string all = "listen " + std::to_string(e.GetListenPolicy()) + "\n";
  for (const auto& s : e.Sessions) all += Describe(s) + "\n";
  for (const auto& p : e.Directory) all += Describe(p) + "\n";
  return all;
}

// The load's problems, one a line.
std::string Problems(const CRTEngine& e) {
  std::string all;
  for (const wxString& p : e.LoadProblems()) all += std::string(p.utf8_str()) + "\n";
  return all;
}

// Wraps elements in the declaration and a root without attributes. A test that needs a listen
// attribute or a damaged root writes its text by hand instead.
std::string File(const std::string& rootContent) {
  return "<?xml version='1.0' encoding='utf-8'?>\n<orvalisconfig>" + rootContent +
         "</orvalisconfig>\n";
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/orv_config_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Dir = pattern;
    Path = Dir + "/config.xml";
  }
  void TearDown() override {
    // A test that stops early at an ASSERT may leave the folder immutable, and then nothing in it
    // could be removed. On an ordinary folder the call changes nothing.
    SetImmutable(Dir, false);
    std::filesystem::remove_all(Dir);
  }
  wxString WxPath() const { return wxString::FromUTF8(Path.c_str()); }

  std::string Dir;
  std::string Path;
};

// Fills the tables with values that are hard to write, saves them, and expects a second engine to
// read back the same slots. The free session slot between two used ones shows that the index
// attribute, and not the order of elements, decides where an entry goes.
TEST_F(ConfigFile, SaveThenLoadGivesTheSameTables) {
  CRTEngine a;
  // Holds the characters with a meaning in XML together with UTF-8 sequences of two, three and
  // four bytes.
  const wxString odd = wxString::FromUTF8("A&B <x> \"q\" 'r' Grüße 日本 \xF0\x9F\x8E\xB9");
  ASSERT_EQ(a.AddSession(odd, wxString::FromUTF8("host&<>\".local é"), 5004, 0), 0);
  ASSERT_EQ(a.AddSession("Second", "", 6000, 1), 0);
  // An XML reader turns a raw tab or line break in an attribute into a blank, so these come back
  // intact only if they are written as character references. Mode 7 shows that an unusual mode
  // survives the trip too.
  ASSERT_EQ(a.AddSession("Third", "tab\there\nnew line\r", 65335, 7), 0);
  ASSERT_EQ(a.DeleteSession(1), 0);  // a free slot between two in use
  a.Sessions[0].Enabled = true;
  // 31 is the last peer slot and 0, set below, the first, so both ends of the range go through the
  // file's index plus one. No peer occupies slot 31; the link is saved all the same.
  a.Sessions[0].PeerIndex = 31;
  a.Sessions[2].PeerIndex = 0;
  ASSERT_EQ(a.AddPeerEntry(odd, 0xC0A80A14, 5008, true), 0);
  ASSERT_EQ(a.AddPeerEntry("Plain", 0x7F000001, 5004, false), 0);
  ASSERT_EQ(a.AddPeerEntry("Gone", 0, 1, false), 0);
  ASSERT_EQ(a.DeletePeerEntry(1), 0);
  ASSERT_EQ(a.AddPeerEntry("Zero", 0, 0, false), 0);  // refills slot 1
  const wxString host = wxString::FromUTF8("st&<u>\"d\"\tio\n.local é");
  a.Directory[0].HostName = host;
  a.Directory[2].HostName = "keys.local";
  a.Sessions[0].AuthMethod = AUTH_USER;
  a.Sessions[0].AuthUser = odd;
  a.Sessions[2].AuthMethod = AUTH_SECRET;
  a.Directory[0].AuthMethod = AUTH_SECRET;
  a.Directory[2].AuthMethod = AUTH_USER;
  a.Directory[2].AuthUser = host;
  a.SetListenPolicy(LISTEN_NOBODY);
  ASSERT_EQ(a.SaveConfiguration(WxPath()), 0);

  std::string text = ReadText(Path);
  // The apostrophes stay as they are, since the attribute is delimited by double quotes; the
  // ampersand, the angle brackets and the double quotes are escaped.
  EXPECT_NE(text.find("name=\"A&amp;B &lt;x&gt; &quot;q&quot; 'r' Grüße 日本 \xF0\x9F\x8E\xB9\""),
            std::string::npos)
      << text;

  CRTEngine b;
  // Set beforehand so that the false expected after the load shows that loading clears it.
  b.ConfigurationChanged = true;
  ASSERT_EQ(b.LoadConfiguration(WxPath()), 0);
  EXPECT_FALSE(b.ConfigurationChanged);
  EXPECT_EQ(DescribeAll(b), DescribeAll(a));
  EXPECT_EQ(b.Sessions[0].SessionName, odd);
  EXPECT_EQ(b.Sessions[2].DNSName, "tab\there\nnew line\r");
  EXPECT_EQ(b.Directory[0].Name, odd);
  EXPECT_EQ(b.Directory[0].HostName, host);
  EXPECT_EQ(b.Directory[2].HostName, "keys.local");
  EXPECT_TRUE(b.Directory[1].HostName.empty());
  // 5006 is what a new engine holds in this slot. Had the loader filled it from an element without
  // a port, it would be 5004.
  EXPECT_EQ(b.Sessions[1].LocalPort, 5006u);  // not in the file: untouched
  EXPECT_EQ(b.Sessions[0].AuthUser, odd);
  EXPECT_EQ(b.Directory[2].AuthUser, host);
  EXPECT_EQ(Problems(b), "");
}

// Pins the file byte for byte, including the two blanks before DNS, the tabs and the order of the
// attributes. A change to the writer that only moves white space fails here, though the file would
// load the same.
TEST_F(ConfigFile, WritesTheExactFormat) {
  CRTEngine e;
  ASSERT_EQ(e.AddSession("Default", "", 5004, 0), 0);
  ASSERT_EQ(e.AddSession("Net", "studio.local", 5010, 1), 0);
  e.Sessions[0].Enabled = true;
  // Slot 1 is the second peer, so the file says connect="2", which matches index="2" of the peer
  // Right. The other session has no peer and gets connect="0".
  e.Sessions[0].PeerIndex = 1;
  ASSERT_EQ(e.AddPeerEntry("Left", 0x0A000002, 5004, false), 0);
  ASSERT_EQ(e.AddPeerEntry("Right", 0xC0A80001, 5100, true), 0);
  ASSERT_EQ(e.SaveConfiguration(WxPath()), 0);
  EXPECT_EQ(
      ReadText(Path),
      "<?xml version='1.0' encoding='utf-8'?>\n"
      "<orvalisconfig>\n"
      "\t<sessions>\n"
      "\t\t<session index=\"1\" name=\"Default\"  DNS=\"\" enable=\"1\" mode=\"0\" "
      "port=\"5004\" connect=\"2\" />\n"
      "\t\t<session index=\"2\" name=\"Net\"  DNS=\"studio.local\" enable=\"0\" mode=\"1\" "
      "port=\"5010\" connect=\"0\" />\n"
      "\t</sessions>\n"
      "\t<directory>\n"
      "\t\t<peer index=\"1\" name=\"Left\" address=\"10.0.0.2\" passive=\"0\" port=\"5004\" />\n"
      "\t\t<peer index=\"2\" name=\"Right\" address=\"192.168.0.1\" passive=\"1\" "
      "port=\"5100\" />\n"
      "\t</directory>\n"
      "</orvalisconfig>\n");
  EXPECT_TRUE(e.ConfigurationChanged);  // saving does not clear it

  CRTEngine empty;
  // Nothing was changed in this engine, so without the flag the save would write nothing and leave
  // the earlier file in place.
  empty.ConfigurationChanged = true;
  ASSERT_EQ(empty.SaveConfiguration(WxPath()), 0);
  EXPECT_EQ(ReadText(Path),
            "<?xml version='1.0' encoding='utf-8'?>\n<orvalisconfig>\n\t<sessions>\n"
            "\t</sessions>\n\t<directory>\n\t</directory>\n</orvalisconfig>\n");
}

// The optional attributes are journal, auth, user, host and listen. Entries with and without them
// sit side by side, so the expected text shows both that a set value is written and that a default
// leaves no trace.
TEST_F(ConfigFile, ListenPolicyAndAuthenticationAreWrittenOnlyWhenSet) {
  CRTEngine e;
  e.SetListenPolicy(LISTEN_DIRECTORY);
  ASSERT_EQ(e.AddSession("Host", "", 5004, 1), 0);
  ASSERT_EQ(e.AddSession("Open", "", 5006, 1), 0);
  ASSERT_EQ(e.AddSession("Secret", "", 5008, 1), 0);
  e.Sessions[0].AuthMethod = AUTH_USER;
  e.Sessions[0].AuthUser = wxString::FromUTF8("ann & \"bö\"\t");
  e.Sessions[2].AuthMethod = AUTH_SECRET;
  e.Sessions[2].RecoveryJournal = false;
  ASSERT_EQ(e.AddPeerEntry("Keys", 0x0A000002, 5004, false), 0);
  ASSERT_EQ(e.AddPeerEntry("Desk", 0x0A000003, 5005, true), 0);
  ASSERT_EQ(e.AddPeerEntry("Named", 0x0A000004, 5006, false), 0);
  e.Directory[0].AuthMethod = AUTH_SECRET;
  e.Directory[1].AuthMethod = AUTH_USER;
  e.Directory[1].AuthUser = "me<>";
  e.Directory[1].HostName = "desk.local";
  // A user name without a method is written as well; leaving it out would lose it at the next
  // load.
  e.Directory[2].AuthUser = "only a name";
  ASSERT_EQ(e.SaveConfiguration(WxPath()), 0);
  const std::string body =
      "\t<sessions>\n"
      "\t\t<session index=\"1\" name=\"Host\"  DNS=\"\" enable=\"0\" mode=\"1\" port=\"5004\" "
      "connect=\"0\" auth=\"2\" user=\"ann &amp; &quot;bö&quot;&#9;\" />\n"
      "\t\t<session index=\"2\" name=\"Open\"  DNS=\"\" enable=\"0\" mode=\"1\" port=\"5006\" "
      "connect=\"0\" />\n"
      "\t\t<session index=\"3\" name=\"Secret\"  DNS=\"\" enable=\"0\" mode=\"1\" port=\"5008\" "
      "connect=\"0\" journal=\"0\" auth=\"1\" />\n"
      "\t</sessions>\n"
      "\t<directory>\n"
      "\t\t<peer index=\"1\" name=\"Keys\" address=\"10.0.0.2\" passive=\"0\" port=\"5004\" "
      "auth=\"1\" />\n"
      "\t\t<peer index=\"2\" name=\"Desk\" address=\"10.0.0.3\" passive=\"1\" port=\"5005\" "
      "host=\"desk.local\" auth=\"2\" user=\"me&lt;&gt;\" />\n"
      "\t\t<peer index=\"3\" name=\"Named\" address=\"10.0.0.4\" passive=\"0\" port=\"5006\" "
      "user=\"only a name\" />\n"
      "\t</directory>\n"
      "</orvalisconfig>\n";
  EXPECT_EQ(ReadText(Path),
            "<?xml version='1.0' encoding='utf-8'?>\n"
            "<orvalisconfig listen=\"directory\">\n" +
                body);
  // The expected text alone does not show that the reader understands these attributes, so the
  // file is loaded again and the tables compared.
  CRTEngine back;
  ASSERT_EQ(back.LoadConfiguration(WxPath()), 0);
  EXPECT_EQ(DescribeAll(back), DescribeAll(e));
  EXPECT_EQ(Problems(back), "");

  // The policy alone changes the root element; LISTEN_ANYONE leaves it bare,
  // and a value no policy has is written as the strictest.
  const struct {
    // Assigned straight to the field below, which lets the value 7 reach the writer.
    uint32_t policy;
    const char* root;
  } roots[] = {{LISTEN_NOBODY, "<orvalisconfig listen=\"nobody\">\n"},
               {LISTEN_ANYONE, "<orvalisconfig>\n"},
               {7, "<orvalisconfig listen=\"nobody\">\n"}};
  for (const auto& r : roots) {
    e.ListenPolicy = r.policy;
    ASSERT_EQ(e.SaveConfiguration(WxPath()), 0);
    EXPECT_EQ(ReadText(Path),
              std::string("<?xml version='1.0' encoding='utf-8'?>\n") + r.root + body)
        << r.policy;
    // The same engine loads each file in turn, so a bare root has to bring the policy back from
    // nobody to anyone.
    ASSERT_EQ(back.LoadConfiguration(WxPath()), 0);
    // LISTEN_NOBODY is the highest policy here, so min leaves the real ones as they are and turns
    // 7 into nobody, which is what the written text says.
    EXPECT_EQ(back.GetListenPolicy(), std::min<uint32_t>(r.policy, LISTEN_NOBODY));
  }
}

// A missing attribute means anyone, but a value that is not one of the three exact words means
// nobody: a misspelt value closes the listener, and the load reports it. A misspelt attribute name
// counts as a missing one and is reported as unknown.
TEST_F(ConfigFile, ListenAttribute) {
  // Each case starts from a policy other than the expected one: the loader
  // sets it, absent or not.
  struct Case {
    const char* attributes;
    uint32_t policy;
    const char* problems;
  } cases[] = {
      {"", LISTEN_ANYONE, ""},
      {" listen=\"directory\"", LISTEN_DIRECTORY, ""},
      {" listen=\"nobody\"", LISTEN_NOBODY, ""},
      {" listen=\"anyone\"", LISTEN_ANYONE, ""},
      {" listen=\"\"", LISTEN_NOBODY,
       "<orvalisconfig>: listen \"\" is not anyone, directory or nobody; taken as nobody\n"},
      {" listen=\"Directory\"", LISTEN_NOBODY,
       "<orvalisconfig>: listen \"Directory\" is not anyone, directory or nobody; taken as "
       "nobody\n"},
      {" listen=\"1\"", LISTEN_NOBODY,
       "<orvalisconfig>: listen \"1\" is not anyone, directory or nobody; taken as nobody\n"},
      {" lissen=\"directory\"", LISTEN_ANYONE,
       "<orvalisconfig>: unknown attribute \"lissen\" ignored\n"},
  };
  for (const Case& c : cases) {
    WriteText(Path, std::string("<?xml version='1.0' encoding='utf-8'?>\n<orvalisconfig") +
                        c.attributes + "><sessions/></orvalisconfig>\n");
    CRTEngine e;
    // The directory case starts from nobody and all others from directory, so no case can pass
    // because the loader left the policy alone.
    e.SetListenPolicy(c.policy == LISTEN_DIRECTORY ? LISTEN_NOBODY : LISTEN_DIRECTORY);
    ASSERT_EQ(e.LoadConfiguration(WxPath()), 0) << c.attributes;
    EXPECT_EQ(e.GetListenPolicy(), c.policy) << c.attributes;
    EXPECT_EQ(Problems(e), c.problems) << c.attributes;
    // Taking a bad value as nobody does not count as a change that needs saving.
    EXPECT_FALSE(e.ConfigurationChanged) << c.attributes;
  }
}

// The host name is escaped like the names, the tab as &#9;, and an entry without one gets no host
// attribute, not an empty one.
TEST_F(ConfigFile, HostNameIsWrittenOnlyWhenSet) {
  CRTEngine e;
  ASSERT_EQ(e.AddPeerEntry("Named", 0x0A000002, 5004, false), 0);
  ASSERT_EQ(e.AddPeerEntry("Plain", 0xC0A80001, 5100, true), 0);
  e.Directory[0].HostName = wxString::FromUTF8("a&b \"c\" <d>\tö.local");
  ASSERT_EQ(e.SaveConfiguration(WxPath()), 0);
  EXPECT_EQ(ReadText(Path),
            "<?xml version='1.0' encoding='utf-8'?>\n"
            "<orvalisconfig>\n"
            "\t<sessions>\n"
            "\t</sessions>\n"
            "\t<directory>\n"
            "\t\t<peer index=\"1\" name=\"Named\" address=\"10.0.0.2\" passive=\"0\" "
            "port=\"5004\" host=\"a&amp;b &quot;c&quot; &lt;d&gt;&#9;ö.local\" />\n"
            "\t\t<peer index=\"2\" name=\"Plain\" address=\"192.168.0.1\" passive=\"1\" "
            "port=\"5100\" />\n"
            "\t</directory>\n"
            "</orvalisconfig>\n");
}

TEST_F(ConfigFile, ElementsAttributesAndDefaults) {
  // Each case loads one root content into a fresh engine and shows session
  // slot 1 (index "2") and peer slot 1 (index "2") afterwards, and the
  // problems the load reports, one a line.
  struct Case {
    const char* content;
    // The text Describe gives for the slot; "-" where the element was refused or put in another
    // place.
    const char* session;
    const char* peer;
    // Compared whole, so an unexpected message fails the case as much as a missing one. An index
    // is quoted as written: " 2" shows as two blanks after the word peer.
    const char* problems;
  } cases[] = {
      // Missing attributes take their defaults.
      {"<sessions><session index=\"2\"/></sessions>", "Default|Default|5004|0|0|-1", "-", ""},
      {"<directory><peer index=\"2\"/></directory>", "-", "Default peer|192.168.0.1|5004|0", ""},
      // Slot numbers.
      {"<sessions><session index=\"0\" name=\"S\"/><session index=\"17\" name=\"S\"/></sessions>",
       "-", "-",
       "session 0 \"S\": index not between 1 and 16; not loaded\n"
       "session 17 \"S\": index not between 1 and 16; not loaded\n"},
      {"<sessions><session name=\"no index\"/></sessions><directory><peer name=\"no index\"/>"
       "</directory>",
       "-", "-",
       "session \"no index\": no index; not loaded\npeer \"no index\": no index; not loaded\n"},
      {"<directory><peer index=\"0\"/><peer index=\"33\"/></directory>", "-", "-",
       "peer 0: index not between 1 and 32; not loaded\n"
       "peer 33: index not between 1 and 32; not loaded\n"},
      {"<sessions><session index=\" +2xyz\" name=\"atoi\"/></sessions>", "atoi|Default|5004|0|0|-1",
       "-", ""},
      {"<sessions><session index=\"4294967298\" name=\"wraps\"/></sessions>", "-", "-",
       "session 4294967298 \"wraps\": index not between 1 and 16; not loaded\n"},
      // Ports.
      {"<sessions><session index=\"2\" port=\"70000\"/></sessions>"
       "<directory><peer index=\"2\" port=\"70000\"/></directory>",
       "-", "-",
       "session 2: port \"70000\" not between 0 and 65535; not loaded\n"
       "peer 2: port \"70000\" not between 0 and 65535; not loaded\n"},
      {"<sessions><session index=\"2\" port=\"-1\"/></sessions>", "-", "-",
       "session 2: port \"-1\" not between 0 and 65535; not loaded\n"},
      {"<sessions><session index=\"2\" port=\"4294968296\"/></sessions>", "-", "-",
       "session 2: port \"4294968296\" not between 0 and 65535; not loaded\n"},
      {"<sessions><session index=\"2\" port=\"65535\"/></sessions>"
       "<directory><peer index=\"2\" port=\"0\"/></directory>",
       "Default|Default|65535|0|0|-1", "Default peer|192.168.0.1|0|0", ""},
      // connect = peer index + 1; outside 1..32 means no peer.
      {"<sessions><session index=\"2\" connect=\"0\"/></sessions>", "Default|Default|5004|0|0|-1",
       "-", ""},
      {"<sessions><session index=\"2\" connect=\"-3\"/></sessions>", "Default|Default|5004|0|0|-1",
       "-", "session 2: connect \"-3\" is not a peer index (1 to 32); taken as 0\n"},
      {"<sessions><session index=\"2\" connect=\"33\"/></sessions>", "Default|Default|5004|0|0|-1",
       "-", "session 2: connect \"33\" is not a peer index (1 to 32); taken as 0\n"},
      {"<sessions><session index=\"2\" connect=\"32\"/></sessions>", "Default|Default|5004|0|0|31",
       "-", ""},
      // Flags are true only for the exact text "1".
      {"<sessions><session index=\"2\" enable=\"yes\"/></sessions>"
       "<directory><peer index=\"2\" passive=\"true\"/></directory>",
       "Default|Default|5004|0|0|-1", "Default peer|192.168.0.1|5004|0",
       "session 2: enable \"yes\" is neither 0 nor 1; taken as 0\n"
       "peer 2: passive \"true\" is neither 0 nor 1; taken as 0\n"},
      {"<sessions><session index=\"2\" enable=\" 1\"/></sessions>", "Default|Default|5004|0|0|-1",
       "-", "session 2: enable \" 1\" is neither 0 nor 1; taken as 0\n"},
      {"<sessions><session index=\"2\" enable=\"1\" mode=\"1\" name=\"\" DNS=\"\"/></sessions>"
       "<directory><peer index=\"2\" passive=\"1\"/></directory>",
       "||5004|1|1|-1", "Default peer|192.168.0.1|5004|1", ""},
      // The mode is not checked.
      {"<sessions><session index=\"2\" mode=\"9\"/></sessions>", "Default|Default|5004|0|9|-1", "-",
       ""},
      {"<sessions><session index=\"2\" mode=\"-1\"/></sessions>",
       "Default|Default|5004|0|4294967295|-1", "-", ""},
      // Addresses as inet_addr reads them.
      {"<directory><peer index=\"2\" address=\"255.255.255.255\"/></directory>", "-", "-",
       "peer 2: address \"255.255.255.255\" is the broadcast address; not loaded\n"},
      {"<directory><peer index=\"2\" address=\"not an address\"/></directory>", "-", "-",
       "peer 2: address \"not an address\" is not an IPv4 address; not loaded\n"},
      {"<directory><peer index=\"2\" address=\"\"/></directory>", "-", "-",
       "peer 2: address \"\" is not an IPv4 address; not loaded\n"},
      {"<directory><peer index=\"2\" address=\"10.1\"/></directory>", "-",
       "Default peer|10.0.0.1|5004|0", ""},
      {"<directory><peer index=\"2\" address=\"0xC0.0250.1.0x2\"/></directory>", "-",
       "Default peer|192.168.1.2|5004|0", ""},
      // Elements are read only under the right parent and with the right name.
      {"<sessions><peer index=\"2\"/><Session index=\"2\"/></sessions>"
       "<directory><session index=\"2\"/></directory>",
       "-", "-",
       "<sessions>: unknown element <peer> ignored\n"
       "<sessions>: unknown element <Session> ignored\n"
       "<directory>: unknown element <session> ignored\n"},
      {"<other><session index=\"2\"/></other><session index=\"2\"/><!-- note -->text", "-", "-",
       "<orvalisconfig>: unknown element <other> ignored\n"
       "<orvalisconfig>: unknown element <session> ignored\n"},
      // Unknown attributes are named; the element is loaded.
      {"<sessions mine=\"1\"><session index=\"2\" prot=\"6000\" Name=\"x\"/></sessions>",
       "Default|Default|5004|0|0|-1", "-",
       "<sessions>: unknown attribute \"mine\" ignored\n"
       "session 2: unknown attribute \"prot\" ignored\n"
       "session 2: unknown attribute \"Name\" ignored\n"},
      // Several groups are all read; a later element for the same slot wins.
      {"<sessions><session index=\"2\" name=\"first\"/></sessions>"
       "<sessions><session index=\"2\" name=\"second\"/></sessions>",
       "second|Default|5004|0|0|-1", "-",
       "session 2 \"first\": replaced by a later session with index 2; not loaded\n"},
      {"<directory><peer index=\"2\" name=\"one\"/><peer index=\" 2\" name=\"two\"/>"
       "<peer index=\"2\" name=\"three\"/></directory>",
       "-", "three|192.168.0.1|5004|0",
       "peer 2 \"one\": replaced by a later peer with index 2; not loaded\n"
       "peer  2 \"two\": replaced by a later peer with index 2; not loaded\n"},
      {"<directory><peer index=\"2\" name=\"a&amp;b&#9;&lt;&#x65E5;\"/></directory>", "-",
       "a&b\t<日|192.168.0.1|5004|0", ""},
      // The host name, unescaped like the names; empty means none.
      {"<directory><peer index=\"2\" host=\"studio.local\"/></directory>", "-",
       "Default peer|192.168.0.1|5004|0|studio.local", ""},
      {"<directory><peer index=\"2\" host=\"a&amp;b&#9;&lt;&#x65E5;&quot;\"/></directory>", "-",
       "Default peer|192.168.0.1|5004|0|a&b\t<日\"", ""},
      {"<directory><peer index=\"2\" host=\"\" address=\"10.0.0.9\"/></directory>", "-",
       "Default peer|10.0.0.9|5004|0", ""},
      {"<directory><peer index=\"2\" host=\"x.local\" port=\"70000\"/></directory>", "-", "-",
       "peer 2: port \"70000\" not between 0 and 65535; not loaded\n"},
      // Authentication: the method exactly 0, 1 or 2 (anything else: the
      // element is not loaded), the user name unescaped like the names.
      {"<sessions><session index=\"2\" auth=\"2\" user=\"a&amp;b&#10;&quot;\"/></sessions>"
       "<directory><peer index=\"2\" auth=\"1\"/></directory>",
       "Default|Default|5004|0|0|-1|auth=2|user=a&b\n\"", "Default peer|192.168.0.1|5004|0|auth=1",
       ""},
      {"<sessions><session index=\"2\" auth=\"0\" user=\"\"/></sessions>"
       "<directory><peer index=\"2\" user=\"me\"/></directory>",
       "Default|Default|5004|0|0|-1", "Default peer|192.168.0.1|5004|0|user=me", ""},
      {"<sessions><session index=\"2\" name=\"S\" auth=\"3\"/></sessions>"
       "<directory><peer index=\"2\" auth=\" 1\"/></directory>",
       "-", "-",
       "session 2 \"S\": auth \"3\" is not 0, 1 or 2; not loaded\n"
       "peer 2: auth \" 1\" is not 0, 1 or 2; not loaded\n"},
      {"<sessions><session index=\"2\" auth=\"\"/></sessions>"
       "<directory><peer index=\"2\" auth=\"secret\"/></directory>",
       "-", "-",
       "session 2: auth \"\" is not 0, 1 or 2; not loaded\n"
       "peer 2: auth \"secret\" is not 0, 1 or 2; not loaded\n"},
  };
  for (const Case& c : cases) {
    WriteText(Path, File(c.content));
    CRTEngine e;
    // Loading sets the host name and the authentication of the slot it
    // fills, absent or not.
    e.Directory[1].HostName = "stale.local";
    // If the loader skipped an absent attribute instead of resetting the field, "|user=stale"
    // would show in the description. Refused entries still give "-", as the slot is not in use.
    e.Sessions[1].AuthMethod = e.Directory[1].AuthMethod = AUTH_USER;
    e.Sessions[1].AuthUser = e.Directory[1].AuthUser = "stale";
    ASSERT_EQ(e.LoadConfiguration(WxPath()), 0) << c.content;
    EXPECT_EQ(Describe(e.Sessions[1]), c.session) << c.content;
    EXPECT_EQ(Describe(e.Directory[1]), c.peer) << c.content;
    EXPECT_EQ(Problems(e), c.problems) << c.content;
    // An index read wrongly would fill one of these slots, which the two descriptions above would
    // not show.
    for (int i = 0; i < MAX_SESSION_SLOTS; i++) {
      if (i == 1) continue;
      EXPECT_FALSE(e.Sessions[i].InUse) << c.content << " session " << i;
    }
    for (int i = 0; i < MAX_DIRECTORY_SLOTS; i++) {
      if (i == 1) continue;
      EXPECT_FALSE(e.Directory[i].InUse) << c.content << " peer " << i;
    }
  }
}

// Anything but "0" keeps the journal on, even " 0" and "00", which would be zero if read as
// numbers.
TEST_F(ConfigFile, RecoveryJournalAttribute) {
  // Only the exact text "0" turns the journal off. Each case starts from the
  // opposite value in the slot: the loader sets the field, whatever it held.
  struct Case {
    const char* attribute;
    // The expected field value. It has no meaning for the case that is not well-formed, as nothing
    // is loaded there.
    bool on;
  } cases[] = {
      {"", true},
      {" journal=\"0\"", false},
      {" journal=\"1\"", true},
      {" journal=\"\"", true},
      {" journal=\"no\"", true},
      {" journal=\" 0\"", true},
      {" journal=\"00\"", true},
      {" journal=\"-1\"", true},
      {" journal=\"&#0;\"", true},  // not well-formed: nothing is loaded
  };
  for (const Case& c : cases) {
    const std::string content =
        std::string("<sessions><session index=\"2\" name=\"J\"") + c.attribute + "/></sessions>";
    WriteText(Path, File(content));
    CRTEngine e;
    e.Sessions[1].RecoveryJournal = !c.on;
    int result = e.LoadConfiguration(WxPath());
    // Only the character reference to 0 may end here. Any other failure code fails the test, and
    // the slot must have stayed free.
    if (result != ENGINE_OK) {
      EXPECT_EQ(result, ENGINE_FILE_UNREADABLE) << content;
      EXPECT_FALSE(e.Sessions[1].InUse) << content;
      continue;
    }
    ASSERT_TRUE(e.Sessions[1].InUse) << content;
    EXPECT_EQ(e.Sessions[1].RecoveryJournal, c.on) << content;
    // None of the spellings may disturb the other fields of the session.
    EXPECT_EQ(Describe(e.Sessions[1]), "J|Default|5004|0|0|-1") << content;
  }
}

// Saves sessions with the journal on and off, loads them into a second engine, and then takes a
// changed setting back to the first. That covers both directions: the attribute turning the
// journal off, and its absence turning it on again.
TEST_F(ConfigFile, RecoveryJournalOffIsWrittenAndReadBack) {
  CRTEngine a;
  ASSERT_EQ(a.AddSession("On", "", 5004, 0), 0);
  ASSERT_EQ(a.AddSession("Off", "", 5006, 0), 0);
  ASSERT_EQ(a.AddSession("Net", "", 5008, 1), 0);
  EXPECT_TRUE(a.Sessions[1].RecoveryJournal);  // the default
  a.Sessions[1].RecoveryJournal = false;
  a.Sessions[2].RecoveryJournal = false;  // kept for NetUMP sessions too
  // Slot 3 is written as connect="4". No other session has that value, so the search further down
  // can find this session by it.
  a.Sessions[1].PeerIndex = 3;
  ASSERT_EQ(a.SaveConfiguration(WxPath()), 0);
  EXPECT_EQ(ReadText(Path),
            "<?xml version='1.0' encoding='utf-8'?>\n"
            "<orvalisconfig>\n"
            "\t<sessions>\n"
            "\t\t<session index=\"1\" name=\"On\"  DNS=\"\" enable=\"0\" mode=\"0\" "
            "port=\"5004\" connect=\"0\" />\n"
            "\t\t<session index=\"2\" name=\"Off\"  DNS=\"\" enable=\"0\" mode=\"0\" "
            "port=\"5006\" connect=\"4\" journal=\"0\" />\n"
            "\t\t<session index=\"3\" name=\"Net\"  DNS=\"\" enable=\"0\" mode=\"1\" "
            "port=\"5008\" connect=\"0\" journal=\"0\" />\n"
            "\t</sessions>\n"
            "\t<directory>\n"
            "\t</directory>\n"
            "</orvalisconfig>\n");

  CRTEngine b;
  ASSERT_EQ(b.LoadConfiguration(WxPath()), 0);
  // The description leaves the journal out, which is why the three checks below are needed as
  // well.
  EXPECT_EQ(DescribeAll(b), DescribeAll(a));
  EXPECT_TRUE(b.Sessions[0].RecoveryJournal);
  EXPECT_FALSE(b.Sessions[1].RecoveryJournal);
  EXPECT_FALSE(b.Sessions[2].RecoveryJournal);

  // The session turned back on is saved without the attribute; reloading
  // that file turns it on in an engine that had it off.
  b.Sessions[1].RecoveryJournal = true;
  // The load has cleared the flag and a direct write to a field does not set it, so without this
  // line the save would leave the old file.
  b.ConfigurationChanged = true;
  ASSERT_EQ(b.SaveConfiguration(WxPath()), 0);
  // The element has to close right after connect; a journal attribute would stand between them.
  EXPECT_NE(ReadText(Path).find("connect=\"4\" />"), std::string::npos);
  // Slots 1 and 2 of this engine still have the journal off from above. Only slot 1 may change,
  // since the third session keeps its journal="0" in the file.
  ASSERT_EQ(a.LoadConfiguration(WxPath()), 0);
  EXPECT_TRUE(a.Sessions[1].RecoveryJournal);
  EXPECT_FALSE(a.Sessions[2].RecoveryJournal);
}

// The second AddSession takes the slot that the first one left, so a flag not reset there would
// pass from the removed session to the new one and into the file.
TEST_F(ConfigFile, ARemovedAndAddedSessionStartsWithTheJournalOn) {
  CRTEngine e;
  ASSERT_EQ(e.AddSession("First", "", 5004, 0), 0);
  e.Sessions[0].RecoveryJournal = false;
  ASSERT_EQ(e.DeleteSession(0), 0);
  ASSERT_EQ(e.AddSession("Again", "", 5004, 0), 0);
  ASSERT_TRUE(e.Sessions[0].InUse);
  EXPECT_TRUE(e.Sessions[0].RecoveryJournal);
  e.ConfigurationChanged = true;
  ASSERT_EQ(e.SaveConfiguration(WxPath()), 0);
  // No session has the journal off, so the word may not occur anywhere in the file.
  EXPECT_EQ(ReadText(Path).find("journal"), std::string::npos);
}

// Loading merges the file into the tables and does not empty them first. A slot without an entry
// in the file keeps its definition, and so does one whose entry is refused.
TEST_F(ConfigFile, LoadKeepsWhatTheFileDoesNotName) {
  CRTEngine e;
  ASSERT_EQ(e.AddSession("Kept", "", 7000, 0), 0);
  ASSERT_EQ(e.AddSession("Replaced", "", 7002, 0), 0);
  ASSERT_EQ(e.AddPeerEntry("KeptPeer", 1, 2, false), 0);
  // The first element fills slot 1. The second is meant for slot 0, but its port is above 65535,
  // so the session named Kept stays.
  WriteText(Path, File("<sessions><session index=\"2\" name=\"New\" port=\"7004\"/>"
                       "<session index=\"1\" port=\"99999\" name=\"Dropped\"/></sessions>"));
  ASSERT_EQ(e.LoadConfiguration(WxPath()), 0);
  EXPECT_EQ(Describe(e.Sessions[0]), "Kept||7000|0|0|-1");
  EXPECT_EQ(Describe(e.Sessions[1]), "New|Default|7004|0|0|-1");
  // The address 1 is the lowest byte, hence 0.0.0.1. The file has no directory at all, which must
  // not clear the peers.
  EXPECT_EQ(Describe(e.Directory[0]), "KeptPeer|0.0.0.1|2|0");
  EXPECT_FALSE(e.ConfigurationChanged);
}

TEST_F(ConfigFile, LoadLeavesALiveSessionAlone) {
  // A slot whose session is running keeps its definition and what it owns;
  // the rest of the file is read. (Connected stands here for a session with
  // a running transport.)
  CRTEngine e;
  ASSERT_EQ(e.AddSession("Live", "", 7000, 0), 0);
  // The fixture starts no transport, so the flag is set by hand and taken back at the end, before
  // the engine is destroyed.
  e.Sessions[0].Connected = true;
  WriteText(Path, File("<sessions><session index=\"1\" name=\"Other\" mode=\"1\"/>"
                       "<session index=\"2\" name=\"Next\"/></sessions>"));
  ASSERT_EQ(e.LoadConfiguration(WxPath()), 0);
  EXPECT_EQ(Describe(e.Sessions[0]), "Live||7000|0|0|-1");
  EXPECT_TRUE(e.Sessions[0].Connected);
  // The refused element comes first in the file, so this shows that the loader went on after it.
  EXPECT_EQ(Describe(e.Sessions[1]), "Next|Default|5004|0|0|-1");
  // A running session is reported as a problem like a bad entry is, although the load itself
  // succeeds.
  EXPECT_EQ(Problems(e), "session 1 \"Other\": session 1 is running; not loaded\n");
  e.Sessions[0].Connected = false;
}

// Two failures are told apart: well-formed XML with another root element is not a configuration,
// anything the parser rejects is unreadable. The third text holds a complete session before it
// breaks off, so the loader must not fill slots before the whole file has been parsed.
TEST_F(ConfigFile, UnreadableFilesChangeNothing) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"<config><sessions><session index=\"1\" name=\"X\"/></sessions></config>",
       ENGINE_FILE_NOT_A_CONFIGURATION},
      {"<?xml version='1.0'?><other/>", ENGINE_FILE_NOT_A_CONFIGURATION},
      {"<orvalisconfig><sessions><session index=\"1\" name=\"X\"/></sessions>",
       ENGINE_FILE_UNREADABLE},
      {"<orvalisconfig><sessions><session index=\"1\" name=\"\xC3\x28\"/></sessions>"
       "</orvalisconfig>",
       ENGINE_FILE_UNREADABLE},  // not UTF-8
      {"<orvalisconfig><sessions><session index=\"1\" name=\"a&b\"/></sessions></orvalisconfig>",
       ENGINE_FILE_UNREADABLE},  // bare ampersand
      {"", ENGINE_FILE_UNREADABLE},
      {"plain text", ENGINE_FILE_UNREADABLE},
  };
  for (const Case& c : cases) {
    CRTEngine e;
    ASSERT_EQ(e.AddSession("Mine", "dns", 6000, 1), 0);
    ASSERT_EQ(e.AddPeerEntry("Peer", 0x0A000001, 5004, true), 0);
    // Taken before the load, so a slot or policy altered by a failed load shows up as a
    // difference.
    std::string before = DescribeAll(e);
    WriteText(Path, c.text);
    EXPECT_EQ(e.LoadConfiguration(WxPath()), c.expected) << c.text;
    EXPECT_EQ(DescribeAll(e), before) << c.text;
    // The additions above set the flag. A failed load must not clear it, or the next save would
    // write nothing and those entries would be lost.
    EXPECT_TRUE(e.ConfigurationChanged) << c.text;
  }
  CRTEngine e;
  // A path that does not exist and a folder both give the same code as a broken file.
  EXPECT_EQ(e.LoadConfiguration(wxString::FromUTF8((Dir + "/missing.xml").c_str())),
            ENGINE_FILE_UNREADABLE);
  EXPECT_EQ(e.LoadConfiguration(wxString::FromUTF8(Dir.c_str())),
            ENGINE_FILE_UNREADABLE);  // a folder
}

TEST_F(ConfigFile, UnchangedConfigurationLeavesTheFileAlone) {
  CRTEngine e;
  // With nothing changed the save reports success without creating a file, so the result 0 alone
  // does not prove that a file was written.
  ASSERT_EQ(e.SaveConfiguration(WxPath()), 0);
  EXPECT_FALSE(Exists(Path));

  // The comment and the layout are things the engine's own writer would not reproduce, so any
  // rewrite would be visible in the text.
  const std::string handMade = File(
      "\n  <sessions>\n    <session index=\"3\" name=\"Hand\"/>\n"
      "  </sessions>\n<!-- my notes -->\n");
  WriteText(Path, handMade);
  // The file gets a time far in the past, so even a rewrite with identical text would show in the
  // modification time.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), old, 0), 0);
  ASSERT_EQ(e.LoadConfiguration(WxPath()), 0);
  ASSERT_EQ(e.SaveConfiguration(WxPath()), 0);
  struct stat st;
  ASSERT_EQ(stat(Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(ReadText(Path), handMade);
  // A temporary file next to config.xml would mean that the save had started after all.
  EXPECT_EQ(ListFolder(Dir), std::set<std::string>{"config.xml"});
}

// The tests run as root, for whom permission bits do not stop a write. What
// does: an immutable folder (chattr +i), a file size limit that makes a write
// fail half way, and a folder that does not exist. Each failure gives the
// step that failed, the file it touched and the system's reason.
class ConfigFileSaveFailure : public ConfigFile {
 protected:
  // The base has to run first, as it creates the folder and sets Path. All session slots are
  // filled to make the new file much longer than the 512 bytes that one of the tests allows.
  void SetUp() override {
    ConfigFile::SetUp();
    WriteText(Path, Old);
    for (int i = 0; i < MAX_SESSION_SLOTS; i++)
      ASSERT_EQ(
          E.AddSession(wxString::Format("Session with a long name %d", i), "", 6000 + 2 * i, 0), 0);
  }
  // Builds the message the engine is expected to give, the step followed by the system's text for
  // the error number, so the comparison does not depend on the wording of strerror.
  static wxString Reason(const std::string& step, int error) {
    return wxString::FromUTF8((step + ": " + strerror(error)).c_str());
  }
  // The old file is as it was and no other file was left behind; then the
  // same save goes through once nothing is in the way, and clears the reason.
  void ExpectOldFileAndSaveWorks() {
    EXPECT_EQ(ReadText(Path), Old);
    EXPECT_EQ(ListFolder(Dir), std::set<std::string>{"config.xml"});
    // Filled first, so that the empty string expected after the save shows that a success clears
    // it.
    wxString reason = "left from the failure";
    ASSERT_EQ(E.SaveConfiguration(WxPath(), &reason), 0);
    EXPECT_EQ(reason, "");
    CRTEngine check;
    ASSERT_EQ(check.LoadConfiguration(WxPath()), 0);
    EXPECT_EQ(DescribeAll(check), DescribeAll(E));
  }
  // A valid configuration that differs from the tables in E, so the file shows by its content
  // whether a save reached it.
  const std::string Old = File("<sessions><session index=\"1\" name=\"Old\"/></sessions>");
  // Kept for the whole test, so the second save starts from the state that the failed one left.
  CRTEngine E;
};

// Stops the save at its first step, creating the temporary file beside config.xml. As the new text
// goes there first, the old file is never opened for writing.
TEST_F(ConfigFileSaveFailure, ImmutableFolder) {
  if (!SetImmutable(Dir, true)) GTEST_SKIP() << "cannot make a folder immutable here";
  wxString reason;
  EXPECT_EQ(E.SaveConfiguration(WxPath(), &reason), ENGINE_FILE_NOT_WRITTEN);
  // Made writable before the comparisons, since the helper at the end saves into the same folder.
  ASSERT_TRUE(SetImmutable(Dir, false));
  EXPECT_EQ(reason, Reason(Path + ".tmp could not be created", EPERM));
  ExpectOldFileAndSaveWorks();
}

// Before overwriting a file that did not load whole, the engine copies it aside. When that copy
// fails the save has to fail too, otherwise the only version of the user's file would be lost.
TEST_F(ConfigFileSaveFailure, ImmutableFolderWhileTheLoadedFileIsKeptAside) {
  // A file that could not be read, and one with an entry that was not loaded.
  const struct {
    std::string text;
    // Only the second text loads. Its port is out of range, so its entry is refused and the
    // session in slot 0 of E stays.
    int loaded;
    // The suffix tells the two reasons apart: .unreadable for a file that gave nothing, .bad for
    // one that was loaded in part.
    const char* suffix;
    const char* what;
  } cases[] = {
      {"<orvalisconfig><sessions>", ENGINE_FILE_UNREADABLE, ".unreadable",
       " could not be read when loaded"},
      {File("<sessions><session index=\"1\" name=\"Far\" port=\"99999\"/></sessions>"), ENGINE_OK,
       ".bad", " held entries that were not loaded"},
  };
  for (const auto& c : cases) {
    WriteText(Path, c.text);
    ASSERT_EQ(E.LoadConfiguration(WxPath()), c.loaded);
    // The successful load of the second case clears the flag, and a save without it would return
    // before it reached the folder.
    E.ConfigurationChanged = true;
    if (!SetImmutable(Dir, true)) GTEST_SKIP() << "cannot make a folder immutable here";
    wxString reason;
    EXPECT_EQ(E.SaveConfiguration(WxPath(), &reason), ENGINE_FILE_NOT_WRITTEN);
    ASSERT_TRUE(SetImmutable(Dir, false));
    // The message names both files: config.xml with the reason for keeping it, then the temporary
    // file of the copy, where the step failed.
    EXPECT_EQ(reason, Reason(Path + c.what + " and could not be kept aside: " + Path + c.suffix +
                                 ".tmp could not be created",
                             EPERM));
    EXPECT_EQ(ListFolder(Dir), std::set<std::string>{"config.xml"});
    EXPECT_EQ(ReadText(Path), c.text);
    // Still kept aside at the next save.
    ASSERT_EQ(E.SaveConfiguration(WxPath(), &reason), 0);
    // A failed attempt must not count as done, or this save would overwrite the file without a
    // copy.
    EXPECT_EQ(ReadText(Path + c.suffix), c.text);
    // Removed so that the next case again finds config.xml alone in the folder.
    std::filesystem::remove(Path + c.suffix);
  }
}

// The temporary file can be created here but not filled, so the test also covers removing a partly
// written one.
TEST_F(ConfigFileSaveFailure, WriteFailsHalfWay) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, whose default action ends the process. When it is
  // ignored, the write fails with EFBIG and the engine can report it.
  sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise it back
  // afterwards.
  small.rlim_cur = 512;  // the new file is about 2 kB
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  wxString reason;
  int result = E.SaveConfiguration(WxPath(), &reason);
  // The limit holds for the whole process, so it is lifted before the checks, whose output may
  // also go to a file.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(result, ENGINE_FILE_NOT_WRITTEN);
  EXPECT_EQ(reason, Reason(Path + ".tmp could not be written", EFBIG));
  ExpectOldFileAndSaveWorks();
}

// Neither path can be saved to. The save does not create missing folders, and an empty name is
// refused with a message of its own that has no system error behind it. The config.xml of the
// fixture is not involved and must stay as it was.
TEST_F(ConfigFileSaveFailure, MissingFolder) {
  const std::string missing = Dir + "/no/such/folder/config.xml";
  wxString reason;
  EXPECT_EQ(E.SaveConfiguration(wxString::FromUTF8(missing.c_str()), &reason),
            ENGINE_FILE_NOT_WRITTEN);
  EXPECT_EQ(reason, Reason(missing + ".tmp could not be created", ENOENT));
  EXPECT_EQ(E.SaveConfiguration("", &reason), ENGINE_FILE_NOT_WRITTEN);
  EXPECT_EQ(reason, "No file name to save to");
  ExpectOldFileAndSaveWorks();
}

// Follows the kept copy through its life: made at the first save after a failed load, left alone
// by later saves, numbered when the name is taken, and not made when a later load of the file
// succeeds.
TEST_F(ConfigFile, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
  const std::string readable = File("<sessions><session index=\"1\" name=\"Fine\"/></sessions>");
  const char* unreadable[] = {
      "<orvalisconfig><sessions><session index=\"1\" name=\"Mine\"></sessions></orvalisconfig>",
      "<config><sessions><session index=\"1\" name=\"Mine\"/></sessions></config>",
  };
  for (const char* text : unreadable) {
    // The copy from the previous pass would otherwise hold the name, and this one would get a
    // number instead.
    std::filesystem::remove(Path + ".unreadable");
    WriteText(Path, text);
    CRTEngine e;
    // The two texts fail with different codes, one as broken XML and one for its root element.
    // Both are kept under the same suffix.
    ASSERT_NE(e.LoadConfiguration(WxPath()), 0);
    ASSERT_EQ(e.AddSession("New", "", 7000, 0), 0);
    ASSERT_EQ(e.SaveConfiguration(WxPath()), 0);
    EXPECT_EQ(ReadText(Path + ".unreadable"), text);
    CRTEngine check;
    ASSERT_EQ(check.LoadConfiguration(WxPath()), 0);
    // The file now holds only what the engine had, so the session from the unreadable text lives
    // on in the copy alone.
    EXPECT_EQ(check.Sessions[0].SessionName, "New");

    // Only once: later saves overwrite the file that this run wrote.
    ASSERT_EQ(e.AddSession("More", "", 7002, 0), 0);
    ASSERT_EQ(e.SaveConfiguration(WxPath()), 0);
    EXPECT_EQ(ListFolder(Dir), (std::set<std::string>{"config.xml", "config.xml.unreadable"}));
    EXPECT_EQ(ReadText(Path + ".unreadable"), text);
  }

  // A second unreadable file does not replace the one already kept.
  WriteText(Path, "second <broken");
  CRTEngine e;
  ASSERT_EQ(e.LoadConfiguration(WxPath()), ENGINE_FILE_UNREADABLE);
  e.ConfigurationChanged = true;
  ASSERT_EQ(e.SaveConfiguration(WxPath()), 0);
  // The loop ended with its second text, so that is the copy already there; the new one goes to
  // the name with ".2".
  EXPECT_EQ(ReadText(Path + ".unreadable"), unreadable[1]);
  EXPECT_EQ(ReadText(Path + ".unreadable.2"), "second <broken");

  // A file that reads, or that became readable before the save, is not kept.
  std::filesystem::remove(Path + ".unreadable");
  std::filesystem::remove(Path + ".unreadable.2");
  WriteText(Path, "broken");
  CRTEngine f;
  ASSERT_EQ(f.LoadConfiguration(WxPath()), ENGINE_FILE_UNREADABLE);
  WriteText(Path, readable);
  // The successful load takes back the intent that the failed one left, so the save below
  // overwrites the file without a copy.
  ASSERT_EQ(f.LoadConfiguration(WxPath()), 0);
  f.ConfigurationChanged = true;
  ASSERT_EQ(f.SaveConfiguration(WxPath()), 0);
  EXPECT_EQ(ListFolder(Dir), std::set<std::string>{"config.xml"});
}

// One faulty entry must not cost the rest of the file: the good ones load, the fault is named, and
// the original text survives the first save in config.xml.bad. Even an unknown attribute or
// element leads to a copy, because the engine would not write it back.
TEST_F(ConfigFile, EntriesNotLoadedAreNamedAndTheFileIsKeptAside) {
  // Each bad entry comes before the good ones, in a file of its own.
  const std::string good =
      "<sessions><session index=\"1\" name=\"Good\" port=\"6000\" auth=\"1\"/></sessions>"
      "<directory><peer index=\"1\" name=\"Keys\" address=\"10.0.0.7\" user=\"ann\"/>"
      "</directory>";
  const struct {
    // Goes in front of the good entries, so those show that loading continues after a fault. For
    // the twin it also decides the winner, as the later element with index 1 replaces it.
    const char* bad;
    // The single message expected, without its newline. A case that led to two problems would
    // fail.
    const char* named;
  } cases[] = {
      {"<directory><peer index=\"3\" name=\"Studio\" address=\"10.0.0.999\"/></directory>",
       "peer 3 \"Studio\": address \"10.0.0.999\" is not an IPv4 address; not loaded"},
      {"<directory><peer index=\"3\" name=\"Studio\" port=\"65536\"/></directory>",
       "peer 3 \"Studio\": port \"65536\" not between 0 and 65535; not loaded"},
      {"<sessions><session index=\"17\" name=\"Far\"/></sessions>",
       "session 17 \"Far\": index not between 1 and 16; not loaded"},
      {"<sessions><session name=\"Nowhere\"/></sessions>",
       "session \"Nowhere\": no index; not loaded"},
      {"<sessions><session index=\"1\" name=\"Twin\"/></sessions>",
       "session 1 \"Twin\": replaced by a later session with index 1; not loaded"},
      {"<sessions><session index=\"2\" name=\"Locked\" auth=\"9\"/></sessions>",
       "session 2 \"Locked\": auth \"9\" is not 0, 1 or 2; not loaded"},
      {"<directory><peer index=\"4\" name=\"Typo\" pasive=\"1\"/></directory>",
       "peer 4 \"Typo\": unknown attribute \"pasive\" ignored"},
      {"<sessions><sesion index=\"3\" name=\"Typo\"/></sessions>",
       "<sessions>: unknown element <sesion> ignored"},
      {"<routes><route from=\"1\" to=\"2\"/></routes>",
       "<orvalisconfig>: unknown element <routes> ignored"},
  };
  for (const auto& c : cases) {
    const std::string original = File(c.bad + good);
    WriteText(Path, original);
    CRTEngine e;
    ASSERT_EQ(e.LoadConfiguration(WxPath()), 0) << c.bad;
    EXPECT_EQ(Problems(e), std::string(c.named) + "\n");
    // Slot 0 comes from the good part in every case, also in the one where two elements claim
    // index 1.
    EXPECT_EQ(Describe(e.Sessions[0]), "Good|Default|6000|0|0|-1|auth=1") << c.bad;
    EXPECT_EQ(Describe(e.Directory[0]), "Keys|10.0.0.7|5004|0|user=ann") << c.bad;

    // The first save keeps the file as it was; later ones do not again.
    ASSERT_EQ(e.AddSession("Added", "", 7000, 0), 0);
    ASSERT_EQ(e.SaveConfiguration(WxPath()), 0);
    // Compared with the text as it was written, so the copy has to be exact and not a new
    // rendering of what was loaded.
    EXPECT_EQ(ReadText(Path + ".bad"), original) << c.bad;
    ASSERT_EQ(e.AddSession("More", "", 7002, 0), 0);
    ASSERT_EQ(e.SaveConfiguration(WxPath()), 0);
    EXPECT_EQ(ListFolder(Dir), (std::set<std::string>{"config.xml", "config.xml.bad"}));
    EXPECT_EQ(ReadText(Path + ".bad"), original) << c.bad;

    // What was saved loads whole.
    CRTEngine check;
    ASSERT_EQ(check.LoadConfiguration(WxPath()), 0);
    // The saved file holds only entries the engine accepted, so loading it gives no problem and
    // nothing would be kept aside again.
    EXPECT_EQ(Problems(check), "") << c.bad;
    EXPECT_EQ(DescribeAll(check), DescribeAll(e)) << c.bad;
    std::filesystem::remove(Path + ".bad");
  }

  // The problems are those of the last load, whatever it gave; a file put
  // right before the save is not kept aside.
  CRTEngine e;
  WriteText(Path, File(cases[0].bad + good));
  ASSERT_EQ(e.LoadConfiguration(WxPath()), 0);
  EXPECT_EQ(e.LoadProblems().size(), 1u);
  // A load that fails before reading any entry still empties the list, so old messages are not
  // shown for another file.
  EXPECT_EQ(e.LoadConfiguration(wxString::FromUTF8((Dir + "/missing.xml").c_str())),
            ENGINE_FILE_UNREADABLE);
  EXPECT_EQ(Problems(e), "");
  // Loaded again so that there is a problem, and a copy due at the next save, which the corrected
  // file then has to cancel.
  ASSERT_EQ(e.LoadConfiguration(WxPath()), 0);
  EXPECT_EQ(e.LoadProblems().size(), 1u);
  WriteText(Path, File(good));
  ASSERT_EQ(e.LoadConfiguration(WxPath()), 0);
  EXPECT_EQ(Problems(e), "");
  e.ConfigurationChanged = true;
  ASSERT_EQ(e.SaveConfiguration(WxPath()), 0);
  // No config.xml.bad, because the last load of this file was clean.
  EXPECT_EQ(ListFolder(Dir), std::set<std::string>{"config.xml"});
}

// XML 1.0 allows neither U+0007 nor U+FFFF, not even as character references. Written as they are,
// they would make the engine's own file unreadable, so each is replaced by U+FFFD and the text
// around them stays.
TEST_F(ConfigFile, WhatXmlCannotHoldStillReadsBack) {
  CRTEngine e;
  ASSERT_EQ(e.AddSession(wxString("bell\x07") + wxUniChar(0xFFFF) + "end", "", 5004, 0), 0);
  ASSERT_EQ(e.SaveConfiguration(WxPath()), 0);
  CRTEngine check;
  ASSERT_EQ(check.LoadConfiguration(WxPath()), 0);
  EXPECT_EQ(check.Sessions[0].SessionName,
            wxString("bell") + wxUniChar(0xFFFD) + wxUniChar(0xFFFD) + "end");
}

// Saving by renaming a temporary file over the path would replace the link itself and leave its
// target with the old text. The save has to go to the target, and keep that file's permissions.
TEST_F(ConfigFile, SaveThroughALinkReplacesItsTarget) {
  const std::string real = Dir + "/real.xml";
  WriteText(real, "old");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  // The link is relative, so it has to be resolved from the folder it lies in and not from the
  // working directory.
  ASSERT_EQ(symlink("real.xml", Path.c_str()), 0);
  CRTEngine e;
  ASSERT_EQ(e.AddSession("Linked", "", 5004, 0), 0);
  ASSERT_EQ(e.SaveConfiguration(WxPath()), 0);
  struct stat st;
  // lstat looks at the link and the stat below at the file behind it; with stat for both, a link
  // replaced by a plain file would go unnoticed.
  ASSERT_EQ(lstat(Path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  // A file newly created for the save would get its mode from the defaults, so 0640 shows that the
  // old mode was carried over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  CRTEngine check;
  // Loaded by its real name, so the new content is known to be in the target and not in a file
  // that took the link's place.
  ASSERT_EQ(check.LoadConfiguration(wxString::FromUTF8(real.c_str())), 0);
  EXPECT_EQ(check.Sessions[0].SessionName, "Linked");
}

}  // namespace
