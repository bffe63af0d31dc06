// Fault tests of damaged and unusual granules as the server meets them: files that are
// truncated, empty or not HDF at all; HDF files whose datasets have the wrong number type,
// rank, layer count or disagreeing geolocation shapes; a 1 x 1 granule; geolocation that is
// all missing; and a file that makes the HDF4 library itself fault.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faults/fault_site.h"
#include "support/test_support.h"

namespace hazeview {
namespace {

using testing::closing_reply;
using testing::ClosingReply;
using testing::FaultSite;
using testing::kImageRequest;
using testing::RunOptions;
using testing::ServerRun;

constexpr char kNoImages[] = "No images satisfy selection criteria";
constexpr int kReplyFailed = -30;
constexpr int kSilentExitStatus = 255;  // the driver's -1
constexpr size_t kLogRecordBytes = 256;

// How the server may end a request for a granule.
enum class End {
  kServed,    // image and reply with code 0
  kNoImages,  // reply -30 "No images satisfy selection criteria", no image
  kSilent,    // status 255, nothing sent, nothing logged
};

// A small granule's datasets, for cases that change one of them.
std::vector<SdDatasetSpec> small_datasets() {
  SyntheticGranule g;
  g.lines = 4;
  g.elements = 4;
  return synthetic_datasets(g);
}

SdDatasetSpec& dataset(std::vector<SdDatasetSpec>& datasets, const std::string& name) {
  return datasets[static_cast<size_t>(find_dataset(datasets, name))];
}

class GranuleFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(site_.write_table()); }

  std::string granule_path() const { return site_.granules() + "/" + testing::kGranuleName; }

  // Runs the request with logging on and checks how it ended.
  void expect_end(const std::string& request, End end, const std::string& label) {
    unlink(site_.file("SERVER.LOG").c_str());
    RunOptions options;
    options.env.emplace("ORVE_LOGGING", "1");
    ServerRun run = site_.run(request, options);
    EXPECT_EQ(run.result.signal, 0) << label;
    const size_t log_bytes = testing::read_bytes(site_.file("SERVER.LOG")).size();
    if (end == End::kSilent) {
      EXPECT_EQ(run.result.exit_status, kSilentExitStatus) << label;
      EXPECT_TRUE(run.stream.empty()) << label;
      EXPECT_EQ(log_bytes, 0u) << label << ": a silent exit writes no log record";
      return;
    }
    EXPECT_EQ(run.result.exit_status, 0) << label;
    EXPECT_EQ(log_bytes, kLogRecordBytes) << label;
    ClosingReply reply = closing_reply(run.stream);
    ASSERT_TRUE(reply.present) << label;
    if (end == End::kServed) {
      EXPECT_EQ(reply.code, 0) << label << ": " << reply.message;
      EXPECT_GT(reply.image_bytes, 0u) << label;
    } else {
      EXPECT_EQ(reply.code, kReplyFailed) << label;
      EXPECT_EQ(reply.message, kNoImages) << label;
      EXPECT_EQ(reply.image_bytes, 0u) << label;
    }
  }

  FaultSite site_;
};

// Files that are not granules at all, or whose HDF structure is cut short. A granule that
// cannot be opened ends the request with "No images satisfy selection criteria"; one that
// opens but whose data cannot be read ends it silently. Either way the server itself stays
// in control: no signal, and no image bytes.
TEST_F(GranuleFaultTest, DamagedFiles) {
  SyntheticGranule g;
  const std::string good_path = site_.file("good.hdf");
  ASSERT_EQ(write_synthetic_granule(good_path, g), 0);
  const std::string good = testing::read_file(good_path);
  ASSERT_GT(good.size(), 1000u);

  struct Case {
    const char* label;
    std::string bytes;
    std::vector<End> ends;  // the outcomes the server may choose between
  };
  const Case cases[] = {
      {"zero-length", "", {End::kNoImages}},
      {"not HDF", std::string(4096, 'x') + "\n", {End::kNoImages}},
      {"the HDF signature only", good.substr(0, 4), {End::kNoImages}},
      {"truncated to 100 bytes", good.substr(0, 100), {End::kNoImages, End::kSilent}},
      {"truncated to half", good.substr(0, good.size() / 2), {End::kNoImages, End::kSilent}},
      {"the last 100 bytes missing", good.substr(0, good.size() - 100),
       {End::kNoImages, End::kSilent}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(testing::write_file(granule_path(), c.bytes)) << c.label;
    unlink(site_.file("SERVER.LOG").c_str());
    RunOptions options;
    options.env.emplace("ORVE_LOGGING", "1");
    ServerRun run = site_.run(kImageRequest, options);
    EXPECT_EQ(run.result.signal, 0) << c.label;
    ClosingReply reply = closing_reply(run.stream);
    End got = End::kServed;
    if (run.result.exit_status == kSilentExitStatus && run.stream.empty()) {
      got = End::kSilent;
    } else if (run.result.exit_status == 0 && reply.present && reply.code == kReplyFailed &&
               reply.message == kNoImages && reply.image_bytes == 0) {
      got = End::kNoImages;
    }
    bool allowed = false;
    for (End e : c.ends) allowed |= e == got;
    EXPECT_TRUE(allowed) << c.label << ": exit " << run.result.exit_status << ", "
                         << run.stream.size() << " bytes, code " << reply.code << " "
                         << reply.message;
  }
}

// Well-formed HDF files whose datasets are not what the server reads. Such a dataset is not
// taken for its field, so the granule lacks a field and no granule qualifies.
TEST_F(GranuleFaultTest, DatasetsOfTheWrongForm) {
  struct Case {
    const char* label;
    void (*change)(std::vector<SdDatasetSpec>&);
  };
  const Case cases[] = {
      {"Latitude stored as float64",
       [](std::vector<SdDatasetSpec>& d) { dataset(d, "Latitude").type = SdType::kFloat64; }},
      {"Optical_Depth_Land_And_Ocean stored as float32",
       [](std::vector<SdDatasetSpec>& d) {
         dataset(d, "Optical_Depth_Land_And_Ocean").type = SdType::kFloat32;
       }},
      {"Optical_Depth_Land_And_Ocean of rank 3",
       [](std::vector<SdDatasetSpec>& d) {
         dataset(d, "Optical_Depth_Land_And_Ocean").dims = {1, 4, 4};
       }},
      {"Longitude of rank 1",
       [](std::vector<SdDatasetSpec>& d) { dataset(d, "Longitude").dims = {16}; }},
      {"Effective_Optical_Depth_Average_Ocean with 5 layers",
       [](std::vector<SdDatasetSpec>& d) {
         SdDatasetSpec& e = dataset(d, "Effective_Optical_Depth_Average_Ocean");
         e.dims = {5, 4, 4};
         e.values.resize(5 * 16);
       }},
      {"Corrected_Optical_Depth_Land with 2 layers",
       [](std::vector<SdDatasetSpec>& d) {
         SdDatasetSpec& e = dataset(d, "Corrected_Optical_Depth_Land");
         e.dims = {2, 4, 4};
         e.values.resize(2 * 16);
       }},
      {"Longitude 2 x 8 beside a 4 x 4 Latitude",
       [](std::vector<SdDatasetSpec>& d) { dataset(d, "Longitude").dims = {2, 8}; }},
  };
  for (const Case& c : cases) {
    std::vector<SdDatasetSpec> datasets = small_datasets();
    c.change(datasets);
    unlink(granule_path().c_str());
    ASSERT_FALSE(site_.add_datasets(datasets).empty()) << c.label;
    expect_end(kImageRequest, End::kNoImages, c.label);
  }
}

// Small and empty geolocation. A 1 x 1 granule serves a 1 x 1 request. A granule whose
// geolocation is all -999.0 has no latitude or longitude bounds: every earth position
// lies outside them, which ends the request silently, while an image position is served.
TEST_F(GranuleFaultTest, SmallAndMissingGeolocation) {
  struct Case {
    const char* label;
    int lines, elements, missing_geo_every;
    const char* request;
    End end;
  };
  const Case cases[] = {
      {"1 x 1 granule, image position", 1, 1, 0, "MODIS AEROSOL 0 IU 1 1 X 1 1 BAND=1",
       End::kServed},
      {"1 x 1 granule, whole granule", 1, 1, 0, "MODIS AEROSOL 0 IU 1 1 X 99999 99999 BAND=ALL",
       End::kServed},
      {"1 x 1 granule, earth position on it", 1, 1, 0,
       "MODIS AEROSOL 0 EC 40 100 X 1 1 BAND=1", End::kServed},
      {"all geolocation missing, earth position", 4, 4, 1,
       "MODIS AEROSOL 0 EC 40 100 X 4 4 BAND=1", End::kSilent},
      {"all geolocation missing, image position", 4, 4, 1, kImageRequest, End::kServed},
  };
  for (const Case& c : cases) {
    SyntheticGranule g;
    g.lines = c.lines;
    g.elements = c.elements;
    g.missing_geo_every = c.missing_geo_every;
    unlink(granule_path().c_str());
    ASSERT_FALSE(site_.add_granule(g).empty()) << c.label;
    expect_end(c.request, c.end, c.label);
  }
}

// A granule on which the HDF4 library itself faults (a division by zero while it reads the
// file's dimension records; docs/security.md). The library cannot be protected from it: the
// one server process that opened the file dies of the signal before anything was sent, and
// no log record is written. The site and the next request are unaffected.
TEST_F(GranuleFaultTest, LibraryFaultEndsOnlyItsRequest) {
  const std::string reproducer = std::string(HAZEVIEW_SOURCE_DIR) +
                                 "/fuzz/known_crashes/granule/hdf4-fpe-vsread.hdf";
  std::error_code ec;
  ASSERT_TRUE(std::filesystem::copy_file(reproducer, granule_path(), ec)) << ec.message();
  const std::string table = testing::read_file(site_.file("RESOLV.SRV"));

  RunOptions options;
  options.env.emplace("ORVE_LOGGING", "1");
  ServerRun run = site_.run(kImageRequest, options);
  ClosingReply reply = closing_reply(run.stream);
  if (!reply.present) {
    // Killed by the signal; under AddressSanitizer, reported and ended with its status 1.
    EXPECT_TRUE(run.result.signal == SIGFPE || run.result.exit_status == 1)
        << "signal " << run.result.signal << ", exit " << run.result.exit_status;
    EXPECT_TRUE(run.stream.empty());
    EXPECT_FALSE(std::filesystem::exists(site_.file("SERVER.LOG")));
  } else {
    // A library without the fault rejects the file: it cannot be opened.
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_EQ(reply.code, kReplyFailed);
    EXPECT_EQ(reply.message, kNoImages);
  }
  EXPECT_EQ(testing::read_file(site_.file("RESOLV.SRV")), table);

  SyntheticGranule g;
  unlink(granule_path().c_str());
  ASSERT_FALSE(site_.add_granule(g).empty());
  expect_end(kImageRequest, End::kServed, "the next request");
}

}  // namespace
}  // namespace hazeview
