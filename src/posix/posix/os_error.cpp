#include "posix/os_error.hpp"

#include <cstring>

namespace posix {

std::string os_error_text(int errno_value) {
  // The GNU strerror_r returns the text, which may or may not live in `buf`.
  char buf[256];
  const char* description = ::strerror_r(errno_value, buf, sizeof buf);
  std::string text = description;
  text += " (os error ";
  text += std::to_string(errno_value);
  text += ')';
  return text;
}

}  // namespace posix
