// Values that pass between the stages of one image request: the checked request, the
// chosen granule's name-derived values and arrays, and the image geometry.
#ifndef HAZEVIEW_SERVER_TYPES_H_
#define HAZEVIEW_SERVER_TYPES_H_

#include <cstdint>
#include <vector>

namespace hazeview {

constexpr int kMaxBands = 12;

// Output units of the image values.
constexpr int kUnitRaw = 0;
constexpr int kUnitScal = 1;
constexpr int kUnitBrit = 2;

// The request's keywords after every check.
struct ImageRequest {
  int32_t first_position = 0;  // inclusive, 1-based positions in the file list
  int32_t last_position = 0;
  int32_t first_day = 0;  // yyyyddd
  int32_t last_day = 0;
  int32_t first_time = 0;  // hhmmss
  int32_t last_time = 0;
  char coord_type[3] = "AU";  // "EC", "EU", "IC", "IU", "AC" or "AU"
  double latitude = 0.0;      // degrees north
  double longitude = 0.0;     // degrees east (the request gives west-positive)
  int32_t line = 0;           // image or area position
  int32_t element = 0;
  int32_t line_step = 1;  // 1..50
  int32_t element_step = 1;
  int32_t line_count = 480;  // as requested (99999 = whole granule)
  int32_t element_count = 640;
  int32_t band_count = 0;
  int32_t bands[kMaxBands] = {};
  char source_type[5] = "MOD4";       // "MOD4" or "VISR"
  char base_source_type[5] = "    ";  // "    " or "MOD4"
  char calibration_type[5] = "RAW ";  // "RAW " or "BRIT"
  int32_t scale_factor = 1;           // 1, or 1000 for SCAL
  int32_t output_unit = kUnitRaw;
  int32_t bytes_per_value = 1;  // 1, 2 or 4
  int32_t calibration_words = 128;
  int32_t calibration_offset = 768;
  int32_t aux_offset = 1280;
};

// What the granule loop derives from the chosen granule's file name.
struct GranuleInfo {
  int32_t position = 0;     // 1-based position in the file list
  int32_t source = 0;       // sensor source number: 104 or 114
  int32_t name_type = 0;    // 1 long form (MOD04/MYD04), 2 short form (t1/a1)
  int32_t day = 0;          // yyyyddd
  int32_t cyyddd = 0;       // day - 1900000
  int32_t time = 0;         // hhmmss
};

// One row of the band table.
struct BandRow {
  int32_t lines = 0;
  int32_t elements = 0;
  float lower = 0.0f;
  float upper = 0.0f;
  float scale = 0.0f;
  float offset = 0.0f;
  float missing = 0.0f;
};

// Indices of the six served fields (field-read marks).
enum GranuleField {
  kFieldLatitude = 0,
  kFieldLongitude,
  kFieldOpticalDepth,
  kFieldRatioSmall,
  kFieldCorrectedLand,
  kFieldEffectiveOcean,
  kFieldCount
};

// The chosen granule's arrays, row by row (index = line * elements + element).
struct GranuleFields {
  std::vector<float> latitude;
  std::vector<float> longitude;
  int32_t geo_lines = 0;
  int32_t geo_elements = 0;
  float lat_min = 999.0f, lat_max = -999.0f;
  float lon_min = 999.0f, lon_max = -999.0f;
  std::vector<float> bands[kMaxBands];  // band n in bands[n - 1]
  BandRow band_table[kMaxBands];
  bool read_marks[kFieldCount] = {};
};

// The image's placement in the granule.
struct ImageGeometry {
  int32_t image_line = 0, image_element = 0;  // 1-based, upper-left sample
  int32_t read_line = 0, read_element = 0;    // granule index of the upper-left sample
  int32_t line_count = 0, element_count = 0;  // element count a multiple of 4
  int32_t line_step = 1, element_step = 1;
  int32_t ending_line = 0, ending_element = 0;
  int32_t geo_start_line = 0, geo_start_element = 0;
  int32_t geo_end_line = 0, geo_end_element = 0;
  int32_t geo_line_count = 0, geo_element_count = 0;
};

}  // namespace hazeview

#endif  // HAZEVIEW_SERVER_TYPES_H_
