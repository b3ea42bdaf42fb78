// Log events to standard output, filtered by the directives of LOG_FILTER.
//
// Directives are separated by commas: `level`, `target` or `target=level`, level names
// trace, debug, info, warn, error and off in any case. A target matches itself and every
// target below it ("jorv_biz" matches "jorv_biz::rpc"); the most specific matching directive
// decides, and an event no directive matches is not written.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jorv_biz {

// Event levels, least severe first; `off` only appears in filters.
enum class Level { trace, debug, info, warn, error, off };

struct Directive {
  std::string target;  // empty: every target
  Level level = Level::trace;

  friend bool operator==(const Directive&, const Directive&) = default;
};

class Filter {
 public:
  // Parses comma-separated directives strictly; empty pieces are skipped, any invalid
  // piece fails the whole text.
  static std::optional<Filter> parse(std::string_view text);

  // The filter used when LOG_FILTER is missing or invalid: "info".
  static Filter fallback();

  // The least severe level written for `target`, or `off` when no directive matches.
  Level threshold(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// The filter for a raw LOG_FILTER value: unset, not UTF-8 or invalid gives the fallback;
// the empty string gives a filter that writes nothing.
Filter filter_from_env(const std::optional<std::string>& log_filter);

// Colour for a raw NO_COLOR value: off only for a non-empty UTF-8 value.
bool log_colour(const std::optional<std::string>& no_color);

// One line, "{time}  INFO {target}: {message}\n", time in UTC with microseconds; with
// colour the time and target are dim and the level carries its colour.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool colour);

// Installs the process-wide subscriber writing to standard output; replaces any earlier one.
// Its "jorv_biz" logger becomes spdlog's default logger.
void install_subscriber(Filter filter, bool colour);

// Writes one event when the installed filter lets it through; nothing before installation.
void log_event(Level level, std::string_view target, std::string_view message);

}  // namespace jorv_biz
