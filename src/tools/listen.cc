// hazeview-listen: accepts client connections over TCP, checks the header each client sends
// ahead of its request, and starts one server process per request with the connection on
// descriptors 0 and 1. Standalone, or per connection under inetd / systemd (Accept=yes).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "client/protocol.h"

namespace hazeview {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultMaxClients = 100;
constexpr int kDefaultStopGraceSeconds = 10;
constexpr int kRefusalLingerMs = 2000;
constexpr int kAcceptBackoffMs = 100;
constexpr int kKillWaitMs = 5000;
constexpr size_t kLoggedRequestChars = 80;

constexpr const char kUsage[] =
    "usage: hazeview-listen --port P [--bind ADDR] [--server PATH] [--workdir DIR]\n"
    "                       [--max-clients N] [--header-timeout S] [--port-file FILE]\n"
    "                       [--stop-grace S]\n"
    "       hazeview-listen --inetd [--server PATH] [--workdir DIR] [--header-timeout S]\n"
    "Accepts HAZEVIEW clients over TCP (IPv4) and starts one server process per request,\n"
    "with the connection on descriptors 0 and 1 and the working directory set.\n"
    "  --port P            TCP port to listen on (0: any free port)\n"
    "  --bind ADDR         IPv4 address to listen on (default 0.0.0.0, every interface)\n"
    "  --server PATH       server program (default: hazeview beside this program)\n"
    "  --workdir DIR       working directory of the server processes (default: current)\n"
    "  --max-clients N     connections served at once; more wait in the queue (default 100)\n"
    "  --header-timeout S  seconds a client has to send its header and request (default 10)\n"
    "  --port-file FILE    write the bound port number to FILE once listening\n"
    "  --stop-grace S      on SIGTERM, seconds to let running requests finish (default 10)\n"
    "  --inetd             serve the one connection on descriptor 0 (inetd, systemd Accept=yes)\n"
    "  --help              show this text\n";

struct Options {
  bool inetd = false;
  int port = -1;
  std::string bind_address = "0.0.0.0";
  std::string server;
  std::string workdir = ".";
  int max_clients = kDefaultMaxClients;
  int header_timeout = kDefaultHeaderTimeoutSeconds;
  int stop_grace = kDefaultStopGraceSeconds;
  std::string port_file;
};

volatile sig_atomic_t g_stop_requests = 0;
volatile sig_atomic_t g_child_ended = 0;

void on_stop_signal(int) { g_stop_requests = g_stop_requests + 1; }
void on_child_signal(int) { g_child_ended = 1; }

// Writes one line on standard error with a single write, so lines of concurrent
// connection processes do not interleave.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* format, ...) {
  char line[512];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  size_t n = std::strftime(line, sizeof line, "%Y-%m-%dT%H:%M:%SZ hazeview-listen: ", &tm);
  va_list args;
  va_start(args, format);
  int m = std::vsnprintf(line + n, sizeof line - n - 1, format, args);
  va_end(args);
  if (m < 0) return;
  n += static_cast<size_t>(m) < sizeof line - n - 1 ? static_cast<size_t>(m) : sizeof line - n - 2;
  line[n++] = '\n';
  ssize_t ignored = write(2, line, n);
  (void)ignored;
}

// The request text as logged: cut, so one line stays one line of reasonable length.
std::string logged_text(const std::string& text) {
  if (text.size() <= kLoggedRequestChars) return text;
  return text.substr(0, kLoggedRequestChars) + "...";
}

bool parse_int(const char* text, int min, int max, int* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

// Returns kExitOk with *options filled, kExitUsage after a message, or -1 for --help.
int parse_options(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (a == "--help" || a == "-h") return -1;
    if (a == "--inetd") {
      options->inetd = true;
      continue;
    }
    static constexpr const char* kValued[] = {"--port", "--bind", "--server", "--workdir",
                                              "--max-clients", "--header-timeout",
                                              "--stop-grace", "--port-file"};
    bool known = false;
    for (const char* name : kValued) known = known || a == name;
    if (!known) {
      std::fprintf(stderr, "hazeview-listen: unknown option %s\n%s", a.c_str(), kUsage);
      return kExitUsage;
    }
    if (value == nullptr) {
      std::fprintf(stderr, "hazeview-listen: %s needs a value\n", a.c_str());
      return kExitUsage;
    }
    ++i;
    if (a == "--port") ok = parse_int(value, 0, 65535, &options->port);
    else if (a == "--bind") options->bind_address = value;
    else if (a == "--server") options->server = value;
    else if (a == "--workdir") options->workdir = value;
    else if (a == "--max-clients") ok = parse_int(value, 1, 100000, &options->max_clients);
    else if (a == "--header-timeout") ok = parse_int(value, 1, 3600, &options->header_timeout);
    else if (a == "--stop-grace") ok = parse_int(value, 0, 3600, &options->stop_grace);
    else options->port_file = value;
    if (!ok) {
      std::fprintf(stderr, "hazeview-listen: bad value for %s: %s\n", a.c_str(), value);
      return kExitUsage;
    }
  }
  if (!options->inetd && options->port < 0) {
    std::fprintf(stderr, "hazeview-listen: --port or --inetd is required\n%s", kUsage);
    return kExitUsage;
  }
  return kExitOk;
}

// Makes the server path and working directory absolute and checks them, so that a child
// can chdir before exec. Returns false after a message.
bool settle_paths(Options* options) {
  if (options->server.empty()) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
      std::fprintf(stderr, "hazeview-listen: cannot locate the server; use --server\n");
      return false;
    }
    std::string dir(self, static_cast<size_t>(n));
    options->server = dir.substr(0, dir.rfind('/') + 1) + "hazeview";
  }
  char resolved[PATH_MAX];
  if (realpath(options->server.c_str(), resolved) == nullptr ||
      access(resolved, X_OK) != 0) {
    std::fprintf(stderr, "hazeview-listen: server %s is not an executable file\n",
                 options->server.c_str());
    return false;
  }
  options->server = resolved;
  struct stat st {};
  if (realpath(options->workdir.c_str(), resolved) == nullptr ||
      stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "hazeview-listen: working directory %s is not a directory\n",
                 options->workdir.c_str());
    return false;
  }
  options->workdir = resolved;
  return true;
}

// Writes the port to path through a temporary file and a rename, so a reader never sees
// a partial number.
bool write_port_file(const std::string& path, int port) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = std::fprintf(f, "%d\n", port) > 0;
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Serves one connection in the current process: checks the peer and the header, then
// replaces the process with the server. Returns only when the connection was refused or
// the server could not be started; the caller then ends the process.
int serve_connection(int fd, const sockaddr_storage& peer, const Options& options,
                     uint32_t transaction, const sigset_t& original_mask) {
  std::string who = "#";
  who += std::to_string(transaction);
  who += ' ';
  who += peer_text(peer);
  if (peer.ss_family != AF_INET) {
    log_line("%s refused: %s", who.c_str(), protocol_error_text(kNetNotIpv4));
    refuse_connection(fd, kRefusalLingerMs);
    return kExitFailure;
  }
  RequestHeader header;
  int rc = read_request(fd, options.header_timeout * 1000, &header);
  if (rc != 0) {
    log_line("%s refused: %s", who.c_str(), protocol_error_text(rc));
    refuse_connection(fd, kRefusalLingerMs);
    return kExitFailure;
  }
  if (chdir(options.workdir.c_str()) != 0) {
    log_line("%s cannot enter %s: %s", who.c_str(), options.workdir.c_str(),
             std::strerror(errno));
    return kExitFailure;
  }
  sockaddr_in peer4{};
  std::memcpy(&peer4, &peer, sizeof peer4);
  std::vector<std::string> args = server_arguments(peer4, header, transaction);
  log_line("%s user \"%.4s\" project %u pid %d: %s", who.c_str(), header.initials,
           header.project, static_cast<int>(getpid()), logged_text(header.text).c_str());
  if ((fd != 0 && dup2(fd, 0) < 0) || (fd != 1 && dup2(fd, 1) < 0)) {
    log_line("%s cannot pass the connection: %s", who.c_str(), std::strerror(errno));
    return kExitFailure;
  }
  if (fd > 1) close(fd);
  // The server starts with default signal handling and nothing blocked.
  signal(SIGPIPE, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.server.c_str()));
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  log_line("%s cannot start %s: %s", who.c_str(), options.server.c_str(), std::strerror(errno));
  return kExitFailure;
}

// Per-connection mode: the connection is descriptor 0.
int run_inetd(const Options& options) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(0, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    std::fprintf(stderr, "hazeview-listen: descriptor 0 is not a connection: %s\n",
                 std::strerror(errno));
    return kExitFailure;
  }
  // inetd puts the connection on descriptor 2 as well; log lines must not reach the client.
  struct stat in_st {}, err_st {};
  if (fstat(0, &in_st) == 0 && fstat(2, &err_st) == 0 && in_st.st_dev == err_st.st_dev &&
      in_st.st_ino == err_st.st_ino) {
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, 2);
      if (null_fd != 2) close(null_fd);
    }
  }
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  signal(SIGPIPE, SIG_IGN);
  uint32_t transaction = static_cast<uint32_t>(getpid());
  return serve_connection(0, peer, options, transaction, mask);
}

// Standalone mode: the accept loop and its children.
class Listener {
 public:
  explicit Listener(const Options& options) : options_(options) {}

  int run() {
    int port = 0;
    int fd = tcp_listen(options_.bind_address, options_.port, SOMAXCONN, &port);
    if (fd < 0) {
      std::fprintf(stderr, "hazeview-listen: cannot listen on %s:%d: %s\n",
                   options_.bind_address.c_str(), options_.port,
                   fd == kNetSystemError ? std::strerror(errno) : protocol_error_text(fd));
      return kExitFailure;
    }
    listen_fd_.reset(fd);
    install_signals();
    if (!options_.port_file.empty() && !write_port_file(options_.port_file, port)) {
      std::fprintf(stderr, "hazeview-listen: cannot write %s\n", options_.port_file.c_str());
      return kExitFailure;
    }
    log_line("listening on %s:%d, server %s, working directory %s",
             options_.bind_address.c_str(), port, options_.server.c_str(),
             options_.workdir.c_str());
    accept_loop();
    listen_fd_.reset();
    drain_children();
    log_line("stopped");
    return kExitOk;
  }

 private:
  void install_signals() {
    // The signals stay blocked except while waiting in ppoll, so a flag set by a handler
    // is always seen before the next wait.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &original_mask_);
    wait_mask_ = original_mask_;
    sigdelset(&wait_mask_, SIGCHLD);
    sigdelset(&wait_mask_, SIGTERM);
    sigdelset(&wait_mask_, SIGINT);
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_stop_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_child_signal;
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
  }

  // Waits for a signal or, when listen is true, a connection; at most timeout_ms (-1: no
  // limit). Returns true when a connection is waiting.
  bool wait_event(bool listen, int timeout_ms) {
    pollfd p{listen_fd_.get(), POLLIN, 0};
    timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    int r = ppoll(&p, listen ? 1 : 0, timeout_ms < 0 ? nullptr : &ts, &wait_mask_);
    return r > 0 && (p.revents & POLLIN) != 0;
  }

  void reap_children() {
    g_child_ended = 0;
    for (;;) {
      int status = 0;
      pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid <= 0) break;
      auto it = children_.find(pid);
      uint32_t transaction = it != children_.end() ? it->second : 0;
      if (it != children_.end()) children_.erase(it);
      if (WIFSIGNALED(status)) {
        log_line("#%u server pid %d ended by signal %d", transaction, static_cast<int>(pid),
                 WTERMSIG(status));
      }
    }
  }

  void accept_loop() {
    while (g_stop_requests == 0) {
      bool can_accept = static_cast<int>(children_.size()) < options_.max_clients;
      bool ready = wait_event(can_accept, -1);
      if (g_child_ended) reap_children();
      if (g_stop_requests != 0 || !ready) continue;
      sockaddr_storage peer{};
      UniqueFd conn(tcp_accept(listen_fd_.get(), &peer));
      if (!conn.valid()) {
        if (errno != ECONNABORTED && errno != EAGAIN) {
          log_line("accept failed: %s", std::strerror(errno));
          wait_event(false, kAcceptBackoffMs);  // out of descriptors: let children end
        }
        continue;
      }
      start_child(std::move(conn), peer);
    }
  }

  void start_child(UniqueFd conn, const sockaddr_storage& peer) {
    uint32_t transaction = ++transactions_;
    pid_t pid = fork();
    if (pid < 0) {
      log_line("#%u %s dropped: cannot fork: %s", transaction, peer_text(peer).c_str(),
               std::strerror(errno));
      return;
    }
    if (pid == 0) {
      listen_fd_.reset();
      signal(SIGTERM, SIG_DFL);
      signal(SIGINT, SIG_DFL);
      signal(SIGCHLD, SIG_DFL);
      sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
      int rc = serve_connection(conn.get(), peer, options_, transaction, original_mask_);
      _exit(rc);
    }
    children_[pid] = transaction;
  }

  // After a stop request: running requests get the grace period, then SIGTERM, then
  // SIGKILL; every child is reaped before the listener exits.
  void drain_children() {
    reap_children();
    if (children_.empty()) return;
    log_line("stopping: %zu request(s) still running", children_.size());
    int stops_seen = g_stop_requests;
    wait_children_for(options_.stop_grace * 1000, &stops_seen);
    if (children_.empty()) return;
    signal_children(SIGTERM);
    wait_children_for(kKillWaitMs, nullptr);
    if (children_.empty()) return;
    signal_children(SIGKILL);
    wait_children_for(-1, nullptr);
  }

  // Waits until no child is left or timeout_ms passed (-1: no limit). A further stop
  // signal (counted against *stops_seen) ends the wait at once.
  void wait_children_for(int timeout_ms, int* stops_seen) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!children_.empty()) {
      int left = -1;
      if (timeout_ms >= 0) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
        if (ms <= 0) return;
        left = static_cast<int>(ms);
      }
      wait_event(false, left);
      reap_children();
      if (stops_seen != nullptr && g_stop_requests != *stops_seen) return;
    }
  }

  void signal_children(int sig) {
    for (const auto& [pid, transaction] : children_) kill(pid, sig);
  }

  const Options& options_;
  UniqueFd listen_fd_;
  std::map<pid_t, uint32_t> children_;
  uint32_t transactions_ = 0;
  sigset_t original_mask_{};
  sigset_t wait_mask_{};
};

}  // namespace
}  // namespace hazeview

int main(int argc, char** argv) {
  hazeview::Options options;
  int rc = hazeview::parse_options(argc, argv, &options);
  if (rc < 0) {
    std::fputs(hazeview::kUsage, stdout);
    return hazeview::kExitOk;
  }
  if (rc != hazeview::kExitOk) return rc;
  if (!hazeview::settle_paths(&options)) return hazeview::kExitUsage;
  if (options.inetd) return hazeview::run_inetd(options);
  hazeview::Listener listener(options);
  return listener.run();
}
