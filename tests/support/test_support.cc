/*
 * Implements the shared test helpers: a temporary directory made with mkdtemp and deleted
 * recursively, whole-file reads and writes, paths built from the HAZEVIEW_BIN_DIR and
 * HAZEVIEW_MODIS_DIR macros, and a fork/exec runner. run_program sets up the child's descriptors,
 * working directory and environment, then polls waitpid until the child exits or the timeout
 * passes. On timeout it kills the child's whole process group. run_server builds the hazeview
 * command line and hands it to run_program, and be32 decodes words from bytes returned by
 * read_bytes.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace hazeview::testing {

ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used only when it is set and non-empty.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/hazeview-test-XXXXXX";
  // mkdtemp overwrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // On failure path_ stays empty, and the destructor then does nothing.
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

ScopedTempDir::~ScopedTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Restore permissions that a test may have taken away so the tree can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Gives the owner full access to each directory so remove_all can list and delete its entries;
    // skip_permission_denied lets the walk go past directories it still cannot open.
    if (it->is_directory(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // The iterator yields only entries below path_, so the root needs its own call.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

bool write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened yields an empty string.
  ss << in.rdbuf();
  return ss.str();
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::string s = read_file(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::string bin_path(const std::string& name) { return std::string(HAZEVIEW_BIN_DIR) + "/" + name; }

std::string modis_dir() {
  std::error_code ec;
  std::string dir = HAZEVIEW_MODIS_DIR;
  return std::filesystem::is_directory(dir, ec) ? dir : std::string();
}

namespace {

int open_or_null(const std::string& path, int flags) {
  // An empty path means /dev/null, opened read-write so the same call serves either stream.
  if (path.empty()) return open("/dev/null", O_RDWR);
  return open(path.c_str(), flags, 0644);
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    // Making the child lead its own process group lets the timeout kill reach any processes it
    // starts.
    setpgid(0, 0);
    int in = options.stdin_fd >= 0 ? options.stdin_fd : open("/dev/null", O_RDONLY);
    int out = options.stdout_fd >= 0
                  ? options.stdout_fd
                  : open_or_null(options.stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
    int err = open_or_null(options.stderr_path, O_WRONLY | O_CREAT | O_TRUNC);
    // Exit code 126 marks a setup failure, and 127 below marks a failed execv.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // Unsetting comes first, so a name listed in both unset and env ends up set.
    for (const auto& name : options.unset) unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path such as one from bin_path.
    execv(args[0], args.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    // When waitpid fails, the result keeps its defaults, with exit_status -1.
    if (r < 0) return result;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      // The second kill covers a child that has not yet run setpgid; the blocking waitpid then
      // reaps it.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Exiting with code 3 gives exit_status 3 and signal 0; a SIGKILL gives signal 9 and leaves
  // exit_status -1.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

RunResult run_server(const std::vector<std::string>& numbers, const std::string& request,
                     const RunOptions& options) {
  std::vector<std::string> argv{bin_path("hazeview")};
  argv.insert(argv.end(), numbers.begin(), numbers.end());
  argv.push_back(request);
  return run_program(argv, options);
}

int32_t be32(const std::vector<uint8_t>& b, size_t off) {
  // An out-of-range offset returns 0, which looks the same as a real zero word; bytes 00 00 01 02
  // give 258.
  if (off + 4 > b.size()) return 0;
  return static_cast<int32_t>((uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) |
                              (uint32_t{b[off + 2]} << 8) | uint32_t{b[off + 3]});
}

}  // namespace hazeview::testing
