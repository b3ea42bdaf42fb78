// `jorv_proc_dev start|stop|restart SERVICE` and `restart SERVICE/ACTION`: asks the supervisor
// at a socket, waits until the service (or the action) has settled, and tells how it ended.
//   auto report = co_await control_service(socket, ControlVerb::restart, "jorv_biz", 30s, check);
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "jorv_proc_dev/status_command.hpp"
#include "jorv_proc_sdk/records.hpp"
#include "openrpc/transport.hpp"

namespace jorv_proc_dev {

enum class ControlVerb { start, stop, restart };

inline constexpr int control_done = 0;
inline constexpr int control_failed = 1;

// How long a command waits for the service to settle.
inline constexpr std::chrono::seconds control_time_limit{60};

// Told after each look at a service that has not settled yet, with what it waits for.
using ShowProgress = std::function<void(const std::string&)>;

// What a command shows while it waits: "restarting svc: a starting, b running (2.4 s)", of
// every action, or only of `action` when it is not empty.
std::string describe_progress(ControlVerb verb, const jorv_proc_sdk::ServiceDetail& service,
                              const std::string& action, std::chrono::milliseconds waited);

// Exit status 0 when it is done, 1 when it failed (the reason and the log to read on `err`)
// or the supervisor cannot be reached, 4 for an unknown service.
boost::asio::awaitable<StatusReport> control_service(std::string socket_file, ControlVerb verb,
                                                     std::string service,
                                                     std::chrono::milliseconds time_limit,
                                                     openrpc::PeerCheck peer_check,
                                                     ShowProgress progress = {});

// Restarts the one action of `service` alone and waits until it runs again with a new
// process, or failed. Exit status 0 when it is done; 1 when it failed, the service does not
// run, or the supervisor cannot be reached; 4 for an unknown service or action.
boost::asio::awaitable<StatusReport> control_action(std::string socket_file, std::string service,
                                                    std::string action,
                                                    std::chrono::milliseconds time_limit,
                                                    openrpc::PeerCheck peer_check,
                                                    ShowProgress progress = {});

}  // namespace jorv_proc_dev
