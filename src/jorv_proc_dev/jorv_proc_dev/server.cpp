#include "jorv_proc_dev/server.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "jorv_proc_dev/safe_paths.hpp"
#include "posix/os_error.hpp"
#include "posix/path.hpp"
#include "posix/trust.hpp"

namespace jorv_proc_dev {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;
using posix::os_error_text;
using Stream = beast::basic_stream<Local, asio::any_io_executor, beast::unlimited_rate_policy>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

http::response<http::string_body> plain(http::status status, std::string text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  return res;
}

// One connection: requests in turn until the client closes, stalls or sends something
// unacceptable. `state` keeps the handler alive while the connection lasts.
template <class State>
asio::awaitable<void> serve(Local::socket socket, std::shared_ptr<State> state) {
  const ServerOptions& options = state->options;
  Stream stream(std::move(socket));
  // Room for one whole request at the bounds; the parser stops at the bounds first.
  beast::flat_buffer buffer(2 * options.max_request_bytes + 64 * 1024);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.max_request_bytes));
    parser.body_limit(options.max_request_bytes);
    stream.expires_after(options.request_time_limit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec == http::error::end_of_stream || ec == asio::error::eof) break;
    if (ec == beast::error::timeout) {
      spdlog::warn("dropping a connection that sent no whole request within {} ms",
                   options.request_time_limit.count());
      break;
    }
    std::optional<http::response<http::string_body>> res;
    bool keep_alive = false;
    if (ec == http::error::header_limit || ec == http::error::body_limit ||
        ec == http::error::buffer_overflow) {
      res = plain(http::status::payload_too_large,
                  fmt::format("request larger than {} bytes\n", options.max_request_bytes));
    } else if (ec) {
      res = plain(http::status::bad_request, fmt::format("bad request: {}\n", ec.message()));
    } else {
      const auto& req = parser.get();
      keep_alive = req.keep_alive();
      if (req.target() != "/rpc") {
        res = plain(http::status::not_found, "not found: only /rpc is served\n");
      } else if (req.method() != http::verb::post) {
        res = plain(http::status::method_not_allowed, "method not allowed: use POST\n");
        res->set(http::field::allow, "POST");
      } else {
        std::string body = state->handler(req.body());
        if (body.empty()) {
          res.emplace(http::status::no_content, 11);
        } else {
          res.emplace(http::status::ok, 11);
          res->set(http::field::content_type, "application/json");
          res->body() = std::move(body);
        }
      }
    }
    res->keep_alive(keep_alive);
    res->prepare_payload();
    stream.expires_after(options.request_time_limit);
    auto [write_ec, written] = co_await http::async_write(stream, *res, use_tuple);
    if (write_ec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(Local::socket::shutdown_send, ignored);
}

// How long accepting pauses after a failure, e.g. while descriptors are exhausted.
constexpr std::chrono::milliseconds accept_pause{100};

template <class State>
asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  // Failures in a row: one episode, said once when it begins and once when it ends.
  std::size_t failures = 0;
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: the connection waits in the backlog while we pause
      // instead of spinning on it.
      if (failures++ == 0) {
        spdlog::warn("cannot accept connections: {}; trying again every {} ms", ec.message(),
                     accept_pause.count());
      }
      asio::steady_timer pause(co_await asio::this_coro::executor, accept_pause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (failures > 0) {
      spdlog::info("accepting connections again, after {} failed attempt(s)", failures);
      failures = 0;
    }
    const auto uid = posix::peer_uid(socket.native_handle());
    if (!uid || *uid != state->options.allowed_uid) {
      ++state->refused;
      spdlog::warn("refused a connection from uid {}", uid ? std::to_string(*uid) : "unknown");
      continue;  // the socket closes here, unread
    }
    asio::co_spawn(state->acceptor.get_executor(), serve(std::move(socket), state), asio::detached);
  }
}

// The pid written in a lock file; 0 when there is none yet.
pid_t pid_in_lock(int fd) {
  char text[24] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  return n > 0 ? static_cast<pid_t>(std::strtol(text, nullptr, 10)) : 0;
}

// Locks `<socket_file>.lock` for the caller's lifetime and writes our pid into it.
Setup<posix::Fd> lock_socket(const std::string& socket_file) {
  const std::string lock_file = socket_file + ".lock";
  auto fd = open_own_file(lock_file, "lock file", O_RDWR | O_CREAT);
  if (!fd) return fd.error();
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return SetupError{fmt::format("cannot lock {}: {}", lock_file, os_error_text(errno))};
    }
    // The holder writes its pid right after locking; give it a moment to.
    pid_t holder = pid_in_lock(fd->get());
    for (int i = 0; holder == 0 && i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      holder = pid_in_lock(fd->get());
    }
    return SetupError{fmt::format("another supervisor ({}) already runs at {} (it holds {})",
                                  holder > 0 ? fmt::format("pid {}", holder) : "pid unknown",
                                  socket_file, lock_file)};
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd->get(), 0) != 0 ||
      ::pwrite(fd->get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return SetupError{fmt::format("cannot write to {}: {}", lock_file, os_error_text(errno))};
  }
  return fd;
}

// Succeeds when nothing listens at the socket any more. Never waits: a listener whose
// backlog is full answers EAGAIN at once, and counts as alive.
Setup<void> probe_stale(const std::string& socket_file) {
  posix::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) {
    return SetupError{fmt::format("cannot check the socket {}: {}", socket_file, os_error_text(errno))};
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_file.c_str(), socket_file.size() + 1);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
      errno == EAGAIN || errno == EINPROGRESS) {
    return SetupError{fmt::format("a supervisor already answers at {}", socket_file)};
  }
  if (errno != ECONNREFUSED) {
    return SetupError{fmt::format("cannot check the socket {}: {}", socket_file, os_error_text(errno))};
  }
  return {};
}

}  // namespace

Setup<Listener> listen_at(asio::any_io_executor executor, const std::string& socket_file) {
  if (socket_file.empty() || socket_file.size() >= sizeof(sockaddr_un::sun_path)) {
    return SetupError{fmt::format("socket path must be 1 to {} bytes long: {}",
                                  sizeof(sockaddr_un::sun_path) - 1, socket_file)};
  }
  if (auto made = make_private_dirs(posix::parent_directory(socket_file)); !made) {
    return made.error();
  }
  // Before anything looks at the socket: whoever holds the lock owns the path, so a stale
  // socket found below cannot have been bound by a supervisor starting beside us.
  auto lock = lock_socket(socket_file);
  if (!lock) return lock.error();

  struct stat st{};
  if (::lstat(socket_file.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return SetupError{fmt::format("{} exists and is not a socket; not touching it", socket_file)};
    }
    if (st.st_uid != ::geteuid()) {
      return SetupError{fmt::format("{} is a socket of {}; not replacing it: {}", socket_file,
                                    describe_user(st.st_uid), choose_another_place)};
    }
    if (auto probed = probe_stale(socket_file); !probed) return probed.error();
    if (::unlink(socket_file.c_str()) != 0 && errno != ENOENT) {
      return SetupError{fmt::format("cannot remove the stale socket {}: {}", socket_file,
                                    os_error_text(errno))};
    }
    spdlog::info("removed a stale socket at {}", socket_file);
  }

  Local::acceptor acceptor(executor);
  boost::system::error_code ec;
  const Local::endpoint endpoint(socket_file);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    // The socket is born 0600: no window in which another user could connect.
    const mode_t previous = ::umask(0177);
    acceptor.bind(endpoint, ec);
    ::umask(previous);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return SetupError{fmt::format("cannot listen at {}: {}", socket_file, ec.message())};
  }
  return Listener{std::move(acceptor), std::move(*lock)};
}

Server::Server(Local::acceptor acceptor, RpcHandler handler, ServerOptions options)
    : state_(std::make_shared<State>(std::move(acceptor), std::move(handler), options)) {}

void Server::start() {
  asio::co_spawn(state_->acceptor.get_executor(), accept_loop(state_), asio::detached);
}

void Server::close() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

}  // namespace jorv_proc_dev
