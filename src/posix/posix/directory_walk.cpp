#include "posix/directory_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <vector>

#include "posix/path.hpp"
#include "posix/trust.hpp"

namespace posix {
namespace {

// What is left to walk: a component to reach, or the end of a followed link's target, from
// where the directory reached is named as the link itself was.
struct Pending {
  std::string name;  // empty: the end of a link's target
  std::string link_shown;
};

// Puts the components of `path` at the front of `pending`, in order: no empty ones, no ".".
void push_front_components(std::deque<Pending>& pending, std::string_view path) {
  std::vector<Pending> components;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") components.push_back({std::string(name), {}});
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  pending.insert(pending.begin(), std::make_move_iterator(components.begin()),
                 std::make_move_iterator(components.end()));
}

Fd open_root(bool absolute) {
  return Fd(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Whether the directory `st` breaks `rule`, and how.
std::optional<Failure> broken(const DirectoryRule& rule, const struct stat& st) {
  const bool owner_accepted = rule.owner == Owner::anyone ||
                              (rule.owner == Owner::this_user ? st.st_uid == ::geteuid()
                                                              : is_root_or_this_user(st.st_uid));
  if (!owner_accepted) return Failure::wrong_owner;
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  if (others_write && (rule.others_write == OthersWrite::refused ||
                       (rule.others_write == OthersWrite::if_sticky && !sticky))) {
    return Failure::open_to_others;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> read_link(int dir, const char* path, std::size_t bound) {
  std::string target(bound, '\0');
  const ssize_t n = ::readlinkat(dir, path, target.data(), target.size());
  if (n < 0) return Error{.failure = Failure::read_link, .err = errno};
  if (static_cast<std::size_t>(n) >= bound) {
    return Error{.failure = Failure::read_link, .err = ENAMETOOLONG};
  }
  // No system makes an empty link; resolving one fails so.
  if (n == 0) return Error{.failure = Failure::read_link, .err = ENOENT};
  target.resize(static_cast<std::size_t>(n));
  return target;
}

Result<Fd> walk_directories(std::string_view path, const WalkPolicy& policy) {
  const bool absolute = path.starts_with('/');
  std::string shown = absolute ? "/" : "";
  Fd current = open_root(absolute);
  if (!current.valid()) {
    return Error{.failure = Failure::open, .err = errno, .path = absolute ? "/" : "."};
  }
  std::deque<Pending> pending;
  push_front_components(pending, path);
  // Components of `path` itself not reached yet, and links whose targets are being walked.
  std::size_t given_left = pending.size();
  std::size_t following = 0;
  int links = 0;
  while (!pending.empty()) {
    Pending next = std::move(pending.front());
    pending.pop_front();
    if (next.name.empty()) {
      shown = std::move(next.link_shown);
      --following;
      continue;
    }
    if (following == 0) --given_left;
    const std::string here = join_path(shown, next.name);
    const char* name = next.name.c_str();
    Error fault{.path = here, .in_link = following > 0, .at_end = given_left == 0};
    const auto fail = [&fault](Failure failure, int err) {
      fault.failure = failure;
      fault.err = err;
      return std::move(fault);
    };
    const auto refuse = [&fault, &fail](Failure failure, const struct stat& st) {
      fault.owner = st.st_uid;
      fault.mode = st.st_mode & 07777;
      return fail(failure, EACCES);
    };

    // O_PATH: a directory we may not read (another user's 0700) can still be looked at.
    Fd opened(::openat(current.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid() && errno == ENOENT && (following == 0 || policy.create_inside_links)) {
      if (::mkdirat(current.get(), name, policy.create_mode) != 0 && errno != EEXIST) {
        return fail(Failure::create, errno);
      }
      opened = Fd(::openat(current.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!opened.valid()) return fail(Failure::open, errno);
    struct stat st{};
    if (::fstat(opened.get(), &st) != 0) return fail(Failure::inspect, errno);

    if (S_ISLNK(st.st_mode)) {
      fault.in_link = true;
      if (!is_root_or_this_user(st.st_uid)) return refuse(Failure::untrusted_link, st);
      if (++links > max_links) return fail(Failure::too_many_links, ELOOP);
      auto target = read_link(opened.get(), PATH_MAX);
      if (!target) return fail(Failure::read_link, target.error().err);
      if (target->starts_with('/')) {
        current = open_root(true);
        if (!current.valid()) {
          return Error{.failure = Failure::open, .err = errno, .path = "/", .in_link = true,
                       .at_end = fault.at_end};
        }
        shown = "/";
      }
      pending.push_front({{}, here});
      push_front_components(pending, *target);
      ++following;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return fail(Failure::not_directory, ENOTDIR);
    const bool last = pending.size() == following;  // only ends of link targets are left
    if (auto failure = broken(last ? policy.last : policy.on_the_way, st)) {
      return refuse(*failure, st);
    }
    current = std::move(opened);
    shown = here;
  }
  return current;
}

}  // namespace posix
