// Fault tests of the server process and its client channel: a client that goes away in the
// middle of an image, a client that never reads, standard descriptors that are closed when
// the server starts, and a server log that cannot be written.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "faults/fault_site.h"
#include "support/test_support.h"

namespace hazeview {
namespace {

using testing::closing_reply;
using testing::ClosingReply;
using testing::FaultSite;
using testing::kImageRequest;
using testing::read_file;
using testing::RunOptions;
using testing::ServerRun;
using hazeview::SyntheticGranule;


// The whole default granule (203 x 135) in all twelve bands at 4 bytes per value: about
// 1.3 MB, far more than the socket buffers below hold.
constexpr char kLargeRequest[] = "MODIS AEROSOL 0 IU 1 1 X 99999 99999 BAND=ALL SPACE=4";
constexpr int kSmallBuffer = 4096;
constexpr int kLogRecordBytes = 256;

// The line the server writes when a send cannot be completed, with the two numbers.
struct SendFailure {
  bool found = false;
  long wanted = 0;
  long result = 0;
};
SendFailure send_failure(const std::string& err) {
  static const std::regex kLine("^sxsend: v0orvewrite\\(([ 0-9-]{12})\\) = ([ 0-9-]{12})\n$");
  std::smatch m;
  SendFailure f;
  if (std::regex_match(err, m, kLine)) {
    f.found = true;
    f.wanted = std::stol(m[1]);
    f.result = std::stol(m[2]);
  }
  return f;
}

// A connected socket pair whose descriptors are not inherited by the server, with small
// buffers so that a large image cannot be absorbed by them.
struct SocketPair {
  int client = -1;
  int server = -1;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    client = fds[0];
    server = fds[1];
    setsockopt(server, SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
  }
  ~SocketPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

class ServerFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(site_.add_granule(SyntheticGranule{}).empty());
    ASSERT_TRUE(site_.write_table());
  }
  bool log_exists() const {
    struct stat st;
    return stat(site_.file("SERVER.LOG").c_str(), &st) == 0;
  }
  FaultSite site_;
};

// The client reads a little of the image and closes: the server's next write fails, and the
// server ends with status 0 and its diagnostic line instead of dying of SIGPIPE. Nothing is
// logged for a request whose send failed.
TEST_F(ServerFaultTest, ClientGoneMidImage) {
  SocketPair pair;
  ASSERT_GE(pair.client, 0);
  // The client's end is closed (not just shut down), so what the server had queued for it
  // is dropped and the server's next write meets a connection that is gone.
  std::thread client([fd = std::exchange(pair.client, -1)] {
    char buffer[1024];
    size_t got = 0;
    while (got < 20000) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
  });
  RunOptions options;
  options.stdout_fd = pair.server;
  options.env.emplace("ORVE_LOGGING", "1");
  ServerRun run = site_.run(kLargeRequest, options);
  client.join();

  EXPECT_FALSE(run.result.timed_out);
  EXPECT_EQ(run.result.signal, 0) << "killed by a signal";
  EXPECT_EQ(run.result.exit_status, 0);
  SendFailure f = send_failure(run.err);
  ASSERT_TRUE(f.found) << run.err;
  EXPECT_EQ(f.result, -1) << run.err;
  EXPECT_FALSE(log_exists()) << "a failed send writes no log record";
}

// A client that never reads, with ORVETIMEOUT=1: the server gives up after its time-out
// with the count of bytes it could send, and ends with status 0.
TEST_F(ServerFaultTest, ClientNeverReads) {
  SocketPair pair;
  ASSERT_GE(pair.client, 0);
  RunOptions options;
  options.stdout_fd = pair.server;
  options.env.emplace("ORVETIMEOUT", "1");
  options.env.emplace("ORVE_LOGGING", "1");
  options.timeout_seconds = 60;
  ServerRun run = site_.run(kLargeRequest, options);

  EXPECT_FALSE(run.result.timed_out) << "the server waited past its own time-out";
  EXPECT_EQ(run.result.signal, 0);
  EXPECT_EQ(run.result.exit_status, 0);
  SendFailure f = send_failure(run.err);
  ASSERT_TRUE(f.found) << run.err;
  EXPECT_GE(f.result, 0) << "a stall reports the bytes sent, not an error";
  EXPECT_LT(f.result, f.wanted);
  EXPECT_FALSE(log_exists());
}

// Descriptors 0, 1 or 2 closed when the server starts. A site file opened later must not
// take the place of the client's descriptor: the image would be written into it (the
// dataset table is opened for reading and writing). With descriptor 1 closed the sends fail
// as they would on a closed descriptor; with 0 closed the request is served.
TEST_F(ServerFaultTest, StandardDescriptorClosed) {
  struct Case {
    const char* label;
    const char* redirections;  // shell redirections applied before the server starts
    bool served;               // a complete image and reply reach descriptor 1
    bool failure_line;         // the send failure line reaches descriptor 2
  };
  const Case cases[] = {
      {"descriptor 1 closed", "1>&-", false, true},
      {"descriptors 1 and 2 closed", "1>&- 2>&-", false, false},
      {"descriptor 0 closed", "0<&-", true, false},
  };
  const std::string table = read_file(site_.file("RESOLV.SRV"));
  for (const Case& c : cases) {
    ASSERT_TRUE(site_.write_table());
    unlink(site_.file("SERVER.LOG").c_str());
    RunOptions options;
    options.env.emplace("ORVE_LOGGING", "1");
    const std::vector<std::string> shell = {
        "/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.redirections};
    ServerRun run = site_.run(kImageRequest, options, shell);

    EXPECT_EQ(run.result.signal, 0) << c.label;
    EXPECT_EQ(run.result.exit_status, 0) << c.label;
    EXPECT_EQ(read_file(site_.file("RESOLV.SRV")), table) << c.label << ": dataset table changed";
    EXPECT_EQ(access(site_.file("trce").c_str(), F_OK), -1) << c.label;
    if (c.served) {
      ClosingReply reply = closing_reply(run.stream);
      ASSERT_TRUE(reply.present) << c.label;
      EXPECT_EQ(reply.code, 0) << c.label;
      EXPECT_GT(reply.image_bytes, 0u) << c.label;
      EXPECT_EQ(testing::read_bytes(site_.file("SERVER.LOG")).size(),
                static_cast<size_t>(kLogRecordBytes))
          << c.label;
    } else {
      EXPECT_FALSE(log_exists()) << c.label << ": a failed send writes no log record";
    }
    if (c.failure_line) {
      SendFailure f = send_failure(run.err);
      EXPECT_TRUE(f.found) << c.label << ": " << run.err;
      EXPECT_EQ(f.result, -1) << c.label;
    }
  }
}

// Collects the children this process inherited as a subreaper until one has exited with
// status want (true) or the deadline passed (false).
bool orphan_exited_with(int want, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == want) return true;
    if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// SERVER.LOG cannot be written: the client still gets its image and reply, the server ends
// with status 0, and the system-log fallback runs in a child process (which exits with
// status 1 after its message). The child outlives the server, so this process adopts it.
TEST_F(ServerFaultTest, UnwritableServerLog) {
  struct Case {
    const char* label;
    bool log_is_directory;  // else: the site directory is read-only for the server
  };
  const Case cases[] = {
      {"a directory in place of SERVER.LOG", true},
      {"a read-only site directory, server unprivileged", false},
  };
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const Case& c : cases) {
    std::vector<std::string> prefix;
    if (c.log_is_directory) {
      ASSERT_EQ(mkdir(site_.file("SERVER.LOG").c_str(), 0755), 0);
    } else {
      bool available = false;
      prefix = testing::unprivileged_prefix(&available);
      if (!available) {
        ADD_FAILURE() << c.label << ": no way to drop root's privileges (setpriv)";
        continue;
      }
      rmdir(site_.file("SERVER.LOG").c_str());
      site_.open_to_all();
      chmod(site_.dir().c_str(), 0555);
    }
    RunOptions options;
    options.env.emplace("ORVE_LOGGING", "1");
    ServerRun run = site_.run(kImageRequest, options, prefix);
    chmod(site_.dir().c_str(), 0755);

    EXPECT_EQ(run.result.signal, 0) << c.label;
    EXPECT_EQ(run.result.exit_status, 0) << c.label;
    ClosingReply reply = closing_reply(run.stream);
    ASSERT_TRUE(reply.present) << c.label;
    EXPECT_EQ(reply.code, 0) << c.label;
    EXPECT_GT(reply.image_bytes, 0u) << c.label;
    EXPECT_TRUE(orphan_exited_with(1, std::chrono::seconds(20)))
        << c.label << ": no system-log child";
    struct stat st;
    if (c.log_is_directory) {
      ASSERT_EQ(stat(site_.file("SERVER.LOG").c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.label;
    } else {
      EXPECT_NE(stat(site_.file("SERVER.LOG").c_str(), &st), 0) << c.label;
    }
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace hazeview
