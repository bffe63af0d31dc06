// Granule selection: the file list from a mask, the values derived from granule names, the
// granule loop over synthetic granules, and the served granule as the client sees it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "arg/args.h"
#include "arg/fs.h"
#include "runtime/trace.h"
#include "server/selection_internal.h"
#include "server/stages.h"
#include "stages_site.h"

namespace hazeview {
namespace {

using testing::Served;
using testing::StagesSite;

// Sets VXPATH for one test and puts the old value back.
class ScopedSearchPath {
 public:
  // The old value is copied into old_ because the string that getenv returns may be overwritten by
  // the setenv or unsetenv calls that follow. A null value means VXPATH is unset for the test.
  explicit ScopedSearchPath(const char* value) {
    const char* old = std::getenv("VXPATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv("VXPATH", value, 1);
    } else {
      unsetenv("VXPATH");
    }
  }
  // Restores the value seen at construction, or removes VXPATH if there was none.
  ~ScopedSearchPath() {
    if (had_) {
      setenv("VXPATH", old_.c_str(), 1);
    } else {
      unsetenv("VXPATH");
    }
  }
  // A copy would restore the variable twice, so copying is not allowed.
  ScopedSearchPath(const ScopedSearchPath&) = delete;
  ScopedSearchPath& operator=(const ScopedSearchPath&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// A directory tree of plain files for the file-list tests.
class FileListTest : public ::testing::Test {
 protected:
  // The files are made out of name order (102 before 101) so the tests show that lists are sorted.
  // notes.txt does not match the MOD04 masks, and MOD04_dir.hdf is a directory whose name does
  // match.
  void SetUp() override {
    make("a/MOD04_L2.A2005102.1200.005.hdf");
    make("a/MOD04_L2.A2005101.1200.005.hdf");
    make("a/notes.txt");
    make("b/MOD04_L2.A2005100.1200.005.hdf");
    make("b/MOD04_dir.hdf/inside.hdf");  // a directory that matches the mask
  }
  // The parent directory is made first, then the file is written with one byte of content.
  void make(const std::string& rel) {
    const size_t slash = rel.rfind('/');
    site_.make_dir(rel.substr(0, slash));
    ASSERT_TRUE(testing::write_file(site_.file(rel), "x"));
  }
  // Gives the absolute path under the site, the form in which make_file_list returns its entries.
  std::string p(const std::string& rel) const { return site_.file(rel); }

  StagesSite site_;
};

// A mask with a directory part is matched as a path pattern, and the matches come back sorted. If
// only directories match (p("a") or the "d?r" pattern), the result is an empty list. If nothing
// matches, there is no list at all.
TEST_F(FileListTest, PathPatterns) {
  struct Case {
    std::string mask;
    bool listed;
    std::vector<std::string> files;
  } cases[] = {
      {p("a/MOD04*.hdf"), true,
       {p("a/MOD04_L2.A2005101.1200.005.hdf"), p("a/MOD04_L2.A2005102.1200.005.hdf")}},
      {p("*/MOD04_L2.A200510[02].*"), true,
       {p("a/MOD04_L2.A2005102.1200.005.hdf"), p("b/MOD04_L2.A2005100.1200.005.hdf")}},
      // Directories are dropped, even when nothing else matched.
      {p("b/MOD04*.hdf"), true, {p("b/MOD04_L2.A2005100.1200.005.hdf")}},
      {p("a"), true, {}},
      {p("b/MOD04_d?r.hdf"), true, {}},
      // A path pattern that matches nothing makes no list at all.
      {p("none/MOD04*.hdf"), false, {}},
      {p("a/MYD04*.hdf"), false, {}},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<StringList> list = make_file_list(c.mask.c_str());
    ASSERT_EQ(list != nullptr, c.listed) << c.mask;
    if (list) {
      EXPECT_EQ(list->items, c.files) << c.mask;
    }
  }
  // A null mask also gives no list.
  EXPECT_EQ(make_file_list(nullptr), nullptr);
}

// A mask without a directory part is looked for in each VXPATH directory in turn. The matches are
// sorted within each directory, a missing directory is skipped, and an empty VXPATH gives an empty
// list.
TEST_F(FileListTest, BareMasksAlongTheSearchPath) {
  struct Case {
    std::string vxpath;
    const char* mask;
    std::vector<std::string> files;
  } cases[] = {
      // Sorted within each directory, directories in path order.
      {p("a") + ":" + p("b"), "MOD04*.hdf",
       {p("a/MOD04_L2.A2005101.1200.005.hdf"), p("a/MOD04_L2.A2005102.1200.005.hdf"),
        p("b/MOD04_L2.A2005100.1200.005.hdf")}},
      {p("b") + ":" + p("a"), "MOD04*.hdf",
       {p("b/MOD04_L2.A2005100.1200.005.hdf"), p("a/MOD04_L2.A2005101.1200.005.hdf"),
        p("a/MOD04_L2.A2005102.1200.005.hdf")}},
      // A trailing ":" adds nothing; a directory named twice lists its files twice.
      {p("b") + ":", "MOD04*.hdf", {p("b/MOD04_L2.A2005100.1200.005.hdf")}},
      {p("b") + ":" + p("b"), "MOD04_L2*",
       {p("b/MOD04_L2.A2005100.1200.005.hdf"), p("b/MOD04_L2.A2005100.1200.005.hdf")}},
      {p("missing") + ":" + p("a"), "*.txt", {p("a/notes.txt")}},
      // Nothing matches: an empty list, not a failure.
      {p("a") + ":" + p("b"), "MYD04*.hdf", {}},
      {"", "MOD04*.hdf", {}},
  };
  for (const Case& c : cases) {
    // The guard lives inside the loop body, so each case sets VXPATH and restores it before the
    // next case.
    ScopedSearchPath path(c.vxpath.c_str());
    const std::unique_ptr<StringList> list = make_file_list(c.mask);
    ASSERT_NE(list, nullptr) << c.vxpath << " " << c.mask;
    EXPECT_EQ(list->items, c.files) << c.vxpath << " " << c.mask;
  }
}

// Contrast with the empty VXPATH case above: when VXPATH is unset, a bare mask makes no list at
// all rather than an empty one.
TEST_F(FileListTest, BareMaskWithoutSearchPathMakesNoList) {
  ScopedSearchPath path(nullptr);
  EXPECT_EQ(make_file_list("MOD04*.hdf"), nullptr);
}

// Long names (MOD04_L2.Ayyyyddd.hhmm.vvv) have name type 1; short names (a1/t1.yyddd.hhmm.mod04)
// have type 2. Source 104 goes with MOD and t1, 114 with MYD and a1. The short form adds 2000000
// to the day digits, so 05123 gives 2005123 and 99365 gives 2099365. cyyddd is day - 1900000
// (2005123 gives 105123), and the time is hhmm * 100 (0950 gives 95000). The product is the fourth
// dot-separated field.
TEST(GranuleName, DerivedValues) {
  struct Case {
    const char* path;
    bool aerosol;
    int source, type, day, cyyddd, time;
    const char* name;
    const char* product;
  } cases[] = {
      {"/d/MOD04_L2.A2005123.1635.005.2005124123456.hdf", true, 104, 1, 2005123, 105123, 163500,
       "/d/MOD04_L2", "005"},
      {"/d/MYD04_L2.A2005123.1635.005.hdf", true, 114, 1, 2005123, 105123, 163500, "/d/MYD04_L2",
       "005"},
      {"/d/a1.05123.0950.mod04.hdf", true, 114, 2, 2005123, 105123, 95000, "/d/a1", "mod04"},
      {"/d/t1.05123.1635.mod04.hdf", true, 104, 2, 2005123, 105123, 163500, "/d/t1", "mod04"},
      {"/d/t1.99365.0000.mod04.hdf", true, 104, 2, 2099365, 199365, 0, "/d/t1", "mod04"},
      // "t1" is tested before "MYD04": the directory makes this a short-form Terra name.
      {"/data/t1x/MYD04_L2.A2005123.1635.005.hdf", true, 104, 2, 4005123, 2105123, 163500,
       "/data/t1x/MYD04_L2", "005"},
      // Only the first four characters of the time field count.
      {"/d/MOD04_L2.A2005123.123456.005.hdf", true, 104, 1, 2005123, 105123, 123400,
       "/d/MOD04_L2", "005"},
      {"/d/MOD04_L2.A2005123.16.005.hdf", true, 104, 1, 2005123, 105123, 1600, "/d/MOD04_L2",
       "005"},
      // A day field without digits gives day 0, which no DAY range admits.
      {"/d/MOD04_L2.Axyz.1635.005.hdf", true, 104, 1, 0, -1900000, 163500, "/d/MOD04_L2", "005"},
      {"/d/t1.abc.1635.mod04.hdf", true, 104, 2, 0, -1900000, 163500, "/d/t1", "mod04"},
      {"/d/MOD04_L2.A20051x3.1635.005.hdf", true, 104, 1, 0, -1900000, 163500, "/d/MOD04_L2",
       "005"},
      {"/d/MOD04_L2", true, 104, 1, 0, -1900000, 0, "/d/MOD04_L2", ""},
      // Not aerosol granule names.
      {"/d/t1.05123.1635.myd04.hdf", false, 0, 0, 0, 0, 0, "/d/t1", "myd04"},
      {"/d/a1.05123.1635.MOD04.hdf", false, 0, 0, 0, 0, 0, "/d/a1", "MOD04"},
      {"/d/mod04_L2.A2005123.1635.005.hdf", false, 0, 0, 0, 0, 0, "/d/mod04_L2", "005"},
  };
  for (const Case& c : cases) {
    GranuleName g;
    // A path that splits returns 0 even when it is not an aerosol name; only the aerosol flag says
    // whether it is one.
    EXPECT_EQ(parse_granule_name(c.path, &g), 0) << c.path;
    EXPECT_EQ(g.aerosol, c.aerosol) << c.path;
    EXPECT_EQ(g.name, c.name) << c.path;
    EXPECT_EQ(g.product, c.product) << c.path;
    EXPECT_EQ(g.source, c.source) << c.path;
    EXPECT_EQ(g.name_type, c.type) << c.path;
    EXPECT_EQ(g.day, c.day) << c.path;
    // The table's cyyddd values for non-aerosol rows are not checked.
    if (c.aerosol) {
      EXPECT_EQ(g.cyyddd, c.cyyddd) << c.path;
    }
    EXPECT_EQ(g.time, c.time) << c.path;
  }
}

TEST(GranuleName, PathThatCannotBeSplitIsNoGranuleName) {
  // The single quote opens a quoted field that the path never closes.
  GranuleName g;
  // aerosol is preset to true to show that a failed parse clears it, along with the name.
  g.aerosol = true;
  EXPECT_LT(parse_granule_name("/d/it's/MOD04_L2.A2005123.1635.005.hdf", &g), 0);
  EXPECT_FALSE(g.aerosol);
  EXPECT_EQ(g.name, "");
}

// ---- the granule loop over synthetic granules ----

class GranuleLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    arg_reset_for_test();
    trace_reset_for_test();
  }
  // Adds a granule file (complete unless told otherwise) as the next list position.
  void add(const std::string& name, bool complete = true) {
    // add_granule returns the file's path, and the files are listed in the order they are added,
    // so the n-th add is position n. An incomplete granule lacks the ocean field.
    SyntheticGranule g = testing::small_granule();
    if (!complete) g.omit.push_back(testing::kOceanField);
    files_.items.push_back(site_.add_granule("g/" + name, g));
  }
  // Adds a file that is not HDF at all.
  void add_text(const std::string& name) {
    // The name is a valid granule name, but the content is not HDF, so the file can only fail when
    // it is opened.
    site_.make_dir("g");
    ASSERT_TRUE(testing::write_file(site_.file("g/" + name), "not a granule"));
    files_.items.push_back(site_.file("g/" + name));
  }
  // The defaults span every day and time a request can name, with one band.
  static ImageRequest request(int first, int last, int first_day = 1972001,
                              int last_day = 2099365, int first_time = 0,
                              int last_time = 235959) {
    ImageRequest r;
    r.first_position = first;
    r.last_position = last;
    r.first_day = first_day;
    r.last_day = last_day;
    r.first_time = first_time;
    r.last_time = last_time;
    r.band_count = 1;
    r.bands[0] = 1;
    return r;
  }

  StagesSite site_;
  StringList files_;
};

TEST_F(GranuleLoop, LowestQualifyingPositionWins) {
  // Positions: 1 is day 118, 2 is day 119, 3 is day 120 (incomplete), 4 is day 121, and 5 is day
  // 122 at 14:00. In the "incomplete granule skipped" case, days 120 to 125 match 3, 4 and 5; 3 is
  // passed over, so 4 wins. Only 5 is at or after 13:00.
  add("MOD04_L2.A2005118.1200.005.hdf");
  add("MOD04_L2.A2005119.1200.005.hdf");
  add("MOD04_L2.A2005120.1200.005.hdf", /*complete=*/false);
  add("MOD04_L2.A2005121.1200.005.hdf");
  add("MOD04_L2.A2005122.1400.005.hdf");
  struct Case {
    const char* label;
    ImageRequest request;
    int position;  // 0: none qualifies
  } cases[] = {
      {"last file only", request(5, 5), 5},
      {"all files", request(1, 5), 1},
      {"one position", request(2, 2), 2},
      {"incomplete granule skipped", request(1, 5, 2005120, 2005125), 4},
      {"time range", request(1, 5, 2005120, 2005125, 130000, 235959), 5},
      {"only an incomplete granule", request(3, 3), 0},
      {"no day in range", request(1, 5, 2005123, 2005125), 0},
      {"position outside the day range", request(4, 4, 2005118, 2005119), 0},
  };
  for (const Case& c : cases) {
    GranuleInfo info;
    GranuleFields fields;
    const char* message = nullptr;
    const int rc = select_granule(c.request, files_, &info, &fields, &message);
    if (c.position == 0) {
      EXPECT_EQ(rc, kLoopFailed) << c.label;
      EXPECT_STREQ(message, "No images satisfy selection criteria") << c.label;
      continue;
    }
    ASSERT_EQ(rc, kLoopChosen) << c.label;
    EXPECT_EQ(info.position, c.position) << c.label;
    // A chosen granule comes back fully read: every read mark is set, and the band table carries
    // the granule's shape.
    for (bool mark : fields.read_marks) EXPECT_TRUE(mark) << c.label;
    EXPECT_EQ(fields.band_table[0].lines, testing::small_granule().lines) << c.label;
    EXPECT_EQ(fields.band_table[11].elements, testing::small_granule().elements) << c.label;
  }
}

// The day range and the time range are tested separately, not as one span. Positions 2 (day 120,
// 14:00) and 3 (day 121, 11:00) fall inside the span from 120 12:00 to 121 13:00, but both miss
// the 12:00 to 13:00 time range. Position 1 misses the days, so 4 (day 121, 12:30) is chosen.
TEST_F(GranuleLoop, DayAndTimeRangesAreTestedSeparately) {
  add("MOD04_L2.A2005119.1230.005.hdf");
  add("MOD04_L2.A2005120.1400.005.hdf");  // inside one span from day 120 12:00 to 121 13:00
  add("MOD04_L2.A2005121.1100.005.hdf");  // likewise
  add("MOD04_L2.A2005121.1230.005.hdf");
  GranuleInfo info;
  GranuleFields fields;
  const char* message = nullptr;
  ASSERT_EQ(select_granule(request(1, 4, 2005120, 2005121, 120000, 130000), files_, &info,
                           &fields, &message),
            kLoopChosen);
  EXPECT_EQ(info.position, 4);
  EXPECT_EQ(info.day, 2005121);
  EXPECT_EQ(info.time, 123000);
}

TEST_F(GranuleLoop, ChosenGranuleValues) {
  // The short Aqua name gives source 114, type 2 and time 95000. The long name on day 2004366
  // gives cyyddd 104366.
  add("a1.05123.0950.mod04.hdf");
  add("MYD04_L2.A2004366.2355.005.hdf");
  struct Case {
    int position;
    GranuleInfo expected;
  } cases[] = {
      {1, {1, 114, 2, 2005123, 105123, 95000}},
      {2, {2, 114, 1, 2004366, 104366, 235500}},
  };
  for (const Case& c : cases) {
    GranuleInfo info;
    GranuleFields fields;
    const char* message = nullptr;
    ASSERT_EQ(select_granule(request(c.position, c.position), files_, &info, &fields, &message),
              kLoopChosen)
        << c.position;
    EXPECT_EQ(info.position, c.expected.position);
    EXPECT_EQ(info.source, c.expected.source) << c.position;
    EXPECT_EQ(info.name_type, c.expected.name_type) << c.position;
    EXPECT_EQ(info.day, c.expected.day) << c.position;
    EXPECT_EQ(info.cyyddd, c.expected.cyyddd) << c.position;
    EXPECT_EQ(info.time, c.expected.time) << c.position;
  }
}

TEST_F(GranuleLoop, EndsAtOnceOnAForeignNameOrAnUnopenableFile) {
  // Position 2 is a short Terra name with the myd04 product, so it is not an aerosol name.
  // Position 3 carries day 103 in its name but is not HDF.
  add("MOD04_L2.A2005101.1200.005.hdf");
  add("t1.05102.1200.myd04.hdf");
  add_text("MOD04_L2.A2005103.1200.005.hdf");
  add("MOD04_L2.A2005104.1200.005.hdf");
  struct Case {
    const char* label;
    ImageRequest request;
    int rc;
    const char* message;
  } cases[] = {
      // The foreign name ends the scan although position 4 qualifies.
      {"foreign name in range", request(1, 4, 2005102, 2005104), kLoopFailed,
       "No images satisfy selection criteria"},
      {"unopenable file in range", request(3, 4), kLoopFailed,
       "No images satisfy selection criteria"},
      // A file whose day is out of range is not opened.
      {"unopenable file outside the day range", request(3, 4, 2005104, 2005104), kLoopChosen,
       nullptr},
  };
  for (const Case& c : cases) {
    GranuleInfo info;
    GranuleFields fields;
    const char* message = nullptr;
    // In the first case, position 1 misses the day range and the scan then stops at position 2,
    // even though position 4 would qualify. In the last case, position 3's day 103 is outside the
    // range, so the file is never opened and position 4 is reached.
    EXPECT_EQ(select_granule(c.request, files_, &info, &fields, &message), c.rc) << c.label;
    if (c.message != nullptr) {
      EXPECT_STREQ(message, c.message) << c.label;
    } else {
      EXPECT_EQ(info.position, 4) << c.label;
    }
  }
}

TEST_F(GranuleLoop, BandOutsideTheTableIsRefused) {
  add("MOD04_L2.A2005101.1200.005.hdf");
  // Any listed band outside 1..12 is refused, even when the first band is valid.
  for (int band : {0, 13}) {
    ImageRequest r = request(1, 1);
    r.band_count = 2;
    r.bands[0] = 1;
    r.bands[1] = band;
    GranuleInfo info;
    GranuleFields fields;
    const char* message = nullptr;
    EXPECT_EQ(select_granule(r, files_, &info, &fields, &message), kLoopFailed) << band;
    EXPECT_STREQ(message, "Specified BAND not contained in image") << band;
  }
}

// ---- the served granule, seen in the image directory ----

TEST(ServedSelection, DirectoryWordsOfTheServedGranule) {
  StagesSite site;
  site.add_granule("g/MOD04_L2.A2005119.1230.005.hdf");
  site.add_granule("g/MOD04_L2.A2005120.1400.005.hdf");
  site.add_granule("g/MOD04_L2.A2005121.1100.005.hdf");
  site.add_granule("g/MOD04_L2.A2005121.1230.005.hdf");
  // Positions under g/: 1 is day 119 12:30, 2 is day 120 14:00, 3 is day 121 11:00, 4 is day 121
  // 12:30, 5 is day 122 (incomplete), and 6 is day 123.
  SyntheticGranule incomplete = testing::small_granule();
  incomplete.omit.push_back(testing::kOceanField);
  site.add_granule("g/MOD04_L2.A2005122.1230.005.hdf", incomplete);
  site.add_granule("g/MOD04_L2.A2005123.1230.005.hdf");
  site.add_granule("short/a1.05123.0950.mod04.hdf");
  site.add_granule("short/t1.05123.1635.myd04.hdf");
  site.add_granule("t1x/MYD04_L2.A2005123.1635.005.hdf");
  // Each dataset name maps to one mask. DIRONLY's mask names the g directory itself.
  site.set_resolv("N1=MODIS,N2=AEROSOL,MASK=" + site.path() + "/g/MOD04*.hdf\n"
                  "N1=MODIS,N2=AQUA,MASK=" + site.path() + "/short/a1*.hdf\n"
                  "N1=MODIS,N2=TERRA,MASK=" + site.path() + "/short/t1*.hdf\n"
                  "N1=MODIS,N2=T1X,MASK=" + site.path() + "/t1x/*.hdf\n"
                  "N1=MODIS,N2=DIRONLY,MASK=" + site.path() + "/g\n");
  const std::string tail = " AU 0 0 X 4 4 BAND=1";
  struct Case {
    std::string request;
    const char* message;  // null: served
    // day is checked against directory word 3, which holds cyyddd (2005121 appears as 105121), and
    // time against word 4.
    int position, source, day, time;
  } cases[] = {
      {"MODIS AEROSOL 0" + tail + " DAY=2005120 2005121 TIME=12:00 13:00", nullptr, 4, 104,
       105121, 123000},
      // The incomplete granule at position 5 is passed over.
      {"MODIS AEROSOL 0" + tail + " DAY=2005122 2005123", nullptr, 6, 104, 105123, 123000},
      {"MODIS AEROSOL 5" + tail, "No images satisfy selection criteria", 0, 0, 0, 0},
      {"MODIS AQUA 0" + tail, nullptr, 1, 114, 105123, 95000},
      {"MODIS TERRA 0" + tail, "No images satisfy selection criteria", 0, 0, 0, 0},
      // Day 4005123 lies after any day a request may name.
      {"MODIS T1X 0" + tail, "No images satisfy selection criteria", 0, 0, 0, 0},
      {"MODIS DIRONLY 0" + tail, "No files found matching file mask", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const Served s = site.serve(c.request);
    EXPECT_EQ(s.run.exit_status, 0) << c.request;
    ASSERT_NO_FATAL_FAILURE(testing::expect_well_formed_reply(s, c.request));
    if (c.message != nullptr) {
      EXPECT_EQ(s.return_code(), -30) << c.request;
      EXPECT_EQ(s.message(), c.message) << c.request;
      continue;
    }
    EXPECT_EQ(s.return_code(), 0) << c.request;
    EXPECT_EQ(s.directory_word(0), -c.position) << c.request;
    EXPECT_EQ(s.directory_word(2), c.source) << c.request;
    EXPECT_EQ(s.directory_word(3), c.day) << c.request;
    EXPECT_EQ(s.directory_word(4), c.time) << c.request;
  }
}

TEST(ServedSelection, TwoSearchDirectoriesInPathOrder) {
  StagesSite site;
  site.add_granule("a/MOD04_L2.A2005102.1200.005.hdf");
  site.add_granule("a/MOD04_L2.A2005101.1200.005.hdf");
  site.add_granule("b/MOD04_L2.A2005100.1200.005.hdf");
  // The mask is bare, so the granules are found through VXPATH.
  site.set_resolv("N1=MODIS,N2=AEROSOL,MASK=MOD04*.hdf\n");
  // RESOLV.SRV is found in the working directory, the granules in a, then b.
  site.set_vxpath(site.path() + ":" + site.file("a") + ":" + site.file("b"));
  struct Case {
    int position;
    int day;
  } cases[] = {{1, 105101}, {2, 105102}, {3, 105100}};
  for (const Case& c : cases) {
    const std::string request =
        "MODIS AEROSOL " + std::to_string(c.position) + " AU 0 0 X 4 4 BAND=1";
    const Served s = site.serve(request);
    ASSERT_NO_FATAL_FAILURE(testing::expect_well_formed_reply(s, request));
    EXPECT_EQ(s.return_code(), 0) << request << ": " << s.message();
    EXPECT_EQ(s.directory_word(0), -c.position) << request;
    EXPECT_EQ(s.directory_word(3), c.day) << request;
  }
}

TEST(ServedSelection, ShortFormTerraDirectoryTraced) {
  StagesSite site;
  site.add_granule("t1x/MYD04_L2.A2005123.1635.005.hdf");
  site.set_resolv("N1=MODIS,N2=T1X,MASK=" + site.path() + "/t1x/*.hdf\n");
  // TRACE=1 makes the server write its trace to "trce" in the site directory, with lines ending in
  // CR LF.
  const Served s = site.serve("MODIS T1X 0 AU 0 0 X 4 4 BAND=1 TRACE=1");
  EXPECT_EQ(s.message(), "No images satisfy selection criteria");
  const std::string trace = testing::read_file(site.file("trce"));
  // The trace shows that the t1x directory sends the name down the short-form rule (source 104,
  // type 2). The resulting day, 4005123, is why nothing is served.
  for (const char* line : {"HAZEVIEW     SS = 104\r\n", "HAZEVIEW     name type = 2\r\n",
                           "HAZEVIEW     Day=4005123 Time=163500\r\n"})
    EXPECT_NE(trace.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace hazeview
