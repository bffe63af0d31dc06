// Turns one band of a decoded image into a picture: every sample is classified as a value,
// a missing value or a position outside the granule, values go through a colour ramp,
// missing values are grey and outside positions black; the picture is written as a PNG.
#ifndef HAZEVIEW_TOOLS_PNG_RENDER_H_
#define HAZEVIEW_TOOLS_PNG_RENDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "client/image_stream.h"

namespace hazeview {

// Result codes of this module.
constexpr int kRenderNoImage = -1;     // the stream carried no image
constexpr int kRenderNoSuchBand = -2;  // the band is not in the image
constexpr int kRenderWriteFailed = -3; // the PNG file could not be written
constexpr int kRenderBadImage = -4;    // the directory disagrees with the lines

// The output unit of an image, from directory words 52 and 58.
enum class ImageUnit { kRaw, kScaled, kBrightness };

enum class SampleClass { kValue, kMissing, kOutside };

constexpr uint8_t kMissingGrey = 128;

// What the renderer needs to know about an image, taken from its directory and navigation.
struct ImageLayout {
  int lines = 0;
  int elements = 0;
  int bytes_per_value = 0;
  int line_step = 1;
  int element_step = 1;
  int read_line = 0;     // granule row of the first line (may be negative)
  int read_element = 0;  // granule column of the first element
  // Granule rows and columns inside the granule, from the geo window (inclusive).
  int granule_first_line = 0, granule_last_line = -1;
  int granule_first_element = 0, granule_last_element = -1;
  ImageUnit unit = ImageUnit::kRaw;
  std::vector<int> bands;  // band numbers in the order the lines carry them
  // Value range of each band times 1000, from the calibration block when the image has one,
  // else the aerosol bands' own (0 to 1.5; 0 to 1.0 for band 2).
  std::vector<int> lower, upper;
};

// Reads the layout from a decoded image. Returns 0, or kRenderNoImage.
int image_layout(const DecodedImage& image, ImageLayout* layout);

// Classifies the sample at (line, element) of the image whose decoded value is value.
// Outside: the sample's granule row or column lies beyond the geo window, which covers
// every sample of the image inside the granule. Missing: the unit's missing code (RAW
// 9999, or its low byte 15 with one byte per value; SCAL 0, which a true zero shares;
// brightness 3).
SampleClass classify_sample(const ImageLayout& layout, int line, int element, int32_t value);

// Ramp position in [0, 1] (clipped) of a value of the band at index slot of layout.bands:
// RAW and SCAL over the band's range, brightness over 5 to 255, one-byte RAW and SCAL
// values over 0 to 255.
double ramp_position(const ImageLayout& layout, size_t slot, int32_t value);

// Colour of a ramp position: dark blue through cyan, green and yellow to red. Never grey or
// black, so the three classes stay apart in the picture.
void ramp_colour(double position, uint8_t rgb[3]);

// Renders band_number (0: the image's first band) as rows of RGB bytes, line 1 on top.
// Returns 0 with *rgb (lines x elements x 3), *width and *height set, or a kRender* code.
int render_band(const DecodedImage& image, int band_number, std::vector<uint8_t>* rgb,
                int* width, int* height);

// Renders like render_band and writes an 8-bit RGB PNG to path. Returns 0 or a kRender*
// code with *error describing the failure.
int write_band_png(const DecodedImage& image, int band_number, const std::string& path,
                   std::string* error);

}  // namespace hazeview

#endif  // HAZEVIEW_TOOLS_PNG_RENDER_H_
