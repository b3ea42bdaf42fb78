// Whom a process trusts in places every user may write to, and who is behind a socket.
#pragma once

#include <sys/types.h>

#include "posix/error.hpp"

namespace posix {

// Root and the process's own (effective) user: the users whose sockets and links are trusted
// where anyone may write, the rule the kernel applies to links in shared sticky directories.
bool is_root_or_this_user(uid_t uid);

// The user of the process at the other end of the connected Unix socket `fd`, as the kernel
// recorded it (SO_PEERCRED); a `peer_credentials` error with the errno otherwise.
Result<uid_t> peer_uid(int fd);

}  // namespace posix
