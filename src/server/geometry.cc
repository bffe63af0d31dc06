// Image geometry: turns the request's coordinate type, position, steps and size into the
// data window (which granule samples make up the image) and the geo window (which
// latitudes and longitudes go with it).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/trace.h"
#include "server/stages.h"

namespace hazeview {
namespace {

// Asks for the whole granule in one direction.
constexpr int32_t kWholeGranule = 99999;
// Every image line is a whole number of 32-bit words, so elements come in fours.
constexpr int32_t kElementMultiple = 4;
// Starting distance of the nearest-sample search; any real sample is closer.
constexpr double kFarDistance = 999.0;

enum class Origin { kEarth, kImage, kArea, kUnknown };

struct CoordType {
  Origin origin;
  bool centred;
};

CoordType classify(const char* type) {
  static constexpr struct {
    const char* text;
    CoordType kind;
  } kTypes[] = {
      {"EC", {Origin::kEarth, true}}, {"EU", {Origin::kEarth, false}},
      {"IC", {Origin::kImage, true}}, {"IU", {Origin::kImage, false}},
      {"AC", {Origin::kArea, true}},  {"AU", {Origin::kArea, false}},
  };
  for (const auto& t : kTypes) {
    if (std::strncmp(type, t.text, sizeof("EC")) == 0) return t.kind;
  }
  return {Origin::kUnknown, false};
}

// Row and column of the sample nearest to (lat, lon), rows outer and columns inner. The
// differences are rounded to single precision before their magnitudes are summed in double
// precision; only a strictly smaller distance replaces the best, so the first of equal
// distances in row order wins. Missing (-999.0) samples take part like any other: their
// distance is always larger than that of a real sample.
void nearest_sample(const GranuleFields& fields, double lat, double lon, int32_t* row,
                    int32_t* column) {
  const float* lats = fields.latitude.data();
  const float* lons = fields.longitude.data();
  const int64_t lines = fields.geo_lines;
  const int64_t elements = fields.geo_elements;
  double best = kFarDistance;
  int64_t best_index = 0;
  const int64_t count = lines > 0 && elements > 0 ? lines * elements : 0;
  for (int64_t i = 0; i < count; ++i) {
    const float dlat = static_cast<float>(lat - lats[i]);
    const float dlon = static_cast<float>(lon - lons[i]);
    const double distance = std::fabs(static_cast<double>(dlat)) +
                            std::fabs(static_cast<double>(dlon));
    if (distance < best) {
      best = distance;
      best_index = i;
    }
  }
  // The flat index runs row by row, so it splits back into the row and column of the scan.
  *row = count > 0 ? static_cast<int32_t>(best_index / elements) : 0;
  *column = count > 0 ? static_cast<int32_t>(best_index % elements) : 0;
}

// Narrows a window coordinate to the 32-bit fields of the geometry. The window arithmetic
// runs in 64 bits so that extreme request positions cannot overflow; such windows fail
// the existence check, and the stored value then only feeds the trace.
int32_t narrow(int64_t v) { return static_cast<int32_t>(v); }

}  // namespace

int compute_geometry(const ImageRequest& request, const GranuleFields& fields,
                     ImageGeometry* geometry) {
  const BandRow& band1 = fields.band_table[0];
  tracef("%s       COORDINATE TRANSFORMS", kServerName);

  int64_t line_count = request.line_count == kWholeGranule ? band1.lines : request.line_count;
  int64_t element_count =
      request.element_count == kWholeGranule ? band1.elements : request.element_count;
  if (element_count % kElementMultiple != 0) {
    element_count += kElementMultiple - element_count % kElementMultiple;
  }
  const int64_t line_step = request.line_step;
  const int64_t element_step = request.element_step;

  const CoordType type = classify(request.coord_type);
  int64_t image_line = 0, image_element = 0, read_line = 0, read_element = 0;
  switch (type.origin) {
    case Origin::kEarth: {
      if (request.latitude < fields.lat_min || request.latitude > fields.lat_max ||
          request.longitude < fields.lon_min || request.longitude > fields.lon_max) {
        tracef("%s       segment fails lat/lon bounds", kServerName);
        return kGeometryOutsideBounds;
      }
      int32_t row = 0, column = 0;
      nearest_sample(fields, request.latitude, request.longitude, &row, &column);
      image_line = int64_t{row} + 1;
      image_element = int64_t{column} + 1;
      tracef("%s       image_line=%d image_element=%d", kServerName, narrow(image_line),
             narrow(image_element));
      if (type.centred) {
        image_line -= ((line_count - 1) / 2) * line_step;
        image_element -= ((element_count - 1) / 2) * element_step;
        tracef("%s       MOVED image_line=%d image_element=%d", kServerName,
               narrow(image_line), narrow(image_element));
      }
      read_line = image_line - 1;
      read_element = image_element - 1;
      tracef("%s       read_line=%d read_element=%d", kServerName, narrow(read_line),
             narrow(read_element));
      tracef("%s       LAST image_line=%d image_element=%d", kServerName,
             narrow(image_line), narrow(image_element));
      break;
    }
    case Origin::kImage:
      image_line = request.line;
      image_element = request.element;
      if (type.centred) {
        image_line -= ((line_count - 1) / 2) * line_step;
        image_element -= ((element_count - 1) / 2) * element_step;
      }
      read_line = image_line - 1;
      read_element = image_element - 1;
      break;
    case Origin::kArea:
      read_line = request.line;
      read_element = request.element;
      if (type.centred) {
        tracef("%s         Area Center line=%d  element=%d", kServerName, request.line,
               request.element);
        // The area rule halves the count itself, not the count less one.
        read_line -= (line_count / 2) * line_step;
        read_element -= (element_count / 2) * element_step;
        tracef("%s         Area Upper line=%d  element=%d", kServerName, narrow(read_line),
               narrow(read_element));
      }
      image_line = read_line + 1;
      image_element = read_element + 1;
      break;
    case Origin::kUnknown:
      // No placement is defined for any other coordinate type: nothing of the granule can
      // be named by it.
      return kGeometryNoPortion;
  }
  tracef("%s         starting_line=%d  starting_element=%d", kServerName, narrow(image_line),
         narrow(image_element));

  tracef("%s       DATA REQUEST", kServerName);
  const int64_t line_extent = line_count * line_step;
  const int64_t element_extent = element_count * element_step;
  const int64_t ending_line = read_line + line_extent - 1;
  const int64_t ending_element = read_element + element_extent - 1;
  tracef("%s         READ DATA: line size=%d", kServerName, narrow(line_extent));
  tracef("%s         READ DATA: element size=%d", kServerName, narrow(element_extent));
  tracef("%s         READ DATA: starting line=%d", kServerName, narrow(read_line));
  tracef("%s         READ DATA: starting element=%d", kServerName, narrow(read_element));
  tracef("%s         READ DATA: ending line=%d", kServerName, narrow(ending_line));
  tracef("%s         READ DATA: ending element=%d", kServerName, narrow(ending_element));
  tracef("%s         READ DATA: image_line_size=%d", kServerName, band1.lines);
  tracef("%s         READ DATA: image_element_size=%d", kServerName, band1.elements);
  if (read_line >= band1.lines || ending_line < 0 || read_element >= band1.elements ||
      ending_element < 0) {
    return kGeometryNoPortion;
  }

  tracef("%s       GEO REQUEST", kServerName);
  const int64_t geo_start_line = read_line < 0 ? 0 : read_line;
  const int64_t geo_start_element = read_element < 0 ? 0 : read_element;
  // A single-line image still gets two lines of latitudes and longitudes.
  int64_t geo_end_line = ending_line == geo_start_line ? ending_line + 1 : ending_line;
  int64_t geo_end_element = ending_element;
  if (geo_end_line >= fields.geo_lines) geo_end_line = int64_t{fields.geo_lines} - 1;
  if (geo_end_element >= fields.geo_elements) {
    geo_end_element = int64_t{fields.geo_elements} - 1;
  }
  const int64_t geo_line_count = geo_end_line - geo_start_line + 1;
  const int64_t geo_element_count = geo_end_element - geo_start_element + 1;
  tracef("%s         READ GEO: line size=%d", kServerName, narrow(geo_line_count));
  tracef("%s         READ GEO: element size=%d", kServerName, narrow(geo_element_count));
  tracef("%s         READ GEO: starting line=%d", kServerName, narrow(geo_start_line));
  tracef("%s         READ GEO: starting element=%d", kServerName, narrow(geo_start_element));
  tracef("%s         READ GEO: ending line=%d", kServerName, narrow(geo_end_line));
  tracef("%s         READ GEO: ending element=%d", kServerName, narrow(geo_end_element));
  // Band 1 can be larger than the geolocation arrays; a window that lies inside band 1 but
  // beyond the geolocation arrays has no latitudes or longitudes at all and would give a
  // block of negative size.
  if (geo_line_count < 1 || geo_element_count < 1) return kGeometryNoPortion;

  ImageGeometry& g = *geometry;
  g.image_line = narrow(image_line);
  g.image_element = narrow(image_element);
  g.read_line = narrow(read_line);
  g.read_element = narrow(read_element);
  g.line_count = narrow(line_count);
  g.element_count = narrow(element_count);
  g.line_step = narrow(line_step);
  g.element_step = narrow(element_step);
  g.ending_line = narrow(ending_line);
  g.ending_element = narrow(ending_element);
  g.geo_start_line = narrow(geo_start_line);
  g.geo_start_element = narrow(geo_start_element);
  g.geo_end_line = narrow(geo_end_line);
  g.geo_end_element = narrow(geo_end_element);
  g.geo_line_count = narrow(geo_line_count);
  g.geo_element_count = narrow(geo_element_count);
  return kGeometryOk;
}

}  // namespace hazeview
