// What a fuzz target links to make the supervisor it drives harmless, wrapped at link time
// (-Wl,--wrap=fork,--wrap=kill,--wrap=syscall): fork fails, so a fuzzed "script" never runs,
// and so do kill and the pidfd system calls, since a fuzzed "kill_other" may name any process
// of the user running it.
#include <errno.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/types.h>

extern "C" pid_t __wrap_fork() {
  errno = EAGAIN;
  return -1;
}

extern "C" int __wrap_kill(pid_t, int) {
  errno = EPERM;
  return -1;
}

extern "C" long __real_syscall(long number, ...);

// Only the pidfd calls fail; others (spdlog asks for the thread id) pass through, with the
// six argument registers as the kernel takes them.
extern "C" long __wrap_syscall(long number, ...) {
  if (number == SYS_pidfd_open || number == SYS_pidfd_send_signal) {
    errno = ENOSYS;
    return -1;
  }
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& arg : a) arg = va_arg(args, long);
  va_end(args);
  return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
