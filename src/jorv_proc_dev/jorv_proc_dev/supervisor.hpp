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
#include "jorv_proc_dev/schedule.hpp"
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
  ambiguous_service,  // a name without a context that services of several contexts have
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

// A service is its name in its context (ServiceConfig::context_name): two contexts may each
// have a service of one name. Ordered by name first, so that one name's services are together.
struct ServiceId {
  std::string name;
  std::string context;
  friend auto operator<=>(const ServiceId&, const ServiceId&) = default;
};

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
  // Actions are one registry for every context: a `context` is kept, logged and shown as not
  // carried out.
  Outcome<void> action_set(jorv_proc_sdk::ActionSpec spec,
                           std::optional<std::string> context = std::nullopt);
  // Registers or replaces the service of its name in its context; its processes run on until
  // the next restart or stop.
  // Refuses a new service beyond max_services, and a record beyond max_stored_bytes.
  Outcome<void> service_set(jorv_proc_sdk::ServiceConfig config);
  // The calls below find the service `name` in `context`, or, without one, in whichever
  // context has it; they refuse a name that several contexts have (ambiguous_service).
  // Stops what runs of the service, then starts every one of its actions; the job id.
  Outcome<std::int64_t> restart(const std::string& name,
                                const std::optional<std::string>& context = std::nullopt);
  // Sends the stop signals (SIGKILL after each action's stop time) and cancels pending
  // restarts; the number of processes signalled and restarts cancelled.
  Outcome<std::int64_t> stop(const std::string& name,
                             const std::optional<std::string>& context = std::nullopt);
  // Restarts one action of a service asked to run, alone: its run gets its stop signal
  // (SIGKILL after its stop time) and starts again, once what it depends on is up, with its
  // current registration; what depends on it runs on. The job id. Refuses an unknown service
  // or action, a shared run, and a service not asked to run or failed (restart it whole).
  Outcome<std::int64_t> restart_action(const std::string& service_name, const std::string& action);
  Outcome<jorv_proc_sdk::ServiceStatusOutput> status(
      const std::string& name, const std::optional<std::string>& context = std::nullopt) const;
  // Every service (or only those named `name`, in every context) with its actions, as they
  // are now; refuses an unknown name.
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
  enum class Due { stable, retry, kill, start_limit, clear, tick, time_limit };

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
    std::vector<std::pair<ServiceId, std::string>> stopping;    // service, action
    std::vector<Listening> watched;                             // to be gone afterwards
    std::string signal_name;
    std::chrono::steady_clock::time_point began;
    std::chrono::milliseconds kill_after{};
    bool killed = false;
  };

  // The schedule of a run that starts at ticks rather than once.
  struct Ticking {
    Ticks ticks;
    std::int64_t anchor_ms = 0;            // Unix ms when it began
    std::optional<std::int64_t> next_ms;   // none once the window has closed
    std::int64_t skipped = 0;              // ticks skipped while the current run goes on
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
    Alarm time_limit;           // timeout_ms, for one process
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
    // Likewise for a stop past its time limit, and why ("ran past its time limit of 5 s").
    Phase overran_from = Phase::idle;
    std::string overran;
    std::optional<Clearing> clearing;  // while a start waits for "kill_other"
    // Waiting (phase "waiting") for the actions it depends on to be up before it starts.
    bool held = false;
    // Asked to stop, it keeps running until what depends on it has ended.
    bool stop_held = false;
    // Started at the ticks of its schedule_policy, and the timer of the next one.
    std::optional<Ticking> ticking;
    Alarm tick;
    // Set when this entry is not the action's run: that is service `held_by`'s, and locate()
    // finds it there. `sharing` while this service uses that run as its own; without it the
    // entry only leads what was started here before a hand-over to where it went.
    std::optional<ServiceId> held_by;
    bool sharing = false;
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

  // The one service `name` names in `context` (in any context without one), or the refusal.
  Outcome<ServiceId> find_id(const std::string& name,
                             const std::optional<std::string>& context) const;
  // The service a dependency of `from` names: the one of that name in its own context, else
  // the only one of that name anywhere; the refusal when there is none or several.
  Outcome<ServiceId> dependency_id(const Service& from, const std::string& name) const;
  // Those of `names` that a dependency of `from` finds, each once.
  std::vector<ServiceId> dependency_ids(const Service& from,
                                        const std::vector<std::string>& names) const;
  // "web", or "web (context dev)" while more than one context has a service "web".
  std::string label(const ServiceId& id) const;
  static ServiceId id_of(const Service& service) {
    return {service.config.service.name, service.config.context_name};
  }

  // A run and the service it belongs to.
  struct Located {
    Service& service;
    Run& run;
  };

  // The steps below take the run they act on. What outlives a step (a child's pid, a timer)
  // keeps the id of its service and the name of its action instead and finds the run again
  // here, when it comes due; nothing when there is none.
  std::optional<Located> locate(const ServiceId& service_id, const std::string& action);

  // One action has at most one live run across services: a service that starts while
  // another holds one uses that run, and a service that stops leaves it to another service
  // that is asked to run and uses it.
  // The live run of `action` in a service other than `except`, and that service.
  std::optional<Located> live_run(const std::string& action, const Service* except);
  // At a start: uses the live run of the action another service holds (true), or takes the
  // entry back as the service's own (false).
  bool share(Service& service, Run& run);
  // The run an entry stands for: the holder's while the service shares it.
  const Run& resolved(const Run& entry) const;
  // The services other than `holder` that share its run of `action`.
  std::vector<Service*> sharers(const ServiceId& holder, const std::string& action);
  // At a stop of the service: whether the run stays running for another service that uses
  // it, as told in the log; one held here is queued in `handed` for hand_over().
  bool left_running(Service& service, Run& run,
                    std::vector<std::pair<std::string, Service*>>& handed);
  // Moves the run of `action` to `to`, which shares it; what led to `from` leads to `to`.
  void hand_over(Service& from, const std::string& action, Service& to);
  // The services sharing a run that is over keep how it ended, and use it no more.
  void end_sharing(const Service& holder, const Run& run);
  // The action failed: stops the service's other actions (what other services use stays).
  void stop_others(Service& service, const Run& failed);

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
  Outcome<void> prepare_dependencies(const ServiceId& id);
  // Whether each action `run` depends on within its service is up as its dep_type asks.
  bool dependencies_up(const Service& service, const Run& run) const;
  // Starts the held runs whose dependencies are now up.
  void release_held(Service& service);
  // Starts what waits for `action` of the service, there and in the services sharing its run.
  void release_dependents(Service& service, const std::string& action);
  // Whether a run of the service that depends on `run` still has a process.
  bool has_live_dependents(const Service& service, const Run& run) const;
  // Sends the stop signal to the runs held for a stop whose dependents have all ended.
  void release_stops(Service& service);
  // Ends what "kill_other" names first, when it names anything, then launches; one with a
  // schedule waits for its first tick instead.
  void start(Service& service, Run& run);
  // Sets up the run's schedule, when its action has one: false when it has none.
  bool begin_ticking(Service& service, Run& run);
  // Sets the timer for the next tick and says when it comes in the run's reason.
  void arm_tick(Service& service, Run& run);
  // Starts the run at a tick, or skips the tick while a run goes on.
  void on_tick(Service& service, Run& run);
  // A run of a schedule or a one-shot job ended: true when that settled what follows.
  bool ended_as_planned(Service& service, Run& run, const std::string& what, bool clean);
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
  // Stops the run as a failed attempt, not as a stop asked for: its start time-out still
  // bounds this start. What it was, for its end to count as a failure.
  Phase stop_as_failed_attempt(Service& service, Run& run);
  // The timer of the run that `due` sets.
  static Alarm& alarm_of(Run& run, Due due);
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
  // The write end of a fresh pipe (or with `terminal` a pseudo-terminal) into the action's
  // log, for its next process.
  Setup<posix::Fd> output_of(const std::string& action, bool terminal);
  std::string state_of(const Service& service) const;
  // Fills in what status shows of the service's registration as it stands: its description,
  // class, critical and status, and what of it is not carried out.
  void show_registered(const jorv_proc_sdk::ServiceSpec& spec,
                       jorv_proc_sdk::ServiceDetail& detail) const;
  void check_done();
  // A health check's run of another action's script; how it ends is the probe's outcome.
  struct ScriptCheck {
    std::string action;
    std::function<void(ProbeOutcome)> done;
    std::unique_ptr<boost::asio::steady_timer> timer;  // SIGKILL once the timeout has passed
    std::chrono::milliseconds timeout{};
    bool timed_out = false;
  };
  void run_check_script(const std::string& action, std::chrono::milliseconds timeout,
                        std::function<void(ProbeOutcome)> done);
  void end_check_script(ScriptCheck check, std::optional<int> wait_status);
  // The run's health changed; `service_id`, as the watch outlives no run.
  void on_health(const ServiceId& service_id, const std::string& action, Health health);

  boost::asio::any_io_executor executor_;
  std::string state_dir_;
  SupervisorSettings settings_;
  boost::asio::steady_timer shutdown_timer_;
  std::map<std::string, jorv_proc_sdk::ActionSpec> actions_;
  std::map<ServiceId, Service> services_;
  // The context each action was last registered with, for those given one.
  std::map<std::string, std::string> action_contexts_;
  std::size_t stored_bytes_ = 0;  // saved_size of every action and service registered
  std::map<pid_t, std::pair<ServiceId, std::string>> by_pid_;  // service, action
  std::map<pid_t, ScriptCheck> script_checks_;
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
