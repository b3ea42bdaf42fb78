/*
 * Checks read_text and entry_names on small files in a temporary directory, with a missing path
 * for each.
 */
#include "posix/file.hpp"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "jorv_testing/files.hpp"

namespace posix {
namespace {

TEST(ReadText, UpToItsLimit) {
  jorv_testing::TempDir dir;
  std::ofstream(dir.file("f")) << "0123456789";
  EXPECT_EQ(read_text(dir.file("f")), "0123456789");
  // The limit cuts the text without turning the result into a failure.
  EXPECT_EQ(read_text(dir.file("f"), 4), "0123");
  EXPECT_EQ(read_text(dir.file("missing")), std::nullopt);
}

TEST(EntryNames, EveryNameButDotAndDotDot) {
  jorv_testing::TempDir dir;
  std::ofstream(dir.file("run.1"));
  std::ofstream(dir.file("run.2"));
  auto names = entry_names(dir.path());
  // The system gives names in no fixed order, so they are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"run.1", "run.2"}));
  EXPECT_EQ(entry_names(dir.file("missing")), std::vector<std::string>{});
}

}  // namespace
}  // namespace posix
