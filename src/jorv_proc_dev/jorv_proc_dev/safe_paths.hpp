// The directories and files jorv_proc_dev uses on a machine it shares with other users: only
// what its own user (or root) controls, never reached through someone else's link. Its
// policy for the POSIX layer's directory walk, and the words for what the walk refuses.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "jorv_proc_dev/setup_error.hpp"
#include "posix/fd.hpp"

namespace jorv_proc_dev {

// How a refusal names the owner of a path: "user ann (uid 1000)", or "uid 4001" without a name.
std::string describe_user(uid_t uid);

// What every refusal of a place suggests instead.
inline constexpr std::string_view choose_another_place = "choose another place with --socket and --state-dir";

// Makes `dir` a directory that only this user can change, creating it and its missing
// ancestors with mode 0700, also inside followed links (posix::walk_directories, from the
// working directory's real path when `dir` is relative): an existing ancestor must belong to
// this user or root and be writable by nobody else unless it is sticky (as /tmp is); `dir`
// itself must belong to this user and be writable by nobody else; a symbolic link is
// followed only when it belongs to this user or root.
Setup<void> make_private_dirs(const std::string& dir);

// Opens `path` with `access` (O_WRONLY, O_APPEND, O_CREAT to create it 0600, ...): never
// through a symbolic link, never anything but a regular file (so a planted FIFO cannot block
// us either), never another user's file, never a file with a second name (a hard link).
// Errors name the file as `what` ("log file"). The descriptor is close-on-exec and blocking.
Setup<posix::Fd> open_own_file(const std::string& path, std::string_view what, int access);

// open_own_file for appending to the log file `path`.
Setup<posix::Fd> open_log_file(const std::string& path);

}  // namespace jorv_proc_dev
