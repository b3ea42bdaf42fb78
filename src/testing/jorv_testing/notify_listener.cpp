/*
 * Binds a datagram socket in the constructor and then hands out one queued datagram for each
 * successful receive. The address comes from posix::notify_address, so paths and '@' names need no
 * separate handling here.
 */
#include "jorv_testing/notify_listener.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

#include "posix/service_notify.hpp"

namespace jorv_testing {

NotifyListener::NotifyListener(std::string name)
    : name_(std::move(name)), socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  const auto at = posix::notify_address(name_);
  // The tests short-circuit: bind runs only with a valid socket and a usable address.
  if (!socket_.valid() || at.err != 0 ||
      ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&at.addr), at.length) != 0) {
    throw std::runtime_error("notification socket: cannot bind " + name_ + ": " +
                             std::strerror(at.err != 0 ? at.err : errno));
  }
}

std::optional<std::string> NotifyListener::receive(std::chrono::milliseconds limit) {
  pollfd p{.fd = socket_.get(), .events = POLLIN, .revents = 0};
  // poll gives 0 on a timeout and -1 on failure; both count as no datagram.
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  char buffer[4096];
  const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  // An empty datagram has n == 0 and comes back as an empty string, distinct from nothing.
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace jorv_testing
