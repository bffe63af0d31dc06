/*
 * These tests cover check_access, which returns 0 or leaves an errno for a path, a set of wanted
 * access flags and a file type. make_target turns each table row into a file or directory with the
 * row's owner, group and mode. outcome then runs the check on it. Superuser rows run in the test
 * process. Ordinary-user rows run in a forked child that switches to fixed ids and writes each int
 * result back through a pipe in table order. Each check is preceded by sitefiles_reset_for_test,
 * because the caller's ids are captured once and kept.
 */
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sitefiles/resolve.h"
#include "support/test_support.h"

namespace hazeview {
namespace {

using testing::ScopedTempDir;
using testing::write_file;

// One table row. directory chooses mkdir over a one-byte file, and wanted is a sum of kAccess
// flags. type is the FileType the check must find, and expected is 0 or the errno of a refusal.
struct AccessCase {
  const char* label;
  bool directory;
  mode_t mode;
  uid_t owner;
  gid_t group;
  int wanted;
  FileType type;
  int expected;  // 0, or the errno of a refusal
};

// Creates the case's file under dir; returns its path.
std::string make_target(const std::string& dir, int index, const AccessCase& c) {
  // Names run t0, t1, ... from the caller's running index, so every row gets its own entry in the
  // shared directory.
  std::string path = dir + "/t" + std::to_string(index);
  if (c.directory) {
    // The creation mode is provisional: chmod below sets the row's mode exactly, so the umask
    // never shapes the tested bits.
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
  } else {
    EXPECT_TRUE(write_file(path, "x"));
  }
  // chown to arbitrary ids needs the superuser, which is why every test that calls make_target
  // skips unless geteuid is 0.
  EXPECT_EQ(chown(path.c_str(), c.owner, c.group), 0);
  EXPECT_EQ(chmod(path.c_str(), c.mode), 0);
  return path;
}

// Outcome of one check: 0 or the errno it left.
int outcome(const char* path, int wanted, FileType type) {
  // errno is cleared so that the errno read after a nonzero result can only have been set by this
  // check.
  errno = 0;
  return check_access(path, wanted, type) == 0 ? 0 : errno;
}

// As the superuser, read and write pass with no mode bits at all, but search needs at least one x
// bit among owner, group and other. A type mismatch is refused with EACCES even when nothing is
// wanted.
TEST(CheckAccess, SuperuserRules) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the superuser";
  // Reset here so the first check below captures root's ids rather than ids kept from an earlier
  // test.
  sitefiles_reset_for_test();
  ScopedTempDir dir;
  const AccessCase cases[] = {
      {"read without bits", false, 0000, 0, 0, kAccessRead, FileType::kRegular, 0},
      {"write without bits", false, 0000, 0, 0, kAccessWrite, FileType::kRegular, 0},
      {"search without x bits", false, 0666, 0, 0, kAccessSearch, FileType::kAny, EACCES},
      {"search with other x", false, 0001, 0, 0, kAccessSearch, FileType::kAny, 0},
      {"search with group x", false, 0010, 0, 0, kAccessSearch, FileType::kAny, 0},
      {"directory 0600 write+search", true, 0600, 0, 0, kAccessWrite + kAccessSearch,
       FileType::kDirectory, EACCES},
      {"directory 0700 write+search", true, 0700, 0, 0, kAccessWrite + kAccessSearch,
       FileType::kDirectory, 0},
      {"directory wanted, file found", false, 0777, 0, 0, 0, FileType::kDirectory, EACCES},
      {"regular wanted, directory found", true, 0777, 0, 0, 0, FileType::kRegular, EACCES},
      {"no permission wanted", false, 0000, 0, 0, 0, FileType::kAny, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = make_target(dir.path(), i++, c);
    EXPECT_EQ(outcome(path.c_str(), c.wanted, c.type), c.expected) << c.label;
  }
  // A path that does not exist is refused with ENOENT, and no other errno.
  EXPECT_EQ(outcome(dir.file("missing").c_str(), kAccessRead, FileType::kAny), ENOENT);
}

// kSymlink is judged on the link itself, while kRegular follows the link to its target. A plain
// file asked for as kSymlink is therefore refused with EACCES.
TEST(CheckAccess, SymbolicLinkTypeLooksAtTheLinkItself) {
  sitefiles_reset_for_test();
  ScopedTempDir dir;
  ASSERT_TRUE(write_file(dir.file("target"), "x"));
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(outcome(dir.file("link").c_str(), 0, FileType::kSymlink), 0);
  EXPECT_EQ(outcome(dir.file("link").c_str(), 0, FileType::kRegular), 0);  // followed
  EXPECT_EQ(outcome(dir.file("target").c_str(), 0, FileType::kSymlink), EACCES);
}

// The owner, group and other bits apply to an ordinary user: run the checks in a child
// that has switched to such a user, and hand the outcomes back through a pipe.
TEST(CheckAccess, OrdinaryUserRules) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the superuser to switch users";
  // These are five distinct ids. The child runs as kUser with effective group kGroup and only
  // kSupplementary as its extra group. kOther and kOtherGroup own files the child has no claim on.
  constexpr uid_t kUser = 4244;
  constexpr gid_t kGroup = 4243;
  constexpr gid_t kSupplementary = 4242;
  constexpr uid_t kOther = 4000;
  constexpr gid_t kOtherGroup = 4001;
  // Only the first matching class counts. With 0407 the owner is refused write although other has
  // rwx. 0004 refuses a group member that other would let read. Every wanted flag must be granted,
  // so read plus write on 0400 fails.
  const AccessCase cases[] = {
      {"owner read bit", false, 0400, kUser, kOtherGroup, kAccessRead, FileType::kAny, 0},
      {"owner bit rules over other", false, 0407, kUser, kOtherGroup, kAccessWrite,
       FileType::kAny, EACCES},
      {"owner search bit", false, 0100, kUser, kOtherGroup, kAccessSearch, FileType::kAny, 0},
      {"effective group write", false, 0020, kOther, kGroup, kAccessWrite, FileType::kAny, 0},
      {"supplementary group read", false, 0040, kOther, kSupplementary, kAccessRead,
       FileType::kAny, 0},
      {"group bit rules over other", false, 0004, kOther, kSupplementary, kAccessRead,
       FileType::kAny, EACCES},
      {"other read", false, 0004, kOther, kOtherGroup, kAccessRead, FileType::kAny, 0},
      {"other without bit", false, 0040, kOther, kOtherGroup, kAccessRead, FileType::kAny,
       EACCES},
      {"read and write, write missing", false, 0400, kUser, kOtherGroup,
       kAccessRead + kAccessWrite, FileType::kAny, EACCES},
      {"directory write and search", true, 0300, kUser, kOtherGroup,
       kAccessWrite + kAccessSearch, FileType::kDirectory, 0},
  };
  ScopedTempDir dir;
  // The directory is opened to 0755 so the child, no longer root, can search it and reach the
  // targets.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Targets are made while still root, since chown to other ids is impossible once the child has
    // switched.
    paths.push_back(make_target(dir.path(), static_cast<int>(i), cases[i]));
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    gid_t groups[] = {kSupplementary};
    // setgroups and setgid must come before setuid, because after setuid drops root neither call
    // is allowed. Exit codes 2 and 3 mark setup and pipe failures for the parent's status check.
    if (setgroups(1, groups) != 0 || setgid(kGroup) != 0 || setuid(kUser) != 0) _exit(2);
    // Reset after switching, so the first check captures the ordinary user's ids.
    sitefiles_reset_for_test();
    for (size_t i = 0; i < std::size(cases); ++i) {
      int r = outcome(paths[i].c_str(), cases[i].wanted, cases[i].type);
      if (write(fds[1], &r, sizeof r) != sizeof r) _exit(3);
    }
    _exit(0);
  }
  // Closing the parent's write end means a child that dies early gives end-of-file, which fails
  // the read assertion instead of blocking.
  close(fds[1]);
  for (const auto& c : cases) {
    int r = -1;
    ASSERT_EQ(read(fds[0], &r, sizeof r), static_cast<ssize_t>(sizeof r)) << c.label;
    EXPECT_EQ(r, c.expected) << c.label;
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The ids are taken at the first check and kept: a later change of user has no effect.
TEST(CheckAccess, IdentityIsTakenOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the superuser to switch users";
  ScopedTempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(write_file(dir.file("f"), "x"));
  // The file is owned by root with mode 0600, so a read check passes only while the caller is
  // still judged as root.
  ASSERT_EQ(chmod(dir.file("f").c_str(), 0600), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sitefiles_reset_for_test();
    // This first check, made as root, is the one that fixes the identity.
    if (check_access(dir.file("f").c_str(), kAccessRead, FileType::kAny) != 0) _exit(2);
    // setgid comes first because it would fail once setuid had dropped root.
    if (setgid(4243) != 0 || setuid(4244) != 0) _exit(3);
    // Still judged as the superuser (stat itself works: the directory is searchable).
    _exit(check_access(dir.file("f").c_str(), kAccessRead, FileType::kAny) == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace hazeview
