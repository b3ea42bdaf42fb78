/*
 * Starts a child with fork and execve and gathers its output through two pipes, which are read
 * only while the caller waits. wait_until, wait_for_out and finish all drive pump, which appends
 * to the buffers and closes an end at end of file. Between such calls a child that writes a lot
 * can block on a full pipe. `reaped_` records that waitpid has collected the child; from then on
 * its pid may belong to another process, so no signal goes to it.
 */
#include "jorv_testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "jorv_testing/files.hpp"

namespace jorv_testing {
namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Process::Process(const Command& cmd) {
  std::vector<std::string> argv = cmd.argv.empty() ? std::vector<std::string>{cmd.program} : cmd.argv;
  // These pointers lead into the strings of `argv` and `env`, which must stay unchanged until
  // execve. They are built before the fork because allocating in the child could wait for a lock
  // that another thread held.
  std::vector<char*> c_argv, c_env;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  std::vector<std::string> env = cmd.env;
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec removes the original pipe ends at execve; the copies that dup2 makes do not
  // inherit the flag and stay open.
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
    // A signal mask survives execve, so signals blocked in the test would stay blocked in the
    // program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A failed chdir shows up as exit status 126 and a failed execve as 127, not as an exception.
    if (!cmd.cwd.empty() && ::chdir(cmd.cwd.c_str()) != 0) ::_exit(126);
    ::execve(cmd.program.c_str(), c_argv.data(), c_env.data());
    ::_exit(127);
  }
  if (pid_ < 0) throw_errno("fork");
  // The child's ends of the pipes close here, so that its exit ends the output.
  out_fd_ = std::move(out_read);
  err_fd_ = std::move(err_read);
}

Process::~Process() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void Process::send_signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

bool Process::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // Reading between checks also keeps the child from stalling on a full pipe.
  return eventually(done, timeout, [this] { pump(10ms); });
}

bool Process::wait_for_out(std::string_view text, std::chrono::milliseconds timeout) {
  // The whole output so far is searched, so text split over two reads is found, and text that
  // arrived before the call counts.
  return wait_until([&] { return out_.find(text) != std::string::npos; }, timeout);
}

ProcessResult Process::finish(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  ProcessResult r;
  int status = 0;
  while (!reaped_) {
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      break;
    }
    // The deadline is looked at after waitpid, so a child that has already ended is not reported
    // as timed out, even with a timeout of zero.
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

void Process::pump(std::chrono::milliseconds wait) {
  pollfd fds[2];
  nfds_t n = 0;
  if (out_fd_.valid()) fds[n++] = {out_fd_.get(), POLLIN, 0};
  if (err_fd_.valid()) fds[n++] = {err_fd_.get(), POLLIN, 0};
  // With both pipes closed, poll without descriptors just sleeps, so that callers looping on pump
  // do not spin.
  if (n == 0) {
    ::poll(nullptr, 0, static_cast<int>(wait.count()));
    return;
  }
  if (::poll(fds, n, static_cast<int>(wait.count())) <= 0) return;
  for (nfds_t i = 0; i < n; ++i) {
    // Any event leads to a read: a closed pipe may report only POLLHUP, and the read then returns
    // 0.
    if (fds[i].revents == 0) continue;
    // Once standard output has closed, standard error takes slot 0, so the descriptor decides the
    // buffer, not the index.
    posix::Fd& fd = fds[i].fd == out_fd_.get() ? out_fd_ : err_fd_;
    std::string& buf = fds[i].fd == out_fd_.get() ? out_ : err_;
    char chunk[4096];
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got > 0) {
      buf.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      // End of file or a real error closes this end; after EINTR it stays open for the next pump.
      fd.close();
    }
  }
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                const std::function<void()>& step) {
  const auto deadline = Process::Clock::now() + timeout;
  // The condition is tested before the clock, so it gets one check even with a zero timeout and
  // another after the last step.
  while (!done()) {
    if (Process::Clock::now() >= deadline) return false;
    if (step) {
      step();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return true;
}

ProcessResult run_process(const Command& cmd, std::chrono::milliseconds timeout) {
  Process p(cmd);
  return p.finish(timeout);
}

// Signal 0 only tests for existence. EPERM would mean that the process exists, and so does one
// that is dead but not yet reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool dead(pid_t pid) {
  // The state is read first: a process reaped in between is gone by the second look.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may contain ')' itself, so the last one counts. In
  // "7 (a) b) Z 1" it is at index 7 and the state, Z, at 9.
  const auto paren = stat.rfind(')');
  return gone(pid) || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

bool catches_signal(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      // Signal n is bit n - 1 of the hexadecimal mask: SIGTERM, 15, is bit 14, so a mask of 4000
      // means it is caught.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (sig - 1)) & 1ULL;
    }
  }
  return false;
}

}  // namespace jorv_testing
