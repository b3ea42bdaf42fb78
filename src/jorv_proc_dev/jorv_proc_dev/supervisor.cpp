#include "jorv_proc_dev/supervisor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/throw_exception.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "jorv_proc_dev/safe_paths.hpp"
#include "openrpc/error.hpp"
#include "posix/fd.hpp"

extern char** environ;

namespace jorv_proc_dev {
namespace {

namespace asio = boost::asio;
using jorv_proc_sdk::ActionSpec;
using openrpc::os_error_text;

constexpr std::pair<std::string_view, int> signal_names[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},     {"QUIT", SIGQUIT},   {"ABRT", SIGABRT},
    {"KILL", SIGKILL}, {"USR1", SIGUSR1},   {"USR2", SIGUSR2},   {"ALRM", SIGALRM},
    {"TERM", SIGTERM}, {"CONT", SIGCONT},   {"STOP", SIGSTOP},   {"TSTP", SIGTSTP},
    {"PWR", SIGPWR},   {"WINCH", SIGWINCH},
};

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exited with status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("ended ({})", status);
}

// A name that can stand as a file name in the state directory.
bool is_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The supervisor's environment with the action's entries laid over it.
std::vector<std::string> child_environment(const ActionSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (spec.env && spec.env->contains(name)) continue;
    env.emplace_back(entry);
  }
  if (spec.env) {
    for (const auto& [name, value] : *spec.env) env.push_back(name + "=" + value);
  }
  return env;
}

struct Spawned {
  pid_t pid = 0;
  std::string error;  // set when nothing runs
};

// Forks and execs `spec.script` (no shell, no PATH search) in its own process group, output
// appended to `log_path`. The exec outcome comes back through a close-on-exec pipe, so a
// missing or non-executable script is reported here rather than as an exit status.
Spawned spawn(const ActionSpec& spec, const std::string& log_path) {
  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string script = spec.script;
  char* argv[] = {script.data(), nullptr};
  const char* dir = spec.dir ? spec.dir->c_str() : nullptr;

  auto log = open_log_file(log_path);
  if (!log) return {0, log.error().message};
  posix::Fd log_fd = std::move(*log);
  posix::Fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int report_fds[2];
  if (!null_fd.valid() || ::pipe2(report_fds, O_CLOEXEC) != 0) {
    return {0, fmt::format("cannot prepare the child: {}", os_error_text(errno))};
  }
  posix::Fd report_read(report_fds[0]), report_write(report_fds[1]);

  // Blocked across fork so that no handler of ours runs in the child before it resets them.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until execve.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null_fd.get(), STDIN_FILENO);
    ::dup2(log_fd.get(), STDOUT_FILENO);
    ::dup2(log_fd.get(), STDERR_FILENO);
    // Nothing else of ours crosses exec: not the listening socket, not the connection whose
    // request started this child. The report pipe stays open until exec itself.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    int failure[2] = {0, 0};
    if (dir && ::chdir(dir) != 0) {
      failure[0] = 1;
    } else {
      ::execve(argv[0], argv, envp.data());
      failure[0] = 2;
    }
    failure[1] = errno;
    [[maybe_unused]] auto n = ::write(report_write.get(), failure, sizeof failure);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  report_write.close();
  log_fd.close();
  null_fd.close();
  if (pid < 0) {
    return {0, fmt::format("cannot fork: {}", os_error_text(fork_errno))};
  }
  ::setpgid(pid, pid);  // also here, so that the group exists whichever side runs first

  int failure[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(failure) + got, sizeof failure - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  report_read.close();
  if (got == 0) return {pid, {}};

  int status = 0;
  ::waitpid(pid, &status, 0);
  if (failure[0] == 1) {
    return {0, fmt::format("cannot enter directory {}: {}", *spec.dir, os_error_text(failure[1]))};
  }
  return {0, fmt::format("cannot run {}: {}", spec.script, os_error_text(failure[1]))};
}

}  // namespace

std::vector<pid_t> descendants_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      std::ifstream stat(fmt::format("/proc/{}/stat", pid));
      std::string line;
      if (!std::getline(stat, line)) continue;  // ended meanwhile
      // "pid (comm) state ppid ...": the name may hold anything, so read after its last ')'.
      const auto paren = line.rfind(')');
      if (paren == std::string::npos) continue;
      std::istringstream rest(line.substr(paren + 1));
      std::string state;
      pid_t ppid = 0;
      if (rest >> state >> ppid) parent[static_cast<pid_t>(pid)] = ppid;
    }
    ::closedir(proc);
  }
  std::vector<pid_t> found;
  for (const auto& [pid, ppid] : parent) {
    // Bounded by the number of processes, in case pids reused meanwhile make a cycle.
    pid_t up = ppid;
    for (std::size_t hops = 0; up > 1 && up != root && hops < parent.size(); ++hops) {
      auto next = parent.find(up);
      up = next == parent.end() ? 0 : next->second;
    }
    if (up == root && pid != root) found.push_back(pid);
  }
  return found;
}

void throw_exception_from_error(const Refusal& r, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(r.message), loc);
}

std::optional<int> signal_by_name(std::string_view name) {
  if (name.starts_with("SIG")) name.remove_prefix(3);
  for (const auto& [n, sig] : signal_names) {
    if (n == name) return sig;
  }
  return std::nullopt;
}

Supervisor::Supervisor(asio::any_io_executor executor, std::string state_dir, Reaping reaping,
                       std::chrono::milliseconds shutdown_grace)
    : executor_(std::move(executor)),
      state_dir_(std::move(state_dir)),
      reaping_(reaping),
      shutdown_grace_(shutdown_grace),
      sigchld_(executor_, SIGCHLD),
      shutdown_timer_(executor_) {
  if (reaping_ == Reaping::all_descendants && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    spdlog::warn("cannot become the child subreaper ({}): processes that leave their action's "
                 "process group may outlive the supervisor",
                 os_error_text(errno));
  }
  watch_children();
}

Supervisor::~Supervisor() {
  for (const auto& [pid, owner] : by_pid_) {
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  if (reaping_ != Reaping::all_descendants) return;
  // Bounded: whatever SIGKILL has not ended within a second is left to init.
  for (int round = 0; round < 100 && has_children(); ++round) {
    for (const pid_t pid : descendants_of(::getpid())) ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (has_children()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

void Supervisor::watch_children() {
  sigchld_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code& ec, int) {
    if (ec || alive.expired()) return;
    reap();
    watch_children();
  });
}

// SIGCHLD merges, so every known child is looked at. Only our own pids are waited for, unless
// every descendant is ours: the process may have other children (tests do).
void Supervisor::reap() {
  std::vector<pid_t> pids;
  for (const auto& [pid, owner] : by_pid_) pids.push_back(pid);
  for (const pid_t pid : pids) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      // Reaped by someone else: gone all the same, and waiting for it would never end.
      if (errno == ECHILD) on_exit(pid, std::nullopt);
      continue;
    }
    if (info.si_pid == pid) reap_action(pid);
  }
  if (reaping_ == Reaping::all_descendants) {
    // Looked at before reaping, so that an action that ended just now still takes its
    // process group with it.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
      const pid_t pid = info.si_pid;
      if (by_pid_.contains(pid)) {
        reap_action(pid);
        continue;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != pid) break;
      spdlog::info("process {}, left behind by an action, {}", pid, describe_status(status));
    }
  }
  check_done();
}

void Supervisor::reap_action(pid_t pid) {
  // While the leader is an unreaped zombie its group id cannot be reused: whatever it
  // left behind in its group goes with it.
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  on_exit(pid, status);
}

Outcome<void> Supervisor::action_set(ActionSpec spec) {
  if (!is_file_name(spec.name)) {
    return Refusal{invalid_params, fmt::format("invalid action name \"{}\": it names the action's "
                                               "log file, so it must be a file name",
                                               spec.name)};
  }
  if (spec.interpreter && *spec.interpreter != "exec") {
    return Refusal{invalid_params,
                   fmt::format("action \"{}\": unsupported interpreter \"{}\" (only \"exec\")",
                               spec.name, *spec.interpreter)};
  }
  if (spec.stop_signal && !signal_by_name(*spec.stop_signal)) {
    return Refusal{invalid_params, fmt::format("action \"{}\": unknown stop_signal \"{}\"",
                                               spec.name, *spec.stop_signal)};
  }
  spdlog::info("action {} registered: {}", spec.name, spec.script);
  if (spec.health_checks && !spec.health_checks->empty()) {
    spdlog::info("action {}: {} health check(s) recorded, not enforced", spec.name,
                 spec.health_checks->size());
  }
  if (spec.kill_other) spdlog::info("action {}: kill_other recorded, not enforced", spec.name);
  std::string name = spec.name;
  actions_.insert_or_assign(std::move(name), std::move(spec));
  return {};
}

void Supervisor::service_set(jorv_proc_sdk::ServiceConfig config) {
  spdlog::info("service {} registered with {} action(s)", config.service.name,
               config.service.actions ? config.service.actions->size() : 0);
  Service& service = services_[config.service.name];
  service.config = std::move(config);
}

Outcome<std::int64_t> Supervisor::restart(const std::string& name) {
  auto it = services_.find(name);
  if (it == services_.end()) {
    return Refusal{unknown_service, fmt::format("unknown service \"{}\"", name)};
  }
  Service& service = it->second;
  for (const auto& action : service.config.service.actions.value_or(std::vector<std::string>{})) {
    if (!actions_.contains(action)) {
      return Refusal{unknown_action,
                     fmt::format("service \"{}\" names unknown action \"{}\"", name, action)};
    }
  }
  if (shutting_down_) return Refusal{shutting_down, "the supervisor is shutting down"};
  service.started = true;
  ++service.run_id;
  spdlog::info("service {}: restart (run {})", name, service.run_id);
  stop_runs(service);
  if (any_alive(service)) {
    service.restart_pending = true;
  } else {
    start_all(service);
  }
  return next_job_++;
}

Outcome<std::int64_t> Supervisor::stop(const std::string& name) {
  auto it = services_.find(name);
  if (it == services_.end()) {
    return Refusal{unknown_service, fmt::format("unknown service \"{}\"", name)};
  }
  spdlog::info("service {}: stop", name);
  it->second.restart_pending = false;
  return stop_runs(it->second);
}

Outcome<jorv_proc_sdk::ServiceStatusOutput> Supervisor::status(const std::string& name) const {
  auto it = services_.find(name);
  if (it == services_.end()) {
    return Refusal{unknown_service, fmt::format("unknown service \"{}\"", name)};
  }
  const Service& service = it->second;
  jorv_proc_sdk::ServiceStatusOutput out{.current_run_id = service.run_id,
                                         .name = name,
                                         .restarts = service.restarts,
                                         .state = state_of(service)};
  if (!service.order.empty()) {
    if (auto run = service.runs.find(service.order.front());
        run != service.runs.end() && run->second.pid != 0) {
      out.pid = run->second.pid;
    }
  }
  return out;
}

void Supervisor::shutdown(std::function<void()> done) {
  if (shutting_down_) {
    spdlog::warn("second stop request: killing every action now");
    kill_everything();
    return;
  }
  shutting_down_ = true;
  on_done_ = std::move(done);
  for (auto& [name, service] : services_) {
    service.restart_pending = false;
    stop_runs(service);
  }
  if (reaping_ == Reaping::all_descendants) {
    // Whatever left its action's process group did not get the action's stop signal.
    for (const pid_t pid : descendants_of(::getpid())) {
      if (!by_pid_.contains(::getpgid(pid))) ::kill(pid, SIGTERM);
    }
  }
  kill_after(shutdown_grace_);
  check_done();
}

void Supervisor::kill_everything() {
  for (const auto& [pid, owner] : by_pid_) {
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  }
  if (reaping_ == Reaping::all_descendants) {
    for (const pid_t pid : descendants_of(::getpid())) ::kill(pid, SIGKILL);
  }
}

void Supervisor::kill_after(std::chrono::milliseconds delay) {
  shutdown_timer_.expires_after(delay);
  shutdown_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code& ec) {
    if (ec || alive.expired() || !on_done_) return;
    spdlog::warn("shutdown: SIGKILL for whatever still runs");
    kill_everything();
    // A process forked just before its parent was killed escaped this round.
    kill_after(std::chrono::milliseconds(100));
  });
}

void Supervisor::on_exit(pid_t pid, std::optional<int> wait_status) {
  auto owner = by_pid_.find(pid);
  if (owner == by_pid_.end()) return;
  const auto [service_name, action] = owner->second;
  by_pid_.erase(owner);
  Service& service = services_.at(service_name);
  Run& run = service.runs.at(action);
  run.pid = 0;
  run.alarm.cancel();
  const std::string how = wait_status ? describe_status(*wait_status) : "ended (reaped elsewhere)";
  const bool clean = wait_status && WIFEXITED(*wait_status) && WEXITSTATUS(*wait_status) == 0;

  if (run.phase == Phase::stopping) {
    run.phase = std::exchange(run.after_stop, Phase::idle);
    spdlog::info("action {} (pid {}) stopped: {}", action, pid, how);
    if (service.restart_pending && !any_alive(service)) {
      service.restart_pending = false;
      start_all(service);
    }
  } else if (shutting_down_) {
    run.phase = Phase::idle;
  } else {
    const auto& policy = run.spec.retry_policy;
    const std::int64_t max_attempts =
        policy ? policy->max_attempts.value_or(default_max_attempts) : 0;
    if (run.attempts < max_attempts) {
      // A process that had come up and then ended begins a new start, with its own limit.
      if (run.phase == Phase::running) arm_start_limit(service, action);
      ++run.attempts;
      ++service.restarts;
      ++service.run_id;
      // Any numbers may come from the wire: doubling stops at the ceiling, never past it.
      const std::int64_t ceiling =
          std::max<std::int64_t>(0, policy->max_delay_ms.value_or(3'600'000));
      std::int64_t delay =
          std::clamp<std::int64_t>(policy->delay_ms.value_or(default_delay_ms), 0, ceiling);
      if (policy->backoff.value_or(false)) {
        for (std::int64_t i = 1; i < run.attempts && delay < ceiling; ++i) {
          delay = delay > ceiling / 2 ? ceiling : delay * 2;
        }
      }
      run.phase = Phase::waiting;
      spdlog::warn("action {} (pid {}) {}; restart {} of {} in {} ms", action, pid, how,
                   run.attempts, max_attempts, delay);
      schedule(service, action, Due::retry, delay);
    } else if (!policy && clean) {
      run.phase = Phase::ended;
      run.start_limit.cancel();
      spdlog::info("action {} (pid {}) {}", action, pid, how);
    } else {
      spdlog::error("action {} (pid {}) {}; giving up after {} restart(s)", action, pid, how,
                    run.attempts);
      give_up(service, action);
    }
  }
  check_done();
}

void Supervisor::start_all(Service& service) {
  // One process per action, however often the service lists it.
  service.order.clear();
  for (const auto& action : service.config.service.actions.value_or(std::vector<std::string>{})) {
    if (std::find(service.order.begin(), service.order.end(), action) == service.order.end()) {
      service.order.push_back(action);
    }
  }
  for (const auto& action : service.order) {
    Run& run = service.runs[action];
    run.alarm.cancel();
    run.start_limit.cancel();
    run.after_stop = Phase::idle;
    run.attempts = 0;
    // Registration may have changed since the check in restart(); a missing action fails.
    if (auto spec = actions_.find(action); spec != actions_.end()) {
      run.spec = spec->second;
      arm_start_limit(service, action);
      start(service, action);
    } else {
      spdlog::error("action {} is no longer registered", action);
      give_up(service, action);
    }
    // The actions after it would only be stopped again.
    if (run.phase == Phase::gave_up) break;
  }
}

void Supervisor::start(Service& service, const std::string& action) {
  Run& run = service.runs.at(action);
  const Spawned spawned = spawn(run.spec, fmt::format("{}/{}.log", state_dir_, action));
  if (!spawned.error.empty()) {
    spdlog::error("action {}: {}", action, spawned.error);
    give_up(service, action);
    return;
  }
  run.pid = spawned.pid;
  run.phase = Phase::starting;
  by_pid_[spawned.pid] = {service.config.service.name, action};
  spdlog::info("action {} started: pid {}", action, spawned.pid);
  const auto& policy = run.spec.retry_policy;
  schedule(service, action, Due::stable,
           policy ? policy->stability_period_ms.value_or(default_stability_period_ms)
                  : default_stability_period_ms);
}

void Supervisor::give_up(Service& service, const std::string& action) {
  Run& run = service.runs.at(action);
  if (run.pid != 0) {
    stop_run(service, action);
    run.after_stop = Phase::gave_up;
  } else {
    run.alarm.cancel();
    run.start_limit.cancel();
    run.phase = Phase::gave_up;
  }
  std::size_t stopped = 0;
  for (auto& [other, other_run] : service.runs) {
    if (other != action && stop_run(service, other)) ++stopped;
  }
  if (stopped > 0) {
    spdlog::warn("service {}: action {} failed; stopping its {} other action(s)",
                 service.config.service.name, action, stopped);
  }
}

bool Supervisor::stop_run(Service& service, const std::string& action) {
  Run& run = service.runs.at(action);
  run.start_limit.cancel();
  switch (run.phase) {
    case Phase::waiting:
      run.alarm.cancel();
      run.phase = Phase::idle;
      return true;
    case Phase::starting:
    case Phase::running: {
      const int sig = signal_by_name(run.spec.stop_signal.value_or("SIGTERM")).value_or(SIGTERM);
      signal_run(run, sig);
      run.phase = Phase::stopping;
      spdlog::info("action {} (pid {}): sent signal {}", action, run.pid, sig);
      schedule(service, action, Due::kill,
               run.spec.stop_timeout_ms.value_or(default_stop_timeout_ms));
      return true;
    }
    default:
      return false;
  }
}

std::int64_t Supervisor::stop_runs(Service& service) {
  std::int64_t cancelled = 0;
  for (auto& [action, run] : service.runs) {
    run.after_stop = Phase::idle;  // a stop asked for ends in "exited", not "failed"
    if (stop_run(service, action)) {
      ++cancelled;
    } else if (run.phase == Phase::ended || run.phase == Phase::gave_up) {
      run.phase = Phase::idle;
    }
  }
  return cancelled;
}

void Supervisor::signal_run(Run& run, int sig) {
  if (run.pid == 0) return;
  if (::kill(-run.pid, sig) != 0) ::kill(run.pid, sig);
}

void Supervisor::arm_start_limit(Service& service, const std::string& action) {
  Run& run = service.runs.at(action);
  const auto& policy = run.spec.retry_policy;
  // A limit of 0 or less can never be met: it counts as none.
  if (policy && policy->start_timeout_ms.value_or(0) > 0) {
    schedule(service, action, Due::start_limit, *policy->start_timeout_ms);
  } else {
    run.start_limit.cancel();
  }
}

void Supervisor::schedule(Service& service, const std::string& action, Due due,
                          std::int64_t delay_ms) {
  Run& run = service.runs.at(action);
  Alarm& alarm = due == Due::start_limit ? run.start_limit : run.alarm;
  alarm.cancel();
  if (!alarm.timer) alarm.timer = std::make_shared<asio::steady_timer>(executor_);
  // A delay from the wire longer than the timer's clock can count saturates there instead of
  // wrapping round to a short one.
  constexpr std::int64_t longest_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(asio::steady_timer::duration::max())
          .count();
  alarm.timer->expires_after(
      std::chrono::milliseconds(std::clamp<std::int64_t>(delay_ms, 0, longest_ms)));
  alarm.timer->async_wait([this, alive = std::weak_ptr<int>(alive_),
                           service_name = service.config.service.name, action,
                           epoch = alarm.epoch, due](const boost::system::error_code& ec) {
    if (ec || alive.expired()) return;
    Run& r = services_.at(service_name).runs.at(action);
    if ((due == Due::start_limit ? r.start_limit : r.alarm).epoch != epoch) return;
    on_due(service_name, action, due);
  });
}

void Supervisor::on_due(const std::string& service_name, const std::string& action, Due due) {
  Service& service = services_.at(service_name);
  Run& run = service.runs.at(action);
  switch (due) {
    case Due::stable:
      if (run.phase != Phase::starting) return;
      run.phase = Phase::running;
      run.attempts = 0;
      run.start_limit.cancel();
      spdlog::info("action {} (pid {}) stayed up: running", action, run.pid);
      return;
    case Due::retry:
      if (run.phase == Phase::waiting) start(service, action);
      return;
    case Due::kill:
      if (run.phase == Phase::stopping && run.pid != 0) {
        spdlog::warn("action {} (pid {}) still runs after its stop time: SIGKILL", action, run.pid);
        signal_run(run, SIGKILL);
      }
      return;
    case Due::start_limit:
      if (run.phase != Phase::starting && run.phase != Phase::waiting) return;
      spdlog::error("action {} did not stay up within its start time-out of {} ms; giving up",
                    action, run.spec.retry_policy->start_timeout_ms.value_or(0));
      give_up(service, action);
      return;
  }
}

bool Supervisor::any_alive(const Service& service) const {
  return std::any_of(service.runs.begin(), service.runs.end(),
                     [](const auto& entry) { return entry.second.pid != 0; });
}

bool Supervisor::has_children() const {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

std::string Supervisor::state_of(const Service& service) const {
  if (!service.started) return "created";
  if (service.restart_pending) return "starting";
  bool stopping = false, starting = false, gave_up = false;
  std::size_t alive = 0, ended = 0;
  for (const auto& [action, run] : service.runs) {
    if (run.phase == Phase::stopping) stopping = true;
  }
  for (const auto& action : service.order) {
    auto it = service.runs.find(action);
    if (it == service.runs.end()) continue;
    switch (it->second.phase) {
      case Phase::running: ++alive; break;
      case Phase::starting:
      case Phase::waiting: starting = true; break;
      case Phase::gave_up: gave_up = true; break;
      case Phase::ended: ++ended; break;
      case Phase::idle:
      case Phase::stopping: break;
    }
  }
  // A failed service says so only once nothing of it runs any more.
  if (stopping) return "stopping";
  if (gave_up) return "failed";
  if (starting) return "starting";
  if (alive == 0) return "exited";
  return alive + ended == service.order.size() ? "running" : "starting";
}

void Supervisor::check_done() {
  if (!shutting_down_ || !by_pid_.empty() || !on_done_) return;
  if (reaping_ == Reaping::all_descendants && has_children()) return;
  shutdown_timer_.cancel();
  asio::post(executor_, std::move(on_done_));
  on_done_ = nullptr;
}

}  // namespace jorv_proc_dev
