// Test support: run a program with a given argv and environment, capture its output and how
// it ended, always within a time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "posix/fd.hpp"

namespace jorv_testing {

using namespace std::chrono_literals;

struct Command {
  std::string program;            // the file executed
  std::vector<std::string> argv;  // argv[0] included; empty means {program}
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string cwd;                // empty: the test's own
};

struct ProcessResult {
  std::string out;
  std::string err;
  std::optional<int> exit_status;  // set when the process exited
  std::optional<int> signal;       // set when a signal ended it
  bool timed_out = false;          // the limit passed and the process was killed
};

// One child process with its standard output and error captured through pipes. Its
// standard input is /dev/null and it dumps no core. The destructor kills and reaps it.
class Process {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Process(const Command& cmd) {
    std::vector<std::string> argv = cmd.argv.empty() ? std::vector<std::string>{cmd.program} : cmd.argv;
    std::vector<char*> c_argv, c_env;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    std::vector<std::string> env = cmd.env;
    for (auto& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw_errno("pipe2");
    posix::Fd out_read(out[0]), out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) throw_errno("pipe2");
    posix::Fd err_read(err[0]), err_write(err[1]);
    const posix::Fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until execve.
      ::dup2(null_fd.get(), STDIN_FILENO);
      ::dup2(out_write.get(), STDOUT_FILENO);
      ::dup2(err_write.get(), STDERR_FILENO);
      struct rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (!cmd.cwd.empty() && ::chdir(cmd.cwd.c_str()) != 0) ::_exit(126);
      ::execve(cmd.program.c_str(), c_argv.data(), c_env.data());
      ::_exit(127);
    }
    if (pid_ < 0) throw_errno("fork");
    // The child's ends of the pipes close here, so that its exit ends the output.
    out_fd_ = std::move(out_read);
    err_fd_ = std::move(err_read);
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  ~Process() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  void send_signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
  }

  // Reads output until `done()` holds or `timeout` passes; returns whether it held.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      pump(10ms);
    }
    return true;
  }

  // Waits until standard output contains `text`.
  bool wait_for_out(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    return wait_until([&] { return out_.find(text) != std::string::npos; }, timeout);
  }

  // Waits for the process to end, killing it when `timeout` passes, and returns everything.
  ProcessResult finish(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    ProcessResult r;
    int status = 0;
    while (!reaped_) {
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        reaped_ = true;
        break;
      }
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        r.timed_out = true;
        break;
      }
      pump(10ms);
    }
    // The pipes may still hold output; anything that keeps them open gets a short grace.
    const auto drain_deadline = std::min(deadline, Clock::now() + 2s);
    while ((out_fd_.valid() || err_fd_.valid()) && Clock::now() < drain_deadline) pump(10ms);
    if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = out_;
    r.err = err_;
    return r;
  }

 private:
  [[noreturn]] static void throw_errno(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }

  // Reads whatever arrives within `wait` into the buffers.
  void pump(std::chrono::milliseconds wait) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_fd_.valid()) fds[n++] = {out_fd_.get(), POLLIN, 0};
    if (err_fd_.valid()) fds[n++] = {err_fd_.get(), POLLIN, 0};
    if (n == 0) {
      ::poll(nullptr, 0, static_cast<int>(wait.count()));
      return;
    }
    if (::poll(fds, n, static_cast<int>(wait.count())) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      posix::Fd& fd = fds[i].fd == out_fd_.get() ? out_fd_ : err_fd_;
      std::string& buf = fds[i].fd == out_fd_.get() ? out_ : err_;
      char chunk[4096];
      const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
      if (got > 0) {
        buf.append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fd.close();
      }
    }
  }

  pid_t pid_ = -1;
  posix::Fd out_fd_;
  posix::Fd err_fd_;
  bool reaped_ = false;
  std::string out_;
  std::string err_;
};

// Runs `cmd` to its end within `timeout`.
inline ProcessResult run_process(const Command& cmd, std::chrono::milliseconds timeout = 10s) {
  Process p(cmd);
  return p.finish(timeout);
}

// Whether process `pid` has a handler installed for `sig`, read from /proc.
inline bool catches_signal(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (sig - 1)) & 1ULL;
    }
  }
  return false;
}

}  // namespace jorv_testing
