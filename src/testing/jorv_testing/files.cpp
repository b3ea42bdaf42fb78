#include "jorv_testing/files.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace jorv_testing {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "jorv-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void link_as(const std::filesystem::path& target, const std::filesystem::path& link, uid_t owner) {
  std::filesystem::create_symlink(target, link);
  if (::lchown(link.c_str(), owner, owner) != 0) {
    throw std::runtime_error("lchown " + link.string() + " (needs root): " + std::strerror(errno));
  }
}

}  // namespace jorv_testing
