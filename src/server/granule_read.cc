// Granule reading: walks an HDF4 granule's scientific datasets in file order and reads the
// six served fields (Latitude, Longitude and four aerosol fields) into GranuleFields.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "runtime/trace.h"
#include "server/memory_tuning.h"
#include "server/sd_handles.h"
#include "server/stages.h"

namespace hazeview {

namespace {

constexpr float kGeoMissing = -999.0f;
constexpr float kNoMinimum = 999.0f;
constexpr float kNoMaximum = -999.0f;
constexpr int16 kStoredMissing = -9999;

// Largest dataset (values, all layers) taken; real granules stay far below (the biggest
// arrays of a 500 m granule hold about 11 million values). A dataset claiming more is
// damaged or not a served field, and its size products could overflow.
constexpr int64_t kMaxDatasetValues = int64_t{1} << 26;

// Per-field band-table values: bands 1 and 2, then the layered fields.
constexpr float kLower = 0.0f;
constexpr float kUpperDepth = 1.5f;
constexpr float kUpperRatio = 1.0f;
constexpr float kScale = 0.001f;
constexpr float kOffset = 0.0f;
constexpr float kMissing = 9999.0f;

// The six fields in matching order: name prefix, first band, layer count (0 for the
// geolocation fields, 1 for the 2-D aerosol fields), upper bound, and the trace text
// written once the field is read.
struct FieldSpec {
  GranuleField field;
  const char* prefix;
  int first_band;
  int layers;
  float upper;
  const char* done_text;
};
constexpr FieldSpec kFields[kFieldCount] = {
    {kFieldLatitude, "Latitude", 0, 0, 0.0f, "Latitude=OK"},
    {kFieldLongitude, "Longitude", 0, 0, 0.0f, "Longitude=OK"},
    {kFieldOpticalDepth, "Optical_Depth_Land_And_Ocean", 1, 1, kUpperDepth,
     "Optical Depth Land and Ocean Field=OK"},
    {kFieldRatioSmall, "Optical_Depth_Ratio_Small_Land_And_Ocean", 2, 1, kUpperRatio,
     "Optical Depth Ratio Small Land and Ocean=OK"},
    {kFieldCorrectedLand, "Corrected_Optical_Depth_Land", 3, 3, kUpperDepth,
     "Corrected Optical Depth Land=OK"},
    {kFieldEffectiveOcean, "Effective_Optical_Depth_Average_Ocean", 6, 7, kUpperDepth,
     "Effective Optical Depth Average Ocean=OK"},
};

// Builds with the address sanitizer check for leaks at exit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakCheckedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeakCheckedBuild = true;
#else
constexpr bool kLeakCheckedBuild = false;
#endif
#else
constexpr bool kLeakCheckedBuild = false;
#endif

// The chosen granule's file stays open for the rest of the process, and the process's exit
// releases it: closing it at exit would only spend time taking the library's records of
// the file apart. Leak-checked builds do close it at exit, since the library's own exit
// handler drops those records without freeing them. Only one granule is chosen per
// request; a later choice (several reads in one test process) closes the earlier file so
// identifiers do not pile up.
class ChosenFile {
 public:
  ChosenFile() = default;
  ~ChosenFile() {
    if (kLeakCheckedBuild && id_ != FAIL) SDend(id_);
  }
  ChosenFile(const ChosenFile&) = delete;
  ChosenFile& operator=(const ChosenFile&) = delete;

  // Keeps file open, closing the file chosen before it.
  void keep(SdFile file) {
    if (id_ != FAIL) SDend(id_);
    id_ = file.release();
  }

 private:
  int32 id_ = FAIL;
};

ChosenFile& chosen_file() {
  static ChosenFile file;
  return file;
}

// What SDgetinfo reported for one dataset.
struct DatasetInfo {
  char name[H4_MAX_NC_NAME + 1] = {};
  int32 rank = 0;
  int32 dims[H4_MAX_VAR_DIMS] = {};
  int32 number_type = 0;
};

enum class ReadResult { kTaken, kNotTaken, kFatal };

bool has_prefix(const char* name, const char* prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// Number of values over all dimensions, or -1 when a size is not positive or the
// product is beyond kMaxDatasetValues.
int64_t value_count(const DatasetInfo& info) {
  int64_t count = 1;
  for (int32 i = 0; i < info.rank; ++i) {
    if (info.dims[i] <= 0) return -1;
    count *= info.dims[i];
    if (count > kMaxDatasetValues) return -1;
  }
  return count;
}

// The shape the reading of a field relies on: number type and rank, at least the field's
// layer count, sizes that fit, and geolocation arrays of one shape.
bool shape_fits(const FieldSpec& wanted, const DatasetInfo& info, const GranuleFields& fields) {
  if (value_count(info) < 0) return false;
  const int32 base_type = info.number_type & DFNT_MASK;
  if (wanted.layers == 0) {
    if (base_type != DFNT_FLOAT32 || info.rank != 2) return false;
    const GranuleField other = wanted.field == kFieldLatitude ? kFieldLongitude : kFieldLatitude;
    if (fields.read_marks[other] &&
        (info.dims[0] != fields.geo_lines || info.dims[1] != fields.geo_elements)) {
      return false;
    }
    return true;
  }
  if (base_type != DFNT_INT16) return false;
  if (wanted.layers == 1) return info.rank == 2;
  return info.rank == 3 && info.dims[0] >= wanted.layers;
}

// Whole-dataset read into buffer (which holds exactly the dataset's values).
bool read_whole(int32 sds, const DatasetInfo& info, void* buffer) {
  int32 start[H4_MAX_VAR_DIMS] = {};
  int32 edge[H4_MAX_VAR_DIMS] = {};
  std::copy(info.dims, info.dims + info.rank, edge);
  return SDreaddata(sds, start, nullptr, edge, buffer) != FAIL;
}

// The first value that is not missing starts both bounds; an array without one keeps the
// no-bounds values.
void set_bounds(const std::vector<float>& values, float* minimum, float* maximum) {
  float lo = kNoMinimum, hi = kNoMaximum;
  const float* v = values.data();
  const float* const end = v + values.size();
  while (v != end && *v == kGeoMissing) ++v;
  if (v != end) {
    lo = hi = *v;
    for (++v; v != end; ++v) {
      const float x = *v;
      if (x == kGeoMissing) continue;
      if (x < lo) lo = x;
      if (x > hi) hi = x;
    }
  }
  *minimum = lo;
  *maximum = hi;
}

ReadResult read_geolocation(const FieldSpec& wanted, int32 sds, const DatasetInfo& info,
                            GranuleFields* fields) {
  const size_t count = static_cast<size_t>(info.dims[0]) * static_cast<size_t>(info.dims[1]);
  std::vector<float> values;
  try {
    values.reserve(count);
  } catch (const std::bad_alloc&) {
    return ReadResult::kNotTaken;  // left unread; another dataset may still supply it
  }
  prefault_for_writing(values.data(), count * sizeof(float));
  values.resize(count);  // within the reserved capacity: allocates nothing
  if (!read_whole(sds, info, values.data())) return ReadResult::kFatal;
  fields->geo_lines = info.dims[0];
  fields->geo_elements = info.dims[1];
  const float first = values.empty() ? 0.0f : values[0];
  if (wanted.field == kFieldLatitude) {
    set_bounds(values, &fields->lat_min, &fields->lat_max);
    fields->latitude = std::move(values);
    tracef("%s     starting Latitude=%f ", kServerName, first);
  } else {
    set_bounds(values, &fields->lon_min, &fields->lon_max);
    fields->longitude = std::move(values);
    tracef("%s     starting longitude=%f ", kServerName, first);
    tracef("%s     size line=%d  elem=%d ", kServerName, static_cast<int>(info.dims[0]),
           static_cast<int>(info.dims[1]));
    tracef("%s     Finished ", kServerName);
  }
  return ReadResult::kTaken;
}

// Scales a stored value: the missing code becomes the missing value; anything else
// v * scale + offset, formed in double from the single-precision scale and offset. Both
// are computed and one is picked by a bit mask rather than a branch, so that the compiler
// can turn a pass over a whole plane into vector instructions.
float scale_value(int16 v, const BandRow& row) {
  const float scaled = static_cast<float>(static_cast<double>(v) * static_cast<double>(row.scale) +
                                          static_cast<double>(row.offset));
  const uint32_t pick_missing = 0u - static_cast<uint32_t>(v == kStoredMissing);
  return std::bit_cast<float>((std::bit_cast<uint32_t>(row.missing) & pick_missing) |
                              (std::bit_cast<uint32_t>(scaled) & ~pick_missing));
}

// Walks stored 16-bit values and yields each one scaled, so that a band array is built
// from the read buffer in a single pass, without being cleared first.
class ScaledValues {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = float;
  using difference_type = std::ptrdiff_t;
  using pointer = const float*;
  using reference = float;

  ScaledValues(const int16* at, const BandRow* row) : at_(at), row_(row) {}
  float operator*() const { return scale_value(*at_, *row_); }
  float operator[](difference_type n) const { return scale_value(at_[n], *row_); }
  ScaledValues& operator++() {
    ++at_;
    return *this;
  }
  ScaledValues operator++(int) {
    ScaledValues old = *this;
    ++at_;
    return old;
  }
  ScaledValues& operator--() {
    --at_;
    return *this;
  }
  ScaledValues& operator+=(difference_type n) {
    at_ += n;
    return *this;
  }
  ScaledValues operator+(difference_type n) const { return ScaledValues(at_ + n, row_); }
  difference_type operator-(const ScaledValues& other) const { return at_ - other.at_; }
  bool operator==(const ScaledValues& other) const { return at_ == other.at_; }
  bool operator!=(const ScaledValues& other) const { return at_ != other.at_; }
  bool operator<(const ScaledValues& other) const { return at_ < other.at_; }

 private:
  const int16* at_;
  const BandRow* row_;
};

// The 16-bit read buffer of one granule's aerosol fields, reused from field to field: it
// grows to the largest field read so far, so a later field reuses memory already mapped.
class ReadBuffer {
 public:
  // Returns room for count values (contents undefined), or nullptr when there is no memory.
  int16* reserve(size_t count) {
    if (count > capacity_) {
      values_.reset();
      capacity_ = 0;
      try {
        values_ = std::make_unique_for_overwrite<int16[]>(count);
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
      capacity_ = count;
      prefault_for_writing(values_.get(), count * sizeof(int16));
    }
    return values_.get();
  }

 private:
  std::unique_ptr<int16[]> values_;
  size_t capacity_ = 0;
};

ReadResult read_aerosol(const FieldSpec& wanted, int32 sds, const DatasetInfo& info,
                        ReadBuffer* buffer, GranuleFields* fields) {
  const bool layered = wanted.layers > 1;
  const int32 lines = layered ? info.dims[1] : info.dims[0];
  const int32 elements = layered ? info.dims[2] : info.dims[1];
  const size_t plane = static_cast<size_t>(lines) * static_cast<size_t>(elements);
  const size_t total = static_cast<size_t>(value_count(info));

  int16* stored = buffer->reserve(total);
  if (stored == nullptr) return ReadResult::kFatal;
  if (!read_whole(sds, info, stored)) return ReadResult::kFatal;

  for (int k = 0; k < wanted.layers; ++k) {
    const int band = wanted.first_band + k;
    BandRow& row = fields->band_table[band - 1];
    row = BandRow{lines, elements, kLower, wanted.upper, kScale, kOffset, kMissing};
    std::vector<float> values;
    try {
      values.reserve(plane);
    } catch (const std::bad_alloc&) {
      return ReadResult::kFatal;
    }
    prefault_for_writing(values.data(), plane * sizeof(float));
    const ScaledValues first(stored + static_cast<size_t>(k) * plane, &row);
    values.assign(first, first + static_cast<std::ptrdiff_t>(plane));  // within the capacity
    fields->bands[band - 1] = std::move(values);
  }
  return ReadResult::kTaken;
}

ReadResult read_field(const FieldSpec& wanted, int32 sds, const DatasetInfo& info,
                      ReadBuffer* buffer, GranuleFields* fields) {
  if (!shape_fits(wanted, info, *fields)) {
    tracef("%s     %s not taken: number type %d rank %d", kServerName, info.name,
           static_cast<int>(info.number_type), static_cast<int>(info.rank));
    return ReadResult::kNotTaken;
  }
  return wanted.layers == 0 ? read_geolocation(wanted, sds, info, fields)
                          : read_aerosol(wanted, sds, info, buffer, fields);
}

bool all_read(const GranuleFields& fields) {
  return std::all_of(std::begin(fields.read_marks), std::end(fields.read_marks),
                     [](bool mark) { return mark; });
}

}  // namespace

GranuleOutcome read_granule(const char* path, GranuleFields* fields) {
  SdFile file(SDstart(path, DFACC_READ));
  if (file.id() == FAIL) {
    tracef("%s   START: FAILED for %s", kServerName, path);
    return GranuleOutcome::kUnopenable;
  }
  tracef("%s     SDstart=OK", kServerName);

  int32 dataset_count = 0, attribute_count = 0;
  if (SDfileinfo(file.id(), &dataset_count, &attribute_count) == FAIL) {
    tracef("%s   FILEINFO FAILED for %s", kServerName, path);
    return GranuleOutcome::kUnopenable;
  }
  tracef("%s     SDfileinfo=OK #DataSets=%d", kServerName, static_cast<int>(dataset_count));

  char previous_name[H4_MAX_NC_NAME + 1] = {};
  ReadBuffer buffer;
  for (int32 index = 0; index < dataset_count; ++index) {
    SdDataset sds(SDselect(file.id(), index));
    DatasetInfo info;
    int32 attributes = 0;
    if (sds.id() == FAIL || SDgetinfo(sds.id(), info.name, &info.rank, info.dims, &info.number_type,
                                      &attributes) == FAIL) {
      tracef("%s   GETINFO FAILED for %s", kServerName, previous_name);
      return GranuleOutcome::kIncomplete;
    }
    std::memcpy(previous_name, info.name, sizeof previous_name);

    for (const FieldSpec& wanted : kFields) {
      if (!has_prefix(info.name, wanted.prefix)) continue;
      const ReadResult result = read_field(wanted, sds.id(), info, &buffer, fields);
      if (result == ReadResult::kFatal) return GranuleOutcome::kFatal;
      if (result == ReadResult::kTaken) {
        fields->read_marks[wanted.field] = true;
        tracef("%s     %s", kServerName, wanted.done_text);
      }
    }
    if (all_read(*fields)) {
      chosen_file().keep(std::move(file));
      return GranuleOutcome::kChosen;
    }
  }
  return GranuleOutcome::kIncomplete;
}

}  // namespace hazeview
