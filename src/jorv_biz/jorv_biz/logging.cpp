/*
 * Turns filter text into directives and hands out one spdlog logger per target, its level taken
 * from the filter. Installation stores the filter and a shared stdout sink under a mutex and
 * empties spdlog's registry; loggers are then made on first request and found there afterwards. A
 * logger obtained before an installation keeps its old level and sinks, so callers should ask for
 * theirs after it.
 */
#include "jorv_biz/logging.hpp"

#include <ctime>
#include <memory>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "text/utf8.hpp"

namespace jorv_biz {
namespace {

constexpr std::string_view default_target = "jorv_biz";

// ASCII only, so the result does not depend on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only these six names: spdlog's own parser also takes "warning", "err" and "critical", and
// maps every unknown name to off.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower;
  for (const char c : text) lower += ascii_lower(c);
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// Targets are identifiers joined with "::", e.g. "jorv_biz::rpc".
bool is_valid_target(std::string_view target) {
  // Each pass checks one segment. "a::" fails on the empty segment left after the separator, and
  // "a:b" on its single colon.
  while (true) {
    const auto sep = target.find("::");
    const std::string_view segment = target.substr(0, sep);
    if (segment.empty()) return false;
    for (const char c : segment) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
      if (!ok) return false;
    }
    if (sep == std::string_view::npos) return true;
    target.remove_prefix(sep + 2);
  }
}

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<Directive> parse_directive(std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    // A bare word is tried as a level first: "debug" applies to every target, "jorv_biz" sets that
    // target to trace. A target that is itself called "info" can only be named with "=", as in
    // "info=debug".
    if (auto level = parse_level(piece)) return Directive{"", *level};
    if (is_valid_target(piece)) return Directive{std::string(piece), spdlog::level::trace};
    return std::nullopt;
  }
  const std::string_view target = piece.substr(0, eq);
  // The split is at the first "=", so "a=b=info" fails on the level "b=info". Blanks around "="
  // are not trimmed and make the piece invalid, as does an empty target in "=info".
  const auto level = parse_level(piece.substr(eq + 1));
  if (!level || !is_valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

bool target_matches(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  // The prefix must end at a segment border: "jorv_biz" covers "jorv_biz::rpc" but not
  // "jorv_biz_extra".
  return rest.empty() || rest.starts_with("::");
}

// Five characters wide, as the level column of a line; critical shows as ERROR.
struct LevelStyle {
  std::string_view name;
  std::string_view colour;
};

LevelStyle level_style(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return {"TRACE", "\x1b[35m"};
    case spdlog::level::debug: return {"DEBUG", "\x1b[34m"};
    case spdlog::level::info: return {" INFO", "\x1b[32m"};
    case spdlog::level::warn: return {" WARN", "\x1b[33m"};
    case spdlog::level::err:
    case spdlog::level::critical: return {"ERROR", "\x1b[31m"};
    default: return {"  OFF", "\x1b[0m"};
  }
}

void append(spdlog::memory_buf_t& dest, std::string_view text) {
  dest.append(text.data(), text.data() + text.size());
}

// The level column, in its colour when colour is on.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  explicit LevelFlag(bool colour) : colour_(colour) {}

  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const LevelStyle style = level_style(msg.level);
    if (!colour_) return append(dest, style.name);
    append(dest, style.colour);
    append(dest, style.name);
    append(dest, "\x1b[0m");
  }

  // spdlog copies a pattern formatter by cloning its custom flags, so the copy has to carry the
  // same colour choice.
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>(colour_);
  }

 private:
  bool colour_;
};

struct Subscriber {
  Filter filter;
  spdlog::sink_ptr sink;  // none before installation
};

// Guards subscriber and also the lookup, creation and registration in logger_for, which must
// happen as one step.
std::mutex subscriber_mutex;
Subscriber subscriber;

// Caller holds subscriber_mutex, so no two callers make the same target's logger.
std::shared_ptr<spdlog::logger> logger_for(const Subscriber& s, std::string_view target) {
  std::string name(target);
  // The lookup comes first because register_logger throws when the name is already taken.
  if (auto logger = spdlog::get(name)) return logger;
  auto logger = std::make_shared<spdlog::logger>(std::move(name));
  logger->set_level(s.filter.threshold(target));
  // Without a sink the logger is left unregistered, so a silent one made early is not found again
  // by later requests.
  if (s.sink) {
    logger->sinks().push_back(s.sink);
    spdlog::register_logger(logger);
  }
  return logger;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    // Empty pieces are skipped: "info,,jorv_biz=debug," yields two directives, and text of only
    // commas yields a filter with none, which turns every target off.
    if (!piece.empty()) {
      auto directive = parse_directive(piece);
      // One bad piece rejects the whole text; no partial filter is returned.
      if (!directive) return std::nullopt;
      filter.directives.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::fallback() {
  Filter filter;
  filter.directives.push_back(Directive{"", spdlog::level::info});
  return filter;
}

// The longest matching directive wins. With "info,jorv_biz::rpc=debug", the target
// "jorv_biz::rpc::x" gets debug and "jorv_biz" gets info. A target that nothing matches is off.
spdlog::level::level_enum Filter::threshold(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    // Later directives win among equally specific ones.
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  return best ? best->level : spdlog::level::off;
}

Filter filter_from_env(const std::optional<std::string>& log_filter) {
  if (!log_filter || !text::is_valid_utf8(*log_filter)) return Filter::fallback();
  auto parsed = Filter::parse(*log_filter);
  return parsed ? std::move(*parsed) : Filter::fallback();
}

bool log_colour(const std::optional<std::string>& no_color) {
  // Colour goes off only for a non-empty value in valid UTF-8; anything else counts as unset.
  return !no_color || no_color->empty() || !text::is_valid_utf8(*no_color);
}

std::unique_ptr<spdlog::formatter> line_formatter(bool colour) {
  // %* is the level column (LevelFlag); the rest are spdlog's own flags.
  std::string pattern = colour ? "\x1b[2m%Y-%m-%dT%H:%M:%S.%fZ\x1b[0m %* \x1b[2m%n:\x1b[0m %v"
                               : "%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v";
  spdlog::pattern_formatter::custom_flags flags;
  flags['*'] = std::make_unique<LevelFlag>(colour);
  // The pattern prints a literal Z after the time, so UTC has to be asked for: spdlog's default is
  // local time.
  return std::make_unique<spdlog::pattern_formatter>(
      std::move(pattern), spdlog::pattern_time_type::utc, "\n", std::move(flags));
}

void install_subscriber(Filter filter, bool colour) {
  // stdout_sink writes each line with one fwrite and flushes it, so a reader of a pipe
  // sees every event as it happens and a killed process has lost none.
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(line_formatter(colour));
  std::lock_guard lock(subscriber_mutex);
  subscriber = Subscriber{std::move(filter), std::move(sink)};
  // Must come before logger_for, which would otherwise find a logger registered earlier under the
  // same name and return it with its old level and sink. logger_for is called directly because
  // target_logger would lock the mutex a second time.
  spdlog::drop_all();
  spdlog::set_default_logger(logger_for(subscriber, default_target));
}

std::shared_ptr<spdlog::logger> target_logger(std::string_view target) {
  std::lock_guard lock(subscriber_mutex);
  return logger_for(subscriber, target);
}

}  // namespace jorv_biz
