#include "jorv_proc_dev/rotating_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "jorv_proc_dev/safe_paths.hpp"
#include "posix/fd.hpp"
#include "posix/os_error.hpp"
#include "text/utf8.hpp"

namespace jorv_proc_dev {

namespace {

using posix::os_error_text;

// How much of `bytes` goes into a file with `room` bytes left (`empty` when it holds
// nothing yet): all when it fits, else up to the last line end that fits, else, in an
// empty file, as much as fits (a line longer than a whole file), else nothing.
std::size_t fitting(std::string_view bytes, std::uint64_t room, bool empty) {
  if (bytes.size() <= room) return bytes.size();
  const std::size_t line_end = bytes.substr(0, room).rfind('\n');
  if (line_end != std::string_view::npos) return line_end + 1;
  if (!empty) return 0;
  // A file that is full from the start (found so) takes the rest: progress before the limit.
  return room > 0 ? room : bytes.size();
}

}  // namespace

Setup<RotatingLog> RotatingLog::open(std::string path, LogLimits limits) {
  auto fd = open_log_file(path);
  if (!fd) return fd.error();
  struct stat st{};
  const std::uint64_t size = ::fstat(fd->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (limits.max_bytes == 0) limits.max_bytes = 1;
  if (limits.backups == 0) limits.backups = 1;
  return RotatingLog(std::move(path), limits, std::move(*fd), size);
}

std::optional<LogNews> RotatingLog::append(std::string_view bytes) {
  std::string failure;
  bool rotated = false;  // a file just begun takes something, whatever it holds
  if (const int err = bytes.empty() ? 0 : end_cut_line(); err != 0) {
    failure = fmt::format("cannot write to {}: {}", path_, os_error_text(err));
    lost_ += bytes.size();
    bytes = {};
  }
  while (!bytes.empty()) {
    const std::uint64_t room = size_ < limits_.max_bytes ? limits_.max_bytes - size_ : 0;
    std::size_t n = fitting(bytes, room, size_ == 0 || rotated);
    if (n == 0) {
      if (auto refused = rotate()) {
        // Over the limit rather than lose the output.
        if (failure.empty()) failure = *refused;
        n = bytes.size();
      } else {
        rotated = true;
        continue;
      }
    }
    rotated = false;
    std::string_view piece = bytes.substr(0, n);
    const int err = write_all(piece);
    if (err != 0) {
      if (failure.empty()) failure = fmt::format("cannot write to {}: {}", path_, os_error_text(err));
      lost_ += bytes.size() - (n - piece.size());
      cut_ = mid_line_;
      break;
    }
    bytes.remove_prefix(n);
  }
  if (!failure.empty()) {
    if (!failure_.empty()) return std::nullopt;  // said once, when the episode began
    failure_ = failure;
    return LogNews{.failing = true, .text = failure + "; output is dropped until writing works again"};
  }
  if (failure_.empty()) return std::nullopt;
  failure_.clear();
  return LogNews{.failing = false,
                 .text = fmt::format("{} works again; {} byte(s) of output were dropped",
                                     path_, std::exchange(lost_, 0))};
}

int RotatingLog::write_all(std::string_view& bytes) {
  const std::string_view whole = bytes;
  const int err = posix::write_all(fd_.get(), bytes);
  const std::size_t written = whole.size() - bytes.size();
  if (written > 0) {
    size_ += written;
    mid_line_ = whole[written - 1] != '\n';
  }
  return err;
}

int RotatingLog::end_cut_line() {
  if (!cut_) return 0;
  // One byte past the limit rather than glue the next line to the cut one.
  std::string_view line_end = "\n";
  if (const int err = write_all(line_end); err != 0) return err;
  cut_ = false;
  return 0;
}

std::optional<std::string> RotatingLog::rotate() {
  // The oldest is replaced by the next one; a missing step is no fault.
  for (unsigned k = limits_.backups; k > 1; --k) {
    const std::string from = fmt::format("{}.{}", path_, k - 1);
    const std::string to = fmt::format("{}.{}", path_, k);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return fmt::format("cannot rotate {}: renaming {}: {}", path_, from, os_error_text(errno));
    }
  }
  const std::string first = path_ + ".1";
  if (::rename(path_.c_str(), first.c_str()) != 0) {
    return fmt::format("cannot rotate {}: {}", path_, os_error_text(errno));
  }
  auto fresh = open_log_file(path_);
  if (!fresh) return "cannot rotate: " + fresh.error().message;
  struct stat st{};
  size_ = ::fstat(fresh->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_ = std::move(*fresh);
  mid_line_ = false;
  return std::nullopt;
}

Setup<void> RotatingLog::reopen_if_replaced() {
  struct stat named{}, open_file{};
  if (::lstat(path_.c_str(), &named) == 0 && ::fstat(fd_.get(), &open_file) == 0 &&
      named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino) {
    return {};
  }
  auto fresh = open(path_, limits_);
  if (!fresh) return fresh.error();
  *this = std::move(*fresh);
  return {};
}

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  auto news = log_.append({line.data(), line.size()});
  if (!news) return;
  const std::string text = text::escape_controls(news->text);
  std::fprintf(stderr, "jorv_proc_dev: %s\n", text.c_str());
  if (!news->failing) log_.append(fmt::format("jorv_proc_dev: {}\n", text));
}

}  // namespace jorv_proc_dev
