// Creating and opening the socket directory without following symbolic links that other
// users planted on it: the backend's policy for posix::walk_directories, and its messages.
#pragma once

#include <string>

#include "jorv_biz/error.hpp"
#include "posix/fd.hpp"

namespace jorv_biz {

// Opens the directory `dir` (O_PATH), first creating it and every missing ancestor (0777
// under the umask); nothing is created inside a followed link's target. A link that neither
// root nor this user owns is refused with "symbolic link {path} is owned by uid {uid},
// neither root nor this user: Permission denied (os error 13)". Any other failure is the
// system error text, as creating the directories one by one reports it ("File exists (os
// error 17)" for a non-directory at `dir`), or as the system reports a loop of links ("Too
// many levels of symbolic links (os error 40)").
Result<posix::Fd> open_directories(const std::string& dir);

}  // namespace jorv_biz
