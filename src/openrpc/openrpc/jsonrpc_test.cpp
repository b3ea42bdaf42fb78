/*
 * Checks request encoding, response decoding and the UTF-8 check by their exact texts, error
 * positions included. Most decoding cases run a body through one helper that turns success or
 * failure into a single string, so tables of body and wanted text cover both. Further tests read
 * the envelope directly, probe the nesting limit, and run very deep and very large bodies.
 */
#include "openrpc/jsonrpc.hpp"

#include <string>

#include <gtest/gtest.h>

#include "openrpc/json.hpp"
#include "openrpc/json_writer.hpp"

namespace openrpc {
namespace {

TEST(EncodeRequest, CompactEnvelopeInFixedOrder) {
  // Parameters are pasted in as they are, so the literal must already be compact. The second call
  // uses the largest u64 as id, which must keep all its digits.
  EXPECT_EQ(encode_request("service.status", R"({"name":"jorv_biz"})", 1),
            R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"jorv_biz"},"id":1})");
  EXPECT_EQ(encode_request("action.set", "{}", 18446744073709551615u),
            R"({"jsonrpc":"2.0","method":"action.set","params":{},"id":18446744073709551615})");
}

// The `result ` prefix tells a success from an error text. Decoding as json::Value accepts a
// result of any kind, so a failure seen here comes from the syntax, the envelope or its error
// member. Writing the value again normalises it: spaces go, keys are sorted and 2.50 becomes 2.5.
std::string outcome(std::string_view body) {
  auto r = decode_response<json::Value>(body);
  if (!r) return r.error().display();
  return "result " + json::write(*r);
}

struct Case {
  std::string_view name, body, want;
};

// For `["2.0"]` the absent result and error are allowed by the optional tail, so the fault arises
// at id, index 3: hence `invalid length 3` with one element present. Faults of typed reading give
// the bytes consumed so far as the column: a null id ends at byte 26 and is reported there, a
// duplicate name before its colon at 27. Syntax errors point at the offending byte itself. An
// unknown member is only skipped, so 1e999 or a lone surrogate inside it does no harm.
constexpr Case outcomes[] = {
    {"result", R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})", R"(result {"ok":true})"},
    {"any jsonrpc text and id", R"({"id":99,"jsonrpc":"1.0","result":[1]})", "result [1]"},
    {"error wins over result", R"({"jsonrpc":"2.0","id":1,"result":{"ok":true},"error":{"code":-5,"message":"boom"}})", "RPC error -5: boom"},
    {"data as compact JSON", R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"m","data":{ "b" : [1, 2.50], "a" : null }}})", R"(RPC error 3: m (data: {"a":null,"b":[1,2.5]}))"},
    {"null result", R"({"jsonrpc":"2.0","id":1,"result":null})", "Invalid response: Response contains neither result nor error"},
    {"neither", R"({"jsonrpc":"2.0","id":1})", "Invalid response: Response contains neither result nor error"},
    {"unknown members of any kind", R"({"x":[{"y":[1e999,"\udc00"]}],"jsonrpc":"2.0","id":1,"z":-0,"result":0})", "result 0"},
    {"positional", R"(["2.0",{"ok":true},null,7])", R"(result {"ok":true})"},
    {"positional error without data", R"(["2.0",null,[4,"m"],7])", "RPC error 4: m"},
    {"empty object", "{}", "Deserialization error: Failed to parse response: missing field `jsonrpc` at line 1 column 2"},
    {"missing id", R"({"jsonrpc":"2.0","result":1})", "Deserialization error: Failed to parse response: missing field `id` at line 1 column 28"},
    {"null id", R"({"jsonrpc":"2.0","id":null,"result":1})", "Deserialization error: Failed to parse response: invalid type: null, expected u64 at line 1 column 26"},
    {"negative id", R"({"jsonrpc":"2.0","id":-1,"result":1})", "Deserialization error: Failed to parse response: invalid value: integer `-1`, expected u64 at line 1 column 24"},
    {"float id", R"({"jsonrpc":"2.0","id":1e0,"result":1})", "Deserialization error: Failed to parse response: invalid type: floating point `1.0`, expected u64 at line 1 column 25"},
    {"duplicate member, colon after space", "{\"jsonrpc\":\"2.0\",\"jsonrpc\" :\"2.0\"}", "Deserialization error: Failed to parse response: duplicate field `jsonrpc` at line 1 column 27"},
    {"code before message", R"({"jsonrpc":"2.0","id":1,"error":{"data":1}})", "Deserialization error: Failed to parse response: missing field `code` at line 1 column 42"},
    {"short positional envelope", R"(["2.0"])", "Deserialization error: Failed to parse response: invalid length 3, expected struct JsonRpcResponse with 4 elements at line 1 column 7"},
    {"positional envelope without id", R"(["2.0",1,null])", "Deserialization error: Failed to parse response: invalid length 3, expected struct JsonRpcResponse with 4 elements at line 1 column 14"},
    {"empty positional envelope", "[]", "Deserialization error: Failed to parse response: invalid length 0, expected struct JsonRpcResponse with 4 elements at line 1 column 2"},
    {"surplus after the last position, no comma", R"(["2.0",null,null,1 2])", "Deserialization error: Failed to parse response: trailing characters at line 1 column 20"},
    {"surplus after data, no comma", R"({"jsonrpc":"2.0","id":1,"error":[1,"m",null "x"]})", "Deserialization error: Failed to parse response: trailing characters at line 1 column 45"},
    {"trailing after envelope", R"({"jsonrpc":"2.0","id":1,"result":1} [])", "Deserialization error: Failed to parse response: trailing characters at line 1 column 37"},
    {"skipped member: comma before bracket", R"({"x":[1,],"jsonrpc":"2.0","id":1})", "Deserialization error: Failed to parse response: expected value at line 1 column 9"},
    {"skipped member: comma before brace", R"({"x":{"a":1,},"jsonrpc":"2.0","id":1})", "Deserialization error: Failed to parse response: key must be a string at line 1 column 13"},
};

TEST(DecodeResponse, Outcomes) {
  for (const auto& c : outcomes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.body), c.want);
  }
}

TEST(DecodeResponse, ReadsEveryEnvelopeMember) {
  // Reads the envelope itself, since decode_response hands back only the result and drops jsonrpc
  // and id.
  auto r = json::read_text<JsonRpcResponse<json::Value>>(R"({"jsonrpc":"x","id":18446744073709551615,"error":{"code":-9223372036854775808,"message":"m\u00e9","data":[true]}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->jsonrpc, "x");
  EXPECT_EQ(r->id, 18446744073709551615u);
  EXPECT_FALSE(r->result.has_value());
  ASSERT_TRUE(r->error.has_value());
  EXPECT_EQ(r->error->code, INT64_MIN);
  EXPECT_EQ(r->error->message, "m\xC3\xA9");
  // An absent optional compares unequal to any value, so this also checks that data is present.
  EXPECT_EQ(r->error->data, json::Value(json::Array{true}));
}

// Errors deep inside multi-line bodies point at the right line and byte column.
constexpr Case positions[] = {
    {"CRLF lines", "{\r\n  \"jsonrpc\": \"2.0\",\r\n  \"id\": 1,\r\n  \"result\": [1,\r\n  ]\r\n}", "Deserialization error: Failed to parse response: trailing comma at line 5 column 3"},
    {"type error after multi-byte text", "{\n\"x\":\"\xE4\xB8\xAD\",\n\"jsonrpc\":\"2.0\",\n\"id\":\"\xC3\xA9\"}", "Deserialization error: Failed to parse response: invalid type: string \"\xC3\xA9\", expected u64 at line 4 column 9"},
    {"map for a scalar, at the brace", "{\"jsonrpc\":\"2.0\",\n  \"id\": {}}", "Deserialization error: Failed to parse response: invalid type: map, expected u64 at line 2 column 8"},
    {"missing field after the closing brace", "{\n\"jsonrpc\":\"2.0\"\n}", "Deserialization error: Failed to parse response: missing field `id` at line 3 column 1"},
};

// Columns count bytes, not characters: `"id":` is 5 bytes and the quoted two-byte letter 4, so
// that fault is at column 9. A CRLF pair ends one line, not two. A map in place of a scalar is
// reported before its brace is consumed, at column 8 with the brace as ninth byte.
TEST(DecodeResponse, PositionsOnLaterLines) {
  for (const auto& c : positions) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.body), c.want);
  }
}

TEST(DecodeResponse, DepthLimitCountsTheEnvelope) {
  const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":1,\n\"result\":";
  const auto body = [&](int n) { return head + std::string(n, '[') + std::string(n, ']') + "}"; };
  // Comparing only the first 7 characters is enough to tell success from an error.
  EXPECT_EQ(outcome(body(126)).substr(0, 7), "result ");
  EXPECT_EQ(outcome(body(127)), "Deserialization error: Failed to parse response: recursion limit exceeded at line 2 column 136");
}

TEST(DecodeResponse, NoInputExhaustsTheStack) {
  const std::string deep = std::string(5'000'000, '[') + std::string(5'000'000, ']');
  // Inside a skipped member any depth is fine; inside "result" it stops at the limit.
  EXPECT_EQ(outcome(R"({"jsonrpc":"2.0","id":1,"x":)" + deep + R"(,"result":1})"), "result 1");
  // The limit is a syntax error, so it ends the read at once and is not kept back as a result
  // fault. The text before the brackets is 33 bytes, and 33 + 127 = 160.
  EXPECT_EQ(outcome(R"({"jsonrpc":"2.0","id":1,"result":)" + deep + "}"),
            "Deserialization error: Failed to parse response: recursion limit exceeded at line 1 column 160");
  // The error object takes a second level, so the limit comes one bracket sooner: 63 bytes before
  // the array plus 126 brackets give 189.
  EXPECT_EQ(outcome(R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m","data":)" + deep + "}}"),
            "Deserialization error: Failed to parse response: recursion limit exceeded at line 1 column 189");
  // The outer bracket opens a positional envelope, whose first member must be a string. The second
  // bracket is refused by its kind without being walked, so depth plays no part.
  EXPECT_EQ(outcome(deep), "Deserialization error: Failed to parse response: invalid type: sequence, expected a string at line 1 column 1");
}

TEST(DecodeResponse, TenMegabyteBody) {
  // Each item is 32 bytes, so the loop stops after 312,500 of them. Every item ends in a comma,
  // and the closing `0` keeps the list from ending in one; with it the array has 312,501 elements,
  // above the 300,000 asked for below.
  std::string items;
  while (items.size() < 10'000'000) items += R"({"k":"vvvvvvvv","n":[1,2.5,-3]},)";
  items += "0";
  // The same items are passed over here as an unknown member, then built as a real array below.
  EXPECT_EQ(outcome(R"({"jsonrpc":"2.0","id":1,"x":[)" + items + R"(],"result":true})"), "result true");
  auto r = decode_response<json::Value>(R"({"jsonrpc":"2.0","id":1,"result":[)" + items + "]}");
  ASSERT_TRUE(r.has_value());
  EXPECT_GT(r->get_if<json::Array>()->size(), 300'000u);
}

TEST(CheckBodyUtf8, BothTexts) {
  EXPECT_TRUE(check_body_utf8("{\"a\":\"\xC3\xA9\"}").has_value());
  // Byte 0xFF can start no UTF-8 sequence, so it is invalid; 0xE2 0x82 below begins a three-byte
  // sequence that the text cuts short, so it is incomplete. Both are reported at index 2, after
  // `ab`.
  EXPECT_EQ(check_body_utf8("ab\xFF").error().display(),
            "Deserialization error: Response is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(check_body_utf8("ab\xE2\x82").error().display(),
            "Deserialization error: Response is not valid UTF-8: incomplete utf-8 byte sequence from index 2");
}

}  // namespace
}  // namespace openrpc
