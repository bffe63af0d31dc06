/*
 * Builds HDF4 SD files from dataset specs. synthetic_datasets turns a SyntheticGranule into specs
 * whose values come from synthetic_latitude, synthetic_longitude and synthetic_value, which depend
 * only on the granule's parameters and the sample indices, so tests can recompute any stored
 * value. write_granule_datasets checks every spec before creating the file, then writes each
 * dataset in order with its attributes and optional DEFLATE compression, and removes the file
 * after any failure. SdFile and SdDataset hold the HDF identifiers, and the results of their
 * explicit close calls are checked.
 */
#include "tools/granule_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "server/sd_handles.h"

namespace hazeview {

namespace {

// These fill values are both written as _FillValue attributes and returned by the synthetic_*
// functions for missing samples, so readers and tests agree on them.
constexpr float kGeoFill = -999.0f;
constexpr short kAerosolFill = -9999;
constexpr double kAerosolScale = 0.001;
constexpr double kAerosolOffset = 0.0;
constexpr int kDeflateLevel = 6;
// Example: a declared-only dataset with dims {100000, 50} gets chunks {4096, 50}; no data is
// written, so the file stays small whatever the declared size.
constexpr int32 kDeclaredOnlyChunk = 4096;  // chunk length per dimension of declared-only datasets

// Along-line and along-element drift that keeps neighbouring samples apart even when a
// step is 0, the way a real swath is slightly skewed against the grid.
constexpr double kLatSkewPerElement = 0.003;
constexpr double kLonSkewPerLine = 0.002;

// The aerosol fields of a granule with their layer counts (1 for 2-D fields).
struct AerosolField {
  const char* name;
  int layers;
};
constexpr AerosolField kAerosolFields[] = {
    {"Optical_Depth_Land_And_Ocean", 1},
    {"Optical_Depth_Ratio_Small_Land_And_Ocean", 1},
    {"Corrected_Optical_Depth_Land", 3},
    {"Effective_Optical_Depth_Average_Ocean", 7},
};

// Scrambles a 64-bit value so that inputs differing by one give unrelated outputs; synthetic_value
// chains it over seed, layer, line and element.
uint64_t mix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Different field names give different value sequences for the same seed and position.
uint64_t name_hash(const std::string& name) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Uses the row-major index k = line * elements + element and marks every n-th sample: with n = 4,
// k = 3, 7, 11 ... are missing. k is long long so large granules do not overflow int.
bool geo_missing(const SyntheticGranule& g, int line, int element) {
  if (g.missing_geo_every <= 0) return false;
  long long k = static_cast<long long>(line) * g.elements + element;
  return k % g.missing_geo_every == g.missing_geo_every - 1;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The return after the switch only covers values outside the listed enumerators.
int32 hdf_type(SdType type) {
  switch (type) {
    case SdType::kFloat32:
      return DFNT_FLOAT32;
    case SdType::kFloat64:
      return DFNT_FLOAT64;
    case SdType::kInt8:
      return DFNT_INT8;
    case SdType::kInt16:
      return DFNT_INT16;
    case SdType::kInt32:
      return DFNT_INT32;
  }
  return DFNT_INT16;
}

// Converts every double with static_cast (integer types drop the fraction) and writes the whole
// dataset in one call: start all zero, edge equal to the dims, no stride.
template <typename T>
bool write_values(int32 sds, const std::vector<double>& values, int32* start, int32* edge) {
  std::vector<T> buffer(values.size());
  for (size_t i = 0; i < values.size(); ++i) buffer[i] = static_cast<T>(values[i]);
  return SDwritedata(sds, start, nullptr, edge, buffer.data()) != FAIL;
}

// int16 datasets get scale, offset and fill; float32 datasets get only the fill; other types get
// no attributes and still succeed.
bool write_attributes(int32 sds, SdType type) {
  if (type == SdType::kInt16) {
    float64 scale = kAerosolScale;
    float64 offset = kAerosolOffset;
    int16 fill = kAerosolFill;
    return SDsetattr(sds, "scale_factor", DFNT_FLOAT64, 1, &scale) != FAIL &&
           SDsetattr(sds, "add_offset", DFNT_FLOAT64, 1, &offset) != FAIL &&
           SDsetattr(sds, "_FillValue", DFNT_INT16, 1, &fill) != FAIL;
  }
  if (type == SdType::kFloat32) {
    float32 fill = kGeoFill;
    return SDsetattr(sds, "_FillValue", DFNT_FLOAT32, 1, &fill) != FAIL;
  }
  return true;
}

// Runs before the file is created, so a bad spec writes nothing. A normal dataset must have
// between 1 and H4_MAX_VAR_DIMS positive dims, at most 2^31 values, and exactly the dims' product
// of values: {203, 135} needs 27,405. Declared-only specs need only positive dims and no values,
// so their product may be any size.
bool well_formed(const SdDatasetSpec& d) {
  if (d.name.empty() || d.dims.empty() || d.dims.size() > H4_MAX_VAR_DIMS) return false;
  if (d.declared_only) {
    return d.values.empty() &&
           std::all_of(d.dims.begin(), d.dims.end(), [](int n) { return n > 0; });
  }
  uint64_t count = 1;
  for (int n : d.dims) {
    if (n <= 0) return false;
    count *= static_cast<uint64_t>(n);
    if (count > (1ULL << 31)) return false;
  }
  return count == d.values.size();
}

// Chunking or compression is set on the new dataset before its data, then the attributes are added
// and the dataset is closed; the && chain stops at the first failing step.
bool write_dataset(int32 file, const SdDatasetSpec& d, bool deflate) {
  std::vector<int32> dims(d.dims.begin(), d.dims.end());
  std::vector<int32> start(dims.size(), 0);
  SdDataset sds(SDcreate(file, d.name.c_str(), hdf_type(d.type), static_cast<int32>(dims.size()),
                         dims.data()));
  if (sds.id() == FAIL) return false;
  // Declared-only datasets are chunked instead of written, and the deflate flag does not apply to
  // them.
  if (d.declared_only) {
    HDF_CHUNK_DEF chunk{};
    for (size_t i = 0; i < dims.size(); ++i) {
      chunk.chunk_lengths[i] = std::min<int32>(dims[i], kDeclaredOnlyChunk);
    }
    return SDsetchunk(sds.id(), chunk, HDF_CHUNK) != FAIL && write_attributes(sds.id(), d.type) &&
           sds.close();
  }
  if (deflate) {
    comp_info info{};
    info.deflate.level = kDeflateLevel;
    if (SDsetcompress(sds.id(), COMP_CODE_DEFLATE, &info) == FAIL) return false;
  }
  bool ok = false;
  switch (d.type) {
    case SdType::kFloat32:
      ok = write_values<float32>(sds.id(), d.values, start.data(), dims.data());
      break;
    case SdType::kFloat64:
      ok = write_values<float64>(sds.id(), d.values, start.data(), dims.data());
      break;
    case SdType::kInt8:
      ok = write_values<int8>(sds.id(), d.values, start.data(), dims.data());
      break;
    case SdType::kInt16:
      ok = write_values<int16>(sds.id(), d.values, start.data(), dims.data());
      break;
    case SdType::kInt32:
      ok = write_values<int32>(sds.id(), d.values, start.data(), dims.data());
      break;
  }
  return ok && write_attributes(sds.id(), d.type) && sds.close();
}

// Fills a float32 lines x elements dataset row by row from the given function.
SdDatasetSpec geo_dataset(const SyntheticGranule& g, const char* name,
                          float (*value)(const SyntheticGranule&, int, int)) {
  SdDatasetSpec d{name, SdType::kFloat32, {g.lines, g.elements}, {}};
  d.values.reserve(static_cast<size_t>(g.lines) * g.elements);
  for (int i = 0; i < g.lines; ++i) {
    for (int j = 0; j < g.elements; ++j) d.values.push_back(value(g, i, j));
  }
  return d;
}

// 2-D fields have dims {lines, elements}; layered ones {layers, lines, elements}, stored
// layer-major so layer k starts at value k * lines * elements.
SdDatasetSpec aerosol_dataset(const SyntheticGranule& g, const std::string& name, int layers) {
  SdDatasetSpec d{name, SdType::kInt16, {}, {}};
  if (layers > 1) d.dims.push_back(layers);
  d.dims.push_back(g.lines);
  d.dims.push_back(g.elements);
  d.values.reserve(static_cast<size_t>(layers) * g.lines * g.elements);
  for (int k = 0; k < layers; ++k) {
    for (int i = 0; i < g.lines; ++i) {
      for (int j = 0; j < g.elements; ++j) d.values.push_back(synthetic_value(g, name, k, i, j));
    }
  }
  return d;
}

}  // namespace

float synthetic_latitude(const SyntheticGranule& g, int line, int element) {
  if (geo_missing(g, line, element)) return kGeoFill;
  double lat = g.lat0 + line * g.lat_step + element * kLatSkewPerElement;
  return static_cast<float>(std::clamp(lat, -90.0, 90.0));
}

// Wraps into [-180, 180): 190 gives fmod(370, 360) - 180 = -170, and -200 gives fmod(-20, 360) =
// -20, plus 360 = 340, minus 180 = 160.
float synthetic_longitude(const SyntheticGranule& g, int line, int element) {
  if (geo_missing(g, line, element)) return kGeoFill;
  double lon = g.lon0 + element * g.lon_step + line * kLonSkewPerLine;
  lon = std::fmod(lon + 180.0, 360.0);
  if (lon < 0.0) lon += 360.0;
  return static_cast<float>(lon - 180.0);
}

// Holes count over all layers together, so their pattern continues from one layer into the next.
// Otherwise the stored value is 0 to 1500 (0 to 1.5 after scale 0.001), or -100 to 0 when the hash
// is divisible by 25.
short synthetic_value(const SyntheticGranule& g, const std::string& field, int layer, int line,
                      int element) {
  if (g.hole_every > 0) {
    long long k = (static_cast<long long>(layer) * g.lines + line) * g.elements + element;
    if (k % g.hole_every == g.hole_every - 1) return kAerosolFill;
  }
  uint64_t h = name_hash(field) ^ mix64(static_cast<uint64_t>(g.seed));
  h = mix64(h ^ static_cast<uint64_t>(layer));
  h = mix64(h ^ static_cast<uint64_t>(line));
  h = mix64(h ^ static_cast<uint64_t>(element));
  // About one sample in 25 is slightly negative, as retrievals below zero are kept.
  if (h % 25 == 0) return static_cast<short>(-static_cast<int>((h >> 8) % 101));
  return static_cast<short>((h >> 8) % 1501);
}

// Decoys come first, each as a 2-D int16 dataset whose values use the decoy's own name.
std::vector<SdDatasetSpec> synthetic_datasets(const SyntheticGranule& g) {
  std::vector<SdDatasetSpec> out;
  for (const std::string& name : g.decoys) out.push_back(aerosol_dataset(g, name, 1));
  if (!contains(g.omit, "Latitude")) out.push_back(geo_dataset(g, "Latitude", synthetic_latitude));
  if (!contains(g.omit, "Longitude")) {
    out.push_back(geo_dataset(g, "Longitude", synthetic_longitude));
  }
  for (const AerosolField& f : kAerosolFields) {
    if (!contains(g.omit, f.name)) out.push_back(aerosol_dataset(g, f.name, f.layers));
  }
  return out;
}

// With duplicate names the first match is returned.
int find_dataset(const std::vector<SdDatasetSpec>& datasets, const std::string& name) {
  for (size_t i = 0; i < datasets.size(); ++i) {
    if (datasets[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// The file is closed at the end of the inner block before remove runs, and any failure in writing
// or closing removes the whole file.
int write_granule_datasets(const std::string& path, const std::vector<SdDatasetSpec>& datasets,
                           bool deflate) {
  for (const SdDatasetSpec& d : datasets) {
    if (!well_formed(d)) return -1;
  }
  bool ok = false;
  {
    SdFile file(SDstart(path.c_str(), DFACC_CREATE));
    if (file.id() == FAIL) return -1;
    ok = true;
    for (const SdDatasetSpec& d : datasets) {
      if (!write_dataset(file.id(), d, deflate)) {
        ok = false;
        break;
      }
    }
    if (!file.close()) ok = false;
  }
  if (!ok) std::remove(path.c_str());
  return ok ? 0 : -1;
}

// Only the size is checked here; every other parameter goes straight into the specs.
int write_synthetic_granule(const std::string& path, const SyntheticGranule& g) {
  if (g.lines <= 0 || g.elements <= 0) return -1;
  return write_granule_datasets(path, synthetic_datasets(g), g.deflate);
}

}  // namespace hazeview
