/*
 * These tests cover open_named_file, which resolves a site file name through the search path and
 * returns a read-write descriptor that it keeps in a table. The fixture points VXPATH at a fresh
 * temporary directory and resets the module before and after each test, so cached descriptors and
 * the search path do not carry over between tests. The tests cover creation, reuse of a cached
 * descriptor, names that cannot be resolved, and dropping the oldest entry once fifteen are held.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sitefiles/resolve.h"
#include "sitefiles/site_env.h"
#include "support/test_support.h"

namespace hazeview {
namespace {

// "N1", "N2", ...: names of the site files the table is filled with.
std::string numbered_name(int i) {
  std::string name = "N";
  name += std::to_string(i);
  return name;
}

using testing::ScopedEnv;
using testing::ScopedTempDir;

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

mode_t current_umask() {
  // umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t m = umask(0);
  umask(m);
  return m;
}

class NamedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sitefiles_reset_for_test();
    env_.set("VXPATH", dir_.path());
  }
  void TearDown() override { sitefiles_reset_for_test(); }
  ScopedTempDir dir_;
  ScopedEnv env_;
};

TEST_F(NamedFileTest, CreatesTheFileAndKeepsItOpen) {
  const std::string path = dir_.file("COUNTER.DAT");
  ASSERT_FALSE(exists(path));
  int fd = open_named_file("COUNTER.DAT");
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  // A newly created file gets 0666 filtered by the umask; for example, umask 022 gives 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~current_umask());
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);

  // Asked again, the same descriptor comes back without a look at the file system.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // After the unlink, getting the same descriptor back shows the answer came from the table, not
  // from a new open.
  EXPECT_EQ(open_named_file("COUNTER.DAT"), fd);
  EXPECT_FALSE(exists(path));
}

TEST_F(NamedFileTest, ExistingFileIsOpenedNotTruncated) {
  ASSERT_TRUE(testing::write_file(dir_.file("KEEP.DAT"), "content"));
  int fd = open_named_file("KEEP.DAT");
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  // Seven bytes, the length of "content", come back, so opening an existing file did not truncate
  // it.
  EXPECT_EQ(read(fd, buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "content");
}

TEST_F(NamedFileTest, UnresolvedNameGivesMinusOne) {
  // The only search path entry does not exist, so there is no directory to resolve into. The reset
  // makes the new VXPATH take effect.
  env_.set("VXPATH", dir_.file("missing"));
  sitefiles_reset_for_test();
  EXPECT_EQ(open_named_file("NOWHERE.DAT"), -1);
  EXPECT_EQ(open_named_file(nullptr), -1);
}

TEST_F(NamedFileTest, OldestOfFifteenIsDroppedAndDeletedWhenEmpty) {
  std::vector<int> fds;
  for (int i = 1; i <= 15; ++i) {
    int fd = open_named_file(numbered_name(i).c_str());
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  // The write makes N2 non-empty, so dropping it later must leave the file on disk.
  ASSERT_EQ(write(fds[1], "data", 4), 4);  // N2 is not empty

  // The sixteenth name drops N1, the oldest entry, and deletes N1 because it is still empty.
  ASSERT_GE(open_named_file("N16"), 0);
  EXPECT_FALSE(exists(dir_.file("N1"))) << "empty oldest entry deleted";
  for (int i = 2; i <= 16; ++i) EXPECT_TRUE(exists(dir_.file(numbered_name(i)))) << i;

  ASSERT_GE(open_named_file("N17"), 0);
  EXPECT_TRUE(exists(dir_.file("N2"))) << "a dropped file with data stays";
  // N2 left the table: asking for it opens the file anew (and drops N3 to make room).
  int again = open_named_file("N2");
  ASSERT_GE(again, 0);
  char buf[8] = {};
  EXPECT_EQ(read(again, buf, sizeof buf), 4);
  EXPECT_FALSE(exists(dir_.file("N3")));
}

}  // namespace
}  // namespace hazeview
