// read_granule on the real NASA granules (skipped when they are not present): the
// Collection 4 granule is complete, the Collection 6 ones lack a field and hold 2-D datasets
// named like the layered field, the 3 km ones are larger.
#include <gtest/gtest.h>
#include <mfhdf.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "server/stages.h"
#include "support/test_support.h"

namespace hazeview {
namespace {

// Granule files in the real-data folder whose names start with prefix, sorted.
std::vector<std::string> granules(const std::string& prefix) {
  std::vector<std::string> out;
  const std::string dir = testing::modis_dir();
  if (dir.empty()) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && entry.path().extension() == ".hdf") {
      out.push_back(entry.path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

constexpr const char kNoRealData[] =
    "real granules not present in " HAZEVIEW_MODIS_DIR "; skipping the real-data test";

// Reads the dataset called exactly name as int16 straight through the HDF4 library, as an
// independent reference. Returns false when it is absent or not int16.
bool read_reference(const std::string& path, const char* name, std::vector<int32>* dims,
                    std::vector<int16>* values) {
  int32 file = SDstart(path.c_str(), DFACC_READ);
  if (file == FAIL) return false;
  bool ok = false;
  int32 index = SDnametoindex(file, name);
  int32 sds = index == FAIL ? FAIL : SDselect(file, index);
  if (sds != FAIL) {
    char got[H4_MAX_NC_NAME + 1] = {};
    int32 rank = 0, type = 0, nattr = 0;
    int32 d[H4_MAX_VAR_DIMS] = {};
    if (SDgetinfo(sds, got, &rank, d, &type, &nattr) != FAIL && (type & DFNT_MASK) == DFNT_INT16) {
      dims->assign(d, d + rank);
      size_t n = 1;
      for (int32 x : *dims) n *= static_cast<size_t>(x);
      values->assign(n, 0);
      int32 start[H4_MAX_VAR_DIMS] = {};
      ok = SDreaddata(sds, start, nullptr, d, values->data()) != FAIL;
    }
    SDendaccess(sds);
  }
  SDend(file);
  return ok;
}

float scaled(int16 v) {
  if (v == -9999) return 9999.0f;
  return static_cast<float>(v * static_cast<double>(0.001f) + static_cast<double>(0.0f));
}

TEST(GranuleReadReal, Collection4GranuleIsChosen) {
  if (testing::modis_dir().empty()) GTEST_SKIP() << kNoRealData;
  const std::vector<std::string> files = granules("MOD04_L2.A2001066.");
  ASSERT_EQ(files.size(), 1u);
  GranuleFields fields;
  ASSERT_EQ(read_granule(files[0].c_str(), &fields), GranuleOutcome::kChosen);
  EXPECT_EQ(fields.geo_lines, 203);
  EXPECT_EQ(fields.geo_elements, 135);
  EXPECT_EQ(fields.latitude.size(), 203u * 135u);
  EXPECT_EQ(fields.longitude.size(), 203u * 135u);
  for (int band = 1; band <= kMaxBands; ++band) {
    EXPECT_EQ(fields.band_table[band - 1].lines, 203) << band;
    EXPECT_EQ(fields.band_table[band - 1].elements, 135) << band;
    EXPECT_EQ(fields.bands[band - 1].size(), 203u * 135u) << band;
  }
  // The granule crosses the 180th meridian.
  EXPECT_LT(fields.lon_min, -170.0f);
  EXPECT_GT(fields.lon_max, 170.0f);
  EXPECT_GE(fields.lat_min, -90.0f);
  EXPECT_LE(fields.lat_max, 90.0f);

  std::vector<int32> dims;
  std::vector<int16> stored;
  ASSERT_TRUE(read_reference(files[0], "Optical_Depth_Land_And_Ocean", &dims, &stored));
  ASSERT_EQ(stored.size(), fields.bands[0].size());
  for (size_t i = 0; i < stored.size(); ++i) {
    ASSERT_EQ(fields.bands[0][i], scaled(stored[i])) << i;
  }
}

TEST(GranuleReadReal, Collection6GranulesLackTheRatioField) {
  if (testing::modis_dir().empty()) GTEST_SKIP() << kNoRealData;
  std::vector<std::string> files = granules("MOD04_L2.A2016");
  for (const std::string& f : granules("MOD04_L2.A2021")) files.push_back(f);
  ASSERT_EQ(files.size(), 7u);
  for (const std::string& path : files) {
    GranuleFields fields;
    EXPECT_EQ(read_granule(path.c_str(), &fields), GranuleOutcome::kIncomplete) << path;
    for (int m = 0; m < kFieldCount; ++m) {
      EXPECT_EQ(fields.read_marks[m], m != kFieldRatioSmall) << path << " mark " << m;
    }
    // Bands 3-5 come from the 3-layer dataset, not from the 2-D one whose name begins the
    // same way and follows it in the file.
    std::vector<int32> dims;
    std::vector<int16> stored;
    ASSERT_TRUE(read_reference(path, "Corrected_Optical_Depth_Land", &dims, &stored)) << path;
    ASSERT_EQ(dims.size(), 3u) << path;
    const size_t plane = static_cast<size_t>(dims[1]) * dims[2];
    for (int layer = 0; layer < 3; ++layer) {
      const BandRow& row = fields.band_table[2 + layer];
      EXPECT_EQ(row.lines, dims[1]) << path;
      EXPECT_EQ(row.elements, dims[2]) << path;
      ASSERT_EQ(fields.bands[2 + layer].size(), plane) << path;
      for (size_t j = 0; j < plane; ++j) {
        ASSERT_EQ(fields.bands[2 + layer][j], scaled(stored[layer * plane + j]))
            << path << " layer " << layer << " value " << j;
      }
    }
    std::vector<int32> wav_dims;
    std::vector<int16> wav;
    ASSERT_TRUE(read_reference(path, "Corrected_Optical_Depth_Land_wav2p1", &wav_dims, &wav))
        << path;
    EXPECT_EQ(wav_dims.size(), 2u) << path;
  }
}

TEST(GranuleReadReal, ThreeKilometreGranulesRead) {
  if (testing::modis_dir().empty()) GTEST_SKIP() << kNoRealData;
  const std::vector<std::string> files = granules("MOD04_3K.");
  ASSERT_EQ(files.size(), 3u);
  for (const std::string& path : files) {
    GranuleFields fields;
    EXPECT_EQ(read_granule(path.c_str(), &fields), GranuleOutcome::kIncomplete) << path;
    EXPECT_TRUE(fields.geo_lines == 676 || fields.geo_lines == 680) << path;
    EXPECT_EQ(fields.geo_elements, 451) << path;
    EXPECT_EQ(fields.band_table[5].lines, fields.geo_lines) << path;
    EXPECT_EQ(fields.band_table[11].elements, 451) << path;
    EXPECT_EQ(fields.bands[11].size(), static_cast<size_t>(fields.geo_lines) * 451u) << path;
  }
}

}  // namespace
}  // namespace hazeview
