// `jorv_proc_dev status [SERVICE]`: what the supervisor at a socket runs, told to a person.
//   auto report = co_await query_status(socket, "jorv_biz", styled);
//   fputs(report.out.c_str(), stdout); return report.status;
#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "jorv_proc_sdk/records.hpp"
#include "openrpc/transport.hpp"

namespace jorv_proc_dev {

// Exit statuses of `status`, as systemctl and LSB scripts have them.
inline constexpr int status_all_running = 0;
inline constexpr int status_unreachable = 1;
inline constexpr int status_not_running = 3;
inline constexpr int status_unknown_service = 4;

struct StatusReport {
  std::string out;
  std::string err;
  int status = status_all_running;
};

// One block per service: its name (and context, when they are not all of one), its state and
// restarts, its description, class, critical and status as registered, then a line per action
// (state, pid, time up, restarts, last exit, why it failed), its log file, description and
// tags; for both, what is not carried out. `styled` colours the states.
std::string render_status(const std::vector<jorv_proc_sdk::ServiceDetail>& services, bool styled);

// "12s", "3m 05s", "2h 03m", "4d 07h".
std::string describe_uptime(std::chrono::milliseconds up);

// Asks the supervisor at `socket_file` about `service` (every service when empty) within
// `time_limit`, checking its peer by `peer_check`: its answer, or the report of the failure
// (an unknown service, an unreachable supervisor) with its exit status and a line on `err`.
boost::asio::awaitable<std::variant<jorv_proc_sdk::DevStatusOutput, StatusReport>> fetch_status(
    std::string socket_file, std::string service, std::chrono::milliseconds time_limit,
    openrpc::PeerCheck peer_check);

// Asks the supervisor at `socket_file` about each of `services` in turn (every service when
// empty) within `time_limit` each, checking its peer by `peer_check`. Never fails: an unreachable supervisor or
// an unknown service is a report with its exit status and a line on `err`.
// `json`: the answer as one JSON document on one line instead of the text.
boost::asio::awaitable<StatusReport> query_status(std::string socket_file, std::vector<std::string> services,
                                                  bool styled, bool json, std::chrono::milliseconds time_limit,
                                                  openrpc::PeerCheck peer_check);

}  // namespace jorv_proc_dev
