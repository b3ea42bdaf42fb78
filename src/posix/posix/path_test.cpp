/*
 * Checks the two path functions against small tables of inputs and exact results.
 */
#include "posix/path.hpp"

#include <gtest/gtest.h>

namespace posix {
namespace {

TEST(JoinPath, OneSlashBetween) {
  struct Case {
    std::string_view base, component, want;
  };
  // Existing slashes are kept as they are: "a//" and "x" give "a//x".
  constexpr Case cases[] = {
      {"", "x", "x"}, {"/", "x", "/x"}, {"a", "x", "a/x"}, {"a/", "x", "a/x"}, {"a//", "x", "a//x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(join_path(c.base, c.component), c.want);
  }
}

TEST(ParentDirectory, BeforeTheLastSlash) {
  struct Case {
    std::string_view path, want;
  };
  // "a//x" is cut at its last slash, index 2, so the first one stays: "a/".
  constexpr Case cases[] = {
      {"/usr/bin/x", "/usr/bin"}, {"/x", "/"}, {"x", "."}, {"a/x", "a"}, {"a//x", "a/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent_directory(c.path), c.want);
  }
}

}  // namespace
}  // namespace posix
