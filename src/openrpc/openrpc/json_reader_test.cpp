/*
 * Pins down what the JSON reader accepts, which values it builds, and the exact message, line and
 * column of its failures. Most tests walk a table of rows and compare one string per row;
 * error_text turns a whole-document read, good or bad, into that string. The tests on skipping and
 * checking drive a Reader directly, because the walkers differ in what they refuse and where they
 * leave the cursor. Changing a message or a position rule in the reader therefore shows up here as
 * a changed row.
 */
#include "openrpc/json_reader.hpp"

#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "openrpc/json_writer.hpp"

#include "jorv_testing/files.hpp"
#include "openrpc/json.hpp"
#include "text/utf8.hpp"

namespace openrpc::json {
namespace {

// Success becomes "ok: " plus the value written back compactly, so a row also shows the number
// kind: 1E2 comes back as 100.0, a double. A failure has no such prefix, so the two cannot be
// confused.
std::string error_text(std::string_view input) {
  auto r = read(input);
  if (r) return "ok: " + write(*r);
  return r.error().text();
}

// A document is taken when it is UTF-8 and reads as one value, as response bodies are.
bool accepted(std::string_view text) { return text::is_valid_utf8(text) && read(text).has_value(); }

// The prefix of a file's name gives the expected outcome: y_ must be taken, n_ must be refused,
// and with any other name the reader may decide either way but must return.
TEST(JsonReader, ConformanceSuite) {
  const std::filesystem::path dir = std::filesystem::path(JORV_TESTDATA_DIR) / "jsontestsuite/test_parsing";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const std::string text = jorv_testing::read_file(entry.path().string());
    ++seen;
    if (name.starts_with("y_")) {
      // error_text makes no UTF-8 check, so a file refused only for its encoding may still show
      // "ok: ..." in this failure message.
      EXPECT_TRUE(accepted(text)) << error_text(text);
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(accepted(text)) << error_text(text);
    } else {
      (void)accepted(text);  // either way, as long as it returns
    }
  }
  // Without a lower bound, an empty or nearly empty directory would pass with hardly an
  // expectation run.
  EXPECT_GT(seen, 300);
}

// One table row; `name` only labels the trace. The views point at string literals and, being built
// from a plain char pointer, would stop at a raw NUL byte, so a row can hold NUL only in its
// escaped form.
struct Case {
  std::string_view name, input, want;
};

// Several rows sit on either side of a limit: 18446744073709551615 stays an integer, while one
// more becomes the double 1.8446744073709552e+19. Numbers too small for a double turn into zero
// and keep their sign, and a zero mantissa stays zero whatever its exponent.
constexpr Case values[] = {
    {"null", " null ", "ok: null"},
    {"booleans", "[true,false]", "ok: [true,false]"},
    {"u64 max", "18446744073709551615", "ok: 18446744073709551615"},
    {"beyond u64 is a double", "18446744073709551616", "ok: 1.8446744073709552e+19"},
    {"i64 min", "-9223372036854775808", "ok: -9223372036854775808"},
    {"below i64 is a double", "-9223372036854775809", "ok: -9.223372036854776e+18"},
    {"minus zero is a double", "-0", "ok: -0.0"},
    {"zero", "0", "ok: 0"},
    {"fraction", "4.5", "ok: 4.5"},
    {"exponent", "1E2", "ok: 100.0"},
    {"correct rounding", "0.1000000000000000055511151231257827", "ok: 0.1"},
    {"underflow is zero", "-1e-400", "ok: -0.0"},
    {"zero mantissa, huge exponent", "0.000e99999999999999", "ok: 0.0"},
    {"huge negative exponent", "1e-99999999999999", "ok: 0.0"},
    {"largest double", "1.7976931348623157e308", "ok: 1.7976931348623157e+308"},
    {"object keeps the last of a name, sorted", R"({"b":1,"a":2,"b":3})", R"(ok: {"a":2,"b":3})"},
    {"escapes", R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")", "ok: \"\\\"\\\\/\\b\\f\\n\\r\\tA\xC3\xA9\xF0\x9F\x98\x80\""},
    {"escaped NUL", R"("a\u0000b")", R"(ok: "a\u0000b")"},
    {"whitespace everywhere", " \t\r\n[ 1 , { \"a\" : [ ] } ] \n", R"(ok: [1,{"a":[]}])"},
};

TEST(JsonReader, ReadsValues) {
  for (const auto& c : values) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(c.input), c.want);
  }
}

// Signed and unsigned integers are written alike, so the text comparison cannot tell them apart;
// here the stored alternative itself is checked. Each result is a temporary that dies with its
// statement, so no pointer into it is kept.
TEST(JsonReader, IntegerKinds) {
  EXPECT_NE(read("5")->get_if<std::uint64_t>(), nullptr);
  EXPECT_NE(read("-5")->get_if<std::int64_t>(), nullptr);
  EXPECT_NE(read("5.0")->get_if<double>(), nullptr);
  EXPECT_NE(read("-0")->get_if<double>(), nullptr);
  // -0.0 == 0.0 holds, so only the sign bit proves that the minus survived.
  EXPECT_TRUE(std::signbit(*read("-0")->get_if<double>()));
}

constexpr Case bad_inputs[] = {
    {"empty", "", "EOF while parsing a value at line 1 column 0"},
    {"only whitespace", "  \n ", "EOF while parsing a value at line 2 column 1"},
    {"expected value", "[?]", "expected value at line 1 column 2"},
    {"literal cut short", "tru", "EOF while parsing a value at line 1 column 3"},
    {"wrong literal", "trux", "expected ident at line 1 column 4"},
    {"wrong literal early", "nUll", "expected ident at line 1 column 2"},
    {"trailing comma", "[1,]", "trailing comma at line 1 column 4"},
    {"trailing comma in object", "{\"a\":1 ,\n}", "trailing comma at line 2 column 1"},
    {"trailing characters", "[1] 2", "trailing characters at line 1 column 5"},
    {"list comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"object comma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"key", "{1:1}", "key must be a string at line 1 column 2"},
    {"eof list", "[1", "EOF while parsing a list at line 1 column 2"},
    {"eof object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"eof after comma", "[1,", "EOF while parsing a value at line 1 column 3"},
    {"eof string", "\"abc", "EOF while parsing a string at line 1 column 4"},
    {"leading zero", "01", "invalid number at line 1 column 2"},
    {"minus letter", "-x", "invalid number at line 1 column 2"},
    {"minus at end", "-", "EOF while parsing a value at line 1 column 1"},
    {"point without digits", "1.x", "invalid number at line 1 column 3"},
    {"exponent without digits", "1e+]", "invalid number at line 1 column 4"},
    {"out of range", "[1e309]", "number out of range at line 1 column 6"},
    {"out of range, negative", "-2e308", "number out of range at line 1 column 6"},
    {"exponent too long to hold", "1e99999999999", "number out of range at line 1 column 12"},
    {"invalid escape", R"("\x")", "invalid escape at line 1 column 3"},
    {"non-hex digit", R"("\u12g4")", "invalid escape at line 1 column 7"},
    {"hex digits cut by the end", R"("\u12)", "EOF while parsing a string at line 1 column 5"},
    {"lone trailing surrogate", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
    {"leading surrogate then text", R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
    {"leading surrogate then other escape", R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
    {"two leading surrogates", R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13"},
    {"control character", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
};

// The expected texts carry no "ok: " prefix, so an input that is wrongly accepted cannot match its
// row.
TEST(JsonReader, RejectsBadInput) {
  for (const auto& c : bad_inputs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(c.input), c.want);
  }
}

// Lines count LF bytes; columns count bytes since the last LF; a CR is an ordinary byte.
constexpr Case positions[] = {
    {"after LF is column 0", "[1,\n\x01]", "expected value at line 2 column 1"},
    {"CR counts as a byte", "[1,\r\n  ?]", "expected value at line 2 column 3"},
    {"multi-byte characters count bytes", "[\"\xE4\xB8\xAD\xF0\x9F\x98\x80\",?]", "expected value at line 1 column 12"},
    {"third line", "{\n\"a\":[\n1,,]}", "expected value at line 3 column 3"},
    {"eof on a later line", "[\n1,\n", "EOF while parsing a value at line 3 column 0"},
    {"control character LF ends the line", "[\"a\n\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
};

// In the multi-byte row the bracket and quote are bytes 1 and 2, the two characters take 3 and 4
// bytes up to byte 9, then come quote and comma, which puts the `?` at column 12. An offending LF
// is itself counted, so its error lands on the next line at column 0.
TEST(JsonReader, Positions) {
  for (const auto& c : positions) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(c.input), c.want);
  }
}

TEST(JsonReader, DepthLimit) {
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(read(nested(127)).has_value());
  // The bracket that goes too deep is the one reported: 127 levels are read, and the 128th bracket
  // is byte 128.
  EXPECT_EQ(error_text(nested(128)), "recursion limit exceeded at line 1 column 128");
  // None of these brackets is closed, yet the depth error comes first, so the limit is applied on
  // the way in and the nesting of the input cannot drive the recursion further.
  EXPECT_EQ(error_text(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  // Each level is five bytes, so 127 of them fill 635 and the 128th brace is byte 636.
  EXPECT_EQ(error_text(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, SkipsWithoutRecursion) {
  // A million levels would exhaust the call stack if skipping called itself once per bracket.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  // The reader only views the text, so the string has to outlive it.
  Reader r(deep);
  EXPECT_TRUE(r.skip_value().has_value());
  EXPECT_EQ(r.offset(), deep.size());

  // The second brace stands where a key is due, so this input fails at byte 2 and not for its
  // depth.
  const std::string unclosed(1'000'000, '{');
  Reader u(unclosed);
  auto e = u.skip_value();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text(), "key must be a string at line 1 column 2");
}

// Skipping checks syntax only: no range check, unpaired surrogates pass, no trailing-comma rule.
constexpr Case skipped[] = {
    {"out of range number", "[1e999,-1e999]", "ok"},
    {"lone surrogates", R"(["\ud800","\udc00x"])", "ok"},
    {"deep mixed", R"([{"a":[{"b":[]}]},{}])", "ok"},
    {"comma then bracket", "[1,]", "expected value at line 1 column 4"},
    {"comma then brace", "{\"a\":1,}", "key must be a string at line 1 column 8"},
    {"mismatched closer", "[1}", "expected `,` or `]` at line 1 column 3"},
    {"minus at end", "-", "invalid number at line 1 column 1"},
    {"control character at its own offset", "\"ab\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"bad escape", R"("\q")", "invalid escape at line 1 column 3"},
    {"eof inside", "[[1]", "EOF while parsing a list at line 1 column 4"},
    {"eof after key", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
};

// Skipping builds nothing that could be written back, hence the bare "ok". Some errors differ from
// those of reading: `[1,]` is "expected value" instead of "trailing comma", and a lone `-` is an
// invalid number instead of an early end. A control character is placed by the bytes before it, so
// the one at byte 4 gives column 3.
TEST(JsonReader, SkipValue) {
  for (const auto& c : skipped) {
    SCOPED_TRACE(c.name);
    Reader r(c.input);
    auto s = r.skip_value();
    EXPECT_EQ(s ? std::string("ok") : s.error().text(), c.want);
  }
}

// A checked value fails exactly where a read one fails, and a good one ends at the same place.
TEST(JsonReader, CheckingIsAsStrictAsReading) {
  // The object already takes one level, so the 127th of these 130 brackets is the one over the
  // limit. skip_value has no such limit and would run on to the end of the text.
  std::string deep_in_dropped = R"({"a":1,"x":)";
  for (int i = 0; i < 130; ++i) deep_in_dropped += '[';
  // Good texts are mixed with faulty ones. The number out of range, the lone surrogate and the
  // deep nesting matter most, since a walker that checked syntax alone would let the first two
  // pass and report the third differently.
  const std::string inputs[] = {
      R"({"a":1,"x":[1,{"y":"z"}],"b":true})",
      R"({"x":1,"a":{"x":[2]},"a":[3]})",
      R"({"x":1e999,"a":1})",
      R"({"a":1,"x":"\ud800"})",
      "{\"a\":1,\"x\":\"ab\x01\"}",
      R"({"a":1,"x":[1,]})",
      R"({"a":1,"x":"\q"})",
      R"({"a":1,"x":{"y" 1}})",
      R"({"a":1,"x":)",
      R"({"a":1,"x":tru})",
      deep_in_dropped,
      R"([{"x":1,"a":2}])",
      R"("x")",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    Reader full_reader(input);
    // Depth 0 means that no bracket is open around the value.
    auto full = full_reader.read_value(0);
    Reader checking_reader(input);
    auto checked = checking_reader.check_value(0);
    // Fatal on purpose: the comparisons below mean something only when both walkers had the same
    // outcome.
    ASSERT_EQ(full.has_value(), checked.has_value());
    if (!full) {
      // Equality covers message, line and column together.
      EXPECT_EQ(checked.error(), full.error());
      continue;
    }
    // A caller goes on reading right after a dropped value, so the cursor must stop at the same
    // byte as if the value had been built.
    EXPECT_EQ(checking_reader.offset(), full_reader.offset());
  }
}

TEST(JsonReader, LargeBodies) {
  // About 10 MB each: a long array, a long string, a long number.
  std::string array = "[";
  while (array.size() < 10'000'000) array += "123456789,";
  // Every round leaves a comma behind, so a last element is needed before the bracket. The text
  // starts at 1 byte and grows by 10, passing 10,000,000 after 1,000,000 rounds; with the 0 that
  // makes 1,000,001 elements.
  array += "0]";
  auto a = read(array);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->get_if<Array>()->size(), 1'000'001u);

  const std::string str = "\"" + std::string(10'000'000, 'x') + "\"";
  EXPECT_EQ(read(str)->get_if<std::string>()->size(), 10'000'000u);

  // Too large for an integer, the number is tried as a double and exceeds that range as well,
  // which is reported at its last digit.
  EXPECT_EQ(error_text(std::string(10'000'000, '9')), "number out of range at line 1 column 10000000");
  // The opposite case: a value far below the smallest double is zero, not an error.
  EXPECT_EQ(error_text("0." + std::string(10'000'000, '0') + "1"), "ok: 0.0");
}

}  // namespace
}  // namespace openrpc::json
