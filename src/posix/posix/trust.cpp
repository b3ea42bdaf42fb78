/*
 * Compares user ids for trust and asks the kernel for the one behind a socket.
 */
#include "posix/trust.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace posix {

// The effective user is read on each call, so the answer follows a process that switches users.
bool is_root_or_this_user(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

Result<uid_t> peer_uid(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return Error{.failure = Failure::peer_credentials, .err = errno};
  }
  return peer.uid;
}

}  // namespace posix
