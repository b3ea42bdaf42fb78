#include "posix/fd.hpp"

#include <unistd.h>

namespace posix {

void Fd::close() {
  // Not retried on EINTR: Linux has released the descriptor by then, and another thread may
  // already have it again.
  if (fd_ >= 0) ::close(release());
}

}  // namespace posix
