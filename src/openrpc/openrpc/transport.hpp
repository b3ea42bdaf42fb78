// HTTP/1.1 over a Unix domain stream socket: one POST per call, one connection per call.
//
// The connection is driven inline, inside the call's own coroutine on the caller's
// executor: the request goes out in one write and the answer is fed to Beast's parser as it
// arrives, so there is no separate driver to run. Handing the exchange to a background task
// on a worker thread would start a thread for the first call and cost two cross-thread
// wake-ups on every call (about twice the time of an inline call) while the caller could do
// nothing but wait for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "openrpc/error.hpp"

namespace openrpc {

// Bound on one whole call (connect, send, response head, body). Without it a peer that
// accepts and never answers would hold the caller for ever.
inline constexpr std::chrono::milliseconds call_time_limit = std::chrono::seconds(30);

// Bound on one response body, far above any real answer (a few hundred bytes): a body
// announced or grown past it is a `transport` error "Failed to read response body: body
// limit of 16 MiB exceeded", refused before it is stored.
inline constexpr std::size_t response_body_limit = std::size_t{16} << 20;

// Where a call reports an exchange that broke off once connected, besides returning the
// error: `write(context, line)` gets one whole line, its newline included. A function and
// its context rather than a std::function, so that a transport costs nothing more to copy.
struct Reporter {
  void (*write)(void* context, std::string_view line);
  void* context = nullptr;
};

// Writes each line to standard error at once; a failed write throws, as fmt::print does.
void write_to_stderr(void* context, std::string_view line);
inline constexpr Reporter stderr_reporter{.write = write_to_stderr};

// Whose listener a call may talk to. A socket in a directory that every user can write may
// have been bound by anyone, so there only root or this process's own user will do
// (posix::is_root_or_this_user).
enum class PeerCheck { none, root_or_this_user };

// Carries request bodies to the peer listening on `socket_file`; keeps no state between
// calls, so several calls may run at once on one value.
//
//   UnixSocketTransport t{.socket_file = "/run/x/rpc.sock", .request_target = "/rpc"};
//   openrpc::Result<std::string> body = co_await t.send(request_json);
struct UnixSocketTransport {
  std::string socket_file;
  std::string request_target;
  // Tests shorten it; the program always uses the default.
  std::chrono::milliseconds time_limit = call_time_limit;
  // Checked right after connecting, before a byte is sent: a `connection` error
  // "Refusing {socket_file}: its peer runs as uid {uid}, neither root nor this user".
  PeerCheck peer_check = PeerCheck::none;
  // Gets "OpenRPC transport: connection error: {fault}\n" when the exchange breaks off after
  // connecting, before the time limit; tests pass their own.
  Reporter reporter = stderr_reporter;

  // POSTs `body` to `request_target` and returns the response body of a 2xx answer,
  // byte for byte; otherwise a `connection`, `transport` or `timeout` error.
  boost::asio::awaitable<Result<std::string>> send(std::string body) const;

  // Opens one connection to `socket_file` and closes it without sending or reading a byte;
  // a `connection` error (same text as `send`) or `timeout` when nothing accepts there.
  boost::asio::awaitable<Result<void>> probe() const;
};

}  // namespace openrpc
