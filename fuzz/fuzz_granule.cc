// Fuzz target: the granule reader on arbitrary files (seeded with small synthetic granules
// whose bytes the fuzzer mutates). Each input is written to a new file name, because the
// HDF4 library keeps the chosen granule's file open and would otherwise serve a cached view
// of an earlier input. A granule that is chosen must hold arrays that agree with the band
// table and the geolocation sizes that the later stages index by.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "runtime/trace.h"
#include "server/stages.h"
#include "server/types.h"

namespace hazeview::fuzz {
namespace {

constexpr float kNoMinimum = 999.0f;
constexpr float kNoMaximum = -999.0f;

size_t product(int32_t a, int32_t b) {
  return static_cast<size_t>(a) * static_cast<size_t>(b);
}

void check_bounds(float minimum, float maximum) {
  check(minimum <= maximum || (minimum == kNoMinimum && maximum == kNoMaximum),
        "bounds are ordered, or the no-value pair");
}

void check_chosen(const GranuleFields& f) {
  for (bool mark : f.read_marks) check(mark, "a chosen granule has all six fields");
  check(f.geo_lines > 0 && f.geo_elements > 0, "geolocation sizes are positive");
  check(f.latitude.size() == product(f.geo_lines, f.geo_elements) &&
            f.longitude.size() == f.latitude.size(),
        "latitude and longitude arrays of the geolocation size");
  check_bounds(f.lat_min, f.lat_max);
  check_bounds(f.lon_min, f.lon_max);
  for (int b = 0; b < kMaxBands; ++b) {
    const BandRow& row = f.band_table[b];
    check(row.lines > 0 && row.elements > 0, "band sizes are positive");
    check(f.bands[b].size() == product(row.lines, row.elements),
          "each band array holds lines x elements values");
  }
}

}  // namespace
}  // namespace hazeview::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hazeview;
  using namespace hazeview::fuzz;
  static unsigned long serial = 0;
  set_trace_level(0);
  const std::string path =
      write_scratch_file("granule-" + std::to_string(++serial) + ".hdf", data, size);
  GranuleFields fields;
  const GranuleOutcome outcome = read_granule(path.c_str(), &fields);
  if (outcome == GranuleOutcome::kChosen) check_chosen(fields);
  unlink(path.c_str());
  return 0;
}
