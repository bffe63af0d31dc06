// hazeview-bench-load: drives a running hazeview-listen with concurrent clients, each
// sending one request after another over a new connection, and reports throughput and
// latency.
//   hazeview-bench-load --port P [--host H] --clients N --requests M 'REQUEST'
// Prints one line: "requests R failures F seconds S rps X p50_ms Y p99_ms Z". A request
// counts as a failure when the stream does not end in a closing reply with return code 0.
// Exit status 0 when every request succeeded, 1 otherwise, 2 for usage.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/protocol.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailures = 1;
constexpr int kExitUsage = 2;
constexpr int kConnectTimeoutMs = 10000;
constexpr size_t kReadChunk = 1 << 16;
// Return code word of the closing reply: bytes 8 to 11, big-endian.
constexpr size_t kReplyCodeOffset = 8;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int clients = 1;
  int requests = 0;
  std::string request;
};

bool parse_count(const char* text, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parse_options(int argc, char** argv, Options* options) {
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--host") {
      options->host = argv[i + 1];
    } else if (arg == "--port") {
      if (!parse_count(argv[i + 1], &options->port)) return false;
    } else if (arg == "--clients") {
      if (!parse_count(argv[i + 1], &options->clients)) return false;
    } else if (arg == "--requests") {
      if (!parse_count(argv[i + 1], &options->requests)) return false;
    } else {
      break;
    }
  }
  if (i != argc - 1 || options->port == 0 || options->requests == 0) return false;
  options->request = argv[i];
  return true;
}

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One request over a new connection: sends the header and text, reads the stream to its
// end. Returns true when it ends in a closing reply with return code 0.
bool one_request(const Options& options, const std::vector<uint8_t>& message) {
  hazeview::UniqueFd fd(hazeview::tcp_connect(options.host, options.port, "", kConnectTimeoutMs));
  if (!fd.valid()) return false;
  if (hazeview::write_all(fd.get(), message.data(), message.size()) !=
      static_cast<long>(message.size())) {
    return false;
  }
  shutdown(fd.get(), SHUT_WR);
  // Only the last closing-reply-sized tail of the stream matters.
  std::vector<uint8_t> chunk(kReadChunk);
  std::vector<uint8_t> tail;
  size_t total = 0;
  for (;;) {
    const ssize_t n = read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<size_t>(n);
    tail.insert(tail.end(), chunk.begin(), chunk.begin() + n);
    if (tail.size() > static_cast<size_t>(hazeview::kClosingReplyBytes)) {
      tail.erase(tail.begin(), tail.end() - hazeview::kClosingReplyBytes);
    }
  }
  if (tail.size() < static_cast<size_t>(hazeview::kClosingReplyBytes)) return false;
  const uint8_t* code = tail.data() + kReplyCodeOffset;
  return (code[0] | code[1] | code[2] | code[3]) == 0;
}

double percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0.0;
  const size_t rank = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: hazeview-bench-load --port P [--host H] --clients N --requests M "
                 "'REQUEST'\n");
    return kExitUsage;
  }
  hazeview::RequestHeader header;
  header.project = 1;
  hazeview::set_initials(&header, "BNCH");
  header.text = options.request;
  std::vector<uint8_t> message;
  if (hazeview::encode_request(header, &message) != 0) {
    std::fprintf(stderr, "hazeview-bench-load: the request cannot be sent\n");
    return kExitUsage;
  }

  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::mutex latencies_mutex;
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(options.requests));

  const double start = now_seconds();
  std::vector<std::thread> clients;
  for (int c = 0; c < options.clients; ++c) {
    clients.emplace_back([&] {
      std::vector<double> mine;
      while (next.fetch_add(1) < options.requests) {
        const double t0 = now_seconds();
        if (!one_request(options, message)) failures.fetch_add(1);
        mine.push_back(now_seconds() - t0);
      }
      std::lock_guard<std::mutex> lock(latencies_mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& t : clients) t.join();
  const double seconds = now_seconds() - start;

  std::sort(latencies.begin(), latencies.end());
  std::printf("requests %zu failures %d seconds %.3f rps %.2f p50_ms %.2f p99_ms %.2f\n",
              latencies.size(), failures.load(), seconds,
              static_cast<double>(latencies.size()) / seconds,
              percentile(latencies, 0.50) * 1000.0, percentile(latencies, 0.99) * 1000.0);
  return failures.load() == 0 ? kExitOk : kExitFailures;
}
