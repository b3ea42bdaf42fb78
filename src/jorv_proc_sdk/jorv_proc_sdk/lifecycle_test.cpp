/*
 * Tests the conversion of a service definition and the start and stop sequences against a
 * ScriptedPeer, which answers requests by method name from prepared replies. The sequences go
 * through run_against, which runs one coroutine to its end and gathers its result, the printed
 * text and the order of the requested methods. Comparing the whole method list also shows that
 * nothing was sent after a sequence should have ended. The tests count on a method's last reply
 * being given again once its list is used up, so one reply can serve many polls.
 */
#include "jorv_proc_sdk/lifecycle.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "jorv_testing/scripted_peer.hpp"

namespace jorv_proc_sdk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using jorv_testing::Reply;
using jorv_testing::ScriptedPeer;

// Carries the result out through `out`, so that the completion handler of co_spawn only has to
// deal with an exception. `op` is taken by value and lives in this frame; `out` has to outlive the
// run of the io_context.
asio::awaitable<void> store(asio::awaitable<Result<void>> op, std::optional<Result<void>>& out) {
  out.emplace(co_await std::move(op));
}

// What one run left behind. `result` is filled by store and stays empty if the operation did not
// finish normally.
struct Outcome {
  std::optional<Result<void>> result;
  std::string out;
  std::vector<std::string> methods;  // of every request the peer received, in order
};

// Runs `op` to its end with standard output captured, then collects what the peer saw.
template <class Op>
Outcome run_against(ScriptedPeer& peer, Op op) {
  Outcome o;
  // Declared before `io`, so it is destroyed after it: coroutine frames still held by the context
  // can refer to the client until they are gone.
  SupervisorClient client(peer.socket_file());
  asio::io_context io;
  // Has to come before io.run(), during which the coroutine prints its lines.
  testing::internal::CaptureStdout();
  asio::co_spawn(io, store(op(client), o.result), [](std::exception_ptr e) {
    // Passes an exception from the coroutine out of io.run() and into the test; without this it
    // would go unnoticed.
    if (e) std::rethrow_exception(e);
  });
  io.run();
  o.out = testing::internal::GetCapturedStdout();
  for (const auto& raw : peer.received()) {
    o.methods.push_back(ScriptedPeer::method_of(ScriptedPeer::body_of(raw)));
  }
  return o;
}

// Gives "" both for success and when no result was stored, so tests that expect "" also check the
// output or the methods.
std::string error_of(const Outcome& o) {
  if (!o.result || o.result->has_value()) return "";
  return o.result->error().message;
}

ActionSpec action(std::string name) { return ActionSpec{.name = name, .script = "/bin/" + name}; }

// What a start with two actions sends before its first poll. Tests of failing steps compare with a
// prefix of this list.
const std::vector<std::string> registration = {"action.set", "action.set", "service.set",
                                               "service.restart"};

// Works on its own copy, so the shared `registration` stays as it is. with_polls(registration, 4)
// is the four registration calls followed by four times "service.status".
std::vector<std::string> with_polls(std::vector<std::string> methods, std::size_t polls) {
  methods.insert(methods.end(), polls, "service.status");
  return methods;
}

// Shorter than the program's pause, so that the tests count pauses quickly.
constexpr std::chrono::milliseconds poll_interval = 100ms;
// Long enough for the time-out tests to count the pauses between polls.
constexpr std::chrono::seconds timeout_limit = 1s;

// The two actions have to match the two "action.set" entries in `registration`. The limit of 5 s
// is far above what the scripted waits need, so only tests that pass a shorter one run into it.
Outcome start(ScriptedPeer& peer, std::chrono::seconds limit = 5s) {
  return run_against(peer, [limit](SupervisorClient& client) {
    return start_service(client, ServiceConfig{.context_name = "core", .service = {.name = "svc"}},
                         {action("a1"), action("a2")}, "svc", limit, poll_interval);
  });
}

// Scripts the steps before the wait to succeed. The single "action.set" reply serves both actions;
// "service.status" is left to the test.
void script_registration(ScriptedPeer& peer) {
  peer.on("action.set", {Reply::result(R"({"ok":true})")});
  peer.on("service.set", {Reply::result(R"({"ok":true})")});
  peer.on("service.restart", {Reply::result(R"({"job_id":7,"ok":true})")});
}

// Compares the encoded JSON, so a field that was left out shows as a missing key. The expected
// texts list their keys in alphabetical order.
TEST(ServiceDefinition, ConvertsToServiceConfig) {
  struct Case {
    std::string name;
    ServiceDefinition definition;
    std::string want;
  };
  ServiceDefinition full{.context_name = "core",
                         .name = "svc",
                         .description = "d",
                         .status = "start",
                         .service_class = "user",
                         .requires_ = {"db"},
                         .after = {"net"},
                         .critical = true};
  // The two action lists are filled only through add_action, so the checks at the end of the test
  // cover its order as well.
  full.add_action(action("a1"));
  full.add_action(action("a2"));
  ServiceDefinition only_after{.name = "svc", .after = {"net"}};
  const Case cases[] = {
      {"empty strings and lists left out", ServiceDefinition{},
       R"({"config":{"context_name":"","service":{"name":""}}})"},
      {"everything",
       full,
       R"({"config":{"context_name":"core","service":{"actions":["a1","a2"],"class":"user",)"
       R"("critical":true,"dependencies":{"after":["net"],"requires":["db"]},"description":"d",)"
       R"("name":"svc","status":"start"}}})"},
      {"dependencies with after only", only_after,
       R"({"config":{"context_name":"","service":{"dependencies":{"after":["net"]},"name":"svc"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_params(ServiceSetParams{.config = to_service_config(c.definition)}), c.want);
  }
  EXPECT_EQ(full.action_names, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(full.actions[1].name, "a2");
}

TEST(SetEnv, CreatesTheMapOrReplacesTheValue) {
  ActionSpec a = action("a");
  set_env(a, "LOG_FILTER", "debug");
  // The second call finds the map already there and has to replace "debug", not keep it.
  set_env(a, "LOG_FILTER", "info");
  ASSERT_TRUE(a.env.has_value());
  EXPECT_EQ(*a.env, (std::map<std::string, std::string>{{"LOG_FILTER", "info"}}));
}

TEST(StartService, ReadinessWait) {
  struct Case {
    std::string name;
    std::vector<Reply> statuses;
    std::string want_out;
    std::string want_error;
    // Counts the poll that ends the wait too: three answers that fit no list and then "running"
    // make 4.
    std::size_t want_polls;
  };
  // A wait goes on for any state outside both lists: in the third row "starting", "Running" and an
  // answer with only a pid each cost one more poll. A failed call, in contrast, ends it on the
  // spot.
  const Case cases[] = {
      {"running with pid", {Reply::result(R"({"state":"running","pid":4242})")},
       "svc started (pid: Some(4242))\n", "", 1},
      {"ok without pid", {Reply::result(R"({"state":"ok"})")}, "svc started (pid: None)\n", "", 1},
      {"unknown, wrong-case and absent states keep waiting",
       {Reply::result(R"({"state":"starting"})"), Reply::result(R"({"state":"Running"})"),
        Reply::result(R"({"pid":1})"), Reply::result(R"({"state":"running","pid":9})")},
       "svc started (pid: Some(9))\n", "", 4},
      {"failed", {Reply::result(R"({"state":"failed","pid":3})")}, "",
       "svc: startup failed \u2014 state 'failed'", 1},
      {"error after starting",
       {Reply::result(R"({"state":"starting"})"), Reply::result(R"({"state":"error"})")}, "",
       "svc: startup failed \u2014 state 'error'", 2},
      {"status call fails during the wait",
       {Reply::result(R"({"state":"starting"})"), Reply::http(500, "oops")}, "",
       "service_status failed: Transport error: HTTP 500 Internal Server Error from /rpc: oops", 2},
      {"answer is no JSON-RPC", {Reply::http(200, "{}")}, "",
       "service_status failed: Deserialization error: Failed to parse response: missing field "
       "`jsonrpc` at line 1 column 2",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    script_registration(peer);
    peer.on("service.status", c.statuses);
    const auto o = start(peer);
    EXPECT_EQ(error_of(o), c.want_error);
    EXPECT_EQ(o.out, c.want_out);
    // An exact match, so a poll sent after the deciding answer would fail the row.
    EXPECT_EQ(o.methods, with_polls(registration, c.want_polls));
  }
}

TEST(StartService, StopsAtTheFirstFailedStep) {
  struct Case {
    std::string name;
    std::string failing_method;  // answered with `replies`; the others succeed
    std::vector<Reply> replies;
    std::size_t requests;  // what the peer sees, the failing one included
    std::string want_error;
  };
  // The counts follow from the order of the steps: "service.set" comes after two "action.set"
  // calls, so its failure is request 3, and that of "service.restart" is request 4. An answer that
  // arrives but cannot be decoded fails its step just like an RPC or HTTP error.
  const Case cases[] = {
      {"action.set of the first action", "action.set", {Reply::error(-32000, "nope")}, 1,
       "action_set failed for a1: RPC error -32000: nope"},
      {"action.set of the second action", "action.set",
       {Reply::result(R"({"ok":true})"), Reply::http(503, "busy")}, 2,
       "action_set failed for a2: Transport error: HTTP 503 Service Unavailable from /rpc: busy"},
      {"service.set", "service.set", {Reply::error(-32000, "nope")}, 3,
       "service_set failed for svc: RPC error -32000: nope"},
      {"service.set answer of the wrong type", "service.set", {Reply::result(R"({"ok":"yes"})")},
       3,
       "service_set failed for svc: Deserialization error: Failed to deserialize result: invalid "
       "type: string \"yes\", expected a boolean"},
      {"service.restart", "service.restart", {Reply::error(-32000, "nope")}, 4,
       "service_restart failed for svc: RPC error -32000: nope"},
      {"service.restart without job_id", "service.restart", {Reply::result(R"({"ok":true})")}, 4,
       "service_restart failed for svc: Deserialization error: Failed to deserialize result: "
       "missing field `job_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    script_registration(peer);
    // Has to come after script_registration, because it replaces the success reply set there for
    // the same method.
    peer.on(c.failing_method, c.replies);
    // Would let a start that wrongly went on succeed, so going past the failed step shows in the
    // error, the output and the methods.
    peer.on("service.status", {Reply::result(R"({"state":"running"})")});
    const auto o = start(peer);
    EXPECT_EQ(error_of(o), c.want_error);
    EXPECT_EQ(o.out, "");
    // With 3 requests, for example, this expects "action.set", "action.set" and "service.set", and
    // no restart.
    EXPECT_EQ(o.methods, std::vector<std::string>(registration.begin(),
                                                  registration.begin() + c.requests));
  }
}

// An `ok` of false in the answers does not stop the sequence, and neither does a job_id of 0; the
// polled state alone tells whether the service came up.
TEST(StartService, AnswersWithOkFalseCountAsSuccess) {
  ScriptedPeer peer;
  peer.on("action.set", {Reply::result(R"({"ok":false})")});
  peer.on("service.set", {Reply::result(R"({"ok":false})")});
  peer.on("service.restart", {Reply::result(R"({"job_id":0,"ok":false})")});
  peer.on("service.status", {Reply::result(R"({"state":"running"})")});
  const auto o = start(peer);
  EXPECT_EQ(error_of(o), "");
  EXPECT_EQ(o.methods, with_polls(registration, 1));
}

// Without an interval of their own, callers get the program's pause of half a second.
TEST(StartService, PausesHalfASecondByDefault) {
  ScriptedPeer peer;
  script_registration(peer);
  peer.on("service.status",
          {Reply::result(R"({"state":"starting"})"), Reply::result(R"({"state":"running"})")});
  const auto started = std::chrono::steady_clock::now();
  const auto o = run_against(peer, [](SupervisorClient& client) {
    // Leaves out the last argument so that default_poll_interval applies; the helper `start`
    // passes 100 ms instead.
    return start_service(client, ServiceConfig{.context_name = "core", .service = {.name = "svc"}},
                         {action("a1"), action("a2")}, "svc", 5s);
  });
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(error_of(o), "");
  EXPECT_EQ(o.methods, with_polls(registration, 2));
  // Two polls have one pause between them, so the run takes at least 500 ms. The upper bound is
  // loose on purpose, to leave room for a slow machine.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
}

// A wait that never sees its state: one poll at once, then one every 100 ms until the limit
// has passed. At most ten polls in a second proves pauses of at least 100 ms; at least six,
// that they are shorter than 200 ms, even when each poll takes almost 100 ms.
void expect_timed_out(const Outcome& o, std::chrono::nanoseconds took, std::size_t polls,
                      const std::string& want_error) {
  EXPECT_EQ(error_of(o), want_error);
  EXPECT_EQ(o.out, "");
  // A time-out is returned only once the deadline has passed, so a shorter run means that the wait
  // gave up early.
  EXPECT_GE(took, timeout_limit);
  EXPECT_GE(polls, 6u);
  // At the earliest, polls start at 0, 100, and so on up to 900 ms. An eleventh would need ten
  // pauses of 100 ms plus ten calls, which is past the limit of 1 s.
  EXPECT_LE(polls, 10u);
}

TEST(StartService, TimesOutAfterTheLimit) {
  ScriptedPeer peer;
  script_registration(peer);
  // In the wrong case the state is neither reached nor failed, and as the only reply it comes back
  // at every poll, so only the deadline can end the wait.
  peer.on("service.status", {Reply::result(R"({"state":"RUNNING"})")});
  const auto started = std::chrono::steady_clock::now();
  const auto o = start(peer, timeout_limit);
  // The registration calls are taken off the request count to leave the polls. The measured time
  // still includes them, which does no harm as it is only checked against a lower bound.
  expect_timed_out(o, std::chrono::steady_clock::now() - started,
                   o.methods.size() - registration.size(), "svc: startup timeout (1s)");
}

// The counterpart of `start`, with the same short poll interval. It needs "service.status"
// scripted for the check before the stop as well as for the polls.
Outcome stop(ScriptedPeer& peer, std::chrono::seconds limit = 5s) {
  return run_against(peer, [limit](SupervisorClient& client) {
    return stop_service(client, "svc", limit, poll_interval);
  });
}

TEST(StopService, StatesBeforeAndWhileStopping) {
  struct Case {
    std::string name;
    // The first reply answers the check before the stop and the later ones answer the polls. A
    // single reply serves both, as in the row where "failed" is seen before and after the stop.
    std::vector<Reply> statuses;
    std::string want_out;
    std::string want_error;
    std::vector<std::string> want_methods;
  };
  // Expected when the service is already down, and also when the first status call fails: in both
  // cases no stop is sent.
  const std::vector<std::string> check_only = {"service.status"};
  const std::vector<std::string> stop_and_poll = {"service.status", "service.stop",
                                                  "service.status"};
  // "created" appears on both sides of the stop: seen by the first check it means already stopped,
  // but seen by a poll it only keeps the wait going, as "ok" and "Exited" do.
  const Case cases[] = {
      {"exited before", {Reply::result(R"({"state":"exited"})")}, "svc is already stopped\n", "",
       check_only},
      {"halted before", {Reply::result(R"({"state":"halted"})")}, "svc is already stopped\n", "",
       check_only},
      {"created before", {Reply::result(R"({"state":"created"})")}, "svc is already stopped\n", "",
       check_only},
      {"running, then exited",
       {Reply::result(R"({"state":"running"})"), Reply::result(R"({"state":"exited"})")},
       "svc stopped\n", "", stop_and_poll},
      {"no state, then halted",
       {Reply::result(R"({})"), Reply::result(R"({"state":"halted"})")}, "svc stopped\n", "",
       stop_and_poll},
      {"failed is sent a stop, and failed while waiting ends it",
       {Reply::result(R"({"state":"failed"})")}, "", "svc: stop failed \u2014 state 'failed'",
       stop_and_poll},
      {"error while waiting",
       {Reply::result(R"({"state":"running"})"), Reply::result(R"({"state":"error"})")}, "",
       "svc: stop failed \u2014 state 'error'", stop_and_poll},
      {"created, ok and wrong case keep waiting",
       {Reply::result(R"({"state":"running"})"), Reply::result(R"({"state":"created"})"),
        Reply::result(R"({"state":"ok"})"), Reply::result(R"({"state":"Exited"})"),
        Reply::result(R"({"state":"exited"})")},
       "svc stopped\n", "",
       {"service.status", "service.stop", "service.status", "service.status", "service.status",
        "service.status"}},
      {"first status fails", {Reply::error(-32601, "no such method")}, "",
       "service_status failed for svc: RPC error -32601: no such method", check_only},
      {"status fails while waiting",
       {Reply::result(R"({"state":"running"})"), Reply::http(404, "")}, "",
       "service_status failed: Transport error: HTTP 404 Not Found from /rpc: ", stop_and_poll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    // With `ok` false in this answer the rows still expect the polling to go on, so the outcome
    // rests on the states alone.
    peer.on("service.stop", {Reply::result(R"({"cancelled":0,"ok":false})")});
    peer.on("service.status", c.statuses);
    const auto o = stop(peer);
    EXPECT_EQ(error_of(o), c.want_error);
    EXPECT_EQ(o.out, c.want_out);
    EXPECT_EQ(o.methods, c.want_methods);
  }
}

TEST(StopService, AStopThatFailsEndsIt) {
  struct Case {
    std::string name;
    Reply stop;
    std::string want_error;
  };
  // One stop is answered but lacks a required field, the other gets no answer at all; both have to
  // end the sequence as a failed "service.stop".
  const Case cases[] = {
      {"answer without cancelled", Reply::result(R"({"ok":true})"),
       "service_stop failed for svc: Deserialization error: Failed to deserialize result: "
       "missing field `cancelled`"},
      {"connection closed unanswered", Reply::close(),
       "service_stop failed for svc: Transport error: Request failed: end of stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.on("service.status", {Reply::result(R"({"state":"running"})")});
    peer.on("service.stop", {c.stop});
    const auto o = stop(peer);
    EXPECT_EQ(error_of(o), c.want_error);
    EXPECT_EQ(o.out, "");
    // No status request follows the failed stop, which shows that the wait never began.
    EXPECT_EQ(o.methods, (std::vector<std::string>{"service.status", "service.stop"}));
  }
}

TEST(StopService, TimesOutAfterTheLimit) {
  ScriptedPeer peer;
  peer.on("service.stop", {Reply::result(R"({"cancelled":1,"ok":true})")});
  // This one reply answers the first check, so that a stop is sent, and then every poll, so that
  // the service never appears to go down.
  peer.on("service.status", {Reply::result(R"({"state":"running"})")});
  const auto started = std::chrono::steady_clock::now();
  const auto o = stop(peer, timeout_limit);
  // The first status and the stop come before the wait.
  expect_timed_out(o, std::chrono::steady_clock::now() - started, o.methods.size() - 2,
                   "svc: stop timeout (1s)");
}

}  // namespace
}  // namespace jorv_proc_sdk
