// Creating and opening a directory path without following symbolic links that other users
// planted on it.
#pragma once

#include <string>
#include <utility>

#include "jorv_biz/error.hpp"

namespace jorv_biz {

// An open directory (O_PATH), for the *at() calls; closed with the value.
class DirFd {
 public:
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirFd& operator=(DirFd&& other) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();

  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the directory `dir`, first creating it and every missing ancestor (0777 under the
// umask). A symbolic link on the way is followed only when root or this user owns it, the
// rule the kernel applies to links in shared sticky directories; otherwise the error is
// "symbolic link {path} is owned by uid {uid}, neither root nor this user: Permission denied
// (os error 13)". Any other failure is the system error text, as creating the directories
// one by one reports it ("File exists (os error 17)" for a non-directory at `dir`).
// Every step is taken from the directory opened before it, so a link swapped in after a
// check is not followed either.
Result<DirFd> open_directories(const std::string& dir);

}  // namespace jorv_biz
