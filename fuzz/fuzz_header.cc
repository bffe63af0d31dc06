// Fuzz target: the listener's reader of the connection header and request text. The input
// is what a client sends before it closes its side; the reader gets it over a socket pair.
// Its verdict is compared with the header rules applied here field by field, and a header
// it accepts must encode back to the same bytes and give the server's seven arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/protocol.h"
#include "fuzz_support.h"

namespace hazeview::fuzz {
namespace {

// More than any acceptable header and text, and well inside a socket pair's buffer, so the
// whole input is written before the reader starts.
constexpr size_t kMaxInput = kFixedHeaderBytes + kMaxRequestBytes + 1024;
constexpr int kReadTimeoutMs = 1000;
constexpr uint32_t kTransaction = 77;

uint32_t be32_at(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

bool printable(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < 0x20 || p[i] > 0x7e) return false;
  }
  return true;
}

// The verdict the rules give for these bytes followed by the end of the stream.
int expected_verdict(const uint8_t* data, size_t size) {
  if (size < static_cast<size_t>(kFixedHeaderBytes)) return kNetClosed;
  if (std::memcmp(data, "HZV", 3) != 0) return kHeaderBadMagic;
  if (data[3] != kProtocolVersion) return kHeaderBadVersion;
  if (!printable(data + 4, kInitialsBytes)) return kHeaderBadInitials;
  const uint32_t length = be32_at(data + 12);
  if (length == 0 || length > kMaxRequestBytes) return kHeaderBadLength;
  if (size < kFixedHeaderBytes + length) return kNetClosed;
  if (!printable(data + kFixedHeaderBytes, length)) return kHeaderBadText;
  return 0;
}

void check_accepted(const uint8_t* data, const RequestHeader& header) {
  const uint32_t length = be32_at(data + 12);
  check(header.text == std::string(reinterpret_cast<const char*>(data) + kFixedHeaderBytes,
                                   length),
        "the text is the bytes after the header");
  check(std::memcmp(header.initials, data + 4, kInitialsBytes) == 0, "initials as sent");
  check(header.project == be32_at(data + 8), "project as sent");

  std::vector<uint8_t> encoded;
  check(encode_request(header, &encoded) == 0, "an accepted header encodes");
  check(encoded.size() == kFixedHeaderBytes + length &&
            std::memcmp(encoded.data(), data, encoded.size()) == 0,
        "it encodes to the bytes received");

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(4567);
  peer.sin_addr.s_addr = htonl(0x0A010203);
  const std::vector<std::string> args = server_arguments(peer, header, kTransaction);
  check(args.size() == 7, "seven server arguments");
  check(args[1] == "4567" && args[4] == "1" && args[5] == std::to_string(kTransaction),
        "port, version and transaction number");
  check(args[6] == header.text, "the request text is the last argument");
}

}  // namespace
}  // namespace hazeview::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hazeview;
  using namespace hazeview::fuzz;
  if (size > kMaxInput) return 0;
  int pair[2];
  check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socket pair");
  UniqueFd client(pair[0]);
  UniqueFd listener_side(pair[1]);
  check(write_all(client.get(), data, size) == static_cast<long>(size), "input written");
  shutdown(client.get(), SHUT_WR);

  RequestHeader header;
  const int rc = read_request(listener_side.get(), kReadTimeoutMs, &header);
  check(rc == expected_verdict(data, size), "the reader's verdict follows the header rules");
  if (rc == 0) check_accepted(data, header);
  return 0;
}
