#include "jorv_proc_dev/logs_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "jorv_proc_dev/options.hpp"
#include "text/utf8.hpp"

namespace jorv_proc_dev {
namespace {

constexpr std::size_t chunk_bytes = 64 * 1024;
// A line longer than this is shown in pieces, so that memory stays bounded.
constexpr std::size_t max_line_bytes = 64 * 1024;
// Read from one log per poll, so that a busy one does not hold back the others for long.
constexpr std::uint64_t poll_budget = 1024 * 1024;

// A log of ours, for reading: never through a link, never a FIFO or device that could block
// us, never another user's file. Invalid when there is none.
posix::Fd open_for_reading(const std::string& path) {
  posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return posix::Fd();
  }
  return fd;
}

std::uint64_t size_of(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Where the last `lines` lines of the stream made of `files` (newest first, each with its
// size) begin: the index of the file and the offset in it.
std::pair<std::size_t, std::uint64_t> start_of_last_lines(const std::vector<posix::Fd>& files,
                                                          const std::vector<std::uint64_t>& sizes,
                                                          std::uint64_t lines) {
  if (lines == 0) return {0, sizes[0]};
  std::array<char, chunk_bytes> buf;
  std::uint64_t seen = 0;
  bool last_byte = true;  // a line feed that ends the stream begins no line
  for (std::size_t k = 0; k < files.size(); ++k) {
    for (std::uint64_t pos = sizes[k]; pos > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), pos));
      const ssize_t got = ::pread(files[k].get(), buf.data(), n, static_cast<off_t>(pos - n));
      if (got != static_cast<ssize_t>(n)) return {k, pos};
      pos -= n;
      for (std::size_t j = n; j-- > 0;) {
        const bool ends_stream = std::exchange(last_byte, false);
        if (buf[j] == '\n' && !ends_stream && ++seen == lines) return {k, pos + j + 1};
      }
    }
  }
  return {files.size() - 1, 0};
}

}  // namespace

std::variant<std::vector<LogSource>, std::string> log_sources(
    const std::vector<jorv_proc_sdk::ServiceDetail>& services, const std::vector<std::string>& asked) {
  std::vector<LogSource> known;
  for (const auto& service : services) {
    for (const auto& action : service.actions) {
      const bool seen = std::any_of(known.begin(), known.end(),
                                    [&](const LogSource& s) { return s.name == action.name; });
      if (!seen) known.push_back({action.name, action.log});
    }
  }
  if (asked.empty()) return known;
  std::vector<LogSource> chosen;
  for (const auto& name : asked) {
    const auto it = std::find_if(known.begin(), known.end(), [&](const LogSource& s) { return s.name == name; });
    if (it == known.end()) return fmt::format("jorv_proc_dev: unknown action \"{}\"\n", text::escape_controls(name));
    chosen.push_back(*it);
  }
  return chosen;
}

std::string show_log_line(std::string_view prefix, std::string_view line, bool colour) {
  std::string out(prefix);
  bool coloured = false;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t esc = line.find('\x1b', i);
    out += text::escape_controls(line.substr(i, esc == std::string_view::npos ? esc : esc - i));
    if (esc == std::string_view::npos) break;
    // Select Graphic Rendition, ESC [ digits and semicolons m: the colour codes.
    std::size_t j = esc + 1;
    if (j < line.size() && line[j] == '[') {
      ++j;
      while (j < line.size() && (std::isdigit(static_cast<unsigned char>(line[j])) || line[j] == ';')) ++j;
      if (j < line.size() && line[j] == 'm') {
        if (colour) out += line.substr(esc, j + 1 - esc);
        coloured = coloured || colour;
        i = j + 1;
        continue;
      }
    }
    out += text::escape_controls(line.substr(esc, 1));
    i = esc + 1;
  }
  // The next prefix is not to carry the line's colour.
  if (coloured) out += "\x1b[0m";
  return out + "\n";
}

LogsPrinter::LogsPrinter(const std::vector<LogSource>& sources, LogsLook look, std::FILE* out)
    : look_(look), out_(out) {
  std::size_t width = 0;
  for (const auto& s : sources) width = std::max(width, text::escape_controls(s.name).size());
  for (const auto& s : sources) {
    followed_.push_back({.source = s,
                         .prefix = fmt::format("{:<{}} | ", text::escape_controls(s.name), width)});
  }
}

void LogsPrinter::print_tails() {
  for (auto& f : followed_) {
    print_tail(f);
    if (!look_.follow && !f.pending.empty()) emit(f, std::exchange(f.pending, {}));
  }
  std::fflush(out_);
}

// Takes the file now at the path as the one to follow; false when there is none.
bool LogsPrinter::open_current(Followed& f) {
  f.fd = open_for_reading(f.source.path);
  struct stat st{};
  if (!f.fd.valid() || ::fstat(f.fd.get(), &st) != 0) return false;
  f.inode = st.st_ino;
  f.device = st.st_dev;
  return true;
}

void LogsPrinter::print_tail(Followed& f) {
  std::vector<posix::Fd> files;
  std::vector<std::uint64_t> sizes;
  for (unsigned k = 0; k <= max_log_backups; ++k) {
    auto fd = open_for_reading(k == 0 ? f.source.path : fmt::format("{}.{}", f.source.path, k));
    if (!fd.valid()) break;
    sizes.push_back(size_of(fd.get()));
    files.push_back(std::move(fd));
  }
  if (files.empty()) return;  // nothing written yet: poll() looks again
  const auto [first, offset] = start_of_last_lines(files, sizes, look_.lines);
  for (std::size_t k = first + 1; k-- > 1;) {
    ::lseek(files[k].get(), static_cast<off_t>(k == first ? offset : 0), SEEK_SET);
    drain(f, files[k].get(), sizes[k] - (k == first ? offset : 0));
  }
  ::lseek(files[0].get(), static_cast<off_t>(first == 0 ? offset : 0), SEEK_SET);
  drain(f, files[0].get(), std::numeric_limits<std::uint64_t>::max());
  struct stat st{};
  ::fstat(files[0].get(), &st);
  f.inode = st.st_ino;
  f.device = st.st_dev;
  f.fd = std::move(files[0]);
}

void LogsPrinter::poll() {
  for (auto& f : followed_) {
    // A log begun since is new from its start.
    if (!f.fd.valid()) {
      if (open_current(f)) drain(f, f.fd.get(), poll_budget);
      continue;
    }
    drain(f, f.fd.get(), poll_budget);
    struct stat st{};
    if (::lstat(f.source.path.c_str(), &st) == 0 && st.st_ino == f.inode && st.st_dev == f.device) continue;
    // Rotated (or removed): the rest of the old file, then the new one from its start.
    drain(f, f.fd.get(), std::numeric_limits<std::uint64_t>::max());
    if (open_current(f)) drain(f, f.fd.get(), poll_budget);
  }
  std::fflush(out_);
}

void LogsPrinter::finish() {
  for (auto& f : followed_) {
    if (!f.pending.empty()) emit(f, std::exchange(f.pending, {}));
  }
  std::fflush(out_);
}

void LogsPrinter::drain(Followed& f, int fd, std::uint64_t budget) {
  std::array<char, chunk_bytes> buf;
  while (budget > 0) {
    const ssize_t got = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), budget)));
    if (got <= 0) return;
    budget -= static_cast<std::uint64_t>(got);
    take(f, {buf.data(), static_cast<std::size_t>(got)});
  }
}

void LogsPrinter::take(Followed& f, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // Held up to max_line_bytes; a longer line is shown in pieces of that size.
      const std::size_t taken = std::min(bytes.size(), max_line_bytes - f.pending.size());
      f.pending.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
      if (f.pending.size() == max_line_bytes) emit(f, std::exchange(f.pending, {}));
      continue;
    }
    if (f.pending.empty()) {
      emit(f, bytes.substr(0, nl));
    } else {
      f.pending.append(bytes.substr(0, nl));
      emit(f, std::exchange(f.pending, {}));
    }
    bytes.remove_prefix(nl + 1);
  }
}

void LogsPrinter::emit(Followed& f, std::string_view line) {
  const std::string shown = show_log_line(f.prefix, line, look_.colour);
  std::fwrite(shown.data(), 1, shown.size(), out_);
}

}  // namespace jorv_proc_dev
