// The connection protocol between hazeview-get and hazeview-listen: the fixed header and the
// request text a client sends ahead of the image stream, the listener's refusal reply, the
// server's seven command-line arguments built from a header, and small socket helpers.
#ifndef HAZEVIEW_CLIENT_PROTOCOL_H_
#define HAZEVIEW_CLIENT_PROTOCOL_H_

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hazeview {

// Header on the wire (16 bytes, then the text):
//   0..3   "HZV" and the protocol version byte
//   4..7   the user's initials, 4 printable characters (blank-padded)
//   8..11  project number, 32-bit big-endian
//   12..15 request text length, 32-bit big-endian, 1 to kMaxRequestBytes
//   16..   the request text, printable ASCII (0x20 to 0x7E)
constexpr uint8_t kProtocolMagic[3] = {'H', 'Z', 'V'};
constexpr uint8_t kProtocolVersion = 1;
constexpr int kFixedHeaderBytes = 16;
constexpr int kInitialsBytes = 4;
constexpr uint32_t kMaxRequestBytes = 4096;
constexpr int kClosingReplyBytes = 96;
constexpr int kDefaultPort = 8112;
constexpr int kDefaultHeaderTimeoutSeconds = 10;

// Result codes of this module (0 is success; counts and descriptors are non-negative).
constexpr int kNetSystemError = -1;      // a system call failed; errno tells which
constexpr int kNetTimeout = -2;          // the deadline passed first
constexpr int kNetClosed = -3;           // the peer closed before all bytes arrived
constexpr int kNetNotIpv4 = -4;          // the peer or address is not IPv4
constexpr int kNetBadAddress = -5;       // a host or address that does not resolve
constexpr int kHeaderBadMagic = -10;     // first three bytes are not "HZV"
constexpr int kHeaderBadVersion = -11;   // a version this program does not speak
constexpr int kHeaderBadInitials = -12;  // initials with a non-printable byte
constexpr int kHeaderBadLength = -13;    // text length 0 or above kMaxRequestBytes
constexpr int kHeaderBadText = -14;      // text with a non-printable byte

// Owns one descriptor and closes it on destruction (move-only).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Returns the descriptor and gives up ownership.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the owned descriptor (if any) and takes fd.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What a client asks for: identity and request text.
struct RequestHeader {
  uint8_t version = kProtocolVersion;
  char initials[kInitialsBytes] = {' ', ' ', ' ', ' '};
  uint32_t project = 0;
  std::string text;
};

// Returns a short English description of one of the codes above ("timed out", ...).
const char* protocol_error_text(int code);

// True when every one of the n bytes is printable ASCII (0x20 to 0x7E).
bool is_printable_ascii(const void* bytes, size_t n);

// Stores initials cut to 4 characters and blank-padded into header->initials. Returns 0, or
// kHeaderBadInitials (header unchanged) when they hold a non-printable character.
int set_initials(RequestHeader* header, const std::string& initials);

// Appends the 16-byte header and the text to *out. Returns 0, or the kHeader* code of the
// field that would be refused (nothing appended).
int encode_request(const RequestHeader& header, std::vector<uint8_t>* out);

// Checks the 16 fixed bytes. Returns 0 and fills version, initials, project and
// *text_length, or the kHeader* code of the first bad field (out-parameters then undefined).
int decode_fixed_header(const uint8_t* bytes, RequestHeader* header, uint32_t* text_length);

// Reads and checks a whole header and text from fd, all of it within timeout_ms.
// Returns 0 with *header filled, or a kHeader* or kNet* code.
int read_request(int fd, int timeout_ms, RequestHeader* header);

// The 96-byte closing reply the listener sends when it refuses a connection: return code
// -1001 and "Unable to parse client request", in the server's own form.
std::vector<uint8_t> refusal_reply();

// The server's seven arguments for one connection: 1 the client's IPv4 address (bytes in
// network order read as a host integer), 2 the client's port, 3 the initials' 4 bytes read
// as a host integer, 4 the project number's network-order bytes read as a host integer,
// 5 the protocol version, 6 the transaction number, 7 the request text. Numbers are decimal.
std::vector<std::string> server_arguments(const sockaddr_in& peer, const RequestHeader& header,
                                          uint32_t transaction);

// --- Sockets. Each returns a descriptor or count (>= 0) or a kNet* code; EINTR is retried.

// A listening IPv4 TCP socket (close-on-exec, SO_REUSEADDR) on address:port; port 0 picks a
// free port. Returns the descriptor and stores the bound port in *bound_port when non-null.
int tcp_listen(const std::string& address, int port, int backlog, int* bound_port);

// Accepts one connection (close-on-exec). Returns its descriptor and stores the peer.
int tcp_accept(int listen_fd, sockaddr_storage* peer);

// Connects to host:port over IPv4 within timeout_ms, from source_address when it is not
// empty (bound before connecting). Returns the connected, blocking descriptor.
int tcp_connect(const std::string& host, int port, const std::string& source_address,
                int timeout_ms);

// Reads exactly n bytes before the deadline (milliseconds from now; < 0 waits forever).
// Returns n, or kNetClosed / kNetTimeout / kNetSystemError.
long read_exact(int fd, void* buffer, size_t n, int timeout_ms);

// Writes all n bytes, looping on short writes, without raising SIGPIPE. Returns n or
// kNetSystemError.
long write_all(int fd, const void* buffer, size_t n);

// The IPv4 peer of a connected socket. Returns 0, kNetNotIpv4 for another family, or
// kNetSystemError when the descriptor has no peer.
int peer_ipv4(int fd, sockaddr_in* peer);

// "a.b.c.d:port" for an IPv4 or IPv6 peer (IPv6 as "[addr]:port"), "?" for anything else.
std::string peer_text(const sockaddr_storage& peer);

// Sends the refusal reply, stops writing, and reads and discards what the client still
// sends (at most linger_ms) so that closing does not reset the connection before the reply
// is delivered. Does not close fd. Returns 0 or kNetSystemError.
int refuse_connection(int fd, int linger_ms);

// Splits "HOST", "HOST:PORT" or "[HOST]:PORT". Returns 0, or kNetBadAddress for an empty
// host or a port outside 1 to 65535. *port keeps its value when none is given.
int split_host_port(const std::string& text, std::string* host, int* port);

}  // namespace hazeview

#endif  // HAZEVIEW_CLIENT_PROTOCOL_H_
