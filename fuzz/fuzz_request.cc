// Fuzz target: the client's request text, as the server meets it. The text is parsed into
// the current command and read by the request keyword stage (every typed fetch the driver
// makes), fetched once more keyword by keyword so that checks behind an early failure are
// reached too, split into dataset group and descriptor as admission does, and handed to each
// converter. Input: byte 0 picks the number of files in the list (1 to 20); the rest is the
// request text, cut at a NUL byte as a command-line argument is.
#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "arg/argctime.h"
#include "arg/argfetch.h"
#include "arg/argparse.h"
#include "arg/args.h"
#include "arg/codes.h"
#include "fuzz_support.h"
#include "runtime/admission.h"
#include "runtime/record.h"
#include "runtime/trace.h"
#include "server/stages.h"

namespace hazeview::fuzz {
namespace {

// Longest request text the listener passes on.
constexpr size_t kMaxRequestText = 4096;
constexpr int kMaxFiles = 20;
constexpr int kMaxDayOfYear = 366;
constexpr int kLastTime = 235959;
constexpr int kMaxStep = 50;
constexpr int kMaxSize = 99999;

bool one_of(int code, std::initializer_list<int> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// A failure code of a converter: one of its own (-9999 to -1).
bool converter_failure(int code) { return code < 0 && code > -10000; }

void check_converters(const char* text) {
  int i = 0;
  check(one_of(token_to_int(text, &i), {100, 110, -101, -102, -103, -109, -111, -113}),
        "token_to_int returns one of its codes");
  double d = 0.0;
  check(one_of(token_to_double(text, &d), {200, 210, -201, -203, -209, -211, -213}),
        "token_to_double returns one of its codes");
  check(one_of(token_to_hex(text, &i), {10, -11, -13, -19}),
        "token_to_hex returns one of its codes");

  int day = 0;
  const int day_code = token_to_day(text, &day);
  check(one_of(day_code, {300, 310, -301, -303, -309, -321, -323, -331, -341, -343, -351, -353,
                          -363}),
        "token_to_day returns one of its codes");
  if (day_code >= 0) {
    const int day_of_year = std::abs(day % 1000);
    check(day_of_year >= 1 && day_of_year <= kMaxDayOfYear, "a converted day has a day of year");
  }

  int hhmmss = 0;
  const int time_code = token_to_hhmmss(text, &hhmmss);
  check(one_of(time_code, {400, 410, -401, -403, -409, -421, -423, -431, -433, -441, -443}),
        "token_to_hhmmss returns one of its codes");
  if (time_code >= 0) {
    const int64_t magnitude = std::abs(static_cast<int64_t>(hhmmss));
    check(magnitude % 100 <= 59 && magnitude / 100 % 100 <= 59,
          "a converted time has minutes and seconds below 60");
  }

  int h = 0, m = 0, s = 0;
  const int hms = token_to_hms(text, &h, &m, &s);
  check(one_of(hms, {400, 410}) || converter_failure(hms), "token_to_hms returns a code");
  double hours = 0.0;
  const int hours_code = token_to_hours(text, &hours);
  check(one_of(hours_code, {450, 460}) || converter_failure(hours_code),
        "token_to_hours returns a code");
  check(one_of(token_to_sexagesimal(text, &hours),
               {550, -551, -553, -559, -571, -573, -581, -583, -591, -593}),
        "token_to_sexagesimal returns one of its codes");
}

// Success results of a typed fetch: the source (0 or 1000) plus one success code.
bool fetch_success(int result, std::initializer_list<int> codes) {
  for (int c : codes) {
    if (result == kFromDefault + c || result == kFromCommand + c) return true;
  }
  return false;
}

// A fetch result is a success of the converter or any negative code; a success that was
// range-tested lies in the range. The fetch runs first: its value is read only afterwards.
template <typename T, typename Fetch>
void check_fetch(Fetch fetch, std::initializer_list<int> codes, T min, T max, const char* what) {
  T value{};
  const int result = fetch(&value);
  check(result < 0 || fetch_success(result, codes), what);
  if (result >= 0 && min <= max) check(value >= min && value <= max, what);
}

// The driver's fetches, each one on its own, with the ranges of the request keywords.
void check_fetches(int nfiles) {
  check_fetch<int>([&](int* v) { return arg_fetch_int(0, "", 2, 0, -99999, nfiles, v); },
                   {100, 110}, -99999, nfiles, "position fetch");
  check_fetch<int>(
      [](int* v) { return arg_fetch_day(0, "DAY", 1, 2005123, 1972001, 2100001, v); },
      {300, 310}, 1972001, 2100001, "DAY fetch");
  check_fetch<int>([](int* v) { return arg_fetch_day(0, "DAY", 2, 2005123, 1, 0, v); },
                   {300, 310}, 1, 0, "DAY fetch without range");
  check_fetch<int>([](int* v) { return arg_fetch_time(0, "TIM.E", 1, 0, 0, kLastTime, v); },
                   {400, 410}, 0, kLastTime, "TIME fetch");
  check_fetch<int>([](int* v) { return arg_fetch_time(0, "TIM.E", 2, 120000, 1, 0, v); },
                   {400, 410}, 1, 0, "TIME fetch without range");
  check_fetch<double>(
      [](double* v) { return arg_fetch_double(0, "", 4, 999.0, -90.0, 90.0, v); }, {550},
      -90.0, 90.0, "latitude fetch");
  check_fetch<double>(
      [](double* v) { return arg_fetch_double(0, "", 5, 999.0, -180.0, 180.0, v); }, {550},
      -180.0, 180.0, "longitude fetch");
  check_fetch<int>([](int* v) { return arg_fetch_int(0, "LMA.G", 1, 1, -50, 1, v); },
                   {100, 110}, -50, 1, "LMAG fetch");
  check_fetch<int>([](int* v) { return arg_fetch_int(0, "", 7, 480, 1, kMaxSize, v); },
                   {100, 110}, 1, kMaxSize, "line count fetch");
  check_fetch<int>([](int* v) { return arg_fetch_int(0, "BAN.D", 3, 0, 1, 12, v); },
                   {100, 110}, 1, 12, "band fetch");
  check_fetch<int>([](int* v) { return arg_fetch_int(0, "SPA.CE", 1, 1, 0, 4, v); },
                   {100, 110}, 0, 4, "SPACE fetch");
  const char* text = nullptr;
  const int unit = arg_fetch_text(0, "UNI.T", 1, "RAW", &text);
  check(one_of(unit, {kFromDefault, kFromCommand}) && text != nullptr, "UNIT text fetch");
}

// What a request that passed every check promises the later stages.
void check_request(const ImageRequest& r, int nfiles) {
  check(r.first_position >= 1 && r.first_position <= r.last_position &&
            r.last_position <= nfiles,
        "scan range lies in the file list");
  check(r.first_day >= 1972001 && r.first_day <= r.last_day, "day range");
  check(r.first_time >= 0 && r.last_time <= kLastTime, "time range");
  check(r.line_step >= 1 && r.line_step <= kMaxStep && r.element_step >= 1 &&
            r.element_step <= kMaxStep,
        "steps 1 to 50");
  check(r.line_count >= 1 && r.line_count <= kMaxSize && r.element_count >= 1 &&
            r.element_count <= kMaxSize,
        "image size 1 to 99999");
  check(r.band_count >= 1 && r.band_count <= kMaxBands, "1 to 12 bands");
  for (int b = 0; b < r.band_count; ++b) {
    check(r.bands[b] >= 1 && r.bands[b] <= kMaxBands, "band numbers 1 to 12");
  }
  check(r.bytes_per_value == 1 || r.bytes_per_value == 2 || r.bytes_per_value == 4,
        "1, 2 or 4 bytes per value");
  check(r.output_unit == kUnitRaw || r.output_unit == kUnitScal || r.output_unit == kUnitBrit,
        "a known unit");
  const bool earth = std::strcmp(r.coord_type, "EC") == 0 || std::strcmp(r.coord_type, "EU") == 0;
  if (earth) {
    check(r.latitude >= -90.0 && r.latitude <= 90.0 && r.longitude >= -180.0 &&
              r.longitude <= 180.0,
          "earth position in range");
  }
}

// Admission's view of the text: the record's 120-byte field (unterminated when the text
// fills it), then group and descriptor, which name accounting files.
void group_and_descriptor(const std::string& text) {
  TransactionRecord record;
  std::strncpy(record_bytes(&record, kWordRequestText), text.c_str(), kRequestTextBytes);
  std::string group, descriptor;
  request_group_and_descriptor(&record, &group, &descriptor);
  check(group.size() <= kRequestTextBytes && descriptor.size() <= kRequestTextBytes,
        "group and descriptor come from the record's text");
}

}  // namespace
}  // namespace hazeview::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hazeview;
  using namespace hazeview::fuzz;
  if (size == 0) return 0;
  const int nfiles = 1 + data[0] % kMaxFiles;
  std::string text = as_text(data + 1, size - 1);
  if (text.size() > kMaxRequestText) text.resize(kMaxRequestText);

  arg_reset_for_test();
  arg_parse_reset_for_test();
  set_trace_level(0);

  check_converters(text.c_str());
  group_and_descriptor(text);

  int consumed = -1;
  const int handle = arg_parse(text.c_str(), &consumed);
  if (handle <= 0) {
    check(handle == kOutOfMemory || handle == kMismatchedQuotes,
          "a parse fails only for memory or quotes");
    return 0;
  }
  check(consumed >= 0 && static_cast<size_t>(consumed) <= text.size(),
        "consumed count lies in the text");
  check(arg_select(handle) == 0, "a fresh table can be selected");

  ImageRequest request;
  const char* message = nullptr;
  const int rc = read_image_request(nfiles, &request, &message);
  if (rc == 0) {
    check(message == nullptr, "no message on success");
    check_request(request, nfiles);
  } else {
    check(rc == kReplyFailed && message != nullptr && std::strlen(message) < kMessageBytes,
          "a refused request has a message that fits the record");
  }
  check_fetches(nfiles);
  check(arg_free(handle) == 0, "the table frees");
  return 0;
}
