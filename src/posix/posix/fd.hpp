// posix::Fd: the owner of one open file descriptor; and writing to one.
#pragma once

#include <string_view>
#include <utility>

namespace posix {

// Writes `bytes` to `fd`, again after a short write or EINTR, and leaves in `bytes` what was
// not written: the errno of the failure (ENOSPC for a write that took nothing), 0 when all went.
int write_all(int fd, std::string_view& bytes);

// Closes its descriptor when it goes; moves, never copies. -1 holds nothing.
//
//   posix::Fd dir(::open("/run", O_PATH | O_DIRECTORY | O_CLOEXEC));
//   if (!dir.valid()) return errno;
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it from then on.
  int release() { return std::exchange(fd_, -1); }
  // Closes now rather than with the value; holds nothing afterwards.
  void close();

 private:
  int fd_ = -1;
};

}  // namespace posix
