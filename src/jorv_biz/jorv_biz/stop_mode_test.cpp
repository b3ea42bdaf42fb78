// `jorv_biz --stop` as users run it, against a scripted supervisor on a real socket.
#include "jorv_biz/stop_mode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jorv_testing/process.hpp"
#include "jorv_testing/scripted_peer.hpp"

namespace jorv_biz {
namespace {

using namespace std::chrono_literals;
using jorv_testing::Reply;
using jorv_testing::ScriptedPeer;

const std::string binary = JORV_BIZ_BINARY;

std::string request(std::string_view method, int id) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{{"name":"jorv_biz"}},"id":{}}})",
                     method, id);
}

jorv_testing::ProcessResult stop(const ScriptedPeer& peer, std::chrono::milliseconds limit = 20s) {
  // No socket directory is set: the stop mode needs none.
  return jorv_testing::run_process(
      jorv_testing::Command{binary, {binary, "--stop"}, {"JORV_PROC_SOCKET=" + peer.socket_file()}, ""},
      limit);
}

TEST(StopMode, AlreadyStoppedSendsNothingMore) {
  for (const std::string state : {"exited", "halted", "created"}) {
    SCOPED_TRACE(state);
    ScriptedPeer peer;
    peer.on("service.status", {Reply::result(fmt::format(R"({{"state":"{}"}})", state))});
    const auto r = stop(peer);
    EXPECT_EQ(r.out, "jorv_biz is already stopped\njorv_biz stopped successfully\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(peer.received_bodies(), (std::vector<std::string>{"", request("service.status", 1)}));
  }
}

TEST(StopMode, StopsAndWaitsUntilDown) {
  ScriptedPeer peer;
  peer.on("service.status", {Reply::result(R"({"state":"running","pid":7})"),
                             Reply::result(R"({"state":"created"})"),
                             Reply::result(R"({"state":"exited"})")});
  peer.on("service.stop", {Reply::result(R"({"cancelled":0,"ok":false})")});
  const auto r = stop(peer);
  EXPECT_EQ(r.out, "jorv_biz stopped\njorv_biz stopped successfully\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(peer.received_bodies(),
            (std::vector<std::string>{"", request("service.status", 1), request("service.stop", 2),
                                      request("service.status", 3), request("service.status", 4)}));
}

TEST(StopMode, EachFailureEndsTheModeWithItsMessage) {
  struct Case {
    std::string name;
    std::vector<Reply> statuses;
    std::vector<Reply> stops;
    std::string want_err;
    std::size_t connections;  // the factory's test connection included
  };
  const Case cases[] = {
      {"first status", {Reply::error(-32601, "Method not found")}, {},
       "Error: service_status failed for jorv_biz: RPC error -32601: Method not found\n", 2},
      {"stop", {Reply::result(R"({"state":"running"})")}, {Reply::close()},
       "OpenRPC transport: connection error: end of stream\n"
       "Error: service_stop failed for jorv_biz: Transport error: Request failed: end of stream\n",
       3},
      {"status while waiting",
       {Reply::result(R"({"state":"running"})"), Reply::result(R"({"state":"stopping"})"),
        Reply::http(404, "gone")},
       {Reply::result(R"({"cancelled":1,"ok":true})")},
       "Error: service_status failed: Transport error: HTTP 404 Not Found from /rpc: gone\n", 5},
      {"failed while waiting", {Reply::result(R"({"state":"failed"})")},
       {Reply::result(R"({"cancelled":1,"ok":true})")},
       "Error: jorv_biz: stop failed \xE2\x80\x94 state 'failed'\n", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.on("service.status", c.statuses);
    if (!c.stops.empty()) peer.on("service.stop", c.stops);
    const auto r = stop(peer);
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(peer.received().size(), c.connections);
  }
}

TEST(StopModeSlow, TimesOutAfterFifteenSeconds) {
  ScriptedPeer peer;
  peer.on("service.status", {Reply::result(R"({"state":"running"})")});
  peer.on("service.stop", {Reply::result(R"({"cancelled":1,"ok":true})")});
  const auto started = std::chrono::steady_clock::now();
  const auto r = stop(peer, 40s);
  EXPECT_EQ(r.err, "Error: jorv_biz: stop timeout (15s)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);
  const auto polls = peer.received().size() - 3;
  EXPECT_GE(polls, 27u);
  EXPECT_LE(polls, 32u);
}

}  // namespace
}  // namespace jorv_biz
