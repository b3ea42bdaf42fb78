#include "posix/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace posix {

int write_all(int fd, std::string_view& bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void Fd::close() {
  // Not retried on EINTR: Linux has released the descriptor by then, and another thread may
  // already have it again.
  if (fd_ >= 0) ::close(release());
}

}  // namespace posix
