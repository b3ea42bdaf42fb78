#include "jorv_testing/notify_listener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace jorv_testing {

NotifyListener::NotifyListener(std::string name)
    : name_(std::move(name)), socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!socket_.valid() || name_.empty() || name_.size() >= sizeof addr.sun_path) {
    throw std::runtime_error("notification socket: cannot make " + name_);
  }
  std::memcpy(addr.sun_path, name_.data(), name_.size());
  const bool abstract = name_.front() == '@';
  if (abstract) addr.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    throw std::runtime_error("notification socket: cannot bind " + name_ + ": " + std::strerror(errno));
  }
}

std::optional<std::string> NotifyListener::receive(std::chrono::milliseconds limit) {
  pollfd p{.fd = socket_.get(), .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  char buffer[4096];
  const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace jorv_testing
