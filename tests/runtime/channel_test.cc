/*
 * These tests drive the runtime's send path against pipes, a regular file and Unix socket pairs.
 * Each test points the client descriptor at one end with set_client_descriptor_for_test and reads
 * the other end to see exactly what arrived. Cases where a send fails run in a forked child,
 * because the failed send writes a diagnostic to standard error and ends the process; the parent
 * then checks the exit status and the diagnostic text. The closing-reply tests build a record the
 * way intake leaves it, optionally mark it failed with record_fail, and compare the 96 reply bytes
 * against expectations built with big_endian and memory_bytes. The fixture clears the logging and
 * time-out variables and the trace state before each test, and puts descriptor 1 back afterwards,
 * so no test leaks settings into the next.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/channel.h"
#include "runtime/record.h"
#include "runtime/runtime_test_util.h"
#include "runtime/trace.h"
#include "sitefiles/site_env.h"
#include "support/test_support.h"

namespace hazeview {
namespace {

using testing::big_endian;
using testing::kBodyReturned;
using testing::memory_bytes;
using testing::read_until_eof;
using testing::run_in_child;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::slice;

// The diagnostic line of a failed send, built from its description: the numbers
// right-justified in 12 characters.
std::string diagnostic_line(long n, long result) {
  // Pads to 12 characters on the left: 5000 becomes eight blanks then "5000", and -1 becomes ten
  // blanks then "-1".
  auto field = [](long v) {
    std::string digits = std::to_string(v);
    return std::string(12 - digits.size(), ' ') + digits;
  };
  return "sxsend: v0orvewrite(" + field(n) + ") = " + field(result) + "\n";
}

class ChannelTest : public ::testing::Test {
 protected:
  // Unsetting both variables keeps a time-out or logging setting in the caller's environment from
  // changing what a send does.
  void SetUp() override {
    env_.unset("ORVE_LOGGING");
    env_.unset("ORVETIMEOUT");
    trace_reset_for_test();
  }
  void TearDown() override {
    // Points the client back at standard output, so a later test never sends to a descriptor this
    // test has closed.
    set_client_descriptor_for_test(1);
    trace_reset_for_test();
  }
  ScopedEnv env_;
  ScopedTempDir dir_;
};

TEST_F(ChannelTest, NegativeAndZeroCountsSendNothing) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  set_client_descriptor_for_test(fds[1]);
  const char data[] = "abc";
  EXPECT_EQ(send_bytes(-1, data), -1);
  EXPECT_EQ(send_bytes(0, data), 0);
  char buf[8];
  // On a non-blocking pipe whose write end is still open, EAGAIN rather than 0 proves that neither
  // call wrote anything.
  EXPECT_EQ(read(fds[0], buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(ChannelTest, RegularFileTakesEveryByte) {
  env_.set("ORVETIMEOUT", "0");  // no time-out applies to a file
  const std::string path = dir_.file("out.bin");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  set_client_descriptor_for_test(fd);
  std::vector<uint8_t> expected;
  // One byte, one 4096-byte block, and 3145728 bytes; the expected file is their concatenation in
  // order.
  const size_t sizes[] = {1, 4096, 3 << 20};
  for (size_t size : sizes) {
    std::vector<uint8_t> block(size);
    // The pattern depends on the block size as well as the position, so a misplaced or repeated
    // byte shows up: with size 1, byte 0 is 1; with size 4096, byte 0 is 0 because 4096 mod 256 is
    // 0.
    for (size_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(i * 7 + size);
    EXPECT_EQ(send_bytes(static_cast<long>(size), block.data()), 0) << size;
    expected.insert(expected.end(), block.begin(), block.end());
  }
  close(fd);
  EXPECT_EQ(testing::read_bytes(path), expected);
}

TEST_F(ChannelTest, SocketSendRestoresSignalDispositionAndStaysNonBlocking) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  struct sigaction mine;
  std::memset(&mine, 0, sizeof mine);
  mine.sa_handler = [](int) {};
  struct sigaction before;
  ASSERT_EQ(sigaction(SIGPIPE, &mine, &before), 0);
  set_client_descriptor_for_test(sv[0]);
  const char data[] = "0123456789";
  EXPECT_EQ(send_bytes(10, data), 0);
  struct sigaction after;
  // Restoring the earlier disposition also reads back the current one, which must still be the
  // handler installed before the send.
  ASSERT_EQ(sigaction(SIGPIPE, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, mine.sa_handler);
  // The send leaves the socket in non-blocking mode.
  EXPECT_NE(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
  char buf[16] = {};
  EXPECT_EQ(read(sv[1], buf, sizeof buf), 10);
  EXPECT_STREQ(buf, data);
  close(sv[0]);
  close(sv[1]);
}

// The client reads the first block and goes away; the next send fails with the broken
// pipe, which must not kill the process.
TEST_F(ChannelTest, PeerClosedMidStreamEndsWithDiagnosticAndStatusZero) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const std::string err = dir_.file("stderr.txt");
  // Size of the second send; it also appears as the requested count in the diagnostic.
  constexpr long kSecond = 5000;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(sv[1]);
    close(go[1]);
    testing::redirect_to_file(2, err);
    // With the default disposition, an unhandled broken pipe would kill the child, and the
    // WIFSIGNALED check below would catch that.
    signal(SIGPIPE, SIG_DFL);
    set_client_descriptor_for_test(sv[0]);
    std::vector<char> block(kSecond, 'b');
    send_bytes(100, block.data());
    char c;
    // Waits for the parent's byte, so the second send happens only after the parent has read the
    // first 100 bytes and closed its end; a closed pipe exits with 3 instead.
    if (read(go[0], &c, 1) != 1) _exit(3);
    send_bytes(kSecond, block.data());
    // Reaching this line gives status 42; the test expects 0, so the failed send must end the
    // process on its own.
    _exit(kBodyReturned);
  }
  close(sv[0]);
  close(go[0]);
  char buf[100];
  size_t got = 0;
  // A stream socket may hand back the 100 bytes in several pieces.
  while (got < sizeof buf) {
    ssize_t n = read(sv[1], buf + got, sizeof buf - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  close(sv[1]);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing::read_file(err), diagnostic_line(kSecond, -1));
}

// A client that never reads: the send buffer fills, the wait times out, and the line
// reports how many bytes did go out - exactly what the client can still read.
TEST_F(ChannelTest, StalledPeerTimesOutWithPartialCount) {
  struct Case {
    const char* timeout;
  };
  const Case cases[] = {{"1"}, {"not a number"}};  // the latter gives 0 seconds: a poll
  constexpr long kTotal = 8 << 20;
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const std::string err = dir_.file("stalled.txt");
    // run_in_child waits for the child before returning, so nothing reads the socket while the
    // send runs, and the peer is stalled by construction.
    testing::ChildEnd end = run_in_child([&] {
      close(sv[1]);
      testing::redirect_to_file(2, err);
      setenv("ORVETIMEOUT", c.timeout, 1);
      set_client_descriptor_for_test(sv[0]);
      std::vector<char> data(kTotal, 'x');
      send_bytes(kTotal, data.data());
    });
    close(sv[0]);
    ASSERT_TRUE(end.exited) << c.timeout << " signal " << end.signal;
    EXPECT_EQ(end.status, 0) << c.timeout;
    // The child's end closed when the child exited, so reading to end of file yields exactly the
    // bytes that went out.
    size_t received = read_until_eof(sv[1]).size();
    close(sv[1]);
    EXPECT_GT(received, 0u) << c.timeout;
    EXPECT_LT(received, static_cast<size_t>(kTotal)) << c.timeout;
    EXPECT_EQ(testing::read_file(err), diagnostic_line(kTotal, static_cast<long>(received)))
        << c.timeout;
  }
}

// ---- closing reply ----

struct ReplyCase {
  int code;
  const char* message;  // nullptr: the blank field of a success
};

// The 96-byte reply goes out as a 4-byte send and then a 92-byte send; the sequenced-packet socket
// makes each send arrive as its own packet.
TEST_F(ChannelTest, ClosingReplyBytesInTwoSends) {
  const ReplyCase cases[] = {
      {0, nullptr},
      {-30, "Invalid DAY format"},
      {-100, "Server busy, try again later"},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);  // keeps send boundaries
    set_client_descriptor_for_test(sv[0]);
    TransactionRecord r = testing::intake_record("MODIS AEROSOL");
    if (c.message) record_fail(&r, c.code, c.message);
    // Set after record_fail, so the reply's last words show the date and time copied as they sit
    // in memory.
    r.words[kWordStartDate] = 104034;
    r.words[kWordStartTime] = 40506;
    send_closing_reply(&r);

    uint8_t first[128];
    uint8_t second[128];
    // MSG_DONTWAIT makes a missing packet fail the test instead of blocking it.
    ASSERT_EQ(recv(sv[1], first, sizeof first, MSG_DONTWAIT), 4) << c.code;
    ASSERT_EQ(recv(sv[1], second, sizeof second, MSG_DONTWAIT), 92) << c.code;
    std::vector<uint8_t> reply(96);
    std::memcpy(reply.data(), first, 4);
    std::memcpy(reply.data() + 4, second, 92);

    // For a failure, the text and its NUL overwrite the start of the 72-byte field and blanks fill
    // the rest; a success sends the field all blank.
    std::string message(72, ' ');
    if (c.message) message.replace(0, std::strlen(c.message) + 1, c.message, std::strlen(c.message) + 1);
    // Layout: 4 zero bytes, a word of 0, the code in big-endian order, 72 message bytes, then
    // three words (4 + 4 + 4 + 72 + 12 = 96).
    std::vector<uint8_t> expected(4, 0);
    std::vector<uint8_t> cpu = memory_bytes(0);
    expected.insert(expected.end(), cpu.begin(), cpu.end());
    std::vector<uint8_t> code = big_endian(c.code);
    expected.insert(expected.end(), code.begin(), code.end());
    expected.insert(expected.end(), message.begin(), message.end());
    for (int32_t w : {104034, 40506, 0}) {
      std::vector<uint8_t> b = memory_bytes(w);  // start date and time in host order
      expected.insert(expected.end(), b.begin(), b.end());
    }
    EXPECT_EQ(reply, expected) << c.code;
    // The record keeps the return code in network order.
    EXPECT_EQ(memory_bytes(r.words[kWordReturnCode]), big_endian(c.code)) << c.code;
    close(sv[0]);
    close(sv[1]);
  }
}

TEST_F(ChannelTest, FailureReplyCarriesCodeAndTerminatedMessage) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  set_client_descriptor_for_test(sv[0]);
  TransactionRecord r = testing::intake_record("X");
  record_fail(&r, kReplyFailed, "No BAND(s) specified");
  send_closing_reply(&r);
  // Closing the sending end lets read_until_eof reach end of file once the reply has been read.
  close(sv[0]);
  std::vector<uint8_t> reply = read_until_eof(sv[1]);
  close(sv[1]);
  ASSERT_EQ(reply.size(), 96u);
  // Bytes 8 to 11 hold the code in big-endian order; FF FF FF E2 is -30 in two's complement.
  EXPECT_EQ(slice(reply, 8, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xE2}));
  const std::string text = "No BAND(s) specified";
  EXPECT_EQ(std::string(reply.begin() + 12, reply.begin() + 12 + static_cast<long>(text.size())),
            text);
  EXPECT_EQ(reply[12 + text.size()], 0);
  // Everything from just after the NUL up to byte 84, the end of the 72-byte field, stays blank.
  EXPECT_EQ(std::string(reply.begin() + 13 + static_cast<long>(text.size()), reply.begin() + 84),
            std::string(72 - text.size() - 1, ' '));
}

TEST_F(ChannelTest, CheckedReplyNeedsARecord) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  set_client_descriptor_for_test(sv[0]);
  // A null record returns -1 without sending anything; the 96 bytes read below come from the
  // second call alone.
  EXPECT_EQ(send_closing_reply_checked(nullptr), -1);
  TransactionRecord r = testing::intake_record("X");
  EXPECT_EQ(send_closing_reply_checked(&r), 0);
  close(sv[0]);
  EXPECT_EQ(read_until_eof(sv[1]).size(), 96u);
  close(sv[1]);
}

TEST_F(ChannelTest, FailureMessageIsTracedWithoutItsBlanks) {
  struct Case {
    int code;
    const char* message;
    std::string trace;
  };
  const Case cases[] = {
      {-30, "Invalid DAY format", "Invalid DAY format\r\n"},
      {0, nullptr, ""},
  };
  for (const auto& c : cases) {
    ScopedTempDir cwd_dir;
    // Each case runs in a fresh directory, so the "trce" file there holds only the trace written
    // by this reply.
    ScopedCwd cwd(cwd_dir.path());
    ASSERT_TRUE(cwd.ok());
    trace_reset_for_test();
    set_trace_level(1);
    int fd = open("/dev/null", O_WRONLY);
    set_client_descriptor_for_test(fd);
    TransactionRecord r = testing::intake_record("X");
    if (c.message) record_fail(&r, c.code, c.message);
    send_closing_reply(&r);
    close(fd);
    EXPECT_EQ(testing::read_file(cwd_dir.file("trce")), c.trace) << c.code;
    trace_reset_for_test();
  }
}

// ---- record and byte order helpers ----

TEST(RecordFail, StoresCodeAndTerminatedMessageOverBlanks) {
  struct Case {
    std::string message;
    size_t stored;  // characters before the NUL
  };
  const Case cases[] = {
      {"Unable to parse client request", 30},
      {"", 0},
      {std::string(100, 'm'), 71},  // cut so that the NUL still fits the field
  };
  for (const auto& c : cases) {
    TransactionRecord r = testing::intake_record("X");
    record_fail(&r, kReplyUnparsable, c.message.c_str());
    // Before any reply is sent, the code sits in host order; send_closing_reply turns it to
    // network order inside the record.
    EXPECT_EQ(r.words[kWordReturnCode], kReplyUnparsable);
    const char* field = record_bytes(&r, kWordMessage);
    EXPECT_EQ(std::string(field, c.stored), c.message.substr(0, c.stored)) << c.message;
    EXPECT_EQ(field[c.stored], '\0') << c.message;
    EXPECT_EQ(std::string(field + c.stored + 1, kMessageBytes - c.stored - 1),
              std::string(kMessageBytes - c.stored - 1, ' '))
        << c.message;
    EXPECT_EQ(r.words[kWordStartDate], 0) << "the field's neighbour is untouched";
  }
}

TEST(ByteOrder, SwapWordsAndHalfwords) {
  uint8_t words[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Reverses each 4-byte group for the given count of words; the ninth byte lies outside both
  // words and stays as it was.
  EXPECT_EQ(swap_words(words, 2), 0);
  EXPECT_EQ(std::vector<uint8_t>(words, words + 9),
            (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5, 9}));
  EXPECT_EQ(swap_words(words, 0), 0);
  // Zero and negative counts return 0 and change nothing, so words[0] is still 4.
  EXPECT_EQ(swap_words(words, -1), 0);
  EXPECT_EQ(words[0], 4);
  EXPECT_EQ(swap_words(nullptr, 1), -1);

  uint8_t halves[] = {1, 2, 3, 4, 5};
  // Swaps each 2-byte pair; the fifth byte is left alone.
  EXPECT_EQ(swap_halfwords(halves, 2), 0);
  EXPECT_EQ(std::vector<uint8_t>(halves, halves + 5), (std::vector<uint8_t>{2, 1, 4, 3, 5}));
  EXPECT_EQ(swap_halfwords(nullptr, 1), -1);

  int32_t v = 1000;
  swap_words(&v, 1);
  // On a little-endian host, one word swap turns the host value 1000 into its network-order bytes.
  EXPECT_EQ(memory_bytes(v), big_endian(1000));
}

TEST(ByteOrder, TextWords) {
  struct Case {
    uint8_t bytes[4];
    bool text;
  };
  const Case cases[] = {
      {{'L', 'A', 'L', 'O'}, true},
      {{'R', 'A', 'W', ' '}, true},
      {{'1', '.', '~', '!'}, true},
      {{0, 0, 0, 0}, false},
      {{'A', 'B', 0, 'D'}, false},
      {{'A', 'B', 'C', 0x7F}, false},
      {{'A', 'B', 'C', 0xE9}, false},
      {{'\t', 'A', 'B', 'C'}, false},
  };
  for (const auto& c : cases) {
    // Copying the bytes fixes their order in memory whatever the host's byte order is.
    uint32_t w;
    std::memcpy(&w, c.bytes, 4);
    // The cases accept words made only of characters from blank through tilde, and reject a NUL, a
    // tab, DEL (0x7F) and any byte above 0x7F.
    EXPECT_EQ(is_text_word(w), c.text)
        << int(c.bytes[0]) << " " << int(c.bytes[1]) << " " << int(c.bytes[2]) << " "
        << int(c.bytes[3]);
  }
}

}  // namespace
}  // namespace hazeview
