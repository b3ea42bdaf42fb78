/*
 * Pins the exact wording of os_error_text for known and unknown numbers.
 */
#include "posix/os_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace posix {
namespace {

TEST(OsErrorText, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  // An unknown number still gets a text from the system.
  EXPECT_EQ(os_error_text(4242), "Unknown error 4242 (os error 4242)");
}

}  // namespace
}  // namespace posix
