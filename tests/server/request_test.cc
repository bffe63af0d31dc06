// Image request keywords: the ImageRequest that read_image_request makes of a parsed
// request, and every keyword failure as the client sees it from the built server.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "arg/args.h"
#include "arg/argparse.h"
#include "arg/clock.h"
#include "runtime/trace.h"
#include "server/stages.h"
#include "stages_site.h"

namespace hazeview {
namespace {

using testing::Served;
using testing::StagesSite;

// The tests' clock: 2005-05-10 12:00:00 UTC, day 130 of 2005.
constexpr int kToday = 2005130;
// Pins "today" for the parser: tm_mon 4 is May (months count from 0) and timegm reads the fields
// as UTC. Jan 31 + Feb 28 + Mar 31 + Apr 30 = 120 days, plus 10 gives day 130, which is kToday.
std::time_t fixed_clock() {
  std::tm t{};
  t.tm_year = 2005 - 1900;
  t.tm_mon = 4;
  t.tm_mday = 10;
  t.tm_hour = 12;
  return timegm(&t);
}

// Each test starts from reset argument and trace state, with the clock fixed, so an open-ended DAY
// range always ends at kToday.
class ReadImageRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    arg_reset_for_test();
    trace_reset_for_test();
    // Without the fixed clock, the default last day and the "/" day in DayAndTimeRanges would
    // follow the real date.
    set_clock_for_test(fixed_clock());
  }
  void TearDown() override {
    set_clock_for_test(-1);
    arg_reset_for_test();
  }
  // Parses text as the current command and reads it for a list of nfiles files.
  int read(const std::string& text, int nfiles, ImageRequest* request, const char** message) {
    // The reset comes first so that tests reading several commands in one loop start every command
    // clean. arg_parse must give a positive handle, and arg_select must make that handle the
    // command that read_image_request reads.
    arg_reset_for_test();
    const int handle = arg_parse(text.c_str());
    EXPECT_GT(handle, 0) << text;
    EXPECT_EQ(arg_select(handle), 0) << text;
    // nfiles is the number of files that the dataset position is resolved against.
    return read_image_request(nfiles, request, message);
  }
  // Reads text that must be valid.
  ImageRequest valid(const std::string& text, int nfiles = 5) {
    // EXPECT rather than ASSERT lets a failure still return r, so the caller's checks report the
    // values that were actually read. The message, if any was set, is printed with the failing
    // text.
    ImageRequest r;
    const char* message = nullptr;
    EXPECT_EQ(read(text, nfiles, &r, &message), 0) << text << ": " << (message ? message : "");
    return r;
  }
};

// With no DAY or TIME, a position picks one file. Absent, "X" or 0 gives the last file; -k gives
// nfiles - k (for 5 files, -1 gives 4 and -4 gives 1); a positive n gives n. With a DAY or TIME
// from the request, 0 or a negative position opens the scan to files 1..nfiles, while a positive
// one still names a single file.
TEST_F(ReadImageRequest, ScanRangeFromPositionDayAndTime) {
  struct Case {
    const char* text;
    int nfiles;
    int first, last;
  } cases[] = {
      {"MODIS AEROSOL", 5, 5, 5},  // no position: the last file only
      {"MODIS AEROSOL X", 5, 5, 5},
      {"MODIS AEROSOL 0", 5, 5, 5},
      {"MODIS AEROSOL -1", 5, 4, 4},
      {"MODIS AEROSOL -4", 5, 1, 1},
      {"MODIS AEROSOL 3", 5, 3, 3},
      {"MODIS AEROSOL 5", 5, 5, 5},
      {"MODIS AEROSOL 0", 1, 1, 1},
      {"MODIS AEROSOL 0 DAY=2005120", 5, 1, 5},
      {"MODIS AEROSOL -2 DAY=2005120", 5, 1, 5},
      {"MODIS AEROSOL 3 DAY=2005120", 5, 3, 3},
      {"MODIS AEROSOL 0 TIME=12:00", 5, 1, 5},
      {"MODIS AEROSOL -1 TIM=12:00", 5, 1, 5},
      {"MODIS AEROSOL 2 TIME=12:00", 5, 2, 2},
      // A DAY or TIME whose first value is the placeholder did not come from the request.
      {"MODIS AEROSOL 0 TIME=X 13:00", 5, 5, 5},
      {"MODIS AEROSOL 0 DAY=X", 5, 5, 5},
  };
  for (const Case& c : cases) {
    // BAND=1 is added because a request without bands fails with "No BAND(s) specified".
    const ImageRequest r = valid(std::string(c.text) + " BAND=1", c.nfiles);
    EXPECT_EQ(r.first_position, c.first) << c.text;
    EXPECT_EQ(r.last_position, c.last) << c.text;
  }
}

// The default range runs from day 1972001 to today and from 0 to 235959. A "/" as the second day
// means today, and "DAY=/" puts today at both ends. TIME=12.5 is read as decimal hours: 0.5 h = 30
// min, giving 123000.
TEST_F(ReadImageRequest, DayAndTimeRanges) {
  struct Case {
    const char* keywords;
    int first_day, last_day, first_time, last_time;
  } cases[] = {
      {"", 1972001, kToday, 0, 235959},
      {"DAY=2005120", 2005120, 2005120, 0, 235959},
      {"DAY=2005120 2005125", 2005120, 2005125, 0, 235959},
      {"DAY=1972001 /", 1972001, kToday, 0, 235959},
      {"DAY=/", kToday, kToday, 0, 235959},
      {"TIME=12:00", 1972001, kToday, 120000, 235959},
      {"TIME=12:00 13:00:30", 1972001, kToday, 120000, 130030},
      {"TIME=12:00 10:00", 1972001, kToday, 120000, 100000},  // accepted; matches nothing
      {"TIME=12.5", 1972001, kToday, 123000, 235959},
      {"DAY=2005120 2005121 TIME=12:00 13:00", 2005120, 2005121, 120000, 130000},
  };
  for (const Case& c : cases) {
    // The position is 0 so that DAY and TIME widen the scan, and BAND=1 keeps the request valid.
    const std::string text = std::string("MODIS AEROSOL 0 BAND=1 ") + c.keywords;
    const ImageRequest r = valid(text);
    EXPECT_EQ(r.first_day, c.first_day) << text;
    EXPECT_EQ(r.last_day, c.last_day) << text;
    EXPECT_EQ(r.first_time, c.first_time) << text;
    EXPECT_EQ(r.last_time, c.last_time) << text;
  }
}

TEST_F(ReadImageRequest, PlacementByCoordinateType) {
  struct Case {
    const char* positions;
    const char* type;
    double latitude, longitude;
    int line, element;
  } cases[] = {
      {"", "AU", 0.0, 0.0, 0, 0},
      {"AC", "AC", 0.0, 0.0, 0, 0},
      {"AU 12 -7", "AU", 0.0, 0.0, 12, -7},
      {"IU", "IU", 0.0, 0.0, 1, 1},
      {"IC 100 200", "IC", 0.0, 0.0, 100, 200},
      // Longitudes arrive west-positive and are kept east-positive.
      {"EC 45 90", "EC", 45.0, -90.0, 0, 0},
      {"EU 45:30 -10.5", "EU", 45.5, 10.5, 0, 0},
      {"EU -90 180", "EU", -90.0, -180.0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("MODIS AEROSOL 0 ") + c.positions + " BAND=1";
    const ImageRequest r = valid(text);
    EXPECT_STREQ(r.coord_type, c.type) << text;
    EXPECT_DOUBLE_EQ(r.latitude, c.latitude) << text;
    EXPECT_DOUBLE_EQ(r.longitude, c.longitude) << text;
    EXPECT_EQ(r.line, c.line) << text;
    EXPECT_EQ(r.element, c.element) << text;
  }
}

// The default size is 480 lines by 640 elements, and "X" skips the place of the magnification
// before the size. A negative MAG -n becomes a step of n, while 0 and -1 both give step 1. The
// abbreviations LMA and EMA are accepted for the keywords.
TEST_F(ReadImageRequest, StepsAndSize) {
  struct Case {
    const char* text;
    int line_step, element_step, lines, elements;
  } cases[] = {
      {"MODIS AEROSOL 0 BAND=1", 1, 1, 480, 640},
      {"MODIS AEROSOL 0 AU 0 0 X 10 99999 BAND=1", 1, 1, 10, 99999},
      {"MODIS AEROSOL 0 AU 0 0 X 1 1 BAND=1 LMAG=-3 EMAG=0", 3, 1, 1, 1},
      {"MODIS AEROSOL 0 BAND=1 LMA=-50 EMAG=-1", 50, 1, 480, 640},
      {"MODIS AEROSOL 0 BAND=1 LMAG=0 EMA=-4", 1, 4, 480, 640},
  };
  for (const Case& c : cases) {
    const ImageRequest r = valid(c.text);
    EXPECT_EQ(r.line_step, c.line_step) << c.text;
    EXPECT_EQ(r.element_step, c.element_step) << c.text;
    EXPECT_EQ(r.line_count, c.lines) << c.text;
    EXPECT_EQ(r.element_count, c.elements) << c.text;
  }
}

// Any value starting with "ALL" (ALLX too) selects all twelve bands, in order. An explicit list
// keeps its order and its duplicates.
TEST_F(ReadImageRequest, BandList) {
  struct Case {
    const char* band;
    std::vector<int> bands;
  } cases[] = {
      {"BAND=ALL", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"BAND=ALLX", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"BAND=1", {1}},
      {"BAND=1 1", {1, 1}},
      {"BAN=12 3 7", {12, 3, 7}},
      {"BAND=1 2 3 4 5 6 7 8 9 10 11 12", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("MODIS AEROSOL 0 ") + c.band;
    const ImageRequest r = valid(text);
    ASSERT_EQ(r.band_count, static_cast<int>(c.bands.size())) << text;
    for (size_t i = 0; i < c.bands.size(); ++i) EXPECT_EQ(r.bands[i], c.bands[i]) << text << " " << i;
  }
}

// Calibration and source strings are four characters, padded with blanks ("RAW ", "    "). SPACE=0
// picks a width per unit: 2 bytes for RAW and for SCALED, 1 for BRIT. UNIT=SCALED is served as
// BRIT with scale factor 1000. STYPE=VISR makes MOD4 the base type, defaults the unit to BRIT,
// zeroes the calibration words and offset, and moves the aux offset from 1280 to 768.
TEST_F(ReadImageRequest, SourceTypeUnitAndSpace) {
  struct Case {
    const char* keywords;
    const char* source, *base, *calibration;
    int scale, unit, bytes, cal_words, cal_offset, aux_offset;
  } cases[] = {
      {"", "MOD4", "    ", "RAW ", 1, kUnitRaw, 1, 128, 768, 1280},
      {"SPACE=0", "MOD4", "    ", "RAW ", 1, kUnitRaw, 2, 128, 768, 1280},
      {"SPACE=0 UNIT=BRIT", "MOD4", "    ", "BRIT", 1, kUnitBrit, 1, 128, 768, 1280},
      {"SPACE=0 UNIT=SCALED", "MOD4", "    ", "BRIT", 1000, kUnitScal, 2, 128, 768, 1280},
      {"SPACE=4 UNIT=RAWX", "MOD4", "    ", "RAW ", 1, kUnitRaw, 4, 128, 768, 1280},
      {"SPA=2 UNI=BRIT", "MOD4", "    ", "BRIT", 1, kUnitBrit, 2, 128, 768, 1280},
      {"STYPE=VISR", "VISR", "MOD4", "BRIT", 1, kUnitBrit, 1, 0, 0, 768},
      {"STY=VISRX UNIT=RAW SPACE=0", "VISR", "MOD4", "RAW ", 1, kUnitRaw, 2, 0, 0, 768},
      {"STYPE=VISR UNIT=SCAL", "VISR", "MOD4", "BRIT", 1000, kUnitScal, 1, 0, 0, 768},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("MODIS AEROSOL 0 BAND=3 ") + c.keywords;
    const ImageRequest r = valid(text);
    EXPECT_STREQ(r.source_type, c.source) << text;
    EXPECT_STREQ(r.base_source_type, c.base) << text;
    EXPECT_STREQ(r.calibration_type, c.calibration) << text;
    EXPECT_EQ(r.scale_factor, c.scale) << text;
    EXPECT_EQ(r.output_unit, c.unit) << text;
    EXPECT_EQ(r.bytes_per_value, c.bytes) << text;
    EXPECT_EQ(r.calibration_words, c.cal_words) << text;
    EXPECT_EQ(r.calibration_offset, c.cal_offset) << text;
    EXPECT_EQ(r.aux_offset, c.aux_offset) << text;
  }
}

// line_count is preset to 7 to show that a failed read (-30, UNIT=TEMP) leaves the caller's
// request as it was.
TEST_F(ReadImageRequest, FailureLeavesTheRequestAndNamesTheCheck) {
  ImageRequest r;
  r.line_count = 7;
  const char* message = nullptr;
  EXPECT_EQ(read("MODIS AEROSOL 0 BAND=1 UNIT=TEMP", 5, &r, &message), -30);
  EXPECT_STREQ(message, "Invalid UNIT specified");
  EXPECT_EQ(r.line_count, 7);
}

// ---- every keyword failure, as the client sees it ----

// Tomorrow (UTC) as yyyyddd, from the system clock the server reads.
int tomorrow() {
  // The system clock is used here, not fixed_clock, because the built server that checks the
  // served DAY runs with the real date. tm_yday counts from 0, hence the +1.
  const std::time_t t = std::time(nullptr) + 24 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return (tm.tm_year + 1900) * 1000 + tm.tm_yday + 1;
}

TEST(ServedKeywords, FailureMessagesAndPositions) {
  StagesSite site;
  for (int day = 2005101; day <= 2005105; ++day)
    site.add_granule("g/MOD04_L2.A" + std::to_string(day) + ".1200.005.hdf");
  site.set_resolv("N1=MODIS,N2=AEROSOL,MASK=" + site.path() + "/g/MOD04*.hdf\n");

  const std::string tail = " AU 0 0 X 4 4 BAND=1";
  const std::string later_than_today = "DAY=" + std::to_string(tomorrow());
  struct Case {
    std::string request;
    const char* message;  // null: served
    int position;         // of the served granule
  } cases[] = {
      // Positions with 5 files.
      {"MODIS AEROSOL X" + tail, nullptr, 5},
      {"MODIS AEROSOL -1" + tail, nullptr, 4},
      {"MODIS AEROSOL -4" + tail, nullptr, 1},
      {"MODIS AEROSOL 2" + tail, nullptr, 2},
      {"MODIS AEROSOL 0" + tail + " DAY=2005103 2005104", nullptr, 3},
      {"MODIS AEROSOL -2" + tail + " TIME=12:00", nullptr, 1},
      {"MODIS AEROSOL 4" + tail + " DAY=2005101", "No images satisfy selection criteria", 0},
      {"MODIS AEROSOL -9" + tail, "Invalid Dataset Position format", 0},
      {"MODIS AEROSOL -99999" + tail, "Invalid Dataset Position format", 0},
      {"MODIS AEROSOL -100000" + tail, "Invalid Beginning Position", 0},
      {"MODIS AEROSOL 6" + tail, "Invalid Beginning Position", 0},
      {"MODIS AEROSOL 1.5" + tail, "Invalid Beginning Position", 0},
      // DAY and TIME, in that order.
      {"MODIS AEROSOL 0" + tail + " " + later_than_today, "Invalid DAY format", 0},
      {"MODIS AEROSOL 0" + tail + " DAY=1971365", "Invalid DAY format", 0},
      {"MODIS AEROSOL 0" + tail + " DAY=2005104 2005103", "Invalid DAY format", 0},
      {"MODIS AEROSOL 0" + tail + " DAY=2005-02-30 TIME=99:99", "Invalid DAY format", 0},
      {"MODIS AEROSOL 0" + tail + " TIME=99:99 DAY=2005-02-30", "Invalid DAY format", 0},
      {"MODIS AEROSOL 0" + tail + " TIME=12:60", "Invalid TIME format", 0},
      {"MODIS AEROSOL 0" + tail + " TIME=12:00 24:00", "Invalid TIME format", 0},
      {"MODIS AEROSOL 0" + tail + " TIME=1230", "Invalid TIME format", 0},
      // Placement.
      {"MODIS AEROSOL 0 XX 0 0 X 4 4 BAND=1", "Invalid Coordinate format", 0},
      {"MODIS AEROSOL 0 ec 45 90 X 4 4 BAND=1", "Invalid Coordinate format", 0},
      {"MODIS AEROSOL 0 EUX 45 90 X 4 4 BAND=1", "Invalid Coordinate format", 0},
      {"MODIS AEROSOL 0 EC 91 90 X 4 4 BAND=1", "Invalid LATitude format", 0},
      {"MODIS AEROSOL 0 EC", "Invalid LATitude format", 0},
      {"MODIS AEROSOL 0 EU 45 181 X 4 4 BAND=1", "Invalid LONgitude format", 0},
      {"MODIS AEROSOL 0 EU 45 west X 4 4 BAND=1", "Invalid LONgitude format", 0},
      {"MODIS AEROSOL 0 IU 1.5 1 X 4 4 BAND=1", "Invalid LINe format", 0},
      {"MODIS AEROSOL 0 AC 0 abc X 4 4 BAND=1", "Invalid ELEment format", 0},
      // Magnification and size.
      {"MODIS AEROSOL 0" + tail + " LMAG=2", "Invalid Line MAG specified", 0},
      {"MODIS AEROSOL 0" + tail + " LMAG=-51", "Invalid Line MAG specified", 0},
      {"MODIS AEROSOL 0" + tail + " EMAG=2", "Invalid Element MAG specified", 0},
      {"MODIS AEROSOL 0" + tail + " EMAG=-1.5", "Invalid Element MAG specified", 0},
      {"MODIS AEROSOL 0 AU 0 0 X 0 4 BAND=1", "Invalid Line SIZE specified", 0},
      {"MODIS AEROSOL 0 AU 0 0 X 100000 4 BAND=1", "Invalid Line SIZE specified", 0},
      {"MODIS AEROSOL 0 AU 0 0 X 4 0 BAND=1", "Invalid Element SIZE specified", 0},
      {"MODIS AEROSOL 0 AU 0 0 X 4 many BAND=1", "Invalid Element SIZE specified", 0},
      // Bands: none at all, even with every other keyword valid.
      {"MODIS AEROSOL 0 AU 0 0 X 4 4", "No BAND(s) specified", 0},
      {"MODIS AEROSOL 0 AU 0 0 X 4 4 BAND=", "No BAND(s) specified", 0},
      {"MODIS AEROSOL 1 IU 1 1 X 4 4 LMAG=-2 EMAG=-1 DAY=2005101 TIME=12:00 STYPE=VISR "
       "SPACE=2 UNIT=BRIT",
       "No BAND(s) specified", 0},
      {"MODIS AEROSOL 0 AU 0 0 X 4 4 BAND=13", "Invalid BAND specified", 0},
      {"MODIS AEROSOL 0 AU 0 0 X 4 4 BAND=1 0", "Invalid BAND specified", 0},
      {"MODIS AEROSOL 0 AU 0 0 X 4 4 BAND=all", "Invalid BAND specified", 0},
      {"MODIS AEROSOL 0 AU 0 0 X 4 4 BAND=1 2 3 4 5 6 7 8 9 10 11 12 1",
       "Invalid BAND specified", 0},
      // STYPE, SPACE, UNIT.
      {"MODIS AEROSOL 0" + tail + " STYPE=IR", "Invalid STYPE specified", 0},
      {"MODIS AEROSOL 0 AU 0 0 X 4 4 BAND=1 2 STYPE=VISR", "STYPE with Multi-band not allowed",
       0},
      {"MODIS AEROSOL 0 AU 0 0 X 4 4 BAND=ALL STYPE=VISR", "STYPE with Multi-band not allowed",
       0},
      {"MODIS AEROSOL 0" + tail + " STYPE=VISR", nullptr, 5},
      {"MODIS AEROSOL 0" + tail + " SPACE=3", "Invalid SPACE specified", 0},
      {"MODIS AEROSOL 0" + tail + " SPACE=5", "Invalid SPACE specified", 0},
      {"MODIS AEROSOL 0" + tail + " UNIT=brit", "Invalid UNIT specified", 0},
      {"MODIS AEROSOL 0" + tail + " UNIT=TEMP", "Invalid UNIT specified", 0},
      {"MODIS AEROSOL 0" + tail + " UNIT=SCALED SPACE=0", nullptr, 5},
      // The first failing check in keyword order wins, wherever the keywords stand.
      {"MODIS AEROSOL 0 AU 0 0 X 4 4 UNIT=TEMP BAND=13 LMAG=2", "Invalid Line MAG specified", 0},
      {"MODIS AEROSOL 0 AU 0 0 X 4 4 UNIT=TEMP BAND=13", "Invalid BAND specified", 0},
  };
  // Every request, valid or not, must end as a normal reply: no timeout, no signal, exit status 0.
  for (const Case& c : cases) {
    const Served s = site.serve(c.request);
    ASSERT_FALSE(s.run.timed_out) << c.request;
    EXPECT_EQ(s.run.signal, 0) << c.request;
    EXPECT_EQ(s.run.exit_status, 0) << c.request;
    ASSERT_NO_FATAL_FAILURE(testing::expect_well_formed_reply(s, c.request));
    if (c.message != nullptr) {
      // A failure reply is exactly kReplyBytes long, so no image data follows the message.
      EXPECT_EQ(s.bytes.size(), testing::kReplyBytes) << c.request;
      EXPECT_EQ(s.return_code(), -30) << c.request;
      EXPECT_EQ(s.message(), c.message) << c.request;
    } else {
      EXPECT_EQ(s.return_code(), 0) << c.request;
      // Directory word 0 holds the position of the served granule, negated.
      EXPECT_EQ(s.directory_word(0), -c.position) << c.request;
    }
  }
}

}  // namespace
}  // namespace hazeview
