/*
 * Runs a hazeview-listen child process and talks to it as raw TCP clients for the network tests.
 * ListenerProcess::start forks and execs the listener on port 0 with a port file, then polls that
 * file with wait_for_file and parses the port from it; stop or the destructor reaps the child.
 * header_bytes builds a request, exchange sends it through connect_loopback and gathers the whole
 * answer with read_until_close, and expected_refusal builds a reply to compare with. child_pids
 * and wait_no_children scan /proc for the listener's children, while read_png_rgb and
 * read_key_values load files that the tests inspect.
 */
#include "client/net_test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace hazeview::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Appends v most significant byte first; for example, 4321 (0x10E1) appends 00 00 10 E1.
void put_be32(uint32_t v, std::vector<uint8_t>* out) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

// A hard kill followed by a blocking waitpid means a test that fails before stop() leaves no
// running listener and no zombie. stop() sets pid_ to -1, so a listener that was already stopped
// is not signalled again.
ListenerProcess::~ListenerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ListenerProcess::start(const std::vector<std::string>& args, const std::string& scratch_dir,
                            const std::map<std::string, std::string>& env) {
  // With --port 0 the listener picks a free port and writes it to this file, which is the only
  // place the test learns the port from.
  std::string port_file = scratch_dir + "/listener.port";
  // Set before fork so that the child opens the same path the parent later hands out through
  // stderr_path().
  stderr_path_ = scratch_dir + "/listener.err";
  std::vector<std::string> argv{bin_path("hazeview-listen"), "--bind", "127.0.0.1", "--port",
                                "0", "--port-file", port_file};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ < 0) return false;
  // Child: stdin and stdout go to /dev/null and stderr to the scratch file. Exit 126 marks a
  // failed open and 127 a failed execv; the parent sees either one only as a port file that never
  // appears.
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The env overrides are applied in the child alone, so the test process keeps its own
    // environment.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> a;
    // execv needs a nullptr-terminated char* array; the pointers stay valid because argv outlives
    // the call.
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  // On a timeout pid_ is still set, so the destructor kills the child.
  if (!wait_for_file(port_file, 10000)) return false;
  // atoi gives 0 for text that is not a number, so a garbled port file makes start return false
  // through the port_ > 0 check.
  port_ = std::atoi(read_file(port_file).c_str());
  return port_ > 0;
}

// Polls with WNOHANG every 5 ms instead of blocking, so that timeout_seconds can be enforced.
int ListenerProcess::stop(int timeout_seconds) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // A waitpid error or a missed deadline leads to a forced kill and returns -1, the same value
    // as a death by signal.
    if (r < 0 || Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Joins the fields without checking their widths, so the caller must pass 4-byte magic_and_version
// and initials to get a 16-byte header. length is passed apart from text so a test can send a
// length that disagrees with the text.
std::vector<uint8_t> header_bytes(const std::string& magic_and_version, const std::string& initials,
                                  uint32_t project, uint32_t length, const std::string& text) {
  std::vector<uint8_t> out(magic_and_version.begin(), magic_and_version.end());
  out.insert(out.end(), initials.begin(), initials.end());
  put_be32(project, &out);
  put_be32(length, &out);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

int connect_loopback(int port, const std::string& source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Each poll waits only for the time left, so the whole call stays within timeout_ms. Data is
// appended in reads of up to 64 KiB, and a read returning 0 (peer closed) or an error returns what
// was gathered so far.
std::vector<uint8_t> read_until_close(int fd, int timeout_ms, bool* timed_out) {
  std::vector<uint8_t> out;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (timed_out != nullptr) *timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      if (timed_out != nullptr) *timed_out = true;
      return out;
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll that times out loops back; the time left is then recomputed as zero or less and the
    // loop ends.
    if (r <= 0) continue;
    uint8_t buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

// Returns an empty vector when the connection cannot be made, so a comparison with an expected
// stream fails visibly.
std::vector<uint8_t> exchange(int port, const std::vector<uint8_t>& bytes, int timeout_ms,
                              const std::string& source) {
  int fd = connect_loopback(port, source);
  if (fd < 0) return {};
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL keeps a peer that closes during send from raising SIGPIPE in the test. A failed
    // send stops sending, but the answer is still read.
    ssize_t w = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  std::vector<uint8_t> out = read_until_close(fd, timeout_ms);
  close(fd);
  return out;
}

// Layout: bytes 0–7 are zero, 8–11 hold the code (-1001 becomes FF FF FC 17), 12–83 are the
// 72-byte message field, and 84–95 are zero.
std::vector<uint8_t> expected_refusal() {
  std::vector<uint8_t> r(96, 0);
  const uint32_t code = static_cast<uint32_t>(-1001);
  r[8] = static_cast<uint8_t>(code >> 24);
  r[9] = static_cast<uint8_t>(code >> 16);
  r[10] = static_cast<uint8_t>(code >> 8);
  r[11] = static_cast<uint8_t>(code);
  std::memset(&r[12], ' ', 72);
  const char message[] = "Unable to parse client request";
  // sizeof counts the terminating NUL, so the 30 characters and the NUL fill bytes 12–42, and
  // blanks remain in bytes 43–83.
  std::memcpy(&r[12], message, sizeof message);
  return r;
}

// Names in /proc that are not numbers give 0 from atoi and are skipped. A process that ends
// between readdir and the read leaves no ')' in stat and is skipped as well.
std::vector<pid_t> child_pids(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    // The command name is in parentheses and may hold blanks; fields follow the last ')'.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 1));
    std::string state;
    pid_t ppid = 0;
    // After the last ')' the first field is the state letter and the second is the parent pid.
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(pid);
  }
  closedir(d);
  return out;
}

// Rescans /proc every 20 ms. Zombies count as children, so true means the parent has reaped every
// child.
bool wait_no_children(pid_t parent, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!child_pids(parent).empty()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool wait_for_file(const std::string& path, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // A file that exists but is still empty counts as absent, which covers a port file that is only
  // half written.
  while (read_file(path).empty()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// libpng's simplified API: begin reads the header, setting format to RGB has libpng convert to 3
// bytes per pixel, and PNG_IMAGE_SIZE then sizes the buffer. A row stride of 0 means rows are
// tightly packed. The outputs are left untouched on failure.
bool read_png_rgb(const std::string& path, int* width, int* height, std::vector<uint8_t>* rgb) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  *rgb = std::move(pixels);
  return true;
}

std::map<std::string, std::string> read_key_values(const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    // Splits at the first '=', so a value may contain '='. Lines without '=' are ignored, and a
    // repeated key keeps its last value.
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace hazeview::testing
