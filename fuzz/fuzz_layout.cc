// Fuzz target: the granule reader on well-formed HDF4 files of any layout. Where the byte
// target (fuzz_granule) mostly exercises the HDF4 library's own parsing, this one writes a
// valid file from a description in the input, so every input reaches the reader's own
// decisions: dataset names and their order, number types, ranks, shapes, layer counts,
// repeated fields, missing values. Input, repeated up to kMaxDatasets times:
//   byte name (index into kNames), byte type, byte rank (1 to 3), rank bytes of sizes
//   (1 to 8), then the values, two bytes each, taken in turn from the rest of the input.
// Byte 0 selects compression. A chosen granule must hold arrays that agree with its band
// table and geolocation sizes, values that a stored 16-bit integer can give, and bounds
// that enclose every present latitude and longitude.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "runtime/trace.h"
#include "server/stages.h"
#include "server/types.h"
#include "tools/granule_writer.h"

namespace hazeview::fuzz {
namespace {

constexpr size_t kMaxDatasets = 10;
constexpr int kMaxSize = 8;
constexpr int kMaxRank = 3;
constexpr float kGeoMissing = -999.0f;
constexpr float kBandMissing = 9999.0f;
constexpr int16_t kStoredMissing = -9999;
// Largest magnitude a scaled 16-bit value can have (32768 x 0.001, with rounding room).
constexpr float kLargestScaled = 32.77f;

// The six served names, names that begin with one of them, and near misses.
constexpr const char* kNames[] = {
    "Latitude", "Longitude", "Optical_Depth_Land_And_Ocean",
    "Optical_Depth_Ratio_Small_Land_And_Ocean", "Corrected_Optical_Depth_Land",
    "Effective_Optical_Depth_Average_Ocean", "Latitude_Extra",
    "Corrected_Optical_Depth_Land_QA", "Optical_Depth", "latitude", "Scan_Start_Time"};
constexpr SdType kTypes[] = {SdType::kFloat32, SdType::kInt16, SdType::kFloat64, SdType::kInt8,
                             SdType::kInt32};

// Reads the input front to back; past its end every byte reads as 0.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A value of the dataset's type from two input bytes; the pattern FF FE stands for the
// missing value of a float32 or int16 dataset, which the reader treats specially.
double value_from(uint8_t hi, uint8_t lo, SdType type) {
  const int16_t raw = static_cast<int16_t>(hi << 8 | lo);
  const bool missing = hi == 0xff && lo == 0xfe;
  if (missing && type == SdType::kFloat32) return kGeoMissing;
  if (missing && type == SdType::kInt16) return kStoredMissing;
  switch (type) {
    case SdType::kFloat32:
    case SdType::kFloat64: return raw / 100.0;
    case SdType::kInt8: return static_cast<int8_t>(lo);
    default: return raw;
  }
}

std::vector<SdDatasetSpec> layout_from(Reader* in) {
  std::vector<SdDatasetSpec> datasets;
  while (!in->done() && datasets.size() < kMaxDatasets) {
    SdDatasetSpec d;
    d.name = kNames[in->byte() % std::size(kNames)];
    d.type = kTypes[in->byte() % std::size(kTypes)];
    const int rank = 1 + in->byte() % kMaxRank;
    size_t count = 1;
    for (int i = 0; i < rank; ++i) {
      d.dims.push_back(1 + in->byte() % kMaxSize);
      count *= static_cast<size_t>(d.dims.back());
    }
    for (size_t i = 0; i < count; ++i) {
      const uint8_t hi = in->byte();
      d.values.push_back(value_from(hi, in->byte(), d.type));
    }
    datasets.push_back(std::move(d));
  }
  return datasets;
}

size_t product(int32_t a, int32_t b) {
  return static_cast<size_t>(a) * static_cast<size_t>(b);
}

void check_geolocation(const std::vector<float>& values, float minimum, float maximum) {
  bool any = false;
  for (float v : values) {
    if (v == kGeoMissing) continue;
    any = true;
    check(v >= minimum && v <= maximum, "bounds enclose every present value");
  }
  if (!any) check(minimum == 999.0f && maximum == -999.0f, "no values: the no-value bounds");
}

void check_chosen(const GranuleFields& f) {
  for (bool mark : f.read_marks) check(mark, "a chosen granule has all six fields");
  check(f.latitude.size() == product(f.geo_lines, f.geo_elements) &&
            f.longitude.size() == f.latitude.size() && !f.latitude.empty(),
        "latitude and longitude arrays of one geolocation size");
  check_geolocation(f.latitude, f.lat_min, f.lat_max);
  check_geolocation(f.longitude, f.lon_min, f.lon_max);
  for (int b = 0; b < kMaxBands; ++b) {
    const BandRow& row = f.band_table[b];
    check(row.lines > 0 && row.elements > 0 &&
              f.bands[b].size() == product(row.lines, row.elements),
          "each band array holds lines x elements values");
    for (float v : f.bands[b]) {
      check(v == kBandMissing || (v >= -kLargestScaled && v <= kLargestScaled),
            "band values come from 16-bit integers");
    }
  }
}

}  // namespace
}  // namespace hazeview::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hazeview;
  using namespace hazeview::fuzz;
  if (size < 2) return 0;
  static unsigned long serial = 0;
  set_trace_level(0);
  Reader in(data + 1, size - 1);
  const std::vector<SdDatasetSpec> datasets = layout_from(&in);
  const bool deflate = (data[0] & 1) != 0;
  const std::string path = scratch_dir() + "/layout-" + std::to_string(++serial) + ".hdf";
  check(write_granule_datasets(path, datasets, deflate) == 0, "a described layout is written");

  GranuleFields fields;
  const GranuleOutcome outcome = read_granule(path.c_str(), &fields);
  check(outcome != GranuleOutcome::kUnopenable && outcome != GranuleOutcome::kFatal,
        "a well-formed granule opens and reads");
  bool has_longitude = false;
  for (const auto& d : datasets) has_longitude |= d.name.rfind("Longitude", 0) == 0;
  if (!has_longitude) check(outcome != GranuleOutcome::kChosen, "no Longitude, no choice");
  if (outcome == GranuleOutcome::kChosen) check_chosen(fields);
  unlink(path.c_str());
  return 0;
}
