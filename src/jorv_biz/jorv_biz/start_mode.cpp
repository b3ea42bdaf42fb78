/*
 * Describes the backend and the administration component as supervisor actions, then has the
 * supervisor start them as one service. run_start_mode connects first, so without a supervisor it
 * fails before looking up any path. It then takes the scripts from the running executable's own
 * directory and the sockets from socket_path, and passes both to component_actions. A failed
 * connection, directory lookup or start ends the coroutine with that step's error, and the success
 * line is printed only after start_service has succeeded.
 */
#include "jorv_biz/start_mode.hpp"

#include <fcntl.h>
#include <limits.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "build_info/build_info.hpp"
#include "jorv_biz/socket_paths.hpp"
#include "jorv_proc_sdk/client.hpp"
#include "jorv_proc_sdk/lifecycle.hpp"
#include "posix/directory_walk.hpp"
#include "posix/path.hpp"
#include "text/utf8.hpp"

namespace jorv_biz {
namespace asio = boost::asio;
namespace sdk = jorv_proc_sdk;

namespace {

// Equal to the backend's start_timeout_ms of 30000 but not tied to it: changing one leaves the
// other as it is.
constexpr std::chrono::seconds startup_limit{30};

// Fills in what both components share; the parameters are what differs between them. `name` and
// `socket` are needed twice, so the health check copies them before the later lines move them
// away. Moving either one earlier would leave the health check with a moved-from string.
sdk::ActionSpec component_action(std::string name, std::string script, std::string socket,
                                 std::int64_t stop_timeout_ms, sdk::RetryPolicy retry) {
  sdk::ActionSpec a;
  sdk::set_env(a, "LOG_FILTER", "info");
  a.health_checks = std::vector<sdk::HealthCheck>{sdk::HealthCheck{
      .action = name,
      .health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 2000,
                                                    .retries = 3,
                                                    .start_period_ms = 5000,
                                                    .timeout_ms = 5000},
      .http_url = std::nullopt,
      .openrpc_http_url = std::nullopt,
      .openrpc_socket = socket,
      .tcp_port = std::nullopt,
  }};
  a.interpreter = "exec";
  a.is_process = true;
  // The kill rule names the same socket that the health check probes, so both follow the one
  // argument.
  a.kill_other = sdk::KillOther{.socket = std::vector<std::string>{std::move(socket)}};
  a.name = std::move(name);
  a.retry_policy = retry;
  a.script = std::move(script);
  a.stop_signal = "SIGTERM";
  a.stop_timeout_ms = stop_timeout_ms;
  return a;
}

}  // namespace

std::vector<sdk::ActionSpec> component_actions(const std::string& executable_dir,
                                               const std::string& rpc_socket,
                                               const std::string& ui_socket) {
  std::vector<sdk::ActionSpec> actions;
  actions.push_back(component_action("jorv_biz", posix::join_path(executable_dir, "jorv_biz"),
                                     rpc_socket, 10000,
                                     sdk::RetryPolicy{.backoff = true,
                                                      .delay_ms = 2000,
                                                      .max_attempts = 5,
                                                      .max_delay_ms = 60000,
                                                      .stability_period_ms = std::nullopt,
                                                      .start_timeout_ms = 30000}));
  // Differs from the backend in a shorter stop timeout (5000 ms against 10000) and fewer attempts
  // (3 against 5). The retry fields not named here keep the defaults of RetryPolicy.
  actions.push_back(component_action("jorv_biz_admin",
                                     posix::join_path(executable_dir, "jorv_biz_admin"), ui_socket,
                                     5000,
                                     sdk::RetryPolicy{.backoff = true,
                                                      .delay_ms = 2000,
                                                      .max_attempts = 3}));
  return actions;
}

// Only the parent directory is kept, so the " (deleted)" that Linux appends to this link once the
// running file has been unlinked does not affect the result.
Result<std::string> executable_dir() {
  auto target = posix::read_link(AT_FDCWD, "/proc/self/exe", PATH_MAX);
  if (!target) return system_error(target.error().err);
  return text::to_lossy_utf8(posix::parent_directory(*target));
}

asio::awaitable<Result<void>> run_start_mode() {
  auto client = co_await sdk::connect_default();
  if (!client) co_return from_sdk(client.error());

  auto dir = executable_dir();
  if (!dir) co_return dir.error();

  // Both paths come from this process's environment. If neither JORV_SOCKET_DIR nor HOME is
  // usable, socket_path ends the process instead of giving an error to return.
  const std::string rpc_socket = socket_path("rpc");
  const std::string ui_socket = socket_path("ui");

  sdk::ServiceDefinition definition{
      .context_name = "core",
      .name = std::string(service_name),
      .description = std::string(build_info::description),
      .status = "start",
      .service_class = "user",
  };
  for (auto& action : component_actions(*dir, rpc_socket, ui_socket)) {
    definition.add_action(std::move(action));
  }

  // Has to come before start_service, whose arguments move the actions out of `definition`.
  auto config = sdk::to_service_config(definition);
  auto started = co_await sdk::start_service(*client, std::move(config),
                                             std::move(definition.actions),
                                             std::string(service_name), startup_limit);
  if (!started) co_return from_sdk(started.error());

  // Flushed at once because standard output is fully buffered when it goes to a pipe or file.
  std::fputs(fmt::format("{} started successfully\n", service_name).c_str(), stdout);
  std::fflush(stdout);
  co_return Result<void>{};
}

}  // namespace jorv_biz
