/*
 * Joins and splits paths purely as text, without looking at the file system.
 */
#include "posix/path.hpp"

namespace posix {

std::string join_path(std::string_view base, std::string_view component) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += component;
  return out;
}

std::string parent_directory(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/x" the slash is at 0, and one character is kept so that the result is "/" and not empty.
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace posix
