/*
 * Carries out a control command by asking the supervisor for a change and then watching the
 * service's status until the change shows. Both entry points first fetch the status and note the
 * process ids, then make the call, then hand a judge to one shared polling loop. The ids must be
 * read before the call, because a restart is recognised by processes that were not there before.
 * Each way out, whether done, refused, failed or timed out, is a StatusReport with the text to
 * print and the exit status; a failed status fetch is passed on as it is.
 */
#include "jorv_proc_dev/control_command.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "jorv_proc_dev/rpc.hpp"
#include "jorv_proc_sdk/client.hpp"
#include "text/utf8.hpp"

namespace jorv_proc_dev {
namespace {

namespace asio = boost::asio;
using jorv_proc_sdk::ActionDetail;
using jorv_proc_sdk::ServiceDetail;

// The pause between two looks, and so roughly how late a change may be noticed. A limit of 60 s
// leaves room for at most about 300 looks.
constexpr std::chrono::milliseconds poll_interval{200};

// A failed service counts as down, so stopping one is not an error. The state alone does not
// settle a stop: callers also require that no action has a process left.
bool is_down(const std::string& state) {
  return state == "created" || state == "exited" || state == "failed";
}

// Actions without a process are skipped, so an empty set means that nothing of the service is
// running.
std::set<std::int64_t> pids_of(const ServiceDetail& s) {
  std::set<std::int64_t> pids;
  for (const auto& a : s.actions) {
    if (a.pid) pids.insert(*a.pid);
  }
  return pids;
}

// The pointer leads into `s` and is valid only as long as that record lives; null when the service
// has no action of that name.
const ActionDetail* action_in(const ServiceDetail& s, const std::string& action) {
  const auto it = std::find_if(s.actions.begin(), s.actions.end(),
                               [&](const ActionDetail& a) { return a.name == action; });
  return it == s.actions.end() ? nullptr : &*it;
}

// Why the service failed: the first failed action, its reason, and its log.
std::string failure_of(const ServiceDetail& s) {
  // Names, reasons and paths come from outside and end up on a terminal, so control characters are
  // spelled out before they are printed.
  const std::string name = text::escape_controls(s.name);
  for (const auto& a : s.actions) {
    if (a.state != "failed") continue;
    // The reason comes first, then how the last run ended, and the bare word "failed" when neither
    // is known.
    const std::string why = a.reason ? *a.reason : a.last_exit.value_or("failed");
    return fmt::format("jorv_proc_dev: {} failed: action {}: {}; see its log {}\n", name,
                       text::escape_controls(a.name), text::escape_controls(why),
                       text::escape_controls(a.log));
  }
  // Reached when the service is failed but none of its actions says so, which leaves nothing more
  // to point to.
  return fmt::format("jorv_proc_dev: {} failed\n", name);
}

// "svc", or "svc/a" for one of its actions, as the messages name it.
std::string shown_as(const std::string& service, const std::string& action) {
  const std::string name = text::escape_controls(service);
  // "svc" with an empty action gives "svc", and with "a" gives "svc/a". Each part is escaped by
  // itself.
  return action.empty() ? name : name + "/" + text::escape_controls(action);
}

std::string_view doing(ControlVerb verb) {
  switch (verb) {
    case ControlVerb::start: return "starting";
    case ControlVerb::stop: return "stopping";
    // Leaves the switch for the final return, so the function has a value to return on every path.
    case ControlVerb::restart: break;
  }
  return "restarting";
}

// What one look at the service makes of it: the report once it has settled, none before.
using Judge = std::function<std::optional<StatusReport>(const ServiceDetail&)>;

// Looks at `service` every poll_interval until `judge` has a report or `time_limit` has
// passed, telling `progress` (when set) how it stands in between.
asio::awaitable<StatusReport> wait_until_settled(std::string socket_file, ControlVerb verb,
                                                 std::string service, std::string action,
                                                 std::chrono::milliseconds time_limit,
                                                 openrpc::PeerCheck peer_check, Judge judge,
                                                 ShowProgress progress) {
  // A steady clock, so that setting the system time neither shortens nor stretches the wait. The
  // parameters are taken by value because the coroutine outlives the call that created it.
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + time_limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string last_state;
  // The time is read anew before each look. With a limit of zero the body is not entered and the
  // report below has no last state to name.
  for (auto at = began; at < deadline; at = std::chrono::steady_clock::now()) {
    // What is left of the limit, so that a look begun near its end does not outlast it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - at);
    auto now = co_await fetch_status(socket_file, service, left, peer_check);
    // A fetch that fails ends the whole wait with its own report; it is not tried again.
    if (auto* failed = std::get_if<StatusReport>(&now)) co_return std::move(*failed);
    // The first entry is enough here: the supervisor has by then accepted the bare name, which it
    // refuses when several contexts have it.
    const ServiceDetail s = std::get<jorv_proc_sdk::DevStatusOutput>(now).services.at(0);
    // Judged before any progress is told, so a service that has settled by the first look shows no
    // progress line.
    if (auto settled = judge(s)) co_return std::move(*settled);
    const ActionDetail* a = action.empty() ? nullptr : action_in(s, action);
    // For one action this is its own state; if the status no longer lists that action, the
    // service's state stands in.
    last_state = a ? a->state : s.state;
    if (progress) {
      progress(describe_progress(verb, s, action,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - began)));
    }
    timer.expires_after(poll_interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // The limit is printed in whole seconds, cut off and not rounded: 1500 ms reads as 1 s.
  co_return StatusReport{.err = fmt::format("jorv_proc_dev: {} has not settled within {} s (it is {})\n",
                                            shown_as(service, action),
                                            std::chrono::duration_cast<std::chrono::seconds>(time_limit).count(),
                                            text::escape_controls(last_state)),
                         .status = control_failed};
}

}  // namespace

std::string describe_progress(ControlVerb verb, const ServiceDetail& service,
                              const std::string& action, std::chrono::milliseconds waited) {
  std::vector<std::string> states;
  for (const auto& a : service.actions) {
    if (!action.empty() && a.name != action) continue;
    states.push_back(text::escape_controls(a.name) + " " + text::escape_controls(a.state));
  }
  // Taken for a service without actions and for a named action that the status does not list, so
  // the line still has something to show.
  if (states.empty()) states.push_back(text::escape_controls(service.state));
  return fmt::format("{} {}: {} ({:.1f} s)", doing(verb), shown_as(service.name, action),
                     fmt::join(states, ", "), std::chrono::duration<double>(waited).count());
}

asio::awaitable<StatusReport> control_service(std::string socket_file, ControlVerb verb,
                                              std::string service,
                                              std::chrono::milliseconds time_limit,
                                              openrpc::PeerCheck peer_check, ShowProgress progress) {
  auto before = co_await fetch_status(socket_file, service, time_limit, peer_check);
  if (auto* failed = std::get_if<StatusReport>(&before)) co_return std::move(*failed);
  // A reference into `before`, which stays alive in the coroutine's frame; the first service is
  // copied out for the comparisons.
  const auto& found = std::get<jorv_proc_sdk::DevStatusOutput>(before).services;
  const ServiceDetail first = found.at(0);
  const std::string name = text::escape_controls(service);
  // A name that several contexts have is not judged by one of them: the call refuses it.
  const bool alone = found.size() == 1;
  // A start is sent as a restart further down, so this early answer is what keeps "start" from
  // replacing the processes of a service that already runs.
  if (alone && verb == ControlVerb::start && first.state == "running") {
    co_return StatusReport{.out = name + " is already running\n"};
  }
  // Down with a process still left is not yet stopped, so that case goes on to the call and the
  // wait.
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
    // Just the name is sent, without a context, so a name in several contexts is refused by the
    // supervisor and the refusal is reported through `unreachable`.
    jorv_proc_sdk::ServiceStopParams params{.name = service};
    auto r = co_await client.service_stop(std::move(params));
    if (!r) co_return unreachable(r.error());
  } else {
    // Start and restart are the same call; they differ in the early answer above and in the words
    // of the reports.
    jorv_proc_sdk::ServiceNameParams params{.name = service};
    auto r = co_await client.service_restart(std::move(params));
    if (!r) co_return unreachable(r.error());
  }

  // Settled: down for a stop; for a start, running with none of the processes from before.
  Judge judge = [verb, name, old_pids = pids_of(first)](const ServiceDetail& s) -> std::optional<StatusReport> {
    if (verb == ControlVerb::stop) {
      // The same test as for "already stopped", so a stop that reports success would find nothing
      // left to do if repeated.
      if (is_down(s.state) && pids_of(s).empty()) return StatusReport{.out = name + " stopped\n"};
    } else if (s.state == "failed") {
      return StatusReport{.err = failure_of(s), .status = control_failed};
    } else if (s.state == "running") {
      // A service may still read "running" just after the call, with its old processes. With {10,
      // 11} before, {10, 12} is not settled, since 10 remains, and {12, 13} is. If nothing ran
      // before, the first "running" settles it.
      const auto pids = pids_of(s);
      if (std::none_of(pids.begin(), pids.end(), [&](std::int64_t p) { return old_pids.contains(p); })) {
        return StatusReport{.out = fmt::format("{} {}\n", name,
                                               verb == ControlVerb::start ? "started" : "restarted")};
      }
    }
    // Still under way: the loop looks again.
    return std::nullopt;
  };
  // The judge owns copies of the name and the old ids, so moving the strings here takes nothing
  // from it. The empty action means the whole service.
  co_return co_await wait_until_settled(std::move(socket_file), verb, std::move(service), "",
                                        time_limit, peer_check, std::move(judge), std::move(progress));
}

asio::awaitable<StatusReport> control_action(std::string socket_file, std::string service,
                                             std::string action,
                                             std::chrono::milliseconds time_limit,
                                             openrpc::PeerCheck peer_check, ShowProgress progress) {
  auto before = co_await fetch_status(socket_file, service, time_limit, peer_check);
  if (auto* failed = std::get_if<StatusReport>(&before)) co_return std::move(*failed);
  const ActionDetail* was =
      action_in(std::get<jorv_proc_sdk::DevStatusOutput>(before).services.at(0), action);
  // Copied out of the status. An unknown action gives no id and no error here; the supervisor
  // refuses it in the call below.
  const std::optional<std::int64_t> old_pid = was ? was->pid : std::nullopt;
  const std::string name = shown_as(service, action);

  jorv_proc_sdk::SupervisorClient client(socket_file, time_limit, peer_check);
  jorv_proc_sdk::DevRestartActionParams params{.service = service, .action = action};
  auto r = co_await client.dev_restart_action(std::move(params));
  if (!r) {
    const auto& e = r.error();
    // The supervisor's refusals in its own words.
    const bool refused = e.kind() == openrpc::ErrorKind::rpc;
    const bool unknown = refused && (e.code() == error_code(RefusalKind::unknown_service) ||
                                     e.code() == error_code(RefusalKind::unknown_action));
    // These three refusals are complete sentences and are printed bare. Other errors get the
    // "cannot restart" prefix and the longer display text.
    if (unknown || (refused && e.code() == error_code(RefusalKind::not_running))) {
      co_return StatusReport{.err = "jorv_proc_dev: " + text::escape_controls(e.text()) + "\n",
                             .status = unknown ? status_unknown_service : control_failed};
    }
    co_return StatusReport{.err = fmt::format("jorv_proc_dev: cannot restart {}: {}\n", name,
                                              text::escape_controls(e.display())),
                           .status = control_failed};
  }

  // Settled: running with another process than before, or, seen with one, ended as a task
  // does; or failed (and with it the service).
  Judge judge = [action, name, old_pid, seen_new = false](const ServiceDetail& s) mutable
      -> std::optional<StatusReport> {
    const ActionDetail* a = action_in(s, action);
    // The service's own failure is enough, because the wait cannot end well once the service is
    // down, even if another action caused it.
    if (s.state == "failed" || (a && a->state == "failed")) {
      return StatusReport{.err = failure_of(s), .status = control_failed};
    }
    // The id must be present as well as different, because an action between two processes has
    // none. With 10 before: none is not new, 10 is not new, 12 is. With no process before, any id
    // is new.
    const bool new_process = a && a->pid && a->pid != old_pid;
    // Kept across looks, which is why the lambda is mutable: a task that has ended shows no
    // process any more, and "exited" alone could still be the run from before.
    seen_new = seen_new || new_process;
    if ((new_process && a->state == "running") || (seen_new && a && a->state == "exited")) {
      return StatusReport{.out = name + " restarted\n"};
    }
    return std::nullopt;
  };
  co_return co_await wait_until_settled(std::move(socket_file), ControlVerb::restart,
                                        std::move(service), std::move(action), time_limit,
                                        peer_check, std::move(judge), std::move(progress));
}

}  // namespace jorv_proc_dev
