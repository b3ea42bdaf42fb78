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

// The step's fault, `failure` with `err`.
Error failed(Error fault, Failure failure, int err) {
  fault.failure = failure;
  fault.err = err;
  return fault;
}

// The step's refusal of what stands there (`st`): EACCES, with its owner and mode.
Error refused(Error fault, Failure failure, const struct stat& st) {
  fault.owner = st.st_uid;
  fault.mode = st.st_mode & 07777;
  return failed(std::move(fault), failure, EACCES);
}

// One walk: the directory reached so far, its name as shown, and what is left to walk.
class Walk {
 public:
  explicit Walk(const WalkPolicy& policy) : policy_(policy) {}

  // Opens where `path` starts and queues its components.
  Result<void> start(std::string_view path);
  bool done() const { return pending_.empty(); }
  // Takes the next component: enters a directory, or queues a link's target in its place.
  Result<void> step();
  Fd reached() { return std::move(current_); }

 private:
  // The component `name` of the current directory, not followed if a link, created first
  // where the policy allows. O_PATH: a directory we may not read (another user's 0700) can
  // still be looked at.
  Result<Fd> open_component(const char* name, const Error& fault) const;
  // Puts the target of the link (`st`) at `here` in its place, for a link root or this user
  // owns, within `max_links`.
  Result<void> follow(const Fd& link, const struct stat& st, std::string here, Error fault);
  // Makes `dir` (`st`) at `here` the current directory, if it is one that its rule accepts.
  Result<void> enter(Fd dir, const struct stat& st, std::string here, Error fault);

  const WalkPolicy& policy_;
  Fd current_;
  std::string shown_;
  std::deque<Pending> pending_;
  // Components of `path` itself not reached yet, and links whose targets are being walked.
  std::size_t given_left_ = 0;
  std::size_t following_ = 0;
  int links_ = 0;
};

Result<void> Walk::start(std::string_view path) {
  const bool absolute = path.starts_with('/');
  shown_ = absolute ? "/" : "";
  current_ = open_root(absolute);
  if (!current_.valid()) {
    return Error{.failure = Failure::open, .err = errno, .path = absolute ? "/" : "."};
  }
  push_front_components(pending_, path);
  given_left_ = pending_.size();
  return {};
}

Result<void> Walk::step() {
  Pending next = std::move(pending_.front());
  pending_.pop_front();
  if (next.name.empty()) {
    shown_ = std::move(next.link_shown);
    --following_;
    return {};
  }
  if (following_ == 0) --given_left_;
  std::string here = join_path(shown_, next.name);
  Error fault{.path = here, .in_link = following_ > 0, .at_end = given_left_ == 0};
  auto opened = open_component(next.name.c_str(), fault);
  if (!opened) return opened.error();
  struct stat st{};
  if (::fstat(opened->get(), &st) != 0) return failed(std::move(fault), Failure::inspect, errno);
  if (S_ISLNK(st.st_mode)) return follow(*opened, st, std::move(here), std::move(fault));
  return enter(std::move(*opened), st, std::move(here), std::move(fault));
}

Result<Fd> Walk::open_component(const char* name, const Error& fault) const {
  Fd opened(::openat(current_.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.valid() && errno == ENOENT && (following_ == 0 || policy_.create_inside_links)) {
    if (::mkdirat(current_.get(), name, policy_.create_mode) != 0 && errno != EEXIST) {
      const int err = errno;
      return failed(fault, Failure::create, err);
    }
    opened = Fd(::openat(current_.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!opened.valid()) {
    const int err = errno;
    return failed(fault, Failure::open, err);
  }
  return opened;
}

Result<void> Walk::follow(const Fd& link, const struct stat& st, std::string here, Error fault) {
  fault.in_link = true;
  if (!is_root_or_this_user(st.st_uid)) {
    return refused(std::move(fault), Failure::untrusted_link, st);
  }
  if (++links_ > max_links) return failed(std::move(fault), Failure::too_many_links, ELOOP);
  auto target = read_link(link.get(), PATH_MAX);
  if (!target) return failed(std::move(fault), Failure::read_link, target.error().err);
  if (target->starts_with('/')) {
    current_ = open_root(true);
    if (!current_.valid()) {
      return Error{.failure = Failure::open, .err = errno, .path = "/", .in_link = true,
                   .at_end = fault.at_end};
    }
    shown_ = "/";
  }
  // Once the target is walked, the directory reached is named as the link.
  pending_.push_front({{}, std::move(here)});
  push_front_components(pending_, *target);
  ++following_;
  return {};
}

Result<void> Walk::enter(Fd dir, const struct stat& st, std::string here, Error fault) {
  if (!S_ISDIR(st.st_mode)) return failed(std::move(fault), Failure::not_directory, ENOTDIR);
  const bool last = pending_.size() == following_;  // only ends of link targets are left
  if (auto failure = broken(last ? policy_.last : policy_.on_the_way, st)) {
    return refused(std::move(fault), *failure, st);
  }
  current_ = std::move(dir);
  shown_ = std::move(here);
  return {};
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
  Walk walk(policy);
  if (auto started = walk.start(path); !started) return started.error();
  while (!walk.done()) {
    if (auto stepped = walk.step(); !stepped) return stepped.error();
  }
  return walk.reached();
}

}  // namespace posix
