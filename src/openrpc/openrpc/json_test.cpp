/*
 * Pins the wording describe gives for each kind of value, and which characters of a string it
 * shows escaped.
 */
#include "openrpc/json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace openrpc::json {
namespace {

TEST(JsonValue, Describe) {
  struct Case {
    Value value;
    std::string want;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(7), "integer `7`"},
      {Value(-7), "integer `-7`"},
      {Value(100.0), "floating point `100.0`"},
      {Value(Array{}), "sequence"},
      {Value(Object{}), "map"},
      {Value("a\"b\\c\n\r\t"), R"(string "a\"b\\c\n\r\t")"},
      {Value(std::string("\0", 1)), R"(string "\0")"},
      {Value("\x1b\x7f\xC2\xAD\xE2\x80\x8B\xCC\x81\xEF\xBB\xBF"), R"(string "\u{1b}\u{7f}\u{ad}\u{200b}\u{301}\u{feff}")"},
      {Value("e\xCC\x81 \xC3\xA9 '\xE4\xB8\xAD\xF0\x9F\x98\x80"), "string \"e\\u{301} \xC3\xA9 '\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(describe(c.value), c.want);
  }
}

}  // namespace
}  // namespace openrpc::json
