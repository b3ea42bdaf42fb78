#include "jorv_proc_dev/rotating_log.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jorv_testing/files.hpp"

namespace jorv_proc_dev {
namespace {

namespace fs = std::filesystem;
using jorv_testing::read_file;

// Numbered lines of `width` bytes each, from `first`.
std::string lines(int first, int count, std::size_t width = 50) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    std::string line = fmt::format("line {:05}", i);
    line.resize(width - 1, '.');
    out += line + '\n';
  }
  return out;
}

class RotatingLogTest : public ::testing::Test {
 protected:
  // The files from the oldest backup to the current one, joined.
  std::string all_files(unsigned backups) const {
    std::string out;
    for (unsigned k = backups; k > 0; --k) out += read_file(fmt::format("{}.{}", path_, k));
    return out + read_file(path_);
  }
  void expect_each_at_most(std::uint64_t limit, unsigned backups) const {
    for (unsigned k = 0; k <= backups; ++k) {
      const std::string file = k == 0 ? path_ : fmt::format("{}.{}", path_, k);
      if (fs::exists(file)) {
        EXPECT_LE(fs::file_size(file), limit) << file;
      }
    }
  }

  jorv_testing::TempDir dir_;
  std::string path_ = dir_.file("web.log");
};

TEST_F(RotatingLogTest, RotatesAtTheLimitKeepingEveryLineWhole) {
  auto log = RotatingLog::open(path_, {.max_bytes = 1000, .backups = 3});
  ASSERT_TRUE(log) << log.error().message;
  std::string written;
  for (int chunk = 0; chunk < 7; ++chunk) {  // 3500 bytes in pieces that straddle the limit
    const std::string piece = lines(chunk * 10, 10);
    EXPECT_FALSE(log->append(piece));
    written += piece;
  }
  EXPECT_EQ(all_files(3), written);
  expect_each_at_most(1000, 3);
  for (unsigned k = 1; k <= 3; ++k) EXPECT_TRUE(read_file(fmt::format("{}.{}", path_, k)).ends_with('\n'));

  // Another file's worth: only the oldest goes, and no fifth backup appears.
  const std::string more = lines(70, 20);
  EXPECT_FALSE(log->append(more));
  written += more;
  const std::string kept = all_files(3);
  EXPECT_EQ(kept, written.substr(written.size() - kept.size()));
  EXPECT_GE(kept.size(), 3000u);
  expect_each_at_most(1000, 3);
  EXPECT_FALSE(fs::exists(path_ + ".4"));
}

TEST_F(RotatingLogTest, CutsOnlyWhatIsLongerThanAFile) {
  auto log = RotatingLog::open(path_, {.max_bytes = 1000, .backups = 5});
  ASSERT_TRUE(log);
  const std::string long_line(2500, 'x');
  EXPECT_FALSE(log->append(long_line));
  EXPECT_EQ(fs::file_size(path_ + ".2"), 1000u);
  EXPECT_EQ(fs::file_size(path_ + ".1"), 1000u);
  EXPECT_EQ(fs::file_size(path_), 500u);
  EXPECT_EQ(all_files(2), long_line);
}

TEST_F(RotatingLogTest, ContinuesTheFileItFinds) {
  const std::string old = lines(0, 18);  // 900 bytes
  std::ofstream(path_) << old;
  auto log = RotatingLog::open(path_, {.max_bytes = 1000, .backups = 2});
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->append(lines(18, 1)));  // fits: 950
  EXPECT_FALSE(log->append(lines(19, 3)));  // one more line fills it; the rest begin a new one
  EXPECT_EQ(read_file(path_ + ".1"), lines(0, 20));
  EXPECT_EQ(read_file(path_), lines(20, 2));
}

TEST_F(RotatingLogTest, RefusesAHardLink) {
  std::ofstream(dir_.file("other")) << "other\n";
  ASSERT_EQ(::link(dir_.file("other").c_str(), path_.c_str()), 0);
  auto log = RotatingLog::open(path_, {});
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message, "log file " + path_ + " is a hard link (2 names); not writing to it");
}

// On a file system that is full, each episode is told once when it begins and once when it
// ends, and the line the failure cut is ended before the first one written after it, so that
// the two are not glued. Needs a mount namespace of its own (root, or a user namespace).
TEST_F(RotatingLogTest, AFullDiskIsToldOncePerEpisode) {
  const std::string disk = dir_.file("disk");
  fs::create_directory(disk);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  const std::string path = disk + "/web.log";
  auto log = RotatingLog::open(path, {});
  ASSERT_TRUE(log) << log.error().message;
  const auto fill = [&] {
    std::ofstream filler(disk + "/filler");
    const std::string block(4096, 'f');
    for (int i = 0; i < 16 && filler; ++i) filler << block << std::flush;
  };
  const std::string failing = "cannot write to " + path +
                              ": No space left on device (os error 28); output is dropped until "
                              "writing works again";
  // More than a page each, so that none fits in what the file's last page has left.
  const std::string lost(8192, 'l');
  for (int episode = 0; episode < 2; ++episode) {
    SCOPED_TRACE(episode);
    // A line begun before the disk fills, and never finished: its end is dropped.
    ASSERT_FALSE(log->append("cut "));
    fill();
    const auto before = fs::file_size(path);
    auto first = log->append(lost);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->failing);
    EXPECT_EQ(first->text, failing);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(log->append(lost));
    const auto dropped = 4 * lost.size() - (fs::file_size(path) - before);
    fs::remove(disk + "/filler");
    auto back = log->append("kept\n");
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->failing);
    EXPECT_EQ(back->text, fmt::format("{} works again; {} byte(s) of output were dropped", path, dropped));
    EXPECT_FALSE(log->append("kept\n"));
    EXPECT_TRUE(read_file(path).ends_with("kept\nkept\n"));
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("kept") != std::string::npos) EXPECT_EQ(line.size(), 4u) << "glued to a cut line";
    }
  }
  ::umount(disk.c_str());
}

}  // namespace
}  // namespace jorv_proc_dev
