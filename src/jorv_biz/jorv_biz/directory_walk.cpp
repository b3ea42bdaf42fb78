#include "jorv_biz/directory_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include <boost/system/result.hpp>
#include <fmt/format.h>

#include "jorv_proc_sdk/environment.hpp"
#include "openrpc/error.hpp"
#include "openrpc/transport.hpp"

namespace jorv_biz {
namespace {

// As many as the kernel follows in one lookup.
constexpr int max_links = 40;
// A component that keeps vanishing between mkdirat and openat is given up on.
constexpr int max_attempts = 100;

// Why a step failed: an errno, or a refused link with its whole message.
struct Fault {
  int err = 0;
  std::string refusal;
  // The step's component exists: a link that could not be followed to a directory.
  bool behind_link = false;
};
template <class T>
using Walked = boost::system::result<T, Fault>;

Walked<DirFd> open_at(int dir, const char* name, int flags) {
  const int fd = ::openat(dir, name, flags | O_PATH | O_CLOEXEC);
  if (fd < 0) return Fault{errno};
  return DirFd(fd);
}

Walked<DirFd> walk(DirFd start, std::string_view path, std::string shown, bool create,
                   int& links);

// Follows the link open at `link`, named `shown` and standing in `dir`, if its owner is
// trusted. Nothing is created inside its target.
Walked<DirFd> follow(const DirFd& dir, const DirFd& link, const std::string& shown,
                     const std::string& dir_shown, int& links) {
  if (++links > max_links) return Fault{ELOOP};
  struct stat st{};
  if (::fstat(link.get(), &st) != 0) return Fault{errno};
  if (!openrpc::is_root_or_this_user(st.st_uid)) {
    return Fault{EACCES, fmt::format("symbolic link {} is owned by uid {}, neither root nor this "
                                     "user: {}",
                                     shown, st.st_uid, openrpc::os_error_text(EACCES))};
  }
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
  if (n < 0) return Fault{errno};
  if (static_cast<std::size_t>(n) == sizeof target) return Fault{ENAMETOOLONG};
  const std::string_view to(target, static_cast<std::size_t>(n));
  const bool absolute = !to.empty() && to.front() == '/';
  auto start = open_at(absolute ? AT_FDCWD : dir.get(), absolute ? "/" : ".", O_DIRECTORY);
  if (!start) return start.error();
  return walk(std::move(*start), to, absolute ? "/" : dir_shown, false, links);
}

// The directory `name` in `dir`, created when missing and `create` holds.
Walked<DirFd> step(const DirFd& dir, const std::string& name, const std::string& shown,
                   const std::string& dir_shown, bool create, int& links) {
  for (int attempt = 0;; ++attempt) {
    auto opened = open_at(dir.get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW);
    if (opened || attempt == max_attempts) return opened;
    const int err = opened.error().err;
    if (err == ENOENT) {
      if (!create) return opened;
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return Fault{errno};
      continue;
    }
    if (err != ENOTDIR) return opened;
    // Not a directory: a link, or something else standing there.
    auto link = open_at(dir.get(), name.c_str(), O_NOFOLLOW);
    if (!link) {
      if (link.error().err == ENOENT) continue;
      return link;
    }
    struct stat st{};
    if (::fstat(link->get(), &st) != 0) return Fault{errno};
    if (!S_ISLNK(st.st_mode)) return Fault{ENOTDIR};
    auto followed = follow(dir, *link, shown, dir_shown, links);
    if (!followed) return Fault{followed.error().err, followed.error().refusal, true};
    return followed;
  }
}

// Walks `path` from `start`, one component at a time; `shown` is how `start` is named.
// When creating, the faults read as creating the directories one by one reports them: a
// non-directory at the end, or a link on the way that leads nowhere, "exists" already.
Walked<DirFd> walk(DirFd start, std::string_view path, std::string shown, bool create,
                   int& links) {
  DirFd current = std::move(start);
  std::size_t begin = 0;
  while (begin < path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string name(path.substr(begin, end - begin));
    begin = end + 1;
    if (name.empty()) continue;
    const bool last = path.find_first_not_of('/', end) == std::string_view::npos;
    std::string named = jorv_proc_sdk::join_path(shown, name);
    auto next = step(current, name, named, shown, create, links);
    if (!next) {
      Fault fault = next.error();
      const bool exists = last ? fault.behind_link || fault.err == ENOTDIR
                               : fault.behind_link && fault.err == ENOENT;
      if (create && fault.refusal.empty() && exists) fault.err = EEXIST;
      return fault;
    }
    current = std::move(*next);
    shown = std::move(named);
  }
  return current;
}

}  // namespace

DirFd& DirFd::operator=(DirFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DirFd> open_directories(const std::string& dir) {
  const bool absolute = !dir.empty() && dir.front() == '/';
  auto start = open_at(AT_FDCWD, absolute ? "/" : ".", O_DIRECTORY);
  int links = 0;
  auto opened = start ? walk(std::move(*start), dir, absolute ? "/" : "", true, links)
                      : Walked<DirFd>(start.error());
  if (opened) return std::move(*opened);
  const Fault& fault = opened.error();
  if (!fault.refusal.empty()) return Error::plain(fault.refusal);
  return system_error(fault.err);
}

}  // namespace jorv_biz
