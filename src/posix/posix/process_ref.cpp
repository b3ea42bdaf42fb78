#include "posix/process_ref.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "posix/file.hpp"
#include "posix/proc.hpp"

namespace posix {
namespace {

// Debian 12's glibc has no wrappers for these, only the numbers.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

std::optional<std::string> stat_text(pid_t pid) {
  return read_text("/proc/" + std::to_string(pid) + "/stat", 4096);
}

}  // namespace

std::optional<ProcessRef> ProcessRef::take(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto text = stat_text(pid);
  const auto ticks = text ? parse_start_ticks(*text) : std::nullopt;
  if (!ticks) return std::nullopt;
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid() && errno == ESRCH) return std::nullopt;
  ProcessRef ref(pid, std::move(pidfd), *ticks);
  // The pidfd was opened after the start time was read: the number may have passed on
  // in between.
  if (!ref.same_process()) return std::nullopt;
  return ref;
}

int ProcessRef::signal(int sig) const {
  if (pidfd_.valid()) {
    return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0 ? 0 : errno;
  }
  // Without a pidfd a gap remains between the check and the kill; the start time narrows it
  // to a number reused within it.
  if (!same_process()) return ESRCH;
  return ::kill(pid_, sig) == 0 ? 0 : errno;
}

bool ProcessRef::ended() const {
  if (pidfd_.valid()) {
    pollfd p{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 1;
  }
  if (!same_process()) return true;
  const auto text = stat_text(pid_);
  const auto stat = text ? parse_stat(*text) : std::nullopt;
  return !stat || stat->state == 'Z' || stat->state == 'X';
}

bool ProcessRef::same_process() const {
  const auto text = stat_text(pid_);
  const auto ticks = text ? parse_start_ticks(*text) : std::nullopt;
  return ticks && *ticks == start_ticks_;
}

}  // namespace posix
