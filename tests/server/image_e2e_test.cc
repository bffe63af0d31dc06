// End to end: the built server answers image requests on a site with one synthetic
// granule; the stream it writes is decoded and compared with values computed here from the
// granule writer's own values and the image format's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/image_stream.h"
#include "support/test_support.h"
#include "tools/granule_writer.h"

namespace hazeview {
namespace {

using testing::RunOptions;
using testing::RunResult;
using testing::ScopedTempDir;

// Must match the MOD04*.hdf mask that SetUp writes into RESOLV.SRV. The expected directory words
// 3, 4, 16 and 17 below (105123, 163500) are checked against this granule.
constexpr char kGranuleName[] = "MOD04_L2.A2005123.1635.005.hdf";

// Field and layer of each band.
struct BandField {
  const char* field;
  int layer;
};
// Band n reads entry n-1. Band 1 is the single land-and-ocean depth and band 2 is the ratio. Bands
// 3-5 are layers 0-2 of the corrected land field, and bands 6-12 are layers 0-6 of the ocean
// average.
constexpr BandField kBandFields[12] = {
    {"Optical_Depth_Land_And_Ocean", 0},          {"Optical_Depth_Ratio_Small_Land_And_Ocean", 0},
    {"Corrected_Optical_Depth_Land", 0},          {"Corrected_Optical_Depth_Land", 1},
    {"Corrected_Optical_Depth_Land", 2},          {"Effective_Optical_Depth_Average_Ocean", 0},
    {"Effective_Optical_Depth_Average_Ocean", 1}, {"Effective_Optical_Depth_Average_Ocean", 2},
    {"Effective_Optical_Depth_Average_Ocean", 3}, {"Effective_Optical_Depth_Average_Ocean", 4},
    {"Effective_Optical_Depth_Average_Ocean", 5}, {"Effective_Optical_Depth_Average_Ocean", 6},
};

// What the server reports in place of a stored -9999.
constexpr float kMissing = 9999.0f;

// The value the server holds for band n at (r, c): the stored integer times the scale
// 0.001 in double precision, rounded to single precision; -9999 is the missing value.
float band_value(const SyntheticGranule& g, int band, int r, int c) {
  // The integer the granule writer stored at (r, c), taken from the writer's own function rather
  // than read back from the file.
  const short stored =
      synthetic_value(g, kBandFields[band - 1].field, kBandFields[band - 1].layer, r, c);
  if (stored == -9999) return kMissing;
  // The float scale is widened to double before the multiply, so the result matches the server's
  // value exactly; the tests compare floats with exact equality.
  return static_cast<float>(static_cast<double>(stored) * static_cast<double>(0.001f));
}

// True only for a sample within the granule's lines and elements; samples outside it read as 0 in
// both brit and raw.
bool inside(const SyntheticGranule& g, long r, long c) {
  return r >= 0 && r < g.lines && c >= 0 && c < g.elements;
}

// Brightness code for one sample. It is 0 outside the granule, 3 for missing, 5 below zero and 255
// above the band's upper limit. Otherwise it is trunc(v / upper * 250 + 5); for example, band 1
// with v = 0.75 gives 0.75 / 1.5 * 250 + 5 = 130.
int32_t brit(const SyntheticGranule& g, int band, long r, long c) {
  if (!inside(g, r, c)) return 0;
  const float v = band_value(g, band, static_cast<int>(r), static_cast<int>(c));
  // Band 2 (the ratio) spans 0 to 1.0 and every other band spans 0 to 1.5; these match the 1000
  // and 1500 in the calibration entries.
  const double upper = band == 2 ? 1.0 : 1.5;
  // Tested before the upper limit, since 9999 would otherwise become 255.
  if (v == kMissing) return 3;
  if (v < 0.0f) return 5;
  if (v > static_cast<float>(upper)) return 255;
  return static_cast<int32_t>(std::trunc(static_cast<double>(v) / upper * 250.0 + 5.0));
}

// RAW unit: the scaled value times 1000, truncated toward zero, or 9999 for missing. A float just
// below 0.123 therefore gives 122, not 123.
int32_t raw(const SyntheticGranule& g, int band, long r, long c) {
  if (!inside(g, r, c)) return 0;
  const float v = band_value(g, band, static_cast<int>(r), static_cast<int>(c));
  if (v == kMissing) return 9999;
  return static_cast<int32_t>(std::trunc(static_cast<double>(v) * 1000.0));
}

// What a decoder that sign-extends 1-byte values reports for value.
int32_t as_byte(int32_t value) { return static_cast<int8_t>(static_cast<uint8_t>(value)); }

// Bit pattern of v, so navigation words that hold floats can be compared as int32 words.
int32_t float_bits(float v) {
  int32_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  return bits;
}

// The word's four bytes in memory order, for comparing four-character tags such as "MOD4".
std::string word_text(const int32_t& word) {
  return std::string(reinterpret_cast<const char*>(&word), 4);
}

// A site with the dataset table and one synthetic granule.
class ImageSite : public ::testing::Test {
 protected:
  // Writes the dataset table mapping MODIS/AEROSOL to the granule mask, then the granule itself.
  // Both go into the temporary directory, so each test starts from the same site.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The mask is an absolute path under the temporary directory.
    ASSERT_TRUE(testing::write_file(dir_.file("RESOLV.SRV"), "N1=MODIS,N2=AEROSOL,MASK=" +
                                                                 dir_.path() + "/MOD04*.hdf\n"));
    // write_synthetic_granule returns 0 when the file was written.
    ASSERT_EQ(write_synthetic_granule(dir_.file(kGranuleName), granule_), 0);
  }

  // Runs the server on request; the stream lands in *stream.
  RunResult serve(const std::string& request, std::vector<uint8_t>* stream) {
    // Runs in the site directory and sends stdout to a file that is read back afterwards. The
    // listed environment variables are removed so the caller's environment cannot change the
    // server's behaviour.
    RunOptions options;
    options.cwd = dir_.path();
    options.stdout_path = dir_.file("stream");
    options.unset = {"ORVE_LOGGING", "ORVE_THROTTLE", "VXPATH", "ORVETIMEOUT"};
    const RunResult result =
        testing::run_server({"16777343", "0", "0", "0", "0", "0"}, request, options);
    *stream = testing::read_bytes(dir_.file("stream"));
    return result;
  }

  ScopedTempDir dir_;
  SyntheticGranule granule_;
};

TEST_F(ImageSite, EarthCentredBrightnessImage) {
  const SyntheticGranule& g = granule_;
  const int row = 100, col = 60;
  char lat_text[32], lon_text[32];
  // The coordinates are formatted to six decimals and parsed back, so the reference search below
  // uses exactly the numbers the server receives.
  std::snprintf(lat_text, sizeof(lat_text), "%.6f", synthetic_latitude(g, row, col));
  // The request gives the longitude west-positive.
  std::snprintf(lon_text, sizeof(lon_text), "%.6f", -synthetic_longitude(g, row, col));
  const double lat = std::strtod(lat_text, nullptr);
  // Negated back to east-positive for comparison with the synthetic longitudes.
  const double lon = -std::strtod(lon_text, nullptr);

  // Nearest sample by the search rule, over the whole granule.
  double best = 999.0;
  // Distance is |dlat| + |dlon|, with each difference rounded to float first. The strict < keeps
  // the first minimum in row-major order on ties.
  int near_r = 0, near_c = 0;
  for (int r = 0; r < g.lines; ++r) {
    for (int c = 0; c < g.elements; ++c) {
      const float dlat = static_cast<float>(lat - synthetic_latitude(g, r, c));
      const float dlon = static_cast<float>(lon - synthetic_longitude(g, r, c));
      const double d = std::fabs(double{dlat}) + std::fabs(double{dlon});
      if (d < best) {
        best = d;
        near_r = r;
        near_c = c;
      }
    }
  }
  // Guards against the six-decimal rounding having moved the nearest sample away from (100, 60).
  ASSERT_EQ(near_r, row);
  ASSERT_EQ(near_c, col);
  // 100 x 100 centred: the upper-left sample moves 49 up and 49 left.
  const int read_line = row - 49, read_element = col - 49;
  const int lines = 100, elements = 100, bands = 3;
  const int band_list[bands] = {1, 2, 6};
  // The window covers rows 51-150 and elements 11-110, so every sample lies inside the granule and
  // none read as 0.
  ASSERT_TRUE(inside(g, read_line + lines - 1, read_element + elements - 1));

  std::vector<uint8_t> stream;
  const std::string request = std::string("MODIS AEROSOL 0 EC ") + lat_text + " " + lon_text +
                              " X 100 100 BAND=1 2 6 UNIT=BRIT";
  const RunResult run = serve(request, &stream);
  ASSERT_EQ(run.exit_status, 0) << request;
  DecodedImage image;
  std::string error;
  ASSERT_EQ(decode_stream(stream, &image, &error), 0) << error;
  ASSERT_TRUE(image.has_image);
  EXPECT_EQ(image.reply.return_code, 0);
  EXPECT_EQ(image.reply.message, "");

  // Each latitude or longitude grid is 100*100*4 = 40000 bytes, so the auxiliary block is 80052
  // bytes. Each data line is a 4-byte prefix plus 3 bytes per element (304 bytes), giving 30400
  // bytes of data. The total is therefore 1280 + 80052 + 30400 = 111732.
  const int32_t lalo = lines * elements * 4;
  const int32_t aux = 2 * lalo + 52;
  const int32_t dat = lines * (elements * bands + 4);
  EXPECT_EQ(image.total_size, 256 + 512 + 512 + aux + dat);

  // Words not set stay 0. Words 5 and 6 are 1-based (52 and 12). 256, 768 and 1280 are the byte
  // offsets after the directory, the navigation block and the calibration block, so word 33 (1280
  // + aux) is where the data starts.
  int32_t want_dir[64] = {};
  want_dir[0] = -1;
  want_dir[1] = 4;
  want_dir[2] = 104;
  want_dir[3] = 105123;
  want_dir[4] = 163500;
  want_dir[5] = read_line + 1;
  want_dir[6] = read_element + 1;
  want_dir[8] = lines;
  want_dir[9] = elements;
  want_dir[10] = 1;
  want_dir[11] = 1;
  want_dir[12] = 1;
  want_dir[13] = bands;
  want_dir[14] = 4;
  want_dir[16] = 105123;
  want_dir[17] = 163500;
  want_dir[18] = 1 + 2 + 32;
  want_dir[33] = 1280 + aux;
  want_dir[34] = 256;
  want_dir[50] = 4;
  want_dir[58] = 1;
  want_dir[59] = 1280;
  want_dir[60] = 2;
  want_dir[62] = 768;
  for (int w = 0; w < 64; ++w) {
    // These words hold text and are checked as bytes below.
    if ((w >= 24 && w <= 31) || w == 51 || w == 52 || w == 55 || w == 56 || w == 57) continue;
    EXPECT_EQ(image.directory[w], want_dir[w]) << "directory word " << w;
  }
  // A 32-byte text field: 21 characters padded with 11 NULs.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image.directory[24]), 32),
            std::string("MODIS AEROSOL PRODUCT") + std::string(11, '\0'));
  EXPECT_EQ(word_text(image.directory[51]), "MOD4");
  EXPECT_EQ(word_text(image.directory[52]), "BRIT");
  EXPECT_EQ(word_text(image.directory[55]), std::string(4, '\0'));
  EXPECT_EQ(word_text(image.directory[56]), std::string(4, '\0'));
  EXPECT_EQ(word_text(image.directory[57]), "    ");

  // Navigation: extremes over the geo window (the data window, inside the granule).
  float lat_min = 999.0f, lat_max = -999.0f, lon_min = 999.0f, lon_max = -999.0f;
  // Collected in row-major order, the same order in which the decoder returns the grids.
  std::vector<float> lats, lons;
  for (int r = read_line; r < read_line + lines; ++r) {
    for (int c = read_element; c < read_element + elements; ++c) {
      const float la = synthetic_latitude(g, r, c), lo = synthetic_longitude(g, r, c);
      lats.push_back(la);
      lons.push_back(lo);
      lat_min = std::min(lat_min, la);
      lat_max = std::max(lat_max, la);
      lon_min = std::min(lon_min, lo);
      lon_max = std::max(lon_max, lo);
    }
  }
  // The first two navigation words are tags, so the numeric comparison starts at word 2.
  EXPECT_EQ(word_text(image.navigation[0]), "LALO");
  EXPECT_EQ(word_text(image.navigation[1]), "SERV");
  // Words 67-70 are the float extremes of the window. 73 and 74 (512 and 40512) are the offsets of
  // the latitude and longitude grids, the second starting one grid after the first.
  int32_t want_nav[128] = {};
  want_nav[65] = lines;
  want_nav[66] = elements;
  want_nav[67] = float_bits(lat_min);
  want_nav[68] = float_bits(lon_min);
  want_nav[69] = float_bits(lat_max);
  want_nav[70] = float_bits(lon_max);
  want_nav[71] = 1;
  want_nav[72] = 1;
  want_nav[73] = 512;
  want_nav[74] = 512 + lalo;
  want_nav[75] = read_line + 1;
  want_nav[76] = read_element + 1;
  want_nav[77] = aux;
  want_nav[78] = 24;
  want_nav[79] = lalo + 52;
  for (int w = 2; w < 128; ++w) {
    EXPECT_EQ(image.navigation[w], want_nav[w]) << "navigation word " << w;
  }

  ASSERT_EQ(image.calibration.size(), size_t{128});
  // Twelve 6-word entries, one per band: the band number, 0, the upper limit times 1000, 1, 0 and
  // the missing value 9999. Words 72-127 are zero.
  for (int n = 1; n <= 12; ++n) {
    const int32_t* e = &image.calibration[6 * (n - 1)];
    const int32_t want_entry[6] = {n, 0, n == 2 ? 1000 : 1500, 1, 0, 9999};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(e[k], want_entry[k]) << "band " << n << " word " << k;
  }
  for (int w = 72; w < 128; ++w) EXPECT_EQ(image.calibration[w], 0) << "calibration word " << w;

  EXPECT_EQ(image.latitude.name, "LATITUDE");
  EXPECT_EQ(image.longitude.name, "LONGITUDE");
  EXPECT_EQ(image.latitude.values, lats);
  EXPECT_EQ(image.longitude.values, lons);

  ASSERT_EQ(image.prefix_length, 4);
  ASSERT_EQ(image.values.size(), size_t{lines});
  ASSERT_EQ(image.line_prefixes.size(), size_t{lines});
  // The line prefix lists the requested band numbers, padded with 0 to four bytes.
  const std::vector<uint8_t> prefix = {1, 2, 6, 0};
  for (int i = 0; i < lines; ++i) {
    EXPECT_EQ(image.line_prefixes[i], prefix) << "line " << i;
    ASSERT_EQ(image.values[i].size(), size_t{elements * bands}) << "line " << i;
    for (int j = 0; j < elements; ++j) {
      for (int k = 0; k < bands; ++k) {
        // Values are interleaved by band within each element, at index j*bands+k. A code such as
        // 130 decodes as -126 and 255 as -1.
        const int32_t want = as_byte(brit(g, band_list[k], read_line + i, read_element + j));
        ASSERT_EQ(image.values[i][j * bands + k], want)
            << "line " << i << " element " << j << " band " << band_list[k];
      }
    }
  }
}

TEST_F(ImageSite, WholeGranuleAtLargestStep) {
  const SyntheticGranule& g = granule_;
  std::vector<uint8_t> stream;
  // A 99999 x 99999 request at the origin covers the whole granule. LMAG=-50 sets a line step of
  // 50, which directory word 11 reports, and no UNIT means RAW.
  const RunResult run = serve("MODIS AEROSOL 0 AU 0 0 X 99999 99999 BAND=1 LMAG=-50", &stream);
  ASSERT_EQ(run.exit_status, 0);
  DecodedImage image;
  std::string error;
  ASSERT_EQ(decode_stream(stream, &image, &error), 0) << error;
  ASSERT_TRUE(image.has_image);
  EXPECT_EQ(image.reply.return_code, 0);
  // Element count rounded up to a multiple of 4, e.g. 135 becomes 136. Columns added this way lie
  // outside the granule and read as 0.
  const int lines = g.lines, elements = (g.elements + 3) / 4 * 4;
  EXPECT_EQ(image.directory[8], lines);
  EXPECT_EQ(image.directory[9], elements);
  EXPECT_EQ(image.directory[11], 50);
  EXPECT_EQ(image.navigation[65], g.lines);     // the geo window is the whole granule
  EXPECT_EQ(image.navigation[66], g.elements);
  ASSERT_EQ(image.values.size(), size_t(lines));
  // RAW at 1 byte; granule rows 0, 50, ..., then rows below the granule are 0.
  for (int i = 0; i < lines; ++i) {
    ASSERT_EQ(image.values[i].size(), size_t(elements)) << "line " << i;
    for (int j = 0; j < elements; ++j) {
      // Output line i shows granule row 50*i. Once that row passes the granule's last line, the
      // line is all zeros. A missing 9999 truncated to one byte reads as 15.
      ASSERT_EQ(image.values[i][j], as_byte(raw(g, 1, 50L * i, j)))
          << "line " << i << " element " << j;
    }
  }
}

// Each request either falls outside the granule, answered with return code -30 and no image, or
// finds no sample and ends with status 255 and an empty stream.
TEST_F(ImageSite, RequestsThatPlaceNoImage) {
  struct Case {
    const char* request;
    int exit_status;
    bool reply;  // false: the process ends without a word
  };
  const Case cases[] = {
      {"MODIS AEROSOL 0 AU 5000 5000 X 10 10 BAND=1", 0, true},
      {"MODIS AEROSOL 0 AU -5000 -5000 X 10 10 BAND=1", 0, true},
      {"MODIS AEROSOL 0 IU 99999 1 X 10 10 BAND=1", 0, true},
      // The equator lies far outside the granule's latitudes.
      {"MODIS AEROSOL 0 EC 0 95 X 10 10 BAND=1", 255, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> stream;
    const RunResult run = serve(c.request, &stream);
    // Signal 0 shows the server exited on its own rather than being killed, including in the case
    // with status 255.
    EXPECT_EQ(run.signal, 0) << c.request;
    EXPECT_EQ(run.exit_status, c.exit_status) << c.request;
    if (!c.reply) {
      EXPECT_TRUE(stream.empty()) << c.request;
      continue;
    }
    DecodedImage image;
    std::string error;
    ASSERT_EQ(decode_stream(stream, &image, &error), 0) << c.request << ": " << error;
    EXPECT_FALSE(image.has_image) << c.request;
    EXPECT_EQ(image.reply.return_code, -30) << c.request;
    EXPECT_EQ(image.reply.message, "The portion of the image requested does not exist")
        << c.request;
  }
}

}  // namespace
}  // namespace hazeview
