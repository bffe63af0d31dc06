// Helpers for the network tests: a hazeview-listen process running in the background on a
// free loopback port, raw clients that speak the connection header, and a look at the
// listener's child processes.
#ifndef HAZEVIEW_TESTS_CLIENT_NET_TEST_UTIL_H_
#define HAZEVIEW_TESTS_CLIENT_NET_TEST_UTIL_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hazeview::testing {

// A hazeview-listen started with --port 0 and a port file; killed on destruction if the
// test did not stop it.
class ListenerProcess {
 public:
  ListenerProcess() = default;
  ~ListenerProcess();
  ListenerProcess(const ListenerProcess&) = delete;
  ListenerProcess& operator=(const ListenerProcess&) = delete;

  // Starts the listener with extra arguments (--server, --workdir, ...), its standard error
  // in stderr_path, and env added to the environment. Returns false when it did not report
  // a port within 10 seconds.
  bool start(const std::vector<std::string>& args, const std::string& scratch_dir,
             const std::map<std::string, std::string>& env = {});
  // Sends SIGTERM and waits (at most timeout_seconds). Returns the exit status, or -1 when
  // it ended by a signal or did not end (then it is killed).
  int stop(int timeout_seconds = 30);

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& stderr_path() const { return stderr_path_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string stderr_path_;
};

// The 16-byte header and the text, encoded field by field here (independently of the code
// under test): magic "HZV", version, initials, project and length big-endian, text.
std::vector<uint8_t> header_bytes(const std::string& magic_and_version, const std::string& initials,
                                  uint32_t project, uint32_t length, const std::string& text);

// Connects to 127.0.0.1:port from source ("" = any). Returns the descriptor or -1.
int connect_loopback(int port, const std::string& source = "");

// Reads until the peer closes or timeout_ms passes. Sets *timed_out when it passed.
std::vector<uint8_t> read_until_close(int fd, int timeout_ms, bool* timed_out = nullptr);

// Sends bytes and reads the whole answer. Returns the bytes received.
std::vector<uint8_t> exchange(int port, const std::vector<uint8_t>& bytes, int timeout_ms = 20000,
                              const std::string& source = "");

// The 96-byte refusal reply built from its documented layout: zero words, code -1001
// big-endian, "Unable to parse client request", NUL, blanks, zero words.
std::vector<uint8_t> expected_refusal();

// Process ids whose parent is parent (zombies included), from /proc.
std::vector<pid_t> child_pids(pid_t parent);

// Waits until no child of parent is left (at most timeout_ms). Returns true when none is.
bool wait_no_children(pid_t parent, int timeout_ms);

// Waits until the file exists and is not empty (at most timeout_ms).
bool wait_for_file(const std::string& path, int timeout_ms);

// Reads an 8-bit RGB PNG with libpng. Returns false when it does not decode.
bool read_png_rgb(const std::string& path, int* width, int* height, std::vector<uint8_t>* rgb);

// Lines of a "key=value" file as a map.
std::map<std::string, std::string> read_key_values(const std::string& path);

}  // namespace hazeview::testing

#endif  // HAZEVIEW_TESTS_CLIENT_NET_TEST_UTIL_H_
