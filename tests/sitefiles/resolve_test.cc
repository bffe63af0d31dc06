/*
 * These tests cover resolve_file_name and resolve_file_name_into, which turn a short site file
 * name into a path, and load_redirection_table, which reads LWPATH.NAM from the search path.
 * Resolution tries the redirection table first, then the VXPATH directories for an existing file,
 * then falls back to a directory that can take a new one. The search path and that fallback
 * directory are computed once and kept until sitefiles_reset_for_test. ResolveTest makes
 * directories under a temporary root; RedirectionTest adds a site directory as VXPATH and a load
 * helper that writes the table and reads it in.
 */
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sitefiles/resolve.h"
#include "sitefiles/site_env.h"
#include "support/test_support.h"

namespace hazeview {
namespace {

using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::write_file;

std::string or_none(const char* path) { return path ? path : "<none>"; }

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override { sitefiles_reset_for_test(); }
  void TearDown() override { sitefiles_reset_for_test(); }

  // Creates root/name with mode and returns its path.
  std::string make_dir(const std::string& name, mode_t mode = 0755) {
    std::string path = root_.file(name);
    // The directory is created 0700 and then given its mode with chmod, so the umask cannot change
    // the mode under test.
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
  }

  ScopedTempDir root_;
  ScopedEnv env_;
};

// With VXPATH unset, only the working directory is used and results are relative "./" paths. A
// directory without search permission cannot even take a new file, so the result is null.
TEST_F(ResolveTest, UnsetSearchPathIsTheWorkingDirectory) {
  struct Case {
    const char* label;
    bool file_exists;
    mode_t dir_mode;
    const char* expected;
  };
  const Case cases[] = {
      {"file present", true, 0755, "./SERVER.LOG"},
      {"file absent, directory writable", false, 0755, "./SERVER.LOG"},
      {"file absent, directory not searchable", false, 0600, nullptr},
  };
  env_.unset("VXPATH");
  int n = 0;
  for (const auto& c : cases) {
    std::string dir = make_dir("cwd" + std::to_string(n++), 0755);
    if (c.file_exists) {
      ASSERT_TRUE(write_file(dir + "/SERVER.LOG", "x"));
    }
    ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
    // Reset for each case, because the fallback directory chosen at the first resolution is kept.
    sitefiles_reset_for_test();
    ScopedCwd cwd(dir);
    ASSERT_TRUE(cwd.ok()) << c.label;
    const char* got = resolve_file_name("SERVER.LOG");
    EXPECT_EQ(or_none(got), or_none(c.expected)) << c.label;
  }
}

TEST_F(ResolveTest, SearchPathFirstHolderThenFirstWritable) {
  enum Holds { kNothing, kFile, kDirectory };
  struct Case {
    const char* label;
    Holds first;
    Holds second;
    mode_t first_mode;
    int expected_dir;  // 1 or 2
  };
  // A file in a later directory beats an earlier directory that lacks it, and a directory of the
  // same name does not count as holding the file. With no holder, the first usable directory wins,
  // and a 0600 first directory falls through to the second.
  const Case cases[] = {
      {"second holds the file", kNothing, kFile, 0755, 2},
      {"both hold it", kFile, kFile, 0755, 1},
      {"neither holds it", kNothing, kNothing, 0755, 1},
      {"first holds a directory of that name", kDirectory, kFile, 0755, 2},
      {"neither, first not searchable", kNothing, kNothing, 0600, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string d1 = make_dir("a" + std::to_string(n));
    std::string d2 = make_dir("b" + std::to_string(n));
    ++n;
    auto place = [](const std::string& dir, Holds h) {
      if (h == kFile) {
        ASSERT_TRUE(write_file(dir + "/RESOLV.SRV", "x"));
      } else if (h == kDirectory) {
        ASSERT_EQ(mkdir((dir + "/RESOLV.SRV").c_str(), 0755), 0);
      }
    };
    place(d1, c.first);
    place(d2, c.second);
    ASSERT_EQ(chmod(d1.c_str(), c.first_mode), 0);
    env_.set("VXPATH", d1 + ":" + d2);
    sitefiles_reset_for_test();
    std::string expected = (c.expected_dir == 1 ? d1 : d2) + "/RESOLV.SRV";
    EXPECT_EQ(or_none(resolve_file_name("RESOLV.SRV")), expected) << c.label;
  }
}

TEST_F(ResolveTest, EmptySearchPathElementsStandForTheWorkingDirectory) {
  std::string cwd_dir = make_dir("cwd");
  std::string other = make_dir("other");
  ASSERT_TRUE(write_file(cwd_dir + "/RESOLV.SRV", "x"));
  ScopedCwd cwd(cwd_dir);
  ASSERT_TRUE(cwd.ok());
  // Each value contains an empty element, and "other" never holds the file. So only an empty
  // element read as the working directory can give "./RESOLV.SRV".
  const std::string values[] = {"", ":" + other, other + "::" + other, other + ":"};
  for (const auto& value : values) {
    env_.set("VXPATH", value);
    sitefiles_reset_for_test();
    EXPECT_EQ(or_none(resolve_file_name("RESOLV.SRV")), "./RESOLV.SRV") << "VXPATH=" << value;
  }
}

// The second call still answers d1, although VXPATH now names d2, which holds the file. Without a
// reset, the search path and fallback directory from the first call are kept.
TEST_F(ResolveTest, SearchPathAndWritableDirectoryAreBuiltOnce) {
  std::string d1 = make_dir("one");
  std::string d2 = make_dir("two");
  env_.set("VXPATH", d1);
  EXPECT_EQ(or_none(resolve_file_name("NEW.FILE")), d1 + "/NEW.FILE");
  env_.set("VXPATH", d2);
  ASSERT_TRUE(write_file(d2 + "/NEW.FILE", "x"));
  EXPECT_EQ(or_none(resolve_file_name("NEW.FILE")), d1 + "/NEW.FILE");
}

TEST_F(ResolveTest, NamesWithSlashComeBackUnchanged) {
  std::string d1 = make_dir("site");
  ASSERT_TRUE(write_file(d1 + "/LWPATH.NAM", "* /redirected\n"));
  ASSERT_TRUE(write_file(d1 + "/present", "x"));
  env_.set("VXPATH", d1);
  load_redirection_table();
  const std::string names[] = {d1 + "/present", d1 + "/missing", "/tmp/x", "sub/name"};
  for (const auto& name : names) {
    const char* got = resolve_file_name(name.c_str());
    // The pointers are compared: a name containing a slash comes back as the caller's own buffer,
    // with no lookup and no redirection.
    EXPECT_EQ(got, name.c_str()) << name;  // the caller's own text
  }
  // Control: a plain name is redirected by the same table.
  EXPECT_EQ(or_none(resolve_file_name("plain")), "/redirected/plain");
}

TEST_F(ResolveTest, MissingOrEmptyNameDoesNotResolve) {
  EXPECT_EQ(resolve_file_name(nullptr), nullptr);
  EXPECT_EQ(resolve_file_name(""), nullptr);
}

TEST_F(ResolveTest, NoWritableDirectoryLeavesNewNamesUnresolved) {
  env_.set("VXPATH", root_.file("missing1") + ":" + root_.file("missing2"));
  EXPECT_EQ(resolve_file_name("SERVER.LOG"), nullptr);
}

TEST_F(ResolveTest, TrailingSlashIsNotDoubled) {
  std::string d1 = make_dir("slash");
  env_.set("VXPATH", d1 + "/");
  EXPECT_EQ(or_none(resolve_file_name("X")), d1 + "/X");
}

// The name is a 15-character field with trailing blanks. The path is written without a terminating
// NUL and the rest of the output is filled with blanks, returning 1. An output one byte short
// returns -3 and leaves the buffer untouched. An all-blank name returns -2.
TEST_F(ResolveTest, ResolveIntoBlankPaddedField) {
  std::string d1 = make_dir("field");
  env_.set("VXPATH", d1);
  const std::string expected = d1 + "/RESOLV.SRV";
  const char name[] = "RESOLV.SRV     ";  // a fixed-width field with trailing blanks

  std::vector<char> out(expected.size() + 10, '#');
  EXPECT_EQ(resolve_file_name_into(name, 15, out.data(), static_cast<int>(out.size())), 1);
  EXPECT_EQ(std::string(out.begin(), out.end()), expected + std::string(10, ' '));

  std::vector<char> exact(expected.size(), '#');
  EXPECT_EQ(resolve_file_name_into(name, 15, exact.data(), static_cast<int>(exact.size())), 1);
  EXPECT_EQ(std::string(exact.begin(), exact.end()), expected);

  std::vector<char> small(expected.size() - 1, '#');
  EXPECT_EQ(resolve_file_name_into(name, 15, small.data(), static_cast<int>(small.size())), -3);
  EXPECT_EQ(std::string(small.begin(), small.end()), std::string(small.size(), '#'));

  EXPECT_EQ(resolve_file_name_into("          ", 10, out.data(), static_cast<int>(out.size())), -2);
}

// ---- redirection table ----

class RedirectionTest : public ResolveTest {
 protected:
  void SetUp() override {
    ResolveTest::SetUp();
    site_ = make_dir("site");
    env_.set("VXPATH", site_);
  }
  void load(const std::string& content) {
    ASSERT_TRUE(write_file(site_ + "/LWPATH.NAM", content));
    load_redirection_table();
  }
  std::string site_;
};

// Each table line's first word is a name pattern and its second word is a directory. A line
// starting with a double quote, a line with one word, a 13-character name and a 61-character
// directory all make no entry. A 60-character directory is kept.
TEST_F(RedirectionTest, WordRules) {
  const std::string sixty(60, 'd');
  const std::string sixty_one(61, 'e');
  ASSERT_NO_FATAL_FAILURE(load(
      "\"X /comment\n"
      "SERVER.LOG /var/srv/log\n"
      "*.IP /etc/srv/\n"
      "CONFIG.TABLE /cfg\n"
      "LONE. /lone\n"
      ".HIDDEN /hidden\n"
      "TOOLONGNAME1X /long\n"
      "SIXTY /" + sixty.substr(1) + "\n"
      "SIXTYONE /" + sixty_one.substr(1) + "\n"
      "ONLYWORD\n"
      "\n"
      "     \n"
      "   INDENTED    /indented   further words are ignored\n"
      "SERVER.USR /first\n"
      "SERV*.USR /second\n"));
  ASSERT_TRUE(write_file(site_ + "/SERVER.LOG", "present in the search path"));
  struct Case {
    const char* name;
    std::string expected;
  };
  // "*.IP" matches any name ending ".IP". "CONFIG.TABLE" is stored as CONFIG.TAB, so only the cut
  // name matches. "LONE." matches LONE but not LONE.X. SERV*.USR does not match SERVER.PRJ.
  const Case cases[] = {
      {"\"X", site_ + "/\"X"},  // the comment line made no entry
      {"SERVER.LOG", "/var/srv/log/SERVER.LOG"},  // redirected although found in the path
      {"G.D.IP", "/etc/srv/G.D.IP"},
      {"SERVER.IP", "/etc/srv/SERVER.IP"},
      {"CONFIG.TAB", "/cfg/CONFIG.TAB"},  // the extension was cut to three characters
      {"CONFIG.TABLE", site_ + "/CONFIG.TABLE"},
      {"LONE", "/lone/LONE"},
      {"LONE.X", site_ + "/LONE.X"},
      {".HIDDEN", site_ + "/.HIDDEN"},
      {"TOOLONGNAME1X", site_ + "/TOOLONGNAME1X"},
      {"SIXTY", "/" + sixty.substr(1) + "/SIXTY"},
      {"SIXTYONE", site_ + "/SIXTYONE"},
      {"ONLYWORD", site_ + "/ONLYWORD"},
      {"INDENTED", "/indented/INDENTED"},
      {"SERVER.USR", "/first/SERVER.USR"},  // the first matching entry wins
      {"SERVER.PRJ", site_ + "/SERVER.PRJ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(or_none(resolve_file_name(c.name)), c.expected) << c.name;
  }
}

TEST_F(RedirectionTest, OnlyEightyColumnsCount) {
  auto padded = [](const std::string& head, const std::string& tail) {
    // Pads with blanks to exactly 80 characters; for example, "EDGE" plus 71 blanks plus "/edge".
    return head + std::string(80 - head.size() - tail.size(), ' ') + tail;
  };
  ASSERT_NO_FATAL_FAILURE(load(
      // The directory ends in column 80: no blank follows it, so the directory is empty.
      padded("EDGE", "/edge") + "\n" +
      // The directory starts after column 80: the line has no second word.
      padded("LATE", "") + "/late\n" +
      // The first word runs to column 80.
      std::string(68, ' ') + "WORDTOCOL80X\n" +
      // A directory inside the 80 columns, text beyond them.
      padded("INSIDE /inside", "") + "more text\n"));
  struct Case {
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      {"EDGE", "EDGE"},
      {"LATE", site_ + "/LATE"},
      {"WORDTOCOL80X", site_ + "/WORDTOCOL80X"},
      {"INSIDE", "/inside/INSIDE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(or_none(resolve_file_name(c.name)), c.expected) << c.name;
  }
}

TEST_F(RedirectionTest, AtMostThreeHundredEntries) {
  struct Case {
    int fillers;
    bool redirected;
  };
  // 299 fillers plus TARGET make 300 entries and TARGET is kept. After 300 fillers, TARGET would
  // be the 301st entry and is ignored, while F0 stays redirected in both cases.
  const Case cases[] = {{299, true}, {300, false}};
  int n = 0;
  for (const auto& c : cases) {
    // A reset and a new site directory keep the previous case's table and search path from being
    // reused.
    sitefiles_reset_for_test();
    site_ = make_dir("limit" + std::to_string(n++));
    env_.set("VXPATH", site_);
    std::string content;
    for (int i = 0; i < c.fillers; ++i) {
      content += 'F';
      content += std::to_string(i);
      content += " /filler\n";
    }
    content += "TARGET /target\n";
    ASSERT_NO_FATAL_FAILURE(load(content));
    std::string expected = c.redirected ? "/target/TARGET" : site_ + "/TARGET";
    EXPECT_EQ(or_none(resolve_file_name("TARGET")), expected) << c.fillers << " fillers";
    EXPECT_EQ(or_none(resolve_file_name("F0")), "/filler/F0") << c.fillers << " fillers";
  }
}

TEST_F(RedirectionTest, DirectoryWithTrailingSlashIsJoinedOnce) {
  // A directory written with or without a trailing slash gives the same joined path.
  ASSERT_NO_FATAL_FAILURE(load("X /data/\nY /data\n"));
  EXPECT_EQ(or_none(resolve_file_name("X")), "/data/X");
  EXPECT_EQ(or_none(resolve_file_name("Y")), "/data/Y");
}

TEST_F(RedirectionTest, UnreadableOrMissingFileLeavesTheTableEmpty) {
  // LWPATH.NAM is a directory: it opens, but reading it fails.
  ASSERT_EQ(mkdir((site_ + "/LWPATH.NAM").c_str(), 0755), 0);
  load_redirection_table();
  EXPECT_EQ(or_none(resolve_file_name("SERVER.LOG")), site_ + "/SERVER.LOG");

  // With no LWPATH.NAM at all, loading leaves no entries, and names resolve through the search
  // path.
  sitefiles_reset_for_test();
  env_.set("VXPATH", make_dir("empty"));
  load_redirection_table();
  EXPECT_EQ(or_none(resolve_file_name("SERVER.LOG")), root_.file("empty") + "/SERVER.LOG");
}

}  // namespace
}  // namespace hazeview
