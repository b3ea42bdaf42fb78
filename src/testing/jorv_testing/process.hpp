// Test support: run a program with a given argv and environment, capture its output and how
// it ended, always within a time limit; wait for a condition within one; look at a process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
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
// Throws std::runtime_error when the pipes or the fork fail.
class Process {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Process(const Command& cmd);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  void send_signal(int sig);

  // Reads output until `done()` holds or `timeout` passes; returns whether it held.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Waits until standard output contains `text`.
  bool wait_for_out(std::string_view text, std::chrono::milliseconds timeout = 10s);

  // Waits for the process to end, killing it when `timeout` passes, and returns everything.
  ProcessResult finish(std::chrono::milliseconds timeout = 10s);

 private:
  // Reads whatever arrives within `wait` into the buffers.
  void pump(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  posix::Fd out_fd_;
  posix::Fd err_fd_;
  bool reaped_ = false;
  std::string out_;
  std::string err_;
};

// Calls `step` (by default, sleeps 10 ms) until `done()` holds or `timeout` passes; returns
// whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s,
                const std::function<void()>& step = {});

// Runs `cmd` to its end within `timeout`.
ProcessResult run_process(const Command& cmd, std::chrono::milliseconds timeout = 10s);

// Whether process `pid` no longer exists (it was reaped).
bool gone(pid_t pid);

// Gone, or dead and waiting for whoever adopted it to reap it.
bool dead(pid_t pid);

// Whether process `pid` has a handler installed for `sig`, read from /proc.
bool catches_signal(pid_t pid, int sig);

}  // namespace jorv_testing
