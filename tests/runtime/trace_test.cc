/*
 * Tests the trace facility: the level taken from a request's TRACE= word, the trce file written in
 * the working directory with CRLF line ends, appending to an existing file, the descriptor's
 * flags, errno being kept, and an open that fails and is not tried again. Each test runs inside a
 * fresh temporary directory that is made the working directory. The fixture resets trace and
 * argument state before and after each test, so a level or open file left by one test does not
 * carry into the next.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "arg/args.h"
#include "runtime/trace.h"
#include "sitefiles/site_env.h"
#include "support/test_support.h"

namespace hazeview {
namespace {

using testing::read_file;
using testing::ScopedCwd;
using testing::ScopedTempDir;

// True whenever stat succeeds, whatever the kind of entry, so a directory in the trace file's
// place also counts.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Descriptor of this process that is open on path, or -1.
int descriptor_open_on(const std::string& path) {
  char want[PATH_MAX];
  // realpath gives the absolute form that the /proc/self/fd links hold, and fails, giving -1, when
  // the file is absent.
  if (realpath(path.c_str(), want) == nullptr) return -1;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1;
  // The listing also holds . and .., whose readlink fails and is skipped; if several descriptors
  // point at the file, the one listed last is returned.
  while (dirent* e = readdir(d)) {
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    char target[PATH_MAX];
    // One byte is kept back because readlink adds no terminating NUL.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (want == std::string(target)) found = std::atoi(e->d_name);
  }
  closedir(d);
  return found;
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cwd_.ok());
    trace_reset_for_test();
    arg_reset_for_test();
  }
  void TearDown() override {
    trace_reset_for_test();
    arg_reset_for_test();
  }
  std::string trce() const { return dir_.file("trce"); }

  ScopedTempDir dir_;
  // Declared after dir_ so the directory exists before cwd_ moves into it; members are built in
  // declaration order and destroyed in reverse.
  ScopedCwd cwd_{dir_.path()};
};

TEST_F(TraceTest, LevelFromTheRequestText) {
  struct Case {
    const char* text;
    int level;
  };
  const Case cases[] = {
      {"MODIS AEROSOL 0 AU TRACE=1", 1},
      {"TRACE=-1", -1},
      {"A B trace=7 BAND=1 2", 7},
      {"A B BAND=1", 0},
      {"TRACE=abc", 0},
      {"TRACE=", 0},
      {"TRACE=X", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    // Set to 99 first so a case expecting 0 proves the level was overwritten, not left.
    set_trace_level(99);
    EXPECT_EQ(read_trace_level(c.text), c.level) << c.text;
    EXPECT_EQ(trace_level(), c.level) << c.text;
  }
}

TEST_F(TraceTest, UnparsableTextLeavesTheLevel) {
  set_trace_level(5);
  EXPECT_EQ(read_trace_level("A 'unterminated"), 0);
  EXPECT_EQ(trace_level(), 5);
}

TEST_F(TraceTest, WithoutTraceNoFileIsWritten) {
  EXPECT_EQ(read_trace_level("MODIS AEROSOL 0 AU BAND=1"), 0);
  // The character count, 19 here, is returned although nothing is written.
  EXPECT_EQ(trace_line("HAZEVIEW: |request|"), 19);
  EXPECT_EQ(trace_text("abc", 3), 3);
  tracef("%s   File Mask = %s", kServerName, "x");
  EXPECT_FALSE(exists(trce()));
}

TEST_F(TraceTest, LinesEndInCarriageReturnLineFeed) {
  for (int level : {1, -1}) {
    trace_reset_for_test();
    // Each pass starts without the file, since lines are appended to whatever it holds.
    ASSERT_EQ(unlink(trce().c_str()) == 0 || errno == ENOENT, true);
    set_trace_level(level);
    EXPECT_EQ(trace_line("first line"), 10);
    EXPECT_EQ(trace_line("    "), 4);  // blanks only: an empty line
    EXPECT_EQ(trace_line(""), -1);      // nothing at all
    EXPECT_EQ(trace_line(nullptr), -1);
    EXPECT_EQ(trace_text("abc   def  ", 6), 6);  // first six characters, blanks dropped
    EXPECT_EQ(trace_text("ab\0cd", 5), 5);        // cut at the NUL
    tracef("%s   Number of Matching Files = %d", kServerName, 3);
    EXPECT_EQ(read_file(trce()),
              "first line\r\n\r\nabc\r\nab\r\nHAZEVIEW   Number of Matching Files = 3\r\n")
        << "level " << level;
  }
}

TEST_F(TraceTest, AppendsToAnExistingFile) {
  ASSERT_TRUE(testing::write_file(trce(), "earlier request\r\n"));
  set_trace_level(1);
  trace_line("this request");
  EXPECT_EQ(read_file(trce()), "earlier request\r\nthis request\r\n");
  // The file stays open after the write, with close-on-exec and append mode set.
  int fd = descriptor_open_on(trce());
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_APPEND, 0);
}

TEST_F(TraceTest, ErrnoIsPreserved) {
  set_trace_level(1);
  errno = ERANGE;
  trace_line("written");
  EXPECT_EQ(errno, ERANGE);
  errno = EDOM;
  tracef("%s", "formatted");
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(read_file(trce()), "written\r\nformatted\r\n");
}

// A trace file that cannot be opened: nothing is written, errno is kept, and the open is
// not tried again later in the process.
TEST_F(TraceTest, FailedOpenIsNotRetried) {
  // A directory in the file's place makes the open fail.
  ASSERT_EQ(mkdir(trce().c_str(), 0755), 0);
  set_trace_level(1);
  errno = EINTR;
  EXPECT_EQ(trace_line("lost"), 4);
  EXPECT_EQ(errno, EINTR);
  // With the directory gone an open would now succeed, so the file's absence shows no second
  // attempt.
  ASSERT_EQ(rmdir(trce().c_str()), 0);
  trace_line("also lost");
  EXPECT_FALSE(exists(trce()));
}

}  // namespace
}  // namespace hazeview
