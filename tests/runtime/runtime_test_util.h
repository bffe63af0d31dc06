// Helpers for the runtime tests: running a piece of code in a child process (the runtime
// ends the process on refusals and failed sends), records with chosen words, and big-endian
// expectations built independently of the code under test.
#ifndef HAZEVIEW_TESTS_RUNTIME_RUNTIME_TEST_UTIL_H_
#define HAZEVIEW_TESTS_RUNTIME_RUNTIME_TEST_UTIL_H_

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/record.h"

namespace hazeview::testing {

// Exit status of a child whose body returned instead of ending the process.
constexpr int kBodyReturned = 42;

struct ChildEnd {
  bool exited = false;
  int status = -1;  // exit status when exited
  int signal = 0;   // terminating signal otherwise
};

// Runs body in a forked child and waits for it. A body that returns makes the child exit
// with kBodyReturned; the runtime's own exits keep their status.
inline ChildEnd run_in_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  ChildEnd end;
  pid_t pid = fork();
  if (pid < 0) return end;
  if (pid == 0) {
    body();
    _exit(kBodyReturned);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return end;
  end.exited = WIFEXITED(status);
  if (end.exited) end.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

// Points descriptor target at path (created or truncated); for use inside a child.
inline void redirect_to_file(int target, const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    dup2(fd, target);
    close(fd);
  }
}

// Reads fd until end of file.
inline std::vector<uint8_t> read_until_eof(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// A word whose four bytes in memory are a, b, c, d.
inline int32_t bytes_word(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t raw[4] = {a, b, c, d};
  int32_t w;
  std::memcpy(&w, raw, sizeof w);
  return w;
}

// The four bytes of a word as it sits in memory.
inline std::vector<uint8_t> memory_bytes(int32_t w) {
  uint8_t raw[4];
  std::memcpy(raw, &w, sizeof raw);
  return std::vector<uint8_t>(raw, raw + 4);
}

// The four bytes of v most significant first.
inline std::vector<uint8_t> big_endian(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
}

// The 256 bytes of a record.
inline std::vector<uint8_t> record_image(const TransactionRecord& r) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(r.words);
  return std::vector<uint8_t>(p, p + sizeof r.words);
}

// A record as intake leaves it: the request text cut to 120 characters over blanks, the
// message field blank.
inline TransactionRecord intake_record(const std::string& request) {
  TransactionRecord r;
  char* text = record_bytes(&r, kWordRequestText);
  std::memset(text, ' ', kRequestTextBytes);
  std::memcpy(text, request.data(), std::min<size_t>(request.size(), kRequestTextBytes));
  std::memset(record_bytes(&r, kWordMessage), ' ', kMessageBytes);
  return r;
}

// The bytes of v in n from start (for slicing expectations).
inline std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t start, size_t n) {
  if (start + n > v.size()) return {};
  return std::vector<uint8_t>(v.begin() + static_cast<long>(start),
                              v.begin() + static_cast<long>(start + n));
}

}  // namespace hazeview::testing

#endif  // HAZEVIEW_TESTS_RUNTIME_RUNTIME_TEST_UTIL_H_
