// Site file name resolution: redirection table, search path, writable directory, access
// checks and the named-file table. All state is process-wide, built on first use and kept
// in one place (Sitefiles) behind state().

#include "sitefiles/resolve.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "arg/fs.h"

namespace hazeview {
namespace {

constexpr char kRedirectionFile[] = "LWPATH.NAM";
constexpr int kRedirectionPathWidth = 512;
constexpr size_t kMaxRedirections = 300;
constexpr size_t kLineColumns = 80;
constexpr size_t kMaxWordLength = 12;
constexpr size_t kMaxDirectoryLength = 60;
constexpr size_t kMaxExtensionChars = 3;  // after the period
constexpr size_t kMaxNamedFiles = 15;
constexpr mode_t kCreateMode = 0666;

// One redirection-table entry: a file name is matched against pattern by wildcard_match, and a
// match sends it to directory.
struct Redirection {
  std::string pattern;    // name followed by its extension
  std::string directory;  // may be empty
};

// Owns one descriptor of the named-file table.
class UniqueFd {
 public:
  // Holds -1 when empty; a moved-from object is also left at -1, so only one owner ever closes a
  // descriptor.
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// One entry of the named-file table, keyed by the name as given; fd may hold -1 when both opens
// failed.
struct NamedFile {
  std::string name;
  std::string path;
  UniqueFd fd;
};

// Each part is built lazily and guarded by its own flag, so it is filled at most once until
// sitefiles_reset_for_test.
struct Sitefiles {
  bool search_path_built = false;
  std::vector<std::string> search_path;

  bool writable_searched = false;
  bool has_writable = false;
  std::string writable_directory;

  bool ids_taken = false;
  uid_t euid = 0;
  gid_t egid = 0;
  std::vector<gid_t> groups;

  bool redirections_loaded = false;
  std::vector<Redirection> redirections;

  std::deque<NamedFile> named_files;

  // Pointers returned by remember point into this string and stay valid only until the next
  // remember call.
  std::string last_path;  // the text handed out by resolve_file_name
};

Sitefiles& state() {
  static Sitefiles s;
  return s;
}

// Splits VXPATH on colons, and an empty component becomes the current directory: "a::b" gives "a",
// ".", "b", and "a:" gives "a", ".". An unset or empty VXPATH gives just ".".
const std::vector<std::string>& search_path() {
  Sitefiles& s = state();
  if (!s.search_path_built) {
    s.search_path_built = true;
    const char* value = std::getenv("VXPATH");
    if (value == nullptr || *value == '\0') {
      s.search_path.push_back(".");
    } else {
      const char* start = value;
      for (;;) {
        const char* colon = std::strchr(start, ':');
        size_t len = colon ? static_cast<size_t>(colon - start) : std::strlen(start);
        s.search_path.push_back(len == 0 ? std::string(".") : std::string(start, len));
        if (colon == nullptr) break;
        start = colon + 1;
      }
    }
  }
  return s.search_path;
}

// Adds a slash only when dir lacks one: "dir" or "dir/" with "x" both give "dir/x".
std::string join_path(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  if (*name == '\0') return dir;
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first getgroups call only returns the count; the second fills the list, and a failed second
// call leaves it empty.
void take_ids(Sitefiles& s) {
  if (s.ids_taken) return;
  s.ids_taken = true;
  s.euid = geteuid();
  s.egid = getegid();
  int n = getgroups(0, nullptr);
  if (n > 0) {
    s.groups.resize(static_cast<size_t>(n));
    n = getgroups(n, s.groups.data());
    s.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
}

// The effective group counts alongside the supplementary list.
bool in_group(const Sitefiles& s, gid_t gid) {
  if (s.egid == gid) return true;
  for (gid_t g : s.groups) {
    if (g == gid) return true;
  }
  return false;
}

// The first search-path directory the server may write into and search, found once.
const std::string* writable_directory() {
  Sitefiles& s = state();
  if (!s.writable_searched) {
    s.writable_searched = true;
    for (const std::string& dir : search_path()) {
      if (check_access(dir.c_str(), kAccessWrite + kAccessSearch, FileType::kDirectory) == 0) {
        s.writable_directory = dir;
        s.has_writable = true;
        break;
      }
    }
  }
  return s.has_writable ? &s.writable_directory : nullptr;
}

// Keeps the path in shared state so a plain char pointer can be returned; the caller must copy it
// before resolving again.
const char* remember(std::string path) {
  Sitefiles& s = state();
  s.last_path = std::move(path);
  return s.last_path.c_str();
}

// Order: redirection table (names without a slash only), then each search-path directory that
// holds a regular file of that name, then, for a bare name, the writable directory even if the
// file is absent. A name with a slash is returned as given, found or not.
const char* resolve_unchecked(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  const bool has_slash = std::strchr(name, '/') != nullptr;
  Sitefiles& s = state();
  if (!has_slash) {
    for (const Redirection& r : s.redirections) {
      // Redirected names go to the entry's directory whether or not the file is there.
      if (wildcard_match(r.pattern.c_str(), name)) return remember(join_path(r.directory, name));
    }
  }
  if (has_slash) {
    if (is_regular_file(name)) return name;
  } else {
    for (const std::string& dir : search_path()) {
      std::string path = join_path(dir, name);
      if (is_regular_file(path)) return remember(std::move(path));
    }
  }
  if (has_slash) return name;
  const std::string* writable = writable_directory();
  if (writable == nullptr) return nullptr;
  return remember(join_path(*writable, name));
}

// Index of the first blank at or after i within the 80 columns, or kLineColumns.
size_t word_end(const std::string& line, size_t i) {
  while (i < kLineColumns && line[i] != ' ') ++i;
  return i;
}

size_t skip_blanks(const std::string& line, size_t i) {
  while (i < kLineColumns && line[i] == ' ') ++i;
  return i;
}

// Parses one line of the redirection file. Returns false for a line that is ignored.
bool parse_redirection(std::string line, Redirection* out) {
  // Column 80 and beyond are cut off before parsing.
  line.resize(kLineColumns, ' ');  // only the first 80 columns count; short lines are padded
  size_t first = skip_blanks(line, 0);
  // Blank lines and lines whose first word starts with a double quote are ignored.
  if (first == kLineColumns || line[first] == '"') return false;
  size_t first_end = word_end(line, first);
  // The first word may be at most 12 characters and must be followed by a blank within the 80
  // columns.
  if (first_end - first > kMaxWordLength || first_end == kLineColumns) return false;
  size_t second = skip_blanks(line, first_end);
  if (second == kLineColumns) return false;
  size_t second_end = word_end(line, second);
  if (second_end - second > kMaxDirectoryLength) return false;
  std::string directory;
  // The directory is taken only when a blank follows it before column 80.
  if (second_end < kLineColumns) directory = line.substr(second, second_end - second);

  // Example: "ABC.TEXT /data" gives pattern "ABC.TEX" and directory "/data", because the extension
  // is cut to three characters; "ABC." gives pattern "ABC"; ".TXT" is rejected.
  std::string word = line.substr(first, first_end - first);
  size_t period = word.find('.');
  std::string pattern;
  if (period == std::string::npos) {
    pattern = word;
  } else {
    if (period == 0) return false;
    pattern = word.substr(0, period);
    std::string tail = word.substr(period + 1, kMaxExtensionChars);
    if (!tail.empty()) pattern += "." + tail;
  }
  out->pattern = std::move(pattern);
  out->directory = std::move(directory);
  return true;
}

void load_table(Sitefiles& s) {
  std::vector<char> field(kRedirectionPathWidth);
  // The redirection file is itself found by resolve_file_name_into, before this load sets any
  // redirections.
  if (resolve_file_name_into(kRedirectionFile, static_cast<int>(sizeof kRedirectionFile - 1),
                             field.data(), kRedirectionPathWidth) != 1) {
    return;
  }
  std::string path = text_copy(field.data(), kRedirectionPathWidth);
  std::FILE* raw = std::fopen(path.c_str(), "re");
  if (raw == nullptr) return;
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{raw};

  std::vector<Redirection> table;
  struct LineBuffer {
    char* data = nullptr;
    size_t capacity = 0;
    ~LineBuffer() { std::free(data); }
  } buffer;
  ssize_t got;
  while ((got = getline(&buffer.data, &buffer.capacity, raw)) >= 0) {
    std::string line(buffer.data, static_cast<size_t>(got));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    Redirection r;
    // Lines past the 300th valid entry are read but dropped.
    if (parse_redirection(std::move(line), &r) && table.size() < kMaxRedirections) {
      table.push_back(std::move(r));
    }
  }
  if (std::ferror(raw)) return;  // a read error leaves the table empty
  s.redirections = std::move(table);
}

// A zero-length regular file is unlinked after its descriptor is closed, so evicting an entry
// removes a file that holds no data.
void drop_oldest_named_file(Sitefiles& s) {
  NamedFile& oldest = s.named_files.front();
  if (oldest.fd.get() >= 0) {
    struct stat st;
    bool empty = fstat(oldest.fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    oldest.fd = UniqueFd();
    if (empty) unlink(oldest.path.c_str());
  }
  s.named_files.pop_front();
}

}  // namespace

// An allocation failure is reported as nullptr, the same as a name that cannot be resolved.
const char* resolve_file_name(const char* name) {
  try {
    return resolve_unchecked(name);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Returns 1 on success, -1 on allocation failure, -2 when the name does not resolve and -3 when
// the path will not fit. The path is blank-padded to out_width with no terminating NUL; a path of
// exactly out_width characters fits with no padding.
int resolve_file_name_into(const char* name, int name_width, char* out, int out_width) {
  try {
    std::string plain = text_copy(name, name_width);
    const char* path = resolve_file_name(plain.c_str());
    if (path == nullptr) return -2;
    size_t len = std::strlen(path);
    if (out == nullptr || out_width < 0 || len > static_cast<size_t>(out_width)) return -3;
    std::memcpy(out, path, len);
    std::memset(out + len, ' ', static_cast<size_t>(out_width) - len);
    return 1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

void load_redirection_table() {
  Sitefiles& s = state();
  if (s.redirections_loaded) return;
  // The flag is set before loading, so a missing or unreadable file is not tried again.
  s.redirections_loaded = true;
  try {
    load_table(s);
  } catch (const std::bad_alloc&) {
    s.redirections.clear();
  }
}

// Returns 0 when the file exists, has the wanted type and every bit in wanted is allowed;
// otherwise -1 with errno set by stat, or EACCES. Only kSymlink uses lstat, so other types are
// judged on the link target.
int check_access(const char* path, int wanted, FileType type) {
  if (path == nullptr) {
    errno = ENOENT;
    return -1;
  }
  struct stat st;
  int rc = type == FileType::kSymlink ? lstat(path, &st) : stat(path, &st);
  if (rc != 0) return -1;
  bool type_ok = true;
  switch (type) {
    case FileType::kAny: break;
    case FileType::kRegular: type_ok = S_ISREG(st.st_mode); break;
    case FileType::kDirectory: type_ok = S_ISDIR(st.st_mode); break;
    case FileType::kSymlink: type_ok = S_ISLNK(st.st_mode); break;
  }
  if (!type_ok) {
    errno = EACCES;
    return -1;
  }
  Sitefiles& s = state();
  take_ids(s);
  struct Want {
    int bit;
    mode_t owner, group, other;
  };
  static constexpr Want kWants[] = {
      {kAccessRead, S_IRUSR, S_IRGRP, S_IROTH},
      {kAccessWrite, S_IWUSR, S_IWGRP, S_IWOTH},
      {kAccessSearch, S_IXUSR, S_IXGRP, S_IXOTH},
  };
  // Each wanted bit is checked against just one class, the first of owner, group or other that
  // matches: a file owned by the caller with mode 0606 is refused for writing even though others
  // may write.
  for (const Want& w : kWants) {
    if ((wanted & w.bit) == 0) continue;
    bool granted;
    // The superuser is always allowed read and write, and is allowed search only when some execute
    // bit is set.
    if (s.euid == 0) {
      granted = w.bit != kAccessSearch || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    } else if (s.euid == st.st_uid) {
      granted = (st.st_mode & w.owner) != 0;
    } else if (in_group(s, st.st_gid)) {
      granted = (st.st_mode & w.group) != 0;
    } else {
      granted = (st.st_mode & w.other) != 0;
    }
    if (!granted) {
      errno = EACCES;
      return -1;
    }
  }
  return 0;
}

int open_named_file(const char* name) {
  if (name == nullptr) return -1;
  Sitefiles& s = state();
  // A name already opened returns its cached descriptor, including a cached -1.
  for (const NamedFile& f : s.named_files) {
    if (f.name == name) return f.fd.get();
  }
  try {
    const char* resolved = resolve_file_name(name);
    if (resolved == nullptr) return -1;
    // Copied because the text from resolve_file_name is replaced by the next resolution.
    std::string path = resolved;
    // At most 15 names are kept; the first-opened entry is evicted to make room.
    if (s.named_files.size() >= kMaxNamedFiles) drop_oldest_named_file(s);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kCreateMode);
    // Falls back to read-only when the file cannot be opened for writing or created.
    if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    UniqueFd owner(fd);
    // A failed open stays recorded under the name, so it is not retried.
    s.named_files.push_back(NamedFile{name, std::move(path), std::move(owner)});
    return fd;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

void sitefiles_reset_for_test() {
  Sitefiles& s = state();
  // Replacing the state destroys the named-file entries, which closes their descriptors; unlike
  // eviction, it unlinks no file.
  s = Sitefiles();
}

}  // namespace hazeview
