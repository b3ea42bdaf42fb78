/*
 * Runs a Unix socket server in a forked child under another user id. The constructor binds the
 * socket, forks and waits until the child listens; the child then takes one connection at a time,
 * sends a fixed reply to the first data and counts what it received. It reports through counters
 * in shared memory, which the parent polls. The child's loop has no end of its own, so the
 * destructor kills it.
 */
#include "jorv_testing/foreign_listener.hpp"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include "posix/fd.hpp"

namespace jorv_testing {

ForeignListener::ForeignListener(const std::string& socket_file, uid_t uid, std::string reply) {
  // Shared with the child, which updates it; written before the fork.
  void* shared = ::mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
  counters_ = new (shared) Counters{};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path of exactly this size is refused too, because the copy below adds a terminating null.
  if (socket_file.size() >= sizeof addr.sun_path) throw std::runtime_error("path too long");
  std::memcpy(addr.sun_path, socket_file.c_str(), socket_file.size() + 1);
  posix::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Bound before the fork, with the parent's rights, so the other user needs no write access to
  // the directory.
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind " + socket_file + ": " + std::strerror(errno));
  }
  pid_ = ::fork();
  if (pid_ == 0) serve(fd.get(), uid, reply, *counters_);  // never returns
  // The child has its own copy; with this one closed, the socket goes away when the child dies.
  fd.close();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Listening is the child's first step after switching; connecting before it is refused.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counters_->listening.load() == 0) {
    if (counters_->failed.load() != 0 || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the listener could not switch to its user or listen");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ForeignListener::~ForeignListener() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ::munmap(counters_, sizeof(Counters));
}

bool ForeignListener::wait_for_connections(long n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Counts connections that are finished, not merely accepted. The count is looked at before the
  // time, so a zero limit still succeeds if `n` is already reached.
  while (counters_->connections.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void ForeignListener::serve(int fd, uid_t uid, const std::string& reply, Counters& counters) {
  // Groups are changed while the process still has the right to. Listening comes after the switch
  // because the kernel records the listener's credentials at that point, and SO_PEERCRED shows
  // them to clients.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
      ::setresuid(uid, uid, uid) != 0 || ::listen(fd, 16) != 0) {
    counters.failed.store(1);
    ::_exit(1);
  }
  counters.listening.store(1);
  for (;;) {
    posix::Fd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    long got = 0;
    bool answered = false;
    char buf[4096];
    for (;;) {
      pollfd p{conn.get(), POLLIN, 0};
      // Ten seconds of silence end the connection, so that an idle client does not hold up those
      // waiting behind it.
      if (::poll(&p, 1, 10000) != 1) break;
      const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got += n;
      // The request head and its small body come in one piece from the clients tested.
      if (!answered) {
        ::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
        // Later data is still read and counted, until the client closes.
        answered = true;
      }
    }
    conn.close();
    // Bytes are added before the connection is counted, so a test that has waited for the
    // connection finds them included.
    counters.bytes.fetch_add(got);
    counters.connections.fetch_add(1);
  }
}

}  // namespace jorv_testing
