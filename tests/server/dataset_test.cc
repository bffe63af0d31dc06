// Dataset resolution: lookups in RESOLV.SRV, the entry's fields and status codes, date
// templates, replace_first and the context name list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "arg/args.h"
#include "arg/codes.h"
#include "runtime/trace.h"
#include "server/dataset_internal.h"
#include "server/stages.h"
#include "sitefiles/resolve.h"
#include "stages_site.h"

namespace hazeview {
namespace {

using testing::ScopedTempDir;

// Runs each test with VXPATH naming a fresh directory that holds RESOLV.SRV.
class ResolveDataset : public ::testing::Test {
 protected:
  // VXPATH is saved here and restored in TearDown, since every test in this fixture overwrites it.
  void SetUp() override {
    const char* old = std::getenv("VXPATH");
    had_vxpath_ = old != nullptr;
    if (had_vxpath_) old_vxpath_ = old;
    // dir_ starts empty, so RESOLV.SRV is absent until write_table creates it.
    use_search_path(dir_.path());
    arg_reset_for_test();
    trace_reset_for_test();
  }
  void TearDown() override {
    if (had_vxpath_) {
      setenv("VXPATH", old_vxpath_.c_str(), 1);
    } else {
      unsetenv("VXPATH");
    }
    // Reset after VXPATH is restored, so the next user of the resolver rebuilds its path from the
    // restored value.
    sitefiles_reset_for_test();
    arg_reset_for_test();
  }
  // The site file resolver builds its search path once; start it over.
  void use_search_path(const std::string& value) {
    setenv("VXPATH", value.c_str(), 1);
    sitefiles_reset_for_test();
  }
  void write_table(const std::string& content) {
    ASSERT_TRUE(testing::write_file(dir_.file("RESOLV.SRV"), content));
  }

  ScopedTempDir dir_;
  bool had_vxpath_ = false;
  std::string old_vxpath_;
};

TEST_F(ResolveDataset, EntriesAndStatuses) {
  const std::string long_mask(999 - 22, 'a');  // fills a 999-character line after "N1=...MASK="
  ASSERT_EQ(std::string("N1=MODIS,N2=LONG,MASK=").size(), 22u);
  // The LONG and TAIL entries share one physical line with no newline between them; the reader
  // cuts it after 999 characters, so TAIL begins a line of its own and both entries resolve.
  write_table(
      "N1=MODIS,N2=OTHER,MASK=/other/*.hdf\n"
      "N1=MODIS,N2=AEROSOL,K=k1,TYPE=IMAGE,C=note,Q=q(YYYY),MASK=/first/MOD04*.hdf,R1=5,R2=-7,"
      "RT=Y\n"
      "N1=MODIS,N2=AEROSOL,MASK=/second/MOD04*.hdf\n"
      "N1=modis,N2=NOMASK,MASK=/wrong-case\n"
      "N1=MODIS,N2=NOMASK\n"
      "N1=MODIS,N2=TEMPL,Q=(yyyy)(ddd),MASK=/d/(YYYY)/(DDD)/(YYYY)/MOD04*.hdf,RT=A\n"
      "N1=MODIS,N2=KEEP,MASK=/d/(YYYY)/MOD04*.hdf\n"
      "N1=MODIS,N2=BADR1,MASK=/m/x.hdf,R1=abc\n"
      "N1=MODIS,N2=LONG,MASK=" + long_mask + "N1=MODIS,N2=TAIL,MASK=/tail.hdf\n");

  // kIntegerMarker is what R1 and R2 hold when a line gives no value for them.
  constexpr int kMarker = kIntegerMarker;
  // In these cases rt is 1 for RT=Y and 0 otherwise; mask is checked on failures too, where
  // whatever was read before the failure remains.
  struct Case {
    const char* request;
    int status;
    const char* mask;
    const char* k, *type, *c, *q;
    int r1, r2, rt;
  } cases[] = {
      // The first matching line wins; a line whose N2 differs is passed over.
      {"MODIS AEROSOL", kResolveFound, "/first/MOD04*.hdf", "k1", "IMAGE", "note", "q(YYYY)", 5,
       -7, 1},
      // Group and descriptor compare with case; absent fields keep their defaults.
      {"MODIS NOMASK", kResolveFound, "", "", "", "", "", kMarker, kMarker, 0},
      {"modis AEROSOL", kResolveNoEntry, "", "", "", "", "", kMarker, kMarker, 0},
      {"MODIS MISSING BAND=1", kResolveNoEntry, "", "", "", "", "", kMarker, kMarker, 0},
      // RT=A holds a capital A: the templates are filled from DAY (the first of each kind).
      {"MODIS TEMPL DAY=2005123", kResolveFound, "/d/2005/123/(YYYY)/MOD04*.hdf", "", "", "",
       "2005123", kMarker, kMarker, 0},
      {"MODIS TEMPL", kResolveNoDay, "/d/(YYYY)/(DDD)/(YYYY)/MOD04*.hdf", "", "", "",
       "(yyyy)(ddd)", kMarker, kMarker, 0},
      // Without RT the value read last is "N": the mask is used as written.
      {"MODIS KEEP DAY=2005123", kResolveFound, "/d/(YYYY)/MOD04*.hdf", "", "", "", "", kMarker,
       kMarker, 0},
      // A failure after MASK keeps the mask read.
      {"MODIS BADR1", kResolveBadR1, "/m/x.hdf", "", "", "", "", kMarker, kMarker, 0},
      // A line longer than 999 characters is read as two lines.
      {"MODIS LONG", kResolveFound, long_mask.c_str(), "", "", "", "", kMarker, kMarker, 0},
      {"MODIS TAIL", kResolveFound, "/tail.hdf", "", "", "", "", kMarker, kMarker, 0},
  };
  for (const Case& c : cases) {
    DatasetEntry e;
    // Each entry starts with a stale mask, so the table shows the field is always overwritten,
    // with an empty string when the line has no MASK.
    e.mask = "stale";
    EXPECT_EQ(resolve_dataset(c.request, &e), c.status) << c.request;
    EXPECT_EQ(e.mask, c.mask) << c.request;
    EXPECT_EQ(e.k, c.k) << c.request;
    EXPECT_EQ(e.type, c.type) << c.request;
    EXPECT_EQ(e.c, c.c) << c.request;
    EXPECT_EQ(e.q, c.q) << c.request;
    EXPECT_EQ(e.r1, c.r1) << c.request;
    EXPECT_EQ(e.r2, c.r2) << c.request;
    EXPECT_EQ(e.rt, c.rt) << c.request;
  }
}

// Group and descriptor are the request's first two words; the words after them do not stop the
// match.
TEST_F(ResolveDataset, GroupAndDescriptorComeFromTheRequest) {
  write_table("N1=MODIS,N2=AEROSOL,MASK=/x\n");
  DatasetEntry e;
  EXPECT_EQ(resolve_dataset("MODIS AEROSOL 0 EC 45 90 BAND=1", &e), kResolveFound);
  EXPECT_EQ(e.group, "MODIS");
  EXPECT_EQ(e.descriptor, "AEROSOL");
}

TEST_F(ResolveDataset, EarlyFailuresLeaveTheEmptyMask) {
  // The second line has empty N1 and N2; an empty request still fails as having no text instead of
  // matching it.
  write_table("N1=MODIS,N2=AEROSOL,MASK=/x\nN1=,N2=,MASK=/blank\n");
  struct Case {
    const char* request;
    int status;
  } cases[] = {
      {"", kResolveNoText},
      {"MODIS 'AEROSOL", kResolveUnparsable},
  };
  for (const Case& c : cases) {
    DatasetEntry e;
    e.mask = "stale";
    EXPECT_EQ(resolve_dataset(c.request, &e), c.status) << c.request;
    EXPECT_EQ(e.mask, "") << c.request;
  }
  DatasetEntry e;
  e.mask = "stale";
  // A null request is treated like the empty one.
  EXPECT_EQ(resolve_dataset(nullptr, &e), kResolveNoText);
  EXPECT_EQ(e.mask, "");
}

TEST_F(ResolveDataset, TableThatCannotBeLocated) {
  // A search path that names no directory gives kResolveNotLocated, distinct from a table with no
  // matching line.
  use_search_path(dir_.file("no-such-directory"));
  DatasetEntry e;
  e.mask = "stale";
  EXPECT_EQ(resolve_dataset("MODIS AEROSOL", &e), kResolveNotLocated);
  EXPECT_EQ(e.mask, "");
}

// VXPATH names the empty temporary directory here: resolution creates an empty RESOLV.SRV there
// and then reports no entry.
TEST_F(ResolveDataset, MissingTableIsCreatedEmptyAndFindsNothing) {
  DatasetEntry e;
  EXPECT_EQ(resolve_dataset("MODIS AEROSOL", &e), kResolveNoEntry);
  EXPECT_EQ(e.mask, "");
  EXPECT_EQ(testing::read_file(dir_.file("RESOLV.SRV")), "");
}

// day is packed as year times 1000 plus day of year: 2005007 fills 2005 and 007, and 999001 pads
// the year to 0999. The result counts substitutions; without a day, text holding a template gives
// -50 and is left as it was, while text without one gives 0.
TEST(ExpandDateTemplates, FillsTheFirstOfEachKind) {
  struct Case {
    int day;
    bool given;
    const char* text;
    int result;
    const char* after;
  } cases[] = {
      {2005123, true, "dir/(YYYY)/(DDD)/MOD04*.hdf", 2, "dir/2005/123/MOD04*.hdf"},
      {2005123, true, "(YYYY)/(YYYY)", 1, "2005/(YYYY)"},
      {2005123, true, "(yyyy)/(ddd)", 2, "2005/123"},
      {2005123, true, "(YYYY)(yyyy)", 1, "2005(yyyy)"},
      {2005123, true, "(DDD)(ddd)(DDD)", 2, "123123(DDD)"},
      {2005007, true, "(YYYY)(DDD)", 2, "2005007"},
      {999001, true, "(YYYY)", 1, "0999"},
      {2005123, true, "plain", 0, "plain"},
      {2005123, true, "", 0, ""},
      {0, false, "dir/(YYYY)/x", -50, "dir/(YYYY)/x"},
      {0, false, "dir/(ddd)/x", -50, "dir/(ddd)/x"},
      {0, false, "plain", 0, "plain"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(expand_date_templates(c.day, c.given, &text), c.result) << c.text;
    EXPECT_EQ(text, c.after) << c.text;
  }
}

// 2048 characters is the longest text accepted and 2049 gives kReplaceTooLong; replacing the first
// aa of 2048 a's by b leaves b followed by 2046 a's, 2047 characters in all.
TEST(ReplaceFirst, CodesAndResult) {
  const std::string longest(2048, 'a');
  const std::string too_long(2049, 'a');
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    int result;
    const char* out;  // when result is 0
  } cases[] = {
      {"abcabc", "b", "XY", 0, "aXYcabc"},
      {"abc", "abc", "", 0, ""},
      {"abc", "c", "(YYYY)", 0, "ab(YYYY)"},
      {nullptr, "b", "X", kReplaceBadText, nullptr},
      {"abc", "", "X", kReplaceBadText, nullptr},
      {"abc", nullptr, "X", kReplaceBadText, nullptr},
      {"abc", "b", nullptr, kReplaceNotFound, nullptr},
      {"abc", "z", "X", kReplaceNotFound, nullptr},
      {too_long.c_str(), "a", "b", kReplaceTooLong, nullptr},
      {longest.c_str(), "aa", "b", 0, nullptr},
  };
  for (const Case& c : cases) {
    // Long texts are cut to 12 characters for the failure message.
    const std::string label = c.text ? std::string(c.text).substr(0, 12) : "(null)";
    // On each failing code the output must still read unchanged afterwards.
    std::string out = "unchanged";
    EXPECT_EQ(replace_first(c.text, c.pattern, c.replacement, &out), c.result) << label;
    if (c.result != 0) {
      EXPECT_EQ(out, "unchanged") << label;
    } else if (c.out != nullptr) {
      EXPECT_EQ(out, c.out) << label;
    } else {
      EXPECT_EQ(out, "b" + std::string(2046, 'a')) << label;
    }
  }
}

TEST(ContextNames, RegistrationReplacesTheList) {
  // The name list is process-wide, so it is cleared before and after to leave other tests
  // unaffected.
  context_names_reset_for_test();
  const char* const two[] = {"MODIS.CORE", "OTHER.LIST"};
  const char* const one[] = {"MODIS.CORE"};
  const char* const empty_first[] = {""};
  const char* const null_first[] = {nullptr};

  // A successful registration returns 0 and replaces the whole list: two names, then one.
  EXPECT_EQ(register_context_names(two, 2), 0);
  EXPECT_EQ(context_names(), (std::vector<std::string>{"MODIS.CORE", "OTHER.LIST"}));
  EXPECT_EQ(register_context_names(one, 1), 0);
  EXPECT_EQ(context_names(), (std::vector<std::string>{"MODIS.CORE"}));

  struct Case {
    const char* const* names;
    int count;
    int result;
  } failures[] = {
      {one, 0, kContextNoCount},
      {one, -1, kContextNoCount},
      {nullptr, 1, kContextNoName},
      {empty_first, 1, kContextNoName},
      {null_first, 1, kContextNoName},
  };
  // A count of zero or less, a null array, or an empty or null first name each fail, and each
  // leaves the previous list in place.
  for (const Case& c : failures) {
    EXPECT_EQ(register_context_names(c.names, c.count), c.result) << c.count;
    EXPECT_EQ(context_names(), (std::vector<std::string>{"MODIS.CORE"})) << "kept after a failure";
  }
  context_names_reset_for_test();
  EXPECT_TRUE(context_names().empty());
}

// ---- date templates in a served request ----

TEST(ServedDataset, DateTemplatesPickTheDayDirectory) {
  // RT=AUTO begins with a capital A, so the mask's templates are filled from DAY.
  testing::StagesSite site;
  site.add_granule("d/2005/122/MOD04_L2.A2005122.1200.005.hdf");
  site.add_granule("d/2005/123/MOD04_L2.A2005123.1200.005.hdf");
  site.set_resolv("N1=MODIS,N2=DAILY,MASK=" + site.path() +
                  "/d/(YYYY)/(DDD)/MOD04*.hdf,RT=AUTO\n");
  struct Case {
    const char* request;
    int code;
    const char* message;
    int day;  // directory word 3 of the served granule
  } cases[] = {
      {"MODIS DAILY 0 AU 0 0 X 4 4 BAND=1 DAY=2005123", 0, nullptr, 105123},
      {"MODIS DAILY 0 AU 0 0 X 4 4 BAND=1 DAY=2005122", 0, nullptr, 105122},
      // No DAY: the templates stay and the mask matches nothing.
      {"MODIS DAILY 0 AU 0 0 X 4 4 BAND=1", -30, "Failed to generate file mask list", 0},
  };
  for (const Case& c : cases) {
    const testing::Served s = site.serve(c.request);
    // Failures are replies too: the process exits 0 in every case.
    EXPECT_EQ(s.run.exit_status, 0) << c.request;
    ASSERT_NO_FATAL_FAILURE(testing::expect_well_formed_reply(s, c.request));
    EXPECT_EQ(s.return_code(), c.code) << c.request;
    if (c.message != nullptr) {
      EXPECT_EQ(s.message(), c.message) << c.request;
    } else {
      // The expected word is DAY less 1900000, 105123 for 2005123 and 105122 for 2005122, showing
      // which day directory's granule was served.
      EXPECT_EQ(s.directory_word(3), c.day) << c.request;
    }
  }
}

}  // namespace
}  // namespace hazeview
