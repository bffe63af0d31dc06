// hazeview-get: sends one request to a HAZEVIEW listener, reads the image stream, prints
// the return code and message, and keeps the image (-o), a PNG of one band (--png) or a
// readable summary (--info).
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/image_stream.h"
#include "client/protocol.h"
#include "tools/image_info.h"
#include "tools/png_render.h"

namespace hazeview {
namespace {

// Exit statuses of the tool, in step with the list at the end of kUsage; run lets a failure reply
// (1) win over an output failure (4).
constexpr int kExitOk = 0;
constexpr int kExitFailureReply = 1;
constexpr int kExitUsage = 2;
constexpr int kExitBrokenStream = 3;
constexpr int kExitOutputFailed = 4;
constexpr int kDefaultConnectTimeout = 30;
// Transfers whose total is below 1 MiB (1,048,576 bytes) show no progress; larger ones update at
// most every 200 ms, except for the final call.
constexpr long kProgressThresholdBytes = 1L << 20;
constexpr int kProgressIntervalMs = 200;

constexpr const char kUsage[] =
    "usage: hazeview-get HOST[:PORT] 'REQUEST' [-u INITIALS] [-p PROJECT] [-o image.bin]\n"
    "                    [--png out.png] [--band N] [--info] [--source ADDR] [--timeout S]\n"
    "Sends REQUEST to the HAZEVIEW listener at HOST (port 8112 unless given), reads the\n"
    "image and the closing reply, and prints the return code and message.\n"
    "  -u INITIALS     user's initials, up to 4 characters (default: login name's first 4,\n"
    "                  upper case)\n"
    "  -p PROJECT      project number, 0 to 4294967295 (default 0)\n"
    "  -o FILE         keep the image as received, from its directory onward\n"
    "  --png FILE      write one band as a PNG: colour ramp over the band's range, missing\n"
    "                  values grey, samples outside the granule black\n"
    "  --band N        band number to draw (default: the image's first band)\n"
    "  --info          print the image's size, day and time, bands, unit, steps and the\n"
    "                  latitude and longitude of its corners\n"
    "  --source ADDR   local IPv4 address to connect from\n"
    "  --timeout S     seconds to wait for the connection (default 30)\n"
    "  --help          show this text\n"
    "exit status: 0 success, 1 the server reported a failure, 2 usage, 3 connection or\n"
    "stream broken, 4 an output file could not be written\n";

// Filled by parse_options and only read by run. band 0 means --band was not given and is passed on
// as is; initials_given tells an explicit "-u ''" apart from no -u, so only the latter falls back
// to USER.
struct Options {
  std::string host;
  int port = kDefaultPort;
  std::string request;
  std::string initials;
  bool initials_given = false;
  uint32_t project = 0;
  std::string image_path;
  std::string png_path;
  int band = 0;
  bool info = false;
  std::string source;
  int timeout = kDefaultConnectTimeout;
};

// Accepts only a whole decimal number within [min, max]: "12x" fails on the trailing text and
// "4294967296" fails the -p range; *out is left untouched on any failure.
bool parse_long(const char* text, long min, long max, long* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<long>(v);
  return true;
}

// Returns kExitUsage so every caller can return its result directly.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "hazeview-get: %s\n(hazeview-get --help shows the options)\n",
               message.c_str());
  return kExitUsage;
}

// Returns kExitOk, kExitUsage after a message, or -1 for --help.
int parse_options(int argc, char** argv, Options* o) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") return -1;
    if (a == "--info") {
      o->info = true;
      continue;
    }
    bool takes_value = a == "-u" || a == "-p" || a == "-o" || a == "--png" || a == "--band" ||
                       a == "--source" || a == "--timeout";
    if (!takes_value) {
      // The size check makes a lone "-" a positional; any other word starting with a dash, a
      // negative number included, is refused.
      if (a.size() > 1 && a[0] == '-') return usage_error("unknown option " + a);
      positional.push_back(a);
      continue;
    }
    // The next word is taken as the value even if it starts with a dash, so "-o --info" writes a
    // file named --info.
    if (i + 1 >= argc) return usage_error(a + " needs a value");
    const char* value = argv[++i];
    long v = 0;
    if (a == "-u") {
      o->initials = value;
      o->initials_given = true;
    } else if (a == "-p") {
      if (!parse_long(value, 0, 4294967295L, &v)) return usage_error("bad project number");
      o->project = static_cast<uint32_t>(v);
    } else if (a == "-o") {
      o->image_path = value;
    } else if (a == "--png") {
      o->png_path = value;
    } else if (a == "--band") {
      if (!parse_long(value, 1, 64, &v)) return usage_error("bad band number");
      o->band = static_cast<int>(v);
    } else if (a == "--source") {
      o->source = value;
    } else if (a == "--timeout") {
      if (!parse_long(value, 1, 3600, &v)) return usage_error("bad time-out");
      o->timeout = static_cast<int>(v);
    }
  }
  if (positional.size() != 2) return usage_error("expected HOST[:PORT] and REQUEST");
  if (split_host_port(positional[0], &o->host, &o->port) != 0) {
    return usage_error("bad host or port: " + positional[0]);
  }
  o->request = positional[1];
  // Default initials are the first kInitialsBytes characters of USER, upper-cased; with 4 as the
  // usage states, USER=jsmith gives "JSMI". An unset USER leaves them empty for set_initials to
  // judge.
  if (!o->initials_given) {
    const char* user = std::getenv("USER");
    std::string initials = user != nullptr ? std::string(user).substr(0, kInitialsBytes) : "";
    for (char& c : initials) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    o->initials = initials;
  }
  return kExitOk;
}

// Progress on standard error for large transfers, when it is a terminal.
std::chrono::steady_clock::time_point g_last_progress;
bool g_progress_shown = false;

// Called by read_stream with bytes received so far and the total. The final call (received ==
// total) bypasses the 200 ms limit so 100% is always shown; for example 2,500,000 of 5,000,000
// prints " 50%".
void show_progress(long received, long total) {
  if (total < kProgressThresholdBytes) return;
  auto now = std::chrono::steady_clock::now();
  if (received < total && now - g_last_progress < std::chrono::milliseconds(kProgressIntervalMs)) {
    return;
  }
  g_last_progress = now;
  g_progress_shown = true;
  std::fprintf(stderr, "\rhazeview-get: %3ld%%  %ld of %ld bytes", received * 100 / total,
               received, total);
  std::fflush(stderr);
}

// Creates or truncates path; fclose is checked as well because buffered bytes can still fail to
// reach the file at close.
bool write_whole_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// The request is checked and encoded before any connection is opened, so bad initials or request
// text never reach the network; then connect, send, read the whole stream, write the outputs, and
// print the return code last.
int run(const Options& o) {
  RequestHeader header;
  header.project = o.project;
  header.text = o.request;
  if (set_initials(&header, o.initials) != 0) return usage_error("initials must be printable");
  std::vector<uint8_t> wire;
  int rc = encode_request(header, &wire);
  if (rc != 0) {
    return usage_error(std::string("request refused before sending: ") + protocol_error_text(rc) +
                       " (1 to 4096 printable characters)");
  }
  // When the connection fails the wrapper's get() holds an error code rather than a descriptor:
  // kNetSystemError means errno has the cause, any other code is explained by protocol_error_text.
  UniqueFd fd(tcp_connect(o.host, o.port, o.source, o.timeout * 1000));
  if (!fd.valid()) {
    int code = fd.get();
    std::fprintf(stderr, "hazeview-get: cannot connect to %s:%d: %s\n", o.host.c_str(), o.port,
                 code == kNetSystemError ? std::strerror(errno) : protocol_error_text(code));
    return kExitBrokenStream;
  }
  if (write_all(fd.get(), wire.data(), wire.size()) < 0) {
    std::fprintf(stderr, "hazeview-get: cannot send the request: %s\n", std::strerror(errno));
    return kExitBrokenStream;
  }
  DecodedImage image;
  std::string error;
  // Progress is only reported when standard error is a terminal, so redirected logs get no
  // carriage-return lines.
  bool terminal = isatty(2) != 0;
  rc = read_stream(fd.get(), &image, &error, terminal ? show_progress : nullptr);
  if (g_progress_shown) std::fputs("\n", stderr);
  if (rc != 0) {
    std::fprintf(stderr, "hazeview-get: broken stream: %s\n", error.c_str());
    return kExitBrokenStream;
  }
  // A nonzero server return code gives status 1, but --info, -o and --png are still honoured with
  // whatever was received.
  int status = image.reply.return_code == 0 ? kExitOk : kExitFailureReply;
  if (o.info) std::fputs(describe_image(image).c_str(), stdout);
  if (!o.image_path.empty()) {
    if (!image.has_image) {
      std::fprintf(stderr, "hazeview-get: no image received; %s not written\n",
                   o.image_path.c_str());
    } else if (!write_whole_file(o.image_path, image.image_bytes)) {
      std::fprintf(stderr, "hazeview-get: cannot write %s: %s\n", o.image_path.c_str(),
                   std::strerror(errno));
      // An output failure only raises the status from 0 to 4, never over a failure reply; a
      // missing image is reported but leaves the status unchanged.
      status = status == kExitOk ? kExitOutputFailed : status;
    }
  }
  if (!o.png_path.empty()) {
    if (!image.has_image) {
      std::fprintf(stderr, "hazeview-get: no image received; %s not written\n",
                   o.png_path.c_str());
    } else if (write_band_png(image, o.band, o.png_path, &error) != 0) {
      std::fprintf(stderr, "hazeview-get: PNG not written: %s\n", error.c_str());
      status = status == kExitOk ? kExitOutputFailed : status;
    }
  }
  // The return code line always goes to standard output, after any --info text.
  if (image.reply.message.empty()) {
    std::printf("return code %d\n", image.reply.return_code);
  } else {
    std::printf("return code %d: %s\n", image.reply.return_code, image.reply.message.c_str());
  }
  return status;
}

}  // namespace
}  // namespace hazeview

// A negative result from parse_options means --help: the usage text goes to standard output with
// exit status 0.
int main(int argc, char** argv) {
  hazeview::Options options;
  int rc = hazeview::parse_options(argc, argv, &options);
  if (rc < 0) {
    std::fputs(hazeview::kUsage, stdout);
    return hazeview::kExitOk;
  }
  if (rc != hazeview::kExitOk) return rc;
  return hazeview::run(options);
}
