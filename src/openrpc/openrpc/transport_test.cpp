/*
 * Runs UnixSocketTransport against real Unix sockets and pins down the bytes it sends, the bodies
 * it returns, its error texts and what it reports. A test usually queues replies on a
 * ScriptedPeer, builds a transport for that peer's socket and drives one call to its end through
 * send_once() and run(). Afterwards it checks the result and, where the request matters, waits for
 * the connection count before it reads what the peer received. Reported stands in for standard
 * error, so that a test can tell a broken exchange, which yields a line, from a plain error
 * result. The tests with overlapping calls spawn the coroutines themselves on one shared
 * io_context.
 */
#include "openrpc/transport.hpp"

#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jorv_testing/foreign_listener.hpp"
#include "jorv_testing/scripted_peer.hpp"

namespace openrpc {
namespace {

namespace asio = boost::asio;
using jorv_testing::Reply;
using jorv_testing::ScriptedPeer;
using jorv_testing::TempDir;
using namespace std::chrono_literals;

// Runs one coroutine to its end on a fresh io_context of this thread.
template <class T>
T run(asio::awaitable<T> op) {
  // The context has to run before get(): no other thread drives it, so waiting on the future first
  // would block for ever. run() returns once no work is left, and get() then hands over the value
  // or rethrows what the coroutine threw.
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return result.get();
}

// What a transport reports, kept in place of standard error.
struct Reported {
  // Grows by one piece per write and is never cleared, so a second report within one call would
  // show up in an exact comparison.
  std::string lines;
  Reporter reporter() {
    // The lambda captures nothing, which lets it convert to the plain function pointer that
    // Reporter holds; the object travels as `context` instead. That pointer is raw, so this object
    // must stay in place until the call has ended.
    return {.write = [](void* self, std::string_view line) {
              static_cast<Reported*>(self)->lines.append(line);
            },
            .context = this};
  }
};

// Leaves `peer_check` at none. A test that expects a break-off passes its own reporter; otherwise
// the line goes to standard error.
UnixSocketTransport transport_for(const ScriptedPeer& peer,
                                  std::chrono::milliseconds limit = call_time_limit,
                                  Reporter reporter = stderr_reporter) {
  return {.socket_file = peer.socket_file(),
          .request_target = "/rpc",
          .time_limit = limit,
          .reporter = reporter};
}

// One JSON-RPC answer, as a complete response framed by Content-Length.
std::string answer(std::string_view body) {
  // The length counts the bytes of `body` alone, so the answer ends exactly there and whatever
  // follows on the connection belongs to another response.
  return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

const std::string ok_body = R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})";

// The coroutine works on `t` by reference, which holds because run() does not return before the
// coroutine has finished.
Result<std::string> send_once(const UnixSocketTransport& t, std::string body) {
  return run(t.send(std::move(body)));
}

// Compares the whole request as one string, so the order and spelling of the headers count and an
// additional header would fail the test.
TEST(UnixSocketTransport, WritesExactlyTheRequestAndReturnsTheBody) {
  ScriptedPeer peer;
  peer.push(Reply::http(200, R"({"ok":true})"));
  // 57 bytes, which must come back as "content-length: 57" in the expected head.
  const std::string body(57, 'x');

  auto r = send_once(transport_for(peer), body);

  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, R"({"ok":true})");
  ASSERT_TRUE(peer.wait_for_connections(1));
  EXPECT_EQ(peer.received(), std::vector<std::string>{
                                 "POST /rpc HTTP/1.1\r\n"
                                 "content-type: application/json\r\n"
                                 "host: localhost\r\n"
                                 "content-length: 57\r\n"
                                 "\r\n" +
                                 body});
}

// The replies are used in the order they were pushed. Two entries in received(), each with one
// body, show that the second call did not reuse the first connection.
TEST(UnixSocketTransport, OpensOneConnectionPerCall) {
  ScriptedPeer peer;
  peer.push(Reply::http(200, "first"));
  peer.push(Reply::http(200, "second"));
  const auto t = transport_for(peer);

  EXPECT_EQ(send_once(t, "a").value(), "first");
  EXPECT_EQ(send_once(t, "bc").value(), "second");

  ASSERT_TRUE(peer.wait_for_connections(2));
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(ScriptedPeer::body_of(got[0]), "a");
  EXPECT_EQ(ScriptedPeer::body_of(got[1]), "bc");
}

// Eight calls take turns on one thread, switching wherever one of them waits. The replies are all
// alike because the order in which the calls reach the peer is not fixed.
TEST(UnixSocketTransport, CallsOnOneTransportMayOverlap) {
  ScriptedPeer peer;
  constexpr int calls = 8;
  for (int i = 0; i < calls; ++i) peer.push(Reply::http(200, "ok"));
  const auto t = transport_for(peer);

  asio::io_context io;
  std::vector<std::future<Result<std::string>>> results;
  for (int i = 0; i < calls; ++i) {
    // Spawning only queues the coroutine; none of them starts before io.run(), so all eight are
    // pending together.
    results.push_back(asio::co_spawn(io, t.send(std::to_string(i)), asio::use_future));
  }
  io.run();

  for (auto& r : results) EXPECT_EQ(r.get().value(), "ok");
  EXPECT_TRUE(peer.wait_for_connections(calls));
}

struct SuccessCase {
  std::string name;
  Reply reply;
  std::string want;
};

// For a 2xx answer the body must come back byte for byte, however it is framed, and nothing may be
// reported.
TEST(UnixSocketTransport, ReturnsEveryTwoHundredBodyUnchanged) {
  const std::string big(9 * 1024 * 1024, 'b');  // past the HTTP library's default limit
  // Exactly 16 MiB (16777216 bytes): the limit itself is still allowed, and only one byte more is
  // refused.
  const std::string largest(response_body_limit, 'l');
  // Two chunks of 8 MiB add up to exactly the limit, so the bytes of the chunk framing must not
  // count towards it.
  const std::string half(response_body_limit / 2, 'h');
  // The literal "a\xFF" "b" is split because b is a hex digit and would otherwise be read as part
  // of the escape.
  const std::vector<SuccessCase> cases = {
      {"200", Reply::http(200, "plain"), "plain"},
      {"299 is still success", Reply::http(299, "edge"), "edge"},
      {"empty body", Reply::http(200, ""), ""},
      {"chunked", Reply::chunked({"ab", "cde"}), "abcde"},
      {"until close", Reply::until_close("to the end"), "to the end"},
      {"invalid UTF-8 kept", Reply::http(200, "a\xFF" "b"), "a\xFF" "b"},
      {"large body", Reply::http(200, big), big},
      {"body of the largest size", Reply::http(200, largest), largest},
      {"chunked body of the largest size", Reply::chunked({half, half}), half + half},
      {"interim answers skipped",
       Reply::raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                  "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nfinal"),
       "final"},
      // Peers that bend the protocol but still deliver one whole answer.
      {"HTTP/1.0 without a length", Reply::raw("HTTP/1.0 200 OK\r\n\r\n" + ok_body), ok_body},
      {"answers before reading the request", Reply::before_request(answer(ok_body)), ok_body},
      {"two responses on one connection",
       Reply::raw(answer(ok_body) + answer(R"({"jsonrpc":"2.0","result":{"ok":false},"id":1})")),
       ok_body},
  };
  // Peer and report are made anew for each case, so no reply or line left over from one can reach
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.push(c.reply);
    Reported reported;
    auto r = send_once(transport_for(peer, call_time_limit, reported.reporter()), "{}");
    // Checked before the ASSERT, which leaves the whole test on failure: an unexpected report is
    // then still shown beside the error.
    EXPECT_EQ(reported.lines, "");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, c.want);
  }
}

struct FailureCase {
  std::string name;
  Reply reply;
  std::string want;  // display text
  // True when the exchange broke off after connecting, which also yields a reported line; false
  // when a complete answer arrived whose status is not 2xx.
  bool connection_error_line;
};

TEST(UnixSocketTransport, ReportsFailedExchanges) {
  // As a chunk this is announced as "10000" in hex. 256 such chunks make exactly 16 MiB, so the
  // 257th is the one that passes the limit.
  const std::string filler(65536, 'f');
  const std::string too_large =
      "Transport error: Failed to read response body: body limit of 16 MiB exceeded";
  // Some values by example: "40" announces a chunk of 64 bytes of which 10 arrive, and
  // 18446744073709551615 is the largest 64-bit number, so adding to it would wrap round. Under
  // 500, FF, the C3 cut short by b, and the unfinished E2 82 give one U+FFFD each.
  const std::vector<FailureCase> cases = {
      {"300", Reply::http(300, ""), "Transport error: HTTP 300 Multiple Choices from /rpc: ", false},
      {"404", Reply::http(404, "nope"), "Transport error: HTTP 404 Not Found from /rpc: nope", false},
      {"500", Reply::http(500, "oops"),
       "Transport error: HTTP 500 Internal Server Error from /rpc: oops", false},
      {"no reason phrase", Reply::http(599, "x"),
       "Transport error: HTTP 599 <unknown status code> from /rpc: x", false},
      {"invalid UTF-8 under 500", Reply::http(500, "a\xFF\xC3" "b\xE2\x82"),
       "Transport error: HTTP 500 Internal Server Error from /rpc: a\uFFFD\uFFFDb\uFFFD", false},
      {"closed without answer", Reply::close(), "Transport error: Request failed: end of stream",
       true},
      {"not HTTP", Reply::raw("SSH-2.0-x\r\n\r\n"), "Transport error: Request failed: bad version",
       true},
      {"body shorter than announced", Reply::truncated(100, "0123456789"),
       "Transport error: Failed to read response body: partial message", true},
      {"bad chunk", Reply::raw("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n"),
       "Transport error: Failed to read response body: bad chunk", true},
      {"closes in the middle of a chunk",
       Reply::raw("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n40\r\n{\"jsonrpc\""),
       "Transport error: Failed to read response body: partial message", true},
      {"headers without end",
       Reply::endless("HTTP/1.1 200 OK\r\n", "x-filler: " + std::string(100, 'f') + "\r\n"),
       "Transport error: Request failed: header limit exceeded", true},
      {"resets the connection", Reply::reset(),
       "Transport error: Request failed: Connection reset by peer (os error 104)", true},
      {"NUL bytes instead of HTTP", Reply::raw(std::string(64, '\0')),
       "Transport error: Request failed: bad version", true},
      // A body past the limit is refused as soon as it is announced or has grown past it.
      // The peers stop after twice the limit, so that a client without one fails too.
      {"announces one byte past the limit",
       Reply::endless(fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n",
                                  response_body_limit + 1),
                      filler, 2 * response_body_limit),
       too_large, true},
      {"announces more than memory can hold",
       Reply::raw("HTTP/1.1 200 OK\r\ncontent-length: 18446744073709551615\r\n\r\n{}"),
       too_large, true},
      {"chunked body past the limit",
       Reply::endless("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n",
                      fmt::format("{:x}\r\n{}\r\n", filler.size(), filler),
                      2 * response_body_limit),
       too_large, true},
      {"chunk announced past the limit",
       Reply::raw(fmt::format("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n{:x}\r\n",
                              response_body_limit + 1)),
       too_large, true},
      // Lines the parser must see the end of before it takes them are bounded too.
      {"chunk size line without end",
       Reply::endless("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", filler,
                      2 * response_body_limit),
       "Transport error: Failed to read response body: bad chunk", true},
      {"trailer without end",
       Reply::endless("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n0\r\n",
                      "x-trailer: " + std::string(100, 't') + "\r\n", 2 * response_body_limit),
       "Transport error: Failed to read response body: bad chunk", true},
      {"body until close past the limit",
       Reply::endless("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n", filler,
                      2 * response_body_limit),
       too_large, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.push(c.reply);
    Reported reported;
    auto r = send_once(transport_for(peer, call_time_limit, reported.reporter()), "{}");
    const std::string& err = reported.lines;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::transport);
    EXPECT_EQ(r.error().display(), c.want);
    // The fault is taken from the last ": " of the expected text: "Transport error: Request
    // failed: end of stream" gives "end of stream". A new case with this flag set therefore needs
    // a fault without ": " in it.
    if (c.connection_error_line) {
      // The line carries the same fault as the returned text, after its prefix.
      const std::string fault = c.want.substr(c.want.rfind(": ") + 2);
      EXPECT_EQ(err, "OpenRPC transport: connection error: " + fault + "\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// A connect that fails is a `connection` error and is only returned: the reporter is for exchanges
// that break off once connected.
TEST(UnixSocketTransport, ReportsSocketsThatCannotBeConnected) {
  TempDir dir;
  const std::string refused = dir.file("stale.sock");
  {
    // Bound but never listening: the file exists and refuses connections.
    asio::io_context io;
    asio::local::stream_protocol::socket s(io);
    s.open();
    // The file made by bind stays when the socket is closed at the end of this block. Connecting
    // therefore finds the path and is refused, instead of failing with "No such file or
    // directory".
    s.bind(asio::local::stream_protocol::endpoint(refused));
  }
  const std::string missing = dir.file("missing.sock");
  // 5 + 103 = 108 bytes, the whole size of the address's path field on Linux, which leaves no room
  // for the terminator.
  const std::string too_long = "/tmp/" + std::string(103, 'l');
  ASSERT_EQ(too_long.size(), 108u);

  struct Case {
    std::string name, path, want;
  };
  const std::vector<Case> cases = {
      {"missing", missing,
       "Connection error: Failed to connect to " + missing +
           ": No such file or directory (os error 2)"},
      {"no listener", refused,
       "Connection error: Failed to connect to " + refused + ": Connection refused (os error 111)"},
      {"108 bytes", too_long,
       "Connection error: Failed to connect to " + too_long + ": path must be shorter than SUN_LEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reported reported;
    const UnixSocketTransport t{
        .socket_file = c.path, .request_target = "/rpc", .reporter = reported.reporter()};
    auto r = send_once(t, "{}");
    EXPECT_EQ(reported.lines, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::connection);
    EXPECT_EQ(r.error().display(), c.want);
  }
}

// The longest path that fits, 5 + 102 bytes. "No such file or directory" can only come from the
// system, which proves that the length check let the path pass.
TEST(UnixSocketTransport, PathOfMaximumLengthIsTried) {
  // 107 bytes fit in the address with their terminator, so the system gets to answer.
  const std::string path = "/tmp/" + std::string(102, 'm');
  const UnixSocketTransport t{.socket_file = path, .request_target = "/rpc"};
  auto r = send_once(t, "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Connection error: Failed to connect to " + path +
                                     ": No such file or directory (os error 2)");
}

TEST(UnixSocketTransport, RejectsATargetThatIsNotAPath) {
  // No leading slash, nothing at all, a space, and a line break that would smuggle a header into
  // the request.
  for (const std::string target : {"rpc", "", "/r pc", "/rpc\r\nx: y"}) {
    SCOPED_TRACE(target);
    ScriptedPeer peer;
    const UnixSocketTransport t{.socket_file = peer.socket_file(), .request_target = target};
    auto r = send_once(t, "{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "Transport error: Failed to build request: invalid origin-form request target");
    // The target is refused only after connecting, so the peer counts one connection; the empty
    // entry shows that no byte of a request went out.
    ASSERT_TRUE(peer.wait_for_connections(1));
    EXPECT_EQ(peer.received(), std::vector<std::string>{""});
  }
}

// Peers that hold the call: only the time limit ends them.
TEST(UnixSocketTransport, TheLimitEndsAPeerThatHoldsTheCall) {
  struct Case {
    std::string name;
    Reply reply;
    std::chrono::milliseconds limit;
    // The limit as the message prints it, in seconds without trailing zeros: 200ms is "0.2s" and
    // 1s is "1s".
    std::string shown_limit;
  };
  // Dripped whole, this would take about 12 s: far past the limit and the bound below.
  const std::string dripped =
      "HTTP/1.1 200 OK\r\ncontent-length: 200\r\n\r\n" + std::string(200, 'd');
  // The dripping peer keeps every single read succeeding, about six bytes within 300 ms. It is cut
  // off only if the limit covers the whole call and does not start again with each read.
  const std::vector<Case> cases = {
      {"accepts and never answers", Reply::never(), 200ms, "0.2s"},
      {"the head, then part of the body",
       Reply::stall("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc"), 200ms, "0.2s"},
      {"one byte every 50 ms", Reply::drip(dripped, 50ms), 300ms, "0.3s"},
      {"a limit of whole seconds", Reply::never(), 1s, "1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.push(c.reply);
    Reported reported;
    const auto began = std::chrono::steady_clock::now();
    auto r = send_once(transport_for(peer, c.limit, reported.reporter()), "{}");
    // An expired limit is returned as a `timeout` and not reported as a connection error, even
    // when part of the answer had arrived.
    EXPECT_EQ(reported.lines, "");
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::timeout);
    EXPECT_EQ(r.error().display(),
              "Timeout: Request to " + peer.socket_file() + " timed out after " + c.shown_limit);
    // The call may not give up early either, so the limit is also the lower bound.
    EXPECT_GE(took, c.limit);
    // Only that the limit, not the peer, ended the call: a busy machine may be slow to wake.
    EXPECT_LT(took, c.limit + 5s);
  }
}

// The head arrives byte by byte as well, so the parser has to keep a partial head from one read to
// the next.
TEST(UnixSocketTransport, ASlowPeerInsideTheLimitCompletes) {
  ScriptedPeer peer;
  // About 40 ms of dripping against a limit that a loaded machine does not come near.
  peer.push(Reply::drip("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", 1ms));
  auto r = send_once(transport_for(peer, 10s), "{}");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, "ok");
}

TEST(UnixSocketTransport, AnAnswerBeforeALargeRequestIsRead) {
  ScriptedPeer peer;
  // Larger than the socket's buffers: the answer arrives while the request is still going out.
  peer.push(Reply::before_request("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nearly"));
  // A body of 2 MiB.
  auto r = send_once(transport_for(peer), std::string(2u << 20, 'r'));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, "early");
  ASSERT_TRUE(peer.wait_for_connections(1));
  // The early answer must not cut the request short: the peer still gets all 2 MiB of it.
  EXPECT_EQ(ScriptedPeer::body_of(peer.received()[0]).size(), 2u << 20);
}

// Whichever completion runs first, the caller must see the timeout text and never the aborted read
// behind it. Many calls with one short limit make the two meet often.
TEST(UnixSocketTransport, TheLimitIsATimeoutWhicheverThreadSeesIt) {
  // A runtime of several threads runs completions on many of them at once: the expiry and
  // the aborted read it causes may land on two of them.
  ScriptedPeer peer;
  constexpr int calls = 64;
  constexpr int threads = 8;
  for (int i = 0; i < calls; ++i) peer.push(Reply::never());
  const auto t = transport_for(peer, 50ms);
  asio::io_context io(threads);
  std::vector<std::future<Result<std::string>>> results;
  // The calls are queued before a thread starts; on a context without work, run() would return at
  // once and the threads would end with nothing done.
  for (int i = 0; i < calls; ++i) results.push_back(asio::co_spawn(io, t.send("{}"), asio::use_future));
  std::vector<std::thread> runners;
  for (int i = 0; i < threads; ++i) runners.emplace_back([&io] { io.run(); });
  // run() returns in every thread once all calls have ended, so each future is ready when it is
  // read below.
  for (auto& runner : runners) runner.join();
  for (auto& f : results) {
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "Timeout: Request to " + peer.socket_file() + " timed out after 0.05s");
  }
}

TEST(UnixSocketTransport, ProbeConnectsWithoutSendingAByte) {
  ScriptedPeer peer;
  // The temporary transport lives until the end of this full expression, and run() finishes the
  // coroutine within it.
  auto r = run(transport_for(peer).probe());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_TRUE(peer.wait_for_connections(1));
  EXPECT_EQ(peer.received(), std::vector<std::string>{""});

  TempDir dir;
  const UnixSocketTransport missing{.socket_file = dir.file("none"), .request_target = "/rpc"};
  // A failed probe gives the same text as a failed send().
  auto failed = run(missing.probe());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "Connection error: Failed to connect to " +
                                          dir.file("none") +
                                          ": No such file or directory (os error 2)");
}

// A listener of another user, where only root or this user may answer: refused once
// connected, before a byte of the request leaves; without the check the same peer answers.
TEST(UnixSocketTransport, RefusesAPeerOfAnotherUserWhenAsked) {
  // Only root can take on another uid for the listener, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another uid";
  TempDir dir;
  const std::string socket = dir.file("rpc.sock");
  jorv_testing::ForeignListener peer(socket, 65534, answer(ok_body));

  const std::string refusal = "Connection error: Refusing " + socket +
                              ": its peer runs as uid 65534, neither root nor this user";
  UnixSocketTransport checked{
      .socket_file = socket, .request_target = "/rpc", .peer_check = PeerCheck::root_or_this_user};
  auto sent = send_once(checked, "{}");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), ErrorKind::connection);
  EXPECT_EQ(sent.error().display(), refusal);
  auto probed = run(checked.probe());
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error().display(), refusal);
  // Both send() and probe() got as far as connecting, yet the listener received nothing from
  // either.
  ASSERT_TRUE(peer.wait_for_connections(2));
  EXPECT_EQ(peer.bytes_received(), 0);

  // The same listener answers once the check is off, so the refusals above came from the check and
  // not from the peer.
  checked.peer_check = PeerCheck::none;
  EXPECT_EQ(send_once(checked, "{}").value(), ok_body);
}

// The counterpart to the refusal: with the check on, a listener run by this process's own user is
// still served.
TEST(UnixSocketTransport, TheCheckLetsThisUserThrough) {
  ScriptedPeer peer;
  peer.push(Reply::http(200, "mine"));
  auto t = transport_for(peer);
  t.peer_check = PeerCheck::root_or_this_user;
  EXPECT_EQ(send_once(t, "{}").value(), "mine");
}

}  // namespace
}  // namespace openrpc
