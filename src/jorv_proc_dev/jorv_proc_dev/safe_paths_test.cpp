/*
 * Runs the directory maker and the log file opener against real files, links, FIFOs and owners in
 * a temporary directory. Both tests walk a table: a step lays out one situation, the function is
 * called, and either its exact message or the mode of what it made is compared. The cases of one
 * test share a directory, so each has to use names of its own or have the earlier ones removed
 * first. After the loops the tests look at what a refusal must have left untouched.
 */
#include "jorv_proc_dev/safe_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jorv_testing/files.hpp"

namespace jorv_proc_dev {
namespace {

using jorv_testing::read_file;
namespace fs = std::filesystem;

class SafePathsTest : public ::testing::Test {
 protected:
  std::string at(std::string_view name) const { return dir_.file(name); }
  // An assertion that fails in here only leaves this helper; the calling test goes on.
  void make_dir(std::string_view name, mode_t mode) {
    ASSERT_EQ(::mkdir(at(name).c_str(), 0700), 0);
    ASSERT_EQ(::chmod(at(name).c_str(), mode), 0);  // past the umask
  }
  // Built with the same function as the messages under test, so the expected text fits whatever
  // account runs the tests.
  static std::string me() { return describe_user(::geteuid()); }

  jorv_testing::TempDir dir_;
};

TEST_F(SafePathsTest, DirectoriesOfThisUserOnly) {
  struct Case {
    std::string_view name;
    std::function<void()> prepare;
    std::string dir;
    std::string want_error;  // empty: accepted
    // Giving a file to another uid takes root; such cases are passed over for other users.
    bool needs_root = false;
  };
  // The strings are computed while the array is built, the lambdas run only in the loop below.
  // Mode 01777 appears twice on purpose: it is accepted for `t`, an ancestor, and refused for `s`,
  // the directory itself.
  const Case cases[] = {
      {"a sticky ancestor open to all, as /tmp", [&] { make_dir("t", 01777); }, at("t/a/b"), ""},
      {"an own link", [&] { make_dir("real", 0700), fs::create_directory_symlink("real", at("l")); },
       at("l/a"), ""},
      {"an own link to nowhere yet, made there",
       [&] { fs::create_directory_symlink("real", at("new")); }, at("new/a"), ""},
      {"a link to itself", [&] { fs::create_directory_symlink("loop", at("loop")); }, at("loop/a"),
       fmt::format("cannot open directory {}: Too many levels of symbolic links (os error 40)", at("loop/a"))},
      {"an ancestor open to all", [&] { make_dir("w", 0777); }, at("w/a"),
       fmt::format("{} (owner {}) is writable by its group or others (mode 0777): {}", at("w"), me(),
                   choose_another_place)},
      {"the directory itself open to its group", [&] { make_dir("g", 0770); }, at("g"),
       fmt::format("{} (owner {}) is writable by its group or others (mode 0770): {}", at("g"), me(),
                   choose_another_place)},
      {"the directory itself sticky and open to all", [&] { make_dir("s", 01777); }, at("s"),
       fmt::format("{} (owner {}) is writable by its group or others (mode 1777): {}", at("s"), me(),
                   choose_another_place)},
      {"a file on the way", [&] { std::ofstream(at("f")) << "x"; }, at("f/a"), at("f") + " is not a directory"},
      {"another user's directory", [&] { make_dir("o", 0700), ::chown(at("o").c_str(), 65534, 65534); },
       at("o/a"),
       fmt::format("{} belongs to user nobody (uid 65534), not to {}: {}", at("o"), me(), choose_another_place),
       true},
      {"another user's link",
       [&] { make_dir("real", 0700), fs::create_directory_symlink("real", at("ol")),
             ::lchown(at("ol").c_str(), 65534, 65534); },
       at("ol/a"),
       fmt::format("{} is a symbolic link of user nobody (uid 65534); not following it: {}", at("ol"),
                   choose_another_place),
       true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    // Three cases use `real`: two create it, which would fail if it were still there, and one
    // needs it absent so that its link dangles.
    fs::remove_all(at("real"));
    c.prepare();
    auto made = make_private_dirs(c.dir);
    if (c.want_error.empty()) {
      ASSERT_TRUE(made) << made.error().message;
      struct stat st{};
      ASSERT_EQ(::stat(c.dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // The wide mask also catches sticky, setuid and setgid bits: `t/a/b` must come out as
      // exactly 0700 although `t` is 01777.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message, c.want_error);
    }
  }
  // Nothing made beyond a refused directory, nor through the other user's link.
  EXPECT_FALSE(fs::exists(at("w/a")));
  // Tells something in a run as root, where the last case leaves `real` behind as the target of
  // the refused link.
  EXPECT_FALSE(fs::exists(at("real/a")));
}

TEST_F(SafePathsTest, LogsAreRegularFilesReachedWithoutLinks) {
  const std::string victim = at("victim");
  std::ofstream(victim) << "victim\n";
  const std::string log = at("a.log");
  const auto not_regular = fmt::format("log file {} is not a regular file; not writing to it", log);
  const auto link = fmt::format("log file {} is a symbolic link; not following it", log);
  const auto hard_link = fmt::format("log file {} is a hard link (2 names); not writing to it", log);
  // Lives outside the loop because the FIFO needs its reader while the log is opened. Without one
  // the open itself fails with ENXIO; with one it succeeds, and only the check of the file type
  // refuses it.
  posix::Fd reader;
  struct Case {
    std::string_view name;
    std::function<bool()> plant;  // false: cannot be planted here
    std::string want_error;
  };
  const Case cases[] = {
      {"a link to another file", [&] { return ::symlink(victim.c_str(), log.c_str()) == 0; }, link},
      {"a dangling link", [&] { return ::symlink(at("made").c_str(), log.c_str()) == 0; }, link},
      {"a hard link to another file", [&] { return ::link(victim.c_str(), log.c_str()) == 0; }, hard_link},
      {"a FIFO nobody reads", [&] { return ::mkfifo(log.c_str(), 0600) == 0; }, not_regular},
      {"a FIFO with a reader",
       [&] { return ::mkfifo(log.c_str(), 0600) == 0 && (reader = posix::Fd(::open(log.c_str(), O_RDONLY | O_NONBLOCK))).valid(); },
       not_regular},
      {"a device", [&] { return ::mknod(log.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; }, not_regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link or the extra name itself, never what it leads to, so `victim` lasts through
    // all cases.
    fs::remove(log);
    if (!c.plant()) continue;  // mknod needs root
    auto opened = open_log_file(log);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, c.want_error);
  }
  reader.close();
  // The hard link case did open this file before refusing it, so this shows that opening neither
  // truncates nor writes.
  EXPECT_EQ(read_file(victim), "victim\n");
  // Creating through the dangling link would have made this file.
  EXPECT_FALSE(fs::exists(at("made")));

  fs::remove(log);
  auto fresh = open_log_file(log);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(::fcntl(fresh->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Masking both flags and expecting one checks two things: appending is on, and the O_NONBLOCK
  // used for opening is off again.
  EXPECT_EQ(::fcntl(fresh->get(), F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND);  // blocking for the actions
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace jorv_proc_dev
