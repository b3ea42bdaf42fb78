/*
 * Pins the exact text the JSON writer appends for strings, doubles, integers and whole values. The
 * writers append to a string the caller owns, so two small helpers start from an empty one and
 * hand back what was written. The table tests then compare that byte for byte with the wanted
 * text, and name the failing case through a trace.
 */
#include "openrpc/json_writer.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "openrpc/json.hpp"

namespace openrpc::json {
namespace {

std::string written_string(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

std::string written_double(double d) {
  std::string out;
  write_double(out, d);
  return out;
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string_view name, input, want;
  };
  // The control-character case gives its length, 5, because its first byte is NUL: a view made
  // from the bare literal would end there and be empty.
  static constexpr Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls as u00xx", std::string_view("\x00\x01\x0b\x1b\x1f", 5), R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"solidus unchanged", "a/b", R"("a/b")"},
      {"DEL unchanged", "\x7f", "\"\x7f\""},
      {"non-ASCII unchanged", "\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80\""},
      {"space unchanged", " ", R"(" ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written_string(c.input), c.want);
  }
}

// Whole doubles keep `.0`, so they stay distinct from integers. The cases sit on both sides of the
// change of notation: 0.00001 and 1e15 are written out, 1e-6 and 1e16 take an exponent. Infinity
// has no JSON form and becomes null.
TEST(JsonWriter, Doubles) {
  struct Case {
    double value;
    std::string_view want;
  };
  static constexpr Case cases[] = {
      {100.0, "100.0"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {4.5, "4.5"},
      {-2500.0, "-2500.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(written_double(c.value), c.want);
  }
}

TEST(JsonWriter, Integers) {
  std::string out;
  write_integer(out, std::int64_t{-5});
  out += ' ';
  write_integer(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  write_integer(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-5 -9223372036854775808 18446744073709551615");
}

TEST(JsonWriter, ValuesCompactWithSortedMembers) {
  // Members come out in byte order whatever order they are given in: A (0x41), a (0x61), b, then
  // the key that starts with byte 0xC3.
  const Value v = Object{
      {"b", Array{1, -2, 2.5, nullptr, true, false}},
      {"a", Object{{"z", Object{}}, {"y", Array{}}}},
      {"\xC3\xA9", "x"},
      {"A", "q\"uote"},
  };
  EXPECT_EQ(write(v), R"({"A":"q\"uote","a":{"y":[],"z":{}},"b":[1,-2,2.5,null,true,false],)"
                      "\"\xC3\xA9\":\"x\"}");
}

}  // namespace
}  // namespace openrpc::json
