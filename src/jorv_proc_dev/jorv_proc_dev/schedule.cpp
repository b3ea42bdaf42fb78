/*
 * Turns the schedule policy of an action into the times at which it is started. parse_cron reads
 * five text fields into sets of bits, next_cron_minute walks a calendar time forward until it fits
 * them, and next_tick converts to and from Unix time through the Zone it is given, so the walk
 * itself knows no time zone. ticks_of leads from a policy to Ticks and gives nothing for one that
 * schedule_refusal rejects; the reason has to be asked there. The two functions for what is not
 * carried out put into words where an accepted policy is changed or ignored. Policy windows are in
 * seconds, Ticks in ms.
 */
#include "jorv_proc_dev/schedule.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include <boost/throw_exception.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "text/quote.hpp"

namespace jorv_proc_dev {
namespace {

// The latest Unix time in seconds taken for start_time and end_time: 9999-12-31 23:59:59 UTC.
// Anything later is a mistake, most likely a time in ms.
constexpr std::int64_t latest_unix_s = 253'402'300'799;

// Both ends, lo and hi, are allowed values.
struct Field {
  std::string_view name;
  int lo, hi;
  // Three-letter names of lo, lo + 1, ...; empty when it has none.
  std::array<std::string_view, 12> names{};
};

// The order is that of the fields in the text, and parse_cron picks days, months and weekdays by
// their index here. Day-of-week goes to 7 but has seven names, so 7 can be given only as a number.
constexpr Field fields[] = {
    {"minute", 0, 59},
    {"hour", 0, 23},
    {"day-of-month", 1, 31},
    {"month", 1, 12, {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"}},
    {"day-of-week", 0, 7, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}},
};

std::optional<int> number(std::string_view s) {
  int value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be the number: "5x" and "" give nothing, and neither does a number too
  // large for int.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only the first text is lowered, so the second must be in lower case already, as the
           // names in `fields` are.
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

// Parses one field into the bits of the values it allows, or says what is wrong with it.
class FieldReader {
 public:
  FieldReader(const Field& field, std::string_view text) : field_(field), text_(text) {}

  // Joins the items of the comma list: "1,5-7" sets bits 1, 5, 6 and 7, which is 0xE2. After a
  // trailing comma an empty item is left over, and read_item refuses it.
  boost::system::result<std::uint64_t, CronError> read() {
    std::uint64_t bits = 0;
    std::string_view rest = text_;
    while (true) {
      const auto comma = rest.find(',');
      auto item = read_item(rest.substr(0, comma));
      if (!item) return item.error();
      bits |= *item;
      if (comma == std::string_view::npos) return bits;
      rest.remove_prefix(comma + 1);
    }
  }

 private:
  boost::system::result<std::uint64_t, CronError> read_item(std::string_view item) {
    if (item.empty()) return error("an empty list item");
    std::optional<int> step;
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
      const std::string_view step_text = item.substr(slash + 1);
      step = number(step_text);
      if (!step || *step < 1) return error(fmt::format("step {} is not a number from 1", text::quote_for_message(step_text)));
      item = item.substr(0, slash);
      // "5/10" is refused rather than given a meaning; "5-59/10" says it in full.
      if (item != "*" && item.find('-') == std::string_view::npos) {
        return error("a step needs \"*\" or a range before it: \"*/n\" or \"a-b/n\"");
      }
    }
    int lo = field_.lo, hi = field_.hi;
    if (item != "*") {
      // A single value is a range of one. No name holds a dash, so "mon-fri" splits cleanly into 1
      // and 5.
      const auto dash = item.find('-');
      auto first = value(item.substr(0, dash));
      if (!first) return first.error();
      lo = hi = *first;
      if (dash != std::string_view::npos) {
        auto last = value(item.substr(dash + 1));
        if (!last) return last.error();
        hi = *last;
        // Ranges do not wrap round: "fri-sun" is 5-0 and refused, while "5-7" is taken, since 7 is
        // Sunday too.
        if (hi < lo) return error(fmt::format("range {}-{} runs backwards", lo, hi));
      }
    }
    std::uint64_t bits = 0;
    // "10-30/8" sets 10, 18 and 26. The counter is 64 bits wide because a step may be as large as
    // an int holds, and adding it to an int could overflow. Values reach at most 59, so the shift
    // stays within the 64 bits.
    for (std::int64_t v = lo; v <= hi; v += step.value_or(1)) bits |= std::uint64_t{1} << v;
    return bits;
  }

  boost::system::result<int, CronError> value(std::string_view s) {
    if (auto n = number(s)) {
      if (*n < field_.lo || *n > field_.hi) {
        return error(fmt::format("{} is not within {}-{}", *n, field_.lo, field_.hi));
      }
      return *n;
    }
    for (std::size_t i = 0; i < field_.names.size() && !field_.names[i].empty(); ++i) {
      // The place in the list counts from lo: "mar" is at 2 and gives 1 + 2 = 3, "sun" is at 0 and
      // gives 0.
      if (same_letters(s, field_.names[i])) return field_.lo + static_cast<int>(i);
    }
    if (field_.names[0].empty()) return error(fmt::format("{} is not a number", text::quote_for_message(s)));
    return error(fmt::format("{} is not a number nor a name {}-{}", text::quote_for_message(s),
                             field_.names[0], field_.name == "month" ? "dec" : "sat"));
  }

  CronError error(std::string_view what) const {
    return {fmt::format("{} field {}: {}", field_.name, text::quote_for_message(text_), what)};
  }

  // A reference and a view: the field and the text must outlive the reader.
  const Field& field_;
  std::string_view text_;
};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in(int year, int month) {
  constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down also for years before 0, where plain division would round towards zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days before the month, counted from March as 0: (153 * 1 + 2) / 5 = 31 for April. For
  // 2000-03-01 this and the year of the era are 0, and the result is 5 * 146097 - 719468 = 11017.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int weekday(const Civil& t) {
  const std::int64_t days = days_from_civil(t.year, t.month, t.day);
  // Sunday is 0. The second step keeps days before 1970 in range, where % gives a negative rest:
  // day -5 gives -1, then 6, a Saturday.
  return static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
}

bool day_allowed(const Cron& cron, const Civil& t) {
  const bool day = cron.days >> t.day & 1;
  const bool week = cron.weekdays >> weekday(t) & 1;
  return cron.any_day || cron.any_weekday ? day && week : day || week;
}

void next_month(Civil& t) {
  // December gives month 12 % 12 + 1 = 1 of the next year. Members not named take the defaults of
  // Civil, and the search needs them to be the start of the month, or it would pass over times.
  t = {.year = t.year + (t.month == 12), .month = t.month % 12 + 1};
}

void next_day(Civil& t) {
  if (t.day == days_in(t.year, t.month)) return next_month(t);
  t = {.year = t.year, .month = t.month, .day = t.day + 1};
}

void next_hour(Civil& t) {
  if (t.hour == 23) return next_day(t);
  ++t.hour;
  // Moving to a larger unit puts the smaller ones back to their start, so the search misses no
  // minute in between.
  t.minute = 0;
}

void next_minute(Civil& t) {
  if (t.minute == 59) return next_hour(t);
  ++t.minute;
}

Civil utc_civil(std::int64_t unix_s) {
  // Rounds down for times before 1970: -1 s becomes minute -1, then day -1 with 1439 minutes,
  // which is 23:59 on the last day of 1969.
  const std::int64_t minutes = (unix_s >= 0 ? unix_s : unix_s - 59) / 60;
  const std::int64_t days = (minutes >= 0 ? minutes : minutes - 1439) / 1440;
  const int of_day = static_cast<int>(minutes - days * 1440);
  // The inverse of days_from_civil.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  // Month 0 is March here, so 10 and 11 are January and February, and the year gets back the 1
  // that counting from March took from them.
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {.year = static_cast<int>(yoe + era * 400 + (month <= 2)),
          .month = month,
          .day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1),
          .hour = of_day / 60,
          .minute = of_day % 60};
}

std::int64_t utc_unix(const Civil& t) {
  return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60;
}

Civil local_civil(std::int64_t unix_s) {
  const time_t at = static_cast<time_t>(unix_s);
  struct tm tm {};
  // Falls back to UTC for a time the C library cannot break down, so the caller gets a usable
  // value in either case.
  if (::localtime_r(&at, &tm) == nullptr) return utc_civil(unix_s);
  return {.year = tm.tm_year + 1900, .month = tm.tm_mon + 1, .day = tm.tm_mday,
          .hour = tm.tm_hour, .minute = tm.tm_min};
}

std::int64_t local_unix(const Civil& t) {
  struct tm tm {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_isdst = -1;  // as the zone has it on that day
  const time_t at = ::mktime(&tm);
  // -1 is how mktime reports failure; the time is then read as UTC, matching the fallback in
  // local_civil.
  return at == static_cast<time_t>(-1) ? utc_unix(t) : static_cast<std::int64_t>(at);
}

// start_time or end_time in ms, when it can be a Unix time in seconds.
std::optional<std::int64_t> window_ms(const std::optional<std::int64_t>& unix_s) {
  // The bound is checked before the multiplication, which therefore cannot overflow. 0 is a valid
  // time, not a sign of absence.
  if (!unix_s || *unix_s < 0 || *unix_s > latest_unix_s) return std::nullopt;
  return *unix_s * 1000;
}

std::int64_t ceil_div(std::int64_t a, std::int64_t b) {
  // Needs b above 0. Division rounds towards zero, which is already up for negative a: 1001 / 1000
  // gives 2, -1500 / 1000 gives -1.
  return a / b + (a % b > 0);
}

}  // namespace

// Called by boost::system::result when value() is asked of a result that holds a CronError.
void throw_exception_from_error(const CronError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message), loc);
}

boost::system::result<Cron, CronError> parse_cron(std::string_view text) {
  std::vector<std::string_view> parts;
  constexpr std::string_view blanks = " \t";
  for (auto at = text.find_first_not_of(blanks); at != std::string_view::npos;
       at = text.find_first_not_of(blanks, at)) {
    // The last field ends with the text, where find_first_of returns npos. The parts are views
    // into `text`, not copies.
    const auto end = std::min(text.find_first_of(blanks, at), text.size());
    parts.push_back(text.substr(at, end - at));
    at = end;
    if (parts.size() > std::size(fields)) break;  // one too many is enough to say so
  }
  if (parts.size() != std::size(fields)) {
    return CronError{fmt::format("{} field(s) where five are needed: minute hour day-of-month "
                                 "month day-of-week",
                                 parts.size() > std::size(fields) ? "more than five"
                                                                  : std::to_string(parts.size()))};
  }
  std::uint64_t bits[std::size(fields)];
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    auto read = FieldReader(fields[i], parts[i]).read();
    if (!read) return read.error();
    bits[i] = *read;
  }
  // The largest values, 23, 31 and 12, fit the narrower types. "5-7" as day of the week sets 0xE0;
  // bit 7 is copied to bit 0 and then masked off, which leaves 0x61: Sunday, Friday and Saturday.
  Cron cron{.minutes = bits[0],
            .hours = static_cast<std::uint32_t>(bits[1]),
            .days = static_cast<std::uint32_t>(bits[2]),
            .months = static_cast<std::uint16_t>(bits[3]),
            // Day 7 is Sunday, as 0 is.
            .weekdays = static_cast<std::uint8_t>((bits[4] | bits[4] >> 7) & 0x7f),
            .any_day = parts[2].starts_with('*'),
            .any_weekday = parts[4].starts_with('*')};
  // Without a day of the week to fall back on, some month given must have a day given.
  if (cron.any_day || cron.any_weekday) {
    bool possible = false;
    for (int month = 1; month <= 12; ++month) {
      // Bits 1 to the length of the month, measured in a leap year so that 29 February counts. "0
      // 0 29 2 *" is accepted, "0 0 30 2 *" refused.
      const std::uint32_t in_month = ((std::uint32_t{1} << days_in(2000, month)) - 1) << 1;
      if ((cron.months >> month & 1) && (cron.days & in_month)) possible = true;
    }
    if (!possible) {
      return CronError{fmt::format("day-of-month field {} never falls in month field {}",
                                   text::quote_for_message(parts[2]),
                                   text::quote_for_message(parts[3]))};
    }
  }
  return cron;
}

// Finds the first fitting minute strictly after `after`, testing the largest unit first so that
// whole months and days are skipped at once. For "30 9 1 * *" after 15 January 10:00 it steps by
// days to 1 February 00:00, by hours to 09:00 and by minutes to 09:30.
std::optional<Civil> next_cron_minute(const Cron& cron, Civil after) {
  Civil t = after;
  next_minute(t);
  const int last_year = after.year + 28;  // every weekday and leap day has come round by then
  while (t.year <= last_year) {
    if (!(cron.months >> t.month & 1)) {
      next_month(t);
    } else if (!day_allowed(cron, t)) {
      next_day(t);
    } else if (!(cron.hours >> t.hour & 1)) {
      next_hour(t);
    } else if (!(cron.minutes >> t.minute & 1)) {
      next_minute(t);
    } else {
      return t;
    }
  }
  return std::nullopt;
}

Zone utc_zone() { return {utc_civil, utc_unix}; }

Zone local_zone() { return {local_civil, local_unix}; }

std::optional<std::string> schedule_refusal(const jorv_proc_sdk::SchedulePolicy& policy) {
  // An interval too short, even 0 or negative, is not refused here; ticks_of raises it to the
  // shortest one.
  if (policy.cron && policy.interval_ms) {
    return "schedule_policy has both cron and interval_ms; give one of them";
  }
  if (policy.cron) {
    if (auto cron = parse_cron(*policy.cron); !cron) {
      return fmt::format("schedule_policy.cron {}: {}", text::quote_for_message(*policy.cron),
                         cron.error().message);
    }
  }
  return std::nullopt;
}

std::vector<std::string> schedule_not_carried_out(const jorv_proc_sdk::SchedulePolicy& policy) {
  std::vector<std::string> out;
  if (policy.interval_ms && *policy.interval_ms < min_tick_interval_ms) {
    out.push_back(fmt::format("schedule_policy interval_ms {} (every {} ms, the shortest)",
                              *policy.interval_ms, min_tick_interval_ms));
  }
  for (const auto& [member, value] : {std::pair{"start_time", policy.start_time},
                                      std::pair{"end_time", policy.end_time}}) {
    // The same window_ms decides in ticks_of, so the text and the bound that is dropped agree.
    if (value && !window_ms(value)) {
      out.push_back(fmt::format("schedule_policy {} {} (not a Unix time in seconds from 1970 to "
                                "9999; no bound)",
                                member, *value));
    }
  }
  if (!policy.cron && !policy.interval_ms && (policy.start_time || policy.end_time)) {
    out.emplace_back(
        "schedule_policy start_time/end_time without cron or interval_ms (started once, at once)");
  }
  if (policy.nr_of_instances && *policy.nr_of_instances != 1) {
    out.push_back(fmt::format("schedule_policy nr_of_instances {} (one run at a time)",
                              *policy.nr_of_instances));
  }
  return out;
}

std::vector<std::string> scheduled_retry_not_carried_out(const jorv_proc_sdk::ActionSpec& spec) {
  // Without ticks, also when the policy is refused, there is no schedule to take the place of the
  // retries.
  if (!spec.retry_policy || !ticks_of(spec.schedule_policy)) return {};
  const auto& r = *spec.retry_policy;
  std::vector<std::string> unused;
  for (const auto& [member, given] :
       {std::pair{"backoff", r.backoff.has_value()}, {"delay_ms", r.delay_ms.has_value()},
        {"max_attempts", r.max_attempts.has_value()}, {"max_delay_ms", r.max_delay_ms.has_value()},
        {"start_timeout_ms", r.start_timeout_ms.has_value()}}) {
    // Names only what was given: with backoff and delay_ms set, the text begins "retry_policy
    // backoff, delay_ms".
    if (given) unused.emplace_back(member);
  }
  if (unused.empty()) return {};
  return {fmt::format("retry_policy {} (a scheduled action is started again by its next tick, "
                      "not retried, and no start time-out bounds a run)",
                      fmt::join(unused, ", "))};
}

std::optional<Ticks> ticks_of(const std::optional<jorv_proc_sdk::SchedulePolicy>& policy) {
  // The refusal has already parsed the cron text, so the result taken without a check below holds
  // a value.
  if (!policy || (!policy->cron && !policy->interval_ms) || schedule_refusal(*policy)) {
    return std::nullopt;
  }
  Ticks ticks{.start_ms = window_ms(policy->start_time), .end_ms = window_ms(policy->end_time)};
  if (policy->cron) {
    ticks.cron = *parse_cron(*policy->cron);
  } else {
    ticks.interval_ms = std::max(*policy->interval_ms, min_tick_interval_ms);
  }
  return ticks;
}

std::optional<std::int64_t> next_tick(const Ticks& ticks, std::int64_t anchor_ms,
                                      std::int64_t from_ms, const Zone& zone) {
  // The start only moves the earliest time allowed, not the rhythm: with anchor 1000, interval
  // 1000 and start 2500 the first tick is 3000.
  const std::int64_t from = std::max(from_ms, ticks.start_ms.value_or(from_ms));
  std::optional<std::int64_t> at;
  // next_cron_minute looks strictly after its argument, so the search begins a second early to let
  // `from` itself be a tick: 60000 ms starts from second 59, in minute 0, and can give minute 1,
  // while 60001 starts from second 60 and gives minute 2 at the earliest.
  if (ticks.cron) {
    // From the minute holding the last whole second before `from`.
    Civil minute = zone.to_civil(ceil_div(from, 1000) - 1);
    // A clock turned back can put the next minute before `from`; a few more reach past it.
    for (int tries = 0; tries < 4 && !at; ++tries) {
      const auto next = next_cron_minute(*ticks.cron, minute);
      if (!next) return std::nullopt;
      if (const std::int64_t ms = zone.to_unix(*next) * 1000; ms >= from) at = ms;
      minute = *next;
    }
  } else if (ticks.interval_ms > 0) {
    // The anchor is itself a tick, the first one. Only a positive interval gets here, as ceil_div
    // needs.
    if (from <= anchor_ms) {
      at = anchor_ms;
    } else {
      // Any interval may come from the wire: a tick past what int64 holds is none.
      const __int128 k = ceil_div(from - anchor_ms, ticks.interval_ms);
      // From 2500 with anchor 1000 and interval 1000, k is 2 and the tick 3000. The 128-bit
      // product cannot overflow, so the comparison below sees the true value.
      const __int128 ms = anchor_ms + k * ticks.interval_ms;
      if (ms <= INT64_MAX) at = static_cast<std::int64_t>(ms);
    }
  }
  // A tick exactly at the end still counts.
  if (!at || (ticks.end_ms && *at > *ticks.end_ms)) return std::nullopt;
  return at;
}

std::string describe_tick(std::int64_t unix_ms) {
  const time_t at = static_cast<time_t>(unix_ms / 1000);
  struct tm tm {};
  if (::localtime_r(&at, &tm) == nullptr) return fmt::format("{} ms after 1970", unix_ms);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Whole seconds are shown without a fraction; otherwise three digits, so 5 ms past is ".005".
  if (const auto ms = unix_ms % 1000; ms != 0) out += fmt::format(".{:03}", ms);
  return out;
}

}  // namespace jorv_proc_dev
