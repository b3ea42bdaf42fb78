// The health checks of one run of an action: probes each check on its timer and tells of
// each change of the run's health. Made for a run with checks only, so an action without
// one costs nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "jorv_proc_dev/health.hpp"
#include "jorv_proc_dev/health_probe.hpp"
#include "jorv_proc_sdk/records.hpp"

namespace jorv_proc_dev {

// What status shows of a run's health: the worst of its checks, and why.
struct HealthView {
  std::optional<Health> health;  // none while no check is carried out
  std::string reason;            // the last failure of the worst check
  std::int64_t failures = 0;
  std::optional<std::chrono::system_clock::time_point> failing_since;
};

// Why each of `spec`'s checks that is not carried out is not: "check 2: no target".
std::vector<std::string> checks_not_carried_out(const jorv_proc_sdk::ActionSpec& spec);

// The action another action's check runs as its probe, when the check names one.
std::optional<std::string> script_check_action(const jorv_proc_sdk::HealthCheck& check,
                                               const std::string& action);

// The words of a run's health for status and the log: "unhealthy: nothing listens at
// /x/rpc.sock (connection refused), 3 failures since 12:00:01".
std::string describe_health(const HealthView& view);

class HealthWatch {
 public:
  // Gets the run's new health, on the executor, each time it changes.
  using OnChange = std::function<void(Health)>;
  // Runs the script of the action named, within the timeout, and tells how it went: exit
  // status 0 passes.
  using RunScript = std::function<void(const std::string& action, std::chrono::milliseconds timeout,
                                       std::function<void(ProbeOutcome)> done)>;

  // Starts the probes of `spec`'s checks that can be carried out, the first after one interval.
  HealthWatch(boost::asio::any_io_executor executor, const jorv_proc_sdk::ActionSpec& spec,
              OnChange on_change, RunScript run_script);
  HealthWatch(const HealthWatch&) = delete;
  HealthWatch& operator=(const HealthWatch&) = delete;
  // Probes still on their way end within their timeout and tell nothing.
  ~HealthWatch() = default;

  HealthView view() const;

 private:
  struct Check {
    Check(boost::asio::any_io_executor executor, std::vector<ProbeTarget> targets,
          std::optional<std::string> script, HealthTracker tracker)
        : targets(std::move(targets)),
          script(std::move(script)),
          tracker(tracker),
          timer(std::move(executor)) {}
    std::vector<ProbeTarget> targets;
    std::optional<std::string> script;  // the action whose script runs after the targets pass
    HealthTracker tracker;
    std::string reason;
    std::chrono::system_clock::time_point failing_since;
    boost::asio::steady_timer timer;
  };

  void arm(Check& check);
  void probe(Check& check);
  // The targets passed in `spent` of the check's timeout; the script gets what is left.
  void run_script(Check& check, std::chrono::milliseconds spent);
  void take(Check& check, ProbeOutcome outcome);
  Health worst() const;

  boost::asio::any_io_executor executor_;
  OnChange on_change_;
  RunScript run_script_;
  std::vector<std::unique_ptr<Check>> checks_;
  // Callbacks hold it weakly: one that comes after the watch is gone does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace jorv_proc_dev
