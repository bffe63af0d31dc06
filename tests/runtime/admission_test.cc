/*
 * Unit tests of the admission stage: matching one accounting line, the result of one accounting
 * file, the decision over the dataset, group and server files of each kind, group and descriptor
 * taken from the request text, the start stamp, whole admissions over real sockets, the throttle
 * count, and the 256-byte log record. The fixture clears the ORVE_* variables, points VXPATH at a
 * fresh site directory and resets the module state before and after each test. Calls that send a
 * reply, end the process or change descriptor 0 run in run_in_child. The parent checks the exit
 * status (kBodyReturned when admission returned to its caller, 0 when a rejection ended the child)
 * and the bytes it reads back.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "arg/args.h"
#include "arg/clock.h"
#include "runtime/admission.h"
#include "runtime/channel.h"
#include "runtime/runtime_test_util.h"
#include "runtime/trace.h"
#include "sitefiles/resolve.h"
#include "sitefiles/site_env.h"
#include "support/test_support.h"

namespace hazeview {
namespace {

using testing::big_endian;
using testing::bytes_word;
using testing::kBodyReturned;
using testing::memory_bytes;
using testing::read_until_eof;
using testing::run_in_child;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::slice;
using testing::write_file;

using Files = std::vector<std::pair<std::string, std::string>>;

constexpr uint8_t kPeerIn[4] = {10, 1, 2, 3};      // inside 10.1.0.0/16
constexpr uint8_t kPeerOut[4] = {10, 2, 0, 1};     // outside it
const int32_t kRemoteClient = bytes_word(10, 9, 9, 9);  // word 0 of a non-local client

// Packs the four bytes the same way the expected peer words are built, so records and expected
// values agree byte for byte.
int32_t address(const uint8_t (&a)[4]) { return bytes_word(a[0], a[1], a[2], a[3]); }

// A record of a remote client with the given peer address, initials and project word.
TransactionRecord client_record(int32_t peer, const char* initials, int32_t project) {
  // The intake record supplies a parsed request text; only the four accounting-related words are
  // overwritten afterwards.
  TransactionRecord r = testing::intake_record("MODIS AEROSOL 0 AU");
  r.words[kWordClientAddress] = kRemoteClient;
  r.words[kWordPeerAddress] = peer;
  // No NUL is copied, so four initials fill word 3 completely and a reader running past it
  // continues into the project word. With fewer initials, the rest of the word keeps what
  // intake_record left there.
  std::memcpy(&r.words[kWordInitials], initials, strnlen(initials, 4));
  r.words[kWordProject] = project;
  return r;
}

// Start date (cyyddd) and time (hhmmss) of a calendar time, from the C library.
std::pair<int32_t, int32_t> stamp_of(std::time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  return {tm.tm_year * 1000 + tm.tm_yday + 1, tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec};
}

// Fixture for tests that read site files or global admission state; every test starts with no
// logging, no throttle, no time-out, and VXPATH set to its own empty directory.
class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("ORVE_LOGGING");
    env_.unset("ORVE_THROTTLE");
    env_.unset("ORVETIMEOUT");
    env_.set("VXPATH", site_.path());
    reset();
  }
  // Resets again and hands the client descriptor back to 1. The clock hook gets -1, undoing any
  // fixed time a test set.
  void TearDown() override {
    reset();
    set_client_descriptor_for_test(1);
    set_clock_for_test(-1);
  }
  void reset() {
    sitefiles_reset_for_test();
    trace_reset_for_test();
    admission_reset_for_test();
    arg_reset_for_test();
  }
  // Fails with ASSERT inside a helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
  // test as well.
  void place(const Files& files) {
    for (const auto& [name, content] : files) {
      ASSERT_TRUE(write_file(site_.file(name), content)) << name;
    }
  }

  ScopedEnv env_;
  ScopedTempDir site_;
};

// ---- one line, one file, one decision ----

TEST(AccountingLine, Matchers) {
  struct Case {
    int kind;
    const char* line;
    TransactionRecord record;
    bool match;
  };
  // 1234 is 0x04D2, so in network order the word holds 00 00 04 D2. The plain int 1234 used below
  // holds the same number in host order, which this table expects not to match.
  const int32_t project_1234 = bytes_word(0x00, 0x00, 0x04, 0xD2);
  // Address lines take "address mask" or a bare address that must equal the peer exactly, with or
  // without a line feed. User lines compare the first word exactly and case-sensitively; a leading
  // blank makes that word empty, which only empty initials match. Project lines allow leading
  // blanks and trailing words.
  const Case cases[] = {
      {kAccountAddresses, "10.1.0.0 255.255.0.0\n", client_record(address(kPeerIn), "", 0), true},
      {kAccountAddresses, "10.1.0.0 255.255.0.0\n", client_record(address(kPeerOut), "", 0),
       false},
      {kAccountAddresses, "10.2.0.1\n", client_record(address(kPeerOut), "", 0), true},
      {kAccountAddresses, "10.2.0.0\n", client_record(address(kPeerOut), "", 0), false},
      {kAccountAddresses, "10.2.0.1", client_record(address(kPeerOut), "", 0), true},
      {kAccountUsers, "ABC\n", client_record(0, "ABC", 0), true},
      {kAccountUsers, "ABC more words\n", client_record(0, "ABC", 0), true},
      {kAccountUsers, "ABCD\n", client_record(0, "ABCD", 0x4546), true},
      {kAccountUsers, "AB\n", client_record(0, "ABC", 0), false},
      {kAccountUsers, "ABCD\n", client_record(0, "ABC", 0), false},
      {kAccountUsers, "abc\n", client_record(0, "ABC", 0), false},
      {kAccountUsers, " ABC\n", client_record(0, "ABC", 0), false},
      {kAccountUsers, " ABC\n", client_record(0, "", 0), true},
      {kAccountProjects, "1234\n", client_record(0, "", project_1234), true},
      {kAccountProjects, "  1234 a comment\n", client_record(0, "", project_1234), true},
      {kAccountProjects, "1234\n", client_record(0, "", 1234), false},
      {kAccountProjects, "1235\n", client_record(0, "", project_1234), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accounting_line_matches(c.kind, c.line, &c.record), c.match)
        << "kind " << c.kind << " line " << c.line;
  }
}

TEST(AccountingDecision, ThreeResults) {
  struct Case {
    int results[3];
    bool pass;
  };
  // Each file's result is -1 (absent), 1 (present, nothing matched) or 0 (matched). A request
  // passes when any file matched or when all three are absent. For example, {-1, 1, 0} passes
  // because the third file matched, and {-1, -1, 1} fails because the only file present matched
  // nobody.
  const Case cases[] = {
      {{-1, -1, -1}, true},  // no file at all
      {{-1, -1, 1}, false},  // a file lists nobody who matches
      {{-1, 1, 0}, true},
      {{0, 1, 1}, true},
      {{1, -1, -1}, false},
      {{1, 1, 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accounting_decision(c.results[0], c.results[1], c.results[2]), c.pass)
        << c.results[0] << " " << c.results[1] << " " << c.results[2];
  }
}

// Per-file results: lines starting with '#' or '*' and empty lines never match, an empty file is
// "no match", and a missing file is "unreadable".
TEST_F(AdmissionTest, FileResults) {
  ASSERT_NO_FATAL_FAILURE(place({
      {"LISTED.PRJ", "99\n1234\n"},
      {"COMMENTS.PRJ", "#0\n*0\n\n"},  // a comment or empty line never matches project 0
      {"COMMENTS.USR", "*ABC\n#ABC\n"},
      {"EMPTY.IP", ""},
  }));
  // The slash name exists as a relative path from the working directory set below, so the
  // "unreadable" result proves the name was refused rather than not found.
  ASSERT_EQ(mkdir(site_.file("sub").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(site_.file("sub/SLASH.PRJ"), "1234\n"));
  ScopedCwd cwd(site_.path());
  ASSERT_TRUE(cwd.ok());
  struct Case {
    const char* name;
    int kind;
    TransactionRecord record;
    int result;
  };
  const int32_t project_1234 = bytes_word(0, 0, 4, 0xD2);
  const Case cases[] = {
      {"LISTED.PRJ", kAccountProjects, client_record(0, "", project_1234), kAccountMatched},
      {"LISTED.PRJ", kAccountProjects, client_record(0, "", 7), kAccountNoMatch},
      {"COMMENTS.PRJ", kAccountProjects, client_record(0, "", 0), kAccountNoMatch},
      {"COMMENTS.USR", kAccountUsers, client_record(0, "*ABC", 0), kAccountNoMatch},
      {"EMPTY.IP", kAccountAddresses, client_record(0, "", 0), kAccountNoMatch},
      {"MISSING.IP", kAccountAddresses, client_record(0, "", 0), kAccountUnreadable},
      {"sub/SLASH.PRJ", kAccountProjects, client_record(0, "", project_1234),
       kAccountUnreadable},  // never taken as a path
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accounting_file_result(c.kind, c.name, &c.record), c.result) << c.name;
  }
}

// ---- the check of one kind over its three files ----

TEST_F(AdmissionTest, AccountingCheckDecisionTable) {
  struct Case {
    const char* label;
    Files files;
    const char* group;
    const char* descriptor;
    int kind;
    TransactionRecord record;
    bool pass;
  };
  const std::string server_ip = "10.1.0.0 255.255.0.0\n";
  const int32_t in = address(kPeerIn);
  const int32_t out = address(kPeerOut);
  const int32_t project_1234 = bytes_word(0, 0, 4, 0xD2);
  // Per kind, the three files are the dataset file G.D.*, the group file G.* and the server file
  // SERVER.*. A match in any of them admits, so a group list can let in a client the server list
  // rejects. A present list that matches nobody shuts the client out when no other file matched.
  const Case cases[] = {
      {"no files admit", {}, "G", "D", kAccountAddresses, client_record(out, "", 0), true},
      {"server list admits its network", {{"SERVER.IP", server_ip}}, "G", "D",
       kAccountAddresses, client_record(in, "", 0), true},
      {"server list rejects others", {{"SERVER.IP", server_ip}}, "G", "D", kAccountAddresses,
       client_record(out, "", 0), false},
      {"group list admits", {{"SERVER.IP", server_ip}, {"G.IP", "10.2.0.1\n"}}, "G", "D",
       kAccountAddresses, client_record(out, "", 0), true},
      {"dataset list admits", {{"SERVER.IP", server_ip}, {"G.D.IP", "10.2.0.1\n"}}, "G", "D",
       kAccountAddresses, client_record(out, "", 0), true},
      {"other group's list does not", {{"SERVER.IP", server_ip}, {"H.IP", "10.2.0.1\n"}}, "G",
       "D", kAccountAddresses, client_record(out, "", 0), false},
      {"group list alone shuts out", {{"G.IP", "10.2.0.1\n"}}, "G", "D", kAccountAddresses,
       client_record(in, "", 0), false},
      {"users listed", {{"SERVER.USR", "ABC\nXYZ\n"}}, "G", "D", kAccountUsers,
       client_record(0, "XYZ", 0), true},
      {"users not listed", {{"SERVER.USR", "ABC\nXYZ\n"}}, "G", "D", kAccountUsers,
       client_record(0, "QQ", 0), false},
      {"project listed", {{"G.D.PRJ", "1234\n"}}, "G", "D", kAccountProjects,
       client_record(0, "", project_1234), true},
      {"project in host order is not", {{"G.D.PRJ", "1234\n"}}, "G", "D", kAccountProjects,
       client_record(0, "", 1234), false},
      // A group or descriptor holding "/" never becomes a path: its files count as absent
      // and the decision falls to the others.
      {"slash group: its list is not read",
       {{"SERVER.IP", server_ip}, {"sub/G.IP", "10.2.0.1\n"}}, "sub/G", "D", kAccountAddresses,
       client_record(out, "", 0), false},
      {"slash descriptor: its list is not read",
       {{"SERVER.IP", server_ip}, {"G.x/D.IP", "10.2.0.1\n"}}, "G", "x/D", kAccountAddresses,
       client_record(out, "", 0), false},
      {"slash group alone: nothing read, admitted", {{"sub/G.IP", "10.9.9.9\n"}}, "sub/G", "D",
       kAccountAddresses, client_record(out, "", 0), true},
  };
  // Counts cases only to name the failing one in messages.
  int n = 0;
  for (const auto& c : cases) {
    // A fresh directory per case keeps one case's files out of the next; sub and G.x exist so that
    // the slash names would resolve if they were ever used as paths.
    ScopedTempDir dir;
    ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir.path() + "/G.x").c_str(), 0755), 0);
    for (const auto& [name, content] : c.files) {
      ASSERT_TRUE(write_file(dir.file(name), content)) << c.label;
    }
    // The site lookup is reset after VXPATH changes so the new directory is searched.
    env_.set("VXPATH", dir.path());
    sitefiles_reset_for_test();
    ScopedCwd cwd(dir.path());  // where a slash name would be found as a relative path
    ASSERT_TRUE(cwd.ok());
    EXPECT_EQ(accounting_check(c.kind, c.group, c.descriptor, &c.record), c.pass)
        << n << ": " << c.label;
    ++n;
  }
}

// Each check writes one trace line per file, in the order dataset, group, server, with the value
// compared and the file's result in parentheses. Addresses and projects appear as decimal words,
// initials as text.
TEST_F(AdmissionTest, AccountingTraceLines) {
  ASSERT_NO_FATAL_FAILURE(place({{"SERVER.IP", "10.1.0.0 255.255.0.0\n"}, {"G.USR", "ZZ\n"}}));
  ScopedCwd cwd(site_.path());
  ASSERT_TRUE(cwd.ok());
  // With the working directory at the site, the trace lines land in its trce file.
  set_trace_level(1);
  TransactionRecord r = client_record(address(kPeerOut), "ABCD", bytes_word('E', 'F', 0, 0));
  const std::string peer = std::to_string(r.words[kWordPeerAddress]);
  const std::string project = std::to_string(r.words[kWordProject]);
  // Results are ignored here; only the trace is checked.
  accounting_check(kAccountAddresses, "G", "D", &r);
  accounting_check(kAccountUsers, "G", "D", &r);
  accounting_check(kAccountProjects, "G", "D", &r);
  EXPECT_EQ(testing::read_file(site_.file("trce")),
            "FILE G.D.IP: " + peer + " (-1)\r\n"
            "FILE G.IP: " + peer + " (-1)\r\n"
            "FILE SERVER.IP: " + peer + " (1)\r\n"
            // four initials run on into word 4 up to its NUL
            "FILE G.D.USR: ABCDEF (-1)\r\n"
            "FILE G.USR: ABCDEF (1)\r\n"
            "FILE SERVER.USR: ABCDEF (-1)\r\n"
            "FILE G.D.PRJ: " + project + " (-1)\r\n"
            "FILE G.PRJ: " + project + " (-1)\r\n"
            "FILE SERVER.PRJ: " + project + " (-1)\r\n");
}

TEST_F(AdmissionTest, GroupAndDescriptorFromTheRequestText) {
  struct Case {
    const char* text;
    const char* group;
    const char* descriptor;
  };
  // The first word gives the group, taking the middle part of a dotted name, and the second word
  // gives the descriptor. Each case below that yields ERROR shows an input that gives no usable
  // value for that part.
  const Case cases[] = {
      {"MODIS AEROSOL 0 AU 0 0 X 100 100 BAND=1", "MODIS", "AEROSOL"},
      {"SITE.MODIS.CORE AEROSOL", "MODIS", "AEROSOL"},
      {"SITE. AEROSOL", "ERROR", "AEROSOL"},
      {"ONLY", "ONLY", "ERROR"},
      {"G X", "G", "ERROR"},
      {"", "ERROR", "ERROR"},
      {"BAND=1", "ERROR", "ERROR"},
  };
  for (const auto& c : cases) {
    TransactionRecord r = testing::intake_record(c.text);
    std::string group;
    std::string descriptor;
    request_group_and_descriptor(&r, &group, &descriptor);
    EXPECT_EQ(group, c.group) << c.text;
    EXPECT_EQ(descriptor, c.descriptor) << c.text;
  }
  // The second form of the text: NUL bytes after it instead of blanks.
  TransactionRecord r;
  // strncpy pads the rest of the field with NUL bytes up to kRequestTextBytes, unlike
  // intake_record's text.
  std::strncpy(record_bytes(&r, kWordRequestText), "G2 D2", kRequestTextBytes);
  std::string group;
  std::string descriptor;
  request_group_and_descriptor(&r, &group, &descriptor);
  EXPECT_EQ(group + " " + descriptor, "G2 D2");
}

// ---- the start stamp ----

TEST_F(AdmissionTest, StampOnlyWhenLoggingARemoteClient) {
  const std::time_t fixed = 1075781106;  // 2004-02-03 04:05:06 UTC
  const auto [day, time] = stamp_of(fixed);
  // tm_year counts from 1900, giving 104, and tm_yday counts from 0, giving 33 for the 34th day;
  // 104 * 1000 + 33 + 1 = 104034.
  ASSERT_EQ(day, 104034);
  struct Case {
    const char* label;
    bool logging;
    int32_t client;
    bool stamped;
  };
  const Case cases[] = {
      {"logging off", false, kRemoteClient, false},
      {"local client", true, bytes_word(127, 0, 0, 1), false},
      {"remote client", true, kRemoteClient, true},
  };
  // Each case runs in a child because stamp_start looks at descriptor 0 and the environment, which
  // the child changes freely.
  for (const auto& c : cases) {
    testing::ChildEnd end = run_in_child([&] {
      int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, 0);  // not a socket: no peer address
      if (c.logging) setenv("ORVE_LOGGING", "", 1);
      set_clock_for_test(fixed);
      TransactionRecord r;
      r.words[kWordClientAddress] = c.client;
      // Sentinel value: a stamped record has the peer word overwritten with 0, because /dev/null
      // has no peer; an unstamped one keeps it.
      r.words[kWordPeerAddress] = 0x55555555;
      stamp_start(&r);
      bool ok = c.stamped ? (r.words[kWordPeerAddress] == 0 && r.words[kWordStartDate] == day &&
                             r.words[kWordStartTime] == time)
                          : (r.words[kWordPeerAddress] == 0x55555555 &&
                             r.words[kWordStartDate] == 0 && r.words[kWordStartTime] == 0);
      // The verdict travels back as the exit status, since expectations checked inside the child
      // are not reported by the parent.
      _exit(ok ? 0 : 1);
    });
    EXPECT_TRUE(end.exited && end.status == 0) << c.label;
  }
}

// ---- admission end to end over a loopback connection from 127.0.0.2 ----

struct Loopback {
  int server = -1;  // the accepted side: the server process's descriptors 0 and 1
  int client = -1;
};

bool connect_loopback(Loopback* out) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return false;
  }
  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
  if (client < 0 || bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return false;
  }
  // The pending connection waits in the backlog of 1, so accept after connect returns without
  // blocking.
  out->server = accept(listener, nullptr, nullptr);
  out->client = client;
  close(listener);
  return out->server >= 0;
}

TEST_F(AdmissionTest, AdmitOverLoopback) {
  const std::time_t fixed = 1075781106;
  const auto [day, time] = stamp_of(fixed);
  struct Case {
    const char* label;
    bool socket_on_stdin;
    const char* server_ip;  // nullptr: no such file
    bool admitted;
    int32_t logged_peer;
  };
  const Case cases[] = {
      {"peer listed", true, "127.0.0.2\n", true, 0},
      {"no accounting files", true, nullptr, true, 0},
      {"peer not listed", true, "10.0.0.0 255.0.0.0\n", false, bytes_word(127, 0, 0, 2)},
      {"not a socket: peer 0", false, "10.0.0.0 255.0.0.0\n", false, 0},
  };
  // Counts rejected cases; the final check of 2 makes sure both rejection paths were actually
  // checked.
  int n = 0;
  for (const auto& c : cases) {
    ScopedTempDir dir;
    if (c.server_ip) {
      ASSERT_TRUE(write_file(dir.file("SERVER.IP"), c.server_ip));
    }
    Loopback link;
    ASSERT_TRUE(connect_loopback(&link)) << c.label;
    // The child closes the client end so that, once the parent also closes its server end, the
    // parent's read ends when the child exits. The reply goes to link.server through the
    // client-descriptor hook.
    testing::ChildEnd end = run_in_child([&] {
      close(link.client);
      if (c.socket_on_stdin) {
        dup2(link.server, 0);
      } else {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
      }
      setenv("ORVE_LOGGING", "1", 1);
      setenv("VXPATH", dir.path().c_str(), 1);
      sitefiles_reset_for_test();
      set_clock_for_test(fixed);
      set_client_descriptor_for_test(link.server);
      TransactionRecord r = testing::intake_record("MODIS AEROSOL 0 AU");
      r.words[kWordClientAddress] = kRemoteClient;
      admit_request(&r);
    });
    // The parent must drop its own copy of the accepted socket, or read_until_eof would never see
    // end of file.
    close(link.server);
    std::vector<uint8_t> reply = read_until_eof(link.client);
    close(link.client);
    const std::vector<uint8_t> log = testing::read_bytes(dir.file("SERVER.LOG"));
    ASSERT_TRUE(end.exited) << c.label;
    if (c.admitted) {
      EXPECT_EQ(end.status, kBodyReturned) << c.label;
      EXPECT_TRUE(reply.empty()) << c.label;
      EXPECT_TRUE(log.empty()) << c.label;
      continue;
    }
    EXPECT_EQ(end.status, 0) << c.label;
    // A rejection reply is 96 bytes: the code is big-endian at byte 8, a NUL-ended message starts
    // at 12, and the start date and time sit at 84 and 88 in memory order. The log record has the
    // peer at 8 in memory order and the code big-endian at 168.
    ASSERT_EQ(reply.size(), 96u) << c.label;
    EXPECT_EQ(testing::be32(reply, 8), kReplyAccounting) << c.label;
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 12),
                 "Accounting data was not valid")
        << c.label;
    EXPECT_EQ(slice(reply, 84, 4), memory_bytes(day)) << c.label;
    EXPECT_EQ(slice(reply, 88, 4), memory_bytes(time)) << c.label;
    ASSERT_EQ(log.size(), 256u) << c.label;
    EXPECT_EQ(slice(log, 8, 4), memory_bytes(c.logged_peer)) << c.label;
    EXPECT_EQ(testing::be32(log, 168), kReplyAccounting) << c.label;
    ++n;
  }
  EXPECT_EQ(n, 2);
}

TEST_F(AdmissionTest, LocalClientIsNeverCheckedNorLogged) {
  ASSERT_NO_FATAL_FAILURE(place({{"SERVER.IP", "10.0.0.0 255.0.0.0\n"}}));
  testing::ChildEnd end = run_in_child([&] {
    setenv("ORVE_LOGGING", "1", 1);
    setenv("ORVE_THROTTLE", "0", 1);  // would refuse anybody it looked at
    set_client_descriptor_for_test(open("/dev/null", O_WRONLY));
    TransactionRecord r = testing::intake_record("MODIS AEROSOL");
    r.words[kWordClientAddress] = bytes_word(127, 0, 0, 1);
    admit_request(&r);
    send_closing_reply(&r);
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, kBodyReturned);
  struct stat st;
  EXPECT_NE(stat(site_.file("SERVER.LOG").c_str(), &st), 0) << "nothing logged";
}

// With logging off, the remote client is neither checked against SERVER.IP nor stamped. The child
// sends its record words through a pipe so the parent can see the peer word (bytes 8 to 11) and
// the start date and time (bytes 244 to 251) still zero.
TEST_F(AdmissionTest, WithoutLoggingNoAccountingAndNoStamp) {
  ASSERT_NO_FATAL_FAILURE(place({{"SERVER.IP", "10.0.0.0 255.0.0.0\n"}}));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  testing::ChildEnd end = run_in_child([&] {
    TransactionRecord r = testing::intake_record("MODIS AEROSOL");
    r.words[kWordClientAddress] = kRemoteClient;
    admit_request(&r);
    ssize_t ignored = write(fds[1], r.words, sizeof r.words);
    (void)ignored;
  });
  close(fds[1]);
  std::vector<uint8_t> bytes = read_until_eof(fds[0]);
  close(fds[0]);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, kBodyReturned);
  ASSERT_EQ(bytes.size(), 256u);
  EXPECT_EQ(slice(bytes, 8, 4), memory_bytes(0));
  EXPECT_EQ(slice(bytes, 244, 8), std::vector<uint8_t>(8, 0));
}

// ---- throttle ----

TEST(Throttle, CountsPiecesNamingServers) {
  // Counts lines of a process listing that name a server, once per line however many names it
  // holds. The long line counts twice because its two names fall into different 499-character
  // pieces.
  struct Case {
    std::string listing;
    int count;
  };
  const std::string long_line = "  1 ? 00:00:00 serv" + std::string(600, 'x') + "gget\n";
  const Case cases[] = {
      {"", 0},
      {"  PID TTY TIME CMD\n    1 ? 00:00:01 init\n", 0},
      {"  10 ? 00:00:00 vxserv\n  11 ? 00:00:00 bash\n  12 ? 00:00:00 adde_aget\n", 2},
      {"  13 ? 00:00:00 GGET\n  14 ? 00:00:00 AGETX\n  15 ? 00:00:00 SERV\n", 2},
      {"  16 ? 00:00:00 servaget\n", 1},  // one line, however many names it holds
      {long_line, 2},  // a line over 499 characters is read in pieces
  };
  for (const auto& c : cases) {
    std::string copy = c.listing;
    std::FILE* f = fmemopen(copy.data(), copy.size(), "r");
    // An empty listing is read from /dev/null instead of from a zero-length fmemopen buffer.
    if (copy.empty()) f = std::fopen("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(count_server_lines(f), c.count) << c.listing.substr(0, 60);
    std::fclose(f);
  }
}

TEST_F(AdmissionTest, ThrottleEndToEnd) {
  struct Case {
    const char* limit;
    bool logging;
    bool busy;
  };
  // A limit of 1000000 is never reached, while 0 refuses the request with the busy reply.
  const Case cases[] = {
      {"1000000", false, false},
      {"0", false, true},
      {"0", true, true},  // the refused request is still logged
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    testing::ChildEnd end = run_in_child([&] {
      close(sv[1]);
      setenv("ORVE_THROTTLE", c.limit, 1);
      // Defined but empty still turns logging on.
      if (c.logging) setenv("ORVE_LOGGING", "", 1);
      setenv("VXPATH", dir.path().c_str(), 1);
      sitefiles_reset_for_test();
      set_client_descriptor_for_test(sv[0]);
      TransactionRecord r = testing::intake_record("MODIS AEROSOL");
      r.words[kWordClientAddress] = kRemoteClient;
      admit_request(&r);
    });
    close(sv[0]);
    std::vector<uint8_t> reply = read_until_eof(sv[1]);
    close(sv[1]);
    ASSERT_TRUE(end.exited) << c.limit;
    std::vector<uint8_t> log = testing::read_bytes(dir.file("SERVER.LOG"));
    if (!c.busy) {
      EXPECT_EQ(end.status, kBodyReturned) << c.limit;
      EXPECT_TRUE(reply.empty());
      continue;
    }
    EXPECT_EQ(end.status, 0) << c.limit;
    ASSERT_EQ(reply.size(), 96u) << c.limit;
    EXPECT_EQ(testing::be32(reply, 8), kReplyBusy);
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 12), "Server busy, try again later");
    // A refused request's log record carries the busy code big-endian at 168 and the message from
    // 172.
    if (c.logging) {
      ASSERT_EQ(log.size(), 256u);
      EXPECT_EQ(testing::be32(log, 168), kReplyBusy);
      EXPECT_STREQ(reinterpret_cast<const char*>(log.data() + 172),
                   "Server busy, try again later");
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
}

// ---- the log record ----

TEST_F(AdmissionTest, LogRecordLayoutWordByWord) {
  // Builds a record with known values, fails it, then lets a child stamp it and send the closing
  // reply with logging on. Each field of the resulting log is compared with the record as stored,
  // byte for byte.
  const std::time_t fixed = 1075781106;
  const auto [day, time] = stamp_of(fixed);
  TransactionRecord r = client_record(0, "ABCD", bytes_word(0, 0, 4, 0xD2));
  r.words[kWordClientAddress] = bytes_word(10, 1, 2, 3);
  r.words[kWordArg2] = 11;
  r.words[kWordArg5] = 88;
  r.words[kWordArg6] = 0x01020304;
  std::strncpy(record_bytes(&r, kWordRequestText), "MODIS AEROSOL 0 AU BAND=1",
               kRequestTextBytes);
  r.words[kWordImageBytes] = 1000;
  record_fail(&r, kReplyFailed, "No images satisfy selection criteria");
  // The expected bytes come from this copy, taken before stamping.
  const TransactionRecord original = r;

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  testing::ChildEnd end = run_in_child([&] {
    close(sv[1]);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    setenv("ORVE_LOGGING", "", 1);  // defined, empty: logging is on
    set_clock_for_test(fixed);
    set_client_descriptor_for_test(sv[0]);
    stamp_start(&r);
    send_closing_reply(&r);
  });
  close(sv[0]);
  std::vector<uint8_t> reply = read_until_eof(sv[1]);
  close(sv[1]);
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.status, kBodyReturned);
  ASSERT_EQ(reply.size(), 96u);
  EXPECT_EQ(slice(reply, 4, 4), memory_bytes(0)) << "processor time is filled in later";

  std::vector<uint8_t> log = testing::read_bytes(site_.file("SERVER.LOG"));
  ASSERT_EQ(log.size(), 256u);
  // Words kept as stored.
  std::vector<uint8_t> as_stored = testing::record_image(original);
  // Words 0, 1 and 3 to 8 go to the log in memory order. Word 2, the peer, is replaced by the
  // address of descriptor 0, which is 0 here.
  for (int w : {0, 1, 3, 4, 5, 6, 7, 8}) {
    EXPECT_EQ(slice(log, 4 * w, 4), slice(as_stored, 4 * w, 4)) << "word " << w;
  }
  EXPECT_EQ(slice(log, 0, 4), (std::vector<uint8_t>{10, 1, 2, 3}));
  EXPECT_EQ(slice(log, 8, 4), memory_bytes(0)) << "no peer address: descriptor 0 is no socket";
  EXPECT_EQ(slice(log, 12, 4), (std::vector<uint8_t>{'A', 'B', 'C', 'D'}));
  EXPECT_EQ(slice(log, 16, 4), (std::vector<uint8_t>{0x00, 0x00, 0x04, 0xD2}));
  // Characters.
  EXPECT_EQ(slice(log, 40, 120), slice(as_stored, 40, 120));
  EXPECT_EQ(slice(log, 172, 72), slice(as_stored, 172, 72));
  // Network order.
  EXPECT_EQ(slice(log, 36, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(slice(log, 160, 4), (std::vector<uint8_t>{0x00, 0x00, 0x03, 0xE8}));
  // The failure code -30 in two's complement is 0xFFFFFFE2.
  EXPECT_EQ(slice(log, 168, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xE2}));
  EXPECT_EQ(slice(log, 244, 4), big_endian(day));
  EXPECT_EQ(slice(log, 248, 4), big_endian(time));
  EXPECT_EQ(slice(log, 252, 4), big_endian(time)) << "end time from the same fixed clock";
  // Processor time in hundredths of a second; a bound of 6000 allows up to 60 seconds.
  const int32_t cpu = testing::be32(log, 164);
  EXPECT_GE(cpu, 0);
  EXPECT_LT(cpu, 6000) << "hundredths of a second, big-endian";
}

// Each call appends one 256-byte record, so two give 512 bytes with the second image size at 256 +
// 160. The file is created with mode 0666 less the umask, for example 0644 under umask 022.
TEST_F(AdmissionTest, LogRecordsAreAppended) {
  ScopedEnv env;
  env.set("ORVE_LOGGING", "1");
  for (int i = 0; i < 2; ++i) {
    TransactionRecord r = client_record(0, "", 0);
    r.words[kWordImageBytes] = 100 + i;
    write_log_record(&r);
  }
  std::vector<uint8_t> log = testing::read_bytes(site_.file("SERVER.LOG"));
  ASSERT_EQ(log.size(), 512u);
  EXPECT_EQ(testing::be32(log, 160), 100);
  EXPECT_EQ(testing::be32(log, 256 + 160), 101);
  struct stat st;
  ASSERT_EQ(stat(site_.file("SERVER.LOG").c_str(), &st), 0);
  // umask can only be read by setting it, so the lambda sets 0 and restores the old value at once.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] {
    mode_t m = umask(0);
    umask(m);
    return m;
  }());
}

// A log that cannot be written costs only the system-log message: the reply has gone out
// and the process still ends with status 0.
TEST_F(AdmissionTest, UnwritableLogCostsOnlyTheSystemLogMessage) {
  // A directory in place of the log makes its open fail with EISDIR; a VXPATH naming a missing
  // directory leaves nothing to resolve, giving ENOENT.
  struct Case {
    const char* label;
    bool log_is_directory;  // else: no search directory at all
    int error;
  };
  const Case cases[] = {
      {"SERVER.LOG is a directory", true, EISDIR},
      {"SERVER.LOG does not resolve", false, ENOENT},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    std::string vxpath = dir.path();
    if (c.log_is_directory) {
      ASSERT_EQ(mkdir(dir.file("SERVER.LOG").c_str(), 0755), 0);
    } else {
      vxpath = dir.file("missing");
    }
    env_.set("VXPATH", vxpath);
    env_.set("ORVE_LOGGING", "1");
    // Site lookup and admission state are reset so they see the new VXPATH and logging setting.
    reset();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    testing::ChildEnd end = run_in_child([&] {
      close(sv[1]);
      set_client_descriptor_for_test(sv[0]);
      TransactionRecord r = client_record(0, "", 0);
      // The child ends with status 0 after sending the 96-byte accounting reply, although its log
      // write fails.
      reject_request(&r, kRejectAccounting);
    });
    close(sv[0]);
    std::vector<uint8_t> reply = read_until_eof(sv[1]);
    close(sv[1]);
    EXPECT_TRUE(end.exited) << c.label;
    EXPECT_EQ(end.status, 0) << c.label;
    ASSERT_EQ(reply.size(), 96u) << c.label;
    EXPECT_EQ(testing::be32(reply, 8), kReplyAccounting) << c.label;

    // In this process: the fallback is taken with the error of the failed open.
    TransactionRecord r = client_record(0, "", 0);
    // Repeated in this process because the failure's errno is recorded here, where the test can
    // read it through the hook.
    write_log_record(&r);
    EXPECT_EQ(log_failure_errno_for_test(), c.error) << c.label;
  }
}

}  // namespace
}  // namespace hazeview
