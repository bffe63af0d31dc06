/*
 * Implements the TCP request protocol. A request is a fixed header (magic, version byte, initials,
 * big-endian project and text length) followed by printable ASCII text. encode_request builds it,
 * and read_request with decode_fixed_header reads it back and checks it. The socket helpers
 * listen, accept, connect under a time-out, read exactly under one deadline and write in full.
 * Each returns a descriptor or byte count, or a negative code that protocol_error_text names. A
 * request that can't be parsed is answered through refuse_connection with the closing reply from
 * refusal_reply. An accepted one becomes the server's argument list through server_arguments.
 */
#include "client/protocol.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "runtime/record.h"

namespace hazeview {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRefusalMessage[] = "Unable to parse client request";
// These match the closing reply layout decode_reply reads: return code at byte 8, message at byte
// 12.
constexpr int kReplyCodeOffset = 8;
constexpr int kReplyMessageOffset = 12;

void put_be32(uint32_t v, uint8_t* out) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) |
         uint32_t{in[3]};
}

// Milliseconds left until deadline, never negative; -1 when there is no deadline.
int remaining_ms(bool has_deadline, Clock::time_point deadline) {
  // poll treats -1 as waiting without limit. A passed deadline gives 0, so poll returns at once
  // and wait_for reports a time-out.
  if (!has_deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for events on fd until the deadline. Returns 1 when ready, kNetTimeout, or
// kNetSystemError.
int wait_for(int fd, short events, bool has_deadline, Clock::time_point deadline) {
  // EINTR restarts the wait with the time still left. Any reported event, error and hang-up
  // included, counts as ready, and the caller's next call then sees the error.
  for (;;) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, remaining_ms(has_deadline, deadline));
    if (r > 0) return 1;
    if (r == 0) return kNetTimeout;
    if (errno != EINTR) return kNetSystemError;
  }
}

int set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return kNetSystemError;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) < 0 ? kNetSystemError : 0;
}

// Resolves host to IPv4 addresses (numeric or by name). Returns 0 or kNetBadAddress.
int resolve_ipv4(const std::string& host, bool passive, std::vector<sockaddr_in>* out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  // An empty host passes a null name; with AI_PASSIVE that yields the wildcard address. Only IPv4
  // entries of the expected size are kept, in the resolver's order.
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), nullptr, &hints, &list) != 0) {
    return kNetBadAddress;
  }
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen == sizeof(sockaddr_in)) {
      sockaddr_in sin;
      std::memcpy(&sin, a->ai_addr, sizeof sin);
      out->push_back(sin);
    }
  }
  freeaddrinfo(list);
  return out->empty() ? kNetBadAddress : 0;
}

bool parse_port(const std::string& text, int* port) {
  // At most five digits, so atoi can't overflow; "0" and values above 65535 are then rejected.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  int v = std::atoi(text.c_str());
  if (v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

}  // namespace

void UniqueFd::reset(int fd) {
  // Closes any descriptor held before taking the new one.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

const char* protocol_error_text(int code) {
  switch (code) {
    case 0: return "ok";
    case kNetSystemError: return "system error";
    case kNetTimeout: return "timed out";
    case kNetClosed: return "connection closed early";
    case kNetNotIpv4: return "not an IPv4 peer";
    case kNetBadAddress: return "bad address";
    case kHeaderBadMagic: return "bad magic";
    case kHeaderBadVersion: return "unknown protocol version";
    case kHeaderBadInitials: return "non-printable initials";
    case kHeaderBadLength: return "bad request length";
    case kHeaderBadText: return "non-printable request text";
    default: return "unknown error";
  }
}

// Accepts only bytes from blank to tilde; an empty range passes.
bool is_printable_ascii(const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < 0x20 || p[i] > 0x7E) return false;
  }
  return true;
}

int set_initials(RequestHeader* header, const std::string& initials) {
  // Longer initials are cut to the field size and shorter ones padded with blanks. For example,
  // "AB" becomes "AB" followed by blanks. Only the kept characters are checked.
  size_t n = initials.size() < kInitialsBytes ? initials.size() : kInitialsBytes;
  if (!is_printable_ascii(initials.data(), n)) return kHeaderBadInitials;
  for (int i = 0; i < kInitialsBytes; ++i) {
    header->initials[i] = static_cast<size_t>(i) < n ? initials[i] : ' ';
  }
  return 0;
}

int encode_request(const RequestHeader& header, std::vector<uint8_t>* out) {
  // The checks match decode_fixed_header and read_request. On failure nothing is appended; on
  // success the bytes are added after what out already holds.
  if (header.version != kProtocolVersion) return kHeaderBadVersion;
  if (!is_printable_ascii(header.initials, kInitialsBytes)) return kHeaderBadInitials;
  if (header.text.empty() || header.text.size() > kMaxRequestBytes) return kHeaderBadLength;
  if (!is_printable_ascii(header.text.data(), header.text.size())) return kHeaderBadText;
  uint8_t fixed[kFixedHeaderBytes];
  std::memcpy(fixed, kProtocolMagic, sizeof kProtocolMagic);
  fixed[3] = header.version;
  std::memcpy(fixed + 4, header.initials, kInitialsBytes);
  put_be32(header.project, fixed + 8);
  put_be32(static_cast<uint32_t>(header.text.size()), fixed + 12);
  out->insert(out->end(), fixed, fixed + kFixedHeaderBytes);
  out->insert(out->end(), header.text.begin(), header.text.end());
  return 0;
}

int decode_fixed_header(const uint8_t* bytes, RequestHeader* header, uint32_t* text_length) {
  // header is written only after every check passes; the text itself is read by the caller.
  if (std::memcmp(bytes, kProtocolMagic, sizeof kProtocolMagic) != 0) return kHeaderBadMagic;
  if (bytes[3] != kProtocolVersion) return kHeaderBadVersion;
  if (!is_printable_ascii(bytes + 4, kInitialsBytes)) return kHeaderBadInitials;
  uint32_t length = get_be32(bytes + 12);
  if (length == 0 || length > kMaxRequestBytes) return kHeaderBadLength;
  header->version = bytes[3];
  std::memcpy(header->initials, bytes + 4, kInitialsBytes);
  header->project = get_be32(bytes + 8);
  *text_length = length;
  return 0;
}

int read_request(int fd, int timeout_ms, RequestHeader* header) {
  // One deadline covers the whole header and text, so a client that trickles bytes cannot
  // hold the connection longer than a silent one.
  auto start = Clock::now();
  auto left = [&]() {
    auto used = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    long rest = timeout_ms - static_cast<long>(used.count());
    return static_cast<int>(rest > 0 ? rest : 0);
  };
  uint8_t fixed[kFixedHeaderBytes];
  long n = read_exact(fd, fixed, sizeof fixed, timeout_ms);
  if (n < 0) return static_cast<int>(n);
  uint32_t length = 0;
  int rc = decode_fixed_header(fixed, header, &length);
  if (rc != 0) return rc;
  // length was limited to kMaxRequestBytes by decode_fixed_header, so this allocation is bounded.
  std::string text(length, '\0');
  n = read_exact(fd, text.data(), length, left());
  if (n < 0) return static_cast<int>(n);
  // The text is checked only after it has been read in full.
  if (!is_printable_ascii(text.data(), text.size())) return kHeaderBadText;
  header->text = std::move(text);
  return 0;
}

std::vector<uint8_t> refusal_reply() {
  // The first four bytes stay zero, as a reply-only stream requires. The message is blank-filled
  // after its NUL, and the reader stops at that NUL.
  std::vector<uint8_t> reply(kClosingReplyBytes, 0);
  put_be32(static_cast<uint32_t>(kReplyUnparsable), reply.data() + kReplyCodeOffset);
  uint8_t* message = reply.data() + kReplyMessageOffset;
  std::memset(message, ' ', kMessageBytes);
  std::memcpy(message, kRefusalMessage, sizeof kRefusalMessage);  // with its NUL
  return reply;
}

std::vector<std::string> server_arguments(const sockaddr_in& peer, const RequestHeader& header,
                                          uint32_t transaction) {
  // The server reads these numbers back into record words whose bytes in memory must be
  // the address, initials and project as they travel on the wire, so the raw bytes are
  // reinterpreted as host integers here.
  int32_t address = 0;
  std::memcpy(&address, &peer.sin_addr.s_addr, sizeof address);
  int32_t initials = 0;
  std::memcpy(&initials, header.initials, sizeof initials);
  uint32_t project_wire = htonl(header.project);
  int32_t project = 0;
  std::memcpy(&project, &project_wire, sizeof project);
  // Argument order is address, port (host order), initials, project, version, transaction, text.
  // The transaction is masked to 31 bits so it prints non-negative; for example, 0x80000005
  // becomes 5.
  return {
      std::to_string(address),
      std::to_string(ntohs(peer.sin_port)),
      std::to_string(initials),
      std::to_string(project),
      std::to_string(header.version),
      std::to_string(static_cast<int32_t>(transaction & 0x7FFFFFFFu)),
      header.text,
  };
}

// Port 0 lets the kernel choose, and bound_port then reports the choice. Only the first resolved
// address is used. UniqueFd closes the socket on every error return, and release hands it to the
// caller.
int tcp_listen(const std::string& address, int port, int backlog, int* bound_port) {
  if (port < 0 || port > 65535) return kNetBadAddress;
  std::vector<sockaddr_in> addrs;
  if (resolve_ipv4(address, true, &addrs) != 0) return kNetBadAddress;
  sockaddr_in sin = addrs.front();
  sin.sin_port = htons(static_cast<uint16_t>(port));
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return kNetSystemError;
  int one = 1;
  // The result is not checked; a failure here only shows up if bind then fails.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return kNetSystemError;
  if (listen(fd.get(), backlog) != 0) return kNetSystemError;
  if (bound_port != nullptr) {
    sockaddr_in actual{};
    socklen_t len = sizeof actual;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&actual), &len) != 0) {
      return kNetSystemError;
    }
    *bound_port = ntohs(actual.sin_port);
  }
  return fd.release();
}

int tcp_accept(int listen_fd, sockaddr_storage* peer) {
  for (;;) {
    socklen_t len = sizeof *peer;
    // Retries on EINTR; any other failure returns kNetSystemError with errno left for the caller.
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return kNetSystemError;
  }
}

// Tries each resolved address in turn. result keeps the last address's failure. A negative
// timeout_ms means no deadline, and one deadline covers all attempts.
int tcp_connect(const std::string& host, int port, const std::string& source_address,
                int timeout_ms) {
  if (port < 1 || port > 65535) return kNetBadAddress;
  std::vector<sockaddr_in> addrs;
  if (resolve_ipv4(host, false, &addrs) != 0) return kNetBadAddress;
  sockaddr_in source{};
  if (!source_address.empty()) {
    source.sin_family = AF_INET;
    if (inet_pton(AF_INET, source_address.c_str(), &source.sin_addr) != 1) return kNetBadAddress;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int result = kNetSystemError;
  for (sockaddr_in sin : addrs) {
    sin.sin_port = htons(static_cast<uint16_t>(port));
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Failures to create, bind or configure a socket end the whole attempt rather than moving on
    // to the next address.
    if (!fd.valid()) return kNetSystemError;
    if (!source_address.empty() &&
        bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      return kNetSystemError;
    }
    if (set_nonblocking(fd.get(), true) != 0) return kNetSystemError;
    // A non-blocking connect lets the time-out apply; EINTR leaves it in progress.
    int r = connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    if (r != 0 && errno != EINPROGRESS && errno != EINTR) {
      result = kNetSystemError;
      continue;
    }
    if (r != 0) {
      int w = wait_for(fd.get(), POLLOUT, timeout_ms >= 0, deadline);
      if (w < 0) {
        result = w;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // Writability alone doesn't mean the connection succeeded; SO_ERROR holds the outcome, and
      // errno is set from it for the caller.
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        if (err != 0) errno = err;
        result = kNetSystemError;
        continue;
      }
    }
    // The socket is returned in blocking mode, so the helpers below poll before reading.
    if (set_nonblocking(fd.get(), false) != 0) return kNetSystemError;
    return fd.release();
  }
  return result;
}

long read_exact(int fd, void* buffer, size_t n, int timeout_ms) {
  // A negative timeout_ms means no deadline. Otherwise the deadline covers the whole read, so a
  // peer sending single bytes can't extend it.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  auto* p = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < n) {
    int w = wait_for(fd, POLLIN, timeout_ms >= 0, deadline);
    // On any failure the bytes already read are discarded from the caller's view; only n or a
    // negative code is returned.
    if (w < 0) return w;
    ssize_t r = read(fd, p + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      return kNetClosed;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      // A reset by the peer is a closed connection as far as the reader is concerned.
      return errno == ECONNRESET ? kNetClosed : kNetSystemError;
    }
  }
  return static_cast<long>(n);
}

long write_all(int fd, const void* buffer, size_t n) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  // send with MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal. ENOTSOCK
  // switches to write once, so pipes and files work too.
  bool socket_fd = true;
  while (done < n) {
    ssize_t w = socket_fd ? send(fd, p + done, n - done, MSG_NOSIGNAL)
                          : write(fd, p + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno == ENOTSOCK && socket_fd) {
      socket_fd = false;
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full buffer on a non-blocking descriptor waits with no deadline.
      if (wait_for(fd, POLLOUT, false, Clock::now()) < 0) return kNetSystemError;
    } else {
      return kNetSystemError;
    }
  }
  return static_cast<long>(n);
}

int peer_ipv4(int fd, sockaddr_in* peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return kNetSystemError;
  if (ss.ss_family != AF_INET) return kNetNotIpv4;
  // Only AF_INET reaches this copy, so the storage holds a sockaddr_in.
  std::memcpy(peer, &ss, sizeof *peer);
  return 0;
}

std::string peer_text(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    std::string out = text;
    out += ':';
    out += std::to_string(ntohs(sin->sin_port));
    return out;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    std::string out = "[";
    out += text;
    out += "]:";
    out += std::to_string(ntohs(sin6->sin6_port));
    return out;
  }
  return "?";
}

int refuse_connection(int fd, int linger_ms) {
  std::vector<uint8_t> reply = refusal_reply();
  long w = write_all(fd, reply.data(), reply.size());
  // Shutting down the write side sends the end of stream after the reply, so the client can see it
  // is complete.
  shutdown(fd, SHUT_WR);
  // Closing a socket with unread input makes the kernel reset the connection, which can
  // destroy the reply in flight; drain until the client closes or the linger time is up.
  auto deadline = Clock::now() + std::chrono::milliseconds(linger_ms);
  uint8_t sink[4096];
  for (;;) {
    if (wait_for(fd, POLLIN, true, deadline) < 0) break;
    ssize_t r = read(fd, sink, sizeof sink);
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  // Only the write decides the result; draining ends quietly on time-out, close or error.
  return w < 0 ? kNetSystemError : 0;
}

// Examples: "[::1]:8080" gives host ::1 and port 8080; "host" keeps the port passed in *port;
// "a:b:c" is rejected. host and port are written only on success.
int split_host_port(const std::string& text, std::string* host, int* port) {
  std::string h = text;
  std::string p;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return kNetBadAddress;
    h = text.substr(1, close - 1);
    std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return kNetBadAddress;
      p = rest.substr(1);
      if (p.empty()) return kNetBadAddress;
    }
  } else {
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
      if (text.find(':') != colon) return kNetBadAddress;  // bare IPv6 needs brackets
      h = text.substr(0, colon);
      p = text.substr(colon + 1);
      if (p.empty()) return kNetBadAddress;
    }
  }
  if (h.empty()) return kNetBadAddress;
  int v = *port;
  if (!p.empty() && !parse_port(p, &v)) return kNetBadAddress;
  *host = h;
  *port = v;
  return 0;
}

}  // namespace hazeview
