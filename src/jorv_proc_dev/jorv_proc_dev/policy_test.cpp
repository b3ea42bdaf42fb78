/*
 * Checks the policy rules on plain values: the table tests pair inputs with an expected result,
 * and SCOPED_TRACE puts the row's name in a failure message. Times are fixed offsets from the
 * clock's zero point, so no test sleeps or depends on when it runs. AfterEnd and DependencyOrder
 * are compared whole, so a field that a row leaves out is expected to have its default value.
 */
#include "jorv_proc_dev/policy.hpp"

#include <gtest/gtest.h>

namespace jorv_proc_dev {
namespace {

using namespace std::chrono_literals;
using jorv_proc_sdk::RetryPolicy;
using Clock = StartHistory::Clock;
using Step = AfterEnd::Step;

TEST(Policy, RetryDelay) {
  struct Case {
    std::string_view name;
    RetryPolicy policy;
    std::int64_t attempt, want;
  };
  // Just below the largest 64-bit value, so one doubling too many would overflow.
  constexpr std::int64_t huge = 9'000'000'000'000'000'000;
  // "ceiling below the floor" goes from 50 down to 10 and then up to 100. "doubling saturates"
  // starts just above half the ceiling, so its first step lands on the ceiling. "many attempts"
  // gets there after 63 steps, and the loop stops instead of running on to 100,000.
  const Case cases[] = {
      {"default", {}, 1, default_delay_ms},
      {"as given", {.delay_ms = 250}, 3, 250},
      {"zero waits the floor", {.delay_ms = 0}, 1, min_restart_delay_ms},
      {"negative waits the floor", {.delay_ms = -5}, 1, min_restart_delay_ms},
      {"doubles", {.backoff = true, .delay_ms = 60, .max_delay_ms = 150}, 2, 120},
      {"capped", {.backoff = true, .delay_ms = 60, .max_delay_ms = 150}, 7, 150},
      {"first try not doubled", {.backoff = true, .delay_ms = 300}, 1, 300},
      {"delay above the ceiling", {.delay_ms = 5000, .max_delay_ms = 2000}, 1, 2000},
      {"ceiling below the floor", {.delay_ms = 50, .max_delay_ms = 10}, 1, min_restart_delay_ms},
      {"doubling saturates", {.backoff = true, .delay_ms = huge / 2 + 1, .max_delay_ms = huge}, 3, huge},
      {"many attempts", {.backoff = true, .delay_ms = 1, .max_delay_ms = huge}, 100'000, huge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_delay_ms(c.policy, c.attempt), c.want);
  }
}

// No policy and an empty policy differ for max_attempts: 0 against the default of 3. A negative
// start timeout reads as none.
TEST(Policy, Defaults) {
  EXPECT_EQ(max_attempts(std::nullopt), 0);
  EXPECT_EQ(max_attempts(RetryPolicy{}), default_max_attempts);
  EXPECT_EQ(max_attempts(RetryPolicy{.max_attempts = 7}), 7);
  EXPECT_EQ(stability_period_ms(std::nullopt), default_stability_period_ms);
  EXPECT_EQ(stability_period_ms(RetryPolicy{.stability_period_ms = 20}), 20);
  EXPECT_EQ(start_timeout_ms(std::nullopt), 0);
  EXPECT_EQ(start_timeout_ms(RetryPolicy{.start_timeout_ms = -3}), 0);
  EXPECT_EQ(start_timeout_ms(RetryPolicy{.start_timeout_ms = 300}), 300);
}

// Starts at the given offsets (ms from t0), then an end at `now_ms`.
StartHistory history_of(std::initializer_list<int> starts_ms, const CrashLoopLimit& limit) {
  StartHistory h;
  // Offsets must ascend, because record drops from the front once there are more than
  // `limit.starts`.
  for (int ms : starts_ms) h.record(Clock::time_point{} + std::chrono::milliseconds(ms), limit);
  return h;
}

TEST(Policy, AfterEnd) {
  struct Case {
    std::string_view name;
    std::optional<RetryPolicy> policy;
    std::int64_t attempts;
    bool clean;
    // Refers to an array that lives as long as `cases`, since the rows are brace-initialised in
    // place; a copy kept longer would dangle.
    std::initializer_list<int> starts_ms;
    int now_ms;
    AfterEnd want;
  };
  // With 1000 attempts allowed the attempt check never decides, which leaves the outcome to the
  // crash-loop limit. The delay of 0 becomes the 100 ms floor.
  const RetryPolicy quick{.delay_ms = 0, .max_attempts = 1000};
  // In "slow enough" the restart falls at 10,100 ms, so the start at 0 is outside the 10 s window
  // and four remain, one below the limit. In "the wait takes the oldest out" it falls at exactly
  // 10,000 ms, and the strict comparison drops the start at 0. "coming up between crashes" has 0
  // attempts used, yet its five starts still count.
  const Case cases[] = {
      {"no policy, clean", std::nullopt, 0, true, {0}, 100, {.step = Step::end}},
      {"no policy, failing", std::nullopt, 0, false, {0}, 100,
       {.note = "giving up after 0 restart(s)"}},
      {"policy, clean exit is restarted", RetryPolicy{}, 0, true, {0}, 100,
       {Step::restart, 1000, "restart 1 of 3 in 1000 ms"}},
      {"attempts left", RetryPolicy{.delay_ms = 200}, 2, false, {0, 300, 600}, 700,
       {Step::restart, 200, "restart 3 of 3 in 200 ms"}},
      {"attempts spent", RetryPolicy{}, 3, false, {0}, 100, {.note = "giving up after 3 restart(s)"}},
      // Five starts within 10 s: a sixth is a crash loop, whatever the attempts say.
      {"crash loop", quick, 4, false, {0, 100, 200, 300, 400}, 450,
       {.note = "started 5 times within 10 s: a crash loop; giving up"}},
      {"crash loop, coming up between crashes", RetryPolicy{.delay_ms = 100, .max_attempts = 1}, 0, false,
       {0, 800, 1600, 2400, 3200}, 3900, {.note = "started 5 times within 10 s: a crash loop; giving up"}},
      {"slow enough", quick, 4, false, {0, 2500, 5000, 7500, 9950}, 10'000,
       {Step::restart, 100, "restart 5 of 1000 in 100 ms"}},
      // The window is judged at the restart, after the wait.
      {"the wait takes the oldest out", RetryPolicy{.delay_ms = 9000, .max_attempts = 10}, 4, false,
       {0, 200, 400, 600, 800}, 1000, {Step::restart, 9000, "restart 5 of 10 in 9000 ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be the limit after_end falls back on below: a history trimmed to fewer starts than that
    // limit counts could never reach it.
    const auto history = history_of(c.starts_ms, default_crash_loop_limit);
    // The note is compared too, so a change to its wording has to be made in the table as well.
    EXPECT_EQ(after_end(c.policy, c.attempts, c.clean, history,
                        Clock::time_point{} + std::chrono::milliseconds(c.now_ms)),
              c.want);
  }
}

TEST(Policy, StartHistoryKeepsOnlyWhatTheLimitLooksAt) {
  const CrashLoopLimit limit{.starts = 2, .window = 1s};
  StartHistory h;
  const Clock::time_point t0{};
  for (int i = 0; i < 1000; ++i) h.record(t0 + std::chrono::seconds(i), limit);
  // The kept starts are at 998 s and 999 s. The later one is exactly one window old, so neither
  // counts.
  EXPECT_FALSE(h.would_loop(t0 + 1000s, limit));  // the last two are 1 s and 2 s ago
  h.record(t0 + 1000s, limit);
  h.record(t0 + 1000s + 200ms, limit);
  // The starts are now 500 ms and 300 ms old: two recent ones meet the limit of 2, so a third
  // would loop.
  EXPECT_TRUE(h.would_loop(t0 + 1000s + 500ms, limit));
  h.clear();
  EXPECT_FALSE(h.would_loop(t0 + 1000s + 500ms, limit));
}

TEST(Policy, ServiceState) {
  struct Case {
    std::string_view name;
    ServiceFacts facts;
    // Fed through count, so each row tests the tallying together with the choice of state.
    std::initializer_list<Phase> phases;
    std::string_view want;
  };
  const ServiceFacts started{.started = true};
  // Several rows fix the order of the checks: "never started" has a running action, and "one
  // stopping" has one that gave up, yet the flag decides. The idle rows show the difference a live
  // action makes: two idle ones give "exited", but an idle one beside a running one gives
  // "starting", as 1 of 2 is accounted for.
  const Case cases[] = {
      {"never started", {}, {Phase::running}, "created"},
      {"restart pending", {.started = true, .restart_pending = true}, {Phase::idle}, "starting"},
      {"one stopping", {.started = true, .stopping = true}, {Phase::gave_up}, "stopping"},
      {"failed", started, {Phase::running, Phase::gave_up}, "failed"},
      {"one starting", started, {Phase::running, Phase::starting}, "starting"},
      {"one waiting to restart", started, {Phase::running, Phase::waiting}, "starting"},
      {"all running", started, {Phase::running, Phase::running}, "running"},
      {"running and ended", started, {Phase::running, Phase::ended}, "running"},
      {"all ended", started, {Phase::ended, Phase::ended}, "exited"},
      {"stopped", started, {Phase::idle, Phase::idle}, "exited"},
      {"one stopped, one running", started, {Phase::idle, Phase::running}, "starting"},
      {"no actions", started, {}, "exited"},
      {"a job done", started, {Phase::completed}, "running"},
      {"jobs done and one running", started, {Phase::completed, Phase::running}, "running"},
      {"a job done and one ended", started, {Phase::completed, Phase::ended}, "running"},
      {"a job done and one starting", started, {Phase::completed, Phase::starting}, "starting"},
      {"a job done and one failed", started, {Phase::completed, Phase::gave_up}, "failed"},
      {"between ticks", started, {Phase::scheduled}, "running"},
      {"a job done, one stopped", started, {Phase::completed, Phase::idle}, "starting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because count changes the totals and the table is const.
    ServiceFacts facts = c.facts;
    for (Phase p : c.phases) facts.count(p);
    EXPECT_EQ(service_state(facts), c.want);
  }
}

TEST(Policy, DistinctInOrder) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(distinct_in_order({}), Names{});
  EXPECT_EQ(distinct_in_order({"b", "a", "b", "c", "a"}), (Names{"b", "a", "c"}));
  // At scale: 60 000 distinct names and as many repeats. Not timed; the old linear search
  // per name made this 1.8e9 string comparisons.
  Names many;
  for (int i = 0; i < 60'000; ++i) many.push_back("action-" + std::to_string(i));
  Names twice = many;
  // Taken from `many`, not from `twice` itself: insert may not be given a range inside the vector
  // it grows. `many` also serves as the expected result.
  twice.insert(twice.end(), many.begin(), many.end());
  EXPECT_EQ(distinct_in_order(twice), many);
}

TEST(Policy, DependencyOrder) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view name;
    std::vector<Dependent> items;
    DependencyOrder want;
  };
  // In the diamond, "top" opens "l", which opens "base"; "base" and "l" finish, and "r" then finds
  // "base" done and does not list it again. The same check passes over the second "b" in "a
  // dependency named twice". The cycle rows expect an empty order, even where a chain leads into
  // the cycle.
  const Case cases[] = {
      {"none", {}, {}},
      {"no dependencies keep their order", {{"b", {}}, {"a", {}}}, {.order = V{"b", "a"}}},
      {"a dependency first", {{"web", {"db"}}, {"db", {}}}, {.order = V{"db", "web"}}},
      {"a chain", {{"a", {"b"}}, {"b", {"c"}}, {"c", {}}}, {.order = V{"c", "b", "a"}}},
      {"a diamond", {{"top", {"l", "r"}}, {"l", {"base"}}, {"r", {"base"}}, {"base", {}}},
       {.order = V{"base", "l", "r", "top"}}},
      {"a name outside is left out", {{"a", {"elsewhere"}}, {"b", {}}}, {.order = V{"a", "b"}}},
      {"itself", {{"a", {"a"}}}, {.cycle = V{"a", "a"}}},
      {"two", {{"a", {"b"}}, {"b", {"a"}}}, {.cycle = V{"a", "b", "a"}}},
      {"a cycle below a chain", {{"x", {"a"}}, {"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}},
       {.cycle = V{"a", "b", "c", "a"}}},
      {"a dependency named twice", {{"a", {"b", "b"}}, {"b", {}}}, {.order = V{"b", "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dependency_order(c.items), c.want);
  }
}

TEST(Policy, DependencyOrderOfALongChainNeedsNoDeepStack) {
  std::vector<Dependent> chain;
  constexpr int n = 100'000;
  // Each item comes after the next, so the first root leads down through all 100,000 before one is
  // finished. The last names "100000", which is not an item and is passed over.
  for (int i = 0; i < n; ++i) chain.push_back({std::to_string(i), {std::to_string(i + 1)}});
  const auto got = dependency_order(chain);
  // ASSERT stops the test here on a wrong size, since front and back on an empty vector are
  // undefined.
  ASSERT_EQ(got.order.size(), std::size_t{n});
  // The deepest item finishes first, so the order is the input reversed.
  EXPECT_EQ(got.order.front(), std::to_string(n - 1));
  EXPECT_EQ(got.order.back(), "0");
}

}  // namespace
}  // namespace jorv_proc_dev
