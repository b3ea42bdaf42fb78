#include "jorv_proc_sdk/environment.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace jorv_proc_sdk {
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
}  // namespace jorv_proc_sdk
