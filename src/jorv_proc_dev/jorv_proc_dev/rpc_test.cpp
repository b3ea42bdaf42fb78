#include "jorv_proc_dev/rpc.hpp"

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "jorv_proc_sdk/client_records.hpp"
#include "jorv_testing/scripted_peer.hpp"

namespace jorv_proc_dev {
namespace {

// `want` is compared character for character, so member order and spacing in the response count.
// An empty `want` stands for a notification.
struct Case {
  std::string_view name, request, want;
};

// Requests that need no running child: registration, status of a registered service and
// every error answer.
constexpr Case cases[] = {
    {"not JSON", "hello",
     R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: expected value at line 1 column 1"},"id":null})"},
    {"truncated", R"({"jsonrpc":"2.0")",
     R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: EOF while parsing an object at line 1 column 16"},"id":null})"},
    {"not UTF-8", "\"\xff\"",
     R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: request body is not valid UTF-8"},"id":null})"},
    {"batch", "[]",
     R"j({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: expected one request object (batches are not served)"},"id":null})j"},
    {"old version", R"({"jsonrpc":"1.0","method":"service.status","params":{"name":"svc"},"id":4})",
     R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: \"jsonrpc\" must be \"2.0\""},"id":4})"},
    {"unknown method", R"({"jsonrpc":"2.0","method":"service.remove","params":{},"id":5})",
     R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: service.remove"},"id":5})"},
    {"params missing a member", R"({"jsonrpc":"2.0","method":"service.status","params":{},"id":6})",
     R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: missing field `name`"},"id":6})"},
    {"params of a wrong type",
     R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"name":"a","script":"s","stop_timeout_ms":"10"}},"id":7})",
     R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: spec.stop_timeout_ms: invalid type: string \"10\", expected i64"},"id":7})"},
    {"no params at all", R"({"jsonrpc":"2.0","method":"service.stop","id":8})",
     R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: missing field `name`"},"id":8})"},
    {"unknown service", R"({"jsonrpc":"2.0","method":"service.restart","params":{"name":"nope"},"id":9})",
     R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"unknown service \"nope\""},"id":9})"},
    {"refused action", R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"interpreter":"sh","name":"a","script":"s"}},"id":10})",
     R"j({"jsonrpc":"2.0","error":{"code":-32602,"message":"action \"a\": unsupported interpreter \"sh\" (only \"exec\")"},"id":10})j"},
    {"action.set", R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"name":"a","script":"/bin/true"}},"id":11})",
     R"({"jsonrpc":"2.0","result":{"ok":true},"id":11})"},
    {"service.set",
     R"({"jsonrpc":"2.0","method":"service.set","params":{"config":{"context_name":"core","service":{"actions":["a"],"name":"svc"}}},"id":12})",
     R"({"jsonrpc":"2.0","result":{"ok":true},"id":12})"},
    {"status, string id", R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":"x"})",
     R"({"jsonrpc":"2.0","result":{"current_run_id":0,"name":"svc","restarts":0,"state":"created"},"id":"x"})"},
    {"stop of a never started service", R"({"id":13,"method":"service.stop","jsonrpc":"2.0","params":{"name":"svc"}})",
     R"({"jsonrpc":"2.0","result":{"cancelled":0,"ok":true},"id":13})"},
    {"notification", R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"}})", ""},
    {"action depending on itself",
     R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"depends_on":[{"action":"loop"}],"name":"loop","script":"/bin/true"}},"id":14})",
     R"({"jsonrpc":"2.0","result":{"ok":true},"id":14})"},
    {"service of a cycle",
     R"({"jsonrpc":"2.0","method":"service.set","params":{"config":{"context_name":"core","service":{"actions":["loop"],"name":"cyclic"}}},"id":15})",
     R"({"jsonrpc":"2.0","result":{"ok":true},"id":15})"},
    {"cycle", R"({"jsonrpc":"2.0","method":"service.restart","params":{"name":"cyclic"},"id":16})",
     R"({"jsonrpc":"2.0","error":{"code":-32004,"message":"service \"cyclic\": its actions depend on each other in a cycle (depends_on): loop -> loop"},"id":16})"},
    {"bad id", R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":[1]})",
     R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: \"id\" must be a number or a string"},"id":null})"},
};

TEST(HandleRequest, AnswersEachRequest) {
  jorv_testing::TempDir dir;
  boost::asio::io_context io;
  // Declared after `dir` and `io`, so it is destroyed before the directory and the context it was
  // given.
  Supervisor supervisor(io.get_executor(), dir.path());
  for (const auto& c : cases) {
    // Puts the case's name into the failure message. EXPECT_EQ carries on after a mismatch, so one
    // wrong answer does not hide the later ones.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handle_request(c.request, supervisor), c.want);
  }
}

// The refusals that need a full registry or a shutdown, each with the supervisor's own code.
TEST(HandleRequest, AnswersEachRefusalWithItsCode) {
  jorv_testing::TempDir dir;
  boost::asio::io_context io;
  Supervisor supervisor(io.get_executor(), dir.path());
  for (std::size_t i = 0; i < max_services; ++i) {
    ASSERT_TRUE(supervisor.service_set({.service = {.name = "s" + std::to_string(i)}}));
  }
  EXPECT_EQ(handle_request(R"({"jsonrpc":"2.0","method":"service.set","params":{"config":{"context_name":"core","service":{"name":"one-more"}}},"id":1})",
                           supervisor),
            R"({"jsonrpc":"2.0","error":{"code":-32003,"message":"cannot register service \"one-more\": 100 services are the most this supervisor keeps"},"id":1})");
  ASSERT_TRUE(supervisor.service_set(
      {.service = {.actions = std::vector<std::string>{"ghost"}, .name = "s0"}}));
  EXPECT_EQ(handle_request(R"({"jsonrpc":"2.0","method":"service.restart","params":{"name":"s0"},"id":2})",
                           supervisor),
            R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"service \"s0\" names unknown action \"ghost\""},"id":2})");
  supervisor.shutdown([] {});
  EXPECT_EQ(handle_request(R"({"jsonrpc":"2.0","method":"service.restart","params":{"name":"s1"},"id":3})",
                           supervisor),
            R"({"jsonrpc":"2.0","error":{"code":-32002,"message":"the supervisor is shutting down"},"id":3})");
}

// What the program's own client makes of the answers.
TEST(HandleRequest, AnswersDecodeAsTheClientReadsThem) {
  jorv_testing::TempDir dir;
  boost::asio::io_context io;
  Supervisor supervisor(io.get_executor(), dir.path());
  // A real script is needed because this test starts the service. It must be executable, as its
  // `#!` line names the shell to run it.
  const std::string script = dir.file("a.sh");
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    // exec replaces the shell with sleep, so no second process is left under the script's pid.
    // Thirty seconds keeps it alive well beyond the requests below.
    std::fputs("#!/bin/sh\nexec sleep 30\n", f);
    // Closing flushes the text to disk and releases the write handle; Linux refuses to execute a
    // file that is still open for writing.
    std::fclose(f);
    ::chmod(script.c_str(), 0755);
  }
  // `params` is spliced in as it stands and so must be complete JSON text, as encode_params
  // returns. The method name is quoted but not escaped, which suits the plain names used here.
  const auto request = [](std::string_view method, const std::string& params) {
    return R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" + params +
           R"(,"id":1})";
  };
  using namespace jorv_proc_sdk;
  auto set = decode_response<ActionSetOutput>(handle_request(
      request("action.set", encode_params(ActionSetParams{.spec = {.name = "a", .script = script}})),
      supervisor));
  // Stops the test on an error answer, since the next line dereferences the result; the other
  // ASSERT lines before a dereference do the same.
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->ok);
  // Comes after action.set because the service lists action `a` by name.
  ASSERT_TRUE(decode_response<ServiceSetOutput>(handle_request(
      request("service.set", encode_params(ServiceSetParams{
                                 .config = {.context_name = "core",
                                            .service = {.actions = std::vector<std::string>{"a"},
                                                        .name = "svc"}}})),
      supervisor)));
  // Restart and status take the same params record, so one encoded text serves both.
  const std::string by_name = encode_params(ServiceNameParams{.name = "svc"});
  auto restart = decode_response<ServiceRestartOutput>(handle_request(request("service.restart", by_name), supervisor));
  ASSERT_TRUE(restart);
  // The first job of a fresh supervisor is numbered 1; an earlier restart added to this test would
  // shift it.
  EXPECT_EQ(restart->job_id, 1);
  // Asked straight after the restart, with no wait in between, so the child has a pid but has not
  // yet counted as having stayed up.
  auto status = decode_response<ServiceStatusOutput>(handle_request(request("service.status", by_name), supervisor));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "starting");  // "running" once it has stayed up
  EXPECT_TRUE(status->pid);
  auto stop = decode_response<ServiceStopOutput>(
      handle_request(request("service.stop", encode_params(ServiceStopParams{.name = "svc"})), supervisor));
  ASSERT_TRUE(stop);
  // One job was under way, so one is cancelled; the table's stop of a never started service
  // expects 0.
  EXPECT_EQ(stop->cancelled, 1);
  // `other` was never registered, so the refusal must come through the client's decoder as an
  // error. Its display text joins the code -32000 and the message, with the quotes around the name
  // unescaped again.
  auto missing = decode_response<ServiceStatusOutput>(
      handle_request(request("service.status", encode_params(ServiceNameParams{.name = "other"})), supervisor));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "RPC error -32000: unknown service \"other\"");
}

}  // namespace
}  // namespace jorv_proc_dev
