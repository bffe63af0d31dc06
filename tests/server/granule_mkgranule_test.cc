// hazeview-mkgranule: file names of the four forms, options reaching the written granule,
// and refused command lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/stages.h"
#include "support/test_support.h"
#include "tools/granule_writer.h"

namespace hazeview {
namespace {

using testing::ScopedTempDir;

struct ToolRun {
  testing::RunResult result;
  std::string out;
};

ToolRun mkgranule(const ScopedTempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), testing::bin_path("hazeview-mkgranule"));
  testing::RunOptions options;
  options.stdout_path = dir.file("stdout.txt");
  ToolRun run;
  run.result = testing::run_program(args, options);
  run.out = testing::read_file(options.stdout_path);
  return run;
}

// Returns true only for a non-empty run of ASCII digits, so an empty production stamp fails the
// check.
bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

TEST(MkGranule, NameForms) {
  struct Case {
    const char* form;
    const char* day;
    const char* time;
    std::string head;  // the name up to the production stamp (or the whole name)
    bool stamped;      // followed by a 13-digit production stamp and ".hdf"
  };
  // The long forms keep the full year and day ("2005123") and end in a 13-digit stamp. The short
  // forms cut the year to two digits, so "2005123" becomes "05123" and "2010007" becomes "10007".
  const Case cases[] = {
      {"long-mod", "2005123", "1635", "MOD04_L2.A2005123.1635.005.", true},
      {"long-myd", "2016001", "0010", "MYD04_L2.A2016001.0010.005.", true},
      {"short-t1", "2005123", "1635", "t1.05123.1635.mod04.hdf", false},
      {"short-a1", "2010007", "0950", "a1.10007.0950.mod04.hdf", false},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh directory, so the printed path can be checked against that
    // directory's prefix.
    ScopedTempDir dir;
    ToolRun run = mkgranule(dir, {"--lines", "4", "--elements", "8", "--dir", dir.path(),
                                  "--name-form", c.form, "--day", c.day, "--time", c.time});
    ASSERT_EQ(run.result.exit_status, 0) << c.form;
    ASSERT_FALSE(run.out.empty()) << c.form;
    // The tool prints the written path followed by exactly one newline; dropping that last
    // character leaves the path.
    ASSERT_EQ(run.out.back(), '\n') << c.form;
    const std::string path = run.out.substr(0, run.out.size() - 1);
    const std::string prefix = dir.path() + "/";
    // rfind(prefix, 0) == 0 holds only when path starts with prefix.
    ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
    const std::string name = path.substr(prefix.size());
    if (c.stamped) {
      ASSERT_EQ(name.rfind(c.head, 0), 0u) << name;
      const std::string rest = name.substr(c.head.size());
      // The rest must be exactly 13 digits plus ".hdf", which is 17 characters.
      ASSERT_EQ(rest.size(), 13u + 4u) << name;
      EXPECT_TRUE(all_digits(rest.substr(0, 13))) << name;
      EXPECT_EQ(rest.substr(13), ".hdf") << name;
    } else {
      EXPECT_EQ(name, c.head);
    }
    GranuleFields fields;
    EXPECT_EQ(read_granule(path.c_str(), &fields), GranuleOutcome::kChosen) << path;
    EXPECT_EQ(fields.geo_lines, 4) << path;
    EXPECT_EQ(fields.geo_elements, 8) << path;
  }
}

TEST(MkGranule, OptionsReachTheGranule) {
  // g repeats the command-line options, so synthetic_latitude, synthetic_longitude and
  // synthetic_value predict every sample the tool should have written.
  SyntheticGranule g;
  g.lines = 6;
  g.elements = 8;
  g.lat0 = 10.0;
  g.lon0 = 170.0;
  g.lat_step = 0.5;
  g.lon_step = 2.0;
  g.seed = 9;
  g.hole_every = 5;
  g.missing_geo_every = 11;
  g.deflate = true;
  ScopedTempDir dir;
  const std::string path = dir.file("opts.hdf");
  // The output path comes last; the tool echoes it back followed by a newline.
  ToolRun run = mkgranule(dir, {"--lines",
                                "6",
                                "--elements",
                                "8",
                                "--lat0",
                                "10",
                                "--lon0",
                                "170",
                                "--lat-step",
                                "0.5",
                                "--lon-step",
                                "2",
                                "--seed",
                                "9",
                                "--hole-every",
                                "5",
                                "--missing-geo-every",
                                "11",
                                "--deflate",
                                "--decoy",
                                "Corrected_Optical_Depth_Land_wav2p1",
                                path});
  ASSERT_EQ(run.result.exit_status, 0);
  EXPECT_EQ(run.out, path + "\n");
  GranuleFields fields;
  ASSERT_EQ(read_granule(path.c_str(), &fields), GranuleOutcome::kChosen);
  // 6 lines x 8 elements = 48 samples, stored row by row.
  ASSERT_EQ(fields.latitude.size(), 48u);
  for (int i = 0; i < g.lines; ++i) {
    for (int j = 0; j < g.elements; ++j) {
      const size_t k = static_cast<size_t>(i) * g.elements + j;
      EXPECT_EQ(fields.latitude[k], synthetic_latitude(g, i, j)) << i << "," << j;
      EXPECT_EQ(fields.longitude[k], synthetic_longitude(g, i, j)) << i << "," << j;
      const short v = synthetic_value(g, "Optical_Depth_Land_And_Ocean", 0, i, j);
      // Same rule the reader applies: -9999 becomes the missing value 9999; anything else is v *
      // 0.001f formed in double and rounded to float. For example, 500 gives 0.5f.
      const float want = v == -9999 ? 9999.0f : static_cast<float>(v * static_cast<double>(0.001f));
      EXPECT_EQ(fields.bands[0][k], want) << i << "," << j;
    }
  }
  // The swath crosses 180 degrees: line 0, element 5 lies at 170 + 5 * 2 = 180, stored as
  // -180; the samples before it stay east.
  EXPECT_EQ(fields.lon_min, -180.0f);
  EXPECT_GT(fields.lon_max, 178.0f);

  const std::string omitted = dir.file("omit.hdf");
  // --omit may be repeated and each named dataset is left out. Reading then gives kIncomplete with
  // exactly those fields unmarked, while Longitude is still read.
  ASSERT_EQ(mkgranule(dir, {"--lines", "3", "--elements", "4", "--omit", "Latitude", "--omit",
                            "Effective_Optical_Depth_Average_Ocean", omitted})
                .result.exit_status,
            0);
  GranuleFields partial;
  EXPECT_EQ(read_granule(omitted.c_str(), &partial), GranuleOutcome::kIncomplete);
  EXPECT_FALSE(partial.read_marks[kFieldLatitude]);
  EXPECT_FALSE(partial.read_marks[kFieldEffectiveOcean]);
  EXPECT_TRUE(partial.read_marks[kFieldLongitude]);
}

TEST(MkGranule, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;  // "@" stands for the temporary directory
    int exit_status;
  };
  // Exit 2 is for refused command lines: no arguments, an unknown option, sizes that are not
  // numbers or not positive, trailing junk in a number, an option with no value, two output paths,
  // a name form without --time, a day that is not seven digits, a time with a colon, an unknown
  // form, and a name form given together with an explicit path. Exit 1 is for a path in a
  // directory that does not exist.
  const Case cases[] = {
      {{}, 2},
      {{"--bogus", "@/x.hdf"}, 2},
      {{"--lines", "x", "@/x.hdf"}, 2},
      {{"--lines", "0", "@/x.hdf"}, 2},
      {{"--elements", "-3", "@/x.hdf"}, 2},
      {{"--lat0", "1.5q", "@/x.hdf"}, 2},
      {{"--seed"}, 2},
      {{"@/x.hdf", "@/y.hdf"}, 2},
      {{"--dir", "@", "--name-form", "long-mod", "--day", "2005123"}, 2},
      {{"--dir", "@", "--name-form", "long-mod", "--day", "20051", "--time", "1635"}, 2},
      {{"--dir", "@", "--name-form", "long-mod", "--day", "2005123", "--time", "16:35"}, 2},
      {{"--dir", "@", "--name-form", "medium", "--day", "2005123", "--time", "1635"}, 2},
      {{"--dir", "@", "--name-form", "short-t1", "--day", "2005123", "--time", "1635", "@/x.hdf"},
       2},
      {{"@/no/such/dir/x.hdf"}, 1},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    std::vector<std::string> args;
    std::string shown;
    for (std::string a : c.args) {
      // A leading "@" becomes the case's directory, so "@/x.hdf" turns into "<dir>/x.hdf". shown
      // collects the expanded command line for failure messages.
      if (!a.empty() && a[0] == '@') a = dir.path() + a.substr(1);
      shown += a + " ";
      args.push_back(a);
    }
    ToolRun run = mkgranule(dir, args);
    EXPECT_EQ(run.result.exit_status, c.exit_status) << shown;
    EXPECT_EQ(run.out, "") << shown;
    // Nothing but the captured standard output is left in the directory.
    size_t entries = 0;
    // A refused run must not leave even a partial granule; stdout.txt is created by mkgranule
    // itself, so it is not counted.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      entries += e.path().filename() != "stdout.txt";
    }
    EXPECT_EQ(entries, 0u) << shown;
  }
}

TEST(MkGranule, HelpPrintsUsage) {
  // --help exits 0 and prints the usage text, which mentions --name-form, to standard output.
  ScopedTempDir dir;
  ToolRun run = mkgranule(dir, {"--help"});
  EXPECT_EQ(run.result.exit_status, 0);
  EXPECT_NE(run.out.find("usage: hazeview-mkgranule"), std::string::npos);
  EXPECT_NE(run.out.find("--name-form"), std::string::npos);
}

}  // namespace
}  // namespace hazeview
