// Fuzz target: the redirection file LWPATH.NAM (80-column lines of a wildcard pattern and a
// directory) and the resolution of the site file names through the table it builds; also
// the wildcard matcher on its own. Input: the whole file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "sitefiles/resolve.h"

namespace hazeview::fuzz {
namespace {

// Longest directory a redirection line may give.
constexpr size_t kMaxRedirectDirectory = 60;
constexpr size_t kPatternWidth = 16;  // 12 characters of name, 4 of extension
constexpr int kFieldWidth = 24;

// The names the server resolves, and a few more shapes.
constexpr const char* kNames[] = {"RESOLV.SRV", "SERVER.LOG", "SERVER.IP", "SERVER.USR",
                                  "MODIS.AEROSOL.PRJ", "LWPATH.NAM", "X", "A.B.C.D.E"};

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  setenv("VXPATH", scratch_dir().c_str(), 1);
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A resolved name is a directory joined with the name: a redirection directory (at most 60
// characters) or the scratch directory, which is searched and writable.
// A NUL byte in a redirection directory cuts the path short (it then opens nothing), so
// the tail is checked only for files without one.
void check_resolution(const char* name, bool file_has_nul) {
  const char* path = resolve_file_name(name);
  check(path != nullptr, "a plain name resolves when a search directory is writable");
  const std::string p(path);  // the resolver's text lasts only until the next resolution
  check(file_has_nul || ends_with(p, name), "the path ends with the name");
  check(p.size() <= kMaxRedirectDirectory + 1 + std::strlen(name) ||
            p == scratch_dir() + "/" + name,
        "the directory is a redirection's or the search path's");

  char field[kFieldWidth];
  std::memset(field, '#', sizeof field);
  const int rc = resolve_file_name_into(name, static_cast<int>(std::strlen(name)), field,
                                        kFieldWidth);
  check(rc == 1 || rc == -3, "a resolvable name fits or is too long for the field");
  if (rc == -3) {
    check(p.size() > static_cast<size_t>(kFieldWidth), "only a longer path is refused");
    for (char c : field) check(c == '#', "a refused field is left unchanged");
  } else {
    check(p.size() <= static_cast<size_t>(kFieldWidth) &&
              std::memcmp(field, p.data(), p.size()) == 0,
          "the field holds the path");
    for (size_t i = p.size(); i < sizeof field; ++i) check(field[i] == ' ', "then blanks");
  }
}

bool has_special(const std::string& pattern) {
  return pattern.find_first_of("*?[\\") != std::string::npos;
}

// The first line as "pattern name": a pattern without special characters matches only
// itself, and a lone star matches anything.
void check_wildcard(const uint8_t* data, size_t size) {
  std::string line, rest;
  split_first_line(data, size, 256, &line, &rest);
  line = as_text(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  const size_t blank = line.find(' ');
  std::string pattern = line.substr(0, blank);
  const std::string name = blank == std::string::npos ? std::string() : line.substr(blank + 1);
  if (pattern.size() > kPatternWidth) pattern.resize(kPatternWidth);
  const bool matched = wildcard_match(pattern.c_str(), name.c_str());
  if (!has_special(pattern)) check(matched == (pattern == name), "a plain pattern is itself");
  check(wildcard_match("*", name.c_str()), "a star matches every name");
}

}  // namespace
}  // namespace hazeview::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hazeview;
  using namespace hazeview::fuzz;
  setup_once();
  sitefiles_reset_for_test();
  write_scratch_file("LWPATH.NAM", data, size);
  load_redirection_table();
  const bool has_nul = size > 0 && std::memchr(data, '\0', size) != nullptr;
  for (const char* name : kNames) check_resolution(name, has_nul);
  check_wildcard(data, size);
  sitefiles_reset_for_test();
  return 0;
}
