#include "jorv_proc_dev/health_probe.hpp"

#include <sys/un.h>

#include <array>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "jorv_proc_dev/safe_paths.hpp"
#include "openrpc/json.hpp"
#include "openrpc/jsonrpc.hpp"
#include "posix/os_error.hpp"
#include "posix/trust.hpp"

namespace jorv_proc_dev {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Tcp = asio::ip::tcp;
using Local = asio::local::stream_protocol;

template <class Protocol>
using Stream = beast::basic_stream<Protocol, asio::any_io_executor, beast::unlimited_rate_policy>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Far above any real discover document or health page: an answer is read to its end or
// refused at this size, never held past it.
constexpr std::size_t answer_limit = std::size_t{1} << 20;
constexpr std::uint32_t head_limit = 8192;

constexpr std::string_view discover_request = R"({"jsonrpc":"2.0","method":"rpc.discover","id":1})";

// One probe's target and bound, for its words.
struct Attempt {
  std::string where;
  Clock::time_point deadline;
  std::chrono::milliseconds timeout;
};

ProbeOutcome failed(std::string reason) { return {.ok = false, .reason = std::move(reason)}; }

ProbeOutcome failed(const Attempt& at, const error_code& ec) {
  if (ec == beast::error::timeout) {
    return failed(fmt::format("{}: timed out after {}", at.where, describe_seconds(at.timeout)));
  }
  if (ec == asio::error::connection_refused) {
    return failed(fmt::format("nothing listens at {} (connection refused)", at.where));
  }
  if (ec == boost::system::errc::no_such_file_or_directory) {
    return failed(fmt::format("no such file {}", at.where));
  }
  if (ec.category() == boost::system::system_category()) {
    return failed(fmt::format("{}: {}", at.where, posix::os_error_text(ec.value())));
  }
  return failed(fmt::format("{}: {}", at.where, ec.message()));
}

// Whether the answer to a discover request shows a JSON-RPC server: a result, or "no such
// method".
ProbeOutcome judge_rpc_answer(const Attempt& at, const std::string& body) {
  if (auto utf8 = openrpc::check_body_utf8(body); !utf8) {
    return failed(fmt::format("{}: not a JSON-RPC response ({})", at.where, utf8.error().text()));
  }
  auto answer = openrpc::decode_response<openrpc::json::Value>(body);
  if (answer) return {.ok = true};
  const auto& e = answer.error();
  if (e.kind() == openrpc::ErrorKind::rpc) {
    if (e.code() == openrpc::method_not_found) return {.ok = true};
    return failed(fmt::format("{}: JSON-RPC error {}", at.where, e.code()));
  }
  return failed(fmt::format("{}: not a JSON-RPC response ({})", at.where, e.text()));
}

// Sends `request` on the connected `stream` and judges the answer: for a discover request
// a 2xx JSON-RPC response, otherwise any status from 200 to 399.
template <class Protocol>
asio::awaitable<ProbeOutcome> exchange(Stream<Protocol>& stream,
                                       http::request<http::string_body> request, bool rpc,
                                       Attempt at) {
  request.prepare_payload();
  stream.expires_at(at.deadline);
  if (auto [ec, n] = co_await http::async_write(stream, request, use_tuple); ec) {
    co_return failed(at, ec);
  }
  beast::flat_buffer buffer(head_limit + answer_limit);
  http::response_parser<http::string_body> parser;
  parser.header_limit(head_limit);
  parser.body_limit(answer_limit);
  stream.expires_at(at.deadline);
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple); ec) {
    co_return failed(at, ec);
  }
  const unsigned status = parser.get().result_int();
  const bool good = rpc ? status >= 200 && status <= 299 : status >= 200 && status <= 399;
  if (!good) co_return failed(fmt::format("{}: HTTP {}", at.where, status));
  if (!rpc) co_return ProbeOutcome{.ok = true};
  co_return judge_rpc_answer(at, parser.get().body());
}

http::request<http::string_body> discover(std::string target, std::string host) {
  http::request<http::string_body> request(http::verb::post, target, 11);
  request.set(http::field::host, host);
  request.set(http::field::content_type, "application/json");
  request.body() = std::string(discover_request);
  return request;
}

asio::awaitable<ProbeOutcome> probe_socket(std::string path, Attempt at) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return failed(fmt::format("{}: path too long for a socket", at.where));
  }
  Stream<Local> stream(co_await asio::this_coro::executor);
  stream.expires_at(at.deadline);
  if (auto [ec] = co_await stream.async_connect(Local::endpoint(path), use_tuple); ec) {
    co_return failed(at, ec);
  }
  // Anyone may have bound a socket in a shared directory: only root's or ours is asked.
  const auto uid = posix::peer_uid(stream.socket().native_handle());
  if (!uid) co_return failed(fmt::format("{}: {}", at.where, posix::os_error_text(uid.error().err)));
  if (!posix::is_root_or_this_user(*uid)) {
    co_return failed(fmt::format("{}: peer is {}", at.where, describe_user(*uid)));
  }
  co_return co_await exchange(stream, discover("/rpc", "localhost"), true, at);
}

// The addresses a host stands for: "localhost" is both loopbacks, IPv4 first.
std::vector<asio::ip::address> addresses_of(const std::string& host) {
  if (host == "localhost") {
    return {asio::ip::make_address_v4("127.0.0.1"), asio::ip::make_address_v6("::1")};
  }
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return {};
  return {address};
}

// Connects `stream` to the first of `addresses` that accepts; the first failure otherwise.
asio::awaitable<error_code> connect_first(Stream<Tcp>& stream,
                                          std::vector<asio::ip::address> addresses,
                                          std::uint16_t port, Clock::time_point deadline) {
  error_code first;
  for (const auto& address : addresses) {
    stream.expires_at(deadline);
    auto [ec] = co_await stream.async_connect(Tcp::endpoint(address, port), use_tuple);
    if (!ec) co_return error_code{};
    if (!first) first = ec;
    if (ec == beast::error::timeout) break;
    stream.close();
  }
  co_return first;
}

asio::awaitable<ProbeOutcome> probe_port(std::int64_t port, Attempt at) {
  if (port < 1 || port > 65535) co_return failed(fmt::format("port {} is no TCP port", port));
  Stream<Tcp> stream(co_await asio::this_coro::executor);
  const auto ec = co_await connect_first(stream, addresses_of("localhost"),
                                         static_cast<std::uint16_t>(port), at.deadline);
  if (ec) co_return failed(at, ec);
  co_return ProbeOutcome{.ok = true};
}

asio::awaitable<ProbeOutcome> probe_url(std::string url, bool rpc, Attempt at) {
  auto parts = parse_http_url(url);
  if (!parts) co_return failed(fmt::format("{}: {}", url, parts.error()));
  Stream<Tcp> stream(co_await asio::this_coro::executor);
  if (auto ec = co_await connect_first(stream, addresses_of(parts->host), parts->port, at.deadline);
      ec) {
    co_return failed(at, ec);
  }
  const bool v6 = parts->host.find(':') != std::string::npos;
  const std::string host = v6 ? fmt::format("[{}]:{}", parts->host, parts->port)
                              : fmt::format("{}:{}", parts->host, parts->port);
  if (rpc) co_return co_await exchange(stream, discover(parts->target, host), true, at);
  http::request<http::string_body> get(http::verb::get, parts->target, 11);
  get.set(http::field::host, host);
  co_return co_await exchange(stream, std::move(get), false, at);
}

boost::system::result<HttpUrl, std::string> bad(std::string why) {
  return {boost::system::in_place_error, std::move(why)};
}

}  // namespace

std::vector<ProbeTarget> probe_targets(const jorv_proc_sdk::HealthCheck& check) {
  using Kind = ProbeTarget::Kind;
  std::vector<ProbeTarget> out;
  if (check.openrpc_socket) out.push_back({Kind::openrpc_socket, *check.openrpc_socket});
  if (check.openrpc_http_url) out.push_back({Kind::openrpc_http_url, *check.openrpc_http_url});
  if (check.http_url) out.push_back({Kind::http_url, *check.http_url});
  if (check.tcp_port) {
    out.push_back({Kind::tcp_port, fmt::format("port {}", *check.tcp_port), *check.tcp_port});
  }
  return out;
}

boost::system::result<HttpUrl, std::string> parse_http_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return bad("invalid URL (no scheme)");
    return bad(fmt::format("unsupported scheme \"{}\" (only http://)", url.substr(0, colon)));
  }
  std::string_view rest = url.substr(scheme.size());
  const auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  HttpUrl out;
  if (slash != std::string_view::npos) {
    out.target = std::string(rest.substr(slash));
    if (out.target.front() != '/') out.target.insert(0, "/");
    if (const auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  }
  for (const char c : out.target) {
    if (c <= ' ' || c > '~') return bad("invalid URL (a space or other byte in its path)");
  }
  if (authority.find('@') != std::string_view::npos) {
    return bad("invalid URL (credentials are not supported)");
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("invalid URL (unclosed '[')");
    out.host = std::string(authority.substr(1, close - 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return bad("invalid URL");
    if (!after.empty()) port = after.substr(1);
  } else {
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!port.empty() || authority.ends_with(':')) {
    unsigned value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9' || value > 65535) return bad("invalid URL (port)");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (port.empty() || value < 1 || value > 65535) return bad("invalid URL (port)");
    out.port = static_cast<std::uint16_t>(value);
  }
  if (out.host.empty()) return bad("invalid URL (no host)");
  if (addresses_of(out.host).empty()) {
    return bad("host name lookup is not supported (an address or localhost)");
  }
  return out;
}

std::string describe_seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

asio::awaitable<ProbeOutcome> probe_all(std::vector<ProbeTarget> targets,
                                        std::chrono::milliseconds timeout) {
  using Kind = ProbeTarget::Kind;
  // A timeout from the wire may reach past what the clock counts: the deadline saturates.
  const auto now = Clock::now();
  const auto deadline = timeout >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                                  : now + timeout;
  for (auto& target : targets) {
    const Attempt at{.where = target.where, .deadline = deadline, .timeout = timeout};
    ProbeOutcome outcome;
    switch (target.kind) {
      case Kind::openrpc_socket: outcome = co_await probe_socket(target.where, at); break;
      case Kind::openrpc_http_url: outcome = co_await probe_url(target.where, true, at); break;
      case Kind::http_url: outcome = co_await probe_url(target.where, false, at); break;
      case Kind::tcp_port: outcome = co_await probe_port(target.port, at); break;
    }
    if (!outcome.ok) co_return outcome;
  }
  co_return ProbeOutcome{.ok = true};
}

}  // namespace jorv_proc_dev
