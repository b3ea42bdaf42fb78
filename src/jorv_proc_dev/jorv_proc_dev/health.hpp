// Health checks as rules, apart from probes and clocks: the timings of a check with their
// defaults, and how a run of probe outcomes makes an action starting, healthy or unhealthy.
// Plain functions of their inputs: time comes in as a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "jorv_proc_sdk/records.hpp"

namespace jorv_proc_dev {

// Defaults of a health check policy that leaves members out.
inline constexpr std::int64_t default_health_interval_ms = 30000;
inline constexpr std::int64_t default_health_timeout_ms = 30000;
inline constexpr std::int64_t default_health_start_period_ms = 0;
inline constexpr std::int64_t default_health_retries = 3;
// The shortest pause between two probes, whatever "interval_ms" says: a check of 0 ms would
// probe without pause.
inline constexpr std::int64_t min_health_interval_ms = 100;

// A check's timings, each within what a steady timer can count.
struct HealthTiming {
  std::chrono::milliseconds interval{default_health_interval_ms};  // from one probe's end
  std::chrono::milliseconds timeout{default_health_timeout_ms};    // bound on one probe
  std::chrono::milliseconds start_period{default_health_start_period_ms};
  std::int64_t retries = default_health_retries;  // consecutive failures, at least 1
  friend bool operator==(const HealthTiming&, const HealthTiming&) = default;
};

// The policy's timings with their defaults. Durations from the wire saturate at 0 and at
// the longest a timer can wait; retries below 1 count as 1.
HealthTiming health_timing(const std::optional<jorv_proc_sdk::HealthCheckPolicy>& policy);

enum class Health { starting, healthy, unhealthy };

// "starting", "healthy" or "unhealthy".
std::string_view health_name(Health health);

// The health of one run of an action, from its probes' outcomes. Failures within the start
// period do not count; a success ends the start period at once.
class HealthTracker {
 public:
  using Clock = std::chrono::steady_clock;

  // A new run starts as "starting", at `started`.
  HealthTracker(HealthTiming timing, Clock::time_point started)
      : timing_(timing), started_(started) {}

  // Takes the outcome of a probe that ended at `now`; whether the health changed.
  bool record(bool ok, Clock::time_point now);

  Health health() const { return health_; }
  // Failures in a row that count (those of the start period do not).
  std::int64_t failures() const { return failures_; }
  const HealthTiming& timing() const { return timing_; }

 private:
  HealthTiming timing_;
  Clock::time_point started_;
  bool in_start_period_ = true;
  Health health_ = Health::starting;
  std::int64_t failures_ = 0;
};

// The worse of two: unhealthy, then starting, then healthy.
Health worse(Health a, Health b);

}  // namespace jorv_proc_dev
