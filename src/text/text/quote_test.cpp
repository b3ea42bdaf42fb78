/*
 * Compares the quoted form of each table row byte for byte, covering named escapes, invisible
 * characters and malformed UTF-8.
 */
#include "text/quote.hpp"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(QuoteForMessage, EscapesWhatCannotBeSeen) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", "rpc.sock", R"("rpc.sock")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named escapes", std::string_view("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"other controls", "\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"space kept, no-break space escaped", "a b\xC2\xA0" "c", R"("a b\u{a0}c")"},
      {"letters of any script kept", "\xC3\xA9\xE4\xB8\xAD", "\"\xC3\xA9\xE4\xB8\xAD\""},
      {"combining mark", "e\xCC\x81", R"("e\u{301}")"},
      {"bidirectional override", "\xE2\x80\xAE", R"("\u{202e}")"},
      {"emoji kept, its skin tone modifier escaped", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
       "\"\xF0\x9F\x91\x8D\\u{1f3fd}\""},
      {"unassigned", "\xF3\xA0\x80\x80", R"("\u{e0000}")"},
      // Bytes that are not UTF-8 stand for themselves, as code points below 0x100.
      {"stray byte of a control", "a\x85", R"("a\u{85}")"},
      {"stray byte of a letter", "\xE9", "\"\xE9\""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_for_message(c.in), c.want);
  }
}

}  // namespace
}  // namespace text
