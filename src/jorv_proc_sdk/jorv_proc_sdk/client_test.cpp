/*
 * Checks socket resolution, connecting and calls against a scripted peer that listens on a socket
 * file and records what each connection sent. Coroutines are mostly driven to their end by run,
 * one at a time; the concurrency test alone shares an io_context between threads. Clients from
 * connect_unix or connect_default leave an empty record from their probe before the first call,
 * while clients constructed directly do not, and the expected connection counts and record indexes
 * follow from that.
 */
#include "jorv_proc_sdk/client.hpp"

#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "jorv_testing/scripted_peer.hpp"

namespace jorv_proc_sdk {
namespace {

namespace asio = boost::asio;
using openrpc::ErrorKind;
using jorv_testing::Reply;
using jorv_testing::ScriptedPeer;
using jorv_testing::TempDir;

// Awaits the operation and puts its value in the caller's optional, which turns a T that cannot be
// default-constructed into a coroutine of void. The optional is held by reference, so it must
// outlive the coroutine; if the operation throws, it stays empty.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

// Runs one coroutine to its end on a fresh io_context of this thread. (A client has no
// empty state, so its Result is not default-constructible, which co_spawn's handlers need.)
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  // An exception rethrown from this handler comes out of io.run below, so it reaches the test
  // instead of being lost.
  asio::co_spawn(io, store(std::move(op), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  // Reached only when the operation finished without throwing, so the optional holds a value here.
  return std::move(*out);
}

// The lookup owns its map, so it stays valid inside a coroutine that starts later. A missing name
// gives nullopt, which keeps an unset variable apart from an empty one.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

TEST(DefaultSupervisorSocket, FollowsTheEnvironment) {
  // The byte 0xFF never occurs in valid UTF-8, so this value must be treated as unset.
  const std::string not_utf8 = "/bad\xFF";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;
    // Whether the peer must be root or this user: only where nobody chose the path.
    bool peer_checked = false;
  };
  // An empty value stops the search, while an undecodable one passes it on to the next source:
  // JORV_SOCKET_DIR set to "" gives a relative path, but set to bad bytes it gives the path under
  // HOME. The last row names the very path of the /tmp fallback and still expects no peer check,
  // because the check depends on how the path was found and not on what it is.
  const std::vector<Case> cases = {
      {"JORV_PROC_SOCKET wins",
       {{"JORV_PROC_SOCKET", "/run/p.sock"}, {"JORV_SOCKET_DIR", "/srv"}, {"HOME", "/home/ann"}},
       "/run/p.sock"},
      {"JORV_PROC_SOCKET taken as it is", {{"JORV_PROC_SOCKET", "rel//p.sock"}}, "rel//p.sock"},
      {"JORV_PROC_SOCKET empty counts as set",
       {{"JORV_PROC_SOCKET", ""}, {"HOME", "/home/ann"}},
       ""},
      {"JORV_PROC_SOCKET not UTF-8",
       {{"JORV_PROC_SOCKET", not_utf8}, {"JORV_SOCKET_DIR", "/srv/sock"}},
       "/srv/sock/jorv_proc/rpc.sock"},
      {"JORV_SOCKET_DIR with trailing slash",
       {{"JORV_SOCKET_DIR", "/srv/sock/"}, {"HOME", "/home/ann"}},
       "/srv/sock/jorv_proc/rpc.sock"},
      {"JORV_SOCKET_DIR empty gives a relative path", {{"JORV_SOCKET_DIR", ""}},
       "jorv_proc/rpc.sock"},
      {"JORV_SOCKET_DIR not UTF-8",
       {{"JORV_SOCKET_DIR", not_utf8}, {"HOME", "/home/ann"}},
       "/home/ann/jorv/var/sockets/jorv_proc/rpc.sock"},
      {"HOME", {{"HOME", "/home/ann"}}, "/home/ann/jorv/var/sockets/jorv_proc/rpc.sock"},
      {"HOME with trailing slash", {{"HOME", "/home/ann/"}},
       "/home/ann/jorv/var/sockets/jorv_proc/rpc.sock"},
      {"HOME empty", {{"HOME", ""}}, "jorv/var/sockets/jorv_proc/rpc.sock"},
      {"HOME not UTF-8", {{"HOME", not_utf8}}, "/tmp/jorv/var/sockets/jorv_proc/rpc.sock", true},
      {"nothing set", {}, "/tmp/jorv/var/sockets/jorv_proc/rpc.sock", true},
      {"JORV_PROC_SOCKET names the fallback itself",
       {{"JORV_PROC_SOCKET", "/tmp/jorv/var/sockets/jorv_proc/rpc.sock"}},
       "/tmp/jorv/var/sockets/jorv_proc/rpc.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolved = default_supervisor_socket(env_of(c.env));
    EXPECT_EQ(resolved.path, c.want);
    EXPECT_EQ(resolved.peer_check, c.peer_checked ? openrpc::PeerCheck::root_or_this_user
                                                  : openrpc::PeerCheck::none);
  }
}

TEST(ConnectUnix, TestsTheSocketWithASilentConnection) {
  ScriptedPeer peer;
  peer.on("service.status", {Reply::result(R"({"state":"running"})")});

  auto client = run(connect_unix(peer.socket_file()));

  ASSERT_TRUE(client.has_value()) << client.error().display();
  EXPECT_EQ(client->transport().socket_file, peer.socket_file());
  EXPECT_EQ(client->transport().request_target, "/rpc");
  ASSERT_TRUE(peer.wait_for_connections(1));
  // The probe appears as one connection that sent nothing.
  EXPECT_EQ(peer.received(), std::vector<std::string>{""});

  auto status = run(client->service_status({.name = "jorv_biz"}));
  // The count is two because the probe was the first connection and the call opens its own.
  ASSERT_TRUE(peer.wait_for_connections(2));
  // The id is 1 although a connection came before it, which shows that probing does not advance
  // the counter. The whole text is compared, so the order of the members is fixed here too.
  EXPECT_EQ(peer.received_bodies(),
            (std::vector<std::string>{
                "", R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"jorv_biz"},"id":1})"}));
  ASSERT_TRUE(status.has_value()) << status.error().display();
  EXPECT_EQ(status->state, "running");
}

TEST(ConnectUnix, FailsWhenNothingListens) {
  // The directory itself must not exist, so that connecting fails with error 2 and not with a
  // refused connection.
  const std::string path = "/nonexistent-jorv-dir/rpc.sock";
  auto client = run(connect_unix(path));
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind(), ErrorKind::connection);
  EXPECT_EQ(client.error().display(), "Connection error: Failed to connect to " + path +
                                          ": No such file or directory (os error 2)");
}

TEST(ConnectDefault, WrapsTheConnectionError) {
  // A home of the test's own: a real one may hold a supervisor's socket, live or stale.
  const TempDir home;
  const std::string socket = home.path() + "/jorv/var/sockets/jorv_proc/rpc.sock";
  // This home has 96 characters and the part appended to it 36, so the path comes to 132, beyond
  // the 108 bytes that a Unix socket address holds on Linux.
  const std::string long_home = "/home/" + std::string(90, 'h');
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // The path stands twice in each message: connect_default names it first, then the transport's
  // own text does. With an empty path both places are blank, which leaves the odd-looking " :" in
  // the second row.
  const std::vector<Case> cases = {
      {"missing supervisor",
       {{"HOME", home.path()}},
       "failed to connect to default socket " + socket +
           ": Connection error: Failed to connect to " + socket +
           ": No such file or directory (os error 2)"},
      {"empty JORV_PROC_SOCKET",
       {{"JORV_PROC_SOCKET", ""}},
       "failed to connect to default socket : Connection error: Failed to connect to : "
       "Invalid argument (os error 22)"},
      {"path too long",
       {{"HOME", long_home}},
       "failed to connect to default socket " + long_home +
           "/jorv/var/sockets/jorv_proc/rpc.sock: Connection error: Failed to connect to " +
           long_home + "/jorv/var/sockets/jorv_proc/rpc.sock: path must be shorter than SUN_LEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = run(connect_default(env_of(c.env)));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message, c.want);
  }
}

TEST(ConnectDefault, ReachesTheResolvedSocket) {
  ScriptedPeer peer;
  // JORV_SOCKET_DIR points to a place where nothing listens, so connecting can succeed only if
  // JORV_PROC_SOCKET is preferred.
  auto client = run(connect_default(env_of({{"JORV_PROC_SOCKET", peer.socket_file()},
                                            {"JORV_SOCKET_DIR", "/nonexistent"}})));
  ASSERT_TRUE(client.has_value()) << client.error().message;
  EXPECT_EQ(client->transport().socket_file, peer.socket_file());
  ASSERT_TRUE(peer.wait_for_connections(1));
  EXPECT_EQ(peer.received(), std::vector<std::string>{""});
}

// The ids of the requests in `bodies`, skipping the silent test connection's empty record.
std::vector<std::string> ids_of(const std::vector<std::string>& bodies) {
  std::vector<std::string> out;
  for (const auto& b : bodies) {
    // Searches from the end because the id is the last member of a request, and the params before
    // it could hold the same text.
    const auto at = b.rfind("\"id\":");
    // Skips the five characters of "id": and drops the closing brace. For a body ending in
    // "id":12} the size is at + 8, so the length taken is 2 and the result is 12.
    if (at != std::string::npos) out.push_back(b.substr(at + 5, b.size() - at - 6));
  }
  return out;
}

constexpr std::string_view running = R"({"state":"running"})";

// A failed call uses up its id and leaves the client usable: the calls take 1, 2 and 3, but only 1
// and 3 reach a peer.
TEST(SupervisorClient, KeepsNumberingWhileTheSupervisorIsAway) {
  TempDir dir;
  const std::string path = dir.file("rpc.sock");
  // Built directly, without a probe, so the first peer sees just the one call.
  SupervisorClient client(path);
  const ServiceNameParams params{.name = "jorv_biz"};

  std::vector<std::string> sent;
  {
    ScriptedPeer peer(path);
    peer.on("service.status", {Reply::result(std::string(running))});
    EXPECT_TRUE(run(client.service_status(params)).has_value());
    ASSERT_TRUE(peer.wait_for_connections(1));
    // Copied inside the block, because the records go away with this peer.
    sent = peer.received_bodies();
  }

  // The peer's socket file is gone by now, so this call fails on connecting, after it has already
  // taken id 2.
  auto away = run(client.service_status(params));
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(away.error().display(), "Connection error: Failed to connect to " + path +
                                        ": No such file or directory (os error 2)");

  // A new peer on the same path is enough for the old client to work again, since each call opens
  // its own connection.
  ScriptedPeer back(path);
  back.on("service.status", {Reply::result(std::string(running))});
  auto again = run(client.service_status(params));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(again->state, "running");
  ASSERT_TRUE(back.wait_for_connections(1));
  for (const auto& b : back.received_bodies()) sent.push_back(b);
  EXPECT_EQ(ids_of(sent), (std::vector<std::string>{"1", "3"}));
}

TEST(SupervisorClient, MovingKeepsTheCounter) {
  ScriptedPeer peer;
  peer.on("service.status", {Reply::result(std::string(running))});
  SupervisorClient first(peer.socket_file());
  EXPECT_TRUE(run(first.service_status({.name = "a"})).has_value());

  // No call is running on the first client at this point, as the move requires, and it is not used
  // afterwards.
  SupervisorClient moved(std::move(first));
  EXPECT_TRUE(run(moved.service_status({.name = "a"})).has_value());

  ASSERT_TRUE(peer.wait_for_connections(2));
  EXPECT_EQ(ids_of(peer.received_bodies()), (std::vector<std::string>{"1", "2"}));
}

TEST(SupervisorClient, ConcurrentCallsGetDistinctIds) {
  ScriptedPeer peer;
  peer.on("service.status", {Reply::result(std::string(running))});
  SupervisorClient client(peer.socket_file());
  constexpr int calls = 16;

  asio::io_context io;
  std::vector<std::future<openrpc::Result<ServiceStatusOutput>>> results;
  for (int i = 0; i < calls; ++i) {
    // This only queues the coroutines; none of them runs before io.run is called below.
    results.push_back(
        asio::co_spawn(io, client.service_status({.name = "jorv_biz"}), asio::use_future));
  }
  // Two threads, so the counter is really advanced from several at once.
  std::thread helper([&] { io.run(); });
  io.run();
  // Joined before the results are read, so every call has ended by then and no future can block.
  // The thread must also be joined before its destructor runs, which would otherwise end the
  // program.
  helper.join();

  for (auto& r : results) EXPECT_TRUE(r.get().has_value());
  ASSERT_TRUE(peer.wait_for_connections(calls));
  const auto ids = ids_of(peer.received_bodies());
  std::set<std::string> want;
  for (int i = 1; i <= calls; ++i) want.insert(std::to_string(i));
  // Compared as sets because the order in which the requests arrive is not fixed. A set hides
  // duplicates, so the size is checked as well: 16 records covering 16 different ids means one
  // each.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), want);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(calls));
}

// Runs one operation on `client` and gives its error's display text, or "" on success.
using Operation = std::function<std::string(SupervisorClient&)>;

// Reduces results of different output types to one string type, so that all operations fit in a
// single table.
template <class Output>
std::string outcome(openrpc::Result<Output> r) {
  return r.has_value() ? "" : r.error().display();
}

TEST(SupervisorClient, EachOperationCallsItsMethod) {
  struct Case {
    std::string method, result;
    Operation op;
  };
  // Each result holds what its output record needs to decode, so an empty outcome shows that both
  // the method name and the output type fit the operation.
  const std::vector<Case> cases = {
      {"action.set", R"({"ok":true})",
       [](SupervisorClient& c) {
         return outcome(run(c.action_set({.spec = {.name = "jorv_biz", .script = "x"}})));
       }},
      {"service.set", R"({"ok":true})",
       [](SupervisorClient& c) {
         return outcome(run(
             c.service_set({.config = {.context_name = "core", .service = {.name = "jorv_biz"}}})));
       }},
      {"service.stop", R"({"cancelled":0,"ok":true})",
       [](SupervisorClient& c) { return outcome(run(c.service_stop({.name = "jorv_biz"}))); }},
      {"service.status", R"({"state":"running","pid":42})",
       [](SupervisorClient& c) { return outcome(run(c.service_status({.name = "jorv_biz"}))); }},
      {"service.restart", R"({"job_id":7,"ok":true})",
       [](SupervisorClient& c) { return outcome(run(c.service_restart({.name = "jorv_biz"}))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // A fresh peer for each case keeps the records apart, so the call is always record 0; the
    // client is built directly and sends no probe.
    ScriptedPeer peer;
    // Any other method would get the peer's "no script" error.
    peer.on(c.method, {Reply::result(c.result)});
    SupervisorClient client(peer.socket_file());
    EXPECT_EQ(c.op(client), "");
    ASSERT_TRUE(peer.wait_for_connections(1));
    EXPECT_EQ(ScriptedPeer::method_of(peer.received_bodies().at(0)), c.method);
  }
}

TEST(SupervisorClient, PassesFailuresOnUnchanged) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  };
  // The rows follow a response through its stages: transport status, UTF-8 check, parsing,
  // envelope. In "not UTF-8" the brace is byte 0 and the bad byte is 1; that body is not valid
  // JSON either, but the UTF-8 check comes first and its error wins. In "cut short" 27 bytes
  // precede the two bytes of an unfinished three-byte character, hence index 27. An empty body
  // passes the UTF-8 check and fails only in parsing, and a null result counts as no result.
  const std::vector<Case> cases = {
      {"rpc error", Reply::error(-32000, "boom"), "RPC error -32000: boom"},
      {"status", Reply::http(404, "gone"), "Transport error: HTTP 404 Not Found from /rpc: gone"},
      {"not UTF-8", Reply::http(200, "{\xFF}"),
       "Deserialization error: Response is not valid UTF-8: invalid utf-8 sequence of 1 bytes "
       "from index 1"},
      {"cut short", Reply::http(200, "{\"jsonrpc\":\"2.0\",\"result\":\"\xE2\x82"),
       "Deserialization error: Response is not valid UTF-8: incomplete utf-8 byte sequence from "
       "index 27"},
      {"empty body", Reply::http(200, ""),
       "Deserialization error: Failed to parse response: EOF while parsing a value at line 1 "
       "column 0"},
      {"no result", Reply::result("null"),
       "Invalid response: Response contains neither result nor error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.push(c.reply);
    SupervisorClient client(peer.socket_file());
    auto r = run(client.service_status({.name = "jorv_biz"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.want);
  }
}

}  // namespace
}  // namespace jorv_proc_sdk
