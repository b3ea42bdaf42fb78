// Supervisors that misbehave on the wire, met by the built program: what reaches the user and
// the exit status. How the transport answers each kind of misbehaviour is tested beside it.
#include <sys/resource.h>

#include <string>
#include <vector>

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

// A JSON-RPC answer to the first request of a run (id 1), as one response.
std::string answer(std::string_view result_json) {
  const std::string body = fmt::format(R"({{"jsonrpc":"2.0","result":{},"id":1}})", result_json);
  return fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n{}", body.size(), body);
}

// Everything after the first action.set, answered by the book.
void script_the_rest(ScriptedPeer& peer) {
  peer.on("action.set", {Reply::result(R"({"ok":true})")});
  peer.on("service.set", {Reply::result(R"({"ok":true})")});
  peer.on("service.restart", {Reply::result(R"({"job_id":1,"ok":true})")});
  peer.on("service.status", {Reply::result(R"({"state":"running"})")});
}

jorv_testing::ProcessResult run_start(const ScriptedPeer& peer,
                                    std::chrono::milliseconds limit = 20s) {
  return jorv_testing::run_process(
      jorv_testing::Command{binary,
                          {binary, "--start"},
                          {"JORV_PROC_SOCKET=" + peer.socket_file(), "JORV_SOCKET_DIR=/run/s"},
                          ""},
      limit);
}

const std::string started = "jorv_biz started (pid: None)\njorv_biz started successfully\n";

TEST(HostileSupervisor, StartEndsWithTheRightErrorOrSucceeds) {
  struct Case {
    std::string name;
    Reply reply;    // to the first action.set
    bool succeeds;  // the whole start completes
    std::string err;
  };
  const Case cases[] = {
      // The transport's line for the broken connection comes first, then the mode's error.
      {"resets the connection", Reply::reset(), false,
       "OpenRPC transport: connection error: Connection reset by peer (os error 104)\n"
       "Error: action_set failed for jorv_biz: Transport error: Request failed: "
       "Connection reset by peer (os error 104)\n"},
      {"answers before reading the request", Reply::before_request(answer(R"({"ok":true})")),
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.push(c.reply);
    script_the_rest(peer);

    const auto r = run_start(peer);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, std::nullopt);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.succeeds ? started : "");
    EXPECT_EQ(r.exit_status, c.succeeds ? 0 : 1);
    // The probe, then one connection per call: nothing retried, nothing reused.
    EXPECT_EQ(peer.received().size(), c.succeeds ? 6u : 2u);
  }
}

TEST(HostileSupervisor, StopEndsWithTheRightError) {
  ScriptedPeer peer;
  peer.push(Reply::reset());
  const auto r = jorv_testing::run_process(jorv_testing::Command{
      binary, {binary, "--stop"}, {"JORV_PROC_SOCKET=" + peer.socket_file()}, ""});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "OpenRPC transport: connection error: Connection reset by peer (os error 104)\n"
            "Error: service_status failed for jorv_biz: Transport error: Request failed: "
            "Connection reset by peer (os error 104)\n");
  EXPECT_EQ(r.exit_status, 1);
}

TEST(HostileSupervisor, HundredMebibyteBodyCompletesInProportionateMemory) {
  constexpr std::size_t size = 100u << 20;
  std::string body = R"({"jsonrpc":"2.0","result":{"ok":true,"padding":")";
  body.append(size, 'p');
  body += R"("},"id":1})";
  ScriptedPeer peer;
  peer.push(Reply::http(200, std::move(body)));
  script_the_rest(peer);

  const auto r = run_start(peer, 60s);

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, started);
  EXPECT_EQ(r.exit_status, 0);
  // The only child of this test: the high-water mark is the program's.
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  const long peak_mib = usage.ru_maxrss / 1024;
  // The body, the buffer it was read through and a copy while decoding; a sanitizer build
  // also keeps freed blocks in quarantine, the outgrown ones among them.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long bound_mib = 800;
#else
  constexpr long bound_mib = 350;
#endif
  EXPECT_LT(peak_mib, bound_mib) << "peak RSS " << peak_mib << " MiB";
  RecordProperty("peak_rss_mib", static_cast<int>(peak_mib));
}

// Waits the program's own limit of 30 s for a supervisor that accepts and never answers.
TEST(HostileSupervisorSlow, StartGivesUpOnASilentSupervisor) {
  ScriptedPeer peer;
  peer.push(Reply::never());
  const auto began = std::chrono::steady_clock::now();

  const auto r = run_start(peer, 60s);

  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: action_set failed for jorv_biz: Timeout: Request to " +
                       peer.socket_file() + " timed out after 30s\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 40s);
}

}  // namespace
}  // namespace jorv_biz
