// Bringing a supervisor service up (register, restart, wait until it runs) and down
// (check, stop, wait until it is down).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "jorv_proc_sdk/client.hpp"
#include "jorv_proc_sdk/error.hpp"
#include "jorv_proc_sdk/records.hpp"

namespace jorv_proc_sdk {

// One service with its actions, as the program describes it; converted to what
// "service.set" and "action.set" take.
struct ServiceDefinition {
  std::string context_name;
  std::string name;
  std::string description;
  std::string status;
  std::string service_class;
  std::vector<std::string> action_names;
  std::vector<ActionSpec> actions;
  std::vector<std::string> requires_;
  std::vector<std::string> after;
  bool critical = false;

  // Appends the action and a copy of its name, keeping both lists in the order of adding.
  void add_action(ActionSpec action);
};

// The "service.set" config: empty strings and lists left out, "critical" only when set,
// "dependencies" only when requires_ or after has an entry.
ServiceConfig to_service_config(const ServiceDefinition& definition);

// Sets `key` in the action's environment, creating the map when there is none.
void set_env(ActionSpec& action, std::string key, std::string value);

// How long the waits pause between two status polls unless the caller says otherwise.
inline constexpr std::chrono::milliseconds default_poll_interval{500};

// Registers every action in order, then the service, restarts it and polls its status every
// `poll_interval` until it runs ("{name} started (pid: …)" on standard output), fails, or
// `limit` passes. The error names the step that failed, e.g. "action_set failed for {action}:
// {rpc error}". `client` must outlive the call.
boost::asio::awaitable<Result<void>> start_service(
    SupervisorClient& client, ServiceConfig config, std::vector<ActionSpec> actions,
    std::string service_name, std::chrono::seconds limit,
    std::chrono::milliseconds poll_interval = default_poll_interval);

// Asks for the service's state; unless it is already down ("{name} is already stopped"),
// stops it and polls every `poll_interval` until it is down ("{name} stopped"), fails, or
// `limit` passes. `client` must outlive the call.
boost::asio::awaitable<Result<void>> stop_service(
    SupervisorClient& client, std::string service_name, std::chrono::seconds limit,
    std::chrono::milliseconds poll_interval = default_poll_interval);

}  // namespace jorv_proc_sdk
