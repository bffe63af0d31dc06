// Helpers shared by the tests: scoped temporary directories, files, and running the
// built executables with a chosen working directory, environment and standard output.
#ifndef HAZEVIEW_TESTS_SUPPORT_TEST_SUPPORT_H_
#define HAZEVIEW_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hazeview::testing {

// A fresh directory under TMPDIR (or /tmp), removed with its contents on destruction.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }
  // Returns path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes / reads a whole file. write_file returns false on failure.
bool write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);

// Full path of an executable of this build (build/bin/NAME).
std::string bin_path(const std::string& name);
// Directory of the real granules; empty when it is absent.
std::string modis_dir();

struct RunOptions {
  std::string cwd;                          // working directory ("" = inherit)
  std::map<std::string, std::string> env;   // variables to set
  std::vector<std::string> unset;           // variables to remove
  std::string stdout_path;                  // file for descriptor 1 ("" = /dev/null)
  std::string stderr_path;                  // file for descriptor 2 ("" = /dev/null)
  int stdin_fd = -1;                        // descriptor for 0 (-1 = /dev/null)
  int stdout_fd = -1;                       // descriptor for 1, instead of stdout_path
  int timeout_seconds = 60;                 // killed (SIGKILL) after this
};

struct RunResult {
  int exit_status = -1;  // 0..255 when it exited
  int signal = 0;        // the signal that ended it, 0 when it exited
  bool timed_out = false;
};

// Runs argv[0] with the arguments and options; waits for it.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options);

// Runs build/bin/hazeview with the seven arguments (six numbers and the request text).
// Standard output goes to options.stdout_path.
RunResult run_server(const std::vector<std::string>& numbers, const std::string& request,
                     const RunOptions& options);

// Big-endian 32-bit word at byte offset off.
int32_t be32(const std::vector<uint8_t>& bytes, size_t off);

}  // namespace hazeview::testing

#endif  // HAZEVIEW_TESTS_SUPPORT_TEST_SUPPORT_H_
