// When a scheduled action starts: at the minutes of a five-field cron expression or every so
// many ms, within a window of Unix times. Plain functions of their inputs: the clock and the
// time zone come in as values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "jorv_proc_sdk/records.hpp"

namespace jorv_proc_dev {

// The shortest wait between two ticks of an interval, whatever "interval_ms" says.
inline constexpr std::int64_t min_tick_interval_ms = 100;

// A cron expression, parsed: the values each field allows, one bit each.
struct Cron {
  std::uint64_t minutes = 0;  // bit 0-59
  std::uint32_t hours = 0;    // bit 0-23
  std::uint32_t days = 0;     // bit 1-31
  std::uint16_t months = 0;   // bit 1-12
  std::uint8_t weekdays = 0;  // bit 0-6, Sunday 0
  // The day field begins with "*". Unless one of the two does, a day that either allows runs.
  bool any_day = false, any_weekday = false;
  friend bool operator==(const Cron&, const Cron&) = default;
};

struct CronError {
  std::string message;
};

[[noreturn]] void throw_exception_from_error(const CronError& e, const boost::source_location& loc);

// The cron expression `text`: five fields, minute hour day-of-month month day-of-week, each a
// list "a,b" of "*", numbers, names (jan-dec, sun-sat), ranges "a-b" and steps "*/n", "a-b/n";
// day-of-week 0 and 7 are Sunday. Else the error names the field:
// `minute field "61": 61 is not within 0-59`. A day the months given never have is refused.
boost::system::result<Cron, CronError> parse_cron(std::string_view text);

// A minute of the calendar as a clock on the wall shows it; month 1-12, day 1-31.
struct Civil {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0;
  friend bool operator==(const Civil&, const Civil&) = default;
};

// The first minute after `after` that `cron` allows; none within 28 years (parse_cron
// refuses what never comes, so none only for a Cron made by hand).
std::optional<Civil> next_cron_minute(const Cron& cron, Civil after);

// How Unix seconds and wall-clock minutes map onto each other.
struct Zone {
  Civil (*to_civil)(std::int64_t unix_s);  // the minute holding that second
  std::int64_t (*to_unix)(const Civil&);   // its first second; one the clock skips, as mktime
};
// Arithmetic only, for tests.
Zone utc_zone();
// The local time zone, through the C library.
Zone local_zone();

// What a schedule_policy makes of an action's starts.
struct Ticks {
  std::optional<Cron> cron;      // the minutes it starts at; without it,
  std::int64_t interval_ms = 0;  // every so long from the start of the schedule
  // The window, Unix time in ms, each end included.
  std::optional<std::int64_t> start_ms, end_ms;
};

// Why a schedule_policy is refused, naming the member: both "cron" and "interval_ms", or a
// cron expression that does not parse; none when it is accepted.
std::optional<std::string> schedule_refusal(const jorv_proc_sdk::SchedulePolicy& policy);
// What of an accepted schedule_policy is not done as given, a phrase each.
std::vector<std::string> schedule_not_carried_out(const jorv_proc_sdk::SchedulePolicy& policy);
// What of a scheduled action's retry policy is not done: a run that ends waits for the next
// tick instead of a retry, and no start time-out bounds it; none for an action without ticks.
std::vector<std::string> scheduled_retry_not_carried_out(const jorv_proc_sdk::ActionSpec& spec);
// The ticks an accepted policy asks for; none without "cron" or "interval_ms".
std::optional<Ticks> ticks_of(const std::optional<jorv_proc_sdk::SchedulePolicy>& policy);

// The first tick at or after `from_ms` (Unix ms) of a schedule begun at `anchor_ms`, and
// within its window; none once the window has closed.
std::optional<std::int64_t> next_tick(const Ticks& ticks, std::int64_t anchor_ms,
                                      std::int64_t from_ms, const Zone& zone);

// A Unix time in ms as local time: "2027-01-02 16:05:00", with ".250" when not on a second.
std::string describe_tick(std::int64_t unix_ms);

}  // namespace jorv_proc_dev
