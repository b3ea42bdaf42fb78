/*
 * Runs tables of byte strings through the UTF-8 functions and compares the results with exact
 * expected values. One table feeds the same bytes to check_utf8 and to_lossy_utf8, so the reported
 * fault and the repaired text are held to one view of where a bad sequence ends. A second table
 * pins down the single decoding step, and a third the escaping of control characters for display.
 * The tables are constant and the tests share no changing state, so they can run in any order.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace text {
namespace {

// The message describes only the first fault, while lossy shows the repair of the whole input. The
// surrogate row reports 1 byte from index 0, yet expects three U+FFFD, because A0 cannot follow ED
// and each of the three bytes is then replaced on its own.
struct Case {
  std::string_view name;
  std::string_view bytes;
  std::string_view check;  // message, or "" when valid
  std::string_view lossy;
};

// Some literals are split, as in "a\x80" "b", because a hex escape takes in every hex digit after
// it: "\x80b" would be read as one oversized escape.
constexpr Case cases[] = {
    {"ascii", "abc", "", "abc"},
    {"empty", "", "", ""},
    {"multi-byte", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
    {"lone continuation", "a\x80" "b", "invalid utf-8 sequence of 1 bytes from index 1", "a\xEF\xBF\xBD" "b"},
    {"0xFF", "\xFF", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD"},
    {"two-byte then ascii", "\xC3\x28", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD("},
    {"three-byte cut by ascii", "\xE2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 0", "\xEF\xBF\xBD("},
    {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"four-byte cut", "\xF0\x9F\x98" "x", "invalid utf-8 sequence of 3 bytes from index 0", "\xEF\xBF\xBDx"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"incomplete at end", "ab\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2", "ab\xEF\xBF\xBD"},
    {"incomplete lead only", "\xE4", "incomplete utf-8 byte sequence from index 0", "\xEF\xBF\xBD"},
    // Long ASCII runs are skipped a word at a time: faults just before, at and after a word's edge.
    {"bad byte at index 7", "0123456\xFF" "89abcdef", "invalid utf-8 sequence of 1 bytes from index 7",
     "0123456\xEF\xBF\xBD" "89abcdef"},
    {"bad byte at index 8", "01234567\xFF" "9abcdef", "invalid utf-8 sequence of 1 bytes from index 8",
     "01234567\xEF\xBF\xBD" "9abcdef"},
    {"bad byte at index 17", "0123456789abcdefg\x80", "invalid utf-8 sequence of 1 bytes from index 17",
     "0123456789abcdefg\xEF\xBF\xBD"},
    {"valid across words", "0123456\xC3\xA9" "9abcdef\xE4\xB8\xAD" "0123456789",  "",
     "0123456\xC3\xA9" "9abcdef\xE4\xB8\xAD" "0123456789"},
    {"bad after multi-byte and a word", "\xC3\xA9" "01234567\xC3\x28", "invalid utf-8 sequence of 1 bytes from index 10",
     "\xC3\xA9" "01234567\xEF\xBF\xBD("},
    {"cut at end after a word", "0123456789abcdef\xF0\x9F", "incomplete utf-8 byte sequence from index 16",
     "0123456789abcdef\xEF\xBF\xBD"},
};

TEST(Utf8, CheckAndLossy) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = check_utf8(c.bytes);
    if (c.check.empty()) {
      EXPECT_FALSE(e.has_value());
    } else {
      // Must be an ASSERT: it leaves the test before e is dereferenced while empty. The remaining
      // rows are then not run.
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->message(), c.check);
    }
    // Checked for valid rows too, where the text must come back unchanged.
    EXPECT_EQ(to_lossy_utf8(c.bytes), c.lossy);
  }
}

// One step: the code point and length of a well-formed sequence, or the invalid subpart's length.
TEST(Utf8, DecodesOneSequence) {
  // For an invalid step, length tells two cases apart: E2 82 followed by "(" gives 2, the bytes of
  // the broken part, while F0 9F 98 at the end of input gives 0. A loop that advances by length
  // must handle that 0 or it will not move on.
  struct Step {
    std::string_view name, bytes;
    std::size_t pos;
    bool valid;
    std::size_t length;
    char32_t code_point;
  };
  const Step steps[] = {
      {"ascii", "A", 0, true, 1, U'A'},
      {"two bytes, after ascii", "a\xC3\xA9", 1, true, 2, 0xE9},
      {"three bytes", "\xE4\xB8\xAD", 0, true, 3, 0x4E2D},
      {"four bytes", "\xF0\x9F\x98\x80", 0, true, 4, 0x1F600},
      {"largest", "\xF4\x8F\xBF\xBF", 0, true, 4, 0x10FFFF},
      {"overlong", "\xC0\xAF", 0, false, 1, 0},
      {"surrogate", "\xED\xA0\x80", 0, false, 1, 0},
      {"cut by ascii", "\xE2\x82(", 0, false, 2, 0},
      {"cut by the end", "\xF0\x9F\x98", 0, false, 0, 0},
  };
  for (const auto& c : steps) {
    SCOPED_TRACE(c.name);
    const Utf8Step step = decode_utf8_at(c.bytes, c.pos);
    EXPECT_EQ(step.valid, c.valid);
    EXPECT_EQ(step.length, c.length);
    // Invalid rows hold 0 only as a filler, so their code point is not compared.
    if (c.valid) {
      EXPECT_EQ(step.code_point, c.code_point);
    }
  }
}

TEST(Utf8, EscapesControlsForTheTerminal) {
  struct Escape {
    std::string_view name, text, want;
  };
  constexpr Escape escapes[] = {
      {"colour and line break", "x\x1b[31mred\nline2", "x\\u{1b}[31mred\nline2"},
      {"tab and line feed kept", "a\tb\nc", "a\tb\nc"},
      {"other C0", std::string_view("\0\x01\r\x1f", 4), "\\u{0}\\u{1}\\u{d}\\u{1f}"},
      {"DEL", "a\x7f" "b", "a\\u{7f}b"},
      {"C1 first and last", "\xC2\x80-\xC2\x9F", "\\u{80}-\\u{9f}"},
      {"CSI as C1", "\xC2\x9B" "31m", "\\u{9b}31m"},
      {"first after C1 kept", "\xC2\xA0", "\xC2\xA0"},
      // The override makes "txt.exe" read as "exe.txt".
      {"right-to-left override", "a\xE2\x80\xAEtxt.exe", "a\\u{202e}txt.exe"},
      {"embeddings and overrides, first and last", "\xE2\x80\xAA\xE2\x80\xAE",
       "\\u{202a}\\u{202e}"},
      {"isolates, first and last", "\xE2\x81\xA6\xE2\x81\xA9", "\\u{2066}\\u{2069}"},
      {"neighbours of the bidirectional controls kept",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      {"printable text", "caf\xC3\xA9 \xE2\x80\x94 {1} \\ \" '", "caf\xC3\xA9 \xE2\x80\x94 {1} \\ \" '"},
      {"not UTF-8 unchanged", "a\x9b" "b\xFF", "a\x9b" "b\xFF"},
      {"cut at the end", "a\xE2\x80", "a\xE2\x80"},
      {"empty", "", ""},
  };
  for (const auto& c : escapes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_controls(c.text), c.want);
  }
}

}  // namespace
}  // namespace text
