// Log files that rotate at a size, for the actions' output and the supervisor's own log:
// `<name>.log` is written, `<name>.log.1` … `<name>.log.N` are the older ones, newest first;
// and the spdlog sink that writes the supervisor's own log into one.
//   auto log = RotatingLog::open(dir + "/web.log", {});
//   if (auto news = log->append(bytes)) spdlog::warn("{}", news->text);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "jorv_proc_dev/setup_error.hpp"
#include "posix/fd.hpp"

namespace jorv_proc_dev {

inline constexpr std::uint64_t default_log_max_bytes = 10 * 1024 * 1024;
inline constexpr unsigned default_log_backups = 5;

struct LogLimits {
  // No file grows past this; a line is cut only when it is longer on its own.
  std::uint64_t max_bytes = default_log_max_bytes;
  // How many older files are kept (at least 1: rotating never loses what was just written).
  unsigned backups = default_log_backups;
  friend bool operator==(const LogLimits&, const LogLimits&) = default;
};

// A change in whether a file (a log, the saved registrations) can be written, for the caller
// to report: once when writing starts to fail (`failing`), once when it works again.
struct LogNews {
  bool failing = false;
  std::string text;
};

class RotatingLog {
 public:
  // Opens `path` as open_log_file does (no link, no second name, regular files only).
  static Setup<RotatingLog> open(std::string path, LogLimits limits);

  // Appends `bytes`, rotating whenever they would take the file past the limit. What cannot
  // be written is dropped and counted; a line that a failure cut is ended with a line feed
  // before anything else is written. News when this append changed whether writing works.
  std::optional<LogNews> append(std::string_view bytes);

  // Opens the path afresh, as open() does, when it no longer names the file being written
  // (removed, or replaced by something else); a refusal leaves the old file in use.
  Setup<void> reopen_if_replaced();
  // Whether what is appended next begins a line: the last byte written ends one, or ends a
  // line that a failure cut, which append() ends first.
  bool at_line_start() const { return !mid_line_ || cut_; }

  const std::string& path() const { return path_; }

 private:
  RotatingLog(std::string path, LogLimits limits, posix::Fd fd, std::uint64_t size)
      : path_(std::move(path)), limits_(limits), fd_(std::move(fd)), size_(size) {}
  // Writes `bytes` to the current file, leaving in it what was not written; the errno of a
  // failure, 0 when all went.
  int write_all(std::string_view& bytes);
  // Ends the line that a failed write left unfinished, in the file that holds it; the errno
  // of a failure, 0 when done or when no line was cut.
  int end_cut_line();
  // Moves the files one step down and opens a fresh one; a message when that fails (the
  // current file then stays in use, so nothing is lost).
  std::optional<std::string> rotate();

  std::string path_;
  LogLimits limits_;
  posix::Fd fd_;
  std::uint64_t size_ = 0;
  // The failure that began the current episode; empty while writing works.
  std::string failure_;
  std::uint64_t lost_ = 0;  // bytes dropped in this episode
  bool mid_line_ = false;   // the last byte written was not a line end
  bool cut_ = false;        // and what followed it was dropped
};

// The supervisor's own log in a RotatingLog: a failure to write it, and the recovery, are
// said on standard error, and the recovery also in the log itself.
class RotatingLogSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit RotatingLogSink(RotatingLog log) : log_(std::move(log)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  RotatingLog log_;
};

}  // namespace jorv_proc_dev
