#include "jorv_proc_dev/safe_paths.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <stdexcept>
#include <vector>

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include "jorv_proc_sdk/environment.hpp"
#include "openrpc/error.hpp"
#include "openrpc/transport.hpp"

namespace jorv_proc_dev {
namespace {

using jorv_proc_sdk::join_path;
using openrpc::os_error_text;

// The kernel's own bound on links in one lookup.
constexpr int max_links = 40;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The components of `path` that name a step: no empty ones, no ".".
std::deque<std::string> steps_of(std::string_view path) {
  std::deque<std::string> steps;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view step = path.substr(0, slash);
    if (!step.empty() && step != ".") steps.emplace_back(step);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return steps;
}

// `last`: the directory itself, which must be this user's and closed to everyone else;
// otherwise an ancestor, which root may own and which may be open to all when sticky.
Setup<void> check_directory(const std::string& shown, const struct stat& st, bool last) {
  const uid_t me = ::geteuid();
  if (last ? st.st_uid != me : !openrpc::is_root_or_this_user(st.st_uid)) {
    return SetupError{fmt::format("{} belongs to {}, not to {}: {}", shown, describe_user(st.st_uid),
                                  describe_user(me), choose_another_place)};
  }
  const bool open_to_others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (open_to_others && (last || (st.st_mode & S_ISVTX) == 0)) {
    return SetupError{fmt::format("{} (owner {}) is writable by its group or others (mode {:04o}): {}",
                                  shown, describe_user(st.st_uid), st.st_mode & 07777,
                                  choose_another_place)};
  }
  return {};
}

}  // namespace

void throw_exception_from_error(const SetupError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message), loc);
}

std::string describe_user(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return fmt::format("user {} (uid {})", found->pw_name, uid);
  }
  return fmt::format("uid {}", uid);
}

Setup<void> make_private_dirs(const std::string& dir) {
  std::string path = dir;
  // From the working directory's real path, so that the directories above it are checked too.
  if (!dir.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return SetupError{fmt::format("cannot find the working directory: {}", os_error_text(errno))};
    }
    path = join_path(cwd, dir);
  }
  std::string shown = "/";
  Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::deque<std::string> steps = steps_of(path);
  int links = 0;
  while (!steps.empty()) {
    const std::string name = std::move(steps.front());
    steps.pop_front();
    const std::string here = join_path(shown, name);
    // O_PATH: a directory we may not read (another user's 0700) can still be looked at.
    int fd = ::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(at.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return SetupError{fmt::format("cannot create directory {}: {}", here, os_error_text(errno))};
      }
      fd = ::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      return SetupError{fmt::format("cannot open directory {}: {}", here, os_error_text(errno))};
    }
    Fd next(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      return SetupError{fmt::format("cannot look at {}: {}", here, os_error_text(errno))};
    }
    if (S_ISLNK(st.st_mode)) {
      // The rule the kernel applies in sticky directories: only a link that its directory's
      // owner or the follower made is followed.
      if (!openrpc::is_root_or_this_user(st.st_uid)) {
        return SetupError{fmt::format("{} is a symbolic link of {}; not following it: {}", here,
                                      describe_user(st.st_uid), choose_another_place)};
      }
      if (++links > max_links) {
        return SetupError{fmt::format("cannot open directory {}: {}", path, os_error_text(ELOOP))};
      }
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(fd, "", target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) {
        return SetupError{fmt::format("cannot read the link {}: {}", here, os_error_text(errno))};
      }
      const std::string_view link(target, static_cast<std::size_t>(n));
      auto more = steps_of(link);
      steps.insert(steps.begin(), more.begin(), more.end());
      if (link.starts_with('/')) {
        at = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        shown = "/";
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return SetupError{fmt::format("{} is not a directory", here)};
    if (auto checked = check_directory(here, st, steps.empty()); !checked) return checked;
    at = std::move(next);
    shown = here;
  }
  return {};
}

Setup<int> open_log_file(const std::string& path) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  const int open_errno = errno;
  struct stat st{};
  if (fd < 0 && open_errno == ELOOP) {
    return SetupError{fmt::format("log file {} is a symbolic link; not following it", path)};
  }
  // ENXIO: a FIFO that nobody reads, or a device without its unit.
  const bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if ((fd < 0 && open_errno == ENXIO) || (fd >= 0 && !regular)) {
    if (fd >= 0) ::close(fd);
    return SetupError{fmt::format("log file {} is not a regular file; not writing to it", path)};
  }
  if (fd < 0) return SetupError{fmt::format("cannot open log file {}: {}", path, os_error_text(open_errno))};
  // The actions write to it as to any file.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace jorv_proc_dev
