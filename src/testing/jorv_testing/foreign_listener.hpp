// Test support: a listener that another user runs, for tests of whom a client trusts. Needs
// root to switch users.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>

namespace jorv_testing {

// Binds `socket_file` here and listens in a child running as `uid`, which is what the
// socket's peer credentials then name. The child answers every request with `reply` (raw
// bytes) and counts what each connection sent until the client closed it. The constructor
// throws std::runtime_error when the socket, the fork or the child's switch fails.
class ForeignListener {
 public:
  ForeignListener(const std::string& socket_file, uid_t uid, std::string reply);
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;
  ~ForeignListener();

  // Waits up to `limit` until `n` connections have ended; returns whether they had.
  bool wait_for_connections(long n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  long connections() const { return counters_->connections.load(); }
  // Bytes received over every connection that has ended.
  long bytes_received() const { return counters_->bytes.load(); }

 private:
  struct Counters {
    std::atomic<long> listening{0};
    std::atomic<long> failed{0};
    std::atomic<long> connections{0};
    std::atomic<long> bytes{0};
  };
  static_assert(std::atomic<long>::is_always_lock_free);

  // The child: plain system calls only, as after any fork of a process that may have threads.
  [[noreturn]] static void serve(int fd, uid_t uid, const std::string& reply, Counters& counters);

  pid_t pid_ = -1;
  Counters* counters_ = nullptr;
};

}  // namespace jorv_testing
