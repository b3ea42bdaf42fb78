// Test support: a temporary directory of the test's own, and reading a whole file.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace jorv_testing
