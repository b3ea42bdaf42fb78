/*
 * Compares rendered error reports byte for byte, including the spaces at the start of continuation
 * lines. The remaining checks cover the alignment of two-digit cause numbers and the text made
 * from a system error number.
 */
#include "jorv_biz/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace jorv_biz {
namespace {

TEST(Error, Renders) {
  struct Case {
    std::string name;
    Error error;
    std::string want;
  };
  // A single cause is indented by 4 columns. Numbered causes take 5 for the number and 2 for ": ",
  // so their further lines start after 7 spaces, and empty lines keep that indent. Wrapping "root"
  // in "middle" and then "top" puts the newest cause first.
  const std::vector<Case> cases = {
      {"no cause", Error::plain("mode failed"), "Error: mode failed\n"},
      {"one cause", Error("action_set failed for jorv_biz", {"Connection error: refused"}),
       "Error: action_set failed for jorv_biz\n"
       "\n"
       "Caused by:\n"
       "    Connection error: refused\n"},
      {"two causes", Error("top", {"middle", "root"}),
       "Error: top\n"
       "\n"
       "Caused by:\n"
       "    0: middle\n"
       "    1: root\n"},
      {"multi-line single cause", Error("top", {"first line\nsecond line"}),
       "Error: top\n"
       "\n"
       "Caused by:\n"
       "    first line\n"
       "    second line\n"},
      {"multi-line numbered cause", Error("top", {"a\nb", "c\n\nd"}),
       "Error: top\n"
       "\n"
       "Caused by:\n"
       "    0: a\n"
       "       b\n"
       "    1: c\n"
       "       \n"
       "       d\n"},
      {"cause ending in a line feed", Error("top", {"root\n"}),
       "Error: top\n"
       "\n"
       "Caused by:\n"
       "    root\n"
       "    \n"},
      {"control characters escaped, line feeds kept",
       Error("service_status failed: RPC error -1: x\x1b[31mred\nline2", {"\x7f\xC2\x9b\tz"}),
       "Error: service_status failed: RPC error -1: x\\u{1b}[31mred\nline2\n"
       "\n"
       "Caused by:\n"
       "    \\u{7f}\\u{9b}\tz\n"},
      {"wrapped twice", Error::plain("root").wrap("middle").wrap("top"),
       "Error: top\n"
       "\n"
       "Caused by:\n"
       "    0: middle\n"
       "    1: root\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.error), c.want);
  }
}

TEST(Error, NumbersRightAlignedInFive) {
  std::vector<std::string> causes;
  // Eleven causes are the fewest that reach the two-digit number 10.
  for (int i = 0; i < 11; ++i) causes.push_back("c" + std::to_string(i));
  const std::string out = render(Error("top", causes));
  // The 9 has four spaces before it and the 10 has three, so the colons line up.
  EXPECT_NE(out.find("\n    9: c9\n   10: c10\n"), std::string::npos) << out;
}

TEST(Error, SystemErrorIsPlain) {
  // Equality covers the causes too, so this also shows that there are none.
  EXPECT_EQ(system_error(EISDIR), Error::plain("Is a directory (os error 21)"));
}

}  // namespace
}  // namespace jorv_biz
