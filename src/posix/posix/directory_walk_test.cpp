/*
 * Runs walk_directories and read_link against real directories, files and links in a temporary
 * directory. Most of it is two tables: rows that must reach a directory, compared by inode, and
 * rows that must fail, compared with a whole Error. A row sets up its own scene after the
 * directory is emptied, so rows do not lean on one another. Scenes with a second user need root,
 * and one test forks so that a child can give root up while the parent keeps it.
 */
#include "posix/directory_walk.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jorv_testing/files.hpp"

namespace posix {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in Error's own namespace
// and not in the unnamed one below. The failure prints as its position in the enum, from 0: `open`
// shows as 2.
void PrintTo(const Error& e, std::ostream* os) {
  *os << fmt::format("{{failure {}, err {}, path {}, owner {}, mode {:o}, in_link {}, at_end {}}}",
                     static_cast<int>(e.failure), e.err, e.path, e.owner, e.mode, e.in_link,
                     e.at_end);
}

namespace {

namespace fs = std::filesystem;
using jorv_testing::link_as;

// The rows that use it run as root, so this uid is neither root nor this user.
constexpr uid_t other_uid = 65534;
// The defaults accept any owner and mode of a directory, so under this policy a refusal for
// ownership can come from a link alone.
constexpr WalkPolicy plain{};
constexpr WalkPolicy creating_in_links{.create_inside_links = true};
// The strictest: this user's directory, through directories root or this user holds.
constexpr WalkPolicy private_dir{
    .create_mode = 0700,
    .on_the_way = {.owner = Owner::root_or_this_user, .others_write = OthersWrite::if_sticky},
    .last = {.owner = Owner::this_user, .others_write = OthersWrite::refused}};

// Whether `fd` is the directory at `path`.
bool is_open_at(const Fd& fd, const fs::path& path) {
  // An inode number is unique only within one file system, so the device has to match as well.
  struct stat by_fd{}, by_path{};
  return ::fstat(fd.get(), &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 &&
         by_fd.st_ino == by_path.st_ino && by_fd.st_dev == by_path.st_dev;
}

// Mode and owner go to `dir` itself; parents made on the way keep the defaults. The uid serves as
// the group id too. A failed ASSERT leaves this helper, not the test that called it.
void make_dir(const fs::path& dir, mode_t mode, uid_t owner = ::geteuid()) {
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0);  // past the umask
  ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
}

// One table row, its fields in the order the braces fill them; `policy` and `needs_root` may be
// left out. `prepare` runs after the directory is emptied and before the walk. The loop over Fails
// is the one that reads `needs_root`.
struct Case {
  std::string name;
  std::function<void()> prepare;
  fs::path dir;
  WalkPolicy policy = plain;
  bool needs_root = false;
};

// GoogleTest builds a new fixture for each test, so tests do not share `tmp_`. Rows within one
// test do, which is why the loops call clear().
class WalkDirectories : public ::testing::Test {
 protected:
  // `name` must be relative: an absolute one would replace the temporary path instead of extending
  // it.
  fs::path at(std::string_view name) const { return fs::path(tmp_.path()) / name; }
  // Empties the directory for the next case.
  void clear() {
    // remove_all takes a link itself and not what it leads to, so dangling and looping links go as
    // well.
    for (const auto& entry : fs::directory_iterator(tmp_.path())) fs::remove_all(entry.path());
  }

  jorv_testing::TempDir tmp_;
};

struct Reaches : Case {
  fs::path reached;  // the directory opened
};

TEST_F(WalkDirectories, ReachesTheDirectoryCreatingWhatIsMissing) {
  const auto nothing = [] {};
  // A chain of `n` links, l1 -> l2 -> ... -> real.
  const auto chain = [&](int n) {
    // `n` is copied because the returned function runs after chain() has returned.
    return [this, n] {
      fs::create_directory(at("real"));
      for (int i = 1; i <= n; ++i) {
        // A link may be made before its target exists. For n = 3: l1 -> l2, l2 -> l3, l3 -> real.
        fs::create_symlink(i == n ? "real" : fmt::format("l{}", i + 1), at(fmt::format("l{}", i)));
      }
    };
  };
  // The inner braces fill the Case base and the value after them is `reached`.
  const std::vector<Reaches> cases = {
      {{"missing ancestors", nothing, at("a/b/c")}, at("a/b/c")},
      {{"empty and \".\" components", nothing, at("a//./b/")}, at("a/b")},
      {{"\"..\" as the kernel takes it", nothing, at("a/b/../c")}, at("a/c")},
      {{"through a link, then created in its target",
        [&] { fs::create_directory(at("real")), fs::create_symlink("real", at("l")); }, at("l/new")},
       at("real/new")},
      {{"an absolute link target",
        [&] { fs::create_directory(at("real")), fs::create_symlink(at("real"), at("l")); }, at("l")},
       at("real")},
      {{"missing inside a link's target, when the policy creates there",
        [&] { fs::create_symlink("real/x", at("l")); }, at("l/y"), creating_in_links},
       at("real/x/y")},
      {{"a sticky ancestor open to all, as /tmp", [&] { make_dir(at("t"), 01777); }, at("t/a"),
        private_dir},
       at("t/a")},
      {{"as many links as the kernel follows", chain(max_links), at("l1/x")}, at("real/x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    c.prepare();
    auto opened = walk_directories(c.dir.string(), c.policy);
    // Stops at the first row that fails, since the next line needs a descriptor to look at.
    ASSERT_TRUE(opened) << ::testing::PrintToString(opened.error());
    EXPECT_TRUE(is_open_at(*opened, c.reached));
  }
}

TEST_F(WalkDirectories, CreatesWithThePolicysModeUnderTheUmask) {
  // The umask belongs to the whole process, so it is put back before the first ASSERT, which could
  // leave the test early. 027 turns 0777 into 0750 and takes nothing from 0700.
  const mode_t old = ::umask(027);
  auto open = walk_directories(at("open/a").string(), plain);
  auto closed = walk_directories(at("closed/a").string(), private_dir);
  ::umask(old);
  ASSERT_TRUE(open);
  ASSERT_TRUE(closed);
  EXPECT_EQ(fs::status(at("open")).permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(at("open/a")).permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(at("closed")).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(at("closed/a")).permissions(), fs::perms(0700));
}

TEST_F(WalkDirectories, StartsARelativePathAtTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  // The working directory is process-wide too and is restored before the assertions. The result is
  // a descriptor, so it stays good after the change back.
  fs::current_path(tmp_.path());
  auto opened = walk_directories("a/b", plain);
  fs::current_path(before);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(is_open_at(*opened, at("a/b")));
}

// `want` is compared field by field, so a row spells out whatever differs from Error's defaults,
// owner and mode included.
struct Fails : Case {
  Error want;
};

TEST_F(WalkDirectories, FailsWithTheStepAndItsComponent) {
  // The returned function holds a view of `name`, so the text must outlive it; the rows pass
  // literals.
  const auto file = [&](std::string_view name) {
    return [this, name] { std::ofstream(at(name)) << "x"; };
  };
  const auto link = [&](std::string_view target, std::string_view name) {
    return [this, target, name] { fs::create_symlink(target, at(name)); };
  };
  const auto path = [&](std::string_view name) { return at(name).string(); };
  // The owner expected in refusals of directories the test made itself; 0 when it runs as root.
  const uid_t me = ::geteuid();
  const std::vector<Fails> cases = {
      {{"a file at the end", file("f"), at("f")},
       {.failure = Failure::not_directory, .err = ENOTDIR, .path = path("f"), .at_end = true}},
      {{"a file on the way", file("f"), at("f/a")},
       {.failure = Failure::not_directory, .err = ENOTDIR, .path = path("f")}},
      {{"a dangling link at the end", link("nowhere", "l"), at("l")},
       {.failure = Failure::open, .err = ENOENT, .path = path("nowhere"), .in_link = true,
        .at_end = true}},
      {{"a dangling link on the way", link("nowhere", "l"), at("l/a")},
       {.failure = Failure::open, .err = ENOENT, .path = path("nowhere"), .in_link = true}},
      {{"a link to a file on the way",
        [&] { file("f")(), link("f", "l")(); }, at("l/a")},
       {.failure = Failure::not_directory, .err = ENOTDIR, .path = path("f"), .in_link = true}},
      {{"a link to itself", link("l", "l"), at("l/a")},
       {.failure = Failure::too_many_links, .err = ELOOP, .path = path("l"), .in_link = true}},
      {{"one link more than the kernel follows",
        [&] {
          fs::create_directory(at("real"));
          for (int i = 1; i <= max_links + 1; ++i) {
            // `link` keeps views of the formatted names, which are temporaries, so its function is
            // called within the same statement. With max_links at 40 this makes l1 to l41: forty
            // are followed and the error names l41.
            link(i == max_links + 1 ? "real" : fmt::format("l{}", i + 1), fmt::format("l{}", i))();
          }
        },
        at("l1")},
       {.failure = Failure::too_many_links, .err = ELOOP, .path = path(fmt::format("l{}", max_links + 1)),
        .in_link = true, .at_end = true}},
      {{"a link of another user",
        [&] { make_dir(at("victim"), 0755), link_as(at("victim"), at("l"), other_uid); },
        at("l/a"), plain, true},
       {.failure = Failure::untrusted_link, .err = EACCES, .path = path("l"), .owner = other_uid,
        .mode = 0777, .in_link = true}},
      // Named by the path as given; the next link is judged on its own.
      {{"a link of another user behind a trusted one",
        [&] {
          make_dir(at("victim"), 0755), make_dir(at("real"), 0755);
          link("real", "mine")();
          // Stored as real/theirs but reached as mine/theirs, so the expected path shows which of
          // the two names the error uses.
          link_as(at("victim"), at("real/theirs"), other_uid);
        },
        at("mine/theirs/a"), plain, true},
       {.failure = Failure::untrusted_link, .err = EACCES, .path = path("mine/theirs"),
        .owner = other_uid, .mode = 0777, .in_link = true}},
      {{"missing inside a link's target, when the policy does not create there",
        link("real/x", "l"), at("l/y")},
       {.failure = Failure::open, .err = ENOENT, .path = path("real"), .in_link = true}},
      {{"an ancestor open to all", [&] { make_dir(at("w"), 0777); }, at("w/a"), private_dir},
       {.failure = Failure::open_to_others, .err = EACCES, .path = path("w"), .owner = me,
        .mode = 0777}},
      {{"the last directory sticky and open to all", [&] { make_dir(at("s"), 01777); }, at("s"),
        private_dir},
       {.failure = Failure::open_to_others, .err = EACCES, .path = path("s"), .owner = me,
        .mode = 01777, .at_end = true}},
      {{"an ancestor of another user", [&] { make_dir(at("o"), 0755, other_uid); }, at("o/a"),
        private_dir, true},
       {.failure = Failure::wrong_owner, .err = EACCES, .path = path("o"), .owner = other_uid,
        .mode = 0755}},
      {{"the last directory, reached through a link, sticky and open to all",
        [&] { make_dir(at("real"), 01777), link("real", "l")(); }, at("l"), private_dir},
       {.failure = Failure::open_to_others, .err = EACCES, .path = path("real"), .owner = me,
        .mode = 01777, .in_link = true, .at_end = true}},
  };
  for (const auto& c : cases) {
    // Giving a file to another user takes root; without it these rows are passed over and the rest
    // still run.
    if (c.needs_root && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    clear();
    c.prepare();
    auto opened = walk_directories(c.dir.string(), c.policy);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.want);
    // Tells something in the rows that have a `victim`: a refusal that came after the directory
    // was already made would show here.
    EXPECT_FALSE(fs::exists(at("victim/a"))) << "made through another user's link";
  }
}

// The rule is "root or this user", not "root": run as a user of its own, the walk follows that
// user's links, refuses a third user's, and tells root's directories on the way from its own.
TEST_F(WalkDirectories, TrustsThisUserAsItTrustsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  // The kernel works with bare numbers, so no account has to exist for either.
  constexpr uid_t user = 4001, third = 4002;
  make_dir(at("home/real"), 0700, user);
  // make_dir gave `real` to the user, but `home`, made on the way to it, still belongs to root.
  ASSERT_EQ(::chown(at("home").c_str(), user, user), 0);
  link_as("real", at("home/own"), user);
  link_as("real", at("home/third"), third);
  make_dir(at("roots"), 0755, 0);
  // The child needs search permission here once it is no longer root. 0755 gives that without the
  // write access that private_dir refuses on the way.
  fs::permissions(tmp_.path(), fs::perms(0755));

  const pid_t child = ::fork();
  // The child reports by exit status, because an assertion failing in its copy of memory would not
  // reach the parent. _exit also skips the cleanup that the parent will do.
  if (child == 0) {
    // Groups go first: after setresuid the process has lost the right to change them. Setting the
    // real, effective and saved ids together leaves no way back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
        ::setresuid(user, user, user) != 0) {
      ::_exit(3);
    }
    auto own = walk_directories(at("home/own/x").string(), private_dir);
    if (!own || !is_open_at(*own, at("home/real/x"))) ::_exit(4);
    // `plain` accepts any directory, so this refusal can come only from the link's owner.
    auto by_third = walk_directories(at("home/third/x").string(), plain);
    if (by_third || by_third.error().failure != Failure::untrusted_link ||
        by_third.error().owner != third) {
      ::_exit(5);
    }
    // Root's directory would pass on the way, but here it is the last component, which must be
    // this user's own.
    auto roots = walk_directories(at("roots").string(), private_dir);
    if (roots || roots.error().failure != Failure::wrong_owner) ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something only when the child exited, not when a signal ended it.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "3: cannot switch, 4: own link refused, 5: third's followed, 6: root's taken as own";
}

// No file system makes a target as long as the walk's buffer; a short buffer shows the bound.
TEST_F(WalkDirectories, ReadsALinkWithinItsBound) {
  fs::create_symlink("abcdef", at("l"));
  // O_PATH together with O_NOFOLLOW opens the link itself; O_NOFOLLOW without O_PATH would fail
  // with ELOOP.
  const Fd link(::open(at("l").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(link.valid());
  // The target has 6 bytes, so a buffer of 7 keeps one spare and shows that the target is whole. A
  // buffer of 6 is filled exactly, which looks the same as a cut.
  auto fits = read_link(link.get(), 7);
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, "abcdef");
  auto cut = read_link(link.get(), 6);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), (Error{.failure = Failure::read_link, .err = ENAMETOOLONG}));

  const Fd dir(::open(tmp_.path().c_str(), O_PATH | O_CLOEXEC));
  // With an empty path Linux answers ENOENT for a descriptor that is not a link.
  auto not_link = read_link(dir.get(), 7);
  ASSERT_FALSE(not_link);
  EXPECT_EQ(not_link.error(), (Error{.failure = Failure::read_link, .err = ENOENT}));

  // By path, from a directory, under the same bound.
  auto by_path = read_link(dir.get(), "l", 7);
  ASSERT_TRUE(by_path);
  EXPECT_EQ(*by_path, "abcdef");
  // The path is absolute, so the directory argument has no effect.
  auto by_path_cut = read_link(AT_FDCWD, at("l").c_str(), 6);
  ASSERT_FALSE(by_path_cut);
  EXPECT_EQ(by_path_cut.error(), (Error{.failure = Failure::read_link, .err = ENAMETOOLONG}));
  auto missing = read_link(dir.get(), "missing", 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (Error{.failure = Failure::read_link, .err = ENOENT}));
}

}  // namespace
}  // namespace posix
