// Test support: a service manager's notification socket, to read what a service reports.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "posix/fd.hpp"

namespace jorv_testing {

// A datagram socket bound at `name`, written as NOTIFY_SOCKET names it: a path, or an
// abstract name with a leading '@'. The constructor throws std::runtime_error when it cannot
// bind.
class NotifyListener {
 public:
  explicit NotifyListener(std::string name);

  const std::string& name() const { return name_; }
  // The next datagram, or nothing when none arrives within `limit`.
  std::optional<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::string name_;
  posix::Fd socket_;
};

}  // namespace jorv_testing
