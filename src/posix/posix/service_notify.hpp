// Telling the service manager (systemd, Type=notify) how this service stands.
#pragma once

#include <string_view>

namespace posix {

// Sends `state`, newline-separated assignments such as "READY=1" or "STOPPING=1", as one
// datagram to the manager's notification socket `socket_name`, the value of NOTIFY_SOCKET:
// a path, or an abstract name written with a leading '@'. An empty name means no manager
// listens, and nothing is sent. Never waits: a full queue fails with EAGAIN.
// 0 when sent or nothing was to be sent, else the errno of the step that failed (EAFNOSUPPORT
// for a name that is neither, ENAMETOOLONG for one that does not fit an address).
//
//   if (int err = posix::notify_service_manager(env_or_empty("NOTIFY_SOCKET"), "READY=1"))
//     log(posix::os_error_text(err));
int notify_service_manager(std::string_view socket_name, std::string_view state);

}  // namespace posix
