// The client channel: every byte for the client goes through send_bytes, which waits for a
// socket to take data for at most ORVETIMEOUT seconds and ends the process when the client
// stops taking data or has gone away.

#include "runtime/channel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arg/argfetch.h"
#include "runtime/admission.h"
#include "runtime/trace.h"

namespace hazeview {
namespace {

constexpr int kDefaultClientDescriptor = 1;
constexpr int kDefaultTimeoutSeconds = 120;
constexpr char kTimeoutVariable[] = "ORVETIMEOUT";
constexpr int kReplyLeadBytes = 4;
constexpr long kReplyTailBytes = 92;  // words 41 to 63

struct Channel {
  int fd = kDefaultClientDescriptor;
};

Channel& channel() {
  static Channel c;
  return c;
}

int timeout_seconds() {
  const char* value = std::getenv(kTimeoutVariable);
  return value == nullptr ? kDefaultTimeoutSeconds : leading_decimal(value);
}

// One write with the broken-pipe signal ignored, so that a client that has gone away makes
// the write fail instead of killing the process. errno of the write survives the restore.
long write_ignoring_sigpipe(int fd, const char* data, long n) {
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction previous;
  if (sigaction(SIGPIPE, &ignore, &previous) != 0) return -1;
  long written = write(fd, data, static_cast<size_t>(n));
  int saved = errno;
  if (sigaction(SIGPIPE, &previous, nullptr) != 0) written = -1;
  errno = saved;
  return written;
}

long send_to_socket(int fd, const char* data, long n) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const int seconds = timeout_seconds();
  if (fd >= FD_SETSIZE) return -1;
  long sent = 0;
  while (sent < n) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(fd, &writable);
    // Every wait gets the full time-out: the limit is on a stall, not on the whole send.
    struct timeval limit;
    limit.tv_sec = seconds;
    limit.tv_usec = 0;
    int ready = select(fd + 1, nullptr, &writable, nullptr, &limit);
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return sent;
    }
    long written = write_ignoring_sigpipe(fd, data + sent, n - sent);
    if (written < 0) return -1;
    if (written == 0) {
      errno = ETIMEDOUT;
      return sent;
    }
    sent += written;
  }
  return n;
}

long send_to_other(int fd, const char* data, long n) {
  long sent = 0;
  while (sent < n) {
    long written = write_ignoring_sigpipe(fd, data + sent, n - sent);
    if (written <= 0) return written;
    sent += written;
  }
  return n;
}

[[noreturn]] void fail_send(long n, long result) {
  char line[80];
  int len = std::snprintf(line, sizeof line, "sxsend: v0orvewrite(%12ld) = %12ld\n", n, result);
  if (len > 0) {
    ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(len));
    (void)ignored;
  }
  // No closing reply and no log record follow; nothing buffered may reach the client.
  _exit(0);
}

}  // namespace

int send_bytes(long n, const void* data) {
  if (n < 0) return -1;
  if (n == 0) return 0;
  const int fd = channel().fd;
  const char* bytes = static_cast<const char*>(data);
  long result;
  struct stat st;
  if (data == nullptr || fstat(fd, &st) != 0) {
    result = -1;
  } else if (S_ISSOCK(st.st_mode)) {
    result = send_to_socket(fd, bytes, n);
  } else {
    result = send_to_other(fd, bytes, n);
  }
  if (result != n) fail_send(n, result);
  return 0;
}

void send_closing_reply(TransactionRecord* record) {
  swap_words(&record->words[kWordReturnCode], 1);
  if (record->words[kWordReturnCode] != kReplyOk && trace_level() != 0) {
    trace_text(record_bytes(record, kWordMessage), kMessageBytes);
  }
  static constexpr char kLead[kReplyLeadBytes] = {};
  send_bytes(kReplyLeadBytes, kLead);
  send_bytes(kReplyTailBytes, record_bytes(record, kWordCpuTime));
  write_log_record(record);
}

int send_closing_reply_checked(TransactionRecord* record) {
  if (record == nullptr) return -1;
  send_closing_reply(record);
  return 0;
}

int swap_words(void* buffer, long n) {
  if (buffer == nullptr) return -1;
  unsigned char* p = static_cast<unsigned char*>(buffer);
  for (long i = 0; i < n; ++i, p += 4) {
    unsigned char t = p[0];
    p[0] = p[3];
    p[3] = t;
    t = p[1];
    p[1] = p[2];
    p[2] = t;
  }
  return 0;
}

int swap_halfwords(void* buffer, long n) {
  if (buffer == nullptr) return -1;
  unsigned char* p = static_cast<unsigned char*>(buffer);
  for (long i = 0; i < n; ++i, p += 2) {
    unsigned char t = p[0];
    p[0] = p[1];
    p[1] = t;
  }
  return 0;
}

bool is_text_word(uint32_t word) {
  for (int i = 0; i < 4; ++i) {
    unsigned char c = static_cast<unsigned char>(word >> (8 * i));
    // Letters, digits, punctuation and the space: the printable ASCII characters.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

void set_client_descriptor_for_test(int fd) { channel().fd = fd; }

}  // namespace hazeview
