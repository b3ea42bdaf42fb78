/*
 * Checks schedule arithmetic as pure functions of their inputs, so no test waits or reads a clock.
 * Expressions are parsed into bit sets, the bit sets are searched for the next allowed minute, and
 * minutes or intervals become ticks in Unix ms. Time conversions go through utc_zone(), which
 * keeps the expected values the same whatever zone the machine is in. The later tables build their
 * Cron values with parse_cron, so a parser mistake shows up there too and the parse tests are the
 * ones to read first. The last test covers the policy side: refusal, what is reported as not
 * carried out, and the ticks that result.
 */
#include "jorv_proc_dev/schedule.hpp"

#include <gtest/gtest.h>

namespace jorv_proc_dev {
namespace {

using jorv_proc_sdk::SchedulePolicy;

// Builds an expected field mask from single values: bits({0, 15}) is 0x8001. The shifted 1 has to
// be 64 bits wide, since minutes go up to 59 and shifting a 32-bit int that far is undefined.
std::uint64_t bits(std::initializer_list<int> values) {
  std::uint64_t out = 0;
  for (int v : values) out |= std::uint64_t{1} << v;
  return out;
}

// Like bits(), for a run of values with both ends included: span(1, 5), Monday to Friday, is 0x3e.
// With lo above hi the loop does not run and the mask is 0.
std::uint64_t span(int lo, int hi) {
  std::uint64_t out = 0;
  for (int v = lo; v <= hi; ++v) out |= std::uint64_t{1} << v;
  return out;
}

TEST(Cron, Parses) {
  struct Case {
    std::string_view text;
    Cron want;
  };
  const Case cases[] = {
      {"* * * * *",
       {span(0, 59), static_cast<std::uint32_t>(span(0, 23)), static_cast<std::uint32_t>(span(1, 31)),
        static_cast<std::uint16_t>(span(1, 12)), 0x7f, true, true}},
      {" */15\t9-17  * * mon-FRI ",
       {bits({0, 15, 30, 45}), static_cast<std::uint32_t>(span(9, 17)),
        static_cast<std::uint32_t>(span(1, 31)), static_cast<std::uint16_t>(span(1, 12)),
        static_cast<std::uint8_t>(span(1, 5)), true, false}},
      {"5,10-20/5 0 1,15 Jan,dec,6 7",
       {bits({5, 10, 15, 20}), 1, static_cast<std::uint32_t>(bits({1, 15})),
        static_cast<std::uint16_t>(bits({1, 6, 12})), 1, false, false}},
      {"0 0 */10 * 5-7",
       {1, 1, static_cast<std::uint32_t>(bits({1, 11, 21, 31})), static_cast<std::uint16_t>(span(1, 12)),
        static_cast<std::uint8_t>(bits({0, 5, 6})), true, false}},
      {"59 23 29 2 *",
       {bits({59}), static_cast<std::uint32_t>(bits({23})), static_cast<std::uint32_t>(bits({29})),
        static_cast<std::uint16_t>(bits({2})), 0x7f, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto cron = parse_cron(c.text);
    // A failed parse leaves no value to dereference below, so this has to end the test rather than
    // go on.
    ASSERT_TRUE(cron) << cron.error().message;
    // Compares the flags along with the masks, through the defaulted operator==.
    EXPECT_EQ(*cron, c.want);
  }
}

// Messages are compared whole, because they are what a user gets to see: a change of wording in
// the parser has to be made here as well.
TEST(Cron, RefusesWithTheFieldThatIsWrong) {
  struct Case {
    std::string_view text, want;
  };
  // Some results follow from how an item is split. "-5" reads as a range whose lower end is empty,
  // hence "" is not a number. 99999999999 is too large for a 32-bit int and is reported as no
  // number, not as out of range. The last two cases have fields that are valid one by one and fail
  // only in combination; 29 February is accepted, as the parse test shows.
  constexpr Case cases[] = {
      {"", "0 field(s) where five are needed: minute hour day-of-month month day-of-week"},
      {"* * * *", "4 field(s) where five are needed: minute hour day-of-month month day-of-week"},
      {"* * * * * *",
       "more than five field(s) where five are needed: minute hour day-of-month month day-of-week"},
      {"61 * * * *", "minute field \"61\": 61 is not within 0-59"},
      {"* 24 * * *", "hour field \"24\": 24 is not within 0-23"},
      {"* * 0 * *", "day-of-month field \"0\": 0 is not within 1-31"},
      {"* * * 13 *", "month field \"13\": 13 is not within 1-12"},
      {"* * * * 8", "day-of-week field \"8\": 8 is not within 0-7"},
      {"x * * * *", "minute field \"x\": \"x\" is not a number"},
      {"* * * foo *", "month field \"foo\": \"foo\" is not a number nor a name jan-dec"},
      {"* * * * monday", "day-of-week field \"monday\": \"monday\" is not a number nor a name sun-sat"},
      {"* 5-2 * * *", "hour field \"5-2\": range 5-2 runs backwards"},
      {"1,,2 * * * *", "minute field \"1,,2\": an empty list item"},
      {"1, * * * *", "minute field \"1,\": an empty list item"},
      {"*/0 * * * *", "minute field \"*/0\": step \"0\" is not a number from 1"},
      {"*/x * * * *", "minute field \"*/x\": step \"x\" is not a number from 1"},
      {"5/10 * * * *",
       "minute field \"5/10\": a step needs \"*\" or a range before it: \"*/n\" or \"a-b/n\""},
      {"-5 * * * *", "minute field \"-5\": \"\" is not a number"},
      {"99999999999 * * * *", "minute field \"99999999999\": \"99999999999\" is not a number"},
      {"0 0 30,31 2 *", "day-of-month field \"30,31\" never falls in month field \"2\""},
      {"0 0 31 apr,jun,sep,nov *", "day-of-month field \"31\" never falls in month field \"apr,jun,sep,nov\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto cron = parse_cron(c.text);
    ASSERT_FALSE(cron);
    EXPECT_EQ(cron.error().message, c.want);
  }
  // With a day of the week to fall back on, a day-of-month no month has is no mistake.
  EXPECT_TRUE(parse_cron("0 0 30 2 mon"));
}

TEST(Cron, NextMinute) {
  struct Case {
    std::string_view name, cron;
    Civil after, want;
  };
  const Case cases[] = {
      {"every minute", "* * * * *", {2027, 1, 2, 16, 0}, {2027, 1, 2, 16, 1}},
      {"step within the hour", "*/15 * * * *", {2027, 1, 2, 10, 7}, {2027, 1, 2, 10, 15}},
      {"strictly after", "*/15 * * * *", {2027, 1, 2, 10, 15}, {2027, 1, 2, 10, 30}},
      {"into the next hour", "*/15 * * * *", {2027, 1, 2, 10, 45}, {2027, 1, 2, 11, 0}},
      {"across a month end", "*/15 * * * *", {2027, 2, 28, 23, 45}, {2027, 3, 1, 0, 0}},
      {"across a year end", "59 23 31 12 *", {2027, 12, 31, 23, 59}, {2028, 12, 31, 23, 59}},
      {"first of the month", "0 0 1 * *", {2027, 1, 31, 12, 0}, {2027, 2, 1, 0, 0}},
      {"a month without the day", "0 0 31 * *", {2027, 4, 1, 0, 0}, {2027, 5, 31, 0, 0}},
      {"leap day", "0 0 29 2 *", {2027, 1, 1, 0, 0}, {2028, 2, 29, 0, 0}},
      {"no leap day in 2100", "0 0 29 2 *", {2096, 3, 1, 0, 0}, {2104, 2, 29, 0, 0}},
      {"not on 28 Feb of a leap year", "0 0 * 3 *", {2028, 2, 28, 0, 0}, {2028, 3, 1, 0, 0}},
      {"a weekday", "30 8 * * mon-fri", {2027, 1, 1, 9, 0}, {2027, 1, 4, 8, 30}},
      {"Sunday as 7", "0 0 * * 7", {2027, 1, 1, 0, 0}, {2027, 1, 3, 0, 0}},
      // Both day fields given: the 13th or a Friday, whichever comes first.
      {"either day field", "0 12 13 * 5", {2027, 1, 2, 0, 0}, {2027, 1, 8, 12, 0}},
      {"either day field, the date", "0 12 13 * 5", {2027, 1, 8, 12, 0}, {2027, 1, 13, 12, 0}},
      // A day field beginning with "*" restricts with the other: odd days that are Mondays.
      {"both, one starred", "0 0 */2 * 1", {2027, 1, 1, 0, 0}, {2027, 1, 11, 0, 0}},
      {"hours and minutes", "5 9-17/4 * * *", {2027, 1, 2, 17, 5}, {2027, 1, 3, 9, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cron = parse_cron(c.cron);
    ASSERT_TRUE(cron) << cron.error().message;
    // The result is an optional compared with a plain Civil, so an empty one fails the check
    // instead of being dereferenced.
    EXPECT_EQ(next_cron_minute(*cron, c.after), c.want);
  }
  // Made by hand, a day that never comes: the search ends.
  const Cron never{.minutes = 1, .hours = 1, .days = 1u << 30, .months = 1u << 2, .weekdays = 0x7f,
                   .any_day = false, .any_weekday = true};
  // Bit 30 of the days and bit 2 of the months ask for 30 February. any_weekday has to be true
  // here: with both flags false, the full weekday mask would allow every day of February and the
  // search would succeed.
  EXPECT_EQ(next_cron_minute(never, {2027, 1, 1, 0, 0}), std::nullopt);
}

// Covers both directions of the conversion, with a leap day in a century year and a time before
// 1970.
TEST(Cron, UtcZoneRoundTrips) {
  const Zone utc = utc_zone();
  struct Case {
    std::int64_t unix_s;
    Civil civil;
  };
  constexpr Case cases[] = {
      {0, {1970, 1, 1, 0, 0}},
      {1798905600, {2027, 1, 2, 16, 0}},
      {1801439940, {2027, 1, 31, 23, 59}},
      {951782400, {2000, 2, 29, 0, 0}},
      {-60, {1969, 12, 31, 23, 59}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix_s);
    EXPECT_EQ(utc.to_civil(c.unix_s), c.civil);
    // The last second of a minute still belongs to it. For -60 this asks about second -1, which
    // must give 23:59 of 1969: division that rounds towards zero would put it in 1970.
    EXPECT_EQ(utc.to_civil(c.unix_s + 59), c.civil);
    EXPECT_EQ(utc.to_unix(c.civil), c.unix_s);
  }
}

// Ticks of an interval lie on a grid counted from the anchor, while those of a cron expression lie
// on calendar minutes. The window limits which ticks count and does not move them.
TEST(Schedule, NextTick) {
  constexpr std::int64_t t0 = 1798905600'000;  // 2027-01-02 16:00:00 UTC
  const Ticks every_second{.interval_ms = 1000};
  const Ticks quarter_hours{.cron = *parse_cron("*/15 * * * *")};
  struct Case {
    std::string_view name;
    Ticks ticks;
    // Where the grid begins, and the earliest time the answer may have; the two differ once a
    // schedule has been running.
    std::int64_t anchor, from;
    std::optional<std::int64_t> want;
  };
  // From t0 + 3001 the three whole intervals passed are not enough, so the fourth tick, t0 + 4000,
  // is next. A start_ms of t0 + 2500 yields t0 + 3000, since the grid still counts from t0. With
  // an interval of INT64_MAX the second tick cannot be represented, which must give none and not a
  // wrapped value. For cron, one ms past 16:00 already misses that minute: "0 * * * *" then gives
  // 17:00, t0 + 3,600,000.
  const Case cases[] = {
      {"the first tick is the start", every_second, t0, t0, t0},
      {"on a tick", every_second, t0, t0 + 3000, t0 + 3000},
      {"between ticks", every_second, t0, t0 + 3001, t0 + 4000},
      {"from before the start", every_second, t0, t0 - 500, t0},
      {"counted from the start, after start_time",
       {.interval_ms = 1000, .start_ms = t0 + 2500}, t0, t0, t0 + 3000},
      {"the last within end_time", {.interval_ms = 1000, .end_ms = t0 + 2000}, t0, t0 + 1500, t0 + 2000},
      {"none after end_time", {.interval_ms = 1000, .end_ms = t0 + 2000}, t0, t0 + 2001, std::nullopt},
      {"none past what int64 holds", {.interval_ms = INT64_MAX}, t0, t0 + 1, std::nullopt},
      {"cron on its minute", quarter_hours, t0, t0, t0},
      {"cron just after it", quarter_hours, t0, t0 + 1, t0 + 900'000},
      {"cron from within a second", quarter_hours, t0, t0 + 899'999, t0 + 900'000},
      {"cron from start_time", {.cron = *parse_cron("0 * * * *"), .start_ms = t0 + 1}, 0, t0,
       t0 + 3'600'000},
      {"cron none after end_time", {.cron = *parse_cron("0 * * * *"), .end_ms = t0 + 1}, 0, t0 + 1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_tick(c.ticks, c.anchor, c.from, utc_zone()), c.want);
  }
}

// Separates policies that are turned down from those that are accepted but followed in part, where
// the difference is reported.
TEST(Schedule, RefusedOrShownAsNotCarriedOut) {
  struct Case {
    std::string_view name;
    SchedulePolicy policy;
    std::optional<std::string> refusal;
    // Compared in order: the phrase for start_time comes before the one for end_time.
    std::vector<std::string> not_carried_out;
  };
  // Designated initializers must follow the order of declaration, which is why end_time stands
  // before start_time. The newline in the bad cron expression has to come out escaped, so the
  // message stays on one line. The end_time of 1,798,905,600,000 is a time in ms where seconds are
  // expected; it lies past the year 9999, so that bound is dropped and reported.
  const Case cases[] = {
      {"interval", {.interval_ms = 200}, std::nullopt, {}},
      {"cron in a window", {.cron = "0 3 * * *", .end_time = 2, .start_time = 1}, std::nullopt, {}},
      {"both", {.cron = "* * * * *", .interval_ms = 1000},
       "schedule_policy has both cron and interval_ms; give one of them", {}},
      {"a cron that does not parse", {.cron = "* * * *\n"},
       "schedule_policy.cron \"* * * *\\n\": 4 field(s) where five are needed: minute hour "
       "day-of-month month day-of-week",
       {}},
      {"too short an interval", {.interval_ms = 5}, std::nullopt,
       {"schedule_policy interval_ms 5 (every 100 ms, the shortest)"}},
      {"times that cannot be Unix seconds",
       {.end_time = 1'798'905'600'000, .interval_ms = 1000, .start_time = -1}, std::nullopt,
       {"schedule_policy start_time -1 (not a Unix time in seconds from 1970 to 9999; no bound)",
        "schedule_policy end_time 1798905600000 (not a Unix time in seconds from 1970 to 9999; no "
        "bound)"}},
      {"a window without ticks", {.start_time = 1}, std::nullopt,
       {"schedule_policy start_time/end_time without cron or interval_ms (started once, at once)"}},
      {"one instance", {.interval_ms = 1000, .nr_of_instances = 1}, std::nullopt, {}},
      {"more instances", {.interval_ms = 1000, .nr_of_instances = 3}, std::nullopt,
       {"schedule_policy nr_of_instances 3 (one run at a time)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schedule_refusal(c.policy), c.refusal);
    EXPECT_EQ(schedule_not_carried_out(c.policy), c.not_carried_out);
    // A refused policy must yield no ticks, and neither must a window on its own, as it says
    // nothing about when to start.
    EXPECT_EQ(ticks_of(c.policy).has_value(),
              !c.refusal && (c.policy.cron || c.policy.interval_ms));
  }
  // A scheduled action's retry policy, but for its stability period, is not what restarts it.
  const jorv_proc_sdk::RetryPolicy retries{.delay_ms = 10, .stability_period_ms = 100,
                                           .start_timeout_ms = 1000};
  // Names just the members that were set and have no effect; stability_period_ms is set too and
  // must not appear.
  EXPECT_EQ(scheduled_retry_not_carried_out(
                {.name = "a", .retry_policy = retries, .schedule_policy = SchedulePolicy{.interval_ms = 1000}}),
            std::vector<std::string>{"retry_policy delay_ms, start_timeout_ms (a scheduled action is "
                                     "started again by its next tick, not retried, and no start "
                                     "time-out bounds a run)"});
  // Without a schedule the same retry policy applies in full, so there is nothing to report.
  EXPECT_EQ(scheduled_retry_not_carried_out({.name = "a", .retry_policy = retries}),
            std::vector<std::string>{});
  EXPECT_EQ(scheduled_retry_not_carried_out(
                {.name = "a",
                 .retry_policy = jorv_proc_sdk::RetryPolicy{.stability_period_ms = 100},
                 .schedule_policy = SchedulePolicy{.interval_ms = 1000}}),
            std::vector<std::string>{});
  // Shows both adjustments at once: 5 ms is raised to the shortest interval, and the window goes
  // from seconds to ms, 7 to 7000.
  const auto ticks = ticks_of(SchedulePolicy{.end_time = 9, .interval_ms = 5, .start_time = 7});
  ASSERT_TRUE(ticks);
  EXPECT_EQ(ticks->interval_ms, min_tick_interval_ms);
  EXPECT_EQ(ticks->start_ms, 7000);
  EXPECT_EQ(ticks->end_ms, 9000);
}

}  // namespace
}  // namespace jorv_proc_dev
