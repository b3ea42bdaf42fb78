#include "posix/service_notify.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "posix/fd.hpp"

namespace posix {

NotifyAddress notify_address(std::string_view name) {
  NotifyAddress a;
  if (name.empty() || (name.front() != '/' && name.front() != '@')) {
    a.err = EAFNOSUPPORT;
    return a;
  }
  // An abstract name has no terminating zero, so it may fill the whole path; a path needs one,
  // and its length takes it in.
  const bool abstract = name.front() == '@';
  const size_t length = name.size() + (abstract ? 0 : 1);
  if (length > sizeof(a.addr.sun_path)) {
    a.err = ENAMETOOLONG;
    return a;
  }
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path, name.data(), name.size());
  if (abstract) a.addr.sun_path[0] = '\0';
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  return a;
}

int notify_service_manager(std::string_view socket_name, std::string_view state) {
  if (socket_name.empty()) return 0;
  const auto to = notify_address(socket_name);
  if (to.err != 0) return to.err;
  Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return errno;
  const ssize_t sent = ::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&to.addr), to.length);
  if (sent < 0) return errno;
  return 0;
}

}  // namespace posix
