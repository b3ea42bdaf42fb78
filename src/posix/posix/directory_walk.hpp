// Creating and opening a directory path one component at a time, never through a link that
// another user planted on it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "posix/error.hpp"
#include "posix/fd.hpp"

namespace posix {

// As many links as the kernel follows in one lookup.
inline constexpr int max_links = 40;

// Who may own a directory on the walk.
enum class Owner { anyone, root_or_this_user, this_user };
// Whether a directory's group and others may write to it: always, only when it is sticky
// (as /tmp is), or never.
enum class OthersWrite { allowed, if_sticky, refused };

struct DirectoryRule {
  Owner owner = Owner::anyone;
  OthersWrite others_write = OthersWrite::allowed;
};

// What a walk creates, and what it asks of the directories it passes.
struct WalkPolicy {
  // Of each directory it creates, under the umask.
  mode_t create_mode = 0777;
  // Whether a component missing inside a followed link's target is created too; if not, it
  // is an `open` error (ENOENT).
  bool create_inside_links = false;
  // Of each directory before the last one, and of the last one.
  DirectoryRule on_the_way;
  DirectoryRule last;
};

// Opens the directory `path` (O_PATH, close-on-exec), creating each missing component on the
// way. Each component is opened from the directory before it without following links; a
// link is followed only when root or this user owns it (is_root_or_this_user), at most
// `max_links` in all, and its target is walked from the link's directory (or from "/") the
// same way. A relative `path` starts at the working directory. Components are named
// ("shown") by `path` as given, joined with join_path; inside a link's target by that
// target, from the link's directory. "." components are skipped; ".." is a component like
// any other, as the kernel takes it. Each failure is an Error of the step and the component.
Result<Fd> walk_directories(std::string_view path, const WalkPolicy& policy);

// The target of the link at `path` from the directory `dir` (as readlinkat takes them), read
// into a buffer of `bound` bytes. A `read_link` error with the errno; ENAMETOOLONG when the
// target fills the buffer, so that it may have been cut short.
Result<std::string> read_link(int dir, const char* path, std::size_t bound);
// The same for the link open at `link` (O_PATH | O_NOFOLLOW).
inline Result<std::string> read_link(int link, std::size_t bound) {
  return read_link(link, "", bound);
}

}  // namespace posix
