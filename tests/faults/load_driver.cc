// hazeview-load: the client side of the load test (scripts/load.sh). Sends a fixed mix of
// image requests and failing requests through hazeview-listen, several at a time, from a
// chosen source address; records what each client received and how long it took; then reads
// the server log and checks that it holds exactly one whole, parseable record per request,
// each agreeing with what its client saw. Prints the throughput, the latency percentiles and
// the counts of lost, torn and disagreeing records. Exit status 0 when every request got the
// reply its kind expects and the log agrees, 1 otherwise, 2 for bad usage.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/protocol.h"

namespace hazeview {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitMismatch = 1;
constexpr int kExitUsage = 2;
constexpr int kConnectTimeoutMs = 10000;
constexpr int kReadTimeoutMs = 60000;

// Layout of a 256-byte log record (byte offsets; numbers big-endian in the log).
constexpr size_t kRecordBytes = 256;
constexpr size_t kClientAddressAt = 0;
constexpr size_t kPeerAddressAt = 8;
constexpr size_t kInitialsAt = 12;
constexpr size_t kProjectAt = 16;
constexpr size_t kTextAt = 40;
constexpr size_t kTextBytes = 120;
constexpr size_t kImageBytesAt = 160;
constexpr size_t kCodeAt = 168;
constexpr size_t kMessageAt = 172;
constexpr size_t kMessageBytes = 72;
// Layout of the 96-byte closing reply at the end of a stream.
constexpr size_t kReplyBytes = 96;
constexpr size_t kReplyCodeAt = 8;
constexpr size_t kReplyMessageAt = 12;
constexpr size_t kTotalSizeBytes = 4;

// One kind of request of the mix, with the reply it must get.
struct RequestKind {
  const char* name;
  const char* initials;
  const char* text;
  int32_t code;
  const char* message;  // "" for success
};
// Served with SERVER.USR listing LOAD (so BAD is refused) and the dataset MODIS AEROSOL.
constexpr RequestKind kMix[] = {
    {"image", "LOAD", "MODIS AEROSOL 0 IU 1 1 X 60 40 BAND=1 2 SPACE=2", 0, ""},
    {"earth image", "LOAD", "MODIS AEROSOL 0 EC 35 95 X 40 40 BAND=ALL UNIT=BRIT", 0, ""},
    {"whole granule", "LOAD", "MODIS AEROSOL 0 IU 1 1 X 99999 99999 BAND=3 SPACE=4 UNIT=SCAL", 0,
     ""},
    {"bad band", "LOAD", "MODIS AEROSOL 0 IU 1 1 X 10 10 BAND=13", -30, "Invalid BAND specified"},
    {"unknown dataset", "LOAD", "MODIS NOSUCH 0 AU 0 0 X 10 10 BAND=1", -30,
     "No files found matching file mask"},
    {"unparsable", "LOAD", "MODIS AEROSOL 'unclosed", -1001, "Unable to parse client request"},
    {"not in SERVER.USR", "BAD ", "MODIS AEROSOL 0 IU 1 1 X 10 10 BAND=1", -1,
     "Accounting data was not valid"},
};
constexpr size_t kKinds = std::size(kMix);

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string source = "127.0.0.2";
  int requests = 1000;
  int concurrency = 32;
  std::string log_path;
};

// What one client saw.
struct Outcome {
  bool done = false;
  std::string failure;            // empty when the stream was whole and as expected
  std::vector<uint8_t> reply;     // the 96-byte closing reply
  uint32_t image_bytes = 0;       // the total-size word, 0 without an image
  double seconds = 0.0;
};

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

const RequestKind& kind_of(int id) { return kMix[static_cast<size_t>(id) % kKinds]; }

// The 72-byte message field a reply carries for kind: the text, a NUL byte, blanks; or 72
// blanks for success.
std::string message_field(const RequestKind& kind) {
  std::string field(kMessageBytes, ' ');
  if (*kind.message != '\0') {
    const size_t n = std::strlen(kind.message);
    std::memcpy(field.data(), kind.message, n);
    field[n] = '\0';
  }
  return field;
}

// Reads until the server closes. Returns false on a time-out or a read error.
bool read_to_end(int fd, std::vector<uint8_t>* out) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  uint8_t buffer[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->insert(out->end(), buffer, buffer + n);
  }
}

// Sends request id (the project number carries the id into the server's log record) and
// checks the stream against the kind's expectation.
Outcome run_one(const Options& options, int id) {
  Outcome outcome;
  const RequestKind& kind = kind_of(id);
  const auto start = Clock::now();
  RequestHeader header;
  set_initials(&header, kind.initials);
  header.project = static_cast<uint32_t>(id);
  header.text = kind.text;
  std::vector<uint8_t> bytes;
  encode_request(header, &bytes);

  UniqueFd fd(tcp_connect(options.host, options.port, options.source, kConnectTimeoutMs));
  std::vector<uint8_t> stream;
  if (!fd.valid()) {
    outcome.failure = "cannot connect";
  } else if (write_all(fd.get(), bytes.data(), bytes.size()) != static_cast<long>(bytes.size())) {
    outcome.failure = "cannot send the request";
  } else {
    shutdown(fd.get(), SHUT_WR);
    if (!read_to_end(fd.get(), &stream)) outcome.failure = "stream did not end";
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  outcome.done = true;
  if (!outcome.failure.empty()) return outcome;

  if (stream.size() < kReplyBytes) {
    outcome.failure = "no whole closing reply (" + std::to_string(stream.size()) + " bytes)";
    return outcome;
  }
  outcome.reply.assign(stream.end() - kReplyBytes, stream.end());
  const size_t in_front = stream.size() - kReplyBytes;
  if (in_front > 0) {
    outcome.image_bytes = in_front >= kTotalSizeBytes ? be32(stream.data()) : 0;
    if (in_front != kTotalSizeBytes + outcome.image_bytes) {
      outcome.failure = "image of " + std::to_string(in_front) + " bytes, total size word " +
                        std::to_string(outcome.image_bytes);
      return outcome;
    }
  }
  const int32_t code = static_cast<int32_t>(be32(outcome.reply.data() + kReplyCodeAt));
  const std::string message(reinterpret_cast<const char*>(outcome.reply.data()) + kReplyMessageAt,
                            kMessageBytes);
  if (code != kind.code || message != message_field(kind)) {
    outcome.failure = "reply " + std::to_string(code) + " \"" + message.c_str() + "\"";
  } else if ((kind.code == 0) != (in_front > 0)) {
    outcome.failure = kind.code == 0 ? "no image" : "an image with a failure";
  }
  return outcome;
}

// Counts of the log check.
struct LogCheck {
  size_t records = 0;
  size_t torn_bytes = 0;   // bytes beyond the last whole record
  int unparseable = 0;     // a record whose fields are not what any request of the run sent
  int duplicated = 0;      // a request logged more than once
  int lost = 0;            // a request without a record
  int disagreeing = 0;     // a record that differs from what its client saw
};

// The record's 120-byte request field holds the text, padded with NUL bytes once the
// request was parsed, or with blanks when it ended during intake (refused or unparsable).
bool text_field_holds(const uint8_t* field, const char* text) {
  const size_t n = std::min(std::strlen(text), kTextBytes);
  if (std::memcmp(field, text, n) != 0) return false;
  for (const uint8_t pad : {uint8_t{0}, uint8_t{' '}}) {
    if (std::all_of(field + n, field + kTextBytes, [pad](uint8_t b) { return b == pad; })) {
      return true;
    }
  }
  return false;
}

LogCheck check_log(const Options& options, const std::vector<Outcome>& outcomes) {
  LogCheck check;
  std::ifstream in(options.log_path, std::ios::binary);
  const std::vector<uint8_t> log((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  check.records = log.size() / kRecordBytes;
  check.torn_bytes = log.size() % kRecordBytes;
  uint8_t source[4] = {};
  inet_pton(AF_INET, options.source.c_str(), source);

  std::vector<int> seen(outcomes.size(), 0);
  for (size_t r = 0; r < check.records; ++r) {
    const uint8_t* record = log.data() + r * kRecordBytes;
    const uint32_t id = be32(record + kProjectAt);
    if (id < 1 || id >= outcomes.size()) {
      ++check.unparseable;
      continue;
    }
    const RequestKind& kind = kind_of(static_cast<int>(id));
    const bool fields_ok = std::memcmp(record + kClientAddressAt, source, 4) == 0 &&
                           std::memcmp(record + kPeerAddressAt, source, 4) == 0 &&
                           std::memcmp(record + kInitialsAt, kind.initials, 4) == 0 &&
                           text_field_holds(record + kTextAt, kind.text);
    if (!fields_ok) {
      ++check.unparseable;
      continue;
    }
    if (++seen[id] > 1) {
      ++check.duplicated;
      continue;
    }
    // The record's code, message and image size against what the client received.
    const Outcome& o = outcomes[id];
    const bool agrees =
        !o.reply.empty() &&
        std::memcmp(record + kCodeAt, o.reply.data() + kReplyCodeAt, 4) == 0 &&
        std::memcmp(record + kMessageAt, o.reply.data() + kReplyMessageAt, kMessageBytes) == 0 &&
        be32(record + kImageBytesAt) == o.image_bytes;
    if (!agrees) ++check.disagreeing;
  }
  for (size_t id = 1; id < outcomes.size(); ++id) {
    if (seen[id] == 0) ++check.lost;
  }
  return check;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

bool parse_int(const char* text, int min, int max, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

int usage() {
  std::fputs(
      "usage: hazeview-load --port P --log SERVER.LOG [--host H] [--source ADDR]\n"
      "                     [--requests N] [--concurrency C]\n",
      stderr);
  return kExitUsage;
}

int run(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    bool ok = true;
    if (a == "--port") ok = parse_int(v, 1, 65535, &options.port);
    else if (a == "--host") options.host = v;
    else if (a == "--source") options.source = v;
    else if (a == "--requests") ok = parse_int(v, 1, 1000000, &options.requests);
    else if (a == "--concurrency") ok = parse_int(v, 1, 1000, &options.concurrency);
    else if (a == "--log") options.log_path = v;
    else ok = false;
    if (!ok) return usage();
  }
  if (options.port == 0 || options.log_path.empty()) return usage();

  // Request ids count from 1 (the project number 0 would not tell a request apart).
  std::vector<Outcome> outcomes(static_cast<size_t>(options.requests) + 1);
  std::atomic<int> next{1};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < options.concurrency; ++w) {
    workers.emplace_back([&] {
      for (int id = next++; id <= options.requests; id = next++) {
        outcomes[static_cast<size_t>(id)] = run_one(options, id);
      }
    });
  }
  for (auto& t : workers) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> latencies;
  int unexpected = 0;
  std::vector<int> per_kind(kKinds, 0);
  for (int id = 1; id <= options.requests; ++id) {
    const Outcome& o = outcomes[static_cast<size_t>(id)];
    latencies.push_back(o.seconds);
    ++per_kind[static_cast<size_t>(id) % kKinds];
    if (!o.failure.empty()) {
      if (unexpected++ < 10) {
        std::fprintf(stderr, "request %d (%s): %s\n", id, kind_of(id).name, o.failure.c_str());
      }
    }
  }
  const LogCheck log = check_log(options, outcomes);

  std::printf("requests: %d, %d at a time from %s\n", options.requests, options.concurrency,
              options.source.c_str());
  for (size_t k = 0; k < kKinds; ++k) {
    std::printf("  %-18s %5d  expects %d%s%s\n", kMix[k].name, per_kind[k], kMix[k].code,
                *kMix[k].message ? " " : "", kMix[k].message);
  }
  std::printf("unexpected replies: %d\n", unexpected);
  std::printf("throughput: %.1f requests/s (%.2f s)\n", options.requests / wall, wall);
  std::printf("latency: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              1000.0 * percentile(latencies, 0.50), 1000.0 * percentile(latencies, 0.99),
              1000.0 * percentile(latencies, 1.0));
  std::printf("log: %zu records of 256 bytes, %zu torn bytes, %d unparseable, %d lost, "
              "%d duplicated, %d disagreeing with the client\n",
              log.records, log.torn_bytes, log.unparseable, log.lost, log.duplicated,
              log.disagreeing);
  const bool log_ok = log.records == static_cast<size_t>(options.requests) &&
                      log.torn_bytes == 0 && log.unparseable == 0 && log.lost == 0 &&
                      log.duplicated == 0 && log.disagreeing == 0;
  return unexpected == 0 && log_ok ? kExitOk : kExitMismatch;
}

}  // namespace
}  // namespace hazeview

int main(int argc, char** argv) { return hazeview::run(argc, argv); }
