#include "jorv_proc_dev/health.hpp"

#include <algorithm>

#include "jorv_proc_dev/policy.hpp"

namespace jorv_proc_dev {
namespace {

std::chrono::milliseconds member_ms(std::optional<std::int64_t> ms, std::int64_t fallback) {
  return saturated_ms(ms.value_or(fallback));
}

}  // namespace

HealthTiming health_timing(const std::optional<jorv_proc_sdk::HealthCheckPolicy>& policy) {
  const jorv_proc_sdk::HealthCheckPolicy p = policy.value_or(jorv_proc_sdk::HealthCheckPolicy{});
  return {.interval = std::max(member_ms(p.interval_ms, default_health_interval_ms),
                               std::chrono::milliseconds(min_health_interval_ms)),
          .timeout = member_ms(p.timeout_ms, default_health_timeout_ms),
          .start_period = member_ms(p.start_period_ms, default_health_start_period_ms),
          .retries = std::max<std::int64_t>(1, p.retries.value_or(default_health_retries))};
}

std::string_view health_name(Health health) {
  switch (health) {
    case Health::starting: return "starting";
    case Health::healthy: return "healthy";
    case Health::unhealthy: return "unhealthy";
  }
  return "starting";
}

bool HealthTracker::record(bool ok, Clock::time_point now) {
  const Health before = health_;
  if (ok) {
    in_start_period_ = false;
    failures_ = 0;
    health_ = Health::healthy;
  } else if (!in_start_period_ || now - started_ >= timing_.start_period) {
    in_start_period_ = false;
    if (++failures_ >= timing_.retries) health_ = Health::unhealthy;
  }
  return health_ != before;
}

Health worse(Health a, Health b) {
  auto rank = [](Health h) { return h == Health::unhealthy ? 2 : h == Health::starting ? 1 : 0; };
  return rank(a) >= rank(b) ? a : b;
}

}  // namespace jorv_proc_dev
