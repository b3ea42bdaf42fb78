#include "jorv_biz/logging.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "openrpc/utf8.hpp"

namespace jorv_biz {
namespace {

constexpr std::string_view default_target = "jorv_biz";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (const char c : text) lower += ascii_lower(c);
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

// Targets are identifiers joined with "::", e.g. "jorv_biz::rpc".
bool is_valid_target(std::string_view target) {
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
    if (auto level = parse_level(piece)) return Directive{"", *level};
    if (is_valid_target(piece)) return Directive{std::string(piece), Level::trace};
    return std::nullopt;
  }
  const std::string_view target = piece.substr(0, eq);
  const auto level = parse_level(piece.substr(eq + 1));
  if (!level || !is_valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

bool target_matches(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: break;
  }
  return "OFF";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "35";
    case Level::debug: return "34";
    case Level::info: return "32";
    case Level::warn: return "33";
    case Level::error: return "31";
    case Level::off: break;
  }
  return "0";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::error;
    default: return Level::off;
  }
}

class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string line =
        format_line(msg.time, from_spdlog(msg.level),
                    std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                    std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    dest.append(line.data(), line.data() + line.size());
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colour_);
  }

 private:
  bool colour_;
};

// Writes each line with write(2) straight away, so a reader of a pipe sees every event as it
// happens, whatever stdio buffering the stream has.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StdoutSink(bool colour)
      : spdlog::sinks::base_sink<std::mutex>(std::make_unique<LineFormatter>(colour)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      const ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a closed or full stream loses the event; logging never fails the caller
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}
};

struct Subscriber {
  Filter filter;
  std::shared_ptr<StdoutSink> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

std::mutex subscriber_mutex;
std::unique_ptr<Subscriber> subscriber;

// Caller holds subscriber_mutex.
std::shared_ptr<spdlog::logger> logger_for(Subscriber& s, std::string_view target) {
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  logger->set_level(to_spdlog(s.filter.threshold(target)));
  s.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      auto directive = parse_directive(piece);
      if (!directive) return std::nullopt;
      filter.directives_.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::fallback() {
  Filter filter;
  filter.directives_.push_back(Directive{"", Level::info});
  return filter;
}

Level Filter::threshold(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // Later directives win among equally specific ones.
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  return best ? best->level : Level::off;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Level t = threshold(target);
  return level != Level::off && t != Level::off && level >= t;
}

Filter filter_from_env(const std::optional<std::string>& log_filter) {
  if (!log_filter || !openrpc::is_valid_utf8(*log_filter)) return Filter::fallback();
  auto parsed = Filter::parse(*log_filter);
  return parsed ? std::move(*parsed) : Filter::fallback();
}

bool log_colour(const std::optional<std::string>& no_color) {
  return !no_color || no_color->empty() || !openrpc::is_valid_utf8(*no_color);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool colour) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<microseconds>(time.time_since_epoch());
  auto secs = duration_cast<seconds>(since_epoch);
  auto micros = since_epoch - secs;
  if (micros.count() < 0) {
    secs -= seconds(1);
    micros += seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  const std::string stamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros.count());
  if (!colour) {
    return fmt::format("{} {:>5} {}: {}\n", stamp, level_name(level), target, message);
  }
  return fmt::format("\x1b[2m{}\x1b[0m \x1b[{}m{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", stamp,
                     level_colour(level), level_name(level), target, message);
}

void install_subscriber(Filter filter, bool colour) {
  std::lock_guard lock(subscriber_mutex);
  subscriber = std::make_unique<Subscriber>(
      Subscriber{std::move(filter), std::make_shared<StdoutSink>(colour), {}});
  spdlog::set_default_logger(logger_for(*subscriber, default_target));
}

void log_event(Level level, std::string_view target, std::string_view message) {
  if (level == Level::off) return;
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(subscriber_mutex);
    if (!subscriber) return;
    logger = logger_for(*subscriber, target);
  }
  // The message is text, never a format string.
  logger->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace jorv_biz
