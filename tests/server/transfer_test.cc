// Image transfer: the frame sizes, the directory, navigation and calibration blocks, the
// latitude and longitude entries and the image lines, checked byte by byte in what
// transfer_image writes to the client descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "runtime/channel.h"
#include "server/stages.h"

namespace hazeview {
namespace {

using testing::be32;
using testing::grid_granule;
using testing::position_request;
using testing::ScopedTempDir;

// The navigation block starts after the 256-byte directory (64 words), at byte 260 of the stream.
// The calibration block starts after the 512-byte navigation block (128 words), at byte 772.
// Without a calibration block, as in the VISR layout, the latitude entry begins at kCal instead.
constexpr size_t kDir = 4;         // the directory follows the total-size word
constexpr size_t kNav = kDir + 256;
constexpr size_t kCal = kNav + 512;

// DirectoryWords expects these values in fixed places: the position, negated, in word 0 (-3); the
// source in word 2 (104); cyyddd and time in words 3 and 4, and again in words 16 and 17.
GranuleInfo granule_info() {
  GranuleInfo info;
  info.position = 3;
  info.source = 104;
  info.name_type = 1;
  info.day = 2005123;
  info.cyyddd = 105123;
  info.time = 163500;
  return info;
}

// A request as the keyword stage leaves it for the given bands, value size and unit.
ImageRequest image_request(ImageRequest r, std::vector<int> bands, int bytes, int unit,
                           bool visr = false) {
  // bands[] is filled in request order, so the first band listed is the first in each sample and
  // in each line prefix.
  r.band_count = static_cast<int32_t>(bands.size());
  for (size_t i = 0; i < bands.size(); ++i) r.bands[i] = bands[i];
  r.bytes_per_value = bytes;
  r.output_unit = unit;
  // Five bytes are copied, so the NUL goes with the four letters. SCAL also gets "BRIT", as
  // DirectoryTextWords expects; only RAW gets "RAW ".
  std::memcpy(r.calibration_type, unit == kUnitRaw ? "RAW " : "BRIT", 5);
  // DirectoryTextWords expects this value in directory word 58, and the SCAL unit rule writes
  // values in thousandths.
  r.scale_factor = unit == kUnitScal ? 1000 : 1;
  // The VISR layout has no calibration words. Aux offset 768 is 256 + 512, so the latitude entry
  // follows the navigation block at once. Directory word 62, the calibration offset, is then 0.
  if (visr) {
    std::memcpy(r.source_type, "VISR", 5);
    std::memcpy(r.base_source_type, "MOD4", 5);
    r.calibration_words = 0;
    r.calibration_offset = 0;
    r.aux_offset = 768;
  }
  return r;
}

// rc starts at 1 so that a failed open, which returns before transfer_image runs, never looks like
// a success to the tests' rc == 0 checks.
struct Sent {
  int rc = 1;
  const char* message = nullptr;
  std::vector<uint8_t> bytes;
};

// Runs transfer_image on a copy of fields (it releases the arrays it has sent) with the
// client channel on a temporary file, and returns what was written.
Sent run_transfer(const ImageRequest& request, const GranuleFields& fields,
                  const ImageGeometry& geometry, TransactionRecord* record) {
  // The temporary directory is removed when the function returns, so the stream is read into
  // memory first.
  Sent sent;
  ScopedTempDir dir;
  const std::string path = dir.file("stream");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return sent;
  // transfer_image empties the arrays it sends, and the fields passed in are const and shared
  // across cases. The copy lets one GranuleFields serve several calls.
  GranuleFields copy = fields;
  set_client_descriptor_for_test(fd);
  sent.rc = transfer_image(request, granule_info(), &copy, geometry, record, &sent.message);
  // The channel goes back to standard output before the file is closed, so it never holds a closed
  // descriptor that later code could write to.
  set_client_descriptor_for_test(1);
  close(fd);
  sent.bytes = testing::read_bytes(path);
  return sent;
}

// Geometry of a request on fields; fails the test when it cannot be placed.
ImageGeometry place(const ImageRequest& request, const GranuleFields& fields) {
  // EXPECT rather than ASSERT lets the test go on with whatever compute_geometry left in g, so a
  // placement failure shows up next to the byte checks it affects.
  ImageGeometry g;
  EXPECT_EQ(compute_geometry(request, fields, &g), kGeometryOk);
  return g;
}

// What one sample becomes on the wire, by the unit rules.
int32_t rule_value(const GranuleFields& f, int band, int64_t r, int64_t c, int unit) {
  // Bands are numbered from 1 and table rows from 0. Each band checks against its own lines and
  // elements, so a smaller band reads as outside where the granule does not. Outside samples
  // always become 0, whatever the unit.
  const BandRow& row = f.band_table[band - 1];
  if (r < 0 || r >= row.lines || c < 0 || c >= row.elements) return 0;
  const float v = f.bands[band - 1][static_cast<size_t>(r * row.elements + c)];
  // std::trunc rounds toward zero, so -0.05 gives -50 (0xFFCE in two bytes) rather than -51.
  const double thousandths = std::trunc(static_cast<double>(v) * 1000.0);
  switch (unit) {
    case kUnitRaw:
      // 9999 is 0x270F. With one byte, only 0x0F, which is 15, remains, as ValueRules expects.
      return v == row.missing ? 9999 : static_cast<int32_t>(thousandths);
    case kUnitScal:
      return v == row.missing ? 0 : static_cast<int32_t>(thousandths);
    default:
      // Tests are checked in order, so a missing value gives 3 even if it lies below lower or
      // above upper.
      if (v == row.missing) return 3;
      if (v < row.lower) return 5;
      if (v > row.upper) return 255;
      // For band 1 in ValueRules, 0 maps to 5, 0.75 to 130 and 1.5 to 255. So with lower 0 and
      // upper 1.5, 0.75 gives trunc(0.5 * 250 + 5) = 130. The quotient divides by upper alone.
      return static_cast<int32_t>(std::trunc(
          (static_cast<double>(v) - row.lower) / row.upper * 250.0 + 5.0));
  }
}

// Low-order bytes of value, most significant first.
void append_value(std::vector<uint8_t>* out, int32_t value, int bytes) {
  // Going through uint32_t keeps the two's-complement bytes of negative values: -50 in two bytes
  // is FF CE, and in four bytes FF FF FF CE.
  const uint32_t u = static_cast<uint32_t>(value);
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// A single band has no prefix. Otherwise the band count is rounded up to a multiple of 4: 3 bands
// give 4, 5 give 8 and 12 give 12.
int prefix_length(int bands) { return bands == 1 ? 0 : (bands + 3) / 4 * 4; }

// The data block that the request, fields and geometry call for.
std::vector<uint8_t> expected_data(const ImageRequest& q, const GranuleFields& f,
                                   const ImageGeometry& g) {
  // Each output line is: the prefix of band numbers as single bytes, zero-padded to prefix_length;
  // then for each element, the values of every requested band in request order.
  std::vector<uint8_t> out;
  for (int i = 0; i < g.line_count; ++i) {
    // The 64-bit arithmetic keeps read_line plus a large index times step from overflowing int.
    // Rows before the granule come out negative, and rule_value sends them as 0.
    const int64_t r = int64_t{g.read_line} + int64_t{i} * g.line_step;
    const size_t start = out.size();
    if (q.band_count > 1) {
      for (int k = 0; k < q.band_count; ++k) out.push_back(static_cast<uint8_t>(q.bands[k]));
    }
    // resize pads the band numbers with zeros up to the rounded length. For one band it adds
    // nothing.
    out.resize(start + prefix_length(q.band_count), 0);
    for (int j = 0; j < g.element_count; ++j) {
      const int64_t c = int64_t{g.read_element} + int64_t{j} * g.element_step;
      for (int k = 0; k < q.band_count; ++k) {
        append_value(&out, rule_value(f, q.bands[k], r, c, q.output_unit), q.bytes_per_value);
      }
    }
  }
  return out;
}

// Big-endian bytes of the single-precision values of source over the geo window.
std::vector<uint8_t> expected_geo(const std::vector<float>& source, const GranuleFields& f,
                                  const ImageGeometry& g) {
  // The geo window bounds are inclusive. Rows are strided by geo_elements, the width of the full
  // latitude and longitude grids, not the window's width.
  std::vector<uint8_t> out;
  for (int r = g.geo_start_line; r <= g.geo_end_line; ++r) {
    for (int c = g.geo_start_element; c <= g.geo_end_element; ++c) {
      uint32_t bits;
      const float v = source[static_cast<size_t>(r) * f.geo_elements + c];
      // memcpy reads the float's bit pattern without a pointer cast. append_value then writes it
      // most significant byte first.
      std::memcpy(&bits, &v, sizeof(bits));
      append_value(&out, static_cast<int32_t>(bits), 4);
    }
  }
  return out;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& b, size_t off, size_t n) {
  // Past the end it returns an empty vector, and near the end a shortened one. A short stream then
  // fails its comparisons instead of being read out of range.
  if (off > b.size()) return {};
  return std::vector<uint8_t>(b.begin() + off, b.begin() + std::min(b.size(), off + n));
}

std::string text_at(const std::vector<uint8_t>& b, size_t off) {
  // The four bytes are kept as they are, NULs included, so a zero-filled word compares equal to
  // std::string(4, '\0').
  const auto s = slice(b, off, 4);
  return std::string(s.begin(), s.end());
}

// This returns the bit pattern as a signed word, so it can be compared directly with be32 of a
// navigation word holding a float.
int32_t float_bits(float v) {
  int32_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  return bits;
}

int32_t dir_word(const std::vector<uint8_t>& b, int w) { return be32(b, kDir + 4 * w); }
int32_t nav_word(const std::vector<uint8_t>& b, int w) { return be32(b, kNav + 4 * w); }

// Index of the first differing byte, or -1.
long first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // When one vector is a prefix of the other, the loop finds nothing, and the length of the
  // shorter one is returned as the first difference.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) return static_cast<long>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

// The worked example: one band, 2 bytes per value, 10 lines x 12 elements inside a
// 20 x 24 granule.
struct Worked {
  // Members are initialized in declaration order. geometry must stay after fields and request,
  // because place reads both.
  GranuleFields fields = grid_granule(20, 24);
  ImageRequest request = image_request(position_request("AU", 2, 3, 10, 12), {1}, 2, kUnitRaw);
  ImageGeometry geometry = place(request, fields);
};

// The sizes traced: lalo = 10 x 12 x 4 = 480. aux = 2 x 480 + 24 + 28 header bytes = 1012. data =
// 10 x 12 x 2 = 240. total = 256 + 512 + 512 + 1012 + 240 = 2532.
TEST(TransferImage, WorkedExampleSizes) {
  const Worked w;
  TransactionRecord record;
  // Starting the count at 100 shows that transfer_image adds the image size to the record rather
  // than overwriting it.
  record.words[kWordImageBytes] = 100;
  const Sent s = run_transfer(w.request, w.fields, w.geometry, &record);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(be32(s.bytes, 0), 2532);                 // total size
  EXPECT_EQ(s.bytes.size(), size_t{4 + 2532});       // exactly the image follows it
  EXPECT_EQ(record.words[kWordImageBytes], 100 + 2532);
  EXPECT_EQ(dir_word(s.bytes, 33), 2292);            // 1280 + aux 1012
  EXPECT_EQ(nav_word(s.bytes, 77), 1012);            // aux
  EXPECT_EQ(nav_word(s.bytes, 74), 512 + 480);       // lalo 480
  EXPECT_EQ(nav_word(s.bytes, 79), 480 + 52);
  // The 2536 bytes, minus the size word and the 2292-byte data offset, leave 240 bytes: 10 x 12 x
  // 2.
  EXPECT_EQ(s.bytes.size() - kDir - dir_word(s.bytes, 33), size_t{240});  // data block
}

TEST(TransferImage, FrameMatchesBytesSent) {
  const GranuleFields f = grid_granule(20, 24);
  struct Case {
    const char* what;
    ImageRequest request;
  };
  // The cases cover one band without a prefix, prefixes of 4, 8 and 12, steps with a window partly
  // outside the granule, and the VISR layout with no calibration words.
  const Case cases[] = {
      {"one band, 1 byte", image_request(position_request("AU", 0, 0, 20, 24), {1}, 1, kUnitRaw)},
      {"two bands, 4 bytes",
       image_request(position_request("AU", 5, 2, 7, 9), {4, 9}, 4, kUnitScal)},
      {"five bands", image_request(position_request("AU", 1, 1, 3, 4), {1, 2, 3, 4, 5}, 2,
                                   kUnitRaw)},
      {"twelve bands", image_request(position_request("AU", 1, 1, 3, 4),
                                     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 1, kUnitBrit)},
      {"steps, partly outside",
       image_request(position_request("AU", -3, 10, 9, 10, 3, 2), {2, 1}, 2, kUnitRaw)},
      {"without calibration block",
       image_request(position_request("AU", 4, 4, 6, 6), {7}, 1, kUnitBrit, true)},
  };
  for (const Case& c : cases) {
    const ImageGeometry g = place(c.request, f);
    TransactionRecord record;
    const Sent s = run_transfer(c.request, f, g, &record);
    ASSERT_EQ(s.rc, 0) << c.what;
    const int bands = c.request.band_count;
    // Each entry's array holds one 4-byte float per geo sample. aux adds the 24-byte latitude
    // header and the 28-byte longitude header to the two arrays.
    const int64_t lalo = int64_t{g.geo_line_count} * g.geo_element_count * 4;
    const int64_t aux = 2 * lalo + 52;
    const int64_t dat =
        int64_t{g.line_count} *
        (int64_t{g.element_count} * bands * c.request.bytes_per_value + prefix_length(bands));
    // 256 for the directory and 512 for the navigation block, then calibration_words words, which
    // is 0 in the VISR case.
    const int64_t total = 256 + 512 + 4 * c.request.calibration_words + aux + dat;
    EXPECT_EQ(be32(s.bytes, 0), total) << c.what;
    EXPECT_EQ(static_cast<int64_t>(s.bytes.size()), 4 + total) << c.what;
    EXPECT_EQ(record.words[kWordImageBytes], total) << c.what;
    EXPECT_EQ(dir_word(s.bytes, 59), c.request.aux_offset) << c.what;
    EXPECT_EQ(dir_word(s.bytes, 33), c.request.aux_offset + aux) << c.what;
    EXPECT_EQ(dir_word(s.bytes, 14), prefix_length(bands)) << c.what;
    EXPECT_EQ(dir_word(s.bytes, 50), prefix_length(bands)) << c.what;
    // Both entries start where the directory says.
    const size_t lat_at = kDir + c.request.aux_offset;
    // Both entries begin with these four bytes. The longitude entry starts after the latitude
    // entry's 24-byte header and its lalo bytes.
    const std::vector<uint8_t> magic = {0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(slice(s.bytes, lat_at, 4), magic) << c.what;
    EXPECT_EQ(slice(s.bytes, lat_at + 24 + lalo, 4), magic) << c.what;
  }
}

TEST(TransferImage, DirectoryWords) {
  const Worked w;
  TransactionRecord record;
  const Sent s = run_transfer(w.request, w.fields, w.geometry, &record);
  ASSERT_EQ(s.rc, 0);
  // Every word not set here must be 0. The text words are skipped because DirectoryTextWords
  // checks them.
  int32_t want[64] = {};
  want[0] = -3;       // position 3 in the file list
  want[1] = 4;
  want[2] = 104;
  want[3] = 105123;
  want[4] = 163500;
  want[5] = 3;        // image line: read line 2 + 1
  want[6] = 4;
  want[8] = 10;
  want[9] = 12;
  want[10] = 2;
  want[11] = 1;
  want[12] = 1;
  want[13] = 1;
  want[16] = 105123;
  want[17] = 163500;
  want[18] = 1;       // band 1
  want[33] = 2292;
  // 256 is where the navigation block starts within the image. 1280 is 256 + 512 + 512, where the
  // latitude entry starts. 768 is where the calibration block starts. 1 in word 58 is the RAW
  // scale factor.
  want[34] = 256;
  want[58] = 1;
  want[59] = 1280;
  want[60] = 2;
  want[62] = 768;
  const int text_words[] = {24, 25, 26, 27, 28, 29, 30, 31, 51, 52, 55, 56, 57};
  for (int i = 0; i < 64; ++i) {
    if (std::find(std::begin(text_words), std::end(text_words), i) != std::end(text_words)) {
      continue;
    }
    EXPECT_EQ(dir_word(s.bytes, i), want[i]) << "directory word " << i;
  }
  EXPECT_EQ(text_at(s.bytes, kDir + 4 * 51), "MOD4");
  EXPECT_EQ(text_at(s.bytes, kDir + 4 * 52), "RAW ");
}

TEST(TransferImage, DirectoryTextWords) {
  const GranuleFields f = grid_granule(20, 24);
  // The memo fills directory words 24 to 31: 21 characters padded with NULs to 32 bytes.
  const std::string memo = std::string("MODIS AEROSOL PRODUCT") + std::string(11, '\0');
  const std::string zeros(4, '\0');
  struct Case {
    const char* what;
    ImageRequest request;
    std::string source_type, calibration_type, base_source_type;
    int32_t scale_factor;
  };
  const Case cases[] = {
      {"RAW", image_request(position_request("AU", 0, 0, 4, 4), {1}, 2, kUnitRaw), "MOD4", "RAW ",
       zeros, 1},
      {"SCAL", image_request(position_request("AU", 0, 0, 4, 4), {1}, 2, kUnitScal), "MOD4",
       "BRIT", zeros, 1000},
      {"BRIT", image_request(position_request("AU", 0, 0, 4, 4), {1}, 1, kUnitBrit), "MOD4",
       "BRIT", zeros, 1},
      {"STYPE=VISR", image_request(position_request("AU", 0, 0, 4, 4), {1}, 1, kUnitBrit, true),
       "VISR", "BRIT", "MOD4", 1},
  };
  for (const Case& c : cases) {
    TransactionRecord record;
    const Sent s = run_transfer(c.request, f, place(c.request, f), &record);
    ASSERT_EQ(s.rc, 0) << c.what;
    // The memo sits 96 bytes into the directory, which is word 24.
    const auto memo_bytes = slice(s.bytes, kDir + 96, 32);
    EXPECT_EQ(std::string(memo_bytes.begin(), memo_bytes.end()), memo) << c.what;
    EXPECT_EQ(text_at(s.bytes, kDir + 4 * 51), c.source_type) << c.what;
    EXPECT_EQ(text_at(s.bytes, kDir + 4 * 52), c.calibration_type) << c.what;
    EXPECT_EQ(text_at(s.bytes, kDir + 4 * 55), zeros) << c.what;
    EXPECT_EQ(text_at(s.bytes, kDir + 4 * 56), c.base_source_type) << c.what;
    EXPECT_EQ(text_at(s.bytes, kDir + 4 * 57), "    ") << c.what;
    EXPECT_EQ(dir_word(s.bytes, 58), c.scale_factor) << c.what;
  }
}

TEST(TransferImage, BandMapAndLinePrefix) {
  const GranuleFields f = grid_granule(20, 24);
  struct Case {
    std::vector<int> bands;
    int32_t band_map;
    std::vector<uint8_t> prefix;
  };
  // Band map word 18 adds 2^(n-1) for each listed band. A repeated band is added again, so {1, 1}
  // gives 2 rather than 1. Twelve bands give 4095.
  const Case cases[] = {
      {{1}, 1, {}},
      {{1, 2, 6}, 1 + 2 + 32, {1, 2, 6, 0}},
      {{3, 1}, 4 + 1, {3, 1, 0, 0}},
      {{1, 1}, 2, {1, 1, 0, 0}},  // a band listed twice counts twice
      {{12, 11, 10, 9, 8}, 2048 + 1024 + 512 + 256 + 128, {12, 11, 10, 9, 8, 0, 0, 0}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 4095, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    const ImageRequest q = image_request(position_request("AU", 1, 1, 3, 4), c.bands, 1, kUnitRaw);
    const ImageGeometry g = place(q, f);
    TransactionRecord record;
    const Sent s = run_transfer(q, f, g, &record);
    ASSERT_EQ(s.rc, 0) << c.prefix.size();
    EXPECT_EQ(dir_word(s.bytes, 13), static_cast<int32_t>(c.bands.size())) << c.band_map;
    EXPECT_EQ(dir_word(s.bytes, 18), c.band_map) << c.band_map;
    EXPECT_EQ(dir_word(s.bytes, 19), 0) << c.band_map;
    EXPECT_EQ(dir_word(s.bytes, 14), static_cast<int32_t>(c.prefix.size())) << c.band_map;
    EXPECT_EQ(dir_word(s.bytes, 50), static_cast<int32_t>(c.prefix.size())) << c.band_map;
    // There are 4 elements at 1 byte per value, so each line is its prefix plus 4 bytes per band.
    // The prefix of every one of the 3 lines is checked.
    const size_t line_bytes = c.prefix.size() + c.bands.size() * 4;
    const size_t data = kDir + dir_word(s.bytes, 33);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(slice(s.bytes, data + i * line_bytes, c.prefix.size()), c.prefix)
          << "line " << i << " map " << c.band_map;
    }
  }
}

TEST(TransferImage, VisrLayoutHasNoCalibrationBlock) {
  const Worked w;
  // The worked geometry is reused. It depends only on the window, not on bands, bytes or unit.
  const ImageRequest q = image_request(w.request, {1}, 1, kUnitBrit, true);
  TransactionRecord record;
  const Sent s = run_transfer(q, w.fields, w.geometry, &record);
  ASSERT_EQ(s.rc, 0);
  // aux 1012, data 10 x 12 x 1.
  EXPECT_EQ(be32(s.bytes, 0), 256 + 512 + 1012 + 120);
  EXPECT_EQ(dir_word(s.bytes, 59), 768);
  EXPECT_EQ(dir_word(s.bytes, 62), 0);
  EXPECT_EQ(dir_word(s.bytes, 33), 768 + 1012);
  EXPECT_EQ(text_at(s.bytes, kDir + 4 * 51), "VISR");
  EXPECT_EQ(text_at(s.bytes, kDir + 4 * 56), "MOD4");
  // The latitude entry follows the navigation block at once.
  EXPECT_EQ(slice(s.bytes, kCal, 4), (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}));
}

TEST(TransferImage, NavigationBlock) {
  Worked w;
  // Missing values inside the window would otherwise be the smallest; values outside the
  // window (the granule goes further both ways) must not count either.
  const int ge = w.fields.geo_elements;
  // Missing samples are put at row 11 in the latitude and at row 2 in the longitude. Both rows are
  // inside the window, which covers rows 2 to 11 and columns 3 to 14.
  w.fields.latitude[static_cast<size_t>(11) * ge + 3] = testing::kGeoMissing;
  w.fields.longitude[static_cast<size_t>(2) * ge + 3] = testing::kGeoMissing;
  // The window's first sample holds its largest latitude and nothing else does: the
  // smallest and the largest are tracked apart from the first value on.
  w.fields.latitude[static_cast<size_t>(2) * ge + 3] += 0.5f;
  TransactionRecord record;
  const Sent s = run_transfer(w.request, w.fields, w.geometry, &record);
  ASSERT_EQ(s.rc, 0);
  // The starting values 999 and -999 match what the block holds when no valid latitude exists, as
  // NavigationWithoutValidLatitude checks.
  float lat_min = 999.0f, lat_max = -999.0f, lon_min = 999.0f, lon_max = -999.0f;
  for (int r = 2; r <= 11; ++r) {
    for (int c = 3; c <= 14; ++c) {
      const float lat = w.fields.latitude[static_cast<size_t>(r) * ge + c];
      const float lon = w.fields.longitude[static_cast<size_t>(r) * ge + c];
      if (lat != testing::kGeoMissing) {
        lat_min = std::min(lat_min, lat);
        lat_max = std::max(lat_max, lat);
      }
      if (lon != testing::kGeoMissing) {
        lon_min = std::min(lon_min, lon);
        lon_max = std::max(lon_max, lon);
      }
    }
  }
  // Without this, a result computed over the whole granule could match by chance, and the window
  // limits would go untested.
  ASSERT_GT(lat_min, w.fields.lat_min);  // the window excludes the granule's extremes
  // Words 0 and 1 hold text and are checked above. Every other word not set here must be 0.
  int32_t want[128] = {};
  want[65] = 10;
  want[66] = 12;
  // The order is smallest latitude, smallest longitude, largest latitude, largest longitude, each
  // as float bits.
  want[67] = float_bits(lat_min);
  want[68] = float_bits(lon_min);
  want[69] = float_bits(lat_max);
  want[70] = float_bits(lon_max);
  want[71] = 1;
  want[72] = 1;
  want[73] = 512;
  want[74] = 512 + 480;
  want[75] = 3;   // geo start line 2 + 1
  want[76] = 4;
  want[77] = 1012;
  want[78] = 24;
  want[79] = 480 + 52;
  EXPECT_EQ(text_at(s.bytes, kNav), "LALO");
  EXPECT_EQ(text_at(s.bytes, kNav + 4), "SERV");
  for (int i = 2; i < 128; ++i) EXPECT_EQ(nav_word(s.bytes, i), want[i]) << "navigation word " << i;
}

TEST(TransferImage, NavigationWithoutValidLatitude) {
  Worked w;
  // All latitude values are set to missing, so both latitude bounds keep their starting values
  // while the longitude bounds are still found.
  for (float& v : w.fields.latitude) v = testing::kGeoMissing;
  TransactionRecord record;
  const Sent s = run_transfer(w.request, w.fields, w.geometry, &record);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(nav_word(s.bytes, 67), float_bits(999.0f));
  EXPECT_EQ(nav_word(s.bytes, 69), float_bits(-999.0f));
  // Longitudes are still there: column 3 to 14.
  EXPECT_EQ(nav_word(s.bytes, 68), float_bits(w.fields.longitude[3]));
  EXPECT_EQ(nav_word(s.bytes, 70), float_bits(w.fields.longitude[14]));
}

TEST(TransferImage, CalibrationBlock) {
  const Worked w;
  TransactionRecord record;
  const Sent s = run_transfer(w.request, w.fields, w.geometry, &record);
  ASSERT_EQ(s.rc, 0);
  // There are 12 entries of 6 words (24 bytes). The third word is 1000 for band 2 and 1500 for the
  // others. The last word is 9999, the RAW missing value.
  for (int n = 1; n <= 12; ++n) {
    const size_t at = kCal + 24 * (n - 1);
    EXPECT_EQ(be32(s.bytes, at), n) << "band " << n;
    EXPECT_EQ(be32(s.bytes, at + 4), 0) << "band " << n;
    EXPECT_EQ(be32(s.bytes, at + 8), n == 2 ? 1000 : 1500) << "band " << n;
    EXPECT_EQ(be32(s.bytes, at + 12), 1) << "band " << n;  // 1000 x 0.001f truncated
    EXPECT_EQ(be32(s.bytes, at + 16), 0) << "band " << n;
    EXPECT_EQ(be32(s.bytes, at + 20), 9999) << "band " << n;
  }
  // 12 x 6 = 72 words are used. The rest of the 128-word block must be zero.
  for (int i = 72; i < 128; ++i) EXPECT_EQ(be32(s.bytes, kCal + 4 * i), 0) << "word " << i;
}

TEST(TransferImage, LatLonEntries) {
  const Worked w;
  TransactionRecord record;
  const Sent s = run_transfer(w.request, w.fields, w.geometry, &record);
  ASSERT_EQ(s.rc, 0);
  // 1280 is the aux offset: 256 + 512 + 512.
  const size_t lat_at = kDir + 1280;
  // The second word is the entry's length with its header: 0x1F8 = 504 = 24 + 480. The fourth is
  // the array size, 0x1E0 = 480.
  const std::vector<uint8_t> lat_header = {0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x01, 0xF8,
                                           0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x01, 0xE0,
                                           'I',  'T',  'A',  'L',  'E',  'D',  'U',  'T'};
  EXPECT_EQ(slice(s.bytes, lat_at, 24), lat_header);
  EXPECT_EQ(slice(s.bytes, lat_at + 24, 480), expected_geo(w.fields.latitude, w.fields, w.geometry));
  const size_t lon_at = lat_at + 24 + 480;
  // Its length word is 0x1FC = 508 = 28 + 480. The array is the same size, 480 bytes.
  const std::vector<uint8_t> lon_header = {
      0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x01, 0xFC, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00,
      0x01, 0xE0, 'G',  'N',  'O',  'L',  'D',  'U',  'T',  'I',  ' ',  ' ',  ' ',  'E'};
  EXPECT_EQ(slice(s.bytes, lon_at, 28), lon_header);
  EXPECT_EQ(slice(s.bytes, lon_at + 28, 480),
            expected_geo(w.fields.longitude, w.fields, w.geometry));
  // The longitude array ends exactly where directory word 33 puts the data block.
  EXPECT_EQ(lon_at + 28 + 480, kDir + dir_word(s.bytes, 33));
}

TEST(TransferImage, ValueRules) {
  const float missing = testing::kBandMissing;
  struct Case {
    const char* what;
    int unit, bytes, band;
    float sample;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"BRIT 0", kUnitBrit, 1, 1, 0.0f, {5}},
      {"BRIT 0.75", kUnitBrit, 1, 1, 0.75f, {130}},
      {"BRIT 1.5", kUnitBrit, 1, 1, 1.5f, {255}},
      {"BRIT 1.6", kUnitBrit, 1, 1, 1.6f, {255}},
      {"BRIT -0.05", kUnitBrit, 1, 1, -0.05f, {5}},
      {"BRIT missing", kUnitBrit, 1, 1, missing, {3}},
      {"BRIT band 2 upper 1.0: 0.5", kUnitBrit, 1, 2, 0.5f, {130}},
      {"BRIT band 2 upper 1.0: 1.2", kUnitBrit, 1, 2, 1.2f, {255}},
      {"BRIT 2 bytes", kUnitBrit, 2, 1, 1.5f, {0x00, 0xFF}},
      {"RAW 0.123", kUnitRaw, 2, 1, 0.123f, {0x00, 0x7B}},
      {"RAW missing", kUnitRaw, 2, 1, missing, {0x27, 0x0F}},
      {"RAW -0.05", kUnitRaw, 2, 1, -0.05f, {0xFF, 0xCE}},
      {"RAW 1 byte missing keeps the low byte", kUnitRaw, 1, 1, missing, {15}},
      {"RAW 1 byte 300", kUnitRaw, 1, 1, 0.3f, {44}},
      {"RAW 4 bytes 0.123", kUnitRaw, 4, 1, 0.123f, {0x00, 0x00, 0x00, 0x7B}},
      {"RAW 4 bytes missing", kUnitRaw, 4, 1, missing, {0x00, 0x00, 0x27, 0x0F}},
      {"RAW 4 bytes -0.05", kUnitRaw, 4, 1, -0.05f, {0xFF, 0xFF, 0xFF, 0xCE}},
      // The reader's value for a stored 1234 is 1.23400009: 1234 in double precision.
      {"RAW read 1234", kUnitRaw, 2, 1, testing::scaled_value(1234), {0x04, 0xD2}},
      {"SCAL missing", kUnitScal, 2, 1, missing, {0x00, 0x00}},
      {"SCAL 0.123", kUnitScal, 2, 1, 0.123f, {0x00, 0x7B}},
      {"SCAL -0.05", kUnitScal, 4, 1, -0.05f, {0xFF, 0xFF, 0xFF, 0xCE}},
  };
  for (const Case& c : cases) {
    GranuleFields f = grid_granule(4, 8);
    f.bands[c.band - 1][0] = c.sample;
    const ImageRequest q =
        image_request(position_request("AU", 0, 0, 1, 4), {c.band}, c.bytes, c.unit);
    TransactionRecord record;
    const Sent s = run_transfer(q, f, place(q, f), &record);
    ASSERT_EQ(s.rc, 0) << c.what;
    const size_t data = kDir + dir_word(s.bytes, 33);
    EXPECT_EQ(slice(s.bytes, data, c.want.size()), c.want) << c.what;
  }
}

TEST(TransferImage, EveryValueFollowsTheRules) {
  GranuleFields reshaped = grid_granule(20, 24);
  // Band 2 smaller than the others: beyond its own 10 x 12 it is outside too.
  reshaped.band_table[1].lines = 10;
  reshaped.band_table[1].elements = 12;
  reshaped.bands[1].resize(120);
  const GranuleFields plain = grid_granule(20, 24);
  struct Case {
    const char* what;
    const GranuleFields* fields;
    ImageRequest request;
  };
  const Case cases[] = {
      {"RAW 2 bytes inside", &plain,
       image_request(position_request("AU", 2, 3, 10, 12), {1}, 2, kUnitRaw)},
      {"bands 3 and 1: band 3 first in every sample", &plain,
       image_request(position_request("AU", 0, 0, 5, 8), {3, 1}, 2, kUnitRaw)},
      {"line step 2, element step 3", &plain,
       image_request(position_request("AU", 1, 2, 5, 4, 2, 3), {1}, 2, kUnitRaw)},
      {"starts above and left: first lines and samples 0", &plain,
       image_request(position_request("AU", -2, -4, 6, 8), {1}, 2, kUnitBrit)},
      {"runs past the bottom and right", &plain,
       image_request(position_request("AU", 16, 20, 8, 8), {1, 5}, 1, kUnitScal)},
      {"whole granule, all bands, 4 bytes", &plain,
       image_request(position_request("AU", 0, 0, 99999, 99999),
                     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 4, kUnitRaw)},
      {"BRIT with steps, centred", &plain,
       image_request(position_request("AC", 10, 12, 7, 6, 2, 3), {6, 2, 1}, 1, kUnitBrit)},
      {"band of its own shape", &reshaped,
       image_request(position_request("AU", 5, 6, 10, 12), {2, 1}, 2, kUnitRaw)},
  };
  for (const Case& c : cases) {
    const ImageGeometry g = place(c.request, *c.fields);
    TransactionRecord record;
    const Sent s = run_transfer(c.request, *c.fields, g, &record);
    ASSERT_EQ(s.rc, 0) << c.what;
    const size_t data = kDir + dir_word(s.bytes, 33);
    const auto got = slice(s.bytes, data, s.bytes.size() - data);
    const auto want = expected_data(c.request, *c.fields, g);
    // Sizes are compared first, since first_difference reports a length mismatch only as the index
    // where the shorter vector ends.
    EXPECT_EQ(got.size(), want.size()) << c.what;
    EXPECT_EQ(first_difference(got, want), -1) << c.what;
  }
}

TEST(TransferImage, WindowOutsideTheGranuleSendsZeros) {
  // Two lines above and four elements left of a 20 x 24 granule.
  const GranuleFields f = grid_granule(20, 24);
  const ImageRequest q = image_request(position_request("AU", -2, -4, 6, 8), {1}, 1, kUnitBrit);
  const ImageGeometry g = place(q, f);
  TransactionRecord record;
  const Sent s = run_transfer(q, f, g, &record);
  ASSERT_EQ(s.rc, 0);
  const size_t data = kDir + dir_word(s.bytes, 33);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 8; ++j) {
      // One band at 1 byte per value gives 8 bytes per line with no prefix. Output element j of
      // line i reads granule line i - 2 and element j - 4.
      const uint8_t v = s.bytes[data + i * 8 + j];
      if (i < 2 || j < 4) {
        EXPECT_EQ(v, 0) << "line " << i << " element " << j;
      } else {
        EXPECT_EQ(v, rule_value(f, 1, i - 2, j - 4, kUnitBrit)) << "line " << i << " element " << j;
      }
    }
  }
  // The entries cover only rows 0-3 and columns 0-3.
  EXPECT_EQ(nav_word(s.bytes, 65), 4);
  EXPECT_EQ(nav_word(s.bytes, 66), 4);
  // The geo window starts at granule line and element 0, and these words count from 1. The array
  // is 4 x 4 x 4 = 64 bytes.
  EXPECT_EQ(nav_word(s.bytes, 75), 1);
  EXPECT_EQ(nav_word(s.bytes, 76), 1);
  EXPECT_EQ(slice(s.bytes, kDir + 1280 + 24, 64), expected_geo(f.latitude, f, g));
}

TEST(TransferImage, ReleasesTheGranuleArrays) {
  const Worked w;
  // transfer_image is called directly, not through run_transfer, because run_transfer would pass a
  // copy and the emptied arrays would never be seen.
  GranuleFields f = w.fields;
  ScopedTempDir dir;
  const int fd = open(dir.file("stream").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  set_client_descriptor_for_test(fd);
  TransactionRecord record;
  const char* message = nullptr;
  const int rc = transfer_image(w.request, granule_info(), &f, w.geometry, &record, &message);
  set_client_descriptor_for_test(1);
  close(fd);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(f.latitude.empty());
  EXPECT_TRUE(f.longitude.empty());
  for (int b = 0; b < kMaxBands; ++b) EXPECT_TRUE(f.bands[b].empty()) << "band " << b + 1;
}

TEST(TransferImage, ImageTooLargeForTheSizeWordIsRefused) {
  const GranuleFields f = grid_granule(20, 24);
  struct Case {
    ImageRequest request;
    int want;
  };
  // 12 bands x 4 bytes: 99998 x 99996 samples make about 4.8e11 bytes and 11000 x 4100
  // samples about 2.16e9, both beyond a signed 32-bit total size.
  const std::vector<int> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // 11000 x 4100 x 12 x 4 = 2,164,800,000, about 17 million above 2,147,483,647. It is refused
  // only if the total is computed in more than 32 bits.
  const Case cases[] = {
      {image_request(position_request("AU", 0, 0, 99998, 99996), all, 4, kUnitRaw), -30},
      {image_request(position_request("AU", 0, 0, 11000, 4100), all, 4, kUnitRaw), -30},
  };
  for (const Case& c : cases) {
    TransactionRecord record;
    // The preset 7 must survive, showing that a refused image adds nothing to the record.
    record.words[kWordImageBytes] = 7;
    const Sent s = run_transfer(c.request, f, place(c.request, f), &record);
    EXPECT_EQ(s.rc, c.want) << c.request.line_count;
    ASSERT_NE(s.message, nullptr);
    EXPECT_STREQ(s.message, "The image requested is too large");
    EXPECT_TRUE(s.bytes.empty()) << "nothing may be sent";
    EXPECT_EQ(record.words[kWordImageBytes], 7);
  }
}

std::string trace_text(const char* format, int a = 0, int b = 0, int c = 0) {
  char text[200];
  // kServerName always fills the first %s. Integers a, b and c follow in order, and a format uses
  // as many as it has conversions. Text past 199 characters is cut off.
  std::snprintf(text, sizeof(text), format, kServerName, a, b, c);
  return text;
}

TEST(TransferImageTrace, LinesInOrder) {
  Worked w;
  const ImageRequest q = image_request(w.request, {6, 1}, 2, kUnitBrit);
  const ImageGeometry g = place(q, w.fields);
  TransactionRecord record;
  // Every trace line emitted during the transfer is collected, and the whole list is compared, so
  // the count and order both matter.
  const auto lines = testing::capture_trace([&] { run_transfer(q, w.fields, g, &record); });
  // The traced latitude is the first sample of the geo window, row 2, column 3 of the 24-wide
  // grid, printed with %f.
  char latitude[100];
  std::snprintf(latitude, sizeof(latitude), "%s     latitude[0]=%f", kServerName,
                static_cast<double>(w.fields.latitude[2 * 24 + 3]));
  // dat: 10 lines x (12 x 2 bands x 2 bytes + prefix 4) = 520.
  const std::vector<std::string> want = {
      trace_text("%s       TRANSFER"),
      trace_text("%s         lalo_array_size=%d", 480),
      trace_text("%s         aux_block_size=%d", 1012),
      trace_text("%s         dat_block_size=%d", 520),
      trace_text("%s         total_block_size=%d", 768 + 512 + 1012 + 520),
      trace_text("%s     sent directory: bytes=%d", 256),
      trace_text("%s     sent navigation: bytes=%d", 512),
      trace_text("%s     sent calibration: bytes=%d", 512),
      trace_text("%s     LAT: LINE start=%d  end=%d  mag=%d", 2, 11, 1),
      trace_text("%s     LAT: ELEM start=%d  end=%d  mag=%d", 3, 14, 1),
      trace_text("%s     LAT: SIZE line=%d  elem=%d", 20, 24),
      trace_text("%s     LALO: line=%d  elem=%d size=%d", 10, 12, 480),
      latitude,
      trace_text("%s     sent latitude: bytes=%d", 480),
      trace_text("%s     sent longitude: bytes=%d", 480),
      trace_text("%s     Output unit =%d", 2),
      trace_text("%s     request band=%d", 6),
      trace_text("%s     request band=%d", 1),
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace hazeview
