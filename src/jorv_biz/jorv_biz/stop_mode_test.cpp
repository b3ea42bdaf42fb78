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
  ScriptedPeer peer;
  peer.on("service.status", {Reply::result(R"({"state":"exited"})")});
  const auto r = stop(peer);
  EXPECT_EQ(r.out, "jorv_biz is already stopped\njorv_biz stopped successfully\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(peer.received_bodies(), (std::vector<std::string>{"", request("service.status", 1)}));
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

// Each step's failures are the lifecycle's business; here only how one reaches the user,
// after the transport's own line about the connection.
TEST(StopMode, AFailedStepEndsTheModeWithItsMessage) {
  ScriptedPeer peer;
  peer.on("service.status", {Reply::result(R"({"state":"running"})")});
  peer.on("service.stop", {Reply::close()});
  const auto r = stop(peer);
  EXPECT_EQ(r.err,
            "OpenRPC transport: connection error: end of stream\n"
            "Error: service_stop failed for jorv_biz: Transport error: Request failed: end of "
            "stream\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(peer.received_bodies(),
            (std::vector<std::string>{"", request("service.status", 1), request("service.stop", 2)}));
}

// The program's own deadline, end to end; the cadence of the polls is the lifecycle's.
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
}

}  // namespace
}  // namespace jorv_biz
