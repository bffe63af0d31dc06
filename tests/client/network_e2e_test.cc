// End to end over loopback TCP: hazeview-listen starts the built server for each request
// and hazeview-get (or a raw client) fetches the stream. The stream must be the one the
// server writes to a file for the same request; failures pass through; many clients at once
// are all served and logged; the PNG decodes to the image's size and colours.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/net_test_util.h"
#include "client/protocol.h"
#include "support/test_support.h"
#include "tools/granule_writer.h"
#include "tools/png_render.h"

namespace hazeview::testing {
namespace {

// The resolver file written in SetUp matches this name with the mask MOD04*.hdf.
constexpr char kGranuleName[] = "MOD04_L2.A2005123.1635.005.hdf";
constexpr char kBand1Field[] = "Optical_Depth_Land_And_Ocean";
// Every server stream ends with a 96-byte reply record; SERVER.LOG holds one 256-byte record per
// request.
constexpr int kReplyBytes = 96;
constexpr int kLogRecordBytes = 256;
// The magic is followed by version byte 1, forming the first four bytes header_bytes expects.
const std::string kMagic = std::string("HZV") + '\x01';

// The length field is the text size, so these requests are well formed. The default initials "NET
// " and project 4321 are the values FiftyClients checks in the log.
std::vector<uint8_t> request_bytes(const std::string& text, const std::string& initials = "NET ",
                                   uint32_t project = 4321) {
  return header_bytes(kMagic, initials, project, static_cast<uint32_t>(text.size()), text);
}

// Reads the 72-byte message field at offset 12 of the last 96 bytes, stopping at a NUL and
// dropping trailing blanks. A stream too short to hold a reply gives "".
std::string reply_message(const std::vector<uint8_t>& stream) {
  if (stream.size() < kReplyBytes) return "";
  const char* m = reinterpret_cast<const char*>(&stream[stream.size() - kReplyBytes + 12]);
  std::string s(m, strnlen(m, 72));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The code is the big-endian word at offset 8 of the last 96 bytes. A stream too short to hold a
// reply yields 1, which no check expects, so such a stream fails every code assertion.
int32_t reply_code(const std::vector<uint8_t>& stream) {
  return stream.size() < kReplyBytes ? 1 : be32(stream, stream.size() - kReplyBytes + 8);
}

class NetworkE2eTest : public ::testing::Test {
 protected:
  // The site directory holds the synthetic granule and a RESOLV.SRV line that maps MODIS AEROSOL
  // to it; the listener runs the server there through --workdir.
  void SetUp() override {
    site_ = dir_.file("site");
    ASSERT_EQ(mkdir(site_.c_str(), 0755), 0);
    ASSERT_EQ(write_synthetic_granule(site_ + "/" + kGranuleName, granule_), 0);
    ASSERT_TRUE(write_file(site_ + "/RESOLV.SRV",
                           "N1=MODIS,N2=AEROSOL,MASK=" + site_ + "/MOD04*.hdf\n"));
  }

  // extra is appended after --server and --workdir. The ASSERT inside only returns from this
  // helper, which is why each caller wraps it in ASSERT_NO_FATAL_FAILURE.
  void start_listener(const std::map<std::string, std::string>& env = {},
                      std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--server", bin_path("hazeview"), "--workdir", site_};
    args.insert(args.end(), extra.begin(), extra.end());
    // On failure, the listener's standard error is printed with the assertion.
    ASSERT_TRUE(listener_.start(args, dir_.path(), env)) << read_file(listener_.stderr_path());
  }

  // The stream the server writes to a file for request, run directly in the site.
  std::vector<uint8_t> direct_stream(const std::string& request) {
    std::string out = dir_.file("direct.bin");
    RunOptions options;
    options.cwd = site_;
    options.stdout_path = out;
    options.unset = {"ORVE_LOGGING", "ORVE_THROTTLE"};
    // The server runs in the site with ORVE_LOGGING and ORVE_THROTTLE removed, so this reference
    // run does not inherit them from the test's environment.
    RunResult r = run_server({"16777343", "0", "0", "0", "0", "0"}, request, options);
    EXPECT_FALSE(r.timed_out) << request;
    return read_bytes(out);
  }

  struct GetResult {
    int status = -1;
    std::string out, err;
  };
  // Runs hazeview-get against the listener's port with a 60-second limit and captures its output
  // through files in the scratch directory.
  GetResult run_get(const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin_path("hazeview-get"),
                                  "127.0.0.1:" + std::to_string(listener_.port())};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.stdout_path = dir_.file("get.out");
    options.stderr_path = dir_.file("get.err");
    options.timeout_seconds = 60;
    RunResult r = run_program(argv, options);
    return {r.exit_status, read_file(dir_.file("get.out")), read_file(dir_.file("get.err"))};
  }

  ScopedTempDir dir_;
  std::string site_;
  SyntheticGranule granule_;
  ListenerProcess listener_;
};

TEST_F(NetworkE2eTest, ImageThroughListenerAndClientEqualsTheServersOwnStream) {
  ASSERT_NO_FATAL_FAILURE(start_listener({}, {"--bind", "127.0.0.1"}));
  const char* requests[] = {
      "MODIS AEROSOL 0 EC 35 95 X 100 100 BAND=1 SPACE=2",
      "MODIS AEROSOL 0 AU -10 -10 X 50 60 BAND=3 1 6 SPACE=1 UNIT=BRIT",
      "MODIS AEROSOL 0 AC 100 60 X 99999 99999 BAND=ALL SPACE=4 UNIT=SCAL",
      "MODIS AEROSOL 0 IU 1 1 X 7 9 BAND=2 STYPE=VISR LMAG=-2 EMAG=-3",
  };
  for (const char* request : requests) {
    std::vector<uint8_t> direct = direct_stream(request);
    // A successful stream must be larger than the 4-byte leading word plus the reply.
    ASSERT_GT(direct.size(), static_cast<size_t>(kReplyBytes + 4)) << request;
    ASSERT_EQ(reply_code(direct), 0) << request << ": " << reply_message(direct);

    // A raw client receives exactly the server's stream.
    EXPECT_EQ(exchange(listener_.port(), request_bytes(request)), direct) << request;

    // hazeview-get keeps the image from its directory onward and reports success.
    GetResult g = run_get({request, "-o", dir_.file("image.bin")});
    // The expected file holds the stream without its leading 4-byte word and without the trailing
    // 96-byte reply.
    EXPECT_EQ(g.status, 0) << request << "\n" << g.err;
    EXPECT_EQ(g.out, "return code 0\n") << request;
    EXPECT_EQ(read_bytes(dir_.file("image.bin")),
              std::vector<uint8_t>(direct.begin() + 4, direct.end() - kReplyBytes))
        << request;
  }
  // 0 means the listener exited normally with status 0 after SIGTERM within the default 30
  // seconds.
  EXPECT_EQ(listener_.stop(), 0);
}

TEST_F(NetworkE2eTest, FailureRepliesPassThrough) {
  ASSERT_NO_FATAL_FAILURE(start_listener());
  struct Case {
    const char* request;
    const char* message;
  };
  const Case cases[] = {
      {"MODIS AEROSOL 0 EC 35 95 X 100 100", "No BAND(s) specified"},
      {"MODIS AEROSOL 0 AU 5000 5000 X 10 12 BAND=1", "The portion of the image requested does not exist"},
      {"MODIS AEROSOL 0 AU 0 0 X 10 12 BAND=13", "Invalid BAND specified"},
      {"MODIS AEROSOL 0 AU 0 0 X 10 12 BAND=1 DAY=2005124", "No images satisfy selection criteria"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> direct = direct_stream(c.request);
    // A failed request yields a stream that is only the 96-byte reply, with code -30.
    ASSERT_EQ(direct.size(), static_cast<size_t>(kReplyBytes)) << c.request;
    EXPECT_EQ(reply_message(direct), c.message) << c.request;
    EXPECT_EQ(reply_code(direct), -30) << c.request;

    EXPECT_EQ(exchange(listener_.port(), request_bytes(c.request)), direct) << c.request;

    GetResult g = run_get({c.request, "-o", dir_.file("none.bin")});
    // hazeview-get exits with 1 for a failure reply and prints the code and the message on stdout.
    EXPECT_EQ(g.status, 1) << c.request;
    EXPECT_EQ(g.out, std::string("return code -30: ") + c.message + "\n") << c.request;
  }
  // A position outside the granule ends the server without any reply: a broken stream.
  GetResult g = run_get({"MODIS AEROSOL 0 EC 80 95 X 10 12 BAND=1"});
  // Exit status 3 covers a stream that ends without a reply; GetOptions expects the same status
  // for a failed connect.
  EXPECT_EQ(g.status, 3) << g.out << g.err;
  EXPECT_NE(g.err.find("broken stream"), std::string::npos) << g.err;
  EXPECT_EQ(listener_.stop(), 0);
}

TEST_F(NetworkE2eTest, FiftyClientsAtOnceAreServedAndLogged) {
  // With ORVE_LOGGING=1 in the listener's environment, each served request adds one record to
  // SERVER.LOG in the site.
  ASSERT_NO_FATAL_FAILURE(start_listener({{"ORVE_LOGGING", "1"}}));
  const std::string request = "MODIS AEROSOL 0 EC 35 95 X 60 80 BAND=1 SPACE=2";
  std::vector<uint8_t> direct = direct_stream(request);
  ASSERT_GT(direct.size(), static_cast<size_t>(kReplyBytes + 4));
  // The image part is everything before the reply, leading word included, and every client's
  // stream is compared against it.
  const std::vector<uint8_t> image(direct.begin(), direct.end() - kReplyBytes);

  constexpr int kClients = 50;
  std::vector<std::vector<uint8_t>> streams(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      streams[i] = exchange(listener_.port(), request_bytes(request), 60000, "127.0.0.2");
    });
  }
  // All threads are joined before the streams are read.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    ASSERT_EQ(streams[i].size(), direct.size()) << "client " << i;
    EXPECT_EQ(std::vector<uint8_t>(streams[i].begin(), streams[i].end() - kReplyBytes), image)
        << "client " << i;
    EXPECT_EQ(reply_code(streams[i]), 0) << "client " << i;
  }
  // Waiting until every server child has been reaped before stopping means every request has
  // finished before the log is read.
  EXPECT_TRUE(wait_no_children(listener_.pid(), 30000));
  EXPECT_EQ(listener_.stop(), 0);

  std::vector<uint8_t> log = read_bytes(site_ + "/SERVER.LOG");
  // Exactly one record per client.
  ASSERT_EQ(log.size(), static_cast<size_t>(kClients * kLogRecordBytes));
  std::set<int32_t> ports;  // word 1, as stored: each connection's own client port
  std::set<int32_t> transactions;
  // The stream's first word; each record must hold the same value at offset 160.
  const int32_t image_bytes = be32(direct, 0);
  for (int i = 0; i < kClients; ++i) {
    const size_t at = static_cast<size_t>(i) * kLogRecordBytes;
    auto bytes = [&](size_t off, size_t n) {
      return std::vector<uint8_t>(log.begin() + at + off, log.begin() + at + off + n);
    };
    EXPECT_EQ(bytes(0, 4), (std::vector<uint8_t>{127, 0, 0, 2})) << "record " << i;  // word 0
    EXPECT_EQ(bytes(8, 4), (std::vector<uint8_t>{127, 0, 0, 2})) << "record " << i;  // peer
    EXPECT_EQ(bytes(12, 4), (std::vector<uint8_t>{'N', 'E', 'T', ' '})) << "record " << i;
    // 4321 is 0x10E1, the default project from request_bytes, stored big-endian.
    EXPECT_EQ(bytes(16, 4), (std::vector<uint8_t>{0x00, 0x00, 0x10, 0xE1})) << "record " << i;
    // The request text starts at offset 40 of each record.
    std::string text(reinterpret_cast<const char*>(&log[at + 40]), request.size());
    EXPECT_EQ(text, request) << "record " << i;
    EXPECT_EQ(be32(log, at + 160), image_bytes) << "record " << i;
    EXPECT_EQ(be32(log, at + 168), 0) << "record " << i;
    ports.insert(be32(log, at + 4));
    transactions.insert(be32(log, at + 36));
  }
  // Every record belongs to a different connection.
  EXPECT_EQ(ports.size(), static_cast<size_t>(kClients));
  EXPECT_EQ(transactions.size(), static_cast<size_t>(kClients));
  // Fifty distinct values with a minimum of 1 and a maximum of 50 means the transaction numbers
  // are exactly 1 to 50.
  EXPECT_EQ(*transactions.begin(), 1);
  EXPECT_EQ(*transactions.rbegin(), kClients);
}

TEST_F(NetworkE2eTest, AddressesWithAHighLastByteReachTheLogIntact) {
  // 127.0.0.200 in network order read as a little-endian integer is negative; the server's
  // conversion of argument 1 must keep all four bytes.
  ASSERT_NO_FATAL_FAILURE(start_listener({{"ORVE_LOGGING", "1"}}));
  const std::string request = "MODIS AEROSOL 0 AU 0 0 X 10 12 BAND=1";
  // Project 0x80000001 has its top bit set; the log must keep the same four bytes.
  std::vector<uint8_t> stream =
      exchange(listener_.port(), request_bytes(request, "ZZ  ", 0x80000001u), 30000,
               "127.0.0.200");
  EXPECT_EQ(reply_code(stream), 0) << reply_message(stream);
  EXPECT_EQ(listener_.stop(), 0);
  std::vector<uint8_t> log = read_bytes(site_ + "/SERVER.LOG");
  // One request gives exactly one record.
  ASSERT_EQ(log.size(), static_cast<size_t>(kLogRecordBytes));
  EXPECT_EQ(std::vector<uint8_t>(log.begin(), log.begin() + 4),
            (std::vector<uint8_t>{127, 0, 0, 200}));
  EXPECT_EQ(std::vector<uint8_t>(log.begin() + 8, log.begin() + 12),
            (std::vector<uint8_t>{127, 0, 0, 200}));
  EXPECT_EQ(std::vector<uint8_t>(log.begin() + 16, log.begin() + 20),
            (std::vector<uint8_t>{0x80, 0x00, 0x00, 0x01}));
}

TEST_F(NetworkE2eTest, PngHasTheImagesSizeAndColoursEachSample) {
  ASSERT_NO_FATAL_FAILURE(start_listener());
  // Area placement: the image starts 20 rows above and 12 columns left of the granule.
  const int read_line = -20, read_element = -12, lines = 60, elements = 40;
  const std::string request = "MODIS AEROSOL 0 AU " + std::to_string(read_line) + " " +
                              std::to_string(read_element) + " X " + std::to_string(lines) +
                              " " + std::to_string(elements) + " BAND=1 SPACE=2";
  std::string png = dir_.file("band1.png");
  GetResult g = run_get({request, "--png", png, "--info"});
  ASSERT_EQ(g.status, 0) << g.out << g.err;
  EXPECT_NE(g.out.find("60 lines x 40 elements"), std::string::npos) << g.out;
  EXPECT_NE(g.out.find("corners      upper left   outside the granule"), std::string::npos)
      << g.out;

  // The lower-right sample (row 39, column 27) lies inside: its location is the granule's.
  char corner[128];
  std::snprintf(corner, sizeof corner, "lower right  latitude %9.4f  longitude %9.4f",
                synthetic_latitude(granule_, read_line + lines - 1, read_element + elements - 1),
                synthetic_longitude(granule_, read_line + lines - 1, read_element + elements - 1));
  EXPECT_NE(g.out.find(corner), std::string::npos) << corner << "\n" << g.out;

  // The decoded PNG must have one pixel column per element and one row per line.
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(read_png_rgb(png, &w, &h, &rgb));
  ASSERT_EQ(w, elements);
  ASSERT_EQ(h, lines);
  // The layout reproduces the colour ramp for raw two-byte band 1 values, running from 0 to 1500.
  ImageLayout layout;  // only for the ramp of RAW two-byte band 1 values
  layout.unit = ImageUnit::kRaw;
  layout.bytes_per_value = 2;
  layout.bands = {1};
  layout.lower = {0};
  layout.upper = {1500};
  int black = 0, grey = 0, coloured = 0;
  for (int y = 0; y < lines; ++y) {
    for (int x = 0; x < elements; ++x) {
      const int r = read_line + y, c = read_element + x;
      std::vector<uint8_t> expected(3);
      // Samples outside the granule must be black, and stored -9999 must be kMissingGrey; every
      // other sample is coloured from the ramp.
      if (r < 0 || c < 0 || r >= granule_.lines || c >= granule_.elements) {
        expected = {0, 0, 0};
        ++black;
      } else if (short stored = synthetic_value(granule_, kBand1Field, 0, r, c);
                 stored == -9999) {
        expected = {kMissingGrey, kMissingGrey, kMissingGrey};
        ++grey;
      } else {
        // The stored value is scaled by 0.001 in float precision and multiplied back by 1000 with
        // truncation, so the expected raw value follows that float rounding instead of simply
        // equalling stored.
        float v = static_cast<float>(static_cast<double>(stored) * static_cast<double>(0.001f));
        int32_t raw = static_cast<int32_t>(std::trunc(static_cast<double>(v) * 1000.0));
        ramp_colour(ramp_position(layout, 0, raw), expected.data());
        ++coloured;
      }
      // Pixels are packed 3 bytes each with no row padding, as read_png_rgb reads with a stride of
      // 0.
      const size_t at = (static_cast<size_t>(y) * w + x) * 3;
      ASSERT_EQ(std::vector<uint8_t>(rgb.begin() + at, rgb.begin() + at + 3), expected)
          << "pixel " << y << "," << x;
    }
  }
  // The window shows all three kinds of sample.
  EXPECT_GT(black, 0);
  EXPECT_GT(grey, 0);
  EXPECT_GT(coloured, 0);
  EXPECT_EQ(listener_.stop(), 0);
}

TEST(GetOptions, UsageMistakesAndUnreachableListenersAreReported) {
  ScopedTempDir dir;
  // A port that was free a moment ago: nothing listens there now.
  int free_port = 0;
  {
    // Listening on port 0 yields a free port, and the probe closes at the end of the block,
    // leaving nothing listening there.
    UniqueFd probe(tcp_listen("127.0.0.1", 0, 1, &free_port));
    ASSERT_TRUE(probe.valid());
  }
  const std::string closed = "127.0.0.1:" + std::to_string(free_port);
  const std::string ok_request = "MODIS AEROSOL 0 AU 0 0 X 10 12 BAND=1";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: hazeview-get"},
      {{closed}, 2, "expected HOST[:PORT] and REQUEST"},
      {{"127.0.0.1:99999", ok_request}, 2, "bad host or port"},
      {{closed, ok_request, "-p", "-1"}, 2, "bad project number"},
      {{closed, ok_request, "--band", "0"}, 2, "bad band number"},
      {{closed, ok_request, "-u", "A\tB"}, 2, "initials must be printable"},
      {{closed, "MODIS\nAEROSOL"}, 2, "non-printable request text"},
      {{closed, std::string(4097, 'x')}, 2, "bad request length"},
      {{closed, ok_request, "--bogus"}, 2, "unknown option --bogus"},
      {{closed, ok_request}, 3, "cannot connect"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{bin_path("hazeview-get")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.stdout_path = dir.file("out");
    options.stderr_path = dir.file("err");
    options.timeout_seconds = 30;
    RunResult r = run_program(argv, options);
    // stdout and stderr are joined, so the expected text may appear in either one.
    std::string text = read_file(dir.file("out")) + read_file(dir.file("err"));
    // Cases are labelled by their last argument, cut to 40 characters so the 4097-character
    // request does not flood the output.
    EXPECT_EQ(r.exit_status, c.status) << c.args.back().substr(0, 40);
    EXPECT_NE(text.find(c.text), std::string::npos) << c.args.back().substr(0, 40) << ": " << text;
  }
}

}  // namespace
}  // namespace hazeview::testing
