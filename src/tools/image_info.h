// Readable summary of a decoded image for hazeview-get --info: size, day and time, bands,
// unit, steps, and the latitude and longitude at the image's corners.
#ifndef HAZEVIEW_TOOLS_IMAGE_INFO_H_
#define HAZEVIEW_TOOLS_IMAGE_INFO_H_

#include <string>

#include "client/image_stream.h"

namespace hazeview {

// Name of aerosol band 1 to 12 ("Optical_Depth_Land_And_Ocean", ...); "" for others.
std::string band_name(int band);

// Calendar date "YYYY-MM-DD" of a yyyyddd day; "" when the day is not valid.
std::string calendar_date(int yyyyddd);

// Latitude and longitude of the granule sample under image sample (line, element), both
// 0-based, from the image's latitude and longitude entries. Returns 0, or -1 when the
// sample lies outside the granule (outputs unchanged). Values may be -999.0 (missing).
int corner_location(const DecodedImage& image, int line, int element, float* latitude,
                    float* longitude);

// The multi-line summary; a one-line note when the stream has no image.
std::string describe_image(const DecodedImage& image);

}  // namespace hazeview

#endif  // HAZEVIEW_TOOLS_IMAGE_INFO_H_
