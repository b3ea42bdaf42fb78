// The development supervisor's registry of actions and services, and the timers that drive
// its policy (policy.hpp) with its processes (processes.hpp): starts that count only once the
// process stays up, restarts with backoff and a crash-loop limit, stops with escalation to
// SIGKILL.
//
// Single-threaded: every method runs on the executor given at construction, which also
// delivers SIGCHLD and the timers.
//   Supervisor sup(io.get_executor(), "/run/state");
//   sup.action_set(spec); sup.service_set(config); auto job = sup.restart("svc");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <spdlog/common.h>

#include "jorv_proc_dev/action_log.hpp"
#include "jorv_proc_dev/containment.hpp"
#include "jorv_proc_dev/health_watch.hpp"
#include "jorv_proc_dev/kill_other.hpp"
#include "jorv_proc_dev/policy.hpp"
#include "jorv_proc_dev/processes.hpp"
#include "jorv_proc_dev/rotating_log.hpp"
#include "jorv_proc_dev/saved_registrations.hpp"
#include "jorv_proc_dev/setup_error.hpp"
#include "jorv_proc_sdk/records.hpp"

namespace jorv_proc_dev {

// Why the supervisor refuses a request; rpc.hpp answers each with its JSON-RPC error code.
enum class RefusalKind {
  invalid_params,  // params that name what cannot be
  unknown_service,
  unknown_action,
  shutting_down,
  limit_reached,
  dependency_cycle,  // what is to start depends on itself, through others or directly
  not_running,       // one action of a service that is not running cannot restart alone
};

// A request the supervisor refuses: why, and the message.
struct Refusal {
  RefusalKind kind{};
  std::string message;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

[[noreturn]] void throw_exception_from_error(const Refusal& r, const boost::source_location& loc);

template <class T>
using Outcome = boost::system::result<T, Refusal>;

// The most actions and services it keeps; registering one more is refused.
inline constexpr std::size_t max_actions = 1000;
inline constexpr std::size_t max_services = 100;
// And at most this many bytes of them, as saved (saved_size): a record past it is refused.
inline constexpr std::size_t max_stored_bytes = max_registrations_bytes - saved_frame_bytes;

// Before a start, "kill_other" gives what it ends the action's stop time, at most this long,
// before SIGKILL, and then this margin more before the start goes on regardless.
inline constexpr std::chrono::milliseconds kill_other_stop_cap{5000};
inline constexpr std::chrono::milliseconds kill_other_margin{1000};

// At shutdown, how long processes get after their stop signal before SIGKILL, whatever their
// own stop time-outs say.
inline constexpr std::chrono::milliseconds default_shutdown_grace{5000};

struct SupervisorSettings {
  Reaping reaping = Reaping::own_children;
  std::chrono::milliseconds shutdown_grace = default_shutdown_grace;
  // How runs are held; marks named after the state directory when not given.
  std::shared_ptr<const Containment> containment;
  CrashLoopLimit crash_loop = default_crash_loop_limit;
  // Where each action's log rotates.
  LogLimits log_limits;
  // An action turning unhealthy counts as a failed attempt, as if its process had ended;
  // otherwise its health is only shown.
  bool restart_unhealthy = false;
};

class Supervisor {
 public:
  // Keeps one log file per action, <name>.log, in `state_dir` (which must exist), rotated
  // at the settings' log limits; the children write to pipes that it drains into them.
  Supervisor(boost::asio::any_io_executor executor, std::string state_dir,
             SupervisorSettings settings = {});
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Registers or replaces an action; a running process keeps the registration
  // it was started with.
  // Refuses names that cannot be a file name, interpreters other than "exec", unknown stop
  // signals, a new name beyond max_actions, and a record beyond max_stored_bytes.
  Outcome<void> action_set(jorv_proc_sdk::ActionSpec spec);
  // Registers or replaces a service; its processes run on until the next restart or stop.
  // Refuses a new name beyond max_services, and a record beyond max_stored_bytes.
  Outcome<void> service_set(jorv_proc_sdk::ServiceConfig config);
  // Stops what runs of the service, then starts every one of its actions; the job id.
  Outcome<std::int64_t> restart(const std::string& name);
  // Sends the stop signals (SIGKILL after each action's stop time) and cancels pending
  // restarts; the number of processes signalled and restarts cancelled.
  Outcome<std::int64_t> stop(const std::string& name);
  // Restarts one action of a service asked to run, alone: its run gets its stop signal
  // (SIGKILL after its stop time) and starts again, once what it depends on is up, with its
  // current registration; what depends on it runs on. The job id. Refuses an unknown service
  // or action, and a service not asked to run or failed (restart it whole).
  Outcome<std::int64_t> restart_action(const std::string& service_name, const std::string& action);
  Outcome<jorv_proc_sdk::ServiceStatusOutput> status(const std::string& name) const;
  // Every service (or only `name`) with its actions, as they are now; refuses an unknown name.
  Outcome<std::vector<jorv_proc_sdk::ServiceDetail>> snapshot(
      const std::optional<std::string>& name) const;

  // Stops every service (and, reaping all descendants, sends SIGTERM to whatever belongs to
  // no run); after the shutdown grace SIGKILL ends what remains. `done` runs once no child is
  // left. A second call kills at once.
  void shutdown(std::function<void()> done);

  // What is registered, as received, and the services asked to run and not stopped since.
  Registrations registrations() const;
  // Registers what an earlier supervisor saved and restarts the services it was asked to run;
  // each record refused is named in the log and left out. Calls no on_change hook.
  void restore(Registrations saved);
  // `changed` runs after each change to what registrations() returns.
  void on_change(std::function<void()> changed) { changed_ = std::move(changed); }

  // Processes still alive (or not yet reaped).
  std::size_t children() const { return by_pid_.size(); }

 private:
  // What a timer of a run is for.
  enum class Due { stable, retry, kill, start_limit, clear };

  struct Alarm {
    std::shared_ptr<boost::asio::steady_timer> timer;
    std::uint64_t epoch = 0;  // invalidates the callbacks of an earlier setting
    void cancel() {
      ++epoch;
      if (timer) timer->cancel();
    }
  };

  // A process "kill_other" is ending before a start.
  struct Ending {
    HeldOwner held;
    bool ended = false;
  };

  // What a start waits for before it goes on: the stale owners ending, and the runs of the
  // action "kill_other" names stopping.
  struct Clearing {
    std::vector<Ending> ending;
    std::vector<std::pair<std::string, std::string>> stopping;  // service, action
    std::vector<Listening> watched;                             // to be gone afterwards
    std::string signal_name;
    std::chrono::steady_clock::time_point began;
    std::chrono::milliseconds kill_after{};
    bool killed = false;
  };

  struct Run {
    explicit Run(std::string action) : action(std::move(action)) {}

    const std::string action;        // its name, the key in Service::runs
    jorv_proc_sdk::ActionSpec spec;  // as of the last start
    Phase phase = Phase::idle;
    Phase after_stop = Phase::idle;  // gave_up while a failed start is being stopped
    pid_t pid = 0;
    std::int64_t attempts = 0;  // automatic restarts since it last came up
    StartHistory starts;        // since the service was last restarted
    Alarm alarm;                // stability period, restart delay or stop time
    Alarm start_limit;          // start_timeout_ms, across the restarts of one start
    // For snapshot(): when the process started, restarts ever, how the last one ended and
    // why the action failed.
    std::chrono::steady_clock::time_point since;
    std::int64_t restarts = 0;
    std::string last_exit;
    std::string reason;
    // Its health checks while its process runs; none without checks.
    std::unique_ptr<HealthWatch> health;
    // What it was when it was stopped for turning unhealthy (its end then counts as a
    // failure); idle for any other stop.
    Phase unhealthy_from = Phase::idle;
    std::optional<Clearing> clearing;  // while a start waits for "kill_other"
    // Waiting (phase "waiting") for the actions it depends on to be up before it starts.
    bool held = false;
    // Asked to stop, it keeps running until what depends on it has ended.
    bool stop_held = false;
    // Restarted alone: it starts again once its process has ended.
    bool start_after_stop = false;
  };

  struct Service {
    jorv_proc_sdk::ServiceConfig config;
    bool started = false;
    bool wanted = false;             // asked to run and not stopped since
    bool restart_pending = false;    // start all once every process is gone
    // Waits for the services it requires, wants or comes after to be up, and for those it
    // conflicts with to be gone, before it starts.
    bool held = false;
    std::vector<std::string> order;  // the actions of the current run
    std::map<std::string, Run> runs;
    std::size_t alive = 0;  // runs with a process
    std::int64_t restarts = 0;
    std::int64_t run_id = 0;
  };

  // A run and the service it belongs to.
  struct Located {
    Service& service;
    Run& run;
  };

  // The steps below take the run they act on. What outlives a step (a child's pid, a timer)
  // keeps the names of its service and action instead and finds the run again here, when it
  // comes due; nothing when there is none.
  std::optional<Located> locate(const std::string& service_name, const std::string& action);

  // Runs the on_change hook, if any.
  void registrations_changed();
  // Refuses the record `name` (an action or a service) of `size` saved bytes, replacing one of
  // `replaced`, when with it the registrations would take more than max_stored_bytes.
  Outcome<void> within_budget(std::string_view kind, const std::string& name, std::size_t size,
                              std::size_t replaced) const;
  void on_exit(pid_t pid, std::optional<int> wait_status);
  // A process ended, or could not be started, without a stop asked for: restart, end or fail
  // by the policy. `what` names the action and how it ended.
  void on_ended(Service& service, Run& run, const std::string& what, bool clean);
  void start_all(Service& service);
  // Starts one run of the running service again, as start_all starts each.
  void start_alone(Service& service, Run& run);
  // Starts the service's actions, or holds them until the services it depends on allow.
  void begin(Service& service);
  // Whether the services it depends on let it start now, or fail it (a required one failed).
  enum class Allow { wait, go, fail };
  Allow services_allow(const Service& service) const;
  // Fails every action of a service that cannot start because of `why`.
  void fail_unstarted(Service& service, const std::string& why);
  // Starts the held services that may start now.
  void release_services();
  // Refuses a restart whose services depend on each other in a cycle or require one that
  // is not registered; starts those it requires or wants and stops those it conflicts with.
  Outcome<void> prepare_dependencies(const std::string& name);
  // Whether each action `run` depends on within its service is up as its dep_type asks.
  bool dependencies_up(const Service& service, const Run& run) const;
  // Starts the held runs whose dependencies are now up.
  void release_held(Service& service);
  // Whether a run of the service that depends on `run` still has a process.
  bool has_live_dependents(const Service& service, const Run& run) const;
  // Sends the stop signal to the runs held for a stop whose dependents have all ended.
  void release_stops(Service& service);
  // Ends what "kill_other" names first, when it names anything, then launches.
  void start(Service& service, Run& run);
  void launch(Service& service, Run& run);
  // Sends the stop signals of "kill_other"; false when there is nothing to wait for.
  bool begin_clearing(Service& service, Run& run);
  // One look at what the start waits for: SIGKILL after the stop time, the launch once it
  // is all gone or the margin has passed.
  void advance_clearing(Service& service, Run& run);
  Guard kill_other_guard(const Run& run, const std::vector<posix::ProcessStat>& table) const;
  // The action failed for good: it ends "failed" once its process is gone, and the service's
  // other actions are stopped.
  void give_up(Service& service, Run& run);
  // Whether it had something to stop or cancel.
  bool stop_run(Service& service, Run& run);
  std::int64_t stop_runs(Service& service);
  // Signals go out together once the current event is handled: one look at /proc for all.
  void queue_signal(pid_t leader, int sig);
  void send_signals();
  void arm_start_limit(Service& service, Run& run);
  // Sets the run's timer for `due`; it goes off through locate(), by name.
  void schedule(const Service& service, Run& run, Due due, std::int64_t delay_ms);
  void on_due(Service& service, Run& run, Due due);
  // Kills at the end of the shutdown grace, and again while anything is left.
  void kill_after(std::chrono::milliseconds delay);
  // One line in the supervisor's log and, marked as the supervisor's, in the action's.
  void tell(const std::string& action, spdlog::level::level_enum level, const std::string& line);
  // tell() of a step of "kill_other": "action a: kill_other: <line>".
  void tell_kill_other(const std::string& action, spdlog::level::level_enum level,
                       const std::string& line);
  std::string log_path(const std::string& action) const;
  // The action's log, opened at its first use and again when its file was replaced.
  Setup<std::shared_ptr<RotatingLog>> log_of(const std::string& action);
  // The write end of a fresh pipe into the action's log, for its next process.
  Setup<posix::Fd> output_of(const std::string& action);
  std::string state_of(const Service& service) const;
  void check_done();
  // The run's health changed; `service_name`, as the watch outlives no run.
  void on_health(const std::string& service_name, const std::string& action, Health health);

  boost::asio::any_io_executor executor_;
  std::string state_dir_;
  SupervisorSettings settings_;
  boost::asio::steady_timer shutdown_timer_;
  std::map<std::string, jorv_proc_sdk::ActionSpec> actions_;
  std::map<std::string, Service> services_;
  std::size_t stored_bytes_ = 0;  // saved_size of every action and service registered
  std::map<pid_t, std::pair<std::string, std::string>> by_pid_;  // service, action
  std::map<int, std::vector<pid_t>> signals_;                    // to send, by signal
  std::int64_t next_job_ = 1;
  bool shutting_down_ = false;
  std::function<void()> on_done_;
  std::function<void()> changed_;
  // Callbacks hold it weakly: a timer or signal handler queued before destruction does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::map<std::string, std::shared_ptr<RotatingLog>> logs_;  // by action, across its runs
  // Drained into the logs until the last writer is gone; what is left is read at the end.
  OutputPipes pipes_;
  // Last, so that it goes first: it kills and reaps whatever still runs.
  ProcessSet processes_;
};

}  // namespace jorv_proc_dev
