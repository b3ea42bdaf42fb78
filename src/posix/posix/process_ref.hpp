// A hold on one process that a signal cannot miss and cannot pass to another: a pidfd where
// the kernel has them (Linux 5.3), else the number with the start time read when it was taken.
//   auto p = posix::ProcessRef::take(pid);
//   if (p && p->signal(SIGTERM) == 0) ... if (p->ended()) ...;
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "posix/fd.hpp"

namespace posix {

class ProcessRef {
 public:
  // Nothing when the process has gone.
  static std::optional<ProcessRef> take(pid_t pid);

  pid_t pid() const { return pid_; }
  // Whether it holds a pidfd, or only the number.
  bool by_pidfd() const { return pidfd_.valid(); }
  // Sends `sig`; 0 or the errno (ESRCH once it has ended, or when its number was taken by
  // another process since).
  int signal(int sig) const;
  // Whether the process has ended (an unreaped one included); does not wait.
  bool ended() const;

 private:
  ProcessRef(pid_t pid, Fd pidfd, std::uint64_t start_ticks)
      : pid_(pid), pidfd_(std::move(pidfd)), start_ticks_(start_ticks) {}
  // Whether the number still names the process that was taken.
  bool same_process() const;

  pid_t pid_ = 0;
  Fd pidfd_;
  std::uint64_t start_ticks_ = 0;
};

}  // namespace posix
