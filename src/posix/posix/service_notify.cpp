#include "posix/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "posix/fd.hpp"

namespace posix {

int notify_service_manager(std::string_view socket_name, std::string_view state) {
  if (socket_name.empty()) return 0;
  if (socket_name.front() != '/' && socket_name.front() != '@') return EAFNOSUPPORT;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name holds no terminating zero, so it may fill the whole path; a path needs one.
  const bool abstract = socket_name.front() == '@';
  if (socket_name.size() > sizeof(addr.sun_path) - (abstract ? 0 : 1)) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, socket_name.data(), socket_name.size());
  if (abstract) addr.sun_path[0] = '\0';
  // An abstract address is as long as its name; a path's length takes in its zero.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size() +
                                             (abstract ? 0 : 1));

  Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return errno;
  const ssize_t sent = ::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&addr), length);
  if (sent < 0) return errno;
  return 0;
}

}  // namespace posix
