/*
 * Drives the server and listen_at through real Unix sockets in a temporary directory. The
 * ServerTest cases run the server's io_context on a second thread, while the test thread plays the
 * client with blocking system calls and compares raw response bytes. The two threads share an
 * atomic count of handler calls; the server's own refusal count is fetched through the io_context.
 * The ListenAt cases run no event loop, since listen_at does its work before it returns; they
 * check error texts and what is left on disk.
 */
#include "jorv_proc_dev/server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "posix/fd.hpp"
#include "jorv_testing/scripted_peer.hpp"

namespace jorv_proc_dev {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Local = asio::local::stream_protocol;

// A blocking client connection made with plain system calls, so that tests control every byte.
class RawClient {
 public:
  explicit RawClient(const std::string& socket_file) {
    fd_ = posix::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and the last byte is never copied into, so the path stays terminated.
    std::strncpy(addr.sun_path, socket_file.c_str(), sizeof addr.sun_path - 1);
    // The kernel completes this once the connection is queued, before the server accepts it. A
    // client that is about to be refused for its uid therefore still counts as connected.
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // The server may answer and close before it has read everything, or refuse unread.
      // MSG_NOSIGNAL turns that into an error instead of a fatal SIGPIPE, and the test then judges
      // by what it reads back.
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything until the server closes, or what came within `limit` (0: what is there now).
  std::string read_all(std::chrono::milliseconds limit = 5s) {
    std::string out;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      // The clamp matters because a negative timeout makes poll wait forever. With a limit of 0
      // the poll still runs once and picks up bytes or a close that are already there.
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      // Both an orderly end (0) and a reset (negative) count as closed. Running out of time leaves
      // the loop above without setting the flag, which is how tests tell a silent server from one
      // that hung up.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  posix::Fd fd_;
  bool connected_ = false;
  bool closed_ = false;
};

// Asks for "connection: close" so that read_all ends with the answer instead of waiting out its
// limit. `extra` must consist of whole header lines, each with its own CRLF.
std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return fmt::format("POST {} HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
                     "connection: close\r\n{}content-length: {}\r\n\r\n{}",
                     target, extra, body.size(), body);
}

std::string status_line(std::string_view response) {
  return std::string(response.substr(0, response.find("\r\n")));
}

class ServerTest : public ::testing::Test {
 protected:
  // The thread uses the server and the counter, so it has to be joined before any member goes
  // away. It is not joinable when a test was skipped before start().
  ~ServerTest() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void start(ServerOptions options = {}) {
    auto listener = listen_at(io_.get_executor(), socket_);
    ASSERT_TRUE(listener) << listener.error().message;
    server_.emplace(std::move(listener->acceptor),
                    [this](std::string_view body) {
                      // The answer carries the body's length, so a 5-byte body yields {"got":5}
                      // and shows that the handler saw exactly what was sent.
                      ++calls_;
                      return fmt::format("{{\"got\":{}}}", body.size());
                    },
                    options);
    server_->start();
    // Comes after server_->start(), which queues the accept loop: run() returns at once when there
    // is no work.
    thread_ = std::thread([this] { io_.run(); });
  }

  std::string exchange(const std::string& request) {
    RawClient client(socket_);
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.read_all();
  }

  // The server's count, read on the thread it runs on.
  std::size_t refused() {
    // The count has no lock, so it is read by a task on the io thread while this one blocks on the
    // future.
    return asio::post(io_, asio::use_future([this] { return server_->refused(); })).get();
  }

  // Declared first because socket_ is built from it, and so destroyed last, after the server and
  // the io_context.
  jorv_testing::TempDir dir_;
  std::string socket_ = dir_.file("rpc.sock");
  asio::io_context io_;
  std::optional<Server> server_;
  std::thread thread_;
  std::atomic<int> calls_{0};
};

TEST_F(ServerTest, ServesPostRpcOnly) {
  start();
  struct Case {
    std::string_view name;
    std::string request, want_status;
  };
  const Case cases[] = {
      {"post /rpc", post("/rpc", "{}"), "HTTP/1.1 200 OK"},
      {"other target", post("/", "{}"), "HTTP/1.1 404 Not Found"},
      {"other method", "GET /rpc HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string response = exchange(c.request);
    EXPECT_EQ(status_line(response), c.want_status);
  }
  // Of the four cases only the first gets past the checks on syntax, target and method to the
  // handler.
  EXPECT_EQ(calls_, 1);
  const std::string ok = exchange(post("/rpc", "12345"));
  EXPECT_NE(ok.find("Content-Type: application/json\r\n"), std::string::npos) << ok;
  EXPECT_TRUE(ok.ends_with("\r\n\r\n{\"got\":5}")) << ok;
  const std::string not_allowed = exchange("PUT /rpc HTTP/1.1\r\nconnection: close\r\n\r\n");
  EXPECT_NE(not_allowed.find("Allow: POST\r\n"), std::string::npos) << not_allowed;
}

TEST_F(ServerTest, KeepsAliveForSeveralRequests) {
  start();
  RawClient client(socket_);
  const std::string first = "POST /rpc HTTP/1.1\r\ncontent-length: 2\r\n\r\n{}";
  // Without a connection header HTTP/1.1 keeps the connection open. Both requests go out together,
  // so bytes of the second that arrive with the first must survive in the server's buffer until
  // the next read.
  client.send(first + post("/rpc", "[1]"));
  const std::string both = client.read_all();
  EXPECT_EQ(calls_, 2);
  // The second status line directly follows the first body, so the answers came in order with
  // nothing between them.
  EXPECT_NE(both.find("{\"got\":2}HTTP/1.1 200 OK"), std::string::npos) << both;
  EXPECT_TRUE(client.closed());
}

TEST_F(ServerTest, RequestsAboveTheBoundGet413) {
  start({.max_request_bytes = 1024});
  struct Case {
    std::string_view name;
    std::string request, want_status;
  };
  // The bound is inclusive: 1024 bytes pass, 1025 do not. The announced length is refused from the
  // head alone, as no body ever follows. The last case has a 2-byte body, but its 2000-byte header
  // breaks the separate bound on the head.
  const Case cases[] = {
      {"body at the bound", post("/rpc", std::string(1024, 'x')), "HTTP/1.1 200 OK"},
      {"body above it", post("/rpc", std::string(1025, 'x')), "HTTP/1.1 413 Payload Too Large"},
      {"announced only", "POST /rpc HTTP/1.1\r\ncontent-length: 99999999\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"head above it", post("/rpc", "{}", "x-big: " + std::string(2000, 'h') + "\r\n"),
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_line(exchange(c.request)), c.want_status);
  }
  EXPECT_EQ(calls_, 1);
}

TEST_F(ServerTest, ServesOthersWhileAClientStalls) {
  // The default limit: the stalled client outlives everything below, however slow the machine.
  start();
  RawClient stalled(socket_);
  stalled.send("POST /rpc HTTP/1.1\r\ncontent-length: 10\r\n\r\n{");

  // Many clients at once, each with half a request sent before any is finished.
  std::vector<std::unique_ptr<RawClient>> clients;
  const std::string request = post("/rpc", "{}");
  for (int i = 0; i < 50; ++i) {
    clients.push_back(std::make_unique<RawClient>(socket_));
    ASSERT_TRUE(clients.back()->connected());
    // The first 20 bytes are exactly the request line with its CRLF, so each connection is left
    // waiting for its headers.
    clients.back()->send(request.substr(0, 20));
  }
  for (auto& c : clients) c->send(request.substr(20));
  for (auto& c : clients) EXPECT_EQ(status_line(c->read_all()), "HTTP/1.1 200 OK");
  // The stalled request still lacks 9 of its 10 body bytes, so it never reaches the handler.
  EXPECT_EQ(calls_, 50);

  // Still held open: the others were served meanwhile, not after it was dropped.
  EXPECT_EQ(stalled.read_all(0ms), "");
  EXPECT_FALSE(stalled.closed());
}

TEST_F(ServerTest, DropsAClientThatStallsPastTheLimit) {
  start({.request_time_limit = 300ms});
  // Before connecting: the server's clock for this client starts no earlier.
  const auto began = Clock::now();
  RawClient stalled(socket_);
  stalled.send("POST /rpc HTTP/1.1\r\ncontent-length: 10\r\n\r\n{");

  // A timeout sends no error response; the connection just ends.
  EXPECT_EQ(stalled.read_all(), "");
  EXPECT_TRUE(stalled.closed());
  EXPECT_GE(Clock::now() - began, 300ms);
  EXPECT_EQ(calls_, 0);
}

TEST_F(ServerTest, RefusesAnotherUserBeforeReading) {
  // Allowing a uid other than our own makes this process the foreign user, so the refusal can be
  // tested without root.
  start({.allowed_uid = ::geteuid() + 1});
  RawClient client(socket_);
  client.send(post("/rpc", "{}"));
  EXPECT_EQ(client.read_all(), "");
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(refused(), 1u);
}

// The same with a real second user: needs root to switch to one.
TEST_F(ServerTest, RefusesARealOtherUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  start();
  // Open the way, so that only the server's own check stands between the user and it.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(socket_.c_str(), 0666);
  // Prepared before fork: the child of a threaded process keeps to plain system calls.
  const std::string request = post("/rpc", "{}");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after setuid the process would no longer have the right to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    // A close makes the socket readable too, so a timeout here means that the server neither
    // answered nor hung up.
    if (::poll(&p, 1, 3000) != 1) ::_exit(6);
    char byte;
    ::_exit(::recv(fd, &byte, 1, 0) <= 0 ? 0 : 5);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: cannot switch, 4: cannot connect, 5: was answered, 6: not closed";
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(refused(), 1u);
}

TEST(ListenAt, CreatesPrivateDirectoriesAndSocket) {
  jorv_testing::TempDir dir;
  asio::io_context io;
  const std::string socket = dir.file("a/b/rpc.sock");
  auto acceptor = listen_at(io.get_executor(), socket);
  ASSERT_TRUE(acceptor) << acceptor.error().message;
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(dir.file("a/b").c_str(), &st), 0);
  // The mask includes the setuid, setgid and sticky bits, so those must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ListenAt, RefusesALiveSupervisorAndReplacesAStaleSocket) {
  jorv_testing::TempDir dir;
  asio::io_context io;
  const std::string socket = dir.file("rpc.sock");
  {
    auto live = listen_at(io.get_executor(), socket);
    ASSERT_TRUE(live);
    EXPECT_EQ(jorv_testing::read_file(socket + ".lock"), fmt::format("{}\n", ::getpid()));
    // The lock alone refuses it, before the socket is looked at.
    auto second = listen_at(io.get_executor(), socket);
    // An flock belongs to the open file description, so a second open conflicts even within one
    // process. That lets the test play both supervisors, and the pid named is its own.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, fmt::format("another supervisor (pid {}) already runs at {} "
                                                  "(it holds {}.lock)",
                                                  ::getpid(), socket, socket));
    // Without the lock, what answers still counts.
    Local::acceptor still_listening = std::move(live->acceptor);
    live->lock = posix::Fd();
    // This call gets the freed lock and goes on to the probe. The probe's connect succeeds through
    // the backlog, although no event loop runs to accept it.
    auto third = listen_at(io.get_executor(), socket);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message, "a supervisor already answers at " + socket);
  }
  // The first acceptor is closed; its file stays behind, stale.
  struct stat st{};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  // Connecting to the leftover file is refused, which marks it stale, so it is unlinked and bound
  // anew.
  auto again = listen_at(io.get_executor(), socket);
  ASSERT_TRUE(again) << again.error().message;
}

// A listener that accepts nothing: the probe must not wait for room in its backlog.
TEST(ListenAt, RefusesAListenerWithAFullBacklogWithoutWaiting) {
  jorv_testing::TempDir dir;
  asio::io_context io;
  const std::string socket = dir.file("rpc.sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Even a backlog of 0 lets some connections queue, so the loop below connects until the kernel
  // answers EAGAIN.
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> waiting;
  for (int i = 0; i < 64; ++i) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    waiting.push_back(c);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EAGAIN) break;
  }
  ASSERT_EQ(errno, EAGAIN) << "the backlog never filled";

  const auto began = Clock::now();
  auto r = listen_at(io.get_executor(), socket);
  // A blocking connect would wait for an accept that never comes. This listener holds no lock
  // file, so only the probe can refuse.
  EXPECT_LT(Clock::now() - began, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "a supervisor already answers at " + socket);
  for (const int c : waiting) ::close(c);
  ::close(listener);
}

TEST(ListenAt, RefusesALockFileReachedThroughALink) {
  jorv_testing::TempDir dir;
  asio::io_context io;
  const std::string socket = dir.file("rpc.sock");
  std::ofstream(dir.file("elsewhere")) << "kept\n";
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), (socket + ".lock").c_str()), 0);
  auto r = listen_at(io.get_executor(), socket);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "lock file " + socket + ".lock is a symbolic link; not following it");
  // Had the link been followed, locking would have truncated this file and written a pid into it.
  EXPECT_EQ(jorv_testing::read_file(dir.file("elsewhere")), "kept\n");
}

TEST(ListenAt, LeavesAnotherUsersSocketAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a socket to another uid";
  jorv_testing::TempDir dir;
  asio::io_context io;
  const std::string socket = dir.file("rpc.sock");
  // Stale, so that only its owner stands between it and its replacement.
  { auto left = listen_at(io.get_executor(), socket); ASSERT_TRUE(left); }
  ASSERT_EQ(::lchown(socket.c_str(), 65534, 65534), 0);
  struct stat before{};
  ASSERT_EQ(::lstat(socket.c_str(), &before), 0);

  auto r = listen_at(io.get_executor(), socket);
  ASSERT_FALSE(r);
  // Expects the system to name uid 65534 "nobody".
  EXPECT_EQ(r.error().message, socket + " is a socket of user nobody (uid 65534); not replacing it: "
                                        "choose another place with --socket and --state-dir");
  struct stat after{};
  ASSERT_EQ(::lstat(socket.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(ListenAt, LeavesOtherFilesAlone) {
  jorv_testing::TempDir dir;
  asio::io_context io;
  const std::string path = dir.file("rpc.sock");
  // The temporary stream closes at the end of the statement, so the data is on file before
  // listen_at looks.
  std::ofstream(path) << "data";
  auto r = listen_at(io.get_executor(), path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, path + " exists and is not a socket; not touching it");
  EXPECT_EQ(jorv_testing::read_file(path), "data");

  // At 121 bytes the path exceeds the 107 that fit in sun_path beside the terminator. It is
  // refused before any directory is made.
  auto long_path = listen_at(io.get_executor(), "/" + std::string(120, 'x'));
  ASSERT_FALSE(long_path);
  EXPECT_EQ(long_path.error().message.substr(0, 35), "socket path must be 1 to 107 bytes ");
}

}  // namespace
}  // namespace jorv_proc_dev
