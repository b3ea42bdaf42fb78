// Telling the service manager (systemd, Type=notify) how this service stands.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

namespace posix {

// The socket address that NOTIFY_SOCKET's value `name` stands for: a path, or an abstract name
// written with a leading '@'. `err` is EAFNOSUPPORT for a name that is neither, ENAMETOOLONG
// for one that does not fit, else 0.
struct NotifyAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
  int err = 0;
};
NotifyAddress notify_address(std::string_view name);

// Sends `state`, newline-separated assignments such as "READY=1" or "STOPPING=1", as one
// datagram to the manager's notification socket `socket_name`, the value of NOTIFY_SOCKET.
// An empty name means no manager listens, and nothing is sent. Never waits: a full queue
// fails with EAGAIN. 0 when sent or nothing was to be sent, else the errno of the step that
// failed (notify_address's for a name it does not take).
//
//   if (int err = posix::notify_service_manager(env_or_empty("NOTIFY_SOCKET"), "READY=1"))
//     log(posix::os_error_text(err));
int notify_service_manager(std::string_view socket_name, std::string_view state);

}  // namespace posix
