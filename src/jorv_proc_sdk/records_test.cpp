#include "jorv_proc_sdk/records.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "openrpc/json.hpp"
#include "openrpc/json_reader.hpp"
#include "openrpc/jsonrpc.hpp"

namespace jorv_proc_sdk {
namespace {

namespace json = openrpc::json;

std::string base64_decode(std::string_view in) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;  // padding
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// What the client does with a body: the UTF-8 check, then decoding.
template <class Output>
openrpc::Result<Output> decode_body(std::string_view body) {
  if (auto utf8 = openrpc::check_body_utf8(body); !utf8) return utf8.error();
  return decode_response<Output>(body);
}

// The outcome as one comparable text: the decoded record as JSON, or the error's display text.
template <class Output>
std::string outcome(std::string_view body) {
  auto r = decode_body<Output>(body);
  if (!r) return "error: " + r.error().display();
  return "ok: " + encode_output(*r);
}

std::string expected_outcome(const json::Value& want) {
  const auto& o = *want.get_if<json::Object>();
  if (auto it = o.find("ok"); it != o.end()) return "ok: " + json::write(it->second);
  return "error: " + *o.at("error").get_if<std::string>();
}

TEST(ResponseDecoding, EveryLineOfTheSharedTable) {
  std::ifstream in(std::string(JORV_TESTDATA_DIR) + "/response_decoding.jsonl");
  ASSERT_TRUE(in) << "missing test data";
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ++lines;
    auto parsed = json::read(line);
    ASSERT_TRUE(parsed) << parsed.error().text();
    const auto& c = *parsed->get_if<json::Object>();
    const std::string& name = *c.at("name").get_if<std::string>();
    SCOPED_TRACE(name);
    const std::string body = base64_decode(*c.at("body_b64").get_if<std::string>());
    const auto& results = *c.at("results").get_if<json::Object>();
    EXPECT_EQ(outcome<ActionSetOutput>(body), expected_outcome(results.at("ActionSetOutput")));
    EXPECT_EQ(outcome<ServiceSetOutput>(body), expected_outcome(results.at("ServiceSetOutput")));
    EXPECT_EQ(outcome<ServiceStopOutput>(body), expected_outcome(results.at("ServiceStopOutput")));
    EXPECT_EQ(outcome<ServiceStatusOutput>(body),
              expected_outcome(results.at("ServiceStatusOutput")));
    EXPECT_EQ(outcome<ServiceRestartOutput>(body),
              expected_outcome(results.at("ServiceRestartOutput")));
  }
  EXPECT_GT(lines, 0);
}

}  // namespace
}  // namespace jorv_proc_sdk
