// Supervisors that misbehave on the wire: the built program, and the transport under a short
// time limit, must end each exchange with the right error or succeed, and never hang or crash.
#include <sys/resource.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jorv_testing/process.hpp"
#include "jorv_testing/scripted_peer.hpp"
#include "openrpc/transport.hpp"

namespace jorv_biz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using openrpc::ErrorKind;
using jorv_testing::Reply;
using jorv_testing::ScriptedPeer;

const std::string binary = JORV_BIZ_BINARY;

// A JSON-RPC answer to the first request of a run (id 1), as one response.
std::string answer(std::string_view result_json) {
  const std::string body = fmt::format(R"({{"jsonrpc":"2.0","result":{},"id":1}})", result_json);
  return fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n{}", body.size(), body);
}

const std::string ok_body = R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})";
const std::string ok_answer = answer(R"({"ok":true})");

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

// What the program writes when the first call dies with `text`: the transport's line for a
// broken connection, then the error.
std::string first_call_failed(std::string_view text, std::string_view fault) {
  return fmt::format(
      "OpenRPC transport: connection error: {}\n"
      "Error: action_set failed for jorv_biz: Transport error: {}{}\n",
      fault, text, fault);
}

struct Hostile {
  std::string name;
  Reply reply;    // to the first action.set
  bool succeeds;  // the whole start completes
  std::string err;
};

std::vector<Hostile> hostile_answers() {
  return {
      {"headers without end",
       Reply::endless("HTTP/1.1 200 OK\r\n", "x-filler: " + std::string(100, 'f') + "\r\n"),
       false, first_call_failed("Request failed: ", "header limit exceeded")},
      {"closes in the middle of a chunk",
       Reply::raw("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n40\r\n{\"jsonrpc\""),
       false, first_call_failed("Failed to read response body: ", "partial message")},
      {"HTTP/1.0 without a length", Reply::raw("HTTP/1.0 200 OK\r\n\r\n" + ok_body), true, ""},
      {"answers before reading the request", Reply::before_request(ok_answer), true, ""},
      {"resets the connection", Reply::reset(), false,
       first_call_failed("Request failed: ", "Connection reset by peer (os error 104)")},
      {"two responses on one connection",
       Reply::raw(ok_answer + answer(R"({"ok":false,"extra":1})")), true, ""},
      // Announced lengths are claims: nothing is set aside for them before the bytes come.
      {"announces a terabyte and sends two bytes",
       Reply::raw("HTTP/1.1 200 OK\r\ncontent-length: 1000000000000\r\n\r\n{}"), false,
       first_call_failed("Failed to read response body: ", "partial message")},
      {"announces more than memory can hold",
       Reply::raw("HTTP/1.1 200 OK\r\ncontent-length: 18446744073709551615\r\n\r\n{}"), false,
       first_call_failed("Failed to read response body: ", "buffer overflow")},
      {"closes without answering", Reply::close(), false,
       first_call_failed("Request failed: ", "end of stream")},
      {"garbage instead of HTTP", Reply::raw(std::string(64, '\0')), false,
       first_call_failed("Request failed: ", "bad version")},
  };
}

TEST(HostileSupervisor, StartEndsWithTheRightErrorOrSucceeds) {
  for (const auto& c : hostile_answers()) {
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

// Only the time limit ends these; it has to be shortened here, so they go to the transport.
class HostileSupervisorTransport : public ::testing::Test {
 protected:
  static constexpr auto limit = 300ms;

  openrpc::Result<std::string> send(std::string body = "{}") {
    const openrpc::UnixSocketTransport t{
        .socket_file = peer_.socket_file(), .request_target = "/rpc", .time_limit = limit};
    asio::io_context io;
    auto result = asio::co_spawn(io, t.send(std::move(body)), asio::use_future);
    io.run();
    return result.get();
  }

  std::string timed_out() const {
    return "Timeout: Request to " + peer_.socket_file() + " timed out after 0.3s";
  }

  ScriptedPeer peer_;
};

TEST_F(HostileSupervisorTransport, TheLimitEndsAPeerThatStalls) {
  const std::string response = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello";
  const std::vector<std::pair<std::string, Reply>> cases = {
      {"accepts and never answers", Reply::never()},
      {"one byte every 50 ms", Reply::drip(response, 50ms)},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    peer_.push(reply);
    const auto began = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    auto r = send();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::timeout);
    EXPECT_EQ(r.error().display(), timed_out());
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 2s);
  }
}

TEST_F(HostileSupervisorTransport, ADripInsideTheLimitCompletes) {
  peer_.push(Reply::drip("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", 1ms));
  auto r = send();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, "ok");
}

TEST_F(HostileSupervisorTransport, AnAnswerBeforeALargeRequestIsRead) {
  // Larger than the socket's buffers: the answer arrives while the request is still going out.
  peer_.push(Reply::before_request("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nearly"));
  auto r = send(std::string(2u << 20, 'r'));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, "early");
  ASSERT_TRUE(peer_.wait_for_connections(1));
  EXPECT_EQ(ScriptedPeer::body_of(peer_.received()[0]).size(), 2u << 20);
}

TEST_F(HostileSupervisorTransport, TheLimitIsATimeoutWhicheverThreadSeesIt) {
  // The program's runtime runs completions on many threads at once: the expiry and the
  // aborted read it causes may land on two of them.
  constexpr int calls = 64;
  for (int i = 0; i < calls; ++i) peer_.push(Reply::never());
  const openrpc::UnixSocketTransport t{
      .socket_file = peer_.socket_file(), .request_target = "/rpc", .time_limit = 50ms};
  asio::io_context io(8);
  std::vector<std::future<openrpc::Result<std::string>>> results;
  for (int i = 0; i < calls; ++i) results.push_back(asio::co_spawn(io, t.send("{}"), asio::use_future));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& th : threads) th.join();
  for (auto& f : results) {
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "Timeout: Request to " + peer_.socket_file() + " timed out after 0.05s");
  }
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
