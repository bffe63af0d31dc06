// Image request keywords: every positional argument and keyword of the current command is
// fetched and checked in a fixed order; the first bad one ends the request with its message.
#include <cstdlib>
#include <cstring>

#include "arg/args.h"
#include "arg/argfetch.h"
#include "arg/clock.h"
#include "arg/codes.h"
#include "runtime/trace.h"
#include "server/stages.h"

namespace hazeview {
namespace {

constexpr int kCurrent = 0;         // handle of the current command
constexpr const char* kPositional = "";

// Positional argument numbers of the request.
constexpr int kArgPosition = 2;
constexpr int kArgCoordType = 3;
constexpr int kArgLatOrLine = 4;
constexpr int kArgLonOrElement = 5;
constexpr int kArgLineCount = 7;
constexpr int kArgElementCount = 8;

constexpr int kMinPosition = -99999;
constexpr int kFirstDay = 1972001;
constexpr int kLastTime = 235959;
constexpr int kMinMag = -50;
constexpr int kMaxMag = 1;
constexpr int kMaxSize = 99999;
constexpr int kDefaultLines = 480;
constexpr int kDefaultElements = 640;
constexpr double kNoEarthPosition = 999.0;
constexpr int kRefusedSpace = 3;
constexpr int kMaxSpace = 4;

// A day or time fetch whose first value fell back to its default.
constexpr int kDayDefaulted = kFromDefault + kDayDate;
constexpr int kTimeDefaulted = kFromDefault + kTimeOfDay;

// Switches the range test of a fetch off.
constexpr int kNoRangeMin = 1;
constexpr int kNoRangeMax = 0;

constexpr const char* kMsgBeginningPosition = "Invalid Beginning Position";
constexpr const char* kMsgDay = "Invalid DAY format";
constexpr const char* kMsgTime = "Invalid TIME format";
constexpr const char* kMsgDatasetPosition = "Invalid Dataset Position format";
constexpr const char* kMsgCoordinate = "Invalid Coordinate format";
constexpr const char* kMsgLatitude = "Invalid LATitude format";
constexpr const char* kMsgLongitude = "Invalid LONgitude format";
constexpr const char* kMsgLine = "Invalid LINe format";
constexpr const char* kMsgElement = "Invalid ELEment format";
constexpr const char* kMsgLineMag = "Invalid Line MAG specified";
constexpr const char* kMsgElementMag = "Invalid Element MAG specified";
constexpr const char* kMsgLineSize = "Invalid Line SIZE specified";
constexpr const char* kMsgElementSize = "Invalid Element SIZE specified";
constexpr const char* kMsgNoBand = "No BAND(s) specified";
constexpr const char* kMsgBand = "Invalid BAND specified";
constexpr const char* kMsgStype = "Invalid STYPE specified";
constexpr const char* kMsgStypeMultiBand = "STYPE with Multi-band not allowed";
constexpr const char* kMsgSpace = "Invalid SPACE specified";
constexpr const char* kMsgUnit = "Invalid UNIT specified";

enum class CoordKind { kEarth, kImage, kArea, kNone };

CoordKind coord_kind(const char* type) {
  static constexpr struct {
    const char* text;
    CoordKind kind;
  } kTypes[] = {{"EC", CoordKind::kEarth}, {"EU", CoordKind::kEarth},
                {"IC", CoordKind::kImage}, {"IU", CoordKind::kImage},
                {"AC", CoordKind::kArea},  {"AU", CoordKind::kArea}};
  for (const auto& t : kTypes) {
    if (std::strcmp(type, t.text) == 0) return t.kind;
  }
  return CoordKind::kNone;
}

bool begins_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Copies a 4-character text field (the source always has 4 characters).
void set_text4(char (&field)[5], const char* text) {
  std::memcpy(field, text, 4);
  field[4] = '\0';
}

// Each step below reads one group of arguments into *r. It returns nullptr when they are
// valid, else the failure message.

// Position: the range of file positions to scan.
const char* read_position(int nfiles, int* position, ImageRequest* r) {
  if (arg_fetch_int(kCurrent, kPositional, kArgPosition, 0, kMinPosition, nfiles, position) < 0)
    return kMsgBeginningPosition;
  if (*position >= 1) {
    r->first_position = r->last_position = *position;
  } else {
    // 0 is the last file, -1 the one before it.
    r->last_position = nfiles + *position;
    if (r->last_position < 1) r->last_position = 1;
    r->first_position = r->last_position;
  }
  tracef("%s   bPos: %d, ePos: %d", kServerName, r->first_position, r->last_position);
  return nullptr;
}

// DAY and TIME ranges. A first value from the request widens a default or relative
// position to every file. One DAY value asks for that day; one TIME value asks for that
// time to the end of the day.
const char* read_day_and_time(int nfiles, int position, ImageRequest* r) {
  int today = 0;
  current_day_time(&today, nullptr);
  if (arg_value_count(kCurrent, "DAY") >= 1) {
    const int rc = arg_fetch_day(kCurrent, "DAY", 1, today, kFirstDay, today, &r->first_day);
    if (rc < 0) return kMsgDay;
    if (rc != kDayDefaulted && position <= 0) {
      r->first_position = 1;
      r->last_position = nfiles;
    }
    if (arg_fetch_day(kCurrent, "DAY", 2, r->first_day, r->first_day, today, &r->last_day) < 0)
      return kMsgDay;
  } else {
    r->first_day = kFirstDay;
    r->last_day = today;
  }
  tracef("%s   DAY: range= %d to %d", kServerName, r->first_day, r->last_day);

  if (arg_value_count(kCurrent, "TIM.E") >= 1) {
    int rc = arg_fetch_time(kCurrent, "TIM.E", 1, 0, 0, kLastTime, &r->first_time);
    if (rc < 0) return kMsgTime;
    if (rc != kTimeDefaulted && position <= 0) {
      r->first_position = 1;
      r->last_position = nfiles;
    }
    rc = arg_fetch_time(kCurrent, "TIM.E", 2, r->first_time, 0, kLastTime, &r->last_time);
    if (rc < 0) return kMsgTime;
    if (rc == kTimeDefaulted) r->last_time = kLastTime;
  } else {
    r->first_time = 0;
    r->last_time = kLastTime;
  }
  tracef("%s   TIME: range= %d to %d", kServerName, r->first_time, r->last_time);
  return nullptr;
}

// Coordinate type and the position in the image.
const char* read_placement(ImageRequest* r) {
  const char* coord = nullptr;
  if (arg_fetch_text(kCurrent, kPositional, kArgCoordType, "AU", &coord) < 0) return kMsgCoordinate;
  const CoordKind kind = coord_kind(coord);
  // Any other text would leave the later stages without a placement.
  if (kind == CoordKind::kNone) return kMsgCoordinate;
  std::memcpy(r->coord_type, coord, 2);
  r->coord_type[2] = '\0';

  if (kind == CoordKind::kEarth) {
    if (arg_fetch_double(kCurrent, kPositional, kArgLatOrLine, kNoEarthPosition, -90.0, 90.0,
                         &r->latitude) < 0)
      return kMsgLatitude;
    double west = 0.0;
    if (arg_fetch_double(kCurrent, kPositional, kArgLonOrElement, kNoEarthPosition, -180.0,
                         180.0, &west) < 0)
      return kMsgLongitude;
    // Requests give degrees west-positive; the server works east-positive.
    r->longitude = -west;
    tracef("%s   Center Earth COORD: Lat=%f Lon=%f", kServerName, r->latitude, r->longitude);
    return nullptr;
  }
  const int def = kind == CoordKind::kImage ? 1 : 0;
  if (arg_fetch_int(kCurrent, kPositional, kArgLatOrLine, def, kNoRangeMin, kNoRangeMax,
                    &r->line) < 0)
    return kMsgLine;
  if (arg_fetch_int(kCurrent, kPositional, kArgLonOrElement, def, kNoRangeMin, kNoRangeMax,
                    &r->element) < 0)
    return kMsgElement;
  tracef(kind == CoordKind::kImage ? "%s   Starting Image COORD: Lin=%d Ele=%d"
                                   : "%s   Starting Area COORD: Lin=%d Ele=%d",
         kServerName, r->line, r->element);
  return nullptr;
}

// Magnification (reduction only: the step is the magnitude, 0 meaning 1) and image size.
const char* read_steps_and_size(ImageRequest* r) {
  int mag = 1;
  if (arg_fetch_int(kCurrent, "LMA.G", 1, 1, kMinMag, kMaxMag, &mag) < 0) return kMsgLineMag;
  r->line_step = mag == 0 ? 1 : std::abs(mag);
  const int rc = arg_fetch_int(kCurrent, "EMA.G", 1, 1, kMinMag, kMaxMag, &mag);
  tracef("%s   EMAG status = %d", kServerName, rc);
  if (rc < 0) return kMsgElementMag;
  r->element_step = mag == 0 ? 1 : std::abs(mag);
  tracef("%s   MAG: Lin=%d Ele=%d", kServerName, r->line_step, r->element_step);

  if (arg_fetch_int(kCurrent, kPositional, kArgLineCount, kDefaultLines, 1, kMaxSize,
                    &r->line_count) < 0)
    return kMsgLineSize;
  if (arg_fetch_int(kCurrent, kPositional, kArgElementCount, kDefaultElements, 1, kMaxSize,
                    &r->element_count) < 0)
    return kMsgElementSize;
  tracef("%s   SIZE: Lin=%d Ele=%d", kServerName, r->line_count, r->element_count);
  return nullptr;
}

const char* read_bands(ImageRequest* r) {
  const int values = arg_value_count(kCurrent, "BAN.D");
  if (values < 1) return kMsgNoBand;
  const char* first = nullptr;
  if (arg_fetch_text(kCurrent, "BAN.D", 1, " ", &first) < 0) return kMsgBand;
  if (begins_with(first, "ALL")) {
    r->band_count = kMaxBands;
    for (int i = 0; i < kMaxBands; ++i) r->bands[i] = i + 1;
    return nullptr;
  }
  // The band list holds twelve entries; more values cannot be served.
  if (values > kMaxBands) return kMsgBand;
  for (int i = 1; i <= values; ++i) {
    int band = 0;
    if (arg_fetch_int(kCurrent, "BAN.D", i, 0, 1, kMaxBands, &band) < 0) return kMsgBand;
    r->bands[i - 1] = band;
    tracef("%s   BAND[%d]=%d", kServerName, i - 1, band);
  }
  r->band_count = values;
  return nullptr;
}

// STYPE, SPACE and UNIT: the source type, the block offsets, the calibration type and
// scale, the output unit and the bytes per value.
const char* read_form(ImageRequest* r) {
  const char* default_unit = "RAW";
  if (arg_value_count(kCurrent, "STY.PE") >= 1) {
    const char* stype = nullptr;
    if (arg_fetch_text(kCurrent, "STY.PE", 1, "VISR", &stype) < 0 || !begins_with(stype, "VISR"))
      return kMsgStype;
    if (r->band_count > 1) return kMsgStypeMultiBand;
    set_text4(r->source_type, "VISR");
    set_text4(r->base_source_type, "MOD4");
    default_unit = "BRIT";
    r->calibration_words = 0;
    r->calibration_offset = 0;
    r->aux_offset = 768;
  } else {
    set_text4(r->source_type, "MOD4");
    set_text4(r->base_source_type, "    ");
    r->calibration_words = 128;
    r->calibration_offset = 768;
    r->aux_offset = 1280;
  }

  int space = 1;
  if (arg_fetch_int(kCurrent, "SPA.CE", 1, 1, 0, kMaxSpace, &space) < 0 || space == kRefusedSpace)
    return kMsgSpace;

  const char* unit = nullptr;
  if (arg_fetch_text(kCurrent, "UNI.T", 1, default_unit, &unit) < 0) return kMsgUnit;
  if (begins_with(unit, "RAW")) {
    if (space == 0) space = 2;
    set_text4(r->calibration_type, "RAW ");
    r->scale_factor = 1;
    r->output_unit = kUnitRaw;
  } else if (begins_with(unit, "SCAL")) {
    if (space == 0) space = 2;
    set_text4(r->calibration_type, "BRIT");
    r->scale_factor = 1000;
    r->output_unit = kUnitScal;
  } else if (begins_with(unit, "BRIT")) {
    if (space == 0) space = 1;
    set_text4(r->calibration_type, "BRIT");
    r->scale_factor = 1;
    r->output_unit = kUnitBrit;
  } else {
    return kMsgUnit;
  }
  r->bytes_per_value = space;
  tracef("%s   SPACE: %d", kServerName, space);
  tracef("%s   UNIT: %s", kServerName, unit);
  return nullptr;
}

}  // namespace

int read_image_request(int nfiles, ImageRequest* request, const char** message) {
  const char* ignored = nullptr;
  if (message == nullptr) message = &ignored;
  *message = nullptr;
  if (request == nullptr) return kReplyFailed;

  ImageRequest r;
  int position = 0;
  const char* failure = read_position(nfiles, &position, &r);
  if (failure == nullptr) failure = read_day_and_time(nfiles, position, &r);
  if (failure == nullptr) {
    // The position once more, now against the list's own span; the scan range stands.
    int checked = 0;
    if (arg_fetch_int(kCurrent, kPositional, kArgPosition, 0, 1 - nfiles, nfiles, &checked) < 0)
      failure = kMsgDatasetPosition;
  }
  if (failure == nullptr) failure = read_placement(&r);
  if (failure == nullptr) failure = read_steps_and_size(&r);
  if (failure == nullptr) failure = read_bands(&r);
  if (failure == nullptr) failure = read_form(&r);
  if (failure != nullptr) {
    *message = failure;
    return kReplyFailed;
  }
  tracef("%s   Loop bPos: %d, ePos: %d", kServerName, r.first_position, r.last_position);
  *request = r;
  return 0;
}

}  // namespace hazeview
