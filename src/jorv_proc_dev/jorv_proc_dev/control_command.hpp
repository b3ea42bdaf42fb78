// `jorv_proc_dev start|stop|restart SERVICE`: asks the supervisor at a socket, waits until the
// service has settled, and tells how it ended.
//   auto report = co_await control_service(socket, ControlVerb::restart, "jorv_biz", 30s, check);
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "jorv_proc_dev/status_command.hpp"
#include "openrpc/transport.hpp"

namespace jorv_proc_dev {

enum class ControlVerb { start, stop, restart };

inline constexpr int control_done = 0;
inline constexpr int control_failed = 1;

// How long a command waits for the service to settle.
inline constexpr std::chrono::seconds control_time_limit{60};

// Exit status 0 when it is done, 1 when it failed (the reason and the log to read on `err`)
// or the supervisor cannot be reached, 4 for an unknown service.
boost::asio::awaitable<StatusReport> control_service(std::string socket_file, ControlVerb verb,
                                                     std::string service,
                                                     std::chrono::milliseconds time_limit,
                                                     openrpc::PeerCheck peer_check);

}  // namespace jorv_proc_dev
