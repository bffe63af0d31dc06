// hazeview-bench-measure: runs one command and reports what it cost: wall time from fork to
// reaping, the child's processor time (user + system) and its maximum resident set.
//   hazeview-bench-measure [--stdin FILE] [--stdout FILE] [--cwd DIR] -- PROGRAM ARGS...
// Prints one line "wall_us cpu_us maxrss_kb exit_status minor_faults" on standard output;
// the exit status is the child's (128 + signal when it died by one), and the page faults
// are those served without reading a disk (each is a first touch of a fresh page). Standard input defaults to
// /dev/null and standard output to /dev/null. Exits 2 for usage, 3 when it cannot run.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitCannotRun = 3;
constexpr int kExecFailed = 127;
constexpr int kSignalBase = 128;

struct Options {
  std::string stdin_path = "/dev/null";
  std::string stdout_path = "/dev/null";
  std::string cwd;
  std::vector<char*> command;  // null-terminated
};

bool parse_options(int argc, char** argv, Options* options) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return false;
    if (arg == "--stdin") {
      options->stdin_path = argv[++i];
    } else if (arg == "--stdout") {
      options->stdout_path = argv[++i];
    } else if (arg == "--cwd") {
      options->cwd = argv[++i];
    } else {
      return false;
    }
  }
  if (i >= argc) return false;
  for (; i < argc; ++i) options->command.push_back(argv[i]);
  options->command.push_back(nullptr);
  return true;
}

volatile sig_atomic_t child_pid = 0;

void pass_on(int signal_number) {
  if (child_pid > 0) kill(child_pid, signal_number);
}

long long now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

long long timeval_us(const timeval& t) {
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

// In the child: puts in and out on the standard descriptors, changes directory and
// executes the command. Never returns.
[[noreturn]] void run_child(const Options& options, int in, int out) {
  if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
      (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)) {
    _exit(kExecFailed);
  }
  close(in);
  close(out);
  execv(options.command[0], options.command.data());
  _exit(kExecFailed);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: hazeview-bench-measure [--stdin FILE] [--stdout FILE] [--cwd DIR] "
                 "-- PROGRAM ARGS...\n");
    return kExitUsage;
  }
  // Opened (and an old output truncated) before the clock starts, so that freeing a large
  // earlier output is not charged to the command.
  const int in = open(options.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out =
      open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) {
    std::perror("hazeview-bench-measure: standard input or output");
    return kExitCannotRun;
  }
  std::fflush(nullptr);
  const long long start = now_us();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("hazeview-bench-measure: fork");
    return kExitCannotRun;
  }
  if (pid == 0) run_child(options, in, out);
  child_pid = pid;
  struct sigaction forward {};
  forward.sa_handler = pass_on;
  sigemptyset(&forward.sa_mask);
  sigaction(SIGTERM, &forward, nullptr);
  sigaction(SIGINT, &forward, nullptr);

  int status = 0;
  rusage usage{};
  pid_t reaped;
  do {
    reaped = wait4(pid, &status, 0, &usage);
  } while (reaped < 0 && errno == EINTR);
  const long long wall = now_us() - start;
  if (reaped < 0) {
    std::perror("hazeview-bench-measure: wait4");
    return kExitCannotRun;
  }
  const int exit_status =
      WIFEXITED(status) ? WEXITSTATUS(status) : kSignalBase + WTERMSIG(status);
  std::printf("%lld %lld %ld %d %ld\n", wall,
              timeval_us(usage.ru_utime) + timeval_us(usage.ru_stime), usage.ru_maxrss,
              exit_status, usage.ru_minflt);
  return 0;
}
