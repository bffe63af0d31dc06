// Image geometry: placement of the six coordinate types, size rounding, the bounds test,
// the nearest-sample search, the existence check and the geo window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "server/stages.h"
#include "image_fixtures.h"

namespace hazeview {
namespace {

using testing::capture_trace;
using testing::earth_request;
using testing::fill_band_table;
using testing::fill_grid_geo;
using testing::position_request;

// Geolocation and band 1 of lines x elements (band arrays are not needed here).
GranuleFields geo_granule(int lines, int elements) {
  // Geolocation and band 1 share one size here; other tests build them separately to make the band
  // larger.
  GranuleFields f;
  fill_grid_geo(&f, lines, elements);
  fill_band_table(&f, lines, elements);
  return f;
}

double lat_of(const GranuleFields& f, int r, int c) {
  // Samples are stored row by row, geo_elements to a row; the row index is widened before the
  // multiply.
  return f.latitude[static_cast<size_t>(r) * f.geo_elements + c];
}
double lon_of(const GranuleFields& f, int r, int c) {
  return f.longitude[static_cast<size_t>(r) * f.geo_elements + c];
}

std::string describe(const ImageRequest& r) {
  // Used only in failure messages; snprintf cuts anything past 160 bytes.
  char text[160];
  std::snprintf(text, sizeof(text), "%s line=%d element=%d lat=%.9g lon=%.9g size=%dx%d step=%dx%d",
                r.coord_type, r.line, r.element, r.latitude, r.longitude, r.line_count,
                r.element_count, r.line_step, r.element_step);
  return text;
}

TEST(ComputeGeometry, PlacesEachCoordinateType) {
  const GranuleFields f = geo_granule(1300, 200);
  struct Case {
    ImageRequest request;
    int32_t image_line, image_element, read_line, read_element, ending_line, ending_element;
  };
  const Case cases[] = {
      // Upper-left on the nearest sample, row 10 column 20.
      {earth_request("EU", lat_of(f, 10, 20), lon_of(f, 10, 20), 4, 8), 11, 21, 10, 20, 13, 27},
      // Near, not on, a sample: still row 10 column 20.
      {earth_request("EU", lat_of(f, 10, 20) + 0.004, lon_of(f, 10, 20) - 0.01, 4, 8), 11, 21,
       10, 20, 13, 27},
      // Centred: 5 lines at step 2 move up by 2 x 2; 8 elements move left by 3.
      {earth_request("EC", lat_of(f, 100, 40), lon_of(f, 100, 40), 5, 8, 2, 1), 97, 38, 96, 37,
       105, 44},
      // Centred with an even count: the count less one is halved (239 for 480 lines).
      {earth_request("EC", lat_of(f, 300, 100), lon_of(f, 300, 100), 480, 8), 62, 98, 61, 97,
       540, 104},
      {position_request("IU", 1, 1, 10, 8), 1, 1, 0, 0, 9, 7},
      {position_request("IC", 1000, 100, 480, 8), 761, 97, 760, 96, 1239, 103},
      {position_request("IC", 100, 50, 5, 8, 3, 2), 94, 44, 93, 43, 107, 58},
      // The area rule halves the count itself: 240 for 480 lines, 4 for 8 elements.
      {position_request("AC", 1000, 100, 480, 8), 761, 97, 760, 96, 1239, 103},
      {position_request("AC", 100, 50, 5, 8, 3, 2), 95, 43, 94, 42, 108, 57},
      {position_request("AU", 7, 9, 5, 8, 2, 3), 8, 10, 7, 9, 16, 32},
  };
  for (const Case& c : cases) {
    ImageGeometry g;
    ASSERT_EQ(compute_geometry(c.request, f, &g), kGeometryOk) << describe(c.request);
    EXPECT_EQ(g.image_line, c.image_line) << describe(c.request);
    EXPECT_EQ(g.image_element, c.image_element) << describe(c.request);
    EXPECT_EQ(g.read_line, c.read_line) << describe(c.request);
    EXPECT_EQ(g.read_element, c.read_element) << describe(c.request);
    EXPECT_EQ(g.ending_line, c.ending_line) << describe(c.request);
    EXPECT_EQ(g.ending_element, c.ending_element) << describe(c.request);
    // Steps are copied from the request unchanged.
    EXPECT_EQ(g.line_step, c.request.line_step) << describe(c.request);
    EXPECT_EQ(g.element_step, c.request.element_step) << describe(c.request);
  }
}

// Element counts round up to a multiple of four (5 to 8, 135 to 136, 99998 to 100000); line counts
// are not rounded.
TEST(ComputeGeometry, RoundsElementCountUpToFour) {
  const GranuleFields f = geo_granule(30, 40);
  struct Case {
    int lines, elements, want_lines, want_elements;
  };
  const Case cases[] = {
      {1, 1, 1, 4}, {1, 4, 1, 4}, {3, 5, 3, 8}, {10, 135, 10, 136}, {480, 640, 480, 640},
      {480, 641, 480, 644}, {7, 99998, 7, 100000},
  };
  for (const Case& c : cases) {
    // Starting at 0 with step 1, the last element is the count less one.
    const ImageRequest r = position_request("AU", 0, 0, c.lines, c.elements);
    ImageGeometry g;
    ASSERT_EQ(compute_geometry(r, f, &g), kGeometryOk) << describe(r);
    EXPECT_EQ(g.line_count, c.want_lines) << describe(r);
    EXPECT_EQ(g.element_count, c.want_elements) << describe(r);
    EXPECT_EQ(g.ending_element, c.want_elements - 1) << describe(r);
  }
}

TEST(ComputeGeometry, WholeGranuleTakesBandOneSize) {
  // Band 1 is 200 x 135; 135 rounds up to 136, one column beyond the granule.
  const GranuleFields f = geo_granule(200, 135);
  // Counts of 99999 are cut to band 1's size before rounding, giving 200 lines and 136 elements,
  // while the geo window stops at the granule's last column, 134.
  const ImageRequest r = position_request("AU", 0, 0, 99999, 99999);
  ImageGeometry g;
  ASSERT_EQ(compute_geometry(r, f, &g), kGeometryOk);
  EXPECT_EQ(g.line_count, 200);
  EXPECT_EQ(g.element_count, 136);
  EXPECT_EQ(g.ending_line, 199);
  EXPECT_EQ(g.ending_element, 135);
  EXPECT_EQ(g.geo_start_line, 0);
  EXPECT_EQ(g.geo_end_line, 199);
  EXPECT_EQ(g.geo_end_element, 134);
  EXPECT_EQ(g.geo_line_count, 200);
  EXPECT_EQ(g.geo_element_count, 135);
}

// The bounds are inclusive: a value on a bound is accepted and the next representable double
// beyond it is rejected.
TEST(ComputeGeometry, BoundsAreInclusive) {
  const GranuleFields f = geo_granule(30, 40);
  const double inf = std::numeric_limits<double>::infinity();
  const double lat_mid = lat_of(f, 15, 20), lon_mid = lon_of(f, 15, 20);
  struct Case {
    const char* what;
    double lat, lon;
    int want;
  };
  const Case cases[] = {
      {"on largest latitude", f.lat_max, lon_mid, kGeometryOk},
      {"beyond largest latitude", std::nextafter(double{f.lat_max}, inf), lon_mid,
       kGeometryOutsideBounds},
      {"on smallest latitude", f.lat_min, lon_mid, kGeometryOk},
      {"beyond smallest latitude", std::nextafter(double{f.lat_min}, -inf), lon_mid,
       kGeometryOutsideBounds},
      {"on largest longitude", lat_mid, f.lon_max, kGeometryOk},
      {"beyond largest longitude", lat_mid, std::nextafter(double{f.lon_max}, inf),
       kGeometryOutsideBounds},
      {"on smallest longitude", lat_mid, f.lon_min, kGeometryOk},
      {"beyond smallest longitude", lat_mid, std::nextafter(double{f.lon_min}, -inf),
       kGeometryOutsideBounds},
      {"far away", 0.0, 0.0, kGeometryOutsideBounds},
  };
  for (const Case& c : cases) {
    ImageGeometry g;
    EXPECT_EQ(compute_geometry(earth_request("EU", c.lat, c.lon, 4, 4), f, &g), c.want)
        << c.what;
  }
}

TEST(ComputeGeometry, GranuleWithoutValidLatitudeRejectsEveryPosition) {
  GranuleFields f = geo_granule(10, 12);
  for (float& v : f.latitude) v = testing::kGeoMissing;
  // Every latitude holds the missing value and the bounds are recomputed from them, so no position
  // falls inside.
  testing::update_geo_bounds(&f);
  ImageGeometry g;
  EXPECT_EQ(compute_geometry(earth_request("EC", 0.0, lon_of(f, 0, 0), 4, 4), f, &g),
            kGeometryOutsideBounds);
}

// A granule of 2 rows x 3 columns whose samples the tie cases set one by one; the corner
// samples keep the bounds wide and lie far from the requested position.
GranuleFields tie_granule(float a_lat, float a_lon, float b_lat, float b_lon) {
  // The corners at plus and minus 40 latitude and plus and minus 100 longitude lie far from the
  // target while keeping it inside the bounds.
  GranuleFields f;
  f.geo_lines = 2;
  f.geo_elements = 3;
  f.latitude = {40.0f, a_lat, 40.0f, -40.0f, b_lat, -40.0f};
  f.longitude = {100.0f, a_lon, -100.0f, 100.0f, b_lon, -100.0f};
  testing::update_geo_bounds(&f);
  fill_band_table(&f, 2, 3);
  return f;
}

TEST(ComputeGeometry, NearestSampleTieRules) {
  // Distance to the target 30, 0 comes from differences taken in single precision whose magnitudes
  // are summed in double precision, and a later sample wins only when strictly closer.
  const double lat = 30.0, lon = 0.0;
  // Just below -20 in single precision: its exact difference to 30 is larger than that of
  // -20 itself, but both round to the same single-precision difference.
  const float below20 = std::nextafter(-20.0f, -100.0f);
  // These guards make sure each tie case really tests the rounding it names.
  ASSERT_NE(lat - below20, lat - -20.0f);
  ASSERT_EQ(static_cast<float>(lat - below20), static_cast<float>(lat - -20.0f));
  // A longitude difference that vanishes when added to 50 in single precision but not in
  // double precision.
  const float tiny = 1e-6f;
  ASSERT_EQ(50.0f + tiny, 50.0f);
  ASSERT_NE(50.0 + tiny, 50.0);

  struct Case {
    const char* what;
    float a_lat, a_lon, b_lat, b_lon;  // a at row 0 column 1, b at row 1 column 1
    int want_row;
  };
  const Case cases[] = {
      {"equal samples: the first in row order wins", -20.0f, 0.0f, -20.0f, 0.0f, 0},
      {"equal after rounding to single precision: the first wins", below20, 0.0f, -20.0f,
       0.0f, 0},
      {"magnitudes summed in double precision: the later, closer one wins", -20.0f, tiny,
       -20.0f, 0.0f, 1},
      {"a strictly closer later sample wins", -20.0f, 0.0f, -19.5f, 0.0f, 1},
      {"a missing sample never wins", -20.0f, 0.0f, testing::kGeoMissing,
       testing::kGeoMissing, 0},
  };
  for (const Case& c : cases) {
    const GranuleFields f = tie_granule(c.a_lat, c.a_lon, c.b_lat, c.b_lon);
    ImageGeometry g;
    // One line of four elements starting on the nearest sample, which lies in column 1 in every
    // case.
    ASSERT_EQ(compute_geometry(earth_request("EU", lat, lon, 1, 4), f, &g), kGeometryOk)
        << c.what;
    EXPECT_EQ(g.read_line, c.want_row) << c.what;
    EXPECT_EQ(g.read_element, 1) << c.what;
  }
}

TEST(ComputeGeometry, ExistenceCheckAgainstBandOne) {
  // Band 1 is 30 x 40.
  const GranuleFields f = geo_granule(30, 40);
  struct Case {
    ImageRequest request;
    int want;
  };
  // Existence is judged against band 1: the read start must be below 30 lines and 40 elements and
  // the ending position must not be negative; AU line -10 with 10 lines ends at -1 and fails,
  // while -9 ends at 0 and passes.
  const Case cases[] = {
      {position_request("AU", 30, 0, 10, 8), kGeometryNoPortion},   // read line == lines
      {position_request("IU", 31, 1, 10, 8), kGeometryNoPortion},   // read line 30
      {position_request("AU", 29, 0, 10, 8), kGeometryOk},          // last line
      {position_request("AU", -10, 0, 10, 8), kGeometryNoPortion},  // ending line -1
      {position_request("AU", -9, 0, 10, 8), kGeometryOk},          // ending line 0
      {position_request("AU", 0, 40, 10, 8), kGeometryNoPortion},   // read element == elements
      {position_request("AU", 0, 39, 10, 8), kGeometryOk},
      {position_request("AU", 0, -8, 10, 8), kGeometryNoPortion},   // ending element -1
      {position_request("AU", 0, -7, 10, 8), kGeometryOk},
      {position_request("AU", 0, -7, 10, 5), kGeometryOk},  // 5 rounds to 8: ending 0
      // Centred at element -8, 8 elements at step 2: read element -16, ending -1.
      {position_request("AC", 2, -8, 10, 8, 1, 2), kGeometryNoPortion},
      {position_request("AC", 2, -7, 10, 8, 1, 2), kGeometryOk},
      // No placement exists for other coordinate types.
      {position_request("XY", 0, 0, 10, 8), kGeometryNoPortion},
  };
  for (const Case& c : cases) {
    ImageGeometry g;
    // A recognisable value shows that a failing call leaves the output untouched.
    g.read_line = 12345;
    EXPECT_EQ(compute_geometry(c.request, f, &g), c.want) << describe(c.request);
    if (c.want != kGeometryOk) {
      EXPECT_EQ(g.read_line, 12345) << "left unchanged: " << describe(c.request);
    }
  }
}

TEST(ComputeGeometry, GeoWindow) {
  const GranuleFields f = geo_granule(30, 40);
  struct Case {
    const char* what;
    ImageRequest request;
    int32_t start_line, end_line, start_element, end_element;
  };
  const Case cases[] = {
      {"inside", position_request("AU", 2, 3, 10, 12), 2, 11, 3, 14},
      {"starts above and left", position_request("AU", -5, -6, 10, 8), 0, 4, 0, 1},
      {"one line gets two", position_request("AU", 5, 0, 1, 8), 5, 6, 0, 7},
      {"one line on the last line", position_request("AU", 29, 0, 1, 8), 29, 29, 0, 7},
      {"ending on line 0 from above gets two", position_request("AU", -9, 0, 10, 8), 0, 1, 0,
       7},
      {"cut at the bottom and right", position_request("AU", 25, 36, 10, 8), 25, 29, 36, 39},
      {"full resolution whatever the steps", position_request("AU", 2, 3, 4, 8, 3, 2), 2, 13,
       3, 18},
  };
  for (const Case& c : cases) {
    ImageGeometry g;
    ASSERT_EQ(compute_geometry(c.request, f, &g), kGeometryOk) << c.what;
    EXPECT_EQ(g.geo_start_line, c.start_line) << c.what;
    EXPECT_EQ(g.geo_end_line, c.end_line) << c.what;
    EXPECT_EQ(g.geo_start_element, c.start_element) << c.what;
    EXPECT_EQ(g.geo_end_element, c.end_element) << c.what;
    EXPECT_EQ(g.geo_line_count, c.end_line - c.start_line + 1) << c.what;
    EXPECT_EQ(g.geo_element_count, c.end_element - c.start_element + 1) << c.what;
  }
}

TEST(ComputeGeometry, BandOneLargerThanGeolocation) {
  struct Case {
    const char* what;
    int band_lines, band_elements;
    ImageRequest request;
    int want;
    int32_t geo_end_line, geo_end_element;
  };
  // Geolocation arrays of 200 x 40 under band arrays that may be larger.
  const Case cases[] = {
      {"window below the geolocation rows", 300, 40, position_request("AU", 250, 0, 4, 8),
       kGeometryNoPortion, 0, 0},
      {"window right of the geolocation columns", 200, 60, position_request("AU", 0, 45, 4, 8),
       kGeometryNoPortion, 0, 0},
      {"window reaching into the geolocation rows", 300, 40,
       position_request("AU", 190, 0, 20, 8), kGeometryOk, 199, 7},
  };
  for (const Case& c : cases) {
    GranuleFields f;
    fill_grid_geo(&f, 200, 40);
    fill_band_table(&f, c.band_lines, c.band_elements);
    ImageGeometry g;
    ASSERT_EQ(compute_geometry(c.request, f, &g), c.want) << c.what;
    // Window values are checked only on success.
    if (c.want != kGeometryOk) continue;
    EXPECT_EQ(g.geo_end_line, c.geo_end_line) << c.what;
    EXPECT_EQ(g.geo_end_element, c.geo_end_element) << c.what;
    EXPECT_GE(g.geo_line_count, 1) << c.what;
    EXPECT_GE(g.geo_element_count, 1) << c.what;
  }
}

// The server name is passed first, filling the %s that opens every expected trace line.
std::string line(const char* format, int a) {
  char text[200];
  std::snprintf(text, sizeof(text), format, kServerName, a);
  return text;
}
std::string line(const char* format, int a, int b) {
  char text[200];
  std::snprintf(text, sizeof(text), format, kServerName, a, b);
  return text;
}
// The extra 0 is ignored by a format holding only the server name.
std::string line(const char* format) { return line(format, 0); }

TEST(ComputeGeometryTrace, EarthCentred) {
  const GranuleFields f = geo_granule(200, 64);
  const ImageRequest r = earth_request("EC", lat_of(f, 100, 20), lon_of(f, 100, 20), 5, 8, 2);
  ImageGeometry g;
  int rc = 1;
  // capture_trace returns the trace lines written while the lambda runs.
  const auto lines = capture_trace([&] { rc = compute_geometry(r, f, &g); });
  ASSERT_EQ(rc, kGeometryOk);
  // Nearest row 100, column 20; 5 lines at step 2 move up 4, 8 elements move left 3.
  const std::vector<std::string> want = {
      line("%s       COORDINATE TRANSFORMS"),
      line("%s       image_line=%d image_element=%d", 101, 21),
      line("%s       MOVED image_line=%d image_element=%d", 97, 18),
      line("%s       read_line=%d read_element=%d", 96, 17),
      line("%s       LAST image_line=%d image_element=%d", 97, 18),
      line("%s         starting_line=%d  starting_element=%d", 97, 18),
      line("%s       DATA REQUEST"),
      line("%s         READ DATA: line size=%d", 10),
      line("%s         READ DATA: element size=%d", 8),
      line("%s         READ DATA: starting line=%d", 96),
      line("%s         READ DATA: starting element=%d", 17),
      line("%s         READ DATA: ending line=%d", 105),
      line("%s         READ DATA: ending element=%d", 24),
      line("%s         READ DATA: image_line_size=%d", 200),
      line("%s         READ DATA: image_element_size=%d", 64),
      line("%s       GEO REQUEST"),
      line("%s         READ GEO: line size=%d", 10),
      line("%s         READ GEO: element size=%d", 8),
      line("%s         READ GEO: starting line=%d", 96),
      line("%s         READ GEO: starting element=%d", 17),
      line("%s         READ GEO: ending line=%d", 105),
      line("%s         READ GEO: ending element=%d", 24),
  };
  // READ DATA sizes are count times step, 10 lines by 8 elements, so the data window ends at 96 +
  // 10 - 1 = 105 and 17 + 8 - 1 = 24; the image sizes are band 1's 200 x 64, and the geo window
  // repeats the data window because it lies inside the granule.
  EXPECT_EQ(lines, want);
}

TEST(ComputeGeometryTrace, AreaCentredAndFailures) {
  const GranuleFields f = geo_granule(30, 40);
  struct Case {
    const char* what;
    ImageRequest request;
    std::vector<std::string> want;
  };
  // Area centre 10, 20 with 4 x 8 moves back half of each count to the upper corner 8, 16, and the
  // traced starting position is one more, 9, 17. Outside the bounds only two lines are written;
  // for IU element 50 the read element 49 lies beyond the 40 columns, so the data window is traced
  // but the check fails before the geo window.
  const Case cases[] = {
      {"area centre",
       position_request("AC", 10, 20, 4, 8),
       {line("%s       COORDINATE TRANSFORMS"),
        line("%s         Area Center line=%d  element=%d", 10, 20),
        line("%s         Area Upper line=%d  element=%d", 8, 16),
        line("%s         starting_line=%d  starting_element=%d", 9, 17),
        line("%s       DATA REQUEST"),
        line("%s         READ DATA: line size=%d", 4),
        line("%s         READ DATA: element size=%d", 8),
        line("%s         READ DATA: starting line=%d", 8),
        line("%s         READ DATA: starting element=%d", 16),
        line("%s         READ DATA: ending line=%d", 11),
        line("%s         READ DATA: ending element=%d", 23),
        line("%s         READ DATA: image_line_size=%d", 30),
        line("%s         READ DATA: image_element_size=%d", 40),
        line("%s       GEO REQUEST"),
        line("%s         READ GEO: line size=%d", 4),
        line("%s         READ GEO: element size=%d", 8),
        line("%s         READ GEO: starting line=%d", 8),
        line("%s         READ GEO: starting element=%d", 16),
        line("%s         READ GEO: ending line=%d", 11),
        line("%s         READ GEO: ending element=%d", 23)}},
      {"outside the bounds",
       earth_request("EU", 0.0, 0.0, 4, 8),
       {line("%s       COORDINATE TRANSFORMS"), line("%s       segment fails lat/lon bounds")}},
      {"no portion: the data window is traced, the geo window is not",
       position_request("IU", 1, 50, 4, 8),
       {line("%s       COORDINATE TRANSFORMS"),
        line("%s         starting_line=%d  starting_element=%d", 1, 50),
        line("%s       DATA REQUEST"),
        line("%s         READ DATA: line size=%d", 4),
        line("%s         READ DATA: element size=%d", 8),
        line("%s         READ DATA: starting line=%d", 0),
        line("%s         READ DATA: starting element=%d", 49),
        line("%s         READ DATA: ending line=%d", 3),
        line("%s         READ DATA: ending element=%d", 56),
        line("%s         READ DATA: image_line_size=%d", 30),
        line("%s         READ DATA: image_element_size=%d", 40)}},
  };
  for (const Case& c : cases) {
    ImageGeometry g;
    const auto lines = capture_trace([&] { compute_geometry(c.request, f, &g); });
    EXPECT_EQ(lines, c.want) << c.what;
  }
}

}  // namespace
}  // namespace hazeview
