// Writes synthetic MOD04-like granules (HDF4, SD interface) for tests, benchmarks and the
// demo: float32 Latitude/Longitude forming a plausible swath and int16 aerosol fields with
// scale 0.001 and fill -9999, with the dataset names, types and shapes of real granules.
#ifndef HAZEVIEW_TOOLS_GRANULE_WRITER_H_
#define HAZEVIEW_TOOLS_GRANULE_WRITER_H_

#include <string>
#include <vector>

namespace hazeview {

struct SyntheticGranule {
  int lines = 203;
  int elements = 135;
  double lat0 = 40.0;         // latitude of line 0, element 0
  double lon0 = -100.0;       // longitude of line 0, element 0
  double lat_step = -0.09;    // per line
  double lon_step = 0.11;     // per element
  int missing_geo_every = 0;  // > 0: every n-th geolocation sample (row-major) is -999.0
  int hole_every = 7;         // > 0: every n-th aerosol sample is -9999
  int seed = 1;               // varies the aerosol values
  bool deflate = false;       // DEFLATE-compress the datasets
  std::vector<std::string> omit;    // dataset names to leave out
  std::vector<std::string> decoys;  // extra int16 2-D datasets written before the others
};

// The values the writer stores, so tests can compute expected results without reading
// the file back.
float synthetic_latitude(const SyntheticGranule& g, int line, int element);
float synthetic_longitude(const SyntheticGranule& g, int line, int element);
// Stored int16 of a field ("Optical_Depth_Land_And_Ocean", ...) at layer (0 for 2-D fields).
short synthetic_value(const SyntheticGranule& g, const std::string& field, int layer,
                      int line, int element);

// Writes the granule to path. Returns 0, or -1 when the file cannot be written.
int write_synthetic_granule(const std::string& path, const SyntheticGranule& g);

// ---- hand-made granules (datasets of any name, type and shape, in any order) ----

// Number types a hand-made dataset can be stored as.
enum class SdType { kFloat32, kFloat64, kInt8, kInt16, kInt32 };

// One scientific dataset: values row-major over dims (slowest-varying first), converted
// to the number type when written. int16 datasets get scale_factor 0.001, add_offset 0
// and _FillValue -9999; float32 datasets get _FillValue -999.0.
struct SdDatasetSpec {
  std::string name;
  SdType type = SdType::kInt16;
  std::vector<int> dims;
  std::vector<double> values;  // dims' product values
  // Stored chunked with no values written (values left empty): a dataset that declares
  // any size, even one whose value count overflows, at almost no cost in the file.
  bool declared_only = false;
};

// The datasets write_synthetic_granule stores, in file order: the decoys, "Latitude",
// "Longitude", "Optical_Depth_Land_And_Ocean", "Optical_Depth_Ratio_Small_Land_And_Ocean",
// "Corrected_Optical_Depth_Land" (3 layers), "Effective_Optical_Depth_Average_Ocean"
// (7 layers), without the omitted names.
std::vector<SdDatasetSpec> synthetic_datasets(const SyntheticGranule& g);

// Returns the index of the dataset called name in datasets, or -1.
int find_dataset(const std::vector<SdDatasetSpec>& datasets, const std::string& name);

// Writes the datasets to a new HDF4 file at path, in the given order. Returns 0, or -1
// when a dataset is malformed (values do not match dims) or the file cannot be written;
// no partial file is left behind on failure.
int write_granule_datasets(const std::string& path, const std::vector<SdDatasetSpec>& datasets,
                           bool deflate);

}  // namespace hazeview

#endif  // HAZEVIEW_TOOLS_GRANULE_WRITER_H_
