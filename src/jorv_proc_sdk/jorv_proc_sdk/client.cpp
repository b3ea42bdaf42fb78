/*
 * Finds the supervisor's socket from the environment and sends each typed operation through the
 * one call template. connect_default resolves path and peer check, and connect_unix then builds
 * the client and probes the socket, so a caller gets either a client whose socket has just
 * accepted a connection or an error. The transport settings and the id counter are the client's
 * whole state, and both travel with it when it is moved out of the factory.
 */
#include "jorv_proc_sdk/client.hpp"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "posix/path.hpp"

namespace jorv_proc_sdk {
namespace {

namespace asio = boost::asio;

constexpr std::string_view request_target = "/rpc";

}  // namespace

SupervisorSocket default_supervisor_socket(const EnvLookup& env) {
  // An empty value still counts as set and gives an empty path, which then fails on connecting.
  if (auto socket = utf8_variable(env, "JORV_PROC_SOCKET")) return {.path = *socket};
  std::string base;
  auto check = openrpc::PeerCheck::none;
  // Not the program's socket rule: a path join, and /tmp rather than a stop without HOME.
  if (auto dir = chosen_socket_base(env)) {
    base = *dir;
  } else if (auto home = utf8_variable(env, "HOME")) {
    base = posix::join_path(*home, socket_base_in_home);
  } else {
    base = posix::join_path("/tmp", socket_base_in_home);
    check = openrpc::PeerCheck::root_or_this_user;
  }
  // A trailing slash is not doubled: /srv/sock/ gives /srv/sock/jorv_proc/rpc.sock. An empty base
  // gives the relative jorv_proc/rpc.sock.
  return {.path = posix::join_path(posix::join_path(base, "jorv_proc"), "rpc.sock"),
          .peer_check = check};
}

SupervisorSocket default_supervisor_socket() { return default_supervisor_socket(process_env); }

SupervisorClient::SupervisorClient(std::string socket_file, std::chrono::milliseconds time_limit,
                                   openrpc::PeerCheck peer_check)
    : transport_{.socket_file = std::move(socket_file),
                 .request_target = std::string(request_target),
                 .time_limit = time_limit,
                 .peer_check = peer_check} {}

// An atomic cannot be moved, so its value is read and starts a new one: after one call on the old
// client, the new one sends id 2.
SupervisorClient::SupervisorClient(SupervisorClient&& other) noexcept
    : transport_(std::move(other.transport_)), next_id_(other.next_id_.load()) {}

asio::awaitable<openrpc::Result<ActionSetOutput>> SupervisorClient::action_set(
    ActionSetParams params) {
  // The awaitable starts only when awaited, so the method name, held as a view, must outlive this
  // function; a literal does. The client must outlive the awaitable too.
  return call<ActionSetOutput>("action.set", std::move(params));
}

asio::awaitable<openrpc::Result<ServiceSetOutput>> SupervisorClient::service_set(
    ServiceSetParams params) {
  return call<ServiceSetOutput>("service.set", std::move(params));
}

asio::awaitable<openrpc::Result<ServiceStopOutput>> SupervisorClient::service_stop(
    ServiceStopParams params) {
  return call<ServiceStopOutput>("service.stop", std::move(params));
}

asio::awaitable<openrpc::Result<ServiceStatusOutput>> SupervisorClient::service_status(
    ServiceNameParams params) {
  return call<ServiceStatusOutput>("service.status", std::move(params));
}

asio::awaitable<openrpc::Result<ServiceRestartOutput>> SupervisorClient::service_restart(
    ServiceNameParams params) {
  return call<ServiceRestartOutput>("service.restart", std::move(params));
}

asio::awaitable<openrpc::Result<DevStatusOutput>> SupervisorClient::dev_status(
    DevStatusParams params) {
  return call<DevStatusOutput>("jorv_proc_dev.status", std::move(params));
}

asio::awaitable<openrpc::Result<ServiceRestartOutput>> SupervisorClient::dev_restart_action(
    DevRestartActionParams params) {
  return call<ServiceRestartOutput>("jorv_proc_dev.restart_action", std::move(params));
}

asio::awaitable<openrpc::Result<SupervisorClient>> connect_unix(std::string socket_file,
                                                                openrpc::PeerCheck peer_check) {
  SupervisorClient client(std::move(socket_file), openrpc::call_time_limit, peer_check);
  // The probe takes no id, so the first real call still carries 1.
  auto reached = co_await client.transport().probe();
  if (!reached) co_return reached.error();
  co_return std::move(client);
}

// The lookup is taken by value because the coroutine body runs later and must own it by then.
asio::awaitable<Result<SupervisorClient>> connect_default(EnvLookup env) {
  const auto [path, peer_check] = default_supervisor_socket(env);
  // The path is copied here, since the error text below still needs it.
  auto client = co_await connect_unix(path, peer_check);
  if (!client) {
    co_return Error{fmt::format("failed to connect to default socket {}: {}", path,
                                client.error().display())};
  }
  co_return std::move(*client);
}

asio::awaitable<Result<SupervisorClient>> connect_default() {
  return connect_default(process_env);
}

}  // namespace jorv_proc_sdk
