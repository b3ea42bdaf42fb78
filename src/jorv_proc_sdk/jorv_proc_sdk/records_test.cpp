/*
 * Checks the JSON form of the records in both directions, by exact text on the way out and by
 * record equality or exact error text on the way in. Responses are decoded from a shared table of
 * raw bodies and from a few inline ones, params are encoded and compared byte for byte, and params
 * are read back as a supervisor would read them. The helpers reduce a decoding to one string, so
 * success and failure are compared the same way. Because member order, omission of absent members
 * and error wording are all part of the expected text, a change to a record's description or to
 * the codec's messages shows up here.
 */
#include "jorv_proc_sdk/client_records.hpp"
#include "jorv_proc_sdk/supervisor_records.hpp"

#include <cstdint>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "openrpc/json.hpp"
#include "openrpc/json_reader.hpp"
#include "openrpc/json_writer.hpp"
#include "openrpc/jsonrpc.hpp"

namespace jorv_proc_sdk {
namespace {

namespace json = openrpc::json;

// Gathers six bits per character and emits a byte whenever eight or more are waiting. Bits left at
// the end are dropped: "TWE=" holds 18 bits, gives the 16 of "Ma", and the last two are discarded.
std::string base64_decode(std::string_view in) {
  // Maps a character to its six-bit value, with -1 for anything outside the standard alphabet, so
  // the caller can tell it from 'A', which is 0.
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // Unsigned, because bytes already emitted are never cleared and just shift out at the top. At
  // most 7 bits are pending before a character is added, so no more than 13 matter at a time.
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    // The test is for any character outside the alphabet, so a line break would be passed over as
    // '=' is. It must come before the shift, or -1 would fill the buffer with ones.
    if (v < 0) continue;  // padding
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The mask removes older bits still above the new byte. For "TWE=", after 'T' (19) and 'W'
      // (22) the buffer is 1238 with 12 bits; shifting by 4 gives 77, 'M', and leaves 4 bits
      // pending.
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// What the client does with a body: the UTF-8 check, then decoding.
template <class Output>
openrpc::Result<Output> decode_body(std::string_view body) {
  // A body that fails this check returns its own error and never reaches the JSON decoder, so such
  // table lines expect the UTF-8 error and not a parse error.
  if (auto utf8 = openrpc::check_body_utf8(body); !utf8) return utf8.error();
  return decode_response<Output>(body);
}

// The outcome as one comparable text: the decoded record as JSON, or the error's display text.
template <class Output>
std::string outcome(std::string_view body) {
  // Encoding the record again makes the comparison cover only what the record holds: members it
  // doesn't know are gone, and absent optionals are left out.
  auto r = decode_body<Output>(body);
  if (!r) return "error: " + r.error().display();
  return "ok: " + encode_output(*r);
}

// Builds the text that outcome() should return from one entry of the table. The entry must be an
// object with either "ok", holding the record as JSON, or "error", holding the display text as a
// string; "ok" wins if both are there.
std::string expected_outcome(const json::Value& want) {
  const auto& o = *want.get_if<json::Object>();
  if (auto it = o.find("ok"); it != o.end()) return "ok: " + json::write(it->second);
  return "error: " + *o.at("error").get_if<std::string>();
}

// Each line of the table is an object with "name", "body_b64" and "results", the last keyed by
// record type. One body is decoded as all five output types, since the same bytes may suit one
// record and fail for another. Base64 lets a line carry bytes that JSON text can't hold directly,
// such as malformed UTF-8.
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
    // This reference and `name` point into `parsed`, which lives until the end of the iteration.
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
  // Without this, a file that opens but has no entries would pass with nothing compared.
  EXPECT_GT(lines, 0);
}


// Owns its strings, because `got` is built at run time by encode_params.
struct WriteCase {
  std::string name, got, want;
};

// Compares whole encoded texts, so a misplaced, missing or extra member fails. The pattern to keep
// is that an absent optional is omitted while one that is set is written even when empty or false:
// no `tags` gives no member, an empty vector gives "tags":[], and an empty RetryPolicy gives
// "retry_policy":{}. Required members are written even as empty strings.
TEST(EncodeParams, MemberOrderAndOmission) {
  const WriteCase cases[] = {
      {"only name and script", encode_params(ActionSetParams{.spec = {.name = "a", .script = "s"}}),
       R"({"spec":{"name":"a","script":"s"}})"},
      {"empty tags kept", encode_params(ActionSetParams{.spec = {.name = "a", .script = "s", .tags = std::vector<std::string>{}}}),
       R"({"spec":{"name":"a","script":"s","tags":[]}})"},
      {"empty retry policy", encode_params(ActionSetParams{.spec = {.name = "a", .retry_policy = RetryPolicy{}, .script = "s"}}),
       R"({"spec":{"name":"a","retry_policy":{},"script":"s"}})"},
      {"false and negative", encode_params(ActionSetParams{.spec = {.name = "a", .retry_policy = RetryPolicy{.delay_ms = -5}, .script = "s", .tty = false}}),
       R"({"spec":{"name":"a","retry_policy":{"delay_ms":-5},"script":"s","tty":false}})"},
      {"context after spec", encode_params(ActionSetParams{.spec = {.name = "", .script = ""}, .context = ""}),
       R"({"spec":{"name":"","script":""},"context":""})"},
      {"every ActionSpec member in order",
       encode_params(ActionSetParams{.spec = {
           .depends_on = std::vector<ActionDependency>{{.action = "x"}, {.action = "y", .dep_type = "after"}},
           .description = "d", .dir = "/w",
           .env = std::map<std::string, std::string>{{"Z", "1"}, {"A", "q\"\n"}},
           .health_checks = std::vector<HealthCheck>{{.http_url = "h", .openrpc_http_url = "o", .tcp_port = 80}, {}},
           .interpreter = "sh", .is_process = false,
           .kill_other = KillOther{.action = "k", .port = std::vector<std::int64_t>{1, -2}, .process_filters = std::vector<std::string>{"p"}},
           .log_level_max = 3, .name = "n",
           .retry_policy = RetryPolicy{.stability_period_ms = 9},
           .schedule_policy = SchedulePolicy{.cron = "* *", .end_time = 2, .interval_ms = 3, .nr_of_instances = 4, .start_time = 1},
           .script = "s", .stop_signal = "SIGINT", .stop_timeout_ms = 7, .tags = std::vector<std::string>{"t1", "t2"},
           .timeout_ms = 8, .tty = true}}),
       R"({"spec":{"depends_on":[{"action":"x"},{"action":"y","dep_type":"after"}],"description":"d","dir":"/w",)"
       R"("env":{"A":"q\"\n","Z":"1"},"health_checks":[{"http_url":"h","openrpc_http_url":"o","tcp_port":80},{}],)"
       R"("interpreter":"sh","is_process":false,"kill_other":{"action":"k","port":[1,-2],"process_filters":["p"]},)"
       R"("log_level_max":3,"name":"n","retry_policy":{"stability_period_ms":9},)"
       R"("schedule_policy":{"cron":"* *","end_time":2,"interval_ms":3,"nr_of_instances":4,"start_time":1},)"
       R"("script":"s","stop_signal":"SIGINT","stop_timeout_ms":7,"tags":["t1","t2"],"timeout_ms":8,"tty":true}})"},
      {"every member of the nested records in order",
       encode_params(ActionSetParams{.spec = {
           .health_checks = std::vector<HealthCheck>{{
               .action = "a",
               .health_check_policy = HealthCheckPolicy{.interval_ms = 1, .retries = 2, .start_period_ms = 3, .timeout_ms = 4},
               .http_url = "h", .openrpc_http_url = "o", .openrpc_socket = "/s", .tcp_port = 5}},
           .kill_other = KillOther{.action = "k", .port = std::vector<std::int64_t>{6},
                                   .process_filters = std::vector<std::string>{"p"}, .socket = std::vector<std::string>{"/k"}},
           .name = "n",
           .retry_policy = RetryPolicy{.backoff = false, .delay_ms = 7, .max_attempts = 8, .max_delay_ms = 9,
                                       .stability_period_ms = 10, .start_timeout_ms = 11},
           .script = "s"}}),
       R"({"spec":{"health_checks":[{"action":"a","health_check_policy":{"interval_ms":1,"retries":2,"start_period_ms":3,"timeout_ms":4},)"
       R"("http_url":"h","openrpc_http_url":"o","openrpc_socket":"/s","tcp_port":5}],)"
       R"("kill_other":{"action":"k","port":[6],"process_filters":["p"],"socket":["/k"]},"name":"n",)"
       R"("retry_policy":{"backoff":false,"delay_ms":7,"max_attempts":8,"max_delay_ms":9,"stability_period_ms":10,"start_timeout_ms":11},)"
       R"("script":"s"}})"},
      {"service with name only", encode_params(ServiceSetParams{.config = {.context_name = "", .service = {.name = "svc"}}}),
       R"({"config":{"context_name":"","service":{"name":"svc"}}})"},
      {"service members in order",
       encode_params(ServiceSetParams{.config = {.context_name = "c", .service = {
           .actions = std::vector<std::string>{}, .critical = false,
           .dependencies = ServiceDependencies{.after = std::vector<std::string>{"a"}, .conflicts = std::vector<std::string>{"c"},
                                               .requires_ = std::vector<std::string>{"r"}, .wants = std::vector<std::string>{"w"}},
           .description = "d", .name = "svc"}}}),
       R"({"config":{"context_name":"c","service":{"actions":[],"critical":false,"dependencies":{"after":["a"],"conflicts":["c"],"requires":["r"],"wants":["w"]},"description":"d","name":"svc"}}})"},
      {"every ServiceSpec member in order, keywords under their JSON names",
       encode_params(ServiceSetParams{.config = {.context_name = "c", .service = {
           .actions = std::vector<std::string>{"a"}, .class_ = "user", .critical = true,
           .dependencies = ServiceDependencies{.requires_ = std::vector<std::string>{}},
           .description = "d", .name = "svc", .status = "start"}}}),
       R"({"config":{"context_name":"c","service":{"actions":["a"],"class":"user","critical":true,"dependencies":{"requires":[]},"description":"d","name":"svc","status":"start"}}})"},
      {"empty dependencies", encode_params(ServiceSetParams{.config = {.context_name = "c", .service = {.dependencies = ServiceDependencies{}, .name = "s"}}}),
       R"({"config":{"context_name":"c","service":{"dependencies":{},"name":"s"}}})"},
      {"name params", encode_params(ServiceNameParams{.name = "jorv_biz"}), R"({"name":"jorv_biz"})"},
      {"name params with context", encode_params(ServiceNameParams{.name = "n", .context = "c"}), R"({"name":"n","context":"c"})"},
      {"stop params", encode_params(ServiceStopParams{.name = "n"}), R"({"name":"n"})"},
      {"stop params, remove_jobs false", encode_params(ServiceStopParams{.name = "n", .remove_jobs = false}),
       R"({"name":"n","remove_jobs":false})"},
      {"stop params, all", encode_params(ServiceStopParams{.name = "n", .context = "c", .remove_jobs = true}),
       R"({"name":"n","context":"c","remove_jobs":true})"},
      {"strings escaped", encode_params(ServiceNameParams{.name = std::string("a\"\\/\x01\x7f\xC3\xA9", 8)}),
       "{\"name\":\"a\\\"\\\\/\\u0001\x7f\xC3\xA9\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// A result may be an object, matched by member name, or an array, matched by position in the
// described order.
TEST(DecodeResponse, RecordsByValue) {
  // The unknown "extra" member is skipped along with its nested value, and the optionals not in
  // the body stay empty, which the equality below checks.
  auto status = decode_response<ServiceStatusOutput>(
      R"({"jsonrpc":"2.0","id":1,"result":{"state":"running","pid":4242,"extra":{"x":[]}}})");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ServiceStatusOutput{.pid = 4242, .state = "running"}));

  // Position 0 fills `cancelled` and position 1 fills `ok`, so swapping the two in the record's
  // description would break this form while the object form still worked.
  auto stop = decode_response<ServiceStopOutput>(R"({"jsonrpc":"2.0","id":1,"result":[3,true]})");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(*stop, (ServiceStopOutput{.cancelled = 3, .ok = true}));

  // The element that is there is valid, so the fault reported is the count.
  EXPECT_EQ(decode_response<ServiceStopOutput>(R"({"jsonrpc":"2.0","id":1,"result":[3]})").error().display(),
            "Deserialization error: Failed to deserialize result: invalid length 1, expected struct ServiceStopOutput with 2 elements");
  // This array is also one short, yet the type error is what comes back: elements are decoded in
  // turn, and the first bad one ends the decoding before the length is judged.
  EXPECT_EQ(decode_response<ServiceStopOutput>(R"({"jsonrpc":"2.0","id":1,"result":[true]})").error().display(),
            "Deserialization error: Failed to deserialize result: invalid type: boolean `true`, expected i64");
  EXPECT_EQ(decode_response<ActionSetOutput>(R"({"jsonrpc":"2.0","id":1,"result":[]})").error().display(),
            "Deserialization error: Failed to deserialize result: invalid length 0, expected struct ActionSetOutput with 1 element");
  // A fractional number is refused for an integer member, not truncated to 4.
  EXPECT_EQ(decode_response<ServiceStatusOutput>(R"({"jsonrpc":"2.0","id":1,"result":{"pid":4.5}})").error().display(),
            "Deserialization error: Failed to deserialize result: invalid type: floating point `4.5`, expected i64");
}

// Reading params back, as the supervisor's side does: what was encoded reads back equal.
TEST(ParamsDecoding, EncodedParamsReadBack) {
  // Mixes nested records, a map, negative numbers and an empty list. The empty `tags` matters
  // because the defaulted equality tells a set but empty vector from an absent one.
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
  auto back = decode_params<ActionSetParams>(encode_params(action));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, action);

  // Sets `class_` and `requires_` so the renaming is exercised both ways. If only the writer
  // renamed them, the reader would take "class" for an unknown member, leave `class_` empty and
  // fail the comparison.
  ServiceSetParams service{.config = {.context_name = "core",
                                      .service = {.actions = std::vector<std::string>{"a", "b"},
                                                  .class_ = "user",
                                                  .dependencies = ServiceDependencies{
                                                      .requires_ = std::vector<std::string>{"x"}},
                                                  .name = "svc"}}};
  auto service_back = decode_params<ServiceSetParams>(encode_params(service));
  ASSERT_TRUE(service_back) << service_back.error().message;
  EXPECT_EQ(*service_back, service);
}

// Views suffice here, as the tables below are constexpr and refer only to string literals.
struct ParamsCase {
  std::string_view name, input, want;
};
// The expected text starts with the path to the fault: dots between members, [n] for list
// elements, and the key itself for a map entry. A fault at the top level has no path, and a
// missing field is reported under the record that lacks it, as in "spec: missing field `script`".
// In the list case the first element {} is valid, so the path names index 1.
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

// Paths use the JSON names, so a caller sees "class" and "requires", not the C++ spellings with an
// underscore. The last case shows that nested records accept the positional form too, here with
// one element where two are needed.
constexpr ParamsCase bad_service_params[] = {
    {"keyword member", R"({"config":{"context_name":"c","service":{"name":"s","class":1}}})",
     "config.service.class: invalid type: integer `1`, expected a string"},
    {"keyword member in a nested record",
     R"({"config":{"context_name":"c","service":{"name":"s","dependencies":{"requires":[true]}}}})",
     "config.service.dependencies.requires[0]: invalid type: boolean `true`, expected a string"},
    {"positional record", R"({"config":["c"]})",
     "config: invalid length 1, expected struct ServiceConfig with 2 elements"},
};

// Params has to be given explicitly, since the cases are plain text and don't say which record
// they are meant for.
template <class Params>
void expect_params_faults(std::span<const ParamsCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_params<Params>(c.input);
    // Stops before error() is read on a result that holds a value. The assertion leaves only this
    // helper, so the rest of this table is skipped but the caller still runs its next one.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
  }
}

TEST(ParamsDecoding, NamesTheMemberAtFault) {
  expect_params_faults<ActionSetParams>(bad_action_params);
  expect_params_faults<ServiceSetParams>(bad_service_params);
}

// For an optional member, null reads the same as leaving it out.
TEST(ParamsDecoding, NullAndUnknownMembersAndPositionalForm) {
  auto r = decode_params<ServiceNameParams>(R"({"name":"svc","context":null,"extra":[1,2]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ServiceNameParams{.name = "svc"}));

  // Here null also keeps the place of `context`, so that true lands on `remove_jobs`, the third
  // member.
  auto stop = decode_params<ServiceStopParams>(R"(["svc",null,true])");
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, (ServiceStopParams{.name = "svc", .remove_jobs = true}));
}

}  // namespace
}  // namespace jorv_proc_sdk
