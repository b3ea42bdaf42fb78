/*
 * Prepares the directories, scripts, links and sockets that tests work on. A directory, link or
 * socket that cannot be made ends in an exception, so that a test does not go on without it, while
 * errors in the final removal are ignored.
 */
#include "jorv_testing/files.hpp"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

std::string write_script(const std::string& path, std::string_view body) {
  // The temporary stream closes at the end of this statement, so the script is written out and no
  // longer open for writing before anyone executes it.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, which is why it gets the string's own buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "jorv-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Passing an error code selects the overload that reports errors through it; a destructor must
  // not throw.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void link_as(const std::filesystem::path& target, const std::filesystem::path& link, uid_t owner) {
  std::filesystem::create_symlink(target, link);
  // lchown changes the link itself where chown would follow it to the target. `owner` also serves
  // as the group id.
  if (::lchown(link.c_str(), owner, owner) != 0) {
    throw std::runtime_error("lchown " + link.string() + " (needs root): " + std::strerror(errno));
  }
}

posix::Fd listen_at(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A length equal to the array's size is refused too, since the path needs its terminating zero,
  // which the zeroed `addr` supplies.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  posix::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    throw std::runtime_error("cannot listen at " + path + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace jorv_testing
