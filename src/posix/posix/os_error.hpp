// How every layer shows an operating-system error.
#pragma once

#include <string>

namespace posix {

// "{description} (os error {n})", the description being the system's text for `errno_value`:
//   os_error_text(ENOENT) == "No such file or directory (os error 2)"
std::string os_error_text(int errno_value);

}  // namespace posix
