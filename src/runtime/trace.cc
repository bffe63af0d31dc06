// Trace output: the level set from the request's TRACE keyword and the lazily opened trace
// file "trce" in the working directory. Nothing about tracing is ever reported, and errno
// is left as it was so a trace line cannot disturb an error report.

#include "runtime/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "arg/argfetch.h"
#include "arg/argparse.h"
#include "arg/args.h"
#include "arg/fs.h"

namespace hazeview {
namespace {

constexpr char kTraceFile[] = "trce";
constexpr char kTraceKeyword[] = "TRACE";
constexpr int kTraceDefault = 0;
constexpr mode_t kTraceMode = 0666;

struct TraceState {
  int level = 0;
  bool open_attempted = false;
  int fd = -1;
};

TraceState& trace_state() {
  static TraceState t;
  return t;
}

int trace_descriptor() {
  TraceState& t = trace_state();
  if (!t.open_attempted) {
    t.open_attempted = true;
    t.fd = open(kTraceFile, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY, kTraceMode);
    if (t.fd >= 0) fcntl(t.fd, F_SETFD, FD_CLOEXEC);
  }
  return t.fd;
}

void write_piece(int fd, const char* data, size_t n) {
  // A short or failed write is not repeated: tracing never holds up the request.
  ssize_t ignored = write(fd, data, n);
  (void)ignored;
}

}  // namespace

int read_trace_level(const char* text) {
  int handle = arg_parse(text);
  if (handle <= 0) return 0;
  int value = 0;
  // Disabled range (min > max): any integer is a level.
  int rc = arg_fetch_int(handle, kTraceKeyword, 1, kTraceDefault, 1, 0, &value);
  if (rc >= 0) {
    arg_free(handle);
  } else {
    value = 0;
  }
  set_trace_level(value);
  return value;
}

void set_trace_level(int level) { trace_state().level = level; }

int trace_level() { return trace_state().level; }

int trace_line(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  long len = static_cast<long>(std::strlen(text));
  trace_text(text, len);
  return static_cast<int>(len);
}

int trace_text(const char* text, long n) {
  if (text == nullptr) return -1;
  if (trace_state().level == 0) return static_cast<int>(n);
  const int saved = errno;
  try {
    std::string line = text_copy(text, n);
    int fd = trace_descriptor();
    if (fd >= 0) {
      write_piece(fd, line.data(), line.size());
      write_piece(fd, "\r", 1);
      write_piece(fd, "\n", 1);
    }
  } catch (const std::bad_alloc&) {
    // No memory for the copy: the line is skipped.
  }
  errno = saved;
  return static_cast<int>(n);
}

void tracef(const char* format, ...) {
  if (trace_state().level == 0 || format == nullptr) return;
  const int saved = errno;
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  int len = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::vector<char> buffer;
  bool ok = len >= 0;
  if (ok) {
    try {
      buffer.resize(static_cast<size_t>(len) + 1);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  if (ok) std::vsnprintf(buffer.data(), buffer.size(), format, again);
  va_end(again);
  if (ok) trace_line(buffer.data());
  errno = saved;
}

void trace_reset_for_test() {
  TraceState& t = trace_state();
  if (t.fd >= 0) close(t.fd);
  t = TraceState();
}

}  // namespace hazeview
