/*
 * Runs `open_directories` against real directory trees under a temporary directory and checks
 * three things: which directory the returned descriptor refers to, the exact error text, and that
 * nothing appeared behind a refused link. The ownership tests hand links to other uids with
 * `link_as`, which takes root, so they skip themselves without it. One of them forks a child that
 * gives up root, to try the walk as an ordinary user.
 */
#include "jorv_biz/directory_walk.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "jorv_testing/files.hpp"

namespace jorv_biz {
namespace {

namespace fs = std::filesystem;
using jorv_testing::TempDir;

// The refusal messages expected below spell this number out, so the two change together.
constexpr uid_t other_uid = 65534;
const std::string refused_tail = ", neither root nor this user: Permission denied (os error 13)";

// Whether `fd` is the directory at `path`.
bool is_open_at(const DirFd& fd, const fs::path& path) {
  // Device and inode together identify a directory, whatever path led to it. `stat` follows links,
  // so `path` may itself lead through one.
  struct stat by_fd{}, by_path{};
  return ::fstat(fd.get(), &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 &&
         by_fd.st_ino == by_path.st_ino && by_fd.st_dev == by_path.st_dev;
}

void link_as(const fs::path& target, const fs::path& link, uid_t owner) {
  fs::create_symlink(target, link);
  // `lchown` changes the link itself; `chown` would give away its target. A failed assertion here
  // returns from this helper only, and the calling test goes on.
  ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << "needs root";
}

// A shared directory (world-writable, sticky) that another user filled, with the victim's
// directory elsewhere.
class DirectoryWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(shared());
    // Set explicitly because the mode at creation is cut down by the umask.
    fs::permissions(shared(), fs::perms(01777));
    fs::create_directories(victim());
    std::ofstream(victim() / "rpc.sock") << "the victim's socket";
  }
  fs::path shared() const { return fs::path(tmp_.path()) / "shared"; }
  fs::path victim() const { return fs::path(tmp_.path()) / "victim"; }

  TempDir tmp_;
};

TEST_F(DirectoryWalk, CreatesTheDirectoryAndItsAncestors) {
  const fs::path dir = shared() / "a" / "b" / "jorv_biz";
  auto opened = open_directories(dir.string());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(is_open_at(*opened, dir));

  // A second call finds everything in place, and the trailing slash adds no component.
  auto again = open_directories(dir.string() + "/");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(is_open_at(*again, dir));
}

TEST_F(DirectoryWalk, RefusesALinkOfAnotherUserAndLeavesItsTargetAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another uid";
  link_as(victim(), shared() / "jorv_biz", other_uid);
  link_as(victim(), shared() / "made", other_uid);
  struct Case {
    std::string name;
    fs::path dir;
    std::string err;
  };
  const Case cases[] = {
      {"the directory itself", shared() / "jorv_biz",
       "symbolic link " + (shared() / "jorv_biz").string() + " is owned by uid 65534" +
           refused_tail},
      {"an ancestor", shared() / "made" / "by" / "attacker" / "jorv_biz",
       "symbolic link " + (shared() / "made").string() + " is owned by uid 65534" +
           refused_tail},
  };
  // In the second case the components after "made" are missing, so a walk that followed the link
  // would create them in the victim's directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_directories(c.dir.string());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), Error::plain(c.err));
  }
  EXPECT_EQ(jorv_testing::read_file(victim() / "rpc.sock"), "the victim's socket");
  // "by" is the first directory that would have been created through "made".
  EXPECT_FALSE(fs::exists(victim() / "by"));
}

// Through a trusted link the walk goes on, and the next link is judged on its own; it is
// named by the path as given.
TEST_F(DirectoryWalk, JudgesEveryLinkOnTheWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another uid";
  fs::create_directories(shared() / "real");
  // The relative target is resolved from the directory holding the link, so it means
  // `shared()/real`.
  link_as("real", shared() / "mine", 0);
  link_as(victim(), shared() / "real" / "theirs", other_uid);

  // No directory is created while a link's target is being resolved, but the walk then resumes
  // with creation still on, so "jorv_biz" is made inside "real".
  auto through_mine = open_directories((shared() / "mine" / "jorv_biz").string());
  ASSERT_TRUE(through_mine) << through_mine.error().message();
  EXPECT_TRUE(is_open_at(*through_mine, shared() / "real" / "jorv_biz"));

  auto through_theirs = open_directories((shared() / "mine" / "theirs" / "jorv_biz").string());
  ASSERT_FALSE(through_theirs);
  // The path named is "mine/theirs" as the caller wrote it, not "real/theirs" where the link
  // stands.
  EXPECT_EQ(through_theirs.error().message(),
            "symbolic link " + (shared() / "mine" / "theirs").string() + " is owned by uid 65534" +
                refused_tail);
  EXPECT_FALSE(fs::exists(victim() / "jorv_biz"));
}

// The rule is "root or this user", not "root": run as a user of its own, the walk follows that
// user's links and refuses a third user's.
TEST_F(DirectoryWalk, FollowsTheLinksOfThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  constexpr uid_t user = 4001, third = 4002;
  const fs::path home = fs::path(tmp_.path()) / "home";
  fs::create_directories(home / "real");
  ASSERT_EQ(::chown(home.c_str(), user, user), 0);
  ASSERT_EQ(::chown((home / "real").c_str(), user, user), 0);
  link_as("real", home / "own", user);
  link_as("real", home / "third", third);
  // Once it is no longer root, the child needs search permission on this directory to reach
  // `home`.
  fs::permissions(tmp_.path(), fs::perms(0755));

  // Giving up all three uids cannot be undone, so it happens in a child and the test process stays
  // root. The child reports through its exit code, as a failed expectation recorded there would
  // not reach the parent, and leaves by `_exit` so that it never runs the rest of the tests.
  const pid_t child = ::fork();
  if (child == 0) {
    // The uid goes last: without root the process could no longer change its groups or gid.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
        ::setresuid(user, user, user) != 0) {
      ::_exit(3);
    }
    auto own = open_directories((home / "own" / "jorv_biz").string());
    if (!own || !is_open_at(*own, home / "real" / "jorv_biz")) ::_exit(4);
    auto by_third = open_directories((home / "third" / "x").string());
    if (by_third || by_third.error().message() != "symbolic link " + (home / "third").string() +
                                                      " is owned by uid 4002" + refused_tail) {
      ::_exit(5);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: cannot switch, 4: own link refused, 5: third's followed";
}

// The same errors as creating the directories one by one reports.
TEST_F(DirectoryWalk, FailsWithTheSystemErrorOfTheStep) {
  const fs::path base = fs::path(tmp_.path()) / "base";
  struct Case {
    std::string name;
    // Run inside the loop, after `base` has been cleared, because the cases all build on the same
    // path.
    std::function<void()> prepare;
    fs::path dir;
    std::string err;
  };
  // A non-directory at the end reads as "exists", but on the way as "not a directory". A dangling
  // link reads as "exists" in both places. The link to itself is followed until the walk's count
  // passes 40, which gives the "too many levels" error.
  const std::vector<Case> cases = {
      {"file at the end", [&] { std::ofstream(base) << "x"; }, base,
       "File exists (os error 17)"},
      {"file on the way", [&] { std::ofstream(base) << "x"; }, base / "jorv_biz",
       "Not a directory (os error 20)"},
      {"dangling link at the end", [&] { fs::create_symlink("nowhere", base); }, base,
       "File exists (os error 17)"},
      {"dangling link on the way", [&] { fs::create_symlink("nowhere", base); },
       base / "jorv_biz", "File exists (os error 17)"},
      {"link to a file on the way",
       [&] {
         std::ofstream(base.string() + ".file") << "x";
         fs::create_symlink(base.string() + ".file", base);
       },
       base / "jorv_biz", "Not a directory (os error 20)"},
      {"link to itself on the way", [&] { fs::create_symlink("base", base); }, base / "jorv_biz",
       "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `remove_all` deletes a link and not what it points to, so the target file needs a removal of
    // its own.
    fs::remove_all(base);
    fs::remove(base.string() + ".file");
    c.prepare();
    auto opened = open_directories(c.dir.string());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), Error::plain(c.err));
  }
}

}  // namespace
}  // namespace jorv_biz
