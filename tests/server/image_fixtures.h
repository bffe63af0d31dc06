// Helpers of the geometry and transfer tests: small granules built in memory (a regular
// latitude/longitude grid and twelve band arrays with the band table of a real granule),
// requests of the six coordinate types, and capture of the trace lines a call writes.
#ifndef HAZEVIEW_TESTS_SERVER_IMAGE_FIXTURES_H_
#define HAZEVIEW_TESTS_SERVER_IMAGE_FIXTURES_H_

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/trace.h"
#include "server/types.h"
#include "support/test_support.h"

namespace hazeview::testing {

constexpr float kGeoMissing = -999.0f;
constexpr float kBandMissing = 9999.0f;

// Smallest and largest values that are not -999.0 (999.0 / -999.0 when there are none).
inline void geo_bounds(const std::vector<float>& values, float* lo, float* hi) {
  *lo = 999.0f;
  *hi = -999.0f;
  for (float v : values) {
    if (v == kGeoMissing) continue;
    if (v < *lo) *lo = v;
    if (v > *hi) *hi = v;
  }
}

inline void update_geo_bounds(GranuleFields* f) {
  geo_bounds(f->latitude, &f->lat_min, &f->lat_max);
  geo_bounds(f->longitude, &f->lon_min, &f->lon_max);
}

// The band value a granule reader produces from a stored 16-bit integer.
inline float scaled_value(int stored) {
  if (stored == -9999) return kBandMissing;
  return static_cast<float>(static_cast<double>(stored) * static_cast<double>(0.001f) +
                            static_cast<double>(0.0f));
}

// The stored integer behind band n's sample (r, c) in the grid granule: values from -0.1
// to 1.699 (below the lower and above the upper bound too), every 11th sample missing.
inline int grid_stored(int band, int r, int c) {
  if ((r * 13 + c * 5 + band) % 11 == 0) return -9999;
  return (r * 31 + c * 17 + band * 7) % 1800 - 100;
}

// Geolocation arrays of lines x elements: latitude 60 - 0.02 r, longitude -120 + 0.05 c.
inline void fill_grid_geo(GranuleFields* f, int lines, int elements) {
  f->geo_lines = lines;
  f->geo_elements = elements;
  f->latitude.assign(static_cast<size_t>(lines) * elements, 0.0f);
  f->longitude.assign(static_cast<size_t>(lines) * elements, 0.0f);
  for (int r = 0; r < lines; ++r) {
    for (int c = 0; c < elements; ++c) {
      f->latitude[static_cast<size_t>(r) * elements + c] = static_cast<float>(60.0 - 0.02 * r);
      f->longitude[static_cast<size_t>(r) * elements + c] =
          static_cast<float>(-120.0 + 0.05 * c);
    }
  }
  update_geo_bounds(f);
}

// The band table of a real granule, every band lines x elements.
inline void fill_band_table(GranuleFields* f, int lines, int elements) {
  for (int b = 0; b < kMaxBands; ++b) {
    BandRow& row = f->band_table[b];
    row.lines = lines;
    row.elements = elements;
    row.lower = 0.0f;
    row.upper = b == 1 ? 1.0f : 1.5f;
    row.scale = 0.001f;
    row.offset = 0.0f;
    row.missing = kBandMissing;
  }
}

// Twelve band arrays of lines x elements from grid_stored.
inline void fill_grid_bands(GranuleFields* f, int lines, int elements) {
  fill_band_table(f, lines, elements);
  for (int b = 0; b < kMaxBands; ++b) {
    f->bands[b].assign(static_cast<size_t>(lines) * elements, 0.0f);
    for (int r = 0; r < lines; ++r) {
      for (int c = 0; c < elements; ++c) {
        f->bands[b][static_cast<size_t>(r) * elements + c] = scaled_value(grid_stored(b + 1, r, c));
      }
    }
  }
  for (bool& mark : f->read_marks) mark = true;
}

// A complete granule whose geolocation arrays and bands share one shape.
inline GranuleFields grid_granule(int lines, int elements) {
  GranuleFields f;
  fill_grid_geo(&f, lines, elements);
  fill_grid_bands(&f, lines, elements);
  return f;
}

// Requests of the image/area types (line, element) and the earth types (lat, lon east).
inline ImageRequest position_request(const char* type, int line, int element, int lines,
                                     int elements, int line_step = 1, int element_step = 1) {
  ImageRequest r;
  const size_t n = std::min(std::strlen(type), sizeof(r.coord_type) - 1);
  std::memcpy(r.coord_type, type, n);
  r.coord_type[n] = '\0';
  r.line = line;
  r.element = element;
  r.line_count = lines;
  r.element_count = elements;
  r.line_step = line_step;
  r.element_step = element_step;
  r.band_count = 1;
  r.bands[0] = 1;
  return r;
}

inline ImageRequest earth_request(const char* type, double lat, double lon, int lines,
                                  int elements, int line_step = 1, int element_step = 1) {
  ImageRequest r = position_request(type, 0, 0, lines, elements, line_step, element_step);
  r.latitude = lat;
  r.longitude = lon;
  return r;
}

// Runs fn with tracing on in a fresh working directory and returns the trace lines it
// wrote (without their CR LF).
inline std::vector<std::string> capture_trace(const std::function<void()>& fn) {
  ScopedTempDir dir;
  std::vector<char> cwd(4096);
  if (getcwd(cwd.data(), cwd.size()) == nullptr || chdir(dir.path().c_str()) != 0) return {};
  trace_reset_for_test();
  set_trace_level(1);
  fn();
  trace_reset_for_test();
  const std::string text = read_file(dir.file("trce"));
  if (chdir(cwd.data()) != 0) return {};
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start) + "<unterminated>");
  return lines;
}

}  // namespace hazeview::testing

#endif  // HAZEVIEW_TESTS_SERVER_IMAGE_FIXTURES_H_
