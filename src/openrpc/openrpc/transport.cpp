#include "openrpc/transport.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <fmt/format.h>

#include "posix/fd.hpp"
#include "posix/os_error.hpp"
#include "posix/trust.hpp"
#include "text/utf8.hpp"

namespace openrpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Local = asio::local::stream_protocol;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Keeps of a response only what the call returns: its status and its body. Beast's own
// parser does the framing (length, chunked, until close) and holds the body to its limit:
// it refuses a longer Content-Length with the head, a longer chunk by its size line, and
// bytes until close before they are handed on. The header fields are not stored, and the
// body grows with the bytes that arrive rather than reserving the announced length.
class ResponseParser final : public http::basic_parser<false> {
 public:
  // Bound on what waits in the buffer for the rest of its line: the head (Beast's default
  // header limit) and, checked by the caller since Beast does not, a chunk's size line and
  // the trailer.
  static constexpr std::uint32_t held_back_limit = 8192;

  ResponseParser() {
    header_limit(held_back_limit);
    body_limit(response_body_limit);
    eager(true);
  }

  unsigned status() const { return status_; }
  std::string& body() { return body_; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override {
    status_ = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field, beast::string_view, beast::string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view piece, error_code&) override {
    body_.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece,
                                 error_code& ec) override {
    return on_body_impl(piece, ec);
  }
  void on_finish_impl(error_code&) override {}

  unsigned status_ = 0;
  std::string body_;
};

// 1xx answers other than 101 (which ends HTTP on the connection) come before the real one.
bool is_interim(unsigned status) { return status >= 100 && status <= 199 && status != 101; }

static_assert(response_body_limit % (1 << 20) == 0, "the limit is told in whole MiB");

// Operating-system errors carry their number; the HTTP library's own errors do not have one.
std::string describe(const error_code& ec) {
  if (ec == http::error::body_limit) {
    return fmt::format("body limit of {} MiB exceeded", response_body_limit >> 20);
  }
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return posix::os_error_text(ec.value());
  }
  return ec.message();
}

// In seconds: "30s", or "0.2s" for the shorter limits of tests.
std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}s", std::chrono::duration<double>(limit).count());
}

using Clock = std::chrono::steady_clock;

// Whether `ec` ends the call as a timeout: past the deadline every failure is the limit's
// doing, whatever error the shut-down socket gave.
bool is_timeout(const error_code& ec, Clock::time_point deadline) {
  return ec && Clock::now() >= deadline;
}

RpcClientError timed_out(const std::string& socket_file, std::chrono::milliseconds limit) {
  return RpcClientError::timeout(
      fmt::format("Request to {} timed out after {}", socket_file, describe_limit(limit)));
}

// Origin form: an absolute path, visible ASCII only (a space or line break would split
// the request line).
bool is_origin_form(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (const char c : target) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// One call's socket and the single timer that bounds the whole call, rather than one per
// operation.
//
// The socket starts as a plain descriptor: while the system finishes each step at once
// (connecting, sending), nothing else is needed, and the event loop and the timer are set up
// only before the first wait. Usually that is the wait for the answer, so their system calls
// run while the peer is still waking up, instead of before the connection is asked for.
//
// When the timer expires it shuts the socket down both ways, so the pending operation and
// any later one fail at once. It shuts down rather than closes: the system call is safe
// against an operation starting on another thread, and the socket it shares keeps the
// descriptor from being reused while an expiry that already fired is on its way.
class Connection {
 public:
  Connection(asio::any_io_executor executor, Clock::time_point deadline)
      : executor_(std::move(executor)), deadline_(deadline) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closed with the call unless the expiry already fired; then its handler closes it last.
  ~Connection() {
    if (socket_ && timer_->cancel() == 1) socket_->close();
  }

  error_code open() {
    fd_ = posix::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) return {errno, boost::system::system_category()};
    return {};
  }

  int fd() const { return socket_ ? socket_->native_handle() : fd_.get(); }
  Clock::time_point deadline() const { return deadline_; }

  // The socket as the event loop knows it, for waiting; on the first call it is registered
  // there and the deadline is armed.
  Local::socket* waitable(error_code& ec) {
    if (socket_) return socket_.get();
    auto socket = std::make_shared<Local::socket>(executor_);
    socket->assign(Local(), fd_.get(), ec);
    if (ec) return nullptr;
    fd_.release();
    socket_ = std::move(socket);
    timer_.emplace(executor_, deadline_);
    timer_->async_wait([socket = socket_](const error_code& expired) {
      if (!expired) ::shutdown(socket->native_handle(), SHUT_RDWR);
    });
    return socket_.get();
  }

 private:
  asio::any_io_executor executor_;
  Clock::time_point deadline_;
  posix::Fd fd_;  // until `socket_` holds it
  std::shared_ptr<Local::socket> socket_;
  std::optional<asio::steady_timer> timer_;
};

RpcClientError connect_failed(const std::string& socket_file, std::string_view reason) {
  return RpcClientError::connection(fmt::format("Failed to connect to {}: {}", socket_file, reason));
}

// Nothing when the listener behind the connected `fd` passes `check`; else why not.
std::optional<RpcClientError> refuse_untrusted_peer(int fd, const std::string& socket_file,
                                                    PeerCheck check) {
  if (check == PeerCheck::none) return std::nullopt;
  const auto uid = posix::peer_uid(fd);
  if (!uid) return connect_failed(socket_file, posix::os_error_text(uid.error().err));
  if (posix::is_root_or_this_user(*uid)) return std::nullopt;
  return RpcClientError::connection(fmt::format(
      "Refusing {}: its peer runs as uid {}, neither root nor this user", socket_file, *uid));
}

// Opens `connection` to `socket_file`, with its deadline `limit` from now, to a peer that
// passes `check`; on failure it is left empty. It is built in place: moving the timer would
// cost a trip through the event loop's timer queue.
asio::awaitable<Result<void>> open_connection(const std::string& socket_file,
                                              std::chrono::milliseconds limit, PeerCheck check,
                                              std::optional<Connection>& connection) {
  // Checked before anything else: the address would not hold the path and its terminator.
  if (socket_file.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return connect_failed(socket_file, "path must be shorter than SUN_LEN");
  }
  connection.emplace(co_await asio::this_coro::executor, Clock::now() + limit);
  error_code ec = connection->open();
  if (!ec) {
    const Local::endpoint endpoint(socket_file);
    if (::connect(connection->fd(), endpoint.data(), endpoint.size()) != 0) {
      ec.assign(errno, boost::system::system_category());
    }
    // A full backlog makes a local connect wait; that waiting belongs to the event loop.
    if (ec == asio::error::would_block || ec == asio::error::in_progress) {
      if (auto* socket = connection->waitable(ec)) {
        std::tie(ec) = co_await socket->async_connect(endpoint, use_tuple);
      }
    }
  }
  if (!ec) {
    auto refused = refuse_untrusted_peer(connection->fd(), socket_file, check);
    if (!refused) co_return Result<void>{};
    connection.reset();
    co_return std::move(*refused);
  }
  const bool timeout = is_timeout(ec, connection->deadline());
  connection.reset();
  if (timeout) co_return timed_out(socket_file, limit);
  co_return connect_failed(socket_file, describe(ec));
}

// The request exactly as it goes out: the request line, the three headers in this spelling
// and order, the body. One buffer, so that one system call usually sends it all.
std::string format_request(std::string_view target, std::string_view body) {
  constexpr std::string_view headers =
      " HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\ncontent-length: ";
  const auto length = fmt::format_int(body.size());
  std::string request;
  request.reserve(5 + target.size() + headers.size() + length.size() + 4 + body.size());
  request.append("POST ").append(target).append(headers);
  request.append(length.data(), length.size()).append("\r\n\r\n").append(body);
  return request;
}

// Sends `request` from byte `sent` on for as long as the system takes the bytes at once;
// `would_block` when it stops taking them with some left.
error_code send_at_once(int fd, std::string_view request, std::size_t& sent) {
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return asio::error::would_block;
    } else if (errno != EINTR) {
      return {errno, boost::system::system_category()};
    }
  }
  return {};
}

// Hands what has arrived to the parser, as far as it takes it, past interim answers; whether
// the final answer is complete. A fault is left in `ec`. The parser may want more bytes
// before it takes any of those held.
bool parse_arrived(std::optional<ResponseParser>& parser, beast::flat_buffer& buffer,
                   error_code& ec) {
  while (buffer.size() != 0) {
    buffer.consume(parser->put(buffer.data(), ec));
    if (ec == http::error::need_more) {
      ec = {};
      // Only a chunk's line or the trailer can be held back past the bound here: the parser
      // ends a longer head itself and takes body bytes as they come.
      if (buffer.size() > ResponseParser::held_back_limit) ec = http::error::bad_chunk;
      return false;
    }
    if (ec) return false;
    if (parser->is_done()) {
      if (!is_interim(parser->status())) return true;
      parser.emplace();
    }
  }
  return false;
}

// The end of the stream ends a message whose length is "until close"; any other one it cuts
// short.
error_code end_at_close(ResponseParser& parser) {
  if (!parser.got_some()) return http::error::end_of_stream;
  error_code ec;
  parser.put_eof(ec);
  return ec;
}

// What a call whose exchange broke off with `ec` returns: past the deadline the limit's
// timeout; otherwise the fault, reported as well, told by how far the answer had come.
RpcClientError broken_off(const UnixSocketTransport& t, const error_code& ec, bool head_read,
                          Clock::time_point deadline) {
  if (is_timeout(ec, deadline)) return timed_out(t.socket_file, t.time_limit);
  const std::string fault = describe(ec);
  t.reporter.write(t.reporter.context,
                   fmt::format("OpenRPC transport: connection error: {}\n", fault));
  if (!head_read) return RpcClientError::transport(fmt::format("Request failed: {}", fault));
  return RpcClientError::transport(fmt::format("Failed to read response body: {}", fault));
}

// A whole final answer: its body when the status is 2xx, else the status and the body shown.
Result<std::string> final_answer(ResponseParser& parser, std::string_view target) {
  const unsigned status = parser.status();
  if (status >= 200 && status <= 299) return std::move(parser.body());
  return RpcClientError::transport(
      fmt::format("HTTP {} from {}: {}", fmt::format("{} {}", status, reason_phrase(status)),
                  target, text::to_lossy_utf8(parser.body())));
}

}  // namespace

void write_to_stderr(void*, std::string_view line) { fmt::print(stderr, "{}", line); }

// The steps that wait are awaited here, each step between them a plain function: a coroutine
// per step would cost a frame and a resumption on every call.
asio::awaitable<Result<std::string>> UnixSocketTransport::send(std::string body) const {
  std::optional<Connection> connection;
  if (auto opened = co_await open_connection(socket_file, time_limit, peer_check, connection);
      !opened) {
    co_return opened.error();
  }
  if (!is_origin_form(request_target)) {
    co_return RpcClientError::transport(
        fmt::format("Failed to build request: {}", "invalid origin-form request target"));
  }
  const std::string request = format_request(request_target, body);

  // Straight to the socket while the system takes the bytes; the event loop waits for room
  // only when it does not.
  std::size_t sent = 0;
  error_code ec = send_at_once(connection->fd(), request, sent);
  if (ec == asio::error::would_block) {
    ec = {};
    if (auto* socket = connection->waitable(ec)) {
      std::tie(ec, std::ignore) = co_await asio::async_write(
          *socket, asio::buffer(request.data() + sent, request.size() - sent), use_tuple);
    }
  }

  // The parser takes the bytes as they come. Interim 1xx answers may come first, and an
  // HTTP/1.1 client reads past them to the real one.
  beast::flat_buffer buffer;
  std::optional<ResponseParser> parser(std::in_place);
  Local::socket* socket = ec ? nullptr : connection->waitable(ec);
  while (!ec) {
    if (parse_arrived(parser, buffer, ec) || ec) break;
    auto [read_ec, n] = co_await socket->async_read_some(
        buffer.prepare(beast::read_size(buffer, 65536)), use_tuple);
    buffer.commit(n);
    if (read_ec == asio::error::eof) {
      ec = end_at_close(*parser);
      break;
    }
    ec = read_ec;
  }
  if (ec) co_return broken_off(*this, ec, parser->is_header_done(), connection->deadline());
  co_return final_answer(*parser, request_target);
}

asio::awaitable<Result<void>> UnixSocketTransport::probe() const {
  std::optional<Connection> connection;
  co_return co_await open_connection(socket_file, time_limit, peer_check, connection);
}

}  // namespace openrpc
