/*
 * Pins the rules of health without waiting or probing: how a policy becomes a timing, how a
 * tracker turns a series of results into a health, and how that health is worded. The tracker is
 * handed the time of each result, so its tests can place failures exactly before or at the end of
 * the start period. The last test covers which checks of an action are reported as having nothing
 * to probe.
 */
#include "jorv_proc_dev/health.hpp"
#include "jorv_proc_dev/health_watch.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jorv_proc_dev {
namespace {

using jorv_proc_sdk::HealthCheckPolicy;
using std::chrono::milliseconds;

TEST(HealthTiming, DefaultsSaturationAndFloors) {
  constexpr auto most = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::optional<HealthCheckPolicy> policy;
    HealthTiming want;
  };
  // The two types order their members differently: a policy is interval, retries, start period,
  // timeout, while a timing is interval, timeout, start period, retries. So {2000, 3, 5000, none}
  // gives 2000, the default 30000, 5000 and 3. An unset member takes its default, whereas zero or
  // less goes to a floor: the minimum interval, 0 for both other durations, 1 for retries.
  const Case cases[] = {
      {"no policy", std::nullopt, {milliseconds(30000), milliseconds(30000), milliseconds(0), 3}},
      {"empty policy", HealthCheckPolicy{},
       {milliseconds(30000), milliseconds(30000), milliseconds(0), 3}},
      {"as jorv_biz registers", HealthCheckPolicy{2000, 3, 5000, std::nullopt},
       {milliseconds(2000), milliseconds(30000), milliseconds(5000), 3}},
      {"negative", HealthCheckPolicy{-5, -1, -7, -9},
       {milliseconds(min_health_interval_ms), milliseconds(0), milliseconds(0), 1}},
      {"zero interval and retries", HealthCheckPolicy{0, 0, 0, 0},
       {milliseconds(min_health_interval_ms), milliseconds(0), milliseconds(0), 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(health_timing(c.policy), c.want);
  }
  // Past what the timer's clock counts: the longest wait, never a wrapped short one.
  const auto huge = health_timing(HealthCheckPolicy{most, most, most, most});
  // 2^40 ms is about 34 years. The three durations meet at one common cap, while retries is a
  // plain count and keeps its full value.
  EXPECT_GT(huge.interval, milliseconds(std::int64_t{1} << 40));
  EXPECT_EQ(huge.interval, huge.timeout);
  EXPECT_EQ(huge.interval, huge.start_period);
  EXPECT_EQ(huge.retries, most);
}

// One probe's outcome, `at` after the run started.
struct Probe {
  std::int64_t at_ms;
  bool ok;
};

TEST(HealthTracker, FollowsProbesAsATable) {
  const HealthTiming timing{.interval = milliseconds(2000),
                            .timeout = milliseconds(1000),
                            .start_period = milliseconds(5000),
                            .retries = 3};
  struct Case {
    const char* name;
    std::vector<Probe> probes;
    Health want;
    std::int64_t failures;
    int changes;  // how many probes changed the health
  };
  // The start period ends at 5000: a failure at 4999 is ignored, one at 5000 counts. A success
  // ends it sooner, so after a pass at 1000 the failures at 2000, 3000 and 4000 all count and the
  // third makes the run unhealthy. That is two changes, starting to healthy to unhealthy.
  const Case cases[] = {
      {"new run", {}, Health::starting, 0, 0},
      {"failures in the start period do not count", {{1000, false}, {3000, false}, {4999, false}},
       Health::starting, 0, 0},
      {"after the start period they do", {{1000, false}, {5000, false}, {7000, false}},
       Health::starting, 2, 0},
      {"retries in a row make it unhealthy",
       {{5000, false}, {7000, false}, {9000, false}}, Health::unhealthy, 3, 1},
      {"a success ends the start period at once",
       {{1000, true}, {2000, false}, {3000, false}, {4000, false}}, Health::unhealthy, 3, 2},
      {"one success is healthy again",
       {{5000, false}, {7000, false}, {9000, false}, {11000, true}}, Health::healthy, 0, 2},
      {"a success between failures restarts the count",
       {{1000, true}, {2000, false}, {3000, false}, {4000, true}, {5000, false}, {6000, false}},
       Health::healthy, 2, 1},
      {"further failures change nothing more",
       {{5000, false}, {6000, false}, {7000, false}, {8000, false}}, Health::unhealthy, 4, 1},
  };
  // A fixed point instead of the current time, so each row gives the same result on every run.
  const auto t0 = HealthTracker::Clock::time_point{} + std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthTracker tracker(timing, t0);
    int changes = 0;
    // record() tells whether the health changed, which adds 0 or 1.
    for (const auto& p : c.probes) changes += tracker.record(p.ok, t0 + milliseconds(p.at_ms));
    EXPECT_EQ(tracker.health(), c.want);
    EXPECT_EQ(tracker.failures(), c.failures);
    EXPECT_EQ(changes, c.changes);
  }
}

TEST(HealthTracker, NoStartPeriodCountsTheFirstFailure) {
  const auto t0 = HealthTracker::Clock::now();
  // With no start period even a failure at the very start counts, and one retry makes it decisive.
  HealthTracker tracker(HealthTiming{.retries = 1}, t0);
  EXPECT_TRUE(tracker.record(false, t0));
  EXPECT_EQ(tracker.health(), Health::unhealthy);
}

// HealthWatch folds its checks with worse(), starting from healthy, so healthy must give way to
// both others.
TEST(Health, WorseOrdersUnhealthyStartingHealthy) {
  EXPECT_EQ(worse(Health::healthy, Health::starting), Health::starting);
  EXPECT_EQ(worse(Health::unhealthy, Health::starting), Health::unhealthy);
  EXPECT_EQ(worse(Health::healthy, Health::healthy), Health::healthy);
  EXPECT_EQ(health_name(Health::unhealthy), "unhealthy");
}

TEST(Health, InWords) {
  EXPECT_EQ(describe_health({}), "not carried out");
  // A reason left over from earlier must not show beside a healthy state.
  EXPECT_EQ(describe_health({.health = Health::healthy, .reason = "stale"}), "healthy");
  EXPECT_EQ(describe_health({.health = Health::starting, .reason = "no such file /r.sock"}),
            "starting: no such file /r.sock");
  const std::string told = describe_health({.health = Health::unhealthy,
                                            .reason = "/r.sock: HTTP 500",
                                            .failures = 3,
                                            .failing_since = std::chrono::system_clock::now()});
  const std::string head = "unhealthy: /r.sock: HTTP 500, 3 failures since ";
  EXPECT_EQ(told.substr(0, head.size()), head);
  // The time depends on the clock and the local zone, so only its length is checked.
  EXPECT_EQ(told.size(), head.size() + 8) << told;  // HH:MM:SS
}

TEST(Health, ChecksNotCarriedOutAreNamed) {
  jorv_proc_sdk::ActionSpec spec{.name = "backend"};
  spec.health_checks = {{.openrpc_socket = "/r.sock"},
                        {.action = "backend", .tcp_port = 80},
                        {.health_check_policy = jorv_proc_sdk::HealthCheckPolicy{}},
                        {.action = "probe", .tcp_port = 80}};
  // Check 2 names its own action, so only its port counts; check 4 names another action and would
  // run its script. Check 3 has a policy but nothing to probe. Numbers start at 1.
  EXPECT_EQ(checks_not_carried_out(spec),
            (std::vector<std::string>{"check 3: no target"}));
}

}  // namespace
}  // namespace jorv_proc_dev
