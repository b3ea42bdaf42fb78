#include "jorv_proc_dev/safe_paths.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "posix/directory_walk.hpp"
#include "posix/os_error.hpp"
#include "posix/path.hpp"

namespace jorv_proc_dev {
namespace {

using posix::os_error_text;

// The supervisor's directories: only what root or this user controls on the way, and the
// directory itself this user's alone. What is missing is made private, also inside links.
constexpr posix::WalkPolicy private_dirs{
    .create_mode = 0700,
    .create_inside_links = true,
    .on_the_way = {.owner = posix::Owner::root_or_this_user, .others_write = posix::OthersWrite::if_sticky},
    .last = {.owner = posix::Owner::this_user, .others_write = posix::OthersWrite::refused}};

// The line for a walk to `path` that failed with `e`.
std::string walk_failure(const posix::Error& e, const std::string& path) {
  switch (e.failure) {
    case posix::Failure::create:
      return fmt::format("cannot create directory {}: {}", e.path, os_error_text(e.err));
    case posix::Failure::inspect:
      return fmt::format("cannot look at {}: {}", e.path, os_error_text(e.err));
    case posix::Failure::untrusted_link:
      // The rule the kernel applies in sticky directories: only a link that its directory's
      // owner or the follower made is followed.
      return fmt::format("{} is a symbolic link of {}; not following it: {}", e.path,
                         describe_user(e.owner), choose_another_place);
    case posix::Failure::too_many_links:
      return fmt::format("cannot open directory {}: {}", path, os_error_text(e.err));
    case posix::Failure::read_link:
      return fmt::format("cannot read the link {}: {}", e.path, os_error_text(e.err));
    case posix::Failure::not_directory:
      return fmt::format("{} is not a directory", e.path);
    case posix::Failure::wrong_owner:
      return fmt::format("{} belongs to {}, not to {}: {}", e.path, describe_user(e.owner),
                         describe_user(::geteuid()), choose_another_place);
    case posix::Failure::open_to_others:
      return fmt::format("{} (owner {}) is writable by its group or others (mode {:04o}): {}",
                         e.path, describe_user(e.owner), e.mode, choose_another_place);
    case posix::Failure::open:
    case posix::Failure::peer_credentials:
      break;
  }
  return fmt::format("cannot open directory {}: {}", e.path, os_error_text(e.err));
}

}  // namespace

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
    path = posix::join_path(cwd, dir);
  }
  if (auto walked = posix::walk_directories(path, private_dirs); !walked) {
    return SetupError{walk_failure(walked.error(), path)};
  }
  return {};
}

Setup<posix::Fd> open_own_file(const std::string& path, std::string_view what, int access) {
  posix::Fd fd(::open(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
  const int open_errno = errno;
  const std::string_view use = (access & O_ACCMODE) == O_RDONLY ? "reading it" : "writing to it";
  struct stat st{};
  if (!fd.valid() && open_errno == ELOOP) {
    return SetupError{fmt::format("{} {} is a symbolic link; not following it", what, path)};
  }
  // ENXIO: a FIFO that nobody reads, or a device without its unit.
  const bool regular = fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  if ((!fd.valid() && open_errno == ENXIO) || (fd.valid() && !regular)) {
    return SetupError{fmt::format("{} {} is not a regular file; not {}", what, path, use)};
  }
  if (!fd.valid()) return SetupError{fmt::format("cannot open {} {}: {}", what, path, os_error_text(open_errno))};
  if (st.st_uid != ::geteuid()) {
    return SetupError{fmt::format("{} {} belongs to {}; not {}", what, path,
                                  describe_user(st.st_uid), use)};
  }
  // A second name would let whoever made it read or redirect what is written here.
  if (st.st_nlink > 1) {
    return SetupError{fmt::format("{} {} is a hard link ({} names); not {}", what, path,
                                  st.st_nlink, use)};
  }
  // Written to as any file.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Setup<posix::Fd> open_log_file(const std::string& path) {
  return open_own_file(path, "log file", O_WRONLY | O_APPEND | O_CREAT);
}

}  // namespace jorv_proc_dev
