// Test stand-in for the server: records its arguments, working directory and descriptors
// in fake-server-<argument 6>.txt, then answers with a closing reply whose message is
// "fake server". Request "CRASH" makes it die by SIGABRT; "SLEEP n" waits n seconds first.
// The file also gets the wall-clock nanoseconds at start and just before the reply.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
  const long long start = now_ns();
  std::string tag = argc > 6 ? argv[6] : "none";
  std::string path = "fake-server-" + tag + ".txt";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "argc=%d\n", argc);
  for (int i = 1; i < argc; ++i) std::fprintf(f, "arg%d=%s\n", i, argv[i]);
  char cwd[4096] = {};
  if (getcwd(cwd, sizeof cwd) != nullptr) std::fprintf(f, "cwd=%s\n", cwd);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(0, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    std::fprintf(f, "peer0=%s:%d\n", text, ntohs(peer.sin_port));
  }
  struct stat s0 {}, s1 {};
  bool same = fstat(0, &s0) == 0 && fstat(1, &s1) == 0 && S_ISSOCK(s0.st_mode) &&
              s0.st_ino == s1.st_ino && s0.st_dev == s1.st_dev;
  std::fprintf(f, "fd01_same_socket=%d\n", same ? 1 : 0);
  std::fprintf(f, "start_ns=%lld\n", start);
  std::fflush(f);

  std::string request = argc > 7 ? argv[7] : "";
  if (request == "CRASH") std::abort();
  if (request.rfind("SLEEP ", 0) == 0) sleep(static_cast<unsigned>(std::atoi(request.c_str() + 6)));

  std::fprintf(f, "end_ns=%lld\n", now_ns());
  std::fclose(f);

  unsigned char reply[96] = {};
  std::memset(reply + 12, ' ', 72);
  std::memcpy(reply + 12, "fake server", 12);  // with its NUL
  size_t done = 0;
  while (done < sizeof reply) {
    ssize_t w = write(1, reply + done, sizeof reply - done);
    if (w <= 0) return 1;
    done += static_cast<size_t>(w);
  }
  return 0;
}
