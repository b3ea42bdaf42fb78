#include "jorv_proc_dev/control_command.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "jorv_proc_sdk/client.hpp"
#include "text/utf8.hpp"

namespace jorv_proc_dev {
namespace {

namespace asio = boost::asio;
using jorv_proc_sdk::ServiceDetail;

constexpr std::chrono::milliseconds poll_interval{200};

bool is_down(const std::string& state) {
  return state == "created" || state == "exited" || state == "failed";
}

std::set<std::int64_t> pids_of(const ServiceDetail& s) {
  std::set<std::int64_t> pids;
  for (const auto& a : s.actions) {
    if (a.pid) pids.insert(*a.pid);
  }
  return pids;
}

// Why the service failed: the first failed action, its reason, and its log.
std::string failure_of(const ServiceDetail& s) {
  const std::string name = text::escape_controls(s.name);
  for (const auto& a : s.actions) {
    if (a.state != "failed") continue;
    const std::string why = a.reason ? *a.reason : a.last_exit.value_or("failed");
    return fmt::format("jorv_proc_dev: {} failed: action {}: {}; see its log {}\n", name,
                       text::escape_controls(a.name), text::escape_controls(why),
                       text::escape_controls(a.log));
  }
  return fmt::format("jorv_proc_dev: {} failed\n", name);
}

}  // namespace

asio::awaitable<StatusReport> control_service(std::string socket_file, ControlVerb verb,
                                              std::string service,
                                              std::chrono::milliseconds time_limit,
                                              openrpc::PeerCheck peer_check) {
  auto before = co_await fetch_status(socket_file, service, time_limit, peer_check);
  if (auto* failed = std::get_if<StatusReport>(&before)) co_return std::move(*failed);
  const auto& found = std::get<jorv_proc_sdk::DevStatusOutput>(before).services;
  const ServiceDetail first = found.at(0);
  const std::string name = text::escape_controls(service);
  // A name that several contexts have is not judged by one of them: the call refuses it.
  const bool alone = found.size() == 1;
  if (alone && verb == ControlVerb::start && first.state == "running") {
    co_return StatusReport{.out = name + " is already running\n"};
  }
  if (alone && verb == ControlVerb::stop && is_down(first.state) && pids_of(first).empty()) {
    co_return StatusReport{.out = name + " is already stopped\n"};
  }

  jorv_proc_sdk::SupervisorClient client(socket_file, time_limit, peer_check);
  const auto unreachable = [&](const openrpc::RpcClientError& e) {
    return StatusReport{.err = fmt::format("jorv_proc_dev: cannot {} {}: {}\n",
                                           verb == ControlVerb::stop ? "stop" : "start", name,
                                           text::escape_controls(e.display())),
                        .status = control_failed};
  };
  // Named, not temporaries in the co_await: GCC 12 mishandles those.
  if (verb == ControlVerb::stop) {
    jorv_proc_sdk::ServiceStopParams params{.name = service};
    auto r = co_await client.service_stop(std::move(params));
    if (!r) co_return unreachable(r.error());
  } else {
    jorv_proc_sdk::ServiceNameParams params{.name = service};
    auto r = co_await client.service_restart(std::move(params));
    if (!r) co_return unreachable(r.error());
  }

  // Settled: down for a stop; for a start, running with none of the processes from before.
  const auto old_pids = pids_of(first);
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string last_state = first.state;
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = co_await fetch_status(socket_file, service, time_limit, peer_check);
    if (auto* failed = std::get_if<StatusReport>(&now)) co_return std::move(*failed);
    const ServiceDetail s = std::get<jorv_proc_sdk::DevStatusOutput>(now).services.at(0);
    last_state = s.state;
    if (verb == ControlVerb::stop) {
      if (is_down(s.state) && pids_of(s).empty()) co_return StatusReport{.out = name + " stopped\n"};
    } else if (s.state == "failed") {
      co_return StatusReport{.err = failure_of(s), .status = control_failed};
    } else if (s.state == "running") {
      const auto pids = pids_of(s);
      if (std::none_of(pids.begin(), pids.end(), [&](std::int64_t p) { return old_pids.contains(p); })) {
        co_return StatusReport{.out = fmt::format("{} {}\n", name,
                                                  verb == ControlVerb::start ? "started" : "restarted")};
      }
    }
    timer.expires_after(poll_interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return StatusReport{.err = fmt::format("jorv_proc_dev: {} has not settled within {} s (it is {})\n",
                                            name,
                                            std::chrono::duration_cast<std::chrono::seconds>(time_limit).count(),
                                            text::escape_controls(last_state)),
                         .status = control_failed};
}

}  // namespace jorv_proc_dev
