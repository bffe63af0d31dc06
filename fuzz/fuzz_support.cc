/*
 * Gives each fuzz target a private scratch directory and writes inputs into it as whole files. The
 * directory is made once per process by a function-local static and removed by that static's
 * destructor at normal exit. check aborts with a message, so the engine records a failed invariant
 * as a crash. split_first_line and as_text cut an input into a header line and a body, and into C
 * text that ends at the first NUL.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace hazeview::fuzz {
namespace {

// Owns the scratch directory; removing it at exit keeps long runs from filling the disk
// with one directory per process. A process that crashes leaves its directory behind, so a
// runner can name a parent directory of its own (HAZEVIEW_FUZZ_SCRATCH) and remove that.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    const char* base = std::getenv("HAZEVIEW_FUZZ_SCRATCH");
    struct stat st;
    if (base == nullptr || *base == '\0') base = "/dev/shm";
    // A base that is missing or not a directory falls back to TMPDIR, then /tmp. The fallback
    // itself is not tested, so mkdtemp reports any failure there.
    if (stat(base, &st) != 0 || !S_ISDIR(st.st_mode)) {
      base = std::getenv("TMPDIR");
      if (base == nullptr || *base == '\0') base = "/tmp";
    }
    std::string pattern = std::string(base) + "/hazeview-fuzz-XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why pattern is a mutable string
    // that then becomes the path.
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("hazeview fuzz: mkdtemp");
      std::abort();
    }
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& scratch_dir() {
  static ScratchDir dir;
  return dir.path;
}

std::string write_scratch_file(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = scratch_dir() + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "scratch file opens");
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    // A write returning zero or a negative count ends the loop, and the check below then aborts
    // because done falls short of size.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  check(done == size, "scratch file is written whole");
  return path;
}

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

void split_first_line(const uint8_t* data, size_t size, size_t head_limit, std::string* head,
                      std::string* rest) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* feed = size > 0 ? std::memchr(bytes, '\n', size) : nullptr;
  size_t head_size = feed != nullptr ? static_cast<size_t>(static_cast<const char*>(feed) - bytes)
                                     : size;
  // Only the head is cut to head_limit. The rest always starts right after the first line feed,
  // which belongs to neither part.
  head->assign(bytes, head_size < head_limit ? head_size : head_limit);
  if (feed != nullptr) {
    rest->assign(bytes + head_size + 1, size - head_size - 1);
  } else {
    rest->clear();
  }
}

std::string as_text(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  return std::string(bytes, strnlen(bytes, size));
}

}  // namespace hazeview::fuzz
