// The connection header (encoding and checks), the refusal reply, the server's arguments
// and the socket helpers, over socket pairs and loopback TCP.
#include "client/protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/net_test_util.h"

namespace hazeview {
namespace {

using testing::expected_refusal;
using testing::header_bytes;

// Three magic letters followed by the protocol version byte 1; a 0 or 2 in that fourth byte is
// reported as a version error, not a magic error.
const std::string kMagic = std::string("HZV") + '\x01';

// A connected AF_UNIX stream pair; if socketpair fails both ends stay invalid, which the tests
// check before use.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      a.reset(fds[0]);
      b.reset(fds[1]);
    }
  }
  UniqueFd a, b;
};

// The bytes in memory of the integer the server gets from a decimal argument (it converts
// with atoi), as the record and the log keep them.
std::vector<uint8_t> memory_bytes_of_argument(const std::string& arg) {
  // atoi turns the decimal back into an int32_t whose bytes are copied out in host order, which is
  // how a word carrying raw memory bytes is compared.
  int32_t v = std::atoi(arg.c_str());
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &v, 4);
  return bytes;
}

TEST(EncodeRequest, WritesFieldsInWireOrder) {
  struct Case {
    std::string initials;
    uint32_t project;
    std::string text;
    std::string wire_initials;
  };
  // Initials are padded with spaces to four bytes or cut to four (LONGER becomes LONG). The
  // project is written whole even at 0xFFFFFFFF, a text of exactly kMaxRequestBytes is accepted,
  // and in every case the length field equals the text's size.
  const Case cases[] = {
      {"AB", 1234, "MODIS AEROSOL 0 AU 0 0 X 10 12 BAND=1", "AB  "},
      {"WXYZ", 0xFFFFFFFFu, "A", "WXYZ"},
      {"", 0, std::string(kMaxRequestBytes, 'Q'), "    "},
      {"LONGER", 7, "x y", "LONG"},
  };
  for (const Case& c : cases) {
    RequestHeader h;
    ASSERT_EQ(set_initials(&h, c.initials), 0) << c.initials;
    h.project = c.project;
    h.text = c.text;
    std::vector<uint8_t> out;
    ASSERT_EQ(encode_request(h, &out), 0) << c.initials;
    EXPECT_EQ(out, header_bytes(kMagic, c.wire_initials, c.project,
                                static_cast<uint32_t>(c.text.size()), c.text))
        << c.initials;
  }
}

TEST(EncodeRequest, RefusesWhatTheListenerWouldRefuse) {
  struct Case {
    const char* what;
    std::string text;
    std::string initials;
    uint8_t version;
    int expected;
  };
  // An empty or over-long text is refused on length. A line feed, DEL or a byte above 0x7F in the
  // text, a tab in the initials and any version other than kProtocolVersion are refused too, and
  // on each refusal out stays empty.
  const Case cases[] = {
      {"empty text", "", "AB", kProtocolVersion, kHeaderBadLength},
      {"text one too long", std::string(kMaxRequestBytes + 1, 'a'), "AB", kProtocolVersion,
       kHeaderBadLength},
      {"line feed in text", "MODIS\nAEROSOL", "AB", kProtocolVersion, kHeaderBadText},
      {"DEL in text", "MODIS\x7f", "AB", kProtocolVersion, kHeaderBadText},
      {"high byte in text", "MODIS \xc3\xa9", "AB", kProtocolVersion, kHeaderBadText},
      {"tab in initials", "MODIS", "A\tB", kProtocolVersion, kHeaderBadInitials},
      {"unknown version", "MODIS", "AB", 2, kHeaderBadVersion},
  };
  for (const Case& c : cases) {
    RequestHeader h;
    h.text = c.text;
    h.version = c.version;
    // Initials are copied raw and space-padded rather than set through set_initials, so the tab
    // reaches encode_request's own check.
    std::memcpy(h.initials, (c.initials + "    ").data(), kInitialsBytes);
    std::vector<uint8_t> out;
    EXPECT_EQ(encode_request(h, &out), c.expected) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

TEST(DecodeFixedHeader, AcceptsAWellFormedHeader) {
  // Only the 16 fixed bytes are decoded, and the text length is returned separately for the caller
  // to read; 4096 is accepted as a length.
  std::vector<uint8_t> bytes = header_bytes(kMagic, "JQ P", 0x01020304u, 4096, "");
  RequestHeader h;
  uint32_t length = 0;
  ASSERT_EQ(decode_fixed_header(bytes.data(), &h, &length), 0);
  EXPECT_EQ(std::string(h.initials, 4), "JQ P");
  EXPECT_EQ(h.project, 0x01020304u);
  EXPECT_EQ(length, 4096u);
  // The version comes from the magic's fourth byte.
  EXPECT_EQ(h.version, 1);
}

TEST(DecodeFixedHeader, NamesTheFirstBadField) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int expected;
  };
  // The magic compares case-sensitively, a NUL is not allowed in the initials, and lengths 0,
  // kMaxRequestBytes + 1 and 0xFFFFFFFF all lie outside the accepted 1..kMaxRequestBytes.
  const Case cases[] = {
      {"wrong magic", header_bytes(std::string("HZW") + '\x01', "ABCD", 1, 5, ""),
       kHeaderBadMagic},
      {"lower-case magic", header_bytes(std::string("hzv") + '\x01', "ABCD", 1, 5, ""),
       kHeaderBadMagic},
      {"version 0", header_bytes(std::string("HZV") + '\0', "ABCD", 1, 5, ""),
       kHeaderBadVersion},
      {"version 2", header_bytes(std::string("HZV") + '\x02', "ABCD", 1, 5, ""),
       kHeaderBadVersion},
      {"NUL in initials", header_bytes(kMagic, std::string("AB\0D", 4), 1, 5, ""),
       kHeaderBadInitials},
      {"length 0", header_bytes(kMagic, "ABCD", 1, 0, ""), kHeaderBadLength},
      {"length 4097", header_bytes(kMagic, "ABCD", 1, kMaxRequestBytes + 1, ""),
       kHeaderBadLength},
      {"length all ones", header_bytes(kMagic, "ABCD", 1, 0xFFFFFFFFu, ""), kHeaderBadLength},
  };
  for (const Case& c : cases) {
    RequestHeader h;
    uint32_t length = 0;
    EXPECT_EQ(decode_fixed_header(c.bytes.data(), &h, &length), c.expected) << c.what;
  }
}

TEST(ReadRequest, ReadsHeaderAndTextOrTellsWhatWasWrong) {
  const std::string text = "MODIS AEROSOL 0 EC 40 100 X 100 100 BAND=1";
  const std::vector<uint8_t> good = header_bytes(kMagic, "AB  ", 77, text.size(), text);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool close_after;
    int expected;
  };
  // A close after a partial header or text gives kNetClosed, silence gives kNetTimeout, and a
  // close after a complete request still succeeds. The oversized case sends only 3 text bytes and
  // never closes, yet gets kHeaderBadLength rather than a time-out, so the length is judged before
  // any text is awaited.
  const Case cases[] = {
      {"complete", good, false, 0},
      {"complete, then closed", good, true, 0},
      {"short header, closed", std::vector<uint8_t>(good.begin(), good.begin() + 9), true,
       kNetClosed},
      {"short text, closed", std::vector<uint8_t>(good.begin(), good.end() - 1), true,
       kNetClosed},
      {"short text, silent", std::vector<uint8_t>(good.begin(), good.end() - 1), false,
       kNetTimeout},
      {"nothing, silent", {}, false, kNetTimeout},
      {"control byte in text", header_bytes(kMagic, "AB  ", 77, 3, "a\x01z"), false,
       kHeaderBadText},
      {"oversized length", header_bytes(kMagic, "AB  ", 77, 100000, "abc"), false,
       kHeaderBadLength},
      {"bad magic", header_bytes("GET ", "/ HT", 0, 5, "abcde"), false, kHeaderBadMagic},
  };
  for (const Case& c : cases) {
    SocketPair p;
    ASSERT_TRUE(p.a.valid());
    ASSERT_EQ(write_all(p.b.get(), c.bytes.data(), c.bytes.size()),
              static_cast<long>(c.bytes.size()))
        << c.what;
    // Resetting the writing end lets the reader reach end of stream once the queued bytes are
    // consumed.
    if (c.close_after) p.b.reset();
    RequestHeader h;
    EXPECT_EQ(read_request(p.a.get(), 300, &h), c.expected) << c.what;
    if (c.expected == 0) {
      EXPECT_EQ(h.text, text) << c.what;
      EXPECT_EQ(h.project, 77u) << c.what;
      EXPECT_EQ(std::string(h.initials, 4), "AB  ") << c.what;
    }
  }
}

TEST(ReadRequest, OneDeadlineCoversHeaderAndText) {
  // The header arrives at once, the text never: the whole read must give up after the one
  // time-out instead of starting a fresh one for the text.
  SocketPair p;
  // The header announces 10 text bytes, but only the 16 header bytes are written.
  std::vector<uint8_t> head = header_bytes(kMagic, "AB  ", 1, 10, "");
  ASSERT_EQ(write_all(p.b.get(), head.data(), head.size()), 16);
  RequestHeader h;
  EXPECT_EQ(read_request(p.a.get(), 200, &h), kNetTimeout);
}

TEST(RefusalReply, HasTheServersClosingReplyLayout) {
  std::vector<uint8_t> reply = refusal_reply();
  // This is the same 96-byte reply that closing_reply in the fault-site helpers parses, with the
  // code big-endian at offset 8.
  ASSERT_EQ(reply.size(), 96u);
  EXPECT_EQ(reply, expected_refusal());
  // -1001 is FF FF FC 17 big-endian.
  EXPECT_EQ(reply[8], 0xFF);
  EXPECT_EQ(reply[9], 0xFF);
  EXPECT_EQ(reply[10], 0xFC);
  EXPECT_EQ(reply[11], 0x17);
}

TEST(ServerArguments, CarryTheIdentityAsTheRecordKeepsIt) {
  struct Case {
    const char* address;
    uint16_t port;
    std::string initials;
    uint32_t project;
    uint32_t transaction;
    std::vector<uint8_t> address_bytes;
    std::vector<uint8_t> project_bytes;
  };
  // The address and initials travel as their memory bytes read as a host integer, and the project
  // as its big-endian bytes read the same way (1234 gives 00 00 04 D2). The port and transaction
  // are plain decimals, the transaction taken as int32_t, then come the constant 1 and the request
  // text.
  const Case cases[] = {
      {"127.0.0.1", 40000, "ABCD", 1234, 1, {127, 0, 0, 1}, {0x00, 0x00, 0x04, 0xD2}},
      {"10.1.2.200", 1, "JS  ", 0x80000001u, 2147483647u, {10, 1, 2, 200}, {0x80, 0, 0, 1}},
      {"192.168.255.255", 65535, "x!~ ", 0, 0, {192, 168, 255, 255}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(c.port);
    ASSERT_EQ(inet_pton(AF_INET, c.address, &peer.sin_addr), 1);
    RequestHeader h;
    std::memcpy(h.initials, c.initials.data(), 4);
    h.project = c.project;
    h.text = "MODIS AEROSOL 0 AU 0 0 X 10 12 BAND=1";
    std::vector<std::string> args = server_arguments(peer, h, c.transaction);
    ASSERT_EQ(args.size(), 7u) << c.address;
    EXPECT_EQ(memory_bytes_of_argument(args[0]), c.address_bytes) << c.address;
    EXPECT_EQ(std::atoi(args[1].c_str()), c.port) << c.address;
    EXPECT_EQ(memory_bytes_of_argument(args[2]),
              std::vector<uint8_t>(c.initials.begin(), c.initials.end()))
        << c.address;
    EXPECT_EQ(memory_bytes_of_argument(args[3]), c.project_bytes) << c.address;
    EXPECT_EQ(args[4], "1") << c.address;
    EXPECT_EQ(std::atoi(args[5].c_str()), static_cast<int32_t>(c.transaction)) << c.address;
    EXPECT_EQ(args[6], h.text) << c.address;
  }
  // The local host's documented value.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(server_arguments(local, RequestHeader{}, 1)[0], "16777343");
}

TEST(SplitHostPort, AcceptsTheUsualForms) {
  struct Case {
    const char* text;
    int rc;
    const char* host;
    int port;
  };
  // A missing port takes kDefaultPort, IPv6 hosts need brackets, bare ::1 is refused, and ports
  // must be digits in 1..65535 after a non-empty host.
  const Case cases[] = {
      {"example.org", 0, "example.org", kDefaultPort},
      {"127.0.0.1:9000", 0, "127.0.0.1", 9000},
      {"[::1]:65535", 0, "::1", 65535},
      {"[::1]", 0, "::1", kDefaultPort},
      {"host:0", kNetBadAddress, "", 0},
      {"host:65536", kNetBadAddress, "", 0},
      {"host:", kNetBadAddress, "", 0},
      {":80", kNetBadAddress, "", 0},
      {"host:8o", kNetBadAddress, "", 0},
      {"::1", kNetBadAddress, "", 0},
      {"[::1", kNetBadAddress, "", 0},
      {"", kNetBadAddress, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    // port starts at kDefaultPort and is checked only for accepted inputs.
    int port = kDefaultPort;
    EXPECT_EQ(split_host_port(c.text, &host, &port), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST(Sockets, WriteAllAndReadExactMoveLargeBuffersWhole) {
  SocketPair p;
  // 3 MiB is far more than a socket buffer normally holds, so the writer must loop over partial
  // writes while the reader thread drains. The pattern i * 131 + (i >> 11) makes a misplaced or
  // repeated chunk show.
  std::vector<uint8_t> data(3 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
  std::vector<uint8_t> got(data.size());
  long read_result = 0;
  // The reader runs on its own thread, with -1 passed as its time-out, so both sides make progress
  // at once.
  std::thread reader([&] { read_result = read_exact(p.a.get(), got.data(), got.size(), -1); });
  long written = write_all(p.b.get(), data.data(), data.size());
  reader.join();
  EXPECT_EQ(written, static_cast<long>(data.size()));
  EXPECT_EQ(read_result, static_cast<long>(data.size()));
  EXPECT_EQ(got, data);
}

TEST(Sockets, WriteAllToAClosedPeerFailsWithoutSigpipe) {
  SocketPair p;
  p.a.reset();
  uint8_t byte = 1;
  // The test process survives to check errno, so the write to the closed peer returned EPIPE
  // rather than the default SIGPIPE action ending the process.
  EXPECT_EQ(write_all(p.b.get(), &byte, 1), kNetSystemError);
  EXPECT_EQ(errno, EPIPE);
}

TEST(Sockets, ConnectFromASourceAddressAndSeeItAsPeer) {
  int port = 0;
  UniqueFd listener(tcp_listen("127.0.0.1", 0, 8, &port));
  ASSERT_TRUE(listener.valid());
  ASSERT_GT(port, 0);
  UniqueFd client(tcp_connect("127.0.0.1", port, "127.0.0.2", 5000));
  ASSERT_TRUE(client.valid()) << std::strerror(errno);
  sockaddr_storage peer{};
  UniqueFd conn(tcp_accept(listener.get(), &peer));
  ASSERT_TRUE(conn.valid());
  sockaddr_in peer4{};
  ASSERT_EQ(peer_ipv4(conn.get(), &peer4), 0);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &peer4.sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.2");
  // rfind at position 0 is a prefix test: peer_text starts with the address, a colon and the port.
  EXPECT_EQ(peer_text(peer).rfind("127.0.0.2:", 0), 0u) << peer_text(peer);
}

TEST(Sockets, FailuresComeBackAsCodes) {
  // A port that was free a moment ago: nothing listens there now.
  int port = 0;
  {
    // The probe listener is closed at the end of this block, which leaves its port free with
    // nothing listening.
    UniqueFd probe(tcp_listen("127.0.0.1", 0, 1, &port));
    ASSERT_TRUE(probe.valid());
  }
  EXPECT_EQ(tcp_connect("127.0.0.1", port, "", 5000), kNetSystemError);
  EXPECT_EQ(errno, ECONNREFUSED);
  // Port 0, an unresolvable name and a malformed listen address all come back as kNetBadAddress.
  EXPECT_EQ(tcp_connect("127.0.0.1", 0, "", 5000), kNetBadAddress);
  EXPECT_EQ(tcp_connect("no such host.invalid", 80, "", 5000), kNetBadAddress);
  EXPECT_EQ(tcp_listen("not an address!", 0, 1, nullptr), kNetBadAddress);
  SocketPair p;
  sockaddr_in peer{};
  // A Unix-domain socket has no IPv4 peer.
  EXPECT_EQ(peer_ipv4(p.a.get(), &peer), kNetNotIpv4);
}

TEST(RefuseConnection, ReplyArrivesEvenWhenTheClientLeftUnreadBytes) {
  int port = 0;
  UniqueFd listener(tcp_listen("127.0.0.1", 0, 8, &port));
  ASSERT_TRUE(listener.valid());
  UniqueFd client(tcp_connect("127.0.0.1", port, "", 5000));
  ASSERT_TRUE(client.valid());
  sockaddr_storage peer{};
  UniqueFd conn(tcp_accept(listener.get(), &peer));
  ASSERT_TRUE(conn.valid());
  // The listener gives up after a bad magic without reading the rest of what was sent.
  std::vector<uint8_t> junk(200000, 'J');
  // The 200000 bytes keep the accepted socket's receive queue full of unread data. On TCP, closing
  // a socket with unread data sends a reset that can discard a reply still in flight, and the test
  // checks that the refusal still arrives whole.
  std::thread sender([&] {
    write_all(client.get(), junk.data(), junk.size());
    shutdown(client.get(), SHUT_WR);
  });
  uint8_t first[16];
  // Only 16 bytes are read, as a listener that stops after a bad magic would.
  ASSERT_EQ(read_exact(conn.get(), first, sizeof first, 5000), 16);
  EXPECT_EQ(refuse_connection(conn.get(), 5000), 0);
  conn.reset();
  sender.join();
  bool timed_out = false;
  // read_until_close gathers everything up to end of stream; no time-out shows the server end
  // closed, and the bytes must be exactly the refusal.
  std::vector<uint8_t> got = testing::read_until_close(client.get(), 5000, &timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(got, expected_refusal());
}

}  // namespace
}  // namespace hazeview
