/*
 * Turns a decoded image reply into readable text. describe_image takes the layout from
 * image_layout, reads day, time, sensor, memo, unit and scale from fixed directory words, names
 * each band, locates the four image corners by mapping them back into the granule's latitude and
 * longitude arrays, and ends with the latitude and longitude ranges of the navigation block.
 * band_name, calendar_date and corner_location also work on their own.
 */
#include "tools/image_info.h"

#include <cstdio>
#include <cstring>

#include "tools/png_render.h"

namespace hazeview {

namespace {

// Word positions in the image's directory (kDir*) and navigation (kNav*) blocks read by
// describe_image.
constexpr int kDirPosition = 0;
constexpr int kDirSensor = 2;
constexpr int kDirDay = 3;
constexpr int kDirTime = 4;
constexpr int kDirMemo = 24;
constexpr int kDirMemoWords = 8;
constexpr int kDirSourceType = 51;
constexpr int kDirCalibrationType = 52;
constexpr int kDirScaleFactor = 58;
constexpr int kNavLatMin = 67;
constexpr int kNavLonMin = 68;
constexpr int kNavLatMax = 69;
constexpr int kNavLonMax = 70;
constexpr int kDayOffset = 1900000;  // directory days are yyyyddd - 1900000
constexpr float kMissingGeo = -999.0f;

// Band n names entry n - 1; each plane of a layered field is its own band, 12 in all.
constexpr const char* kBandNames[] = {
    "Optical_Depth_Land_And_Ocean",
    "Optical_Depth_Ratio_Small_Land_And_Ocean",
    "Corrected_Optical_Depth_Land plane 1",
    "Corrected_Optical_Depth_Land plane 2",
    "Corrected_Optical_Depth_Land plane 3",
    "Effective_Optical_Depth_Average_Ocean plane 1",
    "Effective_Optical_Depth_Average_Ocean plane 2",
    "Effective_Optical_Depth_Average_Ocean plane 3",
    "Effective_Optical_Depth_Average_Ocean plane 4",
    "Effective_Optical_Depth_Average_Ocean plane 5",
    "Effective_Optical_Depth_Average_Ocean plane 6",
    "Effective_Optical_Depth_Average_Ocean plane 7",
};

// Reinterprets the navigation word's bits as a float; memcpy copies the bits without converting
// the integer value.
float navigation_real(const DecodedImage& image, int word) {
  float f = 0;
  std::memcpy(&f, &image.navigation[word], sizeof f);
  return f;
}

// fmt must hold exactly two double conversions; float arguments are promoted to double, and text
// beyond 127 characters is cut.
std::string format(const char* fmt, double a, double b) {
  char text[128];
  std::snprintf(text, sizeof text, fmt, a, b);
  return text;
}

// Directory text may be padded with blanks or NULs; both are dropped from the end.
std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

}  // namespace

// Any band outside 1 to 12 gets an empty name.
std::string band_name(int band) {
  if (band < 1 || band > static_cast<int>(sizeof kBandNames / sizeof kBandNames[0])) return "";
  return kBandNames[band - 1];
}

// Returns "" for a year below 1 or a day outside the year's length; day 60 gives month 02 day 29
// in a leap year and month 03 day 01 otherwise.
std::string calendar_date(int yyyyddd) {
  int year = yyyyddd / 1000;
  int day = yyyyddd % 1000;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1 || day < 1 || day > (leap ? 366 : 365)) return "";
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (true) {
    int length = kMonthDays[month] + (month == 1 && leap ? 1 : 0);
    if (day <= length) break;
    day -= length;
    ++month;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month + 1, day);
  return text;
}

int corner_location(const DecodedImage& image, int line, int element, float* latitude,
                    float* longitude) {
  ImageLayout layout;
  if (image_layout(image, &layout) != 0) return -1;
  long row = static_cast<long>(layout.read_line) + static_cast<long>(line) * layout.line_step;
  long col =
      static_cast<long>(layout.read_element) + static_cast<long>(element) * layout.element_step;
  if (row < layout.granule_first_line || row > layout.granule_last_line ||
      col < layout.granule_first_element || col > layout.granule_last_element) {
    return -1;
  }
  long width = layout.granule_last_element - layout.granule_first_element + 1;
  size_t index = static_cast<size_t>((row - layout.granule_first_line) * width +
                                     (col - layout.granule_first_element));
  if (index >= image.latitude.values.size() || index >= image.longitude.values.size()) {
    return -1;
  }
  *latitude = image.latitude.values[index];
  *longitude = image.longitude.values[index];
  return 0;
}

std::string describe_image(const DecodedImage& image) {
  ImageLayout layout;
  if (image_layout(image, &layout) != 0) return "no image in the reply\n";
  const int32_t* dir = image.directory;
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line,
                "image        %d lines x %d elements, %d byte(s) per value, %d bytes\n",
                layout.lines, layout.elements, layout.bytes_per_value, image.total_size);
  out += line;
  // The time word is hhmmss, so 123456 prints as 12:34:56; the file number is the negated position
  // word.
  int day = dir[kDirDay] + kDayOffset;
  int hhmmss = dir[kDirTime];
  std::snprintf(line, sizeof line,
                "granule      day %d (%s), time %02d:%02d:%02d UTC, sensor %d, file %d\n", day,
                calendar_date(day).c_str(), hhmmss / 10000, hhmmss / 100 % 100, hhmmss % 100,
                dir[kDirSensor], -dir[kDirPosition]);
  out += line;
  out += "product      " + trim_right(directory_text(dir, kDirMemo, kDirMemoWords)) + "\n";
  std::snprintf(line, sizeof line,
                "placement    upper-left image line %d, element %d; steps %d line(s), %d "
                "element(s)\n",
                layout.read_line + 1, layout.read_element + 1, layout.line_step,
                layout.element_step);
  out += line;
  out += "bands       ";
  for (int band : layout.bands) {
    std::snprintf(line, sizeof line, " %d (%s)", band, band_name(band).c_str());
    out += line;
  }
  out += "\n";
  const char* unit = layout.unit == ImageUnit::kRaw      ? "RAW"
                     : layout.unit == ImageUnit::kScaled ? "SCAL"
                                                         : "BRIT";
  std::snprintf(line, sizeof line,
                "unit         %s (calibration type \"%s\", scale factor %d), source %s\n", unit,
                directory_text(dir, kDirCalibrationType, 1).c_str(), dir[kDirScaleFactor],
                trim_right(directory_text(dir, kDirSourceType, 1)).c_str());
  out += line;
  struct Corner {
    const char* name;
    int line, element;
  };
  // Each corner is located on its own, so one may be outside the granule or missing while the
  // others still print.
  const Corner corners[] = {
      {"upper left ", 0, 0},
      {"upper right", 0, layout.elements - 1},
      {"lower left ", layout.lines - 1, 0},
      {"lower right", layout.lines - 1, layout.elements - 1},
  };
  bool first = true;
  for (const Corner& c : corners) {
    out += first ? "corners      " : "             ";
    first = false;
    out += c.name;
    float lat = 0;
    float lon = 0;
    if (corner_location(image, c.line, c.element, &lat, &lon) != 0) {
      out += "  outside the granule\n";
    } else if (lat == kMissingGeo || lon == kMissingGeo) {
      out += "  no location (missing)\n";
    } else {
      out += format("  latitude %9.4f  longitude %9.4f\n", lat, lon);
    }
  }
  // These ranges come from the navigation block, not from the corner values printed above.
  out += format("latitudes    %.4f to %.4f\n", navigation_real(image, kNavLatMin),
                navigation_real(image, kNavLatMax));
  out += format("longitudes   %.4f to %.4f\n", navigation_real(image, kNavLonMin),
                navigation_real(image, kNavLonMax));
  return out;
}

}  // namespace hazeview
