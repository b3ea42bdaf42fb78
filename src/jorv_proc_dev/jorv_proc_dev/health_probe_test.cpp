/*
 * Runs the probes against peers made in the test: scripted Unix socket servers, a listener of
 * another uid, and a small HTTP server on the same io_context as the probe. The network tests
 * drive probe_all to its end through one helper and compare the reason's wording, so a changed
 * message fails here as much as a changed verdict. Where a peer keeps what it received, the
 * request is compared too. The last two tests need no loop: they cover choosing a check's targets
 * and taking a URL apart.
 */
#include "jorv_proc_dev/health_probe.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jorv_proc_dev/safe_paths.hpp"
#include "jorv_testing/files.hpp"
#include "jorv_testing/foreign_listener.hpp"
#include "jorv_testing/scripted_peer.hpp"

namespace jorv_proc_dev {
namespace {

namespace asio = boost::asio;
using jorv_testing::Reply;
using jorv_testing::ScriptedPeer;
using std::chrono::milliseconds;
using Kind = ProbeTarget::Kind;

// Runs the probes to their end on a fresh loop, bounded generously.
ProbeOutcome probe(asio::io_context& io, std::vector<ProbeTarget> targets,
                   milliseconds timeout = std::chrono::seconds(10)) {
  // Empty while the probe still runs; the completion handler fills it, and that ends the loop
  // below.
  std::optional<ProbeOutcome> out;
  asio::co_spawn(io, probe_all(std::move(targets), timeout),
                 [&](std::exception_ptr e, ProbeOutcome o) {
                   // Thrown out of a handler, the exception leaves through the loop's run call and
                   // so reaches the test that asked for the probe.
                   if (e) std::rethrow_exception(e);
                   out = std::move(o);
                 });
  // Until the probe ends: a test's listener on the same loop runs on.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!out && std::chrono::steady_clock::now() < end) io.run_one_for(milliseconds(100));
  // The 30 s cap lies well above the 10 s default timeout, so reaching it means the probe's own
  // timeout did not end it.
  if (!out) ADD_FAILURE() << "the probe did not end";
  // A probe that did not end counts as failed without a reason, so the caller's comparisons still
  // have a value to work on.
  return out.value_or(ProbeOutcome{});
}

ProbeTarget socket_target(const std::string& path) { return {Kind::openrpc_socket, path}; }

// The discover asks whether a JSON-RPC server answers, not whether it knows the method: "no such
// method" passes like a result. Any other case with a reason in the table fails, and that reason
// is the socket path plus the text given.
TEST(HealthProbe, OpenRpcSocketAsTheAnswerTells) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: the peer's default, "no such method"
    bool ok;
    std::string reason;  // after the socket path
  };
  // The server's own message stays out of the reason: error -32000 with "busy" gives only ":
  // JSON-RPC error -32000".
  const Case cases[] = {
      {"a result", Reply::result(R"({"openrpc":"1.2.6"})"), true, ""},
      {"no such method", std::nullopt, true, ""},
      {"another JSON-RPC error", Reply::error(-32000, "busy"), false, ": JSON-RPC error -32000"},
      {"HTTP 500", Reply::http(500, "oops"), false, ": HTTP 500"},
      {"not JSON", Reply::http(200, "<html>"), false,
       ": not a JSON-RPC response (Failed to parse response: expected value at line 1 column 1)"},
      {"cut short", Reply::truncated(100, "{"), false, ": partial message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    if (c.reply) peer.push(*c.reply);
    asio::io_context io;
    const auto out = probe(io, {socket_target(peer.socket_file())});
    // The peer's socket path differs from round to round, so the full reason is put together here
    // and not in the table.
    EXPECT_EQ(out, (ProbeOutcome{c.ok, c.ok ? "" : peer.socket_file() + c.reason}));
    // Fatal, since the two reads below take element 0 and need a connection to have come in.
    ASSERT_TRUE(peer.wait_for_connections(1));
    // Compared as text, so the order of the members and the id 1 are fixed as well.
    EXPECT_EQ(peer.received_bodies().at(0), R"({"jsonrpc":"2.0","method":"rpc.discover","id":1})");
    EXPECT_NE(peer.received().at(0).find("POST /rpc HTTP/1.1\r\n"), std::string::npos);
  }
}

// Three silent cases must read differently: no file at all, a file whose listener is gone, and a
// listener that accepts but does not answer.
TEST(HealthProbe, SaysWhyNothingAnswers) {
  jorv_testing::TempDir dir;
  const std::string absent = dir.path() + "/absent.sock";
  // A socket file that nothing listens at any more.
  const std::string dead = dir.path() + "/dead.sock";
  {
    // Binding creates the file and closing the descriptor does not remove it. With no listener
    // behind it, a connect is then refused, unlike the absent path, where it finds no file.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{.sun_family = AF_UNIX};
    // The initializer zeroes the rest of the address, and copying at most one byte less than the
    // array holds keeps a terminating zero.
    dead.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  asio::io_context io;
  EXPECT_EQ(probe(io, {socket_target(absent)}).reason, "no such file " + absent);
  EXPECT_EQ(probe(io, {socket_target(dead)}).reason,
            "nothing listens at " + dead + " (connection refused)");

  ScriptedPeer silent;
  silent.push(Reply::never());
  // The short timeout keeps the test quick and also shows the wording of a fraction: 200 ms reads
  // "0.2 s".
  EXPECT_EQ(probe(io, {socket_target(silent.socket_file())}, milliseconds(200)).reason,
            silent.socket_file() + ": timed out after 0.2 s");
}

// Another user's listener is not asked, and not a byte goes to it.
TEST(HealthProbe, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another uid";
  jorv_testing::TempDir dir;
  const std::string socket = dir.path() + "/rpc.sock";
  jorv_testing::ForeignListener peer(socket, 65534, "HTTP/1.1 200 OK\r\n\r\n");
  asio::io_context io;
  EXPECT_EQ(probe(io, {socket_target(socket)}).reason,
            socket + ": peer is " + describe_user(65534));
  // The probe must connect before it can learn whose socket it is, so one connection with zero
  // bytes is the expected trace.
  ASSERT_TRUE(peer.wait_for_connections(1));
  EXPECT_EQ(peer.bytes_received(), 0);
}

// Answers each HTTP request on a loopback port with `answer`, and keeps the last request.
class CannedHttp {
 public:
  // Port 0 lets the kernel pick a free port, which port() reads back. The serving coroutine starts
  // here but advances only while `io` runs, and it works on this object's members, so the server
  // must live as long as `io` is run.
  CannedHttp(asio::io_context& io, std::string answer)
      : acceptor_(io, {asio::ip::make_address_v4("127.0.0.1"), 0}), answer_(std::move(answer)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port(), path);
  }
  const std::string& last_request() const { return last_; }

 private:
  // Serves one connection at a time; the socket closes at the end of each turn. Errors come back
  // as values, so a client that hangs up early does not end the loop.
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string in;
      // Stops once the headers are in, so a request's body may be missing from `last_`. A client
      // that only connects and leaves, as a TCP probe does, gives an error that is ignored here.
      auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n",
                                                      asio::as_tuple(asio::use_awaitable));
      last_ = in;
      co_await asio::async_write(socket, asio::buffer(answer_),
                                 asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::ip::tcp::acceptor acceptor_;
  std::string answer_;
  std::string last_;
};

std::string http_answer(std::string_view status_line, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}",
                     status_line, body.size(), body);
}

// The 302 answer names no location to go to, so its pass rests on the status alone.
TEST(HealthProbe, HttpUrlPassesTwoHundredsAndRedirects) {
  struct Case {
    const char* status;
    bool ok;
  };
  const Case cases[] = {{"200 OK", true}, {"302 Found", true}, {"404 Not Found", false},
                        {"500 Internal Server Error", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    asio::io_context io;
    CannedHttp server(io, http_answer(c.status, "x"));
    const std::string url = server.url("/health?deep=1");
    const auto out = probe(io, {{Kind::http_url, url}});
    EXPECT_EQ(out.ok, c.ok);
    if (!c.ok) {
      // Only the code is told, not its phrase: "404 Not Found" is cut to "404".
      EXPECT_EQ(out.reason,
                fmt::format("{}: HTTP {}", url, std::string_view(c.status).substr(0, 3)));
    }
    // The query has to arrive with the path, also when the answer is a failure.
    EXPECT_TRUE(server.last_request().starts_with("GET /health?deep=1 HTTP/1.1\r\n"));
  }
}

TEST(HealthProbe, OpenRpcHttpUrlPostsDiscover) {
  asio::io_context io;
  CannedHttp server(io, http_answer("200 OK", R"({"jsonrpc":"2.0","result":{},"id":1})"));
  EXPECT_EQ(probe(io, {{Kind::openrpc_http_url, server.url("/rpc")}}), (ProbeOutcome{true, ""}));
  EXPECT_TRUE(server.last_request().starts_with("POST /rpc HTTP/1.1\r\n"));

  // The reason is the URL followed by the very text parse_http_url gives for this scheme.
  const auto https = probe(io, {{Kind::openrpc_http_url, "https://127.0.0.1/rpc"}});
  EXPECT_EQ(https.reason, "https://127.0.0.1/rpc: unsupported scheme \"https\" (only http://)");
}

TEST(HealthProbe, TcpPortAndAllTargetsMustPass) {
  asio::io_context io;
  CannedHttp server(io, http_answer("200 OK", ""));
  // A port that was just free: nothing listens there.
  std::uint16_t closed = 0;
  {
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  // For a TCP target `where` is merely the wording for messages; the number to connect to is
  // `port`.
  const ProbeTarget open{Kind::tcp_port, fmt::format("port {}", server.port()), server.port()};
  const ProbeTarget shut{Kind::tcp_port, fmt::format("port {}", closed), closed};
  EXPECT_TRUE(probe(io, {open}).ok);
  EXPECT_EQ(probe(io, {shut}).reason,
            fmt::format("nothing listens at port {} (connection refused)", closed));
  // The open port comes first and passes, so the reason must be that of the second target,
  // unchanged.
  EXPECT_EQ(probe(io, {open, shut}).reason, probe(io, {shut}).reason);
  // The port is held in 64 bits so that 70000 can be refused as it stands; cut to 16 bits it would
  // become 4464 and probe some other port.
  EXPECT_EQ(probe(io, {{Kind::tcp_port, "port 70000", 70000}}).reason,
            "port 70000 is no TCP port");
}

// The fields are set with the URL before the socket, yet the socket comes first in the result: the
// order is fixed by kind.
TEST(HealthProbe, TargetsOfACheck) {
  jorv_proc_sdk::HealthCheck check{.http_url = "http://localhost/", .openrpc_socket = "/s",
                                   .tcp_port = 80};
  EXPECT_EQ(probe_targets(check),
            (std::vector<ProbeTarget>{{Kind::openrpc_socket, "/s"},
                                      {Kind::http_url, "http://localhost/"},
                                      {Kind::tcp_port, "port 80", 80}}));
  // A check that only names an action has no targets, which HealthWatch takes as a sign to go
  // straight to the script.
  EXPECT_TRUE(probe_targets(jorv_proc_sdk::HealthCheck{.action = "x"}).empty());
}

TEST(HttpUrl, ParsesWhatItCanProbe) {
  struct Case {
    const char* url;
    std::optional<HttpUrl> want;
    const char* error;
  };
  // The good rows show what is normalized: a missing port becomes 80, the brackets of an IPv6
  // address and the fragment go, and a bare "?q" gets a "/" before it. Port 0, 99999 and an empty
  // port share one error, as the valid range is 1 to 65535.
  const Case cases[] = {
      {"http://127.0.0.1:8080/rpc", HttpUrl{"127.0.0.1", 8080, "/rpc"}, ""},
      {"http://localhost", HttpUrl{"localhost", 80, "/"}, ""},
      {"http://[::1]:9/a?b#frag", HttpUrl{"::1", 9, "/a?b"}, ""},
      {"http://127.0.0.1?q", HttpUrl{"127.0.0.1", 80, "/?q"}, ""},
      {"https://127.0.0.1/", std::nullopt, "unsupported scheme \"https\" (only http://)"},
      {"127.0.0.1/", std::nullopt, "invalid URL (no scheme)"},
      {"http://example.org/", std::nullopt,
       "host name lookup is not supported (an address or localhost)"},
      {"http://127.0.0.1:0/", std::nullopt, "invalid URL (port)"},
      {"http://127.0.0.1:99999/", std::nullopt, "invalid URL (port)"},
      {"http://127.0.0.1:/", std::nullopt, "invalid URL (port)"},
      {"http://u@127.0.0.1/", std::nullopt, "invalid URL (credentials are not supported)"},
      {"http://127.0.0.1/a b", std::nullopt, "invalid URL (a space or other byte in its path)"},
      {"http:///x", std::nullopt, "invalid URL (no host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = parse_http_url(c.url);
    if (c.want) {
      // Fatal, because the value may be read only when there is one.
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace jorv_proc_dev
