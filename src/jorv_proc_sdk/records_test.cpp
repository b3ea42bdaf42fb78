/*
 * Tests both directions of the record codec. Response bodies come from a table on disk: each is
 * decoded as five result records, and the outcome, flattened to one text, is compared with the
 * text the row expects. Params are encoded and read back, then fed in malformed, sparse and
 * positional forms to pin the exact messages and the defaults.
 */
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

// Collects six bits per character and emits a byte whenever eight are waiting. For "TWE=", T and W
// (19, 22) give 12 bits: 77, "M", goes out and 4 bits stay. E (4) makes 10: 97, "a", goes out, and
// the last 2 bits are dropped.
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
    // At most 12 bits are pending here, 6 left over and 6 new. Older bits shift out of the top of
    // the unsigned value or are masked off below, so the buffer never needs clearing.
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

// A row's result is an object with either "ok" or a string under "error"; with neither, at()
// throws. The "ok" value is written from a map sorted by name, so it matches encode_output's text
// only where the record's members come out in that same order.
std::string expected_outcome(const json::Value& want) {
  const auto& o = *want.get_if<json::Object>();
  if (auto it = o.find("ok"); it != o.end()) return "ok: " + json::write(it->second);
  return "error: " + *o.at("error").get_if<std::string>();
}

TEST(ResponseDecoding, EveryLineOfTheSharedTable) {
  std::ifstream in(std::string(JORV_TESTDATA_DIR) + "/response_decoding.jsonl");
  // Without this stop a missing file would just end the loop at once.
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
    // Base64 lets a row carry bytes that a JSON string could not hold, such as the malformed UTF-8
    // that decode_body checks for.
    const std::string body = base64_decode(*c.at("body_b64").get_if<std::string>());
    const auto& results = *c.at("results").get_if<json::Object>();
    // The same body is tried as each result type, since one body may fit one record and fail
    // another. EXPECT rather than ASSERT lets a row report its mismatches for the later types too.
    EXPECT_EQ(outcome<ActionSetOutput>(body), expected_outcome(results.at("ActionSetOutput")));
    EXPECT_EQ(outcome<ServiceSetOutput>(body), expected_outcome(results.at("ServiceSetOutput")));
    EXPECT_EQ(outcome<ServiceStopOutput>(body), expected_outcome(results.at("ServiceStopOutput")));
    EXPECT_EQ(outcome<ServiceStatusOutput>(body),
              expected_outcome(results.at("ServiceStatusOutput")));
    EXPECT_EQ(outcome<ServiceRestartOutput>(body),
              expected_outcome(results.at("ServiceRestartOutput")));
  }
  // An empty table would otherwise pass without having compared anything.
  EXPECT_GT(lines, 0);
}

// Reading params back, as the supervisor's side does: what was encoded reads back equal.
TEST(ParamsDecoding, EncodedParamsReadBack) {
  // The negative port and delay_ms must survive the round trip, so decoding is expected to apply
  // no range check to them.
  ActionSetParams action{
      .spec = {.env = std::map<std::string, std::string>{{"LOG_FILTER", "info"}},
               .health_checks = std::vector<HealthCheck>{{.openrpc_socket = "/s/rpc.sock"}},
               .interpreter = "exec",
               .kill_other = KillOther{.port = std::vector<std::int64_t>{80, -1}},
               .name = "a",
               .retry_policy = RetryPolicy{.backoff = true, .delay_ms = -5},
               .script = "/bin/a",
               .tags = std::vector<std::string>{}},
      .context = "core"};
  auto value = json::read(encode_params(action));
  ASSERT_TRUE(value);
  auto back = decode_params<ActionSetParams>(*value);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, action);

  ServiceSetParams service{.config = {.context_name = "core",
                                      .service = {.actions = std::vector<std::string>{"a", "b"},
                                                  .class_ = "user",
                                                  .dependencies = ServiceDependencies{
                                                      .requires_ = std::vector<std::string>{"x"}},
                                                  .name = "svc"}}};
  value = json::read(encode_params(service));
  ASSERT_TRUE(value);
  auto service_back = decode_params<ServiceSetParams>(*value);
  ASSERT_TRUE(service_back) << service_back.error().message;
  EXPECT_EQ(*service_back, service);
}

// The views point at string literals, which live as long as the program; want is the complete
// message, compared exactly.
struct ParamsCase {
  std::string_view name, input, want;
};
// Paths join member names with dots and count list elements from zero: in the "list element" case
// the empty first check is accepted, so the fault is at [1]. A missing member is reported under
// the path of the record that lacks it, and at the top level there is no path.
constexpr ParamsCase bad_action_params[] = {
    {"not an object", "3", "invalid type: integer `3`, expected struct ActionSetParams"},
    {"no spec", "{}", "missing field `spec`"},
    {"no script", R"({"spec":{"name":"a"}})", "spec: missing field `script`"},
    {"wrong type", R"({"spec":{"name":5,"script":"s"}})",
     "spec.name: invalid type: integer `5`, expected a string"},
    {"nested record", R"({"spec":{"name":"a","script":"s","retry_policy":{"delay_ms":"1"}}})",
     "spec.retry_policy.delay_ms: invalid type: string \"1\", expected i64"},
    {"list element", R"({"spec":{"name":"a","script":"s","health_checks":[{},{"tcp_port":true}]}})",
     "spec.health_checks[1].tcp_port: invalid type: boolean `true`, expected i64"},
    {"env value", R"({"spec":{"name":"a","script":"s","env":{"K":1}}})",
     "spec.env.K: invalid type: integer `1`, expected a string"},
    {"list not an array", R"({"spec":{"name":"a","script":"s","tags":"t"}})",
     "spec.tags: invalid type: string \"t\", expected a sequence"},
};

TEST(ParamsDecoding, NamesTheMemberAtFault) {
  for (const auto& c : bad_action_params) {
    SCOPED_TRACE(c.name);
    auto value = json::read(c.input);
    // The inputs are all well-formed JSON, so a failure after this point comes from fitting the
    // value to the record.
    ASSERT_TRUE(value);
    auto r = decode_params<ActionSetParams>(*value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
  }
}

TEST(ParamsDecoding, NullAndUnknownMembersAndPositionalForm) {
  auto value = json::read(R"({"name":"svc","context":null,"extra":[1,2]})");
  ASSERT_TRUE(value);
  auto r = decode_params<ServiceNameParams>(*value);
  ASSERT_TRUE(r);
  // Equality with a record that sets only name shows that the null context and the unknown member
  // left no trace.
  EXPECT_EQ(*r, (ServiceNameParams{.name = "svc"}));

  // In an array, position alone picks the member, so null must hold the place between name and
  // remove_jobs.
  value = json::read(R"(["svc",null,true])");
  ASSERT_TRUE(value);
  auto stop = decode_params<ServiceStopParams>(*value);
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, (ServiceStopParams{.name = "svc", .remove_jobs = true}));
}

}  // namespace
}  // namespace jorv_proc_sdk
