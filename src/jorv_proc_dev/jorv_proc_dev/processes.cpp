#include "jorv_proc_dev/processes.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include <boost/throw_exception.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "jorv_proc_dev/run_limits.hpp"
#include "posix/fd.hpp"
#include "posix/os_error.hpp"
#include "posix/proc.hpp"

extern char** environ;

namespace jorv_proc_dev {
namespace {

using jorv_proc_sdk::ActionSpec;
using posix::os_error_text;

constexpr std::pair<std::string_view, int> signal_names[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ABRT", SIGABRT},   {"KILL", SIGKILL},
    {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"ALRM", SIGALRM}, {"TERM", SIGTERM},   {"CONT", SIGCONT},
    {"STOP", SIGSTOP}, {"TSTP", SIGTSTP}, {"PWR", SIGPWR},   {"WINCH", SIGWINCH},
};

// The supervisor's environment with the action's entries laid over it, and the run's mark
// last: neither an inherited mark nor the action's "env" can take the run out of its hold.
std::vector<std::string> child_environment(const ActionSpec& spec, const std::string& mark) {
  const std::string mark_name(run_mark_variable);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (name == mark_name || (spec.env && spec.env->contains(name))) continue;
    env.emplace_back(entry);
  }
  if (spec.env) {
    for (const auto& [name, value] : *spec.env) {
      if (name != mark_name) env.push_back(name + "=" + value);
    }
  }
  env.push_back(mark);
  return env;
}

// What the child needs, made before fork: after it, only async-signal-safe calls.
struct ChildPlan {
  std::vector<std::string> env;
  std::vector<char*> envp;
  std::string script;
  const char* dir = nullptr;
  int output = -1;
  bool terminal = false;  // `output` is a pseudo-terminal, standard input too
  posix::Fd null_fd;
  posix::Fd join_cgroup;  // the run's cgroup.procs, or nothing
  posix::Fd report_read, report_write;
  pid_t parent = 0;
};

// The steps whose failure the child reports.
enum ChildStep : int { enter_dir = 1, exec_script = 2, join_cgroup = 3, take_terminal = 4 };

[[noreturn]] void run_child(ChildPlan& plan) {
  // On a terminal the run leads a session of its own, whose process group is the run's, with
  // the terminal as its controlling one.
  int terminal_errno = 0;
  if (!plan.terminal) {
    ::setpgid(0, 0);
  } else if (::setsid() < 0 || ::ioctl(plan.output, TIOCSCTTY, 0) != 0) {
    terminal_errno = errno;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != plan.parent) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::dup2(plan.terminal ? plan.output : plan.null_fd.get(), STDIN_FILENO);
  ::dup2(plan.output, STDOUT_FILENO);
  ::dup2(plan.output, STDERR_FILENO);
  // Nothing else of ours crosses exec: not the listening socket, not the connection whose
  // request started this child. The report pipe stays open until exec itself.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  int failure[2] = {0, 0};
  // The cgroup is joined before exec, so that nothing the script starts is ever outside it.
  if (terminal_errno != 0) {
    failure[0] = take_terminal;
    errno = terminal_errno;
  } else if (plan.join_cgroup.valid() && ::write(plan.join_cgroup.get(), "0", 1) != 1) {
    failure[0] = join_cgroup;
  } else if (plan.dir && ::chdir(plan.dir) != 0) {
    failure[0] = enter_dir;
  } else {
    char* argv[] = {plan.script.data(), nullptr};
    ::execve(argv[0], argv, plan.envp.data());
    failure[0] = exec_script;
  }
  failure[1] = errno;
  [[maybe_unused]] auto n = ::write(plan.report_write.get(), failure, sizeof failure);
  ::_exit(127);
}

// The child's report of a failed step, read until exec closes the pipe; {0, 0} when it
// reached exec.
std::pair<int, int> read_report(int fd) {
  int failure[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(failure) + got, sizeof failure - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return got == sizeof failure ? std::pair{failure[0], failure[1]} : std::pair{0, 0};
}

SpawnFailure describe_failure(const ActionSpec& spec, const RunHold& hold, int step, int err) {
  switch (step) {
    case enter_dir:
      return {
          fmt::format("cannot enter directory {}: {}", spec.dir.value_or(""), os_error_text(err)),
          true};
    case join_cgroup:
      return {fmt::format("cannot join the cgroup {}: {}", hold.cgroup, os_error_text(err)), false};
    case take_terminal:
      return {fmt::format("cannot make the pseudo-terminal its controlling terminal: {}",
                          os_error_text(err)),
              false};
    default: return {fmt::format("cannot run {}: {}", spec.script, os_error_text(err)), true};
  }
}

// Forks and runs the plan; the child's pid, or why it did not start.
boost::system::result<pid_t, SpawnFailure> fork_child(ChildPlan& plan, const ActionSpec& spec,
                                                      const RunHold& hold) {
  // Blocked across fork so that no handler of ours runs in the child before it resets them.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  plan.parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  plan.report_write.close();
  if (pid < 0) {
    return SpawnFailure{fmt::format("cannot fork: {}", os_error_text(fork_errno))};
  }
  // Also here, so that the group exists whichever side runs first; but not for a session of
  // its own, which a process group leader cannot make (the report below waits for it).
  if (!plan.terminal) ::setpgid(pid, pid);
  const auto [step, err] = read_report(plan.report_read.get());
  if (step == 0) return pid;
  ::waitpid(pid, nullptr, 0);
  return describe_failure(spec, hold, step, err);
}

}  // namespace

void throw_exception_from_error(const SpawnFailure& f, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(f.message), loc);
}

std::optional<int> signal_by_name(std::string_view name) {
  if (name.starts_with("SIG")) name.remove_prefix(3);
  for (const auto& [n, sig] : signal_names) {
    if (n == name) return sig;
  }
  return std::nullopt;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exited with status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("ended ({})", status);
}

std::string describe_stop(int status, int stop_signal) {
  if (!WIFSIGNALED(status)) return fmt::format("stopped ({})", describe_status(status));
  const int sig = WTERMSIG(status);
  const auto named = std::find_if(std::begin(signal_names), std::end(signal_names),
                                  [&](const auto& entry) { return entry.second == sig; });
  const std::string name =
      named == std::end(signal_names) ? fmt::format("signal {}", sig) : fmt::format("SIG{}", named->first);
  if (sig == stop_signal) return fmt::format("stopped ({}, its stop signal)", name);
  if (sig == SIGKILL) return "stopped (SIGKILL after its stop timeout)";
  return fmt::format("stopped ({})", describe_status(status));
}

ProcessSet::ProcessSet(boost::asio::any_io_executor executor, Reaping reaping,
                       std::shared_ptr<const Containment> containment, OnExit on_exit,
                       std::function<void()> after_reaping)
    : reaping_(reaping),
      containment_(std::move(containment)),
      on_exit_(std::move(on_exit)),
      after_reaping_(std::move(after_reaping)),
      sigchld_(executor, SIGCHLD) {
  if (reaping_ == Reaping::all_descendants && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    spdlog::warn(
        "cannot become the child subreaper ({}): processes that leave their action's "
        "process group may outlive the supervisor",
        os_error_text(errno));
  }
  watch();
}

ProcessSet::~ProcessSet() {
  // Nothing to look for (a look at /proc each) when it never started anything.
  if (next_run_ > 1) end_everything();
  if (reaping_ == Reaping::all_descendants) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  containment_->remove_cgroups();
}

void ProcessSet::end_everything() {
  containment_->kill_all();
  for (const auto& [pid, hold] : runs_) {
    containment_->end_run(hold, pid);
    ::waitpid(pid, nullptr, 0);
  }
  runs_.clear();
  if (reaping_ == Reaping::all_descendants) {
    // Bounded: whatever SIGKILL has not ended within a second is left to init.
    for (int round = 0; round < 100 && !idle(); ++round) {
      for (const pid_t pid : posix::descendants_of(::getpid())) ::kill(pid, SIGKILL);
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      if (!idle()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

boost::system::result<pid_t, SpawnFailure> ProcessSet::spawn(const ActionSpec& spec, int output) {
  const auto hold = containment_->hold(next_run_++);
  if (!hold) return SpawnFailure{hold.error().message};
  ChildPlan plan{
      .env = child_environment(spec, hold->mark),
      .script = spec.script,
      .output = output,
      .terminal = runs_on_terminal(spec)};
  for (auto& e : plan.env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  if (spec.dir) plan.dir = spec.dir->c_str();
  plan.null_fd = posix::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!hold->cgroup.empty()) {
    plan.join_cgroup =
        posix::Fd(::open((hold->cgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  }
  int report[2] = {-1, -1};
  const bool prepared = plan.null_fd.valid() &&
                        (hold->cgroup.empty() || plan.join_cgroup.valid()) &&
                        ::pipe2(report, O_CLOEXEC) == 0;
  const int prepare_errno = errno;
  plan.report_read = posix::Fd(report[0]);
  plan.report_write = posix::Fd(report[1]);
  auto started =
      prepared
          ? fork_child(plan, spec, *hold)
          : SpawnFailure{fmt::format("cannot prepare the child: {}", os_error_text(prepare_errno))};
  if (!started) {
    containment_->release(*hold);
    return started;
  }
  runs_.emplace(*started, std::move(*hold));
  return started;
}

void ProcessSet::signal(const std::vector<pid_t>& leaders, int sig) {
  std::vector<RunTarget> targets;
  for (const pid_t pid : leaders) {
    if (auto it = runs_.find(pid); it != runs_.end()) targets.push_back({&it->second, pid});
  }
  containment_->signal(targets, sig);
}

void ProcessSet::terminate_strays() {
  if (reaping_ != Reaping::all_descendants) return;
  std::set<pid_t> leaders;
  for (const auto& [pid, hold] : runs_) leaders.insert(pid);
  containment_->terminate_strays(leaders);
}

void ProcessSet::kill_everything() {
  containment_->kill_all();
  for (const auto& [pid, hold] : runs_) containment_->end_run(hold, pid);
  if (reaping_ == Reaping::all_descendants) {
    for (const pid_t pid : posix::descendants_of(::getpid())) ::kill(pid, SIGKILL);
  }
}

bool ProcessSet::idle() const {
  if (!runs_.empty()) return false;
  if (reaping_ != Reaping::all_descendants) return true;
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0;
}

void ProcessSet::watch() {
  sigchld_.async_wait(
      [this, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code& ec, int) {
        if (ec || alive.expired()) return;
        reap();
        watch();
      });
}

// SIGCHLD merges, so every leader is looked at. Only our own pids are waited for, unless every
// descendant is ours: the process may have other children (tests do).
void ProcessSet::reap() {
  std::vector<pid_t> leaders;
  for (const auto& [pid, hold] : runs_) leaders.push_back(pid);
  for (const pid_t pid : leaders) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      // Reaped by someone else: gone all the same, and waiting for it would never end.
      if (errno == ECHILD) {
        auto node = runs_.extract(pid);
        containment_->end_run(node.mapped(), 0);  // its group id may be another's by now
        draining_.push_back(std::move(node.mapped()));
        on_exit_(pid, std::nullopt);
      }
      continue;
    }
    if (info.si_pid == pid) reap_leader(pid);
  }
  if (reaping_ == Reaping::all_descendants) reap_strays();
  remove_drained();
  after_reaping_();
}

void ProcessSet::reap_leader(pid_t pid) {
  // While the leader is an unreaped zombie its group id cannot be reused: the rest of its run
  // goes with it, and with cgroups whatever else the run still holds.
  auto node = runs_.extract(pid);
  containment_->end_run(node.mapped(), pid);
  int status = 0;
  ::waitpid(pid, &status, 0);
  draining_.push_back(std::move(node.mapped()));
  on_exit_(pid, status);
}

// Looked at after the leaders, so that an action that ended just now still takes its run
// with it.
void ProcessSet::reap_strays() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
    const pid_t pid = info.si_pid;
    if (runs_.contains(pid)) {
      reap_leader(pid);
      continue;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) break;
    spdlog::info("process {}, left behind by an action, {}", pid, describe_status(status));
  }
}

void ProcessSet::remove_drained() {
  std::erase_if(draining_, [&](const RunHold& hold) { return containment_->release(hold); });
}
}  // namespace jorv_proc_dev
