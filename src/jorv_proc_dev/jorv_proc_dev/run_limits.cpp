#include "jorv_proc_dev/run_limits.hpp"

#include <fmt/format.h>

#include "jorv_proc_dev/policy.hpp"

namespace jorv_proc_dev {

std::optional<std::chrono::milliseconds> run_time_limit(const jorv_proc_sdk::ActionSpec& spec) {
  // As start_timeout_ms: 0 or less sets no limit, rather than one that ends every run at once.
  if (!spec.timeout_ms || *spec.timeout_ms <= 0) return std::nullopt;
  return saturated_ms(*spec.timeout_ms);
}

std::string past_time_limit(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? fmt::format("ran past its time limit of {} s", ms / 1000)
                        : fmt::format("ran past its time limit of {} ms", ms);
}

bool runs_on_terminal(const jorv_proc_sdk::ActionSpec& spec) { return spec.tty.value_or(false); }

}  // namespace jorv_proc_dev
