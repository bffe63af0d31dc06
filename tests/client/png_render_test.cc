// Rendering one band of a decoded image: layout from the directory and navigation words,
// classification of samples (value, missing, outside the granule), the colour ramp, and
// the PNG written to disk.
#include "tools/png_render.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/net_test_util.h"
#include "support/test_support.h"

namespace hazeview {
namespace {

// Directory and navigation words used below.
constexpr int kDirImageLine = 5, kDirImageElement = 6, kDirLines = 8, kDirElements = 9;
constexpr int kDirBytes = 10, kDirLineStep = 11, kDirElementStep = 12, kDirBands = 13;
constexpr int kDirBandMap = 18, kDirCalType = 52, kDirScale = 58;
constexpr int kNavGeoLines = 65, kNavGeoElements = 66, kNavGeoLine = 75, kNavGeoElement = 76;

// Defaults describe a 3-line by 4-element image of two-byte raw values in band 1, read from the
// granule's upper-left corner with no skipping, whose 3 by 4 granule window matches it exactly;
// each test changes only what it exercises.
struct ImageShape {
  int lines = 3, elements = 4, bytes = 2, line_step = 1, element_step = 1;
  int image_line = 1, image_element = 1;  // 1-based upper-left, as in the directory
  int geo_line = 1, geo_element = 1, geo_lines = 3, geo_elements = 4;  // 1-based start
  const char* cal_type = "RAW ";
  int scale = 1;
  std::vector<int> bands{1};
};

// A decoded image as the decoder would deliver it: host-order numbers, text words as their
// characters, one prefix and one value row per line.
DecodedImage make_image(const ImageShape& s) {
  DecodedImage im;
  im.has_image = true;
  im.directory[kDirImageLine] = s.image_line;
  im.directory[kDirImageElement] = s.image_element;
  im.directory[kDirLines] = s.lines;
  im.directory[kDirElements] = s.elements;
  im.directory[kDirBytes] = s.bytes;
  im.directory[kDirLineStep] = s.line_step;
  im.directory[kDirElementStep] = s.element_step;
  im.directory[kDirBands] = static_cast<int32_t>(s.bands.size());
  // The band map is a bit mask with bit b-1 set for band b, so bands {3, 1, 6} give 4 + 1 + 32 =
  // 37.
  for (int b : s.bands) im.directory[kDirBandMap] += 1 << (b - 1);
  // The calibration type is a text word, so its four characters are copied into the word's bytes
  // unchanged rather than assigned as a number.
  std::memcpy(&im.directory[kDirCalType], s.cal_type, 4);
  im.directory[kDirScale] = s.scale;
  im.navigation[kNavGeoLines] = s.geo_lines;
  im.navigation[kNavGeoElements] = s.geo_elements;
  im.navigation[kNavGeoLine] = s.geo_line;
  im.navigation[kNavGeoElement] = s.geo_element;
  // Only images with more than one band carry a prefix, sized to the band count rounded up to a
  // multiple of four: 2 or 3 bands give 4 bytes and 5 give 8.
  size_t prefix = s.bands.size() > 1 ? (s.bands.size() + 3) / 4 * 4 : 0;
  for (int y = 0; y < s.lines; ++y) {
    std::vector<uint8_t> p(prefix, 0);
    // The prefix lists each slot's band number in slot order and leaves the padding bytes zero.
    for (size_t i = 0; i < s.bands.size() && prefix > 0; ++i) p[i] = static_cast<uint8_t>(s.bands[i]);
    im.line_prefixes.push_back(p);
    // Each value row holds elements x bands zeros with the band slot varying fastest, so element x
    // of slot k sits at x * bands + k, as the RenderBand test fills it.
    im.values.emplace_back(static_cast<size_t>(s.elements) * s.bands.size(), 0);
  }
  return im;
}

TEST(ImageLayout, ComesFromDirectoryAndNavigation) {
  ImageShape s;
  s.lines = 5;
  s.elements = 8;
  s.image_line = -2;  // two lines above the granule
  s.image_element = 11;
  s.line_step = 2;
  s.element_step = 3;
  s.geo_line = 1;
  s.geo_element = 11;
  s.geo_lines = 7;
  s.geo_elements = 20;
  s.cal_type = "BRIT";
  s.scale = 1000;
  s.bands = {3, 1, 6};
  DecodedImage im = make_image(s);
  // The calibration block keeps six words per band: band b's lower bound is at 6(b-1)+1 and its
  // upper at 6(b-1)+2, so band 3 uses 13 and 14 and band 6 uses 31 and 32.
  im.calibration.assign(128, 0);
  im.calibration[6 * 2 + 1] = 0;     // band 3 lower
  im.calibration[6 * 2 + 2] = 1500;  // band 3 upper
  im.calibration[1] = 0;
  im.calibration[2] = 1500;
  im.calibration[6 * 5 + 1] = 0;
  im.calibration[6 * 5 + 2] = 1500;
  ImageLayout l;
  ASSERT_EQ(image_layout(im, &l), 0);
  EXPECT_EQ(l.lines, 5);
  EXPECT_EQ(l.elements, 8);
  // Read positions are the directory's 1-based upper-left made 0-based (-2 to -3, 11 to 10). The
  // granule window starts at the navigation start minus one and spans the navigation count, so
  // elements run from 10 to 10 + 20 - 1 = 29 and lines from 0 to 6.
  EXPECT_EQ(l.read_line, -3);
  EXPECT_EQ(l.read_element, 10);
  EXPECT_EQ(l.granule_first_line, 0);
  EXPECT_EQ(l.granule_last_line, 6);
  EXPECT_EQ(l.granule_first_element, 10);
  EXPECT_EQ(l.granule_last_element, 29);
  // BRIT with a scale other than 1 gives kScaled, and the bands keep the directory's slot order
  // rather than a sorted one.
  EXPECT_EQ(l.unit, ImageUnit::kScaled);
  EXPECT_EQ(l.bands, (std::vector<int>{3, 1, 6}));
  EXPECT_EQ(l.upper, (std::vector<int>{1500, 1500, 1500}));
}

TEST(ImageLayout, UnitAndSingleBandFromTheDirectory) {
  struct Case {
    const char* cal_type;
    int scale;
    int band;
    ImageUnit unit;
    int upper;  // without a calibration block: the band's own range
  };
  // Without a calibration block the upper bound comes from band and unit alone: 1500 for raw band
  // 1 and brightness band 12, and 1000 for scaled band 2. BRIT with scale 1 gives kBrightness.
  const Case cases[] = {
      {"RAW ", 1, 1, ImageUnit::kRaw, 1500},
      {"BRIT", 1000, 2, ImageUnit::kScaled, 1000},
      {"BRIT", 1, 12, ImageUnit::kBrightness, 1500},
  };
  for (const Case& c : cases) {
    ImageShape s;
    s.cal_type = c.cal_type;
    s.scale = c.scale;
    s.bands = {c.band};
    ImageLayout l;
    ASSERT_EQ(image_layout(make_image(s), &l), 0) << c.cal_type << c.scale;
    EXPECT_EQ(l.unit, c.unit) << c.cal_type << c.scale;
    EXPECT_EQ(l.bands, std::vector<int>{c.band}) << c.cal_type << c.scale;
    EXPECT_EQ(l.upper, std::vector<int>{c.upper}) << c.cal_type << c.scale;
  }
  // A default-constructed image is refused with kRenderNoImage.
  DecodedImage none;
  ImageLayout l;
  EXPECT_EQ(image_layout(none, &l), kRenderNoImage);
}

TEST(ClassifySample, MissingCodesFollowTheUnitAndValueSize) {
  struct Case {
    ImageUnit unit;
    int bytes;
    int32_t value;  // as decoded (one-byte values sign-extended)
    SampleClass expected;
  };
  // Missing codes by unit are 9999 for raw values of two or four bytes, 15 for one-byte raw (9999
  // - 39 x 256), 0 for scaled and 3 for brightness. One-byte values are judged by their low byte,
  // so -253 (low byte 3) is missing while -1 (255) is not.
  const Case cases[] = {
      {ImageUnit::kRaw, 2, 9999, SampleClass::kMissing},
      {ImageUnit::kRaw, 4, 9999, SampleClass::kMissing},
      {ImageUnit::kRaw, 2, 0, SampleClass::kValue},
      {ImageUnit::kRaw, 2, 123, SampleClass::kValue},
      {ImageUnit::kRaw, 2, -50, SampleClass::kValue},
      {ImageUnit::kRaw, 1, 15, SampleClass::kMissing},  // low byte of 9999
      {ImageUnit::kRaw, 1, -1, SampleClass::kValue},
      {ImageUnit::kScaled, 2, 0, SampleClass::kMissing},
      {ImageUnit::kScaled, 2, 9999, SampleClass::kValue},
      {ImageUnit::kScaled, 2, 1, SampleClass::kValue},
      {ImageUnit::kBrightness, 1, 3, SampleClass::kMissing},
      {ImageUnit::kBrightness, 1, 5, SampleClass::kValue},
      {ImageUnit::kBrightness, 1, -1, SampleClass::kValue},  // 255
      {ImageUnit::kBrightness, 1, -253, SampleClass::kMissing},  // low byte 3
      {ImageUnit::kBrightness, 2, 3, SampleClass::kMissing},
      {ImageUnit::kBrightness, 2, 0, SampleClass::kValue},
  };
  for (const Case& c : cases) {
    ImageLayout l;
    // These fields are set so that sample (1, 1) lies inside the granule, which leaves the class
    // to the unit, the size and the value.
    l.lines = l.elements = 4;
    l.bytes_per_value = c.bytes;
    l.granule_last_line = l.granule_last_element = 100;
    l.unit = c.unit;
    EXPECT_EQ(classify_sample(l, 1, 1, c.value), c.expected)
        << static_cast<int>(c.unit) << " bytes " << c.bytes << " value " << c.value;
  }
}

TEST(ClassifySample, OutsideFollowsReadPositionStepsAndGeoWindow) {
  // Granule rows 0..9 and columns 0..5 are inside; the image starts at row -2, column 3
  // and takes every second row and every third column.
  ImageLayout l;
  l.bytes_per_value = 2;
  l.read_line = -2;
  l.read_element = 3;
  l.line_step = 2;
  l.element_step = 3;
  l.granule_first_line = 0;
  l.granule_last_line = 9;
  l.granule_first_element = 3;
  l.granule_last_element = 5;
  struct Case {
    int line, element;  // image sample, 0-based
    SampleClass expected;
  };
  const Case cases[] = {
      {0, 0, SampleClass::kOutside},  // row -2
      {1, 0, SampleClass::kValue},    // row 0, column 3
      {5, 0, SampleClass::kValue},    // row 8
      {6, 0, SampleClass::kOutside},  // row 10
      {1, 1, SampleClass::kOutside},  // column 6
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_sample(l, c.line, c.element, 500), c.expected)
        << c.line << "," << c.element;
    // A missing code inside stays missing; outside wins over it.
    SampleClass with_missing = classify_sample(l, c.line, c.element, 9999);
    EXPECT_EQ(with_missing, c.expected == SampleClass::kValue ? SampleClass::kMissing
                                                             : SampleClass::kOutside)
        << c.line << "," << c.element;
  }
}

TEST(Ramp, PositionsCoverEachUnitsRange) {
  struct Case {
    ImageUnit unit;
    int bytes;
    int upper;
    int32_t value;
    double expected;
  };
  // Raw and scaled values map to value / upper clamped to 0..1 (750/1500 = 0.5, -50 to 0, 2000 to
  // 1, 250/1000 = 0.25). One-byte raw ignores upper and spans 0..255 (51/255 = 0.2). Every
  // brightness case fits (v - 5)/250, so 130 gives 0.5 and -1, read as 255, gives 1.
  const Case cases[] = {
      {ImageUnit::kRaw, 2, 1500, 750, 0.5},  {ImageUnit::kRaw, 2, 1500, -50, 0.0},
      {ImageUnit::kRaw, 2, 1500, 2000, 1.0}, {ImageUnit::kScaled, 2, 1000, 250, 0.25},
      {ImageUnit::kBrightness, 1, 1500, 130, 0.5}, {ImageUnit::kBrightness, 1, 1500, -1, 1.0},
      {ImageUnit::kBrightness, 2, 1500, 5, 0.0},   {ImageUnit::kRaw, 1, 1500, -1, 1.0},
      {ImageUnit::kRaw, 1, 1500, 51, 0.2},
  };
  for (const Case& c : cases) {
    ImageLayout l;
    l.unit = c.unit;
    l.bytes_per_value = c.bytes;
    // Band 1 sits in slot 0, whose lower and upper bounds ramp_position reads for slot argument 0.
    l.bands = {1};
    l.lower = {0};
    l.upper = {c.upper};
    EXPECT_DOUBLE_EQ(ramp_position(l, 0, c.value), c.expected)
        << static_cast<int>(c.unit) << " value " << c.value;
  }
}

TEST(Ramp, NeverProducesTheGreyOrBlackOfTheOtherClasses) {
  // Positions 0, 0.001, ... 1 are sampled so that no ramp colour can be mistaken for a missing
  // (grey) or outside (black) sample.
  for (int i = 0; i <= 1000; ++i) {
    uint8_t rgb[3];
    ramp_colour(i / 1000.0, rgb);
    bool grey = rgb[0] == kMissingGrey && rgb[1] == kMissingGrey && rgb[2] == kMissingGrey;
    bool black = rgb[0] == 0 && rgb[1] == 0 && rgb[2] == 0;
    EXPECT_FALSE(grey || black) << i;
  }
  uint8_t low[3], high[3];
  ramp_colour(0, low);
  ramp_colour(1, high);
  EXPECT_NE(std::vector<uint8_t>(low, low + 3), std::vector<uint8_t>(high, high + 3));
}

TEST(RenderBand, PicksTheBandAndColoursEachClass) {
  // Two bands (6 then 2), 3 lines by 4 elements; the first line lies above the granule.
  ImageShape s;
  s.bands = {6, 2};
  s.image_line = 0;
  s.geo_line = 1;
  s.geo_lines = 2;
  DecodedImage im = make_image(s);
  // Band 2 (slot 1) values: line 1 = {0, 9999, 1000, 500}, line 2 = {9999, ...}.
  im.values[1] = {7, 0, 7, 9999, 7, 1000, 7, 500};
  im.values[2] = {7, 9999, 7, 9999, 7, 9999, 7, 9999};
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  // Band 2 is looked up in the band list rather than used as a slot index; here it is slot 1.
  ASSERT_EQ(render_band(im, 2, &rgb, &w, &h), 0);
  ASSERT_EQ(w, 4);
  ASSERT_EQ(h, 3);
  auto px = [&](int y, int x) {
    // Pixels are packed RGB triples in row-major order, so pixel (y, x) starts at byte (y * w + x)
    // * 3.
    size_t at = (static_cast<size_t>(y) * w + x) * 3;
    return std::vector<uint8_t>(rgb.begin() + at, rgb.begin() + at + 3);
  };
  const std::vector<uint8_t> black{0, 0, 0};
  const std::vector<uint8_t> grey{kMissingGrey, kMissingGrey, kMissingGrey};
  uint8_t bottom[3], top[3], middle[3];
  ramp_colour(0, bottom);
  ramp_colour(1, top);
  ramp_colour(0.5, middle);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(px(0, x), black) << x;
  // Raw band 2 without calibration spans 0 to 1000, so 0 takes the ramp's bottom and 500 its
  // middle.
  EXPECT_EQ(px(1, 0), std::vector<uint8_t>(bottom, bottom + 3));
  EXPECT_EQ(px(1, 1), grey);
  EXPECT_EQ(px(1, 2), std::vector<uint8_t>(top, top + 3));  // band 2 tops out at 1.0
  EXPECT_EQ(px(1, 3), std::vector<uint8_t>(middle, middle + 3));
  for (int x = 0; x < 4; ++x) EXPECT_EQ(px(2, x), grey) << x;

  // Band 0 means the first band of the image: band 6, value 7 everywhere inside.
  ASSERT_EQ(render_band(im, 0, &rgb, &w, &h), 0);
  // Slot 0 holds 7 on every line, which is no missing code, so the pixel that was grey now takes a
  // ramp colour.
  EXPECT_NE(px(1, 1), grey);
  EXPECT_EQ(px(0, 0), black);
  // Band 5 is not among the image's bands {6, 2}, so it is refused.
  EXPECT_EQ(render_band(im, 5, &rgb, &w, &h), kRenderNoSuchBand);
}

TEST(RenderBand, RefusesImagesWhoseLinesDisagree) {
  ImageShape s;
  DecodedImage short_rows = make_image(s);
  short_rows.values[1].pop_back();
  DecodedImage missing_line = make_image(s);
  missing_line.values.pop_back();
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  EXPECT_EQ(render_band(short_rows, 0, &rgb, &w, &h), kRenderBadImage);
  EXPECT_EQ(render_band(missing_line, 0, &rgb, &w, &h), kRenderBadImage);
  EXPECT_EQ(render_band(DecodedImage{}, 0, &rgb, &w, &h), kRenderNoImage);
}

TEST(WriteBandPng, WritesAPngThatDecodesToTheRenderedPixels) {
  testing::ScopedTempDir dir;
  ImageShape s;
  s.lines = 7;
  s.elements = 12;
  s.geo_lines = 7;
  s.geo_elements = 10;  // the last two columns lie outside
  DecodedImage im = make_image(s);
  for (int y = 0; y < s.lines; ++y) {
    // Values (97y + 131x) mod 1600 go past raw band 1's upper bound of 1500, so clamped top
    // colours appear along with interior ones.
    for (int x = 0; x < s.elements; ++x) im.values[y][x] = (y * 97 + x * 131) % 1600;
  }
  // A missing code inside the window adds a grey pixel next to the black outside columns.
  im.values[3][4] = 9999;
  std::string path = dir.file("band.png");
  std::string error;
  ASSERT_EQ(write_band_png(im, 1, path, &error), 0) << error;
  int w = 0, h = 0;
  std::vector<uint8_t> decoded;
  ASSERT_TRUE(testing::read_png_rgb(path, &w, &h, &decoded));
  EXPECT_EQ(w, 12);
  EXPECT_EQ(h, 7);
  std::vector<uint8_t> rendered;
  int rw = 0, rh = 0;
  ASSERT_EQ(render_band(im, 1, &rendered, &rw, &rh), 0);
  // Byte equality with render_band's buffer shows that the PNG stores the rendered RGB exactly, at
  // the image's own width and height.
  EXPECT_EQ(decoded, rendered);

  // A path inside a directory that does not exist fails with kRenderWriteFailed, and the error
  // text says the file could not be created.
  EXPECT_EQ(write_band_png(im, 1, dir.file("no/such/dir.png"), &error), kRenderWriteFailed);
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

}  // namespace
}  // namespace hazeview
