// hazeview-listen with a stand-in server: what the server process gets, refusals of bad
// headers, crashes, the connection limit, stopping, and the per-connection mode.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/net_test_util.h"
#include "client/protocol.h"
#include "support/test_support.h"

namespace hazeview::testing {
namespace {

// Four-byte header start. Changing the last byte to 7 is refused as an unknown version, so that
// byte carries the version.
const std::string kMagic = std::string("HZV") + '\x01';
const std::string kText = "MODIS AEROSOL 0 EC 40 100 X 100 100 BAND=1";

// These are the 96 bytes fake_server writes: zeros, 72 spaces from offset 12, then "fake server"
// and its NUL over the start of the spaces.
std::vector<uint8_t> fake_reply() {
  std::vector<uint8_t> r(96, 0);
  std::memset(&r[12], ' ', 72);
  std::memcpy(&r[12], "fake server", 12);
  return r;
}

// Builds the magic, the initials "AB  ", the number 1234 and the text length, followed by the
// text.
std::vector<uint8_t> good_request(const std::string& text = kText) {
  return header_bytes(kMagic, "AB  ", 1234, static_cast<uint32_t>(text.size()), text);
}

// fake_server logs numeric arguments as decimal text. This turns one back into the four bytes it
// held in memory, so the checks compare byte order rather than value.
std::vector<uint8_t> argument_bytes(const std::string& arg) {
  int32_t v = std::atoi(arg.c_str());
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// rfind(prefix, 0) == 0 is a starts-with test on each file name.
int count_files_with_prefix(const std::string& dir, const std::string& prefix) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// Overlapping matches also count, because each search resumes one byte after the previous hit.
int count_substring(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// getcwd reports a resolved path, so the expected directory is resolved the same way. Falls back
// to p when it cannot be.
std::string real_path(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

class ListenTest : public ::testing::Test {
 protected:
  // work_ receives the fake servers' files. mkdir fails if the directory exists, so each test
  // starts with an empty one.
  void SetUp() override {
    work_ = dir_.file("work");
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
  }

  // A header timeout of 1 keeps the silent-client cases short; extra options go after the
  // defaults.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--server", FAKE_SERVER_PATH, "--workdir", work_,
                                  "--header-timeout", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(listener_.start(args, dir_.path())) << read_file(listener_.stderr_path());
  }

  ScopedTempDir dir_;
  std::string work_;
  ListenerProcess listener_;
};

TEST_F(ListenTest, ServerGetsIdentityConnectionAndWorkingDirectory) {
  ASSERT_NO_FATAL_FAILURE(start());
  int fd = connect_loopback(listener_.port(), "127.0.0.2");
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  const int client_port = ntohs(local.sin_port);
  std::vector<uint8_t> req = good_request();
  ASSERT_EQ(write_all(fd, req.data(), req.size()), static_cast<long>(req.size()));
  std::vector<uint8_t> reply = read_until_close(fd, 20000);
  close(fd);
  EXPECT_EQ(reply, fake_reply());

  // fake_server names its file after argument 6, which is 1 for the first connection, matching
  // "#1" in the log.
  auto kv = read_key_values(work_ + "/fake-server-1.txt");
  // The program name plus seven arguments.
  EXPECT_EQ(kv["argc"], "8");
  // The address bytes appear in network order in memory.
  EXPECT_EQ(argument_bytes(kv["arg1"]), (std::vector<uint8_t>{127, 0, 0, 2}));
  EXPECT_EQ(kv["arg2"], std::to_string(client_port));
  EXPECT_EQ(argument_bytes(kv["arg3"]), (std::vector<uint8_t>{'A', 'B', ' ', ' '}));
  // 1234 is 0x04D2, and its bytes appear most significant first, in the same order as in the
  // header.
  EXPECT_EQ(argument_bytes(kv["arg4"]), (std::vector<uint8_t>{0x00, 0x00, 0x04, 0xD2}));
  EXPECT_EQ(kv["arg5"], "1");
  EXPECT_EQ(kv["arg6"], "1");
  EXPECT_EQ(kv["arg7"], kText);
  EXPECT_EQ(kv["cwd"], real_path(work_));
  // The server's descriptor 0 is the client's own connection.
  EXPECT_EQ(kv["peer0"], "127.0.0.2:" + std::to_string(client_port));
  EXPECT_EQ(kv["fd01_same_socket"], "1");

  EXPECT_EQ(listener_.stop(), 0);
  std::string log = read_file(listener_.stderr_path());
  EXPECT_NE(log.find("#1 127.0.0.2:" + std::to_string(client_port)), std::string::npos) << log;
  EXPECT_NE(log.find(kText), std::string::npos) << log;
}

TEST_F(ListenTest, EveryBadHeaderIsRefusedAndTheNextClientIsServed) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<uint8_t> good = good_request();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool half_close;  // the client stops sending (short input) but keeps reading
  };
  const Case cases[] = {
      {"bad magic", header_bytes("HZX\x01", "AB  ", 1, 3, "abc"), false},
      {"an HTTP request", header_bytes("GET ", "/ HT", 0x54502F31, 0x2E300D0A, ""), false},
      {"unknown version", header_bytes(std::string("HZV") + '\x07', "AB  ", 1, 3, "abc"),
       false},
      {"non-printable initials", header_bytes(kMagic, std::string("A\0\0\0", 4), 1, 3, "abc"),
       false},
      {"length 0", header_bytes(kMagic, "AB  ", 1, 0, ""), false},
      {"oversized length", header_bytes(kMagic, "AB  ", 1, 4097, std::string(4097, 'a')),
       false},
      {"non-printable text", header_bytes(kMagic, "AB  ", 1, 5, "ab\x1b[c"), false},
      {"text with a NUL", header_bytes(kMagic, "AB  ", 1, 3, std::string("a\0c", 3)), false},
      {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 10), true},
      {"short text", std::vector<uint8_t>(good.begin(), good.end() - 5), true},
      {"silent", {}, false},
      {"silent after part of the text", std::vector<uint8_t>(good.begin(), good.end() - 1),
       false},
  };
  // Counts the good requests sent after each refusal.
  int served = 0;
  for (const Case& c : cases) {
    int fd = connect_loopback(listener_.port());
    ASSERT_GE(fd, 0) << c.what;
    ASSERT_EQ(write_all(fd, c.bytes.data(), c.bytes.size()), static_cast<long>(c.bytes.size()))
        << c.what;
    // With its write side shut, the listener sees the input end early. The other cases keep it
    // open and depend on the header timeout.
    if (c.half_close) shutdown(fd, SHUT_WR);
    bool timed_out = false;
    std::vector<uint8_t> reply = read_until_close(fd, 20000, &timed_out);
    close(fd);
    // The listener must close the connection itself rather than leave the client waiting until its
    // read limit.
    EXPECT_FALSE(timed_out) << c.what;
    EXPECT_EQ(reply, expected_refusal()) << c.what;

    // A good request right after each refusal shows the listener keeps serving.
    EXPECT_EQ(exchange(listener_.port(), good), fake_reply()) << "after " << c.what;
    ++served;
  }
  // Only the good requests reached a server process.
  EXPECT_EQ(count_files_with_prefix(work_, "fake-server-"), served);
  EXPECT_EQ(listener_.stop(), 0);
  std::string log = read_file(listener_.stderr_path());
  // Each bad case must be logged as refused exactly once.
  EXPECT_EQ(count_substring(log, " refused: "), static_cast<int>(std::size(cases))) << log;
}

TEST_F(ListenTest, SurvivesACrashingServerAndLeavesNoZombies) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The server aborts before writing, so the client gets nothing, and the next request must still
  // be served.
  std::vector<uint8_t> crash = exchange(listener_.port(), good_request("CRASH"));
  EXPECT_TRUE(crash.empty());
  EXPECT_EQ(exchange(listener_.port(), good_request()), fake_reply());
  // The crashed server must have been reaped by the listener.
  EXPECT_TRUE(wait_no_children(listener_.pid(), 10000));
  EXPECT_EQ(listener_.stop(), 0);
  std::string log = read_file(listener_.stderr_path());
  EXPECT_NE(log.find("#1 server pid"), std::string::npos) << log;
  EXPECT_NE(log.find("ended by signal " + std::to_string(SIGABRT)), std::string::npos) << log;
}

TEST_F(ListenTest, ConnectionsBeyondTheLimitWaitAndAreServed) {
  ASSERT_NO_FATAL_FAILURE(start({"--max-clients", "1"}));
  constexpr int kClients = 4;
  std::vector<std::vector<uint8_t>> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // Each server sleeps 1 second, so overlapping servers would show in their recorded times. The
    // 30000 read limit leaves room for all four to run in turn.
    threads.emplace_back(
        [&, i] { replies[i] = exchange(listener_.port(), good_request("SLEEP 1"), 30000); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(replies[i], fake_reply()) << "client " << i;
  // With one connection at a time, the servers' lifetimes do not overlap.
  std::vector<std::pair<long long, long long>> spans;
  for (int i = 1; i <= kClients; ++i) {
    auto kv = read_key_values(work_ + "/fake-server-" + std::to_string(i) + ".txt");
    ASSERT_FALSE(kv["end_ns"].empty()) << i;
    spans.emplace_back(std::stoll(kv["start_ns"]), std::stoll(kv["end_ns"]));
  }
  // Sorting by start time lets each span be compared only with the one before it.
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    // A server may start only after the previous one wrote end_ns, which happens just before its
    // reply.
    EXPECT_GE(spans[i].first, spans[i - 1].second) << "server " << i << " overlaps";
  }
  EXPECT_EQ(listener_.stop(), 0);
}

TEST_F(ListenTest, SigtermLetsRunningRequestsFinishThenStops) {
  ASSERT_NO_FATAL_FAILURE(start());
  int fd = connect_loopback(listener_.port());
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> req = good_request("SLEEP 1");
  ASSERT_EQ(write_all(fd, req.data(), req.size()), static_cast<long>(req.size()));
  // Waits until the server has started, so the stop lands during the request.
  ASSERT_TRUE(wait_for_file(work_ + "/fake-server-1.txt", 10000));
  const pid_t listener_pid = listener_.pid();
  const int port = listener_.port();
  EXPECT_EQ(listener_.stop(), 0);
  // The reply still arrives after stop returns, so the running server was allowed to finish.
  EXPECT_EQ(read_until_close(fd, 10000), fake_reply());
  close(fd);
  EXPECT_TRUE(child_pids(listener_pid).empty());
  EXPECT_LT(connect_loopback(port), 0);  // nothing listens any more
}

TEST_F(ListenTest, SecondSigtermEndsRunningRequests) {
  // With a grace of 600 and a 600-second sleep, only the second SIGTERM can end the request within
  // the test's time.
  ASSERT_NO_FATAL_FAILURE(start({"--stop-grace", "600"}));
  int fd = connect_loopback(listener_.port());
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> req = good_request("SLEEP 600");
  ASSERT_EQ(write_all(fd, req.data(), req.size()), static_cast<long>(req.size()));
  ASSERT_TRUE(wait_for_file(work_ + "/fake-server-1.txt", 10000));
  kill(listener_.pid(), SIGTERM);
  // The first signal is being handled when the second arrives; repeat until it ends.
  std::thread again([pid = listener_.pid()] {
    // Repeats every 100 ms, at most 50 times, while kill(pid, 0) reports the listener still
    // exists.
    for (int i = 0; i < 50 && kill(pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(pid, SIGTERM);
    }
  });
  EXPECT_EQ(listener_.stop(30), 0);
  again.join();
  // The server was ended before writing, so the client receives no bytes.
  EXPECT_TRUE(read_until_close(fd, 10000).empty());
  close(fd);
}

// Per-connection mode: the connection is handed over on descriptor 0.
class InetdTest : public ::testing::Test {
 protected:
  // Connects a client over family's loopback, sends bytes, runs the listener in
  // per-connection mode on the accepted socket, and returns what the client received.
  // Returns false in *ran when the family is not available here.
  std::vector<uint8_t> run_once(int family, const std::vector<uint8_t>& bytes, bool* ran,
                                int* exit_status) {
    *ran = false;
    UniqueFd lfd(socket(family, SOCK_STREAM, 0));
    if (!lfd.valid()) return {};
    // A zero port lets the kernel choose one; getsockname then reads it back for connect.
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&addr);
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&addr);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = in6addr_loopback;
      len = sizeof *sin6;
    }
    if (bind(lfd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return {};
    if (listen(lfd.get(), 1) != 0) return {};
    if (getsockname(lfd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    UniqueFd client(socket(family, SOCK_STREAM, 0));
    if (connect(client.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return {};
    UniqueFd conn(accept(lfd.get(), nullptr, nullptr));
    if (!conn.valid()) return {};
    *ran = true;
    // The request is written before the listener runs and waits in the socket until it is read.
    write_all(client.get(), bytes.data(), bytes.size());
    RunOptions options;
    // The accepted socket becomes the listener's standard input.
    options.stdin_fd = conn.get();
    options.stderr_path = dir_.file("inetd.err");
    options.timeout_seconds = 30;
    RunResult r = run_program({bin_path("hazeview-listen"), "--inetd", "--server",
                               FAKE_SERVER_PATH, "--workdir", dir_.path(),
                               "--header-timeout", "1"},
                              options);
    *exit_status = r.exit_status;
    // Closing the test's own copy of the accepted socket lets the client see end of file once the
    // listener and server have closed theirs.
    conn.reset();
    return read_until_close(client.get(), 10000);
  }

  ScopedTempDir dir_;
};

TEST_F(InetdTest, ServesTheConnectionOnDescriptorZero) {
  bool ran = false;
  int status = -1;
  std::vector<uint8_t> reply = run_once(AF_INET, good_request(), &ran, &status);
  ASSERT_TRUE(ran);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reply, fake_reply());
  EXPECT_EQ(count_files_with_prefix(dir_.path(), "fake-server-"), 1);
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    if (e.path().filename().string().rfind("fake-server-", 0) != 0) continue;
    auto kv = read_key_values(e.path().string());
    // The default loopback source is 127.0.0.1.
    EXPECT_EQ(argument_bytes(kv["arg1"]), (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(kv["arg7"], kText);
    EXPECT_EQ(kv["fd01_same_socket"], "1");
  }
}

TEST_F(InetdTest, RefusesBadHeadersAndIpv6Clients) {
  struct Case {
    const char* what;
    int family;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"bad magic over IPv4", AF_INET, header_bytes("XZV\x01", "AB  ", 1, 3, "abc")},
      {"silent IPv4 client", AF_INET, {}},
      {"good header over IPv6", AF_INET6, good_request()},
  };
  for (const Case& c : cases) {
    bool ran = false;
    int status = -1;
    std::vector<uint8_t> reply = run_once(c.family, c.bytes, &ran, &status);
    // Only the IPv6 setup may fail; a failed IPv4 setup fails the test here.
    if (!ran) {
      ASSERT_EQ(c.family, AF_INET6) << c.what;
      GTEST_LOG_(INFO) << "no IPv6 loopback here; skipped: " << c.what;
      continue;
    }
    // A refusal must end with a non-zero status, unlike the served case.
    EXPECT_NE(status, 0) << c.what;
    EXPECT_EQ(reply, expected_refusal()) << c.what;
  }
  // None of the refused connections may have started a server.
  EXPECT_EQ(count_files_with_prefix(dir_.path(), "fake-server-"), 0);
}

TEST(ListenOptions, UsageAndBadSettingsAreReported) {
  ScopedTempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // expected in standard output or standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: hazeview-listen"},
      {{}, 2, "--port or --inetd is required"},
      {{"--port", "70000"}, 2, "bad value for --port"},
      {{"--port", "0", "--max-clients", "0"}, 2, "bad value for --max-clients"},
      {{"--port", "0", "--server", "/nonexistent/hazeview"}, 2, "is not an executable file"},
      {{"--port", "0", "--server", FAKE_SERVER_PATH, "--workdir", "/nonexistent"}, 2,
       "is not a directory"},
      {{"--port", "0", "--server", FAKE_SERVER_PATH, "--bind", "300.1.1.1"}, 1,
       "cannot listen"},
      {{"--frobnicate"}, 2, "unknown option --frobnicate"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{bin_path("hazeview-listen")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.stdout_path = dir.file("out");
    options.stderr_path = dir.file("err");
    options.timeout_seconds = 20;
    RunResult r = run_program(argv, options);
    std::string text = read_file(dir.file("out")) + read_file(dir.file("err"));
    EXPECT_EQ(r.exit_status, c.status) << argv.back();
    EXPECT_NE(text.find(c.text), std::string::npos) << argv.back() << ": " << text;
  }
}

}  // namespace
}  // namespace hazeview::testing
