/*
 * Moves each check through a cycle: arm waits an interval, probe tries the targets, run_script
 * follows if an action is named and the targets passed, and take records the outcome and arms
 * again. A check therefore has one probe under way at most. The owner hears of a change only when
 * the worst health over all checks moves. Callbacks look at `alive_` before they touch the watch
 * or a check; no lock is taken, so callbacks and outside calls must not overlap.
 */
#include "jorv_proc_dev/health_watch.hpp"

#include <algorithm>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

namespace jorv_proc_dev {
namespace {

namespace asio = boost::asio;

}  // namespace

// None also when the check names its own action; such a check is carried out only if it has
// targets.
std::optional<std::string> script_check_action(const jorv_proc_sdk::HealthCheck& check,
                                               const std::string& action) {
  if (!check.action || *check.action == action) return std::nullopt;
  return *check.action;
}

std::vector<std::string> checks_not_carried_out(const jorv_proc_sdk::ActionSpec& spec) {
  std::vector<std::string> out;
  if (!spec.health_checks) return out;
  for (std::size_t i = 0; i < spec.health_checks->size(); ++i) {
    const auto& check = (*spec.health_checks)[i];
    // The same condition by which the constructor skips a check; the two must stay alike, or a
    // skipped check would go unreported.
    if (!script_check_action(check, spec.name) && probe_targets(check).empty()) {
      out.push_back(fmt::format("check {}: no target", i + 1));
    }
  }
  return out;
}

std::string describe_health(const HealthView& view) {
  if (!view.health) return "not carried out";
  std::string out(health_name(*view.health));
  if (!view.reason.empty() && *view.health != Health::healthy) out += ": " + view.reason;
  if (view.failures > 0 && view.failing_since) {
    const std::time_t t = std::chrono::system_clock::to_time_t(*view.failing_since);
    std::tm local{};
    // The "?" stays if the time cannot be converted; HH:MM:SS and its terminating zero take 9
    // bytes.
    char clock[16] = "?";
    if (::localtime_r(&t, &local) != nullptr) std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    out += fmt::format(", {} failure{} since {}", view.failures, view.failures == 1 ? "" : "s",
                       clock);
  }
  return out;
}

HealthWatch::HealthWatch(asio::any_io_executor executor, const jorv_proc_sdk::ActionSpec& spec,
                         OnChange on_change, RunScript run_script)
    : executor_(std::move(executor)),
      on_change_(std::move(on_change)),
      run_script_(std::move(run_script)) {
  if (!spec.health_checks) return;
  const auto now = HealthTracker::Clock::now();
  for (const auto& check : *spec.health_checks) {
    auto targets = probe_targets(check);
    auto script = script_check_action(check, spec.name);
    if (targets.empty() && !script) continue;
    // Held by pointer because callbacks keep a reference to the Check while the vector may still
    // grow. All trackers get the same `now`, so their start periods begin together.
    checks_.push_back(std::make_unique<Check>(
        executor_, std::move(targets), std::move(script),
        HealthTracker(health_timing(check.health_check_policy), now)));
    arm(*checks_.back());
  }
}

void HealthWatch::arm(Check& check) {
  check.timer.expires_after(check.tracker.timing().interval);
  check.timer.async_wait([this, &check, alive = std::weak_ptr<int>(alive_)](
                             const boost::system::error_code& ec) {
    // Destroying the watch cancels the timer, but a handler already queued can still arrive
    // without an error. The weak pointer catches that one before `check` is used.
    if (!ec && !alive.expired()) probe(check);
  });
}

void HealthWatch::probe(Check& check) {
  // No targets means the constructor kept the check for its script, which then has the whole
  // timeout.
  if (check.targets.empty()) return run_script(check, {});
  const auto began = std::chrono::steady_clock::now();
  asio::co_spawn(executor_, probe_all(check.targets, check.tracker.timing().timeout),
                 [this, &check, began, alive = std::weak_ptr<int>(alive_)](std::exception_ptr e,
                                                                     ProbeOutcome outcome) {
                   if (e) std::rethrow_exception(e);
                   if (alive.expired()) return;
                   // A failed target settles the outcome and the script is not run; without a
                   // script, a pass settles it too.
                   if (!outcome.ok || !check.script) return take(check, std::move(outcome));
                   run_script(check, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - began));
                 });
}

void HealthWatch::run_script(Check& check, std::chrono::milliseconds spent) {
  // With a timeout of 30000 ms and 12000 spent, the script gets 18000; overspending gives 0, not a
  // negative time.
  const auto left = std::max(check.tracker.timing().timeout - spent, std::chrono::milliseconds{0});
  run_script_(*check.script, left,
              [this, &check, alive = std::weak_ptr<int>(alive_)](ProbeOutcome outcome) {
                if (!alive.expired()) take(check, std::move(outcome));
              });
}

void HealthWatch::take(Check& check, ProbeOutcome outcome) {
  // Read before the tracker changes, to compare with the health afterwards.
  const Health before = worst();
  check.reason = std::move(outcome.reason);
  const std::int64_t failures_before = check.tracker.failures();
  check.tracker.record(outcome.ok, HealthTracker::Clock::now());
  // Only the step from 0 to 1 marks the start of a failing streak. Failures in the start period
  // leave the count at 0 and set no time.
  if (check.tracker.failures() == 1 && failures_before == 0) {
    check.failing_since = std::chrono::system_clock::now();
  }
  // The next probe an interval after this one's end.
  arm(check);
  if (const Health now = worst(); now != before) on_change_(now);
}

Health HealthWatch::worst() const {
  Health out = Health::healthy;
  for (const auto& check : checks_) out = worse(out, check->tracker.health());
  return out;
}

// Several checks may share the worst health; the first of them in the spec's order supplies the
// reason and the count.
HealthView HealthWatch::view() const {
  HealthView out;
  if (checks_.empty()) return out;
  out.health = worst();
  for (const auto& check : checks_) {
    if (check->tracker.health() != *out.health) continue;
    out.reason = check->reason;
    out.failures = check->tracker.failures();
    // The stored time is left over from an earlier streak, or was never set, while the count is 0.
    if (out.failures > 0) out.failing_since = check->failing_since;
    break;
  }
  return out;
}

}  // namespace jorv_proc_dev
