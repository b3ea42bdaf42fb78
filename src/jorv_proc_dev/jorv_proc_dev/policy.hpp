// The development supervisor's rules, apart from processes and clocks: retry delays and
// attempts, the crash-loop limit, the start-up defaults, and a service's state from its
// actions'. Plain functions of their inputs: time comes in as a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jorv_proc_sdk/records.hpp"

namespace jorv_proc_dev {

// How long a stop waits after the stop signal before SIGKILL, when the action does not say.
inline constexpr std::int64_t default_stop_timeout_ms = 10000;
// Retry defaults for a retry policy that leaves members out.
inline constexpr std::int64_t default_delay_ms = 1000;
inline constexpr std::int64_t default_max_attempts = 3;
inline constexpr std::int64_t default_max_delay_ms = 3'600'000;
// How long a process must stay up before its action counts as running, when the retry
// policy does not say.
inline constexpr std::int64_t default_stability_period_ms = 500;
// The shortest wait before a restart, whatever "delay_ms" says: a process that ends at once
// is not restarted hundreds of times a second.
inline constexpr std::int64_t min_restart_delay_ms = 100;

// More than `starts` starts of one action within `window` is a crash loop: it fails, whatever
// its retry policy allows.
struct CrashLoopLimit {
  std::int64_t starts = 5;
  std::chrono::milliseconds window{10000};
};
inline constexpr CrashLoopLimit default_crash_loop_limit{};

// Where one action of a service stands. `completed`: a one-shot job that exited cleanly, or a
// schedule with no tick left; `scheduled`: between the ticks of its schedule. Both count as up.
enum class Phase { idle, starting, running, waiting, stopping, ended, gave_up, completed, scheduled };

// Whether an action in `phase` is up: what depends on it may start, and its service runs.
bool is_up(Phase phase);

// A duration in ms from the wire as a timer can wait for it: below 0 is 0, and one longer
// than the clock can count saturates there instead of wrapping round to a short one.
std::chrono::milliseconds saturated_ms(std::int64_t ms);

// Restarts allowed after a process ends, counted from when it last came up; 0 without a policy.
std::int64_t max_attempts(const std::optional<jorv_proc_sdk::RetryPolicy>& policy);
// How long a process must stay up to count as running.
std::int64_t stability_period_ms(const std::optional<jorv_proc_sdk::RetryPolicy>& policy);
// The bound on "starting", restarts included; 0 when there is none (0 or less sets none).
std::int64_t start_timeout_ms(const std::optional<jorv_proc_sdk::RetryPolicy>& policy);
// The wait before restart number `attempt` (from 1): "delay_ms", doubled per attempt with
// "backoff" up to "max_delay_ms", never below min_restart_delay_ms nor past the ceiling.
std::int64_t retry_delay_ms(const jorv_proc_sdk::RetryPolicy& policy, std::int64_t attempt);

// When an action was started since it was last asked to start, as far back as a crash-loop
// limit looks.
class StartHistory {
 public:
  using Clock = std::chrono::steady_clock;

  void record(Clock::time_point at, const CrashLoopLimit& limit);
  // Whether a start at `at` would make more than limit.starts starts within limit.window.
  bool would_loop(Clock::time_point at, const CrashLoopLimit& limit) const;
  void clear() { starts_.clear(); }

 private:
  std::deque<Clock::time_point> starts_;  // the latest, at most limit.starts of them
};

// What follows a process that ended (or a start that could not be made) unasked.
struct AfterEnd {
  enum class Step { restart, end, give_up };
  Step step = Step::give_up;
  std::int64_t delay_ms = 0;  // before the restart
  std::string note;           // ends the log line: "restart 1 of 3 in 100 ms", "giving up ..."
  friend bool operator==(const AfterEnd&, const AfterEnd&) = default;
};

// `attempts`: restarts since it last came up; `clean`: it exited with status 0; `history`
// holds its starts so far, `now` is when it ended.
AfterEnd after_end(const std::optional<jorv_proc_sdk::RetryPolicy>& policy, std::int64_t attempts,
                   bool clean, const StartHistory& history, StartHistory::Clock::time_point now,
                   const CrashLoopLimit& limit = default_crash_loop_limit);

// What a service's state is made of: how its current actions stand.
struct ServiceFacts {
  bool started = false;          // restarted at least once
  bool restart_pending = false;  // waiting for its processes to go before starting again
  bool stopping = false;         // some action of it, current or not, is being stopped
  std::size_t actions = 0;       // in the current run
  std::size_t running = 0, ended = 0, starting = 0, gave_up = 0;  // of those
  std::size_t done = 0;  // of those, completed or scheduled

  // Counts one current action in `phase`.
  void count(Phase phase);
};

// "created", "starting", "running", "stopping", "failed" or "exited". A failed service says so
// only once nothing of it is being stopped.
std::string_view service_state(const ServiceFacts& facts);

// `names` in their first order, each once; n log n, however many repeats.
std::vector<std::string> distinct_in_order(const std::vector<std::string>& names);

// One thing to be ordered and the names it comes after.
struct Dependent {
  std::string name;
  std::vector<std::string> after;
};

// A start order, or the cycle that makes one impossible.
struct DependencyOrder {
  std::vector<std::string> order;  // each after what it depends on; else as given
  std::vector<std::string> cycle;  // empty, or "a", "b", "a": a depends on b, b on a
  friend bool operator==(const DependencyOrder&, const DependencyOrder&) = default;
};

// The names of `items` so that each comes after those of its `after` that are among them
// (names that are not are left to the caller); ties keep the given order. Linear in names
// and edges.
DependencyOrder dependency_order(const std::vector<Dependent>& items);

}  // namespace jorv_proc_dev
