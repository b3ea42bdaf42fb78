// Starting, signalling and reaping the processes of actions, each run held as a whole (see
// containment.hpp). Nothing here knows of services, retries or states: the supervisor decides.
//   ProcessSet set(executor, Reaping::all_descendants, containment, on_exit, after_reaping);
//   auto pid = set.spawn(spec, log_fd); set.signal({*pid}, SIGTERM);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "jorv_proc_dev/containment.hpp"
#include "jorv_proc_sdk/records.hpp"

namespace jorv_proc_dev {

// Which children the supervisor waits for.
enum class Reaping {
  // Only the processes it started: the hosting process may have children of its own.
  own_children,
  // It becomes the child subreaper of the process: whatever its actions leave behind is
  // reparented to it, reaped when it ends, and killed at shutdown.
  all_descendants,
};

// The signal number of a name such as "SIGTERM" or "TERM"; nothing for an unknown name.
std::optional<int> signal_by_name(std::string_view name);

// How a process ended, from its waitpid status: "exited with status 3", "killed by signal 9".
std::string describe_status(int wait_status);

// How a process that was asked to stop with `stop_signal` ended: "stopped (SIGTERM, its stop
// signal)", "stopped (SIGKILL after its stop timeout)", "stopped (exited with status 0)".
std::string describe_stop(int wait_status, int stop_signal);

// Why a process was not started.
struct SpawnFailure {
  std::string message;
  bool lasting = false;  // the script or its directory cannot be used: trying again cannot help
};

[[noreturn]] void throw_exception_from_error(const SpawnFailure& f,
                                             const boost::source_location& loc);

class ProcessSet {
 public:
  // `wait_status` as waitpid gives it; nothing when the process was reaped elsewhere.
  using OnExit = std::function<void(pid_t leader, std::optional<int> wait_status)>;

  // `on_exit` runs for each leader that ended, `after_reaping` after each round of reaping.
  ProcessSet(boost::asio::any_io_executor executor, Reaping reaping,
             std::shared_ptr<const Containment> containment, OnExit on_exit,
             std::function<void()> after_reaping);
  // Kills and reaps whatever still runs.
  ~ProcessSet();
  ProcessSet(const ProcessSet&) = delete;
  ProcessSet& operator=(const ProcessSet&) = delete;

  // Starts `spec.script` (no shell, no PATH search) as the leader of a new run, in a process
  // group of its own, with standard output and error on `output` and no other descriptor of
  // ours. A missing or non-executable script is reported here, not as an exit status.
  // With "tty" (runs_on_terminal) `output` is a pseudo-terminal: it is standard input too,
  // and the controlling terminal of a session the run leads.
  boost::system::result<pid_t, SpawnFailure> spawn(const jorv_proc_sdk::ActionSpec& spec,
                                                   int output);
  // Sends `sig` to every process of the runs that `leaders` lead.
  void signal(const std::vector<pid_t>& leaders, int sig);
  // SIGTERM for every descendant that belongs to no run (when reaping all descendants).
  void terminate_strays();
  // SIGKILL for every run and, reaping all descendants, every descendant.
  void kill_everything();
  // Whether nothing it started is left: no run and, reaping all descendants, no child.
  bool idle() const;

 private:
  // Kills and reaps every run and, reaping all descendants, every descendant; bounded.
  void end_everything();
  void watch();
  void reap();
  void reap_leader(pid_t pid);
  void reap_strays();
  void remove_drained();

  Reaping reaping_;
  std::shared_ptr<const Containment> containment_;
  OnExit on_exit_;
  std::function<void()> after_reaping_;
  boost::asio::signal_set sigchld_;
  std::map<pid_t, RunHold> runs_;  // by leader
  std::vector<RunHold> draining_;  // ended runs whose cgroup is not empty yet
  std::uint64_t next_run_ = 1;
  // Handlers hold it weakly: one queued before destruction does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace jorv_proc_dev
