/*
 * Settles what follows the end of a process, what state a service is in and in which order things
 * start, reading no clock of its own. The retry rules meet in after_end: it compares the restarts
 * used with max_attempts, gets the next wait from retry_delay_ms, then asks StartHistory whether a
 * start after that wait would be a crash loop. A service's state takes two steps:
 * ServiceFacts::count for each current action, then service_state on the totals. dependency_order
 * stands apart and works on names alone.
 */
#include "jorv_proc_dev/policy.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace jorv_proc_dev {

std::chrono::milliseconds saturated_ms(std::int64_t ms) {
  // Rounded down to whole milliseconds, so converting the result back to the clock's own unit
  // cannot overflow.
  constexpr std::int64_t longest_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::duration::max())
          .count();
  return std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, longest_ms));
}

std::int64_t max_attempts(const std::optional<jorv_proc_sdk::RetryPolicy>& policy) {
  // The 0 without a policy makes after_end return before it dereferences the policy, provided
  // `attempts` is not negative.
  return policy ? policy->max_attempts.value_or(default_max_attempts) : 0;
}

std::int64_t stability_period_ms(const std::optional<jorv_proc_sdk::RetryPolicy>& policy) {
  return policy ? policy->stability_period_ms.value_or(default_stability_period_ms)
                : default_stability_period_ms;
}

std::int64_t start_timeout_ms(const std::optional<jorv_proc_sdk::RetryPolicy>& policy) {
  return policy ? std::max<std::int64_t>(0, policy->start_timeout_ms.value_or(0)) : 0;
}

std::int64_t retry_delay_ms(const jorv_proc_sdk::RetryPolicy& policy, std::int64_t attempt) {
  // Any numbers may come from the wire: doubling stops at the ceiling, never past it.
  const std::int64_t ceiling =
      std::max<std::int64_t>(0, policy.max_delay_ms.value_or(default_max_delay_ms));
  // The ceiling was raised to at least 0 because std::clamp needs a low bound no higher than its
  // high one.
  std::int64_t delay =
      std::clamp<std::int64_t>(policy.delay_ms.value_or(default_delay_ms), 0, ceiling);
  if (policy.backoff.value_or(false)) {
    // Attempt 1 doubles nothing. With a delay of 60 and a ceiling of 150, attempt 2 gives 120;
    // attempt 3 finds 120 above 75 and takes 150. Comparing with half the ceiling first keeps the
    // product from overflowing.
    for (std::int64_t i = 1; i < attempt && delay < ceiling; ++i) {
      delay = delay > ceiling / 2 ? ceiling : delay * 2;
    }
  }
  // The floor is applied last and wins over a lower ceiling: a ceiling of 10 still gives 100.
  return std::max(delay, min_restart_delay_ms);
}

void StartHistory::record(Clock::time_point at, const CrashLoopLimit& limit) {
  starts_.push_back(at);
  // The front is dropped as the oldest, so starts must be recorded in time order. A limit of 0 or
  // less keeps none.
  while (!starts_.empty() &&
         static_cast<std::int64_t>(starts_.size()) > std::max<std::int64_t>(limit.starts, 0)) {
    starts_.pop_front();
  }
}

bool StartHistory::would_loop(Clock::time_point at, const CrashLoopLimit& limit) const {
  // `at` is not in the list yet, so `limit.starts` recent starts already make it one too many. A
  // start exactly `window` old no longer counts.
  const auto recent = std::count_if(starts_.begin(), starts_.end(),
                                    [&](Clock::time_point t) { return at - t < limit.window; });
  return recent >= limit.starts;
}

AfterEnd after_end(const std::optional<jorv_proc_sdk::RetryPolicy>& policy, std::int64_t attempts,
                   bool clean, const StartHistory& history, StartHistory::Clock::time_point now,
                   const CrashLoopLimit& limit) {
  const std::int64_t allowed = max_attempts(policy);
  if (attempts >= allowed) {
    if (!policy && clean) return {.step = AfterEnd::Step::end};
    return {.note = fmt::format("giving up after {} restart(s)", attempts)};
  }
  const std::int64_t delay = retry_delay_ms(*policy, attempts + 1);
  if (history.would_loop(now + std::chrono::milliseconds(delay), limit)) {
    return {.note = fmt::format("started {} times within {} s: a crash loop; giving up",
                                limit.starts, std::chrono::duration<double>(limit.window).count())};
  }
  return {.step = AfterEnd::Step::restart,
          .delay_ms = delay,
          .note = fmt::format("restart {} of {} in {} ms", attempts + 1, allowed, delay)};
}

bool is_up(Phase phase) {
  return phase == Phase::running || phase == Phase::completed || phase == Phase::scheduled;
}

void ServiceFacts::count(Phase phase) {
  ++actions;
  switch (phase) {
    case Phase::running: ++running; break;
    case Phase::starting:
    case Phase::waiting: ++starting; break;
    case Phase::gave_up: ++gave_up; break;
    case Phase::ended: ++ended; break;
    case Phase::completed:
    case Phase::scheduled: ++done; break;
    // These raise nothing but `actions`, which leaves the sum in service_state short of it.
    case Phase::idle:
    case Phase::stopping: break;
  }
}

// The first match wins, so the order of the checks is the rule: one action that gave up outweighs
// others still starting or running.
std::string_view service_state(const ServiceFacts& facts) {
  if (!facts.started) return "created";
  if (facts.restart_pending) return "starting";
  if (facts.stopping) return "stopping";
  if (facts.gave_up > 0) return "failed";
  if (facts.starting > 0) return "starting";
  const std::size_t up = facts.running + facts.done;
  if (up == 0) return "exited";
  // Any action left over is idle or stopping: one running and one idle give 1 against 2, hence
  // "starting".
  return up + facts.ended == facts.actions ? "running" : "starting";
}

std::vector<std::string> distinct_in_order(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  seen.reserve(names.size());
  for (const auto& name : names) {
    // The views point into `names`, which stays put; views into `out` could dangle when it grows.
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

DependencyOrder dependency_order(const std::vector<Dependent>& items) {
  std::unordered_map<std::string_view, std::size_t> index;
  // With duplicate names emplace keeps the first index, so edges lead to the first item of that
  // name.
  for (std::size_t i = 0; i < items.size(); ++i) index.emplace(items[i].name, i);
  enum class Mark { none, open, done };
  std::vector<Mark> mark(items.size(), Mark::none);
  DependencyOrder out;
  // Depth first without recursion: a chain of a thousand actions is no deeper on the stack.
  struct Frame {
    std::size_t item, next_edge = 0;
  };
  std::vector<Frame> path;
  for (std::size_t root = 0; root < items.size(); ++root) {
    if (mark[root] != Mark::none) continue;
    path.push_back({root});
    mark[root] = Mark::open;
    while (!path.empty()) {
      // The push_back below may move the frames, so `top` must not be used after it.
      Frame& top = path.back();
      const auto& after = items[top.item].after;
      if (top.next_edge == after.size()) {
        mark[top.item] = Mark::done;
        out.order.push_back(items[top.item].name);
        path.pop_back();
        continue;
      }
      // Stepped past before descending, so the frame resumes at its next edge.
      const auto found = index.find(after[top.next_edge++]);
      if (found == index.end() || mark[found->second] == Mark::done) continue;
      if (mark[found->second] == Mark::open) {
        auto from = std::find_if(path.begin(), path.end(),
                                 [&](const Frame& f) { return f.item == found->second; });
        // An open item is still on the path, and the frames from it to the top are the cycle. For
        // x, a, b, c with c after a, this gives a, b, c and then a again; x is left out.
        for (; from != path.end(); ++from) out.cycle.push_back(items[from->item].name);
        out.cycle.push_back(items[found->second].name);
        out.order.clear();
        return out;
      }
      mark[found->second] = Mark::open;
      path.push_back({found->second});
    }
  }
  return out;
}

}  // namespace jorv_proc_dev
