/*
 * Keeps a supervisor's registrations in one JSON file, read at start and replaced whole by a save.
 * Loading takes the file through checks of ownership, size, UTF-8, JSON shape and format number;
 * the first that fails sends it to set_aside, and the caller gets empty registrations with a
 * problem text. When the renaming aside fails too, held_ is set and write() refuses from then on,
 * so the file found stays as it is. save() compares the result of write() with failure_ and gives
 * news only when failing and working change places. load() belongs before the first save(), which
 * otherwise replaces whatever is there.
 */
#include "jorv_proc_dev/saved_registrations.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "jorv_proc_dev/safe_paths.hpp"
#include "openrpc/struct_codec.hpp"
#include "posix/fd.hpp"
#include "posix/os_error.hpp"
#include "posix/path.hpp"
#include "text/utf8.hpp"

namespace jorv_proc_dev {
namespace {

using posix::os_error_text;

constexpr std::string_view what = "registrations file";

// The layout of the file; one of another number is not read.
constexpr std::int64_t current_format = 1;

// The members are written in the order described below, so the file begins
// {"format":1,"registrations":{.
struct SavedFile {
  std::int64_t format = 0;
  Registrations registrations;
};
BOOST_DESCRIBE_STRUCT(SavedFile, (), (format, registrations))

// Up to `limit` + 1 bytes of `fd`, so that a file over the limit shows as one; the errno of a
// failed read.
boost::system::result<std::string, int> read_bounded(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    // With a limit of 100 and 60 bytes held, this asks for at most 41 more. A longer file
    // therefore stops at 101 bytes, which the caller sees as over the limit, even if it grew after
    // its size was looked at.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// "20270102T133559Z": when a file was kept aside, in its new name.
std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Why the text of a file is no registrations; nothing when it is.
std::optional<std::string> fault_in(std::string_view text, Registrations& out) {
  // The JSON reader is given only text that passed as UTF-8, and `out` is written in the last
  // step, so after a fault it still holds what the caller put in, which in load() is nothing.
  if (auto bad = text::check_utf8(text)) return "it is not UTF-8: " + bad->message();
  auto read = openrpc::json::read_text<SavedFile>(text);
  if (!read) return "it is damaged: " + read.error().text();
  // Reached only when the text parses as a SavedFile: another format whose layout does not fit is
  // reported as damaged instead.
  if (read->format != current_format) {
    return fmt::format("it is of format {}, and this supervisor reads format {}", read->format,
                       current_format);
  }
  out = std::move(read->registrations);
  return std::nullopt;
}

}  // namespace

std::size_t saved_size(const jorv_proc_sdk::ActionSpec& action,
                       const std::optional<std::string>& context) {
  // The 1 is the comma after the record in its list.
  std::size_t size = openrpc::json::to_json(action).size() + 1;
  if (context) {
    std::string entry;  // "name":"context",
    openrpc::json::write_json(entry, action.name);
    openrpc::json::write_json(entry, *context);
    // The 2 stands for the colon and the comma: action a with context core gives "a":"core", which
    // is 3 + 6 + 2 = 11 bytes.
    size += entry.size() + 2;
  }
  return size;
}

std::size_t saved_size(const jorv_proc_sdk::ServiceConfig& service) {
  std::string name;
  openrpc::json::write_json(name, service.service.name);
  openrpc::json::write_json(name, service.context_name);
  // Name and context are counted whether or not the service is wanted now, so that asking it to
  // run later cannot push the file over its bound. For svc in core they add 5 + 6 bytes and two
  // commas, 13 in all.
  return openrpc::json::to_json(service).size() + 1 + name.size() + 2;
}

std::string registrations_file(const std::string& state_dir) {
  return posix::join_path(state_dir, "registrations.json");
}

LoadedRegistrations SavedRegistrations::load() {
  LoadedRegistrations loaded;
  struct stat st{};
  // lstat, not stat: a link to nothing would look like a missing file to stat, while here it goes
  // on to open_own_file and is refused. Other errors go on too, and the open gives the reason.
  if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) return loaded;
  auto fd = open_own_file(path_, what, O_RDONLY);
  if (!fd) {
    loaded.problem = set_aside(fd.error().message);
    return loaded;
  }
  // Spares reading a file already known to be too large; read_bounded holds the same bound for one
  // that grows meanwhile.
  if (::fstat(fd->get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes_) {
    loaded.problem = set_aside(fmt::format("{} {} is larger than {} bytes", what, path_, max_bytes_));
    return loaded;
  }
  auto text = read_bounded(fd->get(), max_bytes_);
  if (!text) {
    loaded.problem = set_aside(fmt::format("cannot read {} {}: {}", what, path_, os_error_text(text.error())));
  } else if (text->size() > max_bytes_) {
    loaded.problem = set_aside(fmt::format("{} {} is larger than {} bytes", what, path_, max_bytes_));
  } else if (auto fault = fault_in(*text, loaded.registrations)) {
    loaded.problem = set_aside(fmt::format("{} {} holds no registrations: {}", what, path_, *fault));
  }
  return loaded;
}

std::string SavedRegistrations::set_aside(const std::string& why) {
  const std::string base = fmt::format("{}.damaged-{}", path_, utc_stamp());
  int err = 0;
  // Never over a file kept aside before.
  for (int n = 0; n < 100; ++n) {
    const std::string aside = n == 0 ? base : fmt::format("{}.{}", base, n);
    // The flag makes the test for an existing name and the rename one step. A taken name leads to
    // the next, "...Z", "...Z.1" and so on to "...Z.99"; after another error a new name would not
    // help. A link is renamed itself, not what it points to.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return fmt::format("{}; kept aside as {}; starting with no registrations", why, aside);
    }
    err = errno;
    if (err != EEXIST) break;
  }
  // Nothing clears this again, so saving stays off for the life of this object.
  held_ = fmt::format("{} could not be kept aside ({}), so it is not written over",
                      path_, os_error_text(err));
  return fmt::format("{}; it could not be kept aside ({}), so no registration is saved while "
                     "this supervisor runs; starting with no registrations",
                     why, os_error_text(err));
}

std::optional<LogNews> SavedRegistrations::save(Registrations r) {
  auto written = write(std::move(r));
  if (!written) {
    // A later failure with another reason is not told either; failure_ keeps the first.
    if (!failure_.empty()) return std::nullopt;  // said once, when the episode began
    failure_ = written.error().message;
    return LogNews{.failing = true,
                   .text = fmt::format("cannot save the registrations: {}; they live in memory "
                                       "only until a save works again",
                                       failure_)};
  }
  if (failure_.empty()) return std::nullopt;
  failure_.clear();
  return LogNews{.failing = false, .text = fmt::format("the registrations are saved in {} again", path_)};
}

Setup<void> SavedRegistrations::write(Registrations r) {
  if (!held_.empty()) return SetupError{held_};
  const std::string text = openrpc::json::to_json(SavedFile{current_format, std::move(r)}) + "\n";
  // Checked before the disk is touched, so the file of the last good save stays whole.
  if (text.size() > max_bytes_) {
    return SetupError{fmt::format("they take {} bytes, more than the {} this supervisor saves",
                                  text.size(), max_bytes_)};
  }
  const std::string temporary = path_ + ".tmp";
  // Made afresh: whatever an earlier attempt left there is not written through.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return SetupError{fmt::format("cannot remove {}: {}", temporary, os_error_text(errno))};
  }
  // O_EXCL makes the open fail if something appears at the name after the unlink above.
  auto fd = open_own_file(temporary, what, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return fd.error();
  std::string_view unwritten = text;
  int err = posix::write_all(fd->get(), unwritten);
  // Flushed before the rename: otherwise a power loss could leave the final name on a file whose
  // bytes had not reached the disk.
  if (err == 0 && ::fsync(fd->get()) != 0) err = errno;
  // close() can be the first to report a failed write, so its result counts. release() gives up
  // ownership, so the descriptor is not closed a second time.
  if (err == 0 && ::close(fd->release()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temporary.c_str());
    return SetupError{fmt::format("cannot write {}: {}", temporary, os_error_text(err))};
  }
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    err = errno;
    ::unlink(temporary.c_str());
    return SetupError{fmt::format("cannot rename {} to {}: {}", temporary, path_, os_error_text(err))};
  }
  // The rename itself reaches the disk with its directory.
  const std::string dir = posix::parent_directory(path_);
  const posix::Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here counts as a failed save although the new file already has its final name.
  if (!dir_fd.valid() || ::fsync(dir_fd.get()) != 0) {
    return SetupError{fmt::format("cannot flush directory {}: {}", dir, os_error_text(errno))};
  }
  return {};
}

}  // namespace jorv_proc_dev
