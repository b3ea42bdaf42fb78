#include "jorv_biz/socket_directory.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "posix/directory_walk.hpp"
#include "posix/os_error.hpp"

namespace jorv_biz {
namespace {

// The directories on the way are the user's own business; only the links are judged.
constexpr posix::WalkPolicy socket_dir_policy{.create_mode = 0777, .create_inside_links = false};

}  // namespace

Result<posix::Fd> open_directories(const std::string& dir) {
  auto opened = posix::walk_directories(dir, socket_dir_policy);
  if (opened) return std::move(*opened);
  const posix::Error& e = opened.error();
  if (e.failure == posix::Failure::untrusted_link) {
    return Error::plain(fmt::format("symbolic link {} is owned by uid {}, neither root nor this user: {}",
                                    e.path, e.owner, posix::os_error_text(e.err)));
  }
  // Read as creating the directories one by one reports it: a non-directory at the end, or a
  // link on the way that leads nowhere, "exists" already. A loop of links is a loop wherever
  // it stands, as the system reports it.
  const bool exists = e.at_end ? (e.in_link && e.err != ELOOP) || e.err == ENOTDIR
                               : e.in_link && e.err == ENOENT;
  return system_error(exists ? EEXIST : e.err);
}

}  // namespace jorv_biz
