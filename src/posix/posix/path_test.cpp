#include "posix/path.hpp"

#include <gtest/gtest.h>

namespace posix {
namespace {

TEST(JoinPath, OneSlashBetween) {
  struct Case {
    std::string_view base, component, want;
  };
  constexpr Case cases[] = {
      {"", "x", "x"}, {"/", "x", "/x"}, {"a", "x", "a/x"}, {"a/", "x", "a/x"}, {"a//", "x", "a//x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(join_path(c.base, c.component), c.want);
  }
}

}  // namespace
}  // namespace posix
