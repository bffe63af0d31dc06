// read_granule on synthetic and hand-made granules: values, scaling, bounds, band table,
// the dataset walk, datasets that do not fit a field, and files that cannot be opened.
#include <gtest/gtest.h>
// The library declares SDgetdatainfo (where a dataset's stored bytes lie) only on request.
#define DATAINFO_TESTER
#include <mfhdf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/trace.h"
#include "server/stages.h"
#include "support/test_support.h"
#include "tools/granule_writer.h"

namespace hazeview {
namespace {

using testing::ScopedTempDir;

// Names of the six datasets read_granule looks for. Cases use them to write granules and to pick
// the dataset they change.
constexpr const char kLat[] = "Latitude";
constexpr const char kLon[] = "Longitude";
constexpr const char kDepth[] = "Optical_Depth_Land_And_Ocean";
constexpr const char kRatio[] = "Optical_Depth_Ratio_Small_Land_And_Ocean";
constexpr const char kLand[] = "Corrected_Optical_Depth_Land";
constexpr const char kOcean[] = "Effective_Optical_Depth_Average_Ocean";

// Which stored field and layer each band 1..12 comes from.
struct BandSource {
  // Numbered from 1; band_table and bands are indexed by band - 1.
  int band;
  const char* field;
  // Index along the first dimension of a layered dataset: land has layers 0..2 (bands 3-5) and
  // ocean has layers 0..6 (bands 6-12).
  int layer;
  // The upper limit the band table must report: 1.0 for the ratio band, 1.5 for all others.
  float upper;
};
constexpr BandSource kBandSources[] = {
    {1, kDepth, 0, 1.5f}, {2, kRatio, 0, 1.0f},  {3, kLand, 0, 1.5f},   {4, kLand, 1, 1.5f},
    {5, kLand, 2, 1.5f},  {6, kOcean, 0, 1.5f},  {7, kOcean, 1, 1.5f},  {8, kOcean, 2, 1.5f},
    {9, kOcean, 3, 1.5f}, {10, kOcean, 4, 1.5f}, {11, kOcean, 5, 1.5f}, {12, kOcean, 6, 1.5f},
};

// The scaling rule: -9999 stands for the missing value 9999; anything else is
// v * 0.001f + 0.0f formed in double and rounded to single precision.
float scaled(short v) {
  if (v == -9999) return 9999.0f;
  // Example: 1234 times 0.001f (0.00100000004749745...) is 1.2340000586... in double. That rounds
  // to 1.23400009f rather than to 1.234f.
  return static_cast<float>(v * static_cast<double>(0.001f) + static_cast<double>(0.0f));
}

struct Bounds {
  // The starting values, 999 for min and -999 for max, are crossed on purpose and stay that way
  // when no sample is valid.
  float min = 999.0f, max = -999.0f;
};
Bounds expected_bounds(const SyntheticGranule& g,
                       float (*value)(const SyntheticGranule&, int, int)) {
  // Only samples exactly equal to -999.0f, the writer's missing geolocation, are skipped. any lets
  // the first kept sample set both ends, and a value such as -1000 still counts.
  Bounds b;
  bool any = false;
  for (int i = 0; i < g.lines; ++i) {
    for (int j = 0; j < g.elements; ++j) {
      float v = value(g, i, j);
      if (v == -999.0f) continue;
      if (!any || v < b.min) b.min = v;
      if (!any || v > b.max) b.max = v;
      any = true;
    }
  }
  return b;
}

GranuleOutcome read(const std::string& path, GranuleFields* fields) {
  return read_granule(path.c_str(), fields);
}

SyntheticGranule small_granule() {
  // 12 x 9 keeps cases quick; every other SyntheticGranule setting keeps its default.
  SyntheticGranule g;
  g.lines = 12;
  g.elements = 9;
  return g;
}

// Checks every geolocation and band value, the bounds and the band table against what
// the writer stored.
void expect_granule(const SyntheticGranule& g, const GranuleFields& f, const std::string& label) {
  // An ASSERT failure here ends only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  ASSERT_EQ(f.geo_lines, g.lines) << label;
  ASSERT_EQ(f.geo_elements, g.elements) << label;
  const size_t n = static_cast<size_t>(g.lines) * g.elements;
  ASSERT_EQ(f.latitude.size(), n) << label;
  ASSERT_EQ(f.longitude.size(), n) << label;
  for (int i = 0; i < g.lines; ++i) {
    for (int j = 0; j < g.elements; ++j) {
      const size_t k = static_cast<size_t>(i) * g.elements + j;
      ASSERT_EQ(f.latitude[k], synthetic_latitude(g, i, j))
          << label << " line " << i << " elem " << j;
      ASSERT_EQ(f.longitude[k], synthetic_longitude(g, i, j))
          << label << " line " << i << " elem " << j;
    }
  }
  // The bounds are worked out again from the writer's formulas, so the reader must skip missing
  // samples in the same way.
  Bounds lat = expected_bounds(g, synthetic_latitude);
  Bounds lon = expected_bounds(g, synthetic_longitude);
  EXPECT_EQ(f.lat_min, lat.min) << label;
  EXPECT_EQ(f.lat_max, lat.max) << label;
  EXPECT_EQ(f.lon_min, lon.min) << label;
  EXPECT_EQ(f.lon_max, lon.max) << label;

  // All twelve rows must carry the same size, lower limit, scale, offset and missing value; only
  // upper differs between bands.
  for (const BandSource& s : kBandSources) {
    const BandRow& row = f.band_table[s.band - 1];
    EXPECT_EQ(row.lines, g.lines) << label << " band " << s.band;
    EXPECT_EQ(row.elements, g.elements) << label << " band " << s.band;
    EXPECT_EQ(row.lower, 0.0f) << label << " band " << s.band;
    EXPECT_EQ(row.upper, s.upper) << label << " band " << s.band;
    EXPECT_EQ(row.scale, 0.001f) << label << " band " << s.band;
    EXPECT_EQ(row.offset, 0.0f) << label << " band " << s.band;
    EXPECT_EQ(row.missing, 9999.0f) << label << " band " << s.band;
    const std::vector<float>& values = f.bands[s.band - 1];
    ASSERT_EQ(values.size(), n) << label << " band " << s.band;
    for (int i = 0; i < g.lines; ++i) {
      for (int j = 0; j < g.elements; ++j) {
        const float want = scaled(synthetic_value(g, s.field, s.layer, i, j));
        ASSERT_EQ(values[static_cast<size_t>(i) * g.elements + j], want)
            << label << " band " << s.band << " line " << i << " elem " << j;
      }
    }
  }
}

TEST(GranuleRead, SyntheticGranulesRoundTrip) {
  // The cases cover the default size, compressed storage, sparse geolocation with dense holes, a
  // swath starting at 179.5 that crosses 180, and a single 1 x 1 sample.
  struct Case {
    const char* label;
    SyntheticGranule g;
  };
  std::vector<Case> cases;
  cases.push_back({"default 203x135", SyntheticGranule{}});
  SyntheticGranule deflated = small_granule();
  deflated.deflate = true;
  deflated.seed = 5;
  cases.push_back({"deflate", deflated});
  SyntheticGranule gaps = small_granule();
  gaps.missing_geo_every = 4;
  gaps.hole_every = 3;
  cases.push_back({"geo gaps and dense holes", gaps});
  SyntheticGranule dateline = small_granule();
  dateline.lon0 = 179.5;
  dateline.lat0 = -60.0;
  dateline.lat_step = 0.2;
  cases.push_back({"crossing 180", dateline});
  SyntheticGranule one = small_granule();
  one.lines = 1;
  one.elements = 1;
  one.hole_every = 0;
  cases.push_back({"one sample", one});

  for (const Case& c : cases) {
    ScopedTempDir dir;
    const std::string path = dir.file("granule.hdf");
    ASSERT_EQ(write_synthetic_granule(path, c.g), 0) << c.label;
    GranuleFields fields;
    EXPECT_EQ(read(path, &fields), GranuleOutcome::kChosen) << c.label;
    // A kChosen read must have marked all six fields.
    for (bool mark : fields.read_marks) EXPECT_TRUE(mark) << c.label;
    ASSERT_NO_FATAL_FAILURE(expect_granule(c.g, fields, c.label));
  }
}

// The synthetic data must exercise what the scaling has to handle.
TEST(GranuleRead, SyntheticValuesCoverHolesAndNegatives) {
  // Uses the default granule and counts holes, negative values and values above 1000, which scale
  // to more than 1.0.
  SyntheticGranule g;
  int holes = 0, negatives = 0, above_one = 0;
  for (int i = 0; i < g.lines; ++i) {
    for (int j = 0; j < g.elements; ++j) {
      short v = synthetic_value(g, kDepth, 0, i, j);
      EXPECT_TRUE(v == -9999 || (v >= -100 && v <= 1500)) << v;
      holes += v == -9999;
      negatives += v < 0 && v != -9999;
      above_one += v > 1000;
    }
  }
  // The hole count must equal lines * elements / hole_every, using integer division.
  EXPECT_EQ(holes, g.lines * g.elements / g.hole_every);
  EXPECT_GT(negatives, 0);
  EXPECT_GT(above_one, 0);
}

// A granule whose Optical_Depth_Land_And_Ocean holds the given stored values in a row.
std::vector<SdDatasetSpec> granule_with_band1(const SyntheticGranule& g,
                                              const std::vector<double>& band1) {
  // Only the values are replaced, so band1 must hold lines x elements entries in row order.
  std::vector<SdDatasetSpec> ds = synthetic_datasets(g);
  ds[find_dataset(ds, kDepth)].values = band1;
  return ds;
}

TEST(GranuleRead, ScalesStoredIntegersInSinglePrecision) {
  struct Case {
    short stored;
    float want;
  };
  // The expected floats are the results of rounding from double: -5 gives -0.00500000035f, not
  // -0.005f. -9998 is scaled like any other value, because only exactly -9999 means missing, and
  // 32767 is the largest short.
  const Case cases[] = {
      {-9999, 9999.0f},      {500, 0.5f},         {-5, -0.00500000035f},
      {1234, 1.23400009f},   {250, 0.25f},        {0, 0.0f},
      {-100, -0.100000005f}, {1500, 1.50000007f}, {-9998, -9.99800014f},
      {32767, 32.7670021f},
  };
  // One line of ten elements holds one case per element, so bands[0][i] belongs to cases[i].
  SyntheticGranule g = small_granule();
  g.lines = 1;
  g.elements = static_cast<int>(std::size(cases));
  std::vector<double> stored;
  for (const Case& c : cases) stored.push_back(c.stored);
  ScopedTempDir dir;
  const std::string path = dir.file("scale.hdf");
  ASSERT_EQ(write_granule_datasets(path, granule_with_band1(g, stored), false), 0);
  GranuleFields fields;
  ASSERT_EQ(read(path, &fields), GranuleOutcome::kChosen);
  ASSERT_EQ(fields.bands[0].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(fields.bands[0][i], cases[i].want) << cases[i].stored;
  }
  // The rule gives a neighbour of the single-precision number nearest to 1.234.
  EXPECT_NE(1.23400009f, 1.234f);
}

// Each case replaces the 2 x 3 latitude. Only exactly -999 is skipped, so -1000 becomes the
// minimum. With every sample missing, the bounds keep their crossed starting values.
TEST(GranuleRead, BoundsSkipMissingGeolocation) {
  struct Case {
    const char* label;
    std::vector<double> latitude;  // 2 x 3
    float want_min, want_max;
  };
  const Case cases[] = {
      {"first value missing", {-999.0, 10.5, 12.0, -3.25, 7.0, 8.0}, -3.25f, 12.0f},
      {"all missing", {-999.0, -999.0, -999.0, -999.0, -999.0, -999.0}, 999.0f, -999.0f},
      {"one valid", {-999.0, -999.0, 42.0, -999.0, -999.0, -999.0}, 42.0f, 42.0f},
      {"below missing", {-1000.0, -999.0, 1.0, 2.0, 3.0, 4.0}, -1000.0f, 4.0f},
  };
  SyntheticGranule g = small_granule();
  g.lines = 2;
  g.elements = 3;
  for (const Case& c : cases) {
    std::vector<SdDatasetSpec> ds = synthetic_datasets(g);
    ds[find_dataset(ds, kLat)].values = c.latitude;
    ScopedTempDir dir;
    const std::string path = dir.file("bounds.hdf");
    ASSERT_EQ(write_granule_datasets(path, ds, false), 0) << c.label;
    GranuleFields fields;
    ASSERT_EQ(read(path, &fields), GranuleOutcome::kChosen) << c.label;
    EXPECT_EQ(fields.lat_min, c.want_min) << c.label;
    EXPECT_EQ(fields.lat_max, c.want_max) << c.label;
    // The stored values come through unchanged, -999 samples included; skipping affects only the
    // bounds.
    for (size_t i = 0; i < c.latitude.size(); ++i) {
      EXPECT_EQ(fields.latitude[i], static_cast<float>(c.latitude[i])) << c.label << " " << i;
    }
  }
  // Every geolocation sample missing (both arrays): no bounds at all.
  SyntheticGranule all_missing = small_granule();
  // missing_geo_every = 1 marks every latitude and longitude sample as missing.
  all_missing.missing_geo_every = 1;
  ScopedTempDir dir;
  ASSERT_EQ(write_synthetic_granule(dir.file("g.hdf"), all_missing), 0);
  GranuleFields fields;
  ASSERT_EQ(read(dir.file("g.hdf"), &fields), GranuleOutcome::kChosen);
  EXPECT_EQ(fields.lat_min, 999.0f);
  EXPECT_EQ(fields.lat_max, -999.0f);
  EXPECT_EQ(fields.lon_min, 999.0f);
  EXPECT_EQ(fields.lon_max, -999.0f);
}

TEST(GranuleRead, MissingFieldMakesGranuleIncomplete) {
  // by_name and names list the six fields in the same order, so by_name[f] is the mark index of
  // the dataset omitted in round f.
  const GranuleField by_name[] = {kFieldLatitude,   kFieldLongitude,     kFieldOpticalDepth,
                                  kFieldRatioSmall, kFieldCorrectedLand, kFieldEffectiveOcean};
  const char* names[] = {kLat, kLon, kDepth, kRatio, kLand, kOcean};
  for (int f = 0; f < kFieldCount; ++f) {
    SyntheticGranule g = small_granule();
    g.omit = {names[f]};
    ScopedTempDir dir;
    const std::string path = dir.file("partial.hdf");
    ASSERT_EQ(write_synthetic_granule(path, g), 0) << names[f];
    GranuleFields fields;
    EXPECT_EQ(read(path, &fields), GranuleOutcome::kIncomplete) << names[f];
    for (int m = 0; m < kFieldCount; ++m) {
      EXPECT_EQ(fields.read_marks[m], m != by_name[f]) << names[f] << " mark " << m;
    }
  }
}

// A dataset is taken when its name begins with the field name, matched case-sensitively; any
// suffix after it is allowed.
TEST(GranuleRead, NamesMatchByPrefix) {
  struct Case {
    const char* stored_name;
    GranuleField field;
    bool taken;
  };
  const Case cases[] = {
      {"Latitude_Extra", kFieldLatitude, true},
      {"Longitude_1km", kFieldLongitude, true},
      {"Effective_Optical_Depth_Average_Ocean_Extra", kFieldEffectiveOcean, true},
      {"latitude", kFieldLatitude, false},   // case-sensitive
      {"Latitud", kFieldLatitude, false},    // shorter than the field name
      {"XLatitude", kFieldLatitude, false},  // a prefix, not a substring
  };
  SyntheticGranule g = small_granule();
  for (const Case& c : cases) {
    std::vector<SdDatasetSpec> ds = synthetic_datasets(g);
    // The renamed dataset is the one behind the case's field; every case that is not about
    // latitude or longitude renames the ocean dataset.
    const char* original = c.field == kFieldLatitude    ? kLat
                           : c.field == kFieldLongitude ? kLon
                                                        : kOcean;
    ds[find_dataset(ds, original)].name = c.stored_name;
    ScopedTempDir dir;
    const std::string path = dir.file("names.hdf");
    ASSERT_EQ(write_granule_datasets(path, ds, false), 0) << c.stored_name;
    GranuleFields fields;
    EXPECT_EQ(read(path, &fields), c.taken ? GranuleOutcome::kChosen : GranuleOutcome::kIncomplete)
        << c.stored_name;
    EXPECT_EQ(fields.read_marks[c.field], c.taken) << c.stored_name;
    if (c.taken && c.field == kFieldLatitude) {
      EXPECT_EQ(fields.latitude[5], synthetic_latitude(g, 0, 5)) << c.stored_name;
    }
  }
}

// A copy of a dataset of g under another name, holding the values of another seed so a
// test can tell which one was read.
SdDatasetSpec renamed_with_other_values(const SyntheticGranule& g, const char* field,
                                        const char* name) {
  // Only the seed changes, so the copy keeps the real dataset's type and shape and still fits the
  // field.
  SyntheticGranule other = g;
  other.seed = g.seed + 100;
  std::vector<SdDatasetSpec> ds = synthetic_datasets(other);
  SdDatasetSpec d = ds[find_dataset(ds, field)];
  d.name = name;
  return d;
}

// The cases show that datasets are read in file order, that each matching dataset overwrites the
// field, and that the walk stops once all six fields are marked.
TEST(GranuleRead, WalkStopsAtTheDatasetThatCompletesTheSix) {
  const SyntheticGranule g = small_granule();
  SyntheticGranule other = g;
  other.seed = g.seed + 100;
  // Order: Lat, Lon, band1, band2, land (late copy after ocean), ocean completes the six.
  std::vector<SdDatasetSpec> later = synthetic_datasets(g);
  // Appended after the ocean dataset, which completes the six, so the walk never reaches it.
  later.push_back(renamed_with_other_values(g, kLand, "Corrected_Optical_Depth_Land_Late"));
  // A copy before the real field: read, then replaced by the real one.
  std::vector<SdDatasetSpec> earlier = synthetic_datasets(g);
  earlier.insert(earlier.begin(),
                 renamed_with_other_values(g, kLand, "Corrected_Optical_Depth_Land_Early"));
  // A copy after the real field but before the sixth one: it replaces the real one.
  std::vector<SdDatasetSpec> between = synthetic_datasets(g);
  // Inserted right after the real land dataset and before ocean, so it overwrites land before the
  // walk ends.
  between.insert(between.begin() + find_dataset(between, kLand) + 1,
                 renamed_with_other_values(g, kLand, "Corrected_Optical_Depth_Land_Again"));

  struct Case {
    const char* label;
    const std::vector<SdDatasetSpec>* datasets;
    const SyntheticGranule* band3_source;
  };
  const Case cases[] = {
      {"later copy not read", &later, &g},
      {"earlier copy replaced", &earlier, &g},
      {"copy before completion replaces", &between, &other},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    const std::string path = dir.file("order.hdf");
    ASSERT_EQ(write_granule_datasets(path, *c.datasets, false), 0) << c.label;
    GranuleFields fields;
    ASSERT_EQ(read(path, &fields), GranuleOutcome::kChosen) << c.label;
    // Land has three layers, which become bands 3-5 at bands[2..4].
    for (int layer = 0; layer < 3; ++layer) {
      for (int i = 0; i < g.lines; ++i) {
        for (int j = 0; j < g.elements; ++j) {
          ASSERT_EQ(fields.bands[2 + layer][static_cast<size_t>(i) * g.elements + j],
                    scaled(synthetic_value(*c.band3_source, kLand, layer, i, j)))
              << c.label << " layer " << layer << " line " << i << " elem " << j;
        }
      }
    }
    // Fields other than the layered land one are the granule's own.
    EXPECT_EQ(fields.bands[0][3], scaled(synthetic_value(g, kDepth, 0, 0, 3))) << c.label;
  }
}

// Datasets whose number type, rank or layer count do not fit the field they are named
// after must not be read into a buffer sized for that field.
TEST(GranuleRead, DatasetsThatDoNotFitAreNotTaken) {
  const SyntheticGranule g = small_granule();
  // The shapes that are accepted: latitude and longitude are float32 of lines x elements and match
  // each other, depth and ratio are int16 of lines x elements, land is int16 of 3 x lines x
  // elements, and ocean is int16 of 7 x lines x elements.
  const int lines = g.lines, elems = g.elements;
  // Builds a dataset with the given dims, filled with v; the value count is the product of the
  // dims.
  auto filled = [](const char* name, SdType type, std::vector<int> dims, double v) {
    size_t n = 1;
    for (int d : dims) n *= static_cast<size_t>(d);
    return SdDatasetSpec{name, type, dims, std::vector<double>(n, v)};
  };
  struct Case {
    const char* label;
    const char* replaced;  // the field whose dataset is swapped for the misfit
    SdDatasetSpec misfit;
    GranuleField field;
  };
  const Case cases[] = {
      {"latitude float64", kLat, filled(kLat, SdType::kFloat64, {lines, elems}, 10.0),
       kFieldLatitude},
      {"latitude int16", kLat, filled(kLat, SdType::kInt16, {lines, elems}, 10.0), kFieldLatitude},
      {"latitude rank 3", kLat, filled(kLat, SdType::kFloat32, {2, lines, elems}, 10.0),
       kFieldLatitude},
      {"latitude rank 1", kLat, filled(kLat, SdType::kFloat32, {lines * elems}, 10.0),
       kFieldLatitude},
      {"longitude shape differs", kLon, filled(kLon, SdType::kFloat32, {lines, elems + 1}, 5.0),
       kFieldLongitude},
      {"longitude transposed", kLon, filled(kLon, SdType::kFloat32, {elems, lines}, 5.0),
       kFieldLongitude},
      {"depth int32", kDepth, filled(kDepth, SdType::kInt32, {lines, elems}, 7.0),
       kFieldOpticalDepth},
      {"depth float32", kDepth, filled(kDepth, SdType::kFloat32, {lines, elems}, 7.0),
       kFieldOpticalDepth},
      {"depth int8", kDepth, filled(kDepth, SdType::kInt8, {lines, elems}, 7.0),
       kFieldOpticalDepth},
      {"ratio rank 3", kRatio, filled(kRatio, SdType::kInt16, {3, lines, elems}, 7.0),
       kFieldRatioSmall},
      {"land rank 2", kLand, filled(kLand, SdType::kInt16, {lines, elems}, 7.0),
       kFieldCorrectedLand},
      {"land two layers", kLand, filled(kLand, SdType::kInt16, {2, lines, elems}, 7.0),
       kFieldCorrectedLand},
      {"land int32", kLand, filled(kLand, SdType::kInt32, {3, lines, elems}, 7.0),
       kFieldCorrectedLand},
      {"ocean six layers", kOcean, filled(kOcean, SdType::kInt16, {6, lines, elems}, 7.0),
       kFieldEffectiveOcean},
      {"ocean rank 2", kOcean, filled(kOcean, SdType::kInt16, {lines, elems}, 7.0),
       kFieldEffectiveOcean},
  };
  for (const Case& c : cases) {
    std::vector<SdDatasetSpec> ds = synthetic_datasets(g);
    // The misfit takes the real dataset's place, so exactly that one field stays unmarked.
    ds[find_dataset(ds, c.replaced)] = c.misfit;
    ScopedTempDir dir;
    const std::string path = dir.file("misfit.hdf");
    ASSERT_EQ(write_granule_datasets(path, ds, false), 0) << c.label;
    GranuleFields fields;
    EXPECT_EQ(read(path, &fields), GranuleOutcome::kIncomplete) << c.label;
    for (int m = 0; m < kFieldCount; ++m) {
      EXPECT_EQ(fields.read_marks[m], m != c.field) << c.label << " mark " << m;
    }
  }
}

// Datasets that declare sizes no granule has (one whose value count overflows 32 bits
// among them) are not taken, whatever their type and rank.
TEST(GranuleRead, AbsurdSizesAreNotTaken) {
  const SyntheticGranule g = small_granule();
  struct Case {
    const char* label;
    SdDatasetSpec huge;
    GranuleField field;
  };
  // Value counts: 65536 x 32768 = 2^31, one more than the largest int32. 65536 x 65536 and 4 x
  // 32768 x 32768 both equal 2^32, which is 0 modulo 2^32. 7 x 32768 x 32768 = 7 x 2^30, which is
  // above 2^32. The value lists are empty.
  const Case cases[] = {
      {"latitude 2^31 values", {kLat, SdType::kFloat32, {65536, 32768}, {}, true}, kFieldLatitude},
      {"depth 2^32 values", {kDepth, SdType::kInt16, {65536, 65536}, {}, true}, kFieldOpticalDepth},
      {"land count wraps to 0 in 32 bits",
       {kLand, SdType::kInt16, {4, 32768, 32768}, {}, true},
       kFieldCorrectedLand},
      {"ocean 7 x 2^30",
       {kOcean, SdType::kInt16, {7, 32768, 32768}, {}, true},
       kFieldEffectiveOcean},
  };
  for (const Case& c : cases) {
    std::vector<SdDatasetSpec> ds = synthetic_datasets(g);
    // The spec's own name picks the real dataset to replace.
    const char* name = c.huge.name.c_str();
    ds[find_dataset(ds, name)] = c.huge;
    ScopedTempDir dir;
    const std::string path = dir.file("huge.hdf");
    ASSERT_EQ(write_granule_datasets(path, ds, false), 0) << c.label;
    GranuleFields fields;
    EXPECT_EQ(read(path, &fields), GranuleOutcome::kIncomplete) << c.label;
    for (int m = 0; m < kFieldCount; ++m) {
      EXPECT_EQ(fields.read_marks[m], m != c.field) << c.label << " mark " << m;
    }
  }
}

TEST(GranuleRead, MisfitsBesideTheRealFieldsLeaveTheGranuleWhole) {
  // Each misfit has a name that starts with a field name but does not fit, so it must be skipped
  // without hiding or spoiling the real fields; the result must match g exactly.
  const SyntheticGranule g = small_granule();
  struct Case {
    const char* label;
    SdDatasetSpec misfit;
    bool first;  // written before all others, else after the real field of its name
    const char* after;
  };
  SdDatasetSpec wav = {"Corrected_Optical_Depth_Land_wav2p1",
                       SdType::kInt16,
                       {g.lines, g.elements},
                       std::vector<double>(static_cast<size_t>(g.lines) * g.elements, 321.0)};
  // Twice as many lines and elements, so four times the samples of the real latitude.
  SdDatasetSpec big_lat = {"Latitude_500m",
                           SdType::kFloat32,
                           {g.lines * 2, g.elements * 2},
                           std::vector<double>(static_cast<size_t>(g.lines) * g.elements * 4, 1.0)};
  const Case cases[] = {
      {"2-D land decoy first", wav, true, nullptr},
      {"2-D land decoy after the layered field", wav, false, kLand},
      {"larger latitude after longitude", big_lat, false, kLon},
  };
  for (const Case& c : cases) {
    std::vector<SdDatasetSpec> ds = synthetic_datasets(g);
    if (c.first) {
      ds.insert(ds.begin(), c.misfit);
    } else {
      ds.insert(ds.begin() + find_dataset(ds, c.after) + 1, c.misfit);
    }
    ScopedTempDir dir;
    const std::string path = dir.file("decoy.hdf");
    ASSERT_EQ(write_granule_datasets(path, ds, false), 0) << c.label;
    GranuleFields fields;
    EXPECT_EQ(read(path, &fields), GranuleOutcome::kChosen) << c.label;
    ASSERT_NO_FATAL_FAILURE(expect_granule(g, fields, c.label));
  }
  // The writer's own decoy option gives the same file shape.
  SyntheticGranule with_decoy = g;
  // The decoys option adds misfit datasets of this kind under the given names.
  with_decoy.decoys = {"Corrected_Optical_Depth_Land_wav2p1", "Optical_Depth_Land_And_Ocean_QA"};
  ScopedTempDir dir;
  ASSERT_EQ(write_synthetic_granule(dir.file("d.hdf"), with_decoy), 0);
  GranuleFields fields;
  EXPECT_EQ(read(dir.file("d.hdf"), &fields), GranuleOutcome::kChosen);
  ASSERT_NO_FATAL_FAILURE(expect_granule(with_decoy, fields, "writer decoys"));
}

// Reads path in a child process and returns what it found: the outcome, whether any
// field was marked read, or a crash. The HDF4 library leaks its own bookkeeping when it
// gives up on a damaged file; the child leaves with _exit so the leak checker of the test
// process does not count the library's leak against us.
struct ChildRead {
  // The child's exit code carries the outcome; it stays -1 if fork or waitpid failed or the child
  // was killed.
  int outcome = -1;  // a GranuleOutcome value, -1 when the child did not exit normally
  bool any_mark = false;
  // The terminating signal number, or 0 if the child exited normally.
  int signal = 0;
};
ChildRead read_in_child(const std::string& path) {
  ChildRead r;
  // The child exits with outcome * 2 + any mark, and the parent undoes this with / 2 and % 2. For
  // example, outcome 3 with a mark gives exit 7, and 7 / 2 = 3, 7 % 2 = 1. The outcome must stay
  // at or below 127.
  const pid_t pid = fork();
  if (pid == 0) {
    GranuleFields fields;
    const int outcome = static_cast<int>(read(path, &fields));
    bool any = false;
    for (bool mark : fields.read_marks) any = any || mark;
    _exit(outcome * 2 + (any ? 1 : 0));
  }
  int status = 0;
  // If fork or waitpid fails, the default r is returned, and its outcome of -1 fails every outcome
  // check.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (WIFEXITED(status)) {
    r.outcome = WEXITSTATUS(status) / 2;
    r.any_mark = WEXITSTATUS(status) % 2 != 0;
  }
  return r;
}

// A missing file, an empty file, text, and prefixes of a valid granule cut at several points must
// all give kUnopenable, with no field marked and no crash.
TEST(GranuleRead, FilesThatAreNotGranulesAreUnopenable) {
  ScopedTempDir dir;
  const std::string good = dir.file("good.hdf");
  ASSERT_EQ(write_synthetic_granule(good, small_granule()), 0);
  const std::vector<uint8_t> bytes = testing::read_bytes(good);
  ASSERT_GT(bytes.size(), 64u);
  // Returns the first n bytes of the intact granule as a string.
  auto prefix = [&](size_t n) { return std::string(bytes.begin(), bytes.begin() + n); };

  struct Case {
    const char* label;
    std::string content;
    bool create;
  };
  const Case cases[] = {
      {"no such file", "", false},
      {"zero length", "", true},
      {"text", "this is not an HDF file\n", true},
      {"magic number only", prefix(4), true},
      {"cut inside the first descriptor block", prefix(20), true},
      {"cut in half", prefix(bytes.size() / 2), true},
      {"last 100 bytes missing", prefix(bytes.size() - 100), true},
  };
  for (const Case& c : cases) {
    // Each file is named after its label; "no such file" is never created.
    const std::string path = dir.file(std::string(c.label) + ".hdf");
    if (c.create) {
      ASSERT_TRUE(testing::write_file(path, c.content)) << c.label;
    }
    const ChildRead r = read_in_child(path);
    EXPECT_EQ(r.signal, 0) << c.label;
    EXPECT_EQ(r.outcome, static_cast<int>(GranuleOutcome::kUnopenable)) << c.label;
    EXPECT_FALSE(r.any_mark) << c.label;
  }
  // The intact file reads in a child the same way.
  EXPECT_EQ(read_in_child(good).outcome, static_cast<int>(GranuleOutcome::kChosen));
}

// Byte offset and length of the stored (compressed) values of the dataset called name.
bool stored_extent(const std::string& path, const char* name, int32* offset, int32* length) {
  // Opens the file read-only through the HDF4 SD interface and finds the dataset by its exact
  // name. SDgetdatainfo, asked for one block from start 0, must report exactly one, so offset and
  // length cover all of the dataset's stored bytes.
  int32 file = SDstart(path.c_str(), DFACC_READ);
  if (file == FAIL) return false;
  bool ok = false;
  int32 sds = SDselect(file, SDnametoindex(file, name));
  if (sds != FAIL) {
    ok = SDgetdatainfo(sds, nullptr, 0, 1, offset, length) == 1;
    SDendaccess(sds);
  }
  SDend(file);
  return ok;
}

// A field whose stored values cannot be decompressed is a failed read: fatal, whichever
// of the six it is.
TEST(GranuleRead, UnreadableValuesAreFatal) {
  const char* names[] = {kLat, kLon, kDepth, kRatio, kLand, kOcean};
  for (const char* name : names) {
    SyntheticGranule g = small_granule();
    g.deflate = true;
    ScopedTempDir dir;
    const std::string path = dir.file("damaged.hdf");
    ASSERT_EQ(write_synthetic_granule(path, g), 0) << name;
    int32 offset = 0, length = 0;
    ASSERT_TRUE(stored_extent(path, name, &offset, &length)) << name;
    // The stored block must be longer than 8 bytes for the overwrite to damage the compressed
    // data.
    ASSERT_GT(length, 8) << name;
    std::vector<uint8_t> bytes = testing::read_bytes(path);
    // Only the stored values are overwritten and the file's structure is left intact, so the file
    // still opens and the read must fail with kFatal instead of kUnopenable.
    for (int32 i = 0; i < length; ++i) bytes[offset + i] = 0xA5;
    ASSERT_TRUE(testing::write_file(path, std::string(bytes.begin(), bytes.end()))) << name;
    const ChildRead r = read_in_child(path);
    EXPECT_EQ(r.signal, 0) << name;
    EXPECT_EQ(r.outcome, static_cast<int>(GranuleOutcome::kFatal)) << name;
  }
}

// Runs read_granule with tracing on, in dir (the trace file lands in the working
// directory), and returns the trace file's text.
std::string traced_read(const ScopedTempDir& dir, const std::string& path,
                        GranuleOutcome* outcome) {
  char old_cwd[4096];
  // If the working directory cannot be saved or changed, "" is returned and the trace comparison
  // fails.
  if (getcwd(old_cwd, sizeof old_cwd) == nullptr || chdir(dir.path().c_str()) != 0) return "";
  // Resetting before and after the read limits the trace file to this one read.
  trace_reset_for_test();
  set_trace_level(1);
  GranuleFields fields;
  *outcome = read(path, &fields);
  trace_reset_for_test();
  // The trace file is named "trce" and is written to the working directory, which is dir here.
  std::string text = testing::read_file(dir.file("trce"));
  // Restores the working directory so that later cases and the removal of dir do not depend on it.
  EXPECT_EQ(chdir(old_cwd), 0);
  return text;
}

TEST(GranuleRead, TraceLines) {
  ScopedTempDir dir;
  SyntheticGranule g = small_granule();
  g.lines = 3;
  g.elements = 4;
  g.lat0 = 12.5;
  g.lon0 = -45.25;
  const std::string good = dir.file("good.hdf");
  ASSERT_EQ(write_synthetic_granule(good, g), 0);
  // Trace lines lose their trailing blanks when written.
  char lat[64], lon[64];
  // %f prints six decimals, so a latitude of 12.5 shows as 12.500000.
  std::snprintf(lat, sizeof lat, "HAZEVIEW     starting Latitude=%f\r\n",
                synthetic_latitude(g, 0, 0));
  std::snprintf(lon, sizeof lon, "HAZEVIEW     starting longitude=%f\r\n",
                synthetic_longitude(g, 0, 0));
  // Expected order: the starting longitude is traced before the size line and "Finished", and only
  // then "Longitude=OK". The file holds 6 datasets.
  const std::string want_good = std::string("HAZEVIEW     SDstart=OK\r\n") +
                                "HAZEVIEW     SDfileinfo=OK #DataSets=6\r\n" + lat +
                                "HAZEVIEW     Latitude=OK\r\n" + lon +
                                "HAZEVIEW     size line=3  elem=4\r\n"
                                "HAZEVIEW     Finished\r\n"
                                "HAZEVIEW     Longitude=OK\r\n"
                                "HAZEVIEW     Optical Depth Land and Ocean Field=OK\r\n"
                                "HAZEVIEW     Optical Depth Ratio Small Land and Ocean=OK\r\n"
                                "HAZEVIEW     Corrected Optical Depth Land=OK\r\n"
                                "HAZEVIEW     Effective Optical Depth Average Ocean=OK\r\n";
  const std::string missing = dir.file("missing.hdf");

  struct Case {
    std::string path;
    GranuleOutcome outcome;
    std::string trace;
  };
  const Case cases[] = {
      {good, GranuleOutcome::kChosen, want_good},
      {missing, GranuleOutcome::kUnopenable, "HAZEVIEW   START: FAILED for " + missing + "\r\n"},
  };
  for (const Case& c : cases) {
    // A fresh directory per case makes each trace file start empty.
    ScopedTempDir run_dir;
    // kFatal matches neither expected outcome, so a case where traced_read never reached the read
    // cannot pass.
    GranuleOutcome outcome = GranuleOutcome::kFatal;
    EXPECT_EQ(traced_read(run_dir, c.path, &outcome), c.trace) << c.path;
    EXPECT_EQ(outcome, c.outcome) << c.path;
  }
}

}  // namespace
}  // namespace hazeview
