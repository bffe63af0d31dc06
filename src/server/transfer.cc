// Image transfer: sends the image in the protocol's image format (total size, directory,
// navigation and calibration blocks, latitude and longitude entries, image lines). The
// directory and the navigation and calibration blocks are kept in host order while they
// are filled and put into wire order just before they go; latitude and longitude values and
// image lines are written in wire order as they are filled.
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "runtime/channel.h"
#include "runtime/trace.h"
#include "server/memory_tuning.h"
#include "server/stages.h"

namespace hazeview {
namespace {

constexpr int kDirectoryWords = 64;
constexpr int kNavigationWords = 128;
constexpr int kCalibrationBlockWords = 128;
constexpr int kWordBytes = 4;
constexpr int kDirectoryBytes = kDirectoryWords * kWordBytes;    // 256
constexpr int kNavigationBytes = kNavigationWords * kWordBytes;  // 512
constexpr int kLatitudeHeaderBytes = 24;
constexpr int kLongitudeHeaderBytes = 28;
constexpr int kAuxHeaderBytes = kLatitudeHeaderBytes + kLongitudeHeaderBytes;  // 52
constexpr int kAuxEntries = 2;
constexpr int kPrefixMultiple = 4;
constexpr int kCalibrationEntryWords = 6;

constexpr float kMissingGeo = -999.0f;
constexpr float kSmallestStart = 999.0f;
constexpr float kLargestStart = -999.0f;

constexpr int32_t kImageFormat = 4;       // directory word 1
constexpr int32_t kAuxEntryMagic = 0x04030201;
constexpr double kValueScale = 1000.0;    // RAW and SCAL values are thousandths
constexpr int32_t kRawMissing = 9999;
constexpr int32_t kScalMissing = 0;
constexpr int32_t kBritMissing = 3;
constexpr int32_t kBritLow = 5;           // grey level at the lower bound
constexpr int32_t kBritHigh = 255;        // grey level above the upper bound
constexpr double kBritSpan = 250.0;
constexpr float kCalibrationScale = 1000.0f;

constexpr char kMemo[] = "MODIS AEROSOL PRODUCT";
constexpr char kBlankWord[] = "    ";

constexpr const char kLatLonAllocFailed[] = "Failed malloc of lat/lon line array";
constexpr const char kLineAllocFailed[] = "Failed malloc of line array";
// The total size is one signed 32-bit word, so a larger image cannot be described.
constexpr const char kImageTooLarge[] = "The image requested is too large";

// Directory word indices.
enum DirectoryWord {
  kDirPosition = 0,
  kDirFormat = 1,
  kDirSource = 2,
  kDirDay = 3,
  kDirTime = 4,
  kDirImageLine = 5,
  kDirImageElement = 6,
  kDirLineCount = 8,
  kDirElementCount = 9,
  kDirBytesPerValue = 10,
  kDirLineStep = 11,
  kDirElementStep = 12,
  kDirBandCount = 13,
  kDirPrefix = 14,
  kDirDayAgain = 16,
  kDirTimeAgain = 17,
  kDirBandMapLow = 18,
  kDirBandMapHigh = 19,
  kDirSpare20 = 20,
  kDirMemo = 24,  // words 24-31
  kDirDataOffset = 33,
  kDirNavOffset = 34,
  kDirPrefixAgain = 50,
  kDirSourceType = 51,
  kDirCalibrationType = 52,
  kDirTextZero = 55,
  kDirBaseSourceType = 56,
  kDirBlankText = 57,
  kDirScaleFactor = 58,
  kDirAuxOffset = 59,
  kDirAuxEntries = 60,
  kDirCalibrationOffset = 62,
};
constexpr int kMemoBytes = 32;  // words 24-31; the rest of the field stays NUL
static_assert(sizeof(kMemo) - 1 <= kMemoBytes, "the memo fits its field");

// Inclusive ranges of the directory's numeric words (word 20 is handled on its own).
constexpr struct {
  int first, last;
} kNumericDirectoryWords[] = {{0, 19}, {21, 23}, {32, 50}, {53, 54}, {58, 63}};

// Navigation block word indices.
enum NavigationWord {
  kNavType = 0,
  kNavServer = 1,
  kNavFirstNumeric = 2,
  kNavGeoLines = 65,
  kNavGeoElements = 66,
  kNavLatMin = 67,
  kNavLonMin = 68,
  kNavLatMax = 69,
  kNavLonMax = 70,
  kNavLineRes = 71,
  kNavElementRes = 72,
  kNavLatOffset = 73,
  kNavLonOffset = 74,
  kNavFirstLine = 75,
  kNavFirstElement = 76,
  kNavAuxSize = 77,
  kNavLatValues = 78,
  kNavLonValues = 79,
};

// Puts four characters into a word so that they go out in their order when the word is
// sent unconverted.
void put_text(int32_t* word, const char* text) { std::memcpy(word, text, kWordBytes); }

// A name word of an auxiliary entry header: the first character in the lowest byte. Such
// words are converted like numbers, so each group of four characters goes out reversed.
int32_t name_word(const char* text) {
  uint32_t w = 0;
  for (int i = kWordBytes - 1; i >= 0; --i) {
    w = (w << 8) | static_cast<unsigned char>(text[i]);
  }
  return static_cast<int32_t>(w);
}

void put_float(int32_t* word, float value) { std::memcpy(word, &value, sizeof(value)); }

// Sends count host-order 32-bit words in wire order. The words are converted in place.
void send_words(int32_t* words, int count) {
  swap_words(words, count);
  send_bytes(static_cast<long>(count) * kWordBytes, words);
}

struct Sizes {
  int64_t lalo = 0;
  int64_t aux = 0;
  int64_t prefix = 0;
  int64_t dat = 0;
  int64_t total = 0;
  int64_t line = 0;  // bytes of one image line
};

Sizes compute_sizes(const ImageRequest& request, const ImageGeometry& g) {
  Sizes s;
  s.lalo = int64_t{g.geo_line_count} * g.geo_element_count * kWordBytes;
  s.aux = 2 * s.lalo + kAuxHeaderBytes;
  if (request.band_count > 1) {
    s.prefix = (int64_t{request.band_count} + kPrefixMultiple - 1) / kPrefixMultiple *
               kPrefixMultiple;
  }
  s.line = int64_t{g.element_count} * request.band_count * request.bytes_per_value + s.prefix;
  s.dat = int64_t{g.line_count} * s.line;
  s.total = kDirectoryBytes + kNavigationBytes +
            int64_t{kWordBytes} * request.calibration_words + s.aux + s.dat;
  return s;
}

void build_directory(const ImageRequest& request, const GranuleInfo& info,
                     const ImageGeometry& g, const Sizes& sizes, int32_t* dir) {
  std::memset(dir, 0, kDirectoryBytes);
  dir[kDirPosition] = -info.position;
  dir[kDirFormat] = kImageFormat;
  dir[kDirSource] = info.source;
  dir[kDirDay] = info.cyyddd;
  dir[kDirTime] = info.time;
  dir[kDirImageLine] = g.image_line;
  dir[kDirImageElement] = g.image_element;
  dir[kDirLineCount] = g.line_count;
  dir[kDirElementCount] = g.element_count;
  dir[kDirBytesPerValue] = request.bytes_per_value;
  dir[kDirLineStep] = g.line_step;
  dir[kDirElementStep] = g.element_step;
  dir[kDirBandCount] = request.band_count;
  dir[kDirDayAgain] = info.cyyddd;
  dir[kDirTimeAgain] = info.time;
  // Each entry adds its power of two, so a band listed twice counts twice.
  uint32_t map_low = 0, map_high = 0;
  for (int i = 0; i < request.band_count && i < kMaxBands; ++i) {
    const int n = request.bands[i];
    if (n >= 1 && n <= 32) map_low += uint32_t{1} << (n - 1);
    if (n >= 33 && n <= 64) map_high += uint32_t{1} << (n - 33);
  }
  dir[kDirBandMapLow] = static_cast<int32_t>(map_low);
  dir[kDirBandMapHigh] = static_cast<int32_t>(map_high);
  if (request.band_count > 1) {
    dir[kDirPrefix] = static_cast<int32_t>(sizes.prefix);
    dir[kDirPrefixAgain] = static_cast<int32_t>(sizes.prefix);
  }
  // The memo and the NUL bytes after it fill words 24-31.
  std::memcpy(&dir[kDirMemo], kMemo, sizeof(kMemo) - 1);
  dir[kDirDataOffset] = static_cast<int32_t>(request.aux_offset + sizes.aux);
  dir[kDirNavOffset] = kDirectoryBytes;
  put_text(&dir[kDirSourceType], request.source_type);
  put_text(&dir[kDirCalibrationType], request.calibration_type);
  // Four blanks as base source type go out as the number 0.
  if (std::memcmp(request.base_source_type, kBlankWord, kWordBytes) != 0) {
    put_text(&dir[kDirBaseSourceType], request.base_source_type);
  }
  put_text(&dir[kDirBlankText], kBlankWord);
  dir[kDirScaleFactor] = request.scale_factor;
  dir[kDirAuxOffset] = request.aux_offset;
  dir[kDirAuxEntries] = kAuxEntries;
  dir[kDirCalibrationOffset] = request.calibration_offset;
}

// Converts the directory's numeric words between host and wire order (its own inverse).
void convert_directory(int32_t* dir) {
  for (const auto& range : kNumericDirectoryWords) {
    swap_words(&dir[range.first], range.last - range.first + 1);
  }
  uint32_t word20 = 0;
  std::memcpy(&word20, &dir[kDirSpare20], sizeof(word20));
  if (!is_text_word(word20)) swap_words(&dir[kDirSpare20], 1);
}

struct Extremes {
  float lat_min = kSmallestStart, lat_max = kLargestStart;
  float lon_min = kSmallestStart, lon_max = kLargestStart;
};

bool inside(int64_t row, int64_t column, int64_t lines, int64_t elements) {
  return row >= 0 && row < lines && column >= 0 && column < elements;
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The samples j = 0 .. count-1 of a line whose columns c0 + j * step lie inside an array of
// elements columns: a contiguous run [first, end), empty when none does.
struct Span {
  int64_t first = 0, end = 0;
};

Span inside_span(int64_t c0, int64_t step, int64_t count, int64_t elements) {
  Span s;
  if (step > 0) {
    s.first = c0 >= 0 ? 0 : ceil_div(-c0, step);
    s.end = c0 >= elements ? 0 : ceil_div(elements - c0, step);
  } else if (step == 0) {
    s.end = c0 >= 0 && c0 < elements ? count : 0;
  } else {
    s.first = c0 < elements ? 0 : ceil_div(c0 - elements + 1, -step);
    s.end = c0 < 0 ? 0 : c0 / -step + 1;
  }
  if (s.end > count) s.end = count;
  if (s.first > s.end) s.first = s.end;
  return s;
}

Extremes geo_extremes(const GranuleFields& fields, const ImageGeometry& g) {
  Extremes e;
  const int64_t columns = int64_t{g.geo_end_element} - g.geo_start_element + 1;
  for (int64_t r = g.geo_start_line; r <= g.geo_end_line; ++r) {
    if (r < 0 || r >= fields.geo_lines) continue;
    const Span span = inside_span(g.geo_start_element, 1, columns, fields.geo_elements);
    const int64_t base = r * fields.geo_elements + g.geo_start_element;
    for (int64_t j = span.first; j < span.end; ++j) {
      const float lat = fields.latitude[base + j];
      const float lon = fields.longitude[base + j];
      if (lat != kMissingGeo) {
        if (lat < e.lat_min) e.lat_min = lat;
        if (lat > e.lat_max) e.lat_max = lat;
      }
      if (lon != kMissingGeo) {
        if (lon < e.lon_min) e.lon_min = lon;
        if (lon > e.lon_max) e.lon_max = lon;
      }
    }
  }
  return e;
}

void send_navigation(const GranuleFields& fields, const ImageGeometry& g,
                     const Sizes& sizes) {
  const Extremes e = geo_extremes(fields, g);
  int32_t nav[kNavigationWords] = {};
  put_text(&nav[kNavType], "LALO");
  put_text(&nav[kNavServer], "SERV");
  nav[kNavGeoLines] = g.geo_line_count;
  nav[kNavGeoElements] = g.geo_element_count;
  put_float(&nav[kNavLatMin], e.lat_min);
  put_float(&nav[kNavLonMin], e.lon_min);
  put_float(&nav[kNavLatMax], e.lat_max);
  put_float(&nav[kNavLonMax], e.lon_max);
  nav[kNavLineRes] = 1;
  nav[kNavElementRes] = 1;
  nav[kNavLatOffset] = kNavigationBytes;
  nav[kNavLonOffset] = static_cast<int32_t>(kNavigationBytes + sizes.lalo);
  nav[kNavFirstLine] = g.geo_start_line + 1;
  nav[kNavFirstElement] = g.geo_start_element + 1;
  nav[kNavAuxSize] = static_cast<int32_t>(sizes.aux);
  nav[kNavLatValues] = kLatitudeHeaderBytes;
  nav[kNavLonValues] = static_cast<int32_t>(sizes.lalo + kAuxHeaderBytes);
  swap_words(&nav[kNavFirstNumeric], kNavigationWords - kNavFirstNumeric);
  send_bytes(kNavigationBytes, nav);
  tracef("%s     sent navigation: bytes=%d", kServerName, kNavigationBytes);
}

void send_calibration(const ImageRequest& request, const GranuleFields& fields) {
  int32_t cal[kCalibrationBlockWords] = {};
  for (int b = 0; b < kMaxBands; ++b) {
    const BandRow& row = fields.band_table[b];
    int32_t* entry = &cal[b * kCalibrationEntryWords];
    entry[0] = b + 1;
    entry[1] = static_cast<int32_t>(row.lower * kCalibrationScale);
    entry[2] = static_cast<int32_t>(row.upper * kCalibrationScale);
    entry[3] = static_cast<int32_t>(row.scale * kCalibrationScale);
    entry[4] = static_cast<int32_t>(row.offset * kCalibrationScale);
    entry[5] = static_cast<int32_t>(row.missing);
  }
  // With STYPE=VISR there are no calibration words and nothing goes out.
  int words = request.calibration_words;
  if (words < 0) words = 0;
  if (words > kCalibrationBlockWords) words = kCalibrationBlockWords;
  send_words(cal, words);
  tracef("%s     sent calibration: bytes=%d", kServerName, words * kWordBytes);
}

// Stores the low-order bytes of value at slot, most significant first (wire order): one
// byte swap and one store per value.
template <int Bytes>
inline void put_value(uint8_t* slot, int32_t value) {
  constexpr bool kSwap = std::endian::native == std::endian::little;
  const uint32_t v = static_cast<uint32_t>(value);
  if constexpr (Bytes == 1) {
    *slot = static_cast<uint8_t>(v);
  } else if constexpr (Bytes == 2) {
    const uint16_t half = static_cast<uint16_t>(v);
    const uint16_t wire = kSwap ? __builtin_bswap16(half) : half;
    std::memcpy(slot, &wire, sizeof(wire));
  } else {
    const uint32_t wire = kSwap ? __builtin_bswap32(v) : v;
    std::memcpy(slot, &wire, sizeof(wire));
  }
}

uint32_t float_bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// The value of source at granule row r and column c; the missing value outside the arrays.
float geo_value(const std::vector<float>& source, const GranuleFields& fields, int64_t r,
                int64_t c) {
  return inside(r, c, fields.geo_lines, fields.geo_elements) ? source[r * fields.geo_elements + c]
                                                             : kMissingGeo;
}

// Fills out with the geo window's samples of source in wire order, row by row; positions
// outside the geolocation arrays hold the missing value.
void fill_geo(const std::vector<float>& source, const GranuleFields& fields,
              const ImageGeometry& g, uint8_t* out) {
  const uint32_t missing = float_bits(kMissingGeo);
  const int64_t columns = int64_t{g.geo_end_element} - g.geo_start_element + 1;
  if (columns <= 0) return;
  for (int64_t r = g.geo_start_line; r <= g.geo_end_line; ++r) {
    Span span;
    if (r >= 0 && r < fields.geo_lines) {
      span = inside_span(g.geo_start_element, 1, columns, fields.geo_elements);
    }
    int64_t j = 0;
    for (; j < span.first; ++j, out += kWordBytes) put_value<kWordBytes>(out, missing);
    if (span.first < span.end) {
      const float* row = source.data() + r * fields.geo_elements + g.geo_start_element;
      for (; j < span.end; ++j, out += kWordBytes) {
        put_value<kWordBytes>(out, static_cast<int32_t>(float_bits(row[j])));
      }
    }
    for (; j < columns; ++j, out += kWordBytes) put_value<kWordBytes>(out, missing);
  }
}

void send_aux_header(int64_t lalo, int header_bytes, int name_bytes, const char* name) {
  int32_t header[kLongitudeHeaderBytes / kWordBytes] = {};
  header[0] = kAuxEntryMagic;
  header[1] = static_cast<int32_t>(lalo + header_bytes);
  header[2] = name_bytes;
  header[3] = static_cast<int32_t>(lalo);
  const int name_words = (header_bytes / kWordBytes) - 4;
  for (int i = 0; i < name_words; ++i) header[4 + i] = name_word(name + i * kWordBytes);
  send_words(header, header_bytes / kWordBytes);
}

// The auxiliary block: latitude entry, then longitude entry, through one reused buffer
// that is filled in wire order. Returns false when the buffer cannot be had.
bool send_aux_block(GranuleFields* fields, const ImageGeometry& g, const Sizes& sizes) {
  std::unique_ptr<uint8_t[]> buffer;
  try {
    // Every byte is written before it is sent, so the buffer is not cleared first.
    buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(sizes.lalo));
  } catch (const std::bad_alloc&) {
    return false;
  }
  prefault_for_writing(buffer.get(), static_cast<size_t>(sizes.lalo));

  send_aux_header(sizes.lalo, kLatitudeHeaderBytes, 8, "LATITUDE");
  tracef("%s     LAT: LINE start=%d  end=%d  mag=%d", kServerName, g.geo_start_line,
         g.geo_end_line, 1);
  tracef("%s     LAT: ELEM start=%d  end=%d  mag=%d", kServerName, g.geo_start_element,
         g.geo_end_element, 1);
  tracef("%s     LAT: SIZE line=%d  elem=%d", kServerName, fields->geo_lines,
         fields->geo_elements);
  tracef("%s     LALO: line=%d  elem=%d size=%d", kServerName, g.geo_line_count,
         g.geo_element_count, static_cast<int32_t>(sizes.lalo));
  fill_geo(fields->latitude, *fields, g, buffer.get());
  tracef("%s     latitude[0]=%f", kServerName,
         sizes.lalo > 0 ? static_cast<double>(geo_value(fields->latitude, *fields,
                                                         g.geo_start_line, g.geo_start_element))
                        : 0.0);
  send_bytes(static_cast<long>(sizes.lalo), buffer.get());
  tracef("%s     sent latitude: bytes=%d", kServerName, static_cast<int32_t>(sizes.lalo));

  send_aux_header(sizes.lalo, kLongitudeHeaderBytes, 12, "LONGITUDE   ");
  fill_geo(fields->longitude, *fields, g, buffer.get());
  send_bytes(static_cast<long>(sizes.lalo), buffer.get());
  tracef("%s     sent longitude: bytes=%d", kServerName, static_cast<int32_t>(sizes.lalo));

  // Latitude and longitude have gone out; their memory is not needed any more.
  std::vector<float>().swap(fields->latitude);
  std::vector<float>().swap(fields->longitude);
  return true;
}

// What one requested band contributes to a line.
struct BandSource {
  const float* values;
  int64_t lines, elements;
  float missing, lower, upper;
};

// The value of a sample inside its band, by output unit.
template <int Unit>
inline int32_t convert_value(float v, const BandSource& b) {
  if constexpr (Unit == kUnitRaw) {
    if (v == b.missing) return kRawMissing;
    return static_cast<int32_t>(static_cast<double>(v) * kValueScale);
  } else if constexpr (Unit == kUnitScal) {
    if (v == b.missing) return kScalMissing;
    return static_cast<int32_t>(static_cast<double>(v) * kValueScale);
  } else {
    if (v == b.missing) return kBritMissing;
    if (v < b.lower) return kBritLow;
    if (v > b.upper) return kBritHigh;
    return static_cast<int32_t>((static_cast<double>(v) - b.lower) / b.upper * kBritSpan +
                                kBritLow);
  }
}

// Fills one band's slots of the line for granule row r, in wire order: element_count
// samples from column read_element in steps of element_step, one slot every stride bytes.
// Samples outside the band's array are 0; the inside ones form one run, converted in a
// loop without bounds tests.
template <int Unit, int Bytes>
void fill_band(const BandSource& b, int64_t r, const ImageGeometry& g, int64_t stride,
               uint8_t* slot) {
  const int64_t count = g.element_count;
  const int64_t step = g.element_step;
  Span span;
  if (r >= 0 && r < b.lines) span = inside_span(g.read_element, step, count, b.elements);
  int64_t j = 0;
  for (; j < span.first; ++j, slot += stride) put_value<Bytes>(slot, 0);
  if (span.first < span.end) {
    const float* v = b.values + r * b.elements + (g.read_element + span.first * step);
    for (; j < span.end; ++j, slot += stride, v += step) {
      put_value<Bytes>(slot, convert_value<Unit>(*v, b));
    }
  }
  for (; j < count; ++j, slot += stride) put_value<Bytes>(slot, 0);
}

using FillBand = void (*)(const BandSource&, int64_t, const ImageGeometry&, int64_t,
                          uint8_t*);

template <int Unit>
FillBand fill_for_size(int bytes) {
  if (bytes == 1) return &fill_band<Unit, 1>;
  if (bytes == 2) return &fill_band<Unit, 2>;
  return &fill_band<Unit, 4>;
}

// The line filler of an output unit and value size.
FillBand fill_for(int unit, int bytes) {
  switch (unit) {
    case kUnitRaw:
      return fill_for_size<kUnitRaw>(bytes);
    case kUnitScal:
      return fill_for_size<kUnitScal>(bytes);
    default:
      return fill_for_size<kUnitBrit>(bytes);
  }
}

// The data block: one send per image line, through one reused line buffer. Values are
// stored straight in wire order (big-endian), so a line needs no separate byte-swapping
// pass. Returns false when the buffer cannot be had.
bool send_lines(const ImageRequest& request, GranuleFields* fields, const ImageGeometry& g,
                const Sizes& sizes, const uint8_t* prefix) {
  std::vector<uint8_t> line;
  std::vector<BandSource> sources;
  try {
    line.resize(static_cast<size_t>(sizes.line));
    sources.reserve(static_cast<size_t>(request.band_count));
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memcpy(line.data(), prefix, static_cast<size_t>(sizes.prefix));

  tracef("%s     Output unit =%d", kServerName, request.output_unit);
  for (int i = 0; i < request.band_count; ++i) {
    tracef("%s     request band=%d", kServerName, request.bands[i]);
    const int b = request.bands[i] - 1;
    const BandRow& row = fields->band_table[b];
    sources.push_back({fields->bands[b].data(), row.lines, row.elements, row.missing,
                       row.lower, row.upper});
  }

  const int bytes = request.bytes_per_value;
  const FillBand fill = fill_for(request.output_unit, bytes);
  const int64_t stride = static_cast<int64_t>(sources.size()) * bytes;
  uint8_t* values = line.data() + sizes.prefix;
  int64_t r = g.read_line;
  for (int32_t i = 0; i < g.line_count; ++i, r += g.line_step) {
    for (size_t k = 0; k < sources.size(); ++k) fill(sources[k], r, g, stride, values + k * bytes);
    send_bytes(static_cast<long>(sizes.line), line.data());
  }

  for (auto& band : fields->bands) std::vector<float>().swap(band);
  return true;
}

}  // namespace

int transfer_image(const ImageRequest& request, const GranuleInfo& info,
                   GranuleFields* fields, const ImageGeometry& geometry,
                   TransactionRecord* record, const char** message) {
  tracef("%s       TRANSFER", kServerName);
  const Sizes sizes = compute_sizes(request, geometry);
  if (sizes.total > std::numeric_limits<int32_t>::max()) {
    *message = kImageTooLarge;
    return kReplyFailed;
  }
  tracef("%s         lalo_array_size=%d", kServerName, static_cast<int32_t>(sizes.lalo));
  tracef("%s         aux_block_size=%d", kServerName, static_cast<int32_t>(sizes.aux));
  tracef("%s         dat_block_size=%d", kServerName, static_cast<int32_t>(sizes.dat));
  tracef("%s         total_block_size=%d", kServerName, static_cast<int32_t>(sizes.total));
  const int32_t total = static_cast<int32_t>(sizes.total);
  record->words[kWordImageBytes] += total;

  int32_t total_word = total;
  send_words(&total_word, 1);

  int32_t dir[kDirectoryWords];
  build_directory(request, info, geometry, sizes, dir);
  // The line prefix: the requested band numbers, one per byte, for more than one band.
  uint8_t prefix[kMaxBands] = {};
  if (request.band_count > 1) {
    for (int i = 0; i < request.band_count && i < kMaxBands; ++i) {
      prefix[i] = static_cast<uint8_t>(request.bands[i]);
    }
  }
  convert_directory(dir);
  send_bytes(kDirectoryBytes, dir);
  convert_directory(dir);
  tracef("%s     sent directory: bytes=%d", kServerName, kDirectoryBytes);

  send_navigation(*fields, geometry, sizes);
  send_calibration(request, *fields);

  if (!send_aux_block(fields, geometry, sizes)) {
    *message = kLatLonAllocFailed;
    return kReplyFailed;
  }
  if (!send_lines(request, fields, geometry, sizes, prefix)) {
    *message = kLineAllocFailed;
    return kReplyFailed;
  }
  return kReplyOk;
}

}  // namespace hazeview
