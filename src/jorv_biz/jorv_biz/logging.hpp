// Log events through spdlog to standard output, one logger per target, each with its level
// taken from the directives of LOG_FILTER.
//
// Directives are separated by commas: `level`, `target` or `target=level`, level names
// trace, debug, info, warn, error and off in any case. A target matches itself and every
// target below it ("jorv_biz" matches "jorv_biz::rpc"); the most specific matching directive
// decides, and an event no directive matches is not written.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

namespace jorv_biz {

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level = spdlog::level::trace;

  friend bool operator==(const Directive&, const Directive&) = default;
};

// The directives in their order of writing: the later of two equally specific ones wins.
struct Filter {
  std::vector<Directive> directives;

  // Parses comma-separated directives strictly; empty pieces are skipped, any invalid
  // piece fails the whole text.
  static std::optional<Filter> parse(std::string_view text);

  // The filter used when LOG_FILTER is missing or invalid: "info".
  static Filter fallback();

  // The level of `target`'s logger: that of the most specific matching directive, or `off`
  // when none matches.
  spdlog::level::level_enum threshold(std::string_view target) const;
};

// The filter for a raw LOG_FILTER value: unset, not UTF-8 or invalid gives the fallback;
// the empty string gives a filter that writes nothing.
Filter filter_from_env(const std::optional<std::string>& log_filter);

// Colour for a raw NO_COLOR value: off only for a non-empty UTF-8 value.
bool log_colour(const std::optional<std::string>& no_color);

// Formats "{time}  INFO {target}: {message}\n", time in UTC with microseconds; with colour
// the time and target are dim and the level carries its colour.
std::unique_ptr<spdlog::formatter> line_formatter(bool colour);

// Installs the process-wide subscriber writing to standard output, one flushed write per
// line; replaces any earlier one and drops every logger made before. Its "jorv_biz" logger
// becomes spdlog's default logger, so spdlog::info() and the like log with that target.
void install_subscriber(Filter filter, bool colour);

// The logger of `target` under the installed subscriber; before installation, a logger
// that writes nothing.
std::shared_ptr<spdlog::logger> target_logger(std::string_view target);

}  // namespace jorv_biz
