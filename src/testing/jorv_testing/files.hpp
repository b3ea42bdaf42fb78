// Test support: a temporary directory of the test's own, reading a whole file, a link of
// another user, and a listening socket at a path.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "posix/fd.hpp"

namespace jorv_testing {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the directory.
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The whole content of the file at `path`; empty when it cannot be read.
std::string read_file(const std::string& path);

// Writes `body` after "#!/bin/sh" into the executable file `path`; returns `path`.
std::string write_script(const std::string& path, std::string_view body);

// Makes `link` a symbolic link to `target` owned by `owner`. Throws when it cannot: giving a
// link to another user needs root.
void link_as(const std::filesystem::path& target, const std::filesystem::path& link, uid_t owner);

// A listening Unix socket at `path`, open without close-on-exec so that a program started
// while it is open holds it too. Throws when it cannot be made.
posix::Fd listen_at(const std::string& path);

}  // namespace jorv_testing
