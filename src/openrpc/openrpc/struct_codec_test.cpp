/*
 * Table-driven tests of how JSON text is read into described structs, and of the wording error
 * messages use for a JSON value. Each text in the first table goes through two readers, and both
 * outcomes are flattened to one string, so a plain comparison covers success and failure alike. A
 * success is written back as JSON behind "ok ", so those rows exercise the writer too. The second
 * table checks the value descriptions on their own.
 */
#include "openrpc/struct_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <gtest/gtest.h>

namespace openrpc::json {
namespace {

struct Inner {
  std::int64_t n = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (n))

struct Sample {
  std::string name;
  // Null and a missing member end up alike: both read as empty, and the writer then leaves `items`
  // out.
  std::optional<std::vector<Inner>> items;
  bool on = false;
  friend bool operator==(const Sample&, const Sample&) = default;
};
// The order here matters: positional arrays fill members in it, the writer emits them in it, and
// the kept reader picks its fault by it.
BOOST_DESCRIBE_STRUCT(Sample, (), (name, items, on))

// Both ways of dealing with a fault, on one text each: raised gives the reader's error text,
// kept the fault's path and message.
std::string raised(std::string_view text) {
  auto r = read_text<Sample>(text);
  if (!r) return r.error().text();
  return "ok " + to_json(*r);
}

std::string kept(std::string_view text) {
  auto r = read_text_kept<Sample>(text);
  // Broken syntax lands here even when a member fault came earlier in the text, as with the
  // trailing comma at column 21.
  if (!r) return r.error().text();
  // A fault in the top-level value has an empty path, hence the expected texts that start with ":
  // ".
  if (r->fault) return r->fault->path + ": " + r->fault->message;
  return "ok " + to_json(r->value);
}

struct Case {
  std::string_view name, text, raised, kept;
};

// Columns count from 1. In `{"on":1,"name":2}` the raised error points at the 1 in column 7, while
// the kept fault is the one for `name`, declared first.
constexpr Case cases[] = {
    {"members in any order", R"({"on":true,"x":{},"name":"a","items":[{"n":-1}]})",
     R"(ok {"name":"a","items":[{"n":-1}],"on":true})", R"(ok {"name":"a","items":[{"n":-1}],"on":true})"},
    {"positional", R"(["a",null,false])", R"(ok {"name":"a","on":false})", R"(ok {"name":"a","on":false})"},
    {"repeated member: an error, or the last wins", R"({"name":"a","on":true,"name" :"b"})",
     "duplicate field `name` at line 1 column 29", R"(ok {"name":"b","on":true})"},
    {"faults: the first in the text, or the first in member order", R"({"on":1,"name":2})",
     "invalid type: integer `1`, expected a boolean at line 1 column 7",
     "name: invalid type: integer `2`, expected a string"},
    {"a fault waits for the syntax", R"({"name":2,"on":true,})",
     "invalid type: integer `2`, expected a string at line 1 column 9", "trailing comma at line 1 column 21"},
    {"a bracket for a scalar", R"({"name":[[1]],"on":true})",
     "invalid type: sequence, expected a string at line 1 column 8",
     "name: invalid type: sequence, expected a string"},
    {"path into a list", R"({"name":"a","on":true,"items":[{"n":1},{"n":"2"}]})",
     "invalid type: string \"2\", expected i64 at line 1 column 47",
     "items[1].n: invalid type: string \"2\", expected i64"},
    {"missing member after the others", R"({"name":"a","items":[{}]})",
     "missing field `n` at line 1 column 23", "items[0]: missing field `n`"},
    {"unknown members: skipped, or checked", R"({"name":"a","on":true,"x":1e999})",
     R"(ok {"name":"a","on":true})", "number out of range at line 1 column 31"},
    {"surplus elements", R"(["a",null,true,1,2])", "trailing characters at line 1 column 16",
     ": invalid length 5, expected fewer elements in array"},
    {"too few elements", R"(["a"])", "invalid length 1, expected struct Sample with 3 elements at line 1 column 5",
     ": invalid length 1, expected struct Sample with 3 elements"},
    {"not a struct", "7", "invalid type: integer `7`, expected struct Sample at line 1 column 1",
     ": invalid type: integer `7`, expected struct Sample"},
};

TEST(StructCodec, RaisedAndKeptFaults) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raised(c.text), c.raised);
    EXPECT_EQ(kept(c.text), c.kept);
  }
}

TEST(JsonValue, Describe) {
  struct Case {
    Value value;
    std::string want;
  };
  // The NUL row passes an explicit length, since a plain literal would end at the NUL. A combining
  // accent is escaped, whereas the precomposed letter stays as it is.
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
