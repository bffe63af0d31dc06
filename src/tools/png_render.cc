/*
 * Turns a decoded image into a PNG of one band. image_layout reads sizes, steps, unit, band
 * numbers and per-band bounds from the directory, navigation and calibration words. For each
 * sample, classify_sample decides whether it lies outside the granule, is missing or holds a
 * value. ramp_position and ramp_colour map values onto a five-stop colour ramp, render_band fills
 * an RGB buffer, and write_band_png writes it through libpng. Failures come back as kRender codes,
 * and write_band_png also fills a message.
 */
#include "tools/png_render.h"

#include <png.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace hazeview {

namespace {

// Directory words (host order after decoding).
constexpr int kDirLineCount = 8;
constexpr int kDirElementCount = 9;
constexpr int kDirBytesPerValue = 10;
constexpr int kDirLineStep = 11;
constexpr int kDirElementStep = 12;
constexpr int kDirBandCount = 13;
constexpr int kDirImageLine = 5;
constexpr int kDirImageElement = 6;
constexpr int kDirBandMap = 18;
constexpr int kDirCalibrationType = 52;
constexpr int kDirScaleFactor = 58;
// Navigation words.
constexpr int kNavGeoLines = 65;
constexpr int kNavGeoElements = 66;
constexpr int kNavGeoFirstLine = 75;     // 1-based
constexpr int kNavGeoFirstElement = 76;  // 1-based

// Missing markers by unit: raw 9999, scaled 0, brightness 3. For one-byte values both sides are
// masked first, so raw 9999 compares as 15.
constexpr int32_t kRawMissing = 9999;
constexpr int32_t kScaledMissing = 0;
constexpr int32_t kBrightMissing = 3;
// Brightness values are spread over 5..255 on the ramp, whatever the calibration says.
constexpr int32_t kBrightLow = 5;
constexpr int32_t kBrightHigh = 255;
constexpr int kBandCount = 12;
// Each band's calibration entry is six words, with the lower bound at word 1 and the upper bound
// at word 2.
constexpr int kCalibrationEntryWords = 6;

struct RampStop {
  double at;
  uint8_t r, g, b;
};
// Stops must rise in "at" from 0 to 1, because ramp_colour walks them in order and divides by the
// gap between neighbours.
constexpr RampStop kRamp[] = {
    {0.00, 48, 18, 160}, {0.25, 0, 160, 255}, {0.50, 0, 200, 80},
    {0.75, 255, 220, 0}, {1.00, 220, 20, 20},
};

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};

// Writes rows of RGB bytes as a PNG. Kept free of C++ objects with destructors between
// setjmp and the end, because libpng reports errors by longjmp.
int write_png_rows(FILE* f, const uint8_t* rgb, int width, int height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return kRenderWriteFailed;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return kRenderWriteFailed;
  }
  // A libpng error lands here. The file may hold a partial PNG, and the FILE stays open for the
  // caller to close.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return kRenderWriteFailed;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    // Row y starts y * width * 3 bytes into the buffer, three bytes per pixel.
    png_write_row(png, rgb + static_cast<size_t>(y) * static_cast<size_t>(width) * 3);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return 0;
}

// A one-byte value as the server wrote it: its low 8 bits, unsigned.
int32_t one_byte(int32_t v) { return v & 0xFF; }

}  // namespace

int image_layout(const DecodedImage& image, ImageLayout* layout) {
  if (!image.has_image) return kRenderNoImage;
  const int32_t* dir = image.directory;
  const int32_t* nav = image.navigation;
  ImageLayout l;
  l.lines = dir[kDirLineCount];
  l.elements = dir[kDirElementCount];
  l.bytes_per_value = dir[kDirBytesPerValue];
  l.line_step = dir[kDirLineStep];
  l.element_step = dir[kDirElementStep];
  l.read_line = dir[kDirImageLine] - 1;
  l.read_element = dir[kDirImageElement] - 1;
  l.granule_first_line = nav[kNavGeoFirstLine] - 1;
  l.granule_last_line = l.granule_first_line + nav[kNavGeoLines] - 1;
  l.granule_first_element = nav[kNavGeoFirstElement] - 1;
  l.granule_last_element = l.granule_first_element + nav[kNavGeoElements] - 1;
  // Text words are kept as sent: their bytes in memory are the characters in order.
  if (std::memcmp(&dir[kDirCalibrationType], "RAW ", 4) == 0) {
    l.unit = ImageUnit::kRaw;
  } else {
    l.unit = dir[kDirScaleFactor] == 1000 ? ImageUnit::kScaled : ImageUnit::kBrightness;
  }
  int band_count = dir[kDirBandCount];
  // With one band, its number is the one set bit of the band map: bit n - 1 means band n, so a map
  // of 0x2 gives band 2. With more bands, the numbers come from the first line's prefix.
  if (band_count == 1) {
    for (int n = 1; n <= 32; ++n) {
      if ((static_cast<uint32_t>(dir[kDirBandMap]) >> (n - 1)) & 1u) l.bands.push_back(n);
    }
  } else if (band_count > 1 && !image.line_prefixes.empty() &&
             image.line_prefixes[0].size() >= static_cast<size_t>(band_count)) {
    for (int i = 0; i < band_count; ++i) l.bands.push_back(image.line_prefixes[0][i]);
  }
  // The band numbers found must match the band count word, for example a map with two bits set
  // against a count of 1, or else the image is refused.
  if (static_cast<int>(l.bands.size()) != band_count) return kRenderBadImage;
  for (int band : l.bands) {
    int lower = 0;
    // Band 2 defaults to 0..1000 and other bands to 0..1500. The calibration words replace these
    // only for bands 1 to 12 whose entry is present.
    int upper = band == 2 ? 1000 : 1500;
    size_t entry = static_cast<size_t>(band - 1) * kCalibrationEntryWords;
    if (band >= 1 && band <= kBandCount && image.calibration.size() >= entry + 3) {
      lower = image.calibration[entry + 1];
      upper = image.calibration[entry + 2];
    }
    l.lower.push_back(lower);
    l.upper.push_back(upper);
  }
  *layout = std::move(l);
  return 0;
}

SampleClass classify_sample(const ImageLayout& layout, int line, int element, int32_t value) {
  long row = static_cast<long>(layout.read_line) + static_cast<long>(line) * layout.line_step;
  long col =
      static_cast<long>(layout.read_element) + static_cast<long>(element) * layout.element_step;
  if (row < layout.granule_first_line || row > layout.granule_last_line ||
      col < layout.granule_first_element || col > layout.granule_last_element) {
    return SampleClass::kOutside;
  }
  int32_t missing = kRawMissing;
  if (layout.unit == ImageUnit::kScaled) missing = kScaledMissing;
  if (layout.unit == ImageUnit::kBrightness) missing = kBrightMissing;
  if (layout.bytes_per_value == 1) {
    missing = one_byte(missing);
    value = one_byte(value);
  }
  return value == missing ? SampleClass::kMissing : SampleClass::kValue;
}

// One-byte non-brightness values use 0..255. Otherwise the band's bounds apply, so value 375 with
// bounds 0..1500 gives 0.25.
double ramp_position(const ImageLayout& layout, size_t slot, int32_t value) {
  double low = 0;
  double high = 255;
  if (layout.bytes_per_value == 1) {
    value = one_byte(value);
  }
  if (layout.unit == ImageUnit::kBrightness) {
    low = kBrightLow;
    high = kBrightHigh;
  } else if (layout.bytes_per_value != 1 && slot < layout.lower.size()) {
    low = layout.lower[slot];
    high = layout.upper[slot];
  }
  // An empty or inverted range maps to 0 instead of dividing by zero.
  if (high <= low) return 0;
  double t = (value - low) / (high - low);
  return t < 0 ? 0 : (t > 1 ? 1 : t);
}

void ramp_colour(double position, uint8_t rgb[3]) {
  constexpr size_t n = sizeof kRamp / sizeof kRamp[0];
  // Written as !(position > 0) so that NaN also becomes 0.
  if (!(position > 0)) position = 0;
  if (position > 1) position = 1;
  size_t i = 0;
  while (i + 2 < n && position > kRamp[i + 1].at) ++i;
  const RampStop& a = kRamp[i];
  const RampStop& b = kRamp[i + 1];
  double f = (position - a.at) / (b.at - a.at);
  rgb[0] = static_cast<uint8_t>(std::lround(a.r + (b.r - a.r) * f));
  rgb[1] = static_cast<uint8_t>(std::lround(a.g + (b.g - a.g) * f));
  rgb[2] = static_cast<uint8_t>(std::lround(a.b + (b.b - a.b) * f));
}

int render_band(const DecodedImage& image, int band_number, std::vector<uint8_t>* rgb,
                int* width, int* height) {
  ImageLayout layout;
  int rc = image_layout(image, &layout);
  if (rc != 0) return rc;
  size_t slot = 0;
  // Band number 0 selects the first band in the image.
  if (band_number != 0) {
    while (slot < layout.bands.size() && layout.bands[slot] != band_number) ++slot;
    if (slot == layout.bands.size()) return kRenderNoSuchBand;
  }
  size_t band_count = layout.bands.size();
  // values needs one row per line, each holding elements * band_count values interleaved by band:
  // band slot s of element x is row[x * band_count + s].
  if (layout.lines < 1 || layout.elements < 1 ||
      image.values.size() != static_cast<size_t>(layout.lines)) {
    return kRenderBadImage;
  }
  std::vector<uint8_t> out(static_cast<size_t>(layout.lines) * layout.elements * 3);
  for (int y = 0; y < layout.lines; ++y) {
    const std::vector<int32_t>& row = image.values[y];
    if (row.size() != static_cast<size_t>(layout.elements) * band_count) return kRenderBadImage;
    for (int x = 0; x < layout.elements; ++x) {
      int32_t v = row[static_cast<size_t>(x) * band_count + slot];
      uint8_t* px = &out[(static_cast<size_t>(y) * layout.elements + x) * 3];
      switch (classify_sample(layout, y, x, v)) {
        case SampleClass::kOutside:
          px[0] = px[1] = px[2] = 0;
          break;
        case SampleClass::kMissing:
          px[0] = px[1] = px[2] = kMissingGrey;
          break;
        case SampleClass::kValue:
          ramp_colour(ramp_position(layout, slot, v), px);
          break;
      }
    }
  }
  *rgb = std::move(out);
  *width = layout.elements;
  *height = layout.lines;
  return 0;
}

int write_band_png(const DecodedImage& image, int band_number, const std::string& path,
                   std::string* error) {
  std::vector<uint8_t> rgb;
  int width = 0;
  int height = 0;
  int rc = render_band(image, band_number, &rgb, &width, &height);
  if (rc == kRenderNoImage) *error = "the reply carries no image";
  if (rc == kRenderNoSuchBand) *error = "band " + std::to_string(band_number) + " is not in the image";
  if (rc == kRenderBadImage) *error = "the image's lines disagree with its directory";
  if (rc != 0) return rc;
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
  if (!f) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return kRenderWriteFailed;
  }
  rc = write_png_rows(f.get(), rgb.data(), width, height);
  // fclose is called through release so that a failed final flush also counts as a write failure.
  // On every other path the unique_ptr closes the file.
  if (rc == 0 && std::fclose(f.release()) != 0) rc = kRenderWriteFailed;
  if (rc != 0) *error = "cannot write " + path;
  return rc;
}

}  // namespace hazeview
