// The typed client of the supervisor: one method per remote operation, and its factory.
//
//   auto client = co_await jorv_proc_sdk::connect_default();
//   if (!client) ...  // client.error().message: "failed to connect to default socket …"
//   auto status = co_await client->service_status({.name = "jorv_biz"});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "jorv_proc_sdk/environment.hpp"
#include "jorv_proc_sdk/error.hpp"
#include "jorv_proc_sdk/client_records.hpp"
#include "openrpc/error.hpp"
#include "openrpc/jsonrpc.hpp"
#include "openrpc/transport.hpp"

namespace jorv_proc_sdk {

// Where the supervisor listens, and whose listener the client accepts there.
struct SupervisorSocket {
  std::string path;
  openrpc::PeerCheck peer_check = openrpc::PeerCheck::none;
};

// The supervisor's socket: JORV_PROC_SOCKET as it is, else the base directory
// (JORV_SOCKET_DIR, else HOME/jorv/var/sockets, else /tmp/jorv/var/sockets) joined with
// jorv_proc/rpc.sock. A value that is not valid UTF-8 counts as unset. Never fails.
// Only the last fallback, which nobody chose and every user can write, checks the peer.
SupervisorSocket default_supervisor_socket(const EnvLookup& env);
// The same from the process environment.
SupervisorSocket default_supervisor_socket();

// Calls the supervisor's methods, each over a connection of its own. Several coroutines may
// use one client at once: ids come from an atomic counter and nothing else changes.
class SupervisorClient {
 public:
  // A client of the supervisor at `socket_file`, not yet tested; ids start at 1.
  // `time_limit` bounds each call; tests shorten it.
  explicit SupervisorClient(std::string socket_file,
                            std::chrono::milliseconds time_limit = openrpc::call_time_limit,
                            openrpc::PeerCheck peer_check = openrpc::PeerCheck::none);
  // Takes over the counter's value. Only while no call on `other` is running, which is
  // what handing a new client out of the factory needs.
  SupervisorClient(SupervisorClient&& other) noexcept;
  SupervisorClient& operator=(SupervisorClient&&) = delete;

  const openrpc::UnixSocketTransport& transport() const { return transport_; }

  // One JSON-RPC call of `method` with `params`, decoded as `Output`. The id is taken before
  // anything else, so a call that fails early still uses one. Errors come back unchanged
  // from the transport or decoding.
  template <class Output, class Params>
  boost::asio::awaitable<openrpc::Result<Output>> call(std::string_view method, Params params);

  // "action.set"
  boost::asio::awaitable<openrpc::Result<ActionSetOutput>> action_set(ActionSetParams params);
  // "service.set"
  boost::asio::awaitable<openrpc::Result<ServiceSetOutput>> service_set(ServiceSetParams params);
  // "service.stop"
  boost::asio::awaitable<openrpc::Result<ServiceStopOutput>> service_stop(
      ServiceStopParams params);
  // "service.status"
  boost::asio::awaitable<openrpc::Result<ServiceStatusOutput>> service_status(
      ServiceNameParams params);
  // "service.restart"
  boost::asio::awaitable<openrpc::Result<ServiceRestartOutput>> service_restart(
      ServiceNameParams params);
  // "jorv_proc_dev.status": an extension that only the development supervisor serves
  // (another answers "Method not found").
  boost::asio::awaitable<openrpc::Result<DevStatusOutput>> dev_status(DevStatusParams params);
  // "jorv_proc_dev.restart_action": the development supervisor's too.
  boost::asio::awaitable<openrpc::Result<ServiceRestartOutput>> dev_restart_action(
      DevRestartActionParams params);

 private:
  openrpc::UnixSocketTransport transport_;
  std::atomic<std::uint64_t> next_id_{1};
};

// The exchange is awaited here directly: each coroutine layer of a call costs a frame and a
// resumption.
template <class Output, class Params>
boost::asio::awaitable<openrpc::Result<Output>> SupervisorClient::call(std::string_view method,
                                                                       Params params) {
  const std::uint64_t id = next_id_.fetch_add(1);
  std::string request = openrpc::encode_request(method, encode_params(params), id);
  auto body = co_await transport_.send(std::move(request));
  if (!body) co_return body.error();
  if (auto text = openrpc::check_body_utf8(*body); !text) co_return text.error();
  co_return decode_response<Output>(*body);
}

// Tests that something accepts connections at `socket_file` (one connection, closed without
// a byte) and returns a client of it; the `connection` error of the transport otherwise.
// `peer_check` applies to that test and to every call of the client.
boost::asio::awaitable<openrpc::Result<SupervisorClient>> connect_unix(
    std::string socket_file, openrpc::PeerCheck peer_check = openrpc::PeerCheck::none);

// connect_unix at default_supervisor_socket(), with its peer check; on failure the message
// "failed to connect to default socket {path}: {display text of the RpcClientError}".
boost::asio::awaitable<Result<SupervisorClient>> connect_default(EnvLookup env);
boost::asio::awaitable<Result<SupervisorClient>> connect_default();

}  // namespace jorv_proc_sdk
