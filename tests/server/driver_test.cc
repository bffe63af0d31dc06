// The server driver: the record words intake stores, and whole requests served by the built
// hazeview (failure replies, exit statuses, odd command lines, the log record, the trace).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/record.h"
#include "server/driver_internal.h"
#include "stages_site.h"

namespace hazeview {
namespace {

using testing::Served;
using testing::StagesSite;

// Each request served with ORVE_LOGGING set adds one record of this many bytes to SERVER.LOG.
constexpr size_t kLogRecordBytes = 256;

// Little-endian 32-bit word at byte offset off (a log word kept as stored).
int32_t le32(const std::vector<uint8_t>& b, size_t off) {
  // Bytes are widened to uint32_t before shifting, so the result does not depend on host byte
  // order and the shift into the top byte stays unsigned.
  return static_cast<int32_t>(uint32_t{b[off]} | (uint32_t{b[off + 1]} << 8) |
                              (uint32_t{b[off + 2]} << 16) | (uint32_t{b[off + 3]} << 24));
}

// Expects each line in trace, each after the one before.
void expect_lines_in_order(const std::string& trace, const std::vector<std::string>& lines,
                           const std::string& context) {
  // from moves past each match, so the lines must appear in the given order, and a line listed
  // twice must occur twice.
  size_t from = 0;
  for (const std::string& line : lines) {
    const size_t at = trace.find(line, from);
    ASSERT_NE(at, std::string::npos) << context << "\nmissing: " << line << "\nin:\n" << trace;
    from = at + line.size();
  }
}

std::string field_text(TransactionRecord* r, int word, size_t bytes) {
  // Reads bytes characters from the word's storage onward, which may run on through the following
  // words of the record.
  return std::string(record_bytes(r, word), bytes);
}

// The integer conversion rounds reals (2.5 to 3, 1e3 to 1000), reads a $ prefix as hex ($1F gives
// 31) and gives 0 for trailing text such as 12abc; the leading-decimal one keeps the digits before
// the first other character, so 12abc gives 12 and 2.5 gives 2.
TEST(IntakeWords, IntegerAndLeadingDecimalConversions) {
  struct Case {
    const char* text;
    int32_t integer;  // token_to_int: reals rounded, 0 when it does not convert
    int32_t leading;  // leading decimal digits
  } cases[] = {
      {"42", 42, 42},   {" 7", 7, 7},      {"-5", -5, -5},      {"12abc", 0, 12},
      {"2.5", 3, 2},    {"1e3", 1000, 1},  {"$1F", 31, 0},      {"abc", 0, 0},
      {"", 0, 0},       {"+9", 9, 9},      {"2147483648", 0, -2147483648LL},
  };
  for (const Case& c : cases) {
    // The same token fills all six identity numbers, with the request as argv[7], so one case
    // checks every word's conversion.
    char* argv[] = {const_cast<char*>("hazeview"), const_cast<char*>(c.text),
                    const_cast<char*>(c.text),     const_cast<char*>(c.text),
                    const_cast<char*>(c.text),     const_cast<char*>(c.text),
                    const_cast<char*>(c.text),     const_cast<char*>("REQUEST"),
                    nullptr};
    TransactionRecord r;
    // Preset so the test shows that intake clears the image byte count.
    r.words[kWordImageBytes] = 77;
    store_identity_words(argv, &r);
    // kWordClientAddress, kWordInitials and kWordArg5 take the integer conversion; kWordArg2,
    // kWordProject and kWordArg6 take the leading-decimal one.
    EXPECT_EQ(r.words[kWordClientAddress], c.integer) << c.text;
    EXPECT_EQ(r.words[kWordInitials], c.integer) << c.text;
    EXPECT_EQ(r.words[kWordArg5], c.integer) << c.text;
    EXPECT_EQ(r.words[kWordArg2], c.leading) << c.text;
    EXPECT_EQ(r.words[kWordProject], c.leading) << c.text;
    EXPECT_EQ(r.words[kWordArg6], c.leading) << c.text;
    EXPECT_EQ(r.words[kWordImageBytes], 0) << c.text;
    // Restoring stores kWordInitials and kWordArg5 again with the leading-decimal conversion and
    // leaves the client address as intake set it.
    restore_identity_words(argv, &r);
    EXPECT_EQ(r.words[kWordInitials], c.leading) << c.text;
    EXPECT_EQ(r.words[kWordArg5], c.leading) << c.text;
    EXPECT_EQ(r.words[kWordClientAddress], c.integer) << c.text;
  }
}

TEST(IntakeWords, RequestTextCopies) {
  // The lengths 0, 13, 120 and 130 fall on both sides of the field width; kept is how many
  // characters fit.
  const std::string text120(120, 'q');
  const std::string text130 = std::string(120, 'r') + "0123456789";
  for (const std::string& text : {std::string(), std::string("MODIS AEROSOL"), text120, text130}) {
    const size_t kept = std::min<size_t>(text.size(), kRequestTextBytes);
    TransactionRecord r;
    // The blank-filled copy pads with spaces and also blanks the message field.
    store_request_text_blank_filled(text, &r);
    EXPECT_EQ(field_text(&r, kWordRequestText, kRequestTextBytes),
              text.substr(0, kept) + std::string(kRequestTextBytes - kept, ' '))
        << text.size();
    EXPECT_EQ(field_text(&r, kWordMessage, kMessageBytes), std::string(kMessageBytes, ' '));
    EXPECT_EQ(r.words[kWordImageBytes], 0) << "the field ends before word 40";

    // The bounded copy pads the same field with NULs instead.
    store_request_text_bounded(text, &r);
    EXPECT_EQ(field_text(&r, kWordRequestText, kRequestTextBytes),
              text.substr(0, kept) + std::string(kRequestTextBytes - kept, '\0'))
        << text.size();
  }
}

// A site with two granules and dataset entries for each way a file list can end.
class ServedRequest : public ::testing::Test {
 protected:
  // The entries give a mask matching both granules, a directory that does not exist, a bare
  // pattern with no directory, and RT=AUTO for date templates.
  void SetUp() override {
    site_.add_granule("g/MOD04_L2.A2005101.1200.005.hdf");
    site_.add_granule("g/MOD04_L2.A2005102.1200.005.hdf");
    const std::string d = site_.path();
    site_.set_resolv("N1=MODIS,N2=AEROSOL,MASK=" + d + "/g/MOD04*.hdf\n" +
                     "N1=MODIS,N2=NOWHERE,MASK=" + d + "/none/MOD04*.hdf\n" +
                     "N1=MODIS,N2=BARE,MASK=NOPE*.hdf\n" +
                     "N1=MODIS,N2=AUTO,MASK=" + d + "/g/MOD04*.hdf,RT=AUTO\n");
  }
  StagesSite site_;
};

// Each failure still yields a full-size, well-formed reply with exit status 0: -1001 for the
// unparsable request and -30 for the others.
TEST_F(ServedRequest, FailureReplies) {
  struct Case {
    const char* request;
    int32_t code;
    const char* message;
  } cases[] = {
      {"MODIS AEROSOL 'unterminated BAND=1", -1001, "Unable to parse client request"},
      // No entry (or no group at all): the empty mask finds no files.
      {"MODIS NOPE 0 AU 0 0 X 4 4 BAND=1", -30, "No files found matching file mask"},
      {"BAND=1", -30, "No files found matching file mask"},
      {"MODIS NOWHERE 0 AU 0 0 X 4 4 BAND=1", -30, "Failed to generate file mask list"},
      {"MODIS BARE 0 AU 0 0 X 4 4 BAND=1", -30, "No files found matching file mask"},
      {"MODIS AEROSOL 0 AU 0 0 X 4 4", -30, "No BAND(s) specified"},
      {"MODIS AEROSOL 0 AU 5000 0 X 4 4 BAND=1", -30,
       "The portion of the image requested does not exist"},
  };
  for (const Case& c : cases) {
    const Served s = site_.serve(c.request);
    EXPECT_EQ(s.run.exit_status, 0) << c.request;
    EXPECT_EQ(s.bytes.size(), testing::kReplyBytes) << c.request;
    ASSERT_NO_FATAL_FAILURE(testing::expect_well_formed_reply(s, c.request));
    EXPECT_EQ(s.return_code(), c.code) << c.request;
    EXPECT_EQ(s.message(), c.message) << c.request;
  }
}

TEST_F(ServedRequest, DatasetTableNotFound) {
  // With VXPATH naming no directory the table cannot be located, and the reply matches the one for
  // a mask that finds no files.
  site_.set_vxpath(site_.file("no-such-directory"));
  const Served s = site_.serve("MODIS AEROSOL 0 AU 0 0 X 4 4 BAND=1");
  EXPECT_EQ(s.run.exit_status, 0);
  ASSERT_NO_FATAL_FAILURE(testing::expect_well_formed_reply(s, "no RESOLV.SRV"));
  EXPECT_EQ(s.message(), "No files found matching file mask");
}

// A band of 99 still gets a reply; an upper-left earth position at latitude 0, longitude 0 lies
// outside the granule and ends with status 255 and no bytes, while a centred position at 39, 99
// lies inside.
TEST_F(ServedRequest, ExitStatuses) {
  struct Case {
    const char* request;
    int exit_status;
    bool reply;
  } cases[] = {
      {"MODIS AEROSOL 0 AU 0 0 X 4 4 BAND=1", 0, true},
      {"MODIS AEROSOL 0 AU 0 0 X 4 4 BAND=99", 0, true},
      // An earth position outside the granule ends the process without a reply.
      {"MODIS AEROSOL 0 EU 0 0 X 4 4 BAND=1", 255, false},
      {"MODIS AEROSOL 0 EC 39 99 X 4 4 BAND=1", 0, true},
  };
  for (const Case& c : cases) {
    const Served s = site_.serve(c.request);
    // Status 255 comes from an exit, not from a signal.
    EXPECT_EQ(s.run.signal, 0) << c.request;
    EXPECT_EQ(s.run.exit_status, c.exit_status) << c.request;
    if (c.reply) {
      EXPECT_NO_FATAL_FAILURE(testing::expect_well_formed_reply(s, c.request));
    } else {
      EXPECT_TRUE(s.bytes.empty()) << c.request;
    }
  }
}

// Both the bare program and the program given six numbers but no request are refused with status
// 2.
TEST_F(ServedRequest, ShortCommandLineIsAUsageError) {
  const std::string out = site_.file("usage.out");
  const std::string err = site_.file("usage.err");
  const std::vector<std::vector<std::string>> command_lines = {
      {testing::bin_path("hazeview")},
      {testing::bin_path("hazeview"), "1", "2", "3", "4", "5", "6"},
  };
  for (const auto& argv : command_lines) {
    testing::RunOptions options;
    options.cwd = site_.path();
    options.stdout_path = out;
    options.stderr_path = err;
    const testing::RunResult run = testing::run_program(argv, options);
    EXPECT_EQ(run.exit_status, 2) << argv.size();
    EXPECT_EQ(testing::read_file(out), "") << argv.size();
    // rfind from position 0 is a prefix test: stderr must begin with "usage: ".
    EXPECT_EQ(testing::read_file(err).rfind("usage: ", 0), 0u) << testing::read_file(err);
  }
}

// The 100000-character request is the served text, 4 characters of C=', 100000 less the text's
// length less 5 c's, and the closing quote, which totals exactly 100000.
TEST_F(ServedRequest, OddCommandLinesStillGetAReply) {
  const std::string served = "MODIS AEROSOL 0 AU 0 0 X 4 4 BAND=1";
  struct Case {
    const char* label;
    std::vector<std::string> numbers;
    std::string request;
    int32_t code;
  } cases[] = {
      {"non-numeric identity numbers", {"abc", "", "-", "1e99", "$zz", "12abc"}, served, 0},
      {"long request", {"1", "2", "3", "4", "5", "6"},
       served + " C='" + std::string(200, 'c') + "'", 0},
      {"100000 characters", {"1", "2", "3", "4", "5", "6"},
       served + " C='" + std::string(100000 - served.size() - 5, 'c') + "'", 0},
      {"100000 characters of one word", {"1", "2", "3", "4", "5", "6"},
       std::string(100000, 'w'), -30},
      {"blank request", {"1", "2", "3", "4", "5", "6"}, "   ", -30},
  };
  for (const Case& c : cases) {
    // Unconvertible identity numbers, very long requests and a blank request must all end with
    // exit 0 and a well-formed reply.
    const Served s = site_.serve(c.request, c.numbers);
    EXPECT_EQ(s.run.signal, 0) << c.label;
    EXPECT_EQ(s.run.exit_status, 0) << c.label;
    ASSERT_NO_FATAL_FAILURE(testing::expect_well_formed_reply(s, c.label));
    EXPECT_EQ(s.return_code(), c.code) << c.label << ": " << s.message();
  }
}

// ORVE_LOGGING is present with an empty value, and each served request appends a record to
// SERVER.LOG in the site directory.
TEST_F(ServedRequest, LogRecordCarriesTheDriversCopies) {
  const std::string long_request =
      "MODIS AEROSOL 0 AU 0 0 X 4 4 BAND=1 C='" + std::string(150, 'k') + "'";
  struct Case {
    std::string request;
    std::vector<std::string> numbers;
    int32_t initials;  // word 3 and word 8 after the driver's leading-decimal re-store
    int32_t word8;
  } cases[] = {
      {long_request, {"1", "3x", "12abc", "4", "7.5", "6"}, 12, 7},
      {"MODIS AEROSOL 0 AU 0 0 X 4 4 BAND=1", {"1", "2", "3", "4", "5", "6"}, 3, 5},
  };
  // Records build up across cases, so the log must hold one per request served so far; in the
  // first case 12abc gives initials 12 and 7.5 gives word 8 the value 7 by leading decimal digits.
  size_t records = 0;
  for (const Case& c : cases) {
    const Served s =
        site_.serve(c.request, c.numbers, {{"ORVE_LOGGING", ""}});
    ASSERT_NO_FATAL_FAILURE(testing::expect_well_formed_reply(s, c.request));
    EXPECT_EQ(s.return_code(), 0) << c.request;
    const std::vector<uint8_t> log = testing::read_bytes(site_.file("SERVER.LOG"));
    ++records;
    ASSERT_EQ(log.size(), records * kLogRecordBytes) << c.request;
    const size_t at = (records - 1) * kLogRecordBytes;
    EXPECT_EQ(le32(log, at + 4 * kWordInitials), c.initials) << c.request;
    EXPECT_EQ(le32(log, at + 4 * kWordArg5), c.word8) << c.request;
    const size_t kept = std::min<size_t>(c.request.size(), kRequestTextBytes);
    // The logged request text is the bounded copy, NUL-padded; the 150 k's make the first request
    // longer than the field.
    const std::string text(log.begin() + at + 4 * kWordRequestText,
                           log.begin() + at + 4 * kWordRequestText + kRequestTextBytes);
    EXPECT_EQ(text, c.request.substr(0, kept) + std::string(kRequestTextBytes - kept, '\0'))
        << c.request;
  }
}

// The request line comes before the level line, which opens with two newlines; the AUTO entry,
// given no DAY, adds the no-time line before the dataset group.
TEST_F(ServedRequest, TraceLinesOfTheDriver) {
  struct Case {
    std::string request;
    std::vector<std::string> lines;  // in this order in the trace file
  } cases[] = {
      {"MODIS AEROSOL 0 EC 39 99 X 4 4 BAND=1 TRACE=1",
       {"HAZEVIEW: |MODIS AEROSOL 0 EC 39 99 X 4 4 BAND=1 TRACE=1|\r\n",
        "\n\nHAZEVIEW   HAZEVIEW V1.0 Trace level = 1\r\n",
        "HAZEVIEW   Dataset Group = MODIS\r\n",
        "HAZEVIEW   File Mask = " + site_.path() + "/g/MOD04*.hdf\r\n",
        "HAZEVIEW   Number of Matching Files = 2\r\n",
        "HAZEVIEW   Center Earth COORD: Lat=39.000000 Lon=-99.000000\r\n"}},
      {"MODIS AUTO 0 AU 0 0 X 4 4 BAND=1 TRACE=2",
       {"HAZEVIEW   HAZEVIEW V1.0 Trace level = 2\r\n",
        "return -- there is no non-default time entered!\r\n",
        "HAZEVIEW   Dataset Group = MODIS\r\n"}},
  };
  for (const Case& c : cases) {
    // The trace file is appended to, so it is removed first to keep the previous case's lines from
    // matching.
    std::remove(site_.file("trce").c_str());
    const Served s = site_.serve(c.request);
    EXPECT_EQ(s.return_code(), 0) << c.request << ": " << s.message();
    expect_lines_in_order(testing::read_file(site_.file("trce")), c.lines, c.request);
  }
}

TEST_F(ServedRequest, AdmissionRunsBeforeAndAfterTheInitialsAreStoredAgain) {
  // 1094861636 is 0x41424344, the initials "DCBA" in the word's bytes. Intake's integer
  // conversion refuses the trailing letters (0); the driver's leading-decimal one keeps it.
  const Served s = site_.serve("MODIS AEROSOL 0 AU 0 0 X 4 4 BAND=1 TRACE=1",
                               {"1", "2", "1094861636xyz", "0", "5", "6"},
                               {{"ORVE_LOGGING", ""}});
  EXPECT_EQ(s.return_code(), 0) << s.message();
  // Empty initials in the first admission line and DCBA in the second show the admission check
  // runs before the level line and again after the initials are stored again, ahead of the dataset
  // group line.
  expect_lines_in_order(testing::read_file(site_.file("trce")),
                        {"FILE SERVER.USR:  (-1)\r\n", "HAZEVIEW   HAZEVIEW V1.0 Trace level = 1",
                         "FILE SERVER.USR: DCBA (-1)\r\n", "HAZEVIEW   Dataset Group = MODIS"},
                        "two admissions");
}

// TRACE=0 behaves like no TRACE word: the trce contents read afterwards are empty.
TEST_F(ServedRequest, NoTraceFileWithoutTrace) {
  for (const char* request : {"MODIS AEROSOL 0 AU 0 0 X 4 4 BAND=1",
                              "MODIS AEROSOL 0 AU 0 0 X 4 4 BAND=1 TRACE=0"}) {
    const Served s = site_.serve(request);
    EXPECT_EQ(s.return_code(), 0) << request;
    EXPECT_EQ(testing::read_file(site_.file("trce")), "") << request;
  }
}

}  // namespace
}  // namespace hazeview
