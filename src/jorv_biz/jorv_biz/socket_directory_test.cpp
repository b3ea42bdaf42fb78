/*
 * Runs open_directories against real directories, files and links under a temporary directory and
 * compares whole error texts, so a change of wording fails here too. The fixture sets up a shared
 * directory and a victim directory before each test. One test plants a link owned by another uid
 * and checks that the refusal left the victim's directory as it was. The other puts one obstacle
 * after another at the same path and checks which system error comes back.
 */
#include "jorv_biz/socket_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "jorv_testing/files.hpp"

namespace jorv_biz {
namespace {

namespace fs = std::filesystem;
using jorv_testing::link_as;
using jorv_testing::TempDir;

// The expected message in NamesTheRefusedLink spells this number out as text, so both have to
// change together.
constexpr uid_t other_uid = 65534;
const std::string refused_tail = ", neither root nor this user: Permission denied (os error 13)";

// A shared directory (world-writable, sticky) that another user filled, with the victim's
// directory elsewhere.
class SocketDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(shared());
    // Set in a separate step because the mode that create_directories gives is cut down by the
    // umask, while this sets it exactly.
    fs::permissions(shared(), fs::perms(01777));
    fs::create_directories(victim());
    std::ofstream(victim() / "rpc.sock") << "the victim's socket";
  }
  fs::path shared() const { return fs::path(tmp_.path()) / "shared"; }
  fs::path victim() const { return fs::path(tmp_.path()) / "victim"; }

  TempDir tmp_;
};

// The program's test refuses a link at the directory itself; here the link is an ancestor.
TEST_F(SocketDirectory, NamesTheRefusedLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another uid";
  link_as(victim(), shared() / "made", other_uid);
  auto opened = open_directories((shared() / "made" / "by" / "attacker" / "jorv_biz").string());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Error::plain("symbolic link " + (shared() / "made").string() +
                                         " is owned by uid 65534" + refused_tail));
  EXPECT_EQ(jorv_testing::read_file(victim() / "rpc.sock"), "the victim's socket");
  // "by" is the first name after the link, so it would appear here if the walk had followed the
  // link and created what was missing.
  EXPECT_FALSE(fs::exists(victim() / "by"));
}

// The same errors as creating the directories one by one reports.
TEST_F(SocketDirectory, FailsWithTheSystemErrorOfTheStep) {
  const fs::path base = fs::path(tmp_.path()) / "base";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    fs::path dir;
    std::string err;
  };
  // Position decides the text: a plain file at `base` is error 17 when `base` itself is opened,
  // but error 20 when `base / "jorv_biz"` is. Relative link targets resolve from the link's own
  // directory, so "base" points to itself and "nowhere" to a sibling that no case creates.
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
      {"link to itself at the end", [&] { fs::create_symlink("base", base); }, base,
       "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so each starts by clearing it. remove_all deletes a link itself
    // and not its target, which is why the ".file" target needs its own removal.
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
