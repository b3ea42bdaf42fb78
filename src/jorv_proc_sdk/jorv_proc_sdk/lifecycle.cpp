/*
 * Drives a supervisor through its client in coroutines that send one request at a time. Starting
 * registers the actions before the service that names them, restarts the service and polls;
 * stopping looks at the state first and may end there, otherwise it sends the stop and polls. Both
 * waits run through wait_for_state, steered by a StateWait that holds the states ending the wait
 * and the failure texts. A failed step ends the sequence with its message, and earlier
 * registrations are not undone.
 */
#include "jorv_proc_sdk/lifecycle.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace jorv_proc_sdk {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Progress lines go out at once: scripts around the program read them as they come.
void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Built outside the co_await expression: GCC 12 destroys aggregate temporaries inside one twice.
ServiceNameParams name_params(const std::string& name) { return ServiceNameParams{.name = name}; }

Error failure(std::string message) { return Error{std::move(message)}; }

// Part of the printed "started" line: a pid of 4242 gives "Some(4242)", a missing one "None".
std::string pid_text(const std::optional<std::int64_t>& pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

// Suspends only this coroutine and leaves the thread free for other work on the executor. With
// use_awaitable, a cancelled timer surfaces as an exception, not as a Result.
asio::awaitable<void> pause_between_polls(std::chrono::milliseconds poll_interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor, poll_interval);
  co_await timer.async_wait(asio::use_awaitable);
}

// An absent state is in no list, so a status without one keeps a wait going. The comparison is
// exact: "Running" does not match "running".
bool is_one_of(const std::optional<std::string>& state, std::span<const std::string_view> names) {
  return state && std::find(names.begin(), names.end(), *state) != names.end();
}

// What a status wait looks for, and its two failure texts: the first takes the service name
// and the state, the second the service name and the limit in seconds.
struct StateWait {
  std::array<std::string_view, 2> reached;
  std::array<std::string_view, 2> failed;
  // Format strings are checked against these argument types at compile time, so a placeholder that
  // does not fit breaks the build. Callers have to pass exactly these types, hence the
  // std::string_view conversions in wait_for_state.
  fmt::format_string<std::string_view, std::string_view> failed_message;
  fmt::format_string<std::string_view, std::chrono::seconds::rep> timeout_message;
};

constexpr StateWait startup_wait{
    .reached = {"running", "ok"},
    .failed = {"error", "failed"},
    .failed_message = "{}: startup failed \u2014 state '{}'",
    .timeout_message = "{}: startup timeout ({}s)",
};

// "created" counts as down only before the stop: once a stop was sent, the service should
// leave it.
constexpr std::array<std::string_view, 3> already_stopped = {"exited", "halted", "created"};

constexpr StateWait stop_wait{
    .reached = {"exited", "halted"},
    .failed = {"failed", "error"},
    .failed_message = "{}: stop failed \u2014 state '{}'",
    .timeout_message = "{}: stop timeout ({}s)",
};

// Polls until the state is one of `wait.reached` and returns that answer. The deadline
// starts now and is tested before each poll, so an answer under way at the deadline counts.
asio::awaitable<Result<ServiceStatusOutput>> wait_for_state(
    SupervisorClient& client, std::string service_name, StateWait wait,
    std::chrono::seconds limit, std::chrono::milliseconds poll_interval) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Neither a pause nor a call is cut short at the deadline, so the time-out can be reported
    // late: with 500 ms pauses, by up to about half a second plus the length of a call.
    if (Clock::now() > deadline) {
      co_return failure(fmt::format(wait.timeout_message, std::string_view(service_name),
                                    limit.count()));
    }
    auto status = co_await client.service_status(name_params(service_name));
    // One failed poll ends the wait; there is no retry.
    if (!status) {
      co_return failure(fmt::format("service_status failed: {}", status.error()));
    }
    if (is_one_of(status->state, wait.reached)) co_return std::move(*status);
    if (is_one_of(status->state, wait.failed)) {
      co_return failure(fmt::format(wait.failed_message, std::string_view(service_name),
                                    std::string_view(*status->state)));
    }
    co_await pause_between_polls(poll_interval);
  }
}

}  // namespace

void ServiceDefinition::add_action(ActionSpec action) {
  // The name is copied before the action is moved, because the move may leave action.name empty.
  action_names.push_back(action.name);
  actions.push_back(std::move(action));
}

ServiceConfig to_service_config(const ServiceDefinition& d) {
  const auto text_if_any = [](const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
  };
  const auto list_if_any = [](const std::vector<std::string>& v) {
    return v.empty() ? std::nullopt : std::optional<std::vector<std::string>>(v);
  };

  ServiceSpec spec;
  // Only the names go into the service config. The specs in d.actions are not read here;
  // start_service takes them as an argument of its own.
  spec.actions = list_if_any(d.action_names);
  spec.class_ = text_if_any(d.service_class);
  if (d.critical) spec.critical = true;
  // Either list alone creates the struct, and the empty one stays unset: after = {"net"} without
  // requires_ encodes as {"after":["net"]}.
  if (!d.requires_.empty() || !d.after.empty()) {
    spec.dependencies = ServiceDependencies{
        .after = list_if_any(d.after),
        .conflicts = std::nullopt,
        .requires_ = list_if_any(d.requires_),
        .wants = std::nullopt,
    };
  }
  spec.description = text_if_any(d.description);
  // Unlike the optional texts, the name and the context name are sent even when empty.
  spec.name = d.name;
  spec.status = text_if_any(d.status);
  return ServiceConfig{.context_name = d.context_name, .service = std::move(spec)};
}

void set_env(ActionSpec& action, std::string key, std::string value) {
  // Dereferencing an empty optional is undefined, so the map has to exist first. The assignment
  // below then replaces any earlier value of the same key.
  if (!action.env) action.env.emplace();
  (*action.env)[std::move(key)] = std::move(value);
}

// All parameters but `client` are taken by value, so the coroutine frame owns them. The body first
// runs when the awaitable is awaited, by which time the caller's temporaries may be gone.
asio::awaitable<Result<void>> start_service(SupervisorClient& client, ServiceConfig config,
                                            std::vector<ActionSpec> actions,
                                            std::string service_name, std::chrono::seconds limit,
                                            std::chrono::milliseconds poll_interval) {
  for (const auto& action : actions) {
    // A named local, not a temporary inside the co_await, for the reason given at name_params.
    ActionSetParams params{.spec = action};
    auto registered = co_await client.action_set(std::move(params));
    // Only a call that yields an error stops the sequence; the answer's content is not looked at
    // here or in the two steps below.
    if (!registered) {
      co_return failure(
          fmt::format("action_set failed for {}: {}", action.name, registered.error()));
    }
  }

  ServiceSetParams service_params{.config = std::move(config)};
  auto service = co_await client.service_set(std::move(service_params));
  if (!service) {
    co_return failure(fmt::format("service_set failed for {}: {}", service_name, service.error()));
  }

  auto restarted = co_await client.service_restart(name_params(service_name));
  if (!restarted) {
    co_return failure(
        fmt::format("service_restart failed for {}: {}", service_name, restarted.error()));
  }

  auto running =
      co_await wait_for_state(client, service_name, startup_wait, limit, poll_interval);
  // The two Result types differ in their value, so only the Error is handed on.
  if (!running) co_return running.error();
  print_line(fmt::format("{} started (pid: {})", service_name, pid_text(running->pid)));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> stop_service(SupervisorClient& client, std::string service_name,
                                           std::chrono::seconds limit,
                                           std::chrono::milliseconds poll_interval) {
  auto first = co_await client.service_status(name_params(service_name));
  if (!first) {
    co_return failure(
        fmt::format("service_status failed for {}: {}", service_name, first.error()));
  }
  // States such as "failed" and "error", or no state at all, are not in this list, so such a
  // service is still sent a stop. If the first poll then still says "failed", the wait ends with
  // that error.
  if (is_one_of(first->state, already_stopped)) {
    print_line(fmt::format("{} is already stopped", service_name));
    co_return Result<void>{};
  }

  ServiceStopParams stop_params{.name = service_name};
  auto stopped = co_await client.service_stop(std::move(stop_params));
  if (!stopped) {
    co_return failure(fmt::format("service_stop failed for {}: {}", service_name, stopped.error()));
  }

  auto down = co_await wait_for_state(client, service_name, stop_wait, limit, poll_interval);
  if (!down) co_return down.error();
  print_line(fmt::format("{} stopped", service_name));
  co_return Result<void>{};
}

}  // namespace jorv_proc_sdk
