/*
 * Runs registered actions as child processes, grouped into services, and keeps them up by their
 * retry policies, schedules, health checks and dependencies. A start passes from restart() through
 * prepare_dependencies() and begin() to start_all(), start() and launch(); an end comes back
 * through on_exit(), which settles what the end means and releases whatever waited for it.
 * Services that name the same action share one run: one entry holds it and the others point there
 * through held_by. Stops are asynchronous, so a restart waits until Service::alive is zero.
 * Callbacks look runs up by name, since a run can change hands meanwhile.
 */
#include "jorv_proc_dev/supervisor.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/throw_exception.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "jorv_proc_dev/shown_members.hpp"
#include "jorv_proc_dev/run_limits.hpp"
#include "posix/os_error.hpp"
#include "posix/proc.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace jorv_proc_dev {
namespace {

namespace asio = boost::asio;
using jorv_proc_sdk::ActionSpec;
using Step = AfterEnd::Step;

// A name that can stand as a file name in the state directory.
bool is_file_name(std::string_view name) {
  // The length 2 is given because the set holds a NUL, which would otherwise end the literal after
  // "/". The name becomes part of "<state_dir>/<name>.log", so "a/b" would point into another
  // directory.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Returns a reference: to the static empty list when the optional is unset, otherwise into the
// argument, which must therefore outlive the use of the result. A range-for over listed(x.y) needs
// x to be a named object.
const std::vector<std::string>& listed(const std::optional<std::vector<std::string>>& names) {
  static const std::vector<std::string> none;
  return names ? *names : none;
}

const std::vector<std::string>& actions_of(const jorv_proc_sdk::ServiceConfig& config) {
  return listed(config.service.actions);
}

// The contexts that have a service `name`, in order.
template <class Service>
std::vector<std::string> contexts_of(const std::map<ServiceId, Service>& services,
                                     const std::string& name) {
  std::vector<std::string> out;
  // Relies on ServiceId ordering by name first and context second. The empty context sorts before
  // any other, so the lower bound is the first entry of that name, and the walk ends at the first
  // different name.
  for (auto it = services.lower_bound(ServiceId{name, ""});
       it != services.end() && it->first.name == name; ++it) {
    out.push_back(it->first.context);
  }
  return out;
}

// "\"core\"", "\"core\" and \"dev\"", "\"a\", \"b\" and \"c\"".
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before each name but the first. With three names, i = 1 adds ", " and i =
    // 2, the last, adds " and ".
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += text::quote_for_message(names[i]);
  }
  return out;
}

// The service registered as `id` (const or not, as `services` is).
template <class Services>
auto find_service(Services& services, const Outcome<ServiceId>& id)
    -> Outcome<decltype(&services.begin()->second)> {
  // An error is passed on. A value must name an entry that is in the map, as the ids from
  // find_id() do, because the iterator is used without a check. The pointer stays valid while
  // other services are added, since map nodes do not move.
  if (!id) return id.error();
  return &services.find(*id)->second;
}

// How often a start that waits for "kill_other" looks again.
constexpr std::int64_t clearing_poll_ms = 20;

// How long the wait for a tick goes before it looks at the wall clock again: a steady timer
// sees neither the clock set nor the machine asleep.
constexpr std::int64_t tick_recheck_ms = 60000;

// Wall clock time, since ticks are points on the calendar; spans such as a run's up time use the
// steady clock instead.
std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The signal a stop sends first (names were checked when the action was set).
int stop_signal_of(const ActionSpec& spec) {
  // Two fallbacks lead to SIGTERM: an unset stop_signal, and a name that signal_by_name() does not
  // know.
  return signal_by_name(spec.stop_signal.value_or("SIGTERM")).value_or(SIGTERM);
}

std::string signal_name(int sig) {
  // sigabbrev_np() gives "TERM" for SIGTERM and null for a number without an abbreviation, such as
  // a real-time signal, which is then told by its number.
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", sig);
}

std::string seconds(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count());
}

// The settings with the containment filled in, so that the supervisor asks the one its
// processes use.
SupervisorSettings with_containment(SupervisorSettings settings, const std::string& state_dir) {
  if (!settings.containment) settings.containment = Containment::marks(state_dir);
  return settings;
}

// Whether the action's log can be written changed: a failure is an error, its end news.
void report_news(const std::string& action, const LogNews& news) {
  spdlog::log(news.failing ? spdlog::level::err : spdlog::level::info, "action {}: {}", action,
              news.text);
}

// The services `config` asks to be started before it: those it requires, then those it wants.
std::vector<std::string> pulled_in(const jorv_proc_sdk::ServiceConfig& config) {
  const auto& d = config.service.dependencies;
  if (!d) return {};
  // A name listed under both requires and wants appears twice. prepare_dependencies() copes with
  // that: dependency_ids() drops repeats, and a service that the first mention started is skipped
  // at the second as wanted already.
  std::vector<std::string> out = listed(d->requires_);
  out.insert(out.end(), listed(d->wants).begin(), listed(d->wants).end());
  return out;
}

// The services `config` starts after: those it pulls in, and those it comes after.
std::vector<std::string> comes_after(const jorv_proc_sdk::ServiceConfig& config) {
  std::vector<std::string> out = pulled_in(config);
  if (const auto& d = config.service.dependencies) {
    out.insert(out.end(), listed(d->after).begin(), listed(d->after).end());
  }
  return out;
}

template <class T>
bool contains(const std::vector<T>& names, const T& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

const std::vector<jorv_proc_sdk::ActionDependency>& depends_on(const ActionSpec& spec) {
  static const std::vector<jorv_proc_sdk::ActionDependency> none;
  return spec.depends_on ? *spec.depends_on : none;
}

// "healthy" waits for the health of what it depends on; any other dep_type for it running.
bool waits_for_health(const jorv_proc_sdk::ActionDependency& dependency) {
  // An unset dep_type compares unequal to the text, so it counts as waiting for "running".
  return dependency.dep_type == "healthy";
}

// The dep_types carried out; any other is taken as "started".
bool is_known_dep_type(const std::optional<std::string>& dep_type) {
  return !dep_type || *dep_type == "started" || *dep_type == "healthy";
}

// Why a run whose dependencies are not up yet waits: "waits for db running, cache healthy".
std::string awaited_by(const ActionSpec& spec) {
  // Names every dependency the action has, not just those still missing, so the text stays true
  // while they come up one after the other.
  std::vector<std::string> awaited;
  for (const auto& d : depends_on(spec)) {
    awaited.push_back(fmt::format("{} {}", d.action, waits_for_health(d) ? "healthy" : "running"));
  }
  return fmt::format("waits for {}", fmt::join(awaited, ", "));
}

Refusal shutting_down_refusal() {
  return Refusal{RefusalKind::shutting_down, "the supervisor is shutting down"};
}

// What of an action's registration is accepted but not done, as the log and status tell it.
std::vector<std::string> not_carried_out(const ActionSpec& spec) {
  // Collected afresh at each call, from the registration alone. action_set() logs the list once
  // and snapshot() shows it for as long as the registration stands.
  std::vector<std::string> out;
  for (const auto& dependency : depends_on(spec)) {
    if (is_known_dep_type(dependency.dep_type)) continue;
    // Reading *dep_type is allowed here: is_known_dep_type() is true for an unset one, which was
    // skipped above.
    out.push_back(fmt::format("depends_on {}: dep_type {} (taken as \"started\")",
                              text::quote_for_message(dependency.action),
                              text::quote_for_message(*dependency.dep_type)));
  }
  for (auto& note : checks_not_carried_out(spec)) out.push_back("health " + std::move(note));
  if (spec.kill_other) {
    for (auto& what : kill_other_not_carried_out(*spec.kill_other)) out.push_back(std::move(what));
  }
  if (spec.schedule_policy) {
    for (auto& what : schedule_not_carried_out(*spec.schedule_policy)) out.push_back(std::move(what));
  }
  for (auto& what : scheduled_retry_not_carried_out(spec)) out.push_back(std::move(what));
  for (auto& what : log_level_not_carried_out(spec)) out.push_back(std::move(what));
  return out;
}

// "shared with service s2" for the entry of the service `shown`: the other services that use
// the one run of the action; empty when none does.
template <class Services, class Entry, class Id, class Label>
std::string sharing_note(const Services& services, const Id& shown, const Entry& entry,
                         const Label& label) {
  if (!entry.sharing && entry.held_by) return {};  // what it held went elsewhere
  // The holder is the service whose entry owns the process. If s1 holds the run and s2 and s3
  // share it, the note for s2 reads "shared with service s1, s3" and the one for s1 "shared with
  // service s2, s3".
  const Id& holder = entry.sharing ? *entry.held_by : shown;
  std::vector<std::string> others;
  if (holder != shown) others.push_back(label(holder));
  for (const auto& [id, service] : services) {
    auto it = service.runs.find(entry.action);
    if (id == shown || it == service.runs.end()) continue;
    if (it->second.sharing && it->second.held_by == holder) others.push_back(label(id));
  }
  if (others.empty()) return {};
  return fmt::format("shared with service {}", fmt::join(others, ", "));
}

// What an action.set "context" leaves undone: actions are one registry (and their logs one
// directory) for every context.
std::string context_not_carried_out(const std::string& context) {
  return fmt::format("context {} (actions are shared by every context)",
                     text::quote_for_message(context));
}

// The service's actions, each once, each after those it depends on; an unregistered action
// depends on nothing (its start fails).
DependencyOrder start_order(const std::vector<std::string>& names,
                            const std::map<std::string, ActionSpec>& actions) {
  // An action listed twice becomes one item. Dependencies are passed on by name even when they are
  // no action of the service; an unregistered action gets an empty `after`. The caller must look
  // at `cycle` before it uses the order.
  std::vector<Dependent> items;
  for (const auto& name : distinct_in_order(names)) {
    Dependent item{.name = name};
    if (auto spec = actions.find(name); spec != actions.end()) {
      for (const auto& dependency : depends_on(spec->second)) item.after.push_back(dependency.action);
    }
    items.push_back(std::move(item));
  }
  return dependency_order(items);
}

// Why a health check's run of `action`'s script failed when it outlasted its time.
std::string script_timed_out(const std::string& action, std::chrono::milliseconds timeout) {
  return fmt::format("action {}'s script timed out after {}", action, describe_seconds(timeout));
}

}  // namespace

// This is the signature that boost::system::result looks up, by argument-dependent lookup, when
// value() is called on a result that holds an error. It has to stay in the namespace of Refusal to
// be found.
void throw_exception_from_error(const Refusal& r, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(r.message), loc);
}

// settings_ is built from state_dir_, so state_dir_ has to be declared before it in the class, and
// processes_ reads settings_ in turn. The callbacks hold a bare `this`. The second one asks
// check_done() again, because a shutdown also waits for processes_ to be idle.
Supervisor::Supervisor(asio::any_io_executor executor, std::string state_dir,
                       SupervisorSettings settings)
    : executor_(executor),
      state_dir_(std::move(state_dir)),
      settings_(with_containment(std::move(settings), state_dir_)),
      shutdown_timer_(executor_),
      pipes_(executor_),
      processes_(
          executor_, settings_.reaping,
          settings_.containment,
          [this](pid_t pid, std::optional<int> status) { on_exit(pid, status); },
          [this] { check_done(); }) {}

// Registers or replaces an action. Each refusal comes before the first change, so a refused call
// leaves the old registration as it was. A run keeps the copy of the spec it was started with: a
// replacement counts from the next start of the service or restart_action(), not from an automatic
// retry. A health check's script, however, is looked up in actions_ each time it runs.
Outcome<void> Supervisor::action_set(ActionSpec spec, std::optional<std::string> context) {
  if (!is_file_name(spec.name)) {
    return Refusal{RefusalKind::invalid_params,
                   fmt::format("invalid action name \"{}\": it names the action's log file, so it "
                               "must be a file name",
                               spec.name)};
  }
  if (spec.interpreter && *spec.interpreter != "exec") {
    return Refusal{RefusalKind::invalid_params,
                   fmt::format("action \"{}\": unsupported interpreter \"{}\" (only \"exec\")",
                               spec.name, *spec.interpreter)};
  }
  // Checked at registration, so that an unknown name is refused here and does not turn silently
  // into SIGTERM when the action is stopped.
  if (spec.stop_signal && !signal_by_name(*spec.stop_signal)) {
    return Refusal{RefusalKind::invalid_params,
                   fmt::format("action \"{}\": unknown stop_signal \"{}\"", spec.name,
                               *spec.stop_signal)};
  }
  if (spec.schedule_policy) {
    if (auto why = schedule_refusal(*spec.schedule_policy)) {
      return Refusal{RefusalKind::invalid_params, fmt::format("action \"{}\": {}", spec.name, *why)};
    }
  }
  // At the limit an action that exists can still be replaced, as that does not add an entry.
  if (actions_.size() >= max_actions && !actions_.contains(spec.name)) {
    return Refusal{RefusalKind::limit_reached,
                   fmt::format("cannot register action \"{}\": {} actions are the most "
                               "this supervisor keeps",
                               spec.name, max_actions)};
  }
  const std::size_t size = saved_size(spec, context);
  const auto old = actions_.find(spec.name);
  const auto old_context = action_contexts_.find(spec.name);
  // The context is saved along with the action, so the old size has to include the old context;
  // otherwise stored_bytes_ would drift a little with each replacement.
  const std::size_t replaced =
      old == actions_.end()
          ? 0
          : saved_size(old->second, old_context == action_contexts_.end()
                                        ? std::nullopt
                                        : std::optional<std::string>(old_context->second));
  if (auto within = within_budget("action", spec.name, size, replaced); !within) return within;
  // Brought up to date only after the budget has agreed, and with the same two sizes that
  // within_budget() was given.
  stored_bytes_ = stored_bytes_ - replaced + size;
  spdlog::info("action {} registered: {}", spec.name, spec.script);
  for (const auto& what : not_carried_out(spec)) {
    spdlog::warn("action {}: not carried out: {}", spec.name, what);
  }
  // The context has no effect on the action, but it is kept so that snapshot() can tell of it and
  // registrations() can save it. Registering the action again without one forgets it.
  if (context) {
    spdlog::warn("action {}: not carried out: {}", spec.name, context_not_carried_out(*context));
    action_contexts_.insert_or_assign(spec.name, std::move(*context));
  } else {
    action_contexts_.erase(spec.name);
  }
  // The key is copied out first, because `spec` is given away in the next statement and its own
  // name goes with it.
  std::string name = spec.name;
  actions_.insert_or_assign(std::move(name), std::move(spec));
  registrations_changed();
  return {};
}

// Registers or replaces a service without starting or stopping anything. Whether its actions exist
// is not asked here but in restart(), so a service may be registered before its actions.
Outcome<void> Supervisor::service_set(jorv_proc_sdk::ServiceConfig config) {
  // A reference into `config`: the log lines that use it have to stay above the move of `config`
  // further down. `id` holds copies and can be used after it.
  const std::string& name = config.service.name;
  const ServiceId id{name, config.context_name};
  if (services_.size() >= max_services && !services_.contains(id)) {
    return Refusal{RefusalKind::limit_reached,
                   fmt::format("cannot register service \"{}\": {} services are the most this "
                               "supervisor keeps",
                               name, max_services)};
  }
  const std::size_t size = saved_size(config);
  const auto old = services_.find(id);
  const std::size_t replaced = old == services_.end() ? 0 : saved_size(old->second.config);
  if (auto within = within_budget("service", name, size, replaced); !within) return within;
  stored_bytes_ = stored_bytes_ - replaced + size;
  spdlog::info("service {} registered in context {} with {} action(s)", name,
               text::quote_for_message(config.context_name), actions_of(config).size());
  for (const auto& what : service_not_carried_out(config.service)) {
    spdlog::warn("service {}: not carried out: {}", name, what);
  }
  // Finds the entry or makes an empty one. Only `config` is replaced, so runs, counters, `wanted`
  // and the order of the last start stay. A service that is up goes on with the actions it was
  // started with.
  Service& service = services_[id];
  service.config = std::move(config);
  registrations_changed();
  return {};
}

Outcome<void> Supervisor::within_budget(std::string_view kind, const std::string& name,
                                        std::size_t size, std::size_t replaced) const {
  // The replaced size is part of stored_bytes_, so taking it off first cannot go below zero. With
  // 900 bytes stored, replacing a registration of 100 by one of 150 gives 900 - 100 + 150 = 950. A
  // total equal to the maximum is still accepted.
  const std::size_t total = stored_bytes_ - replaced + size;
  if (total <= max_stored_bytes) return {};
  return Refusal{RefusalKind::limit_reached,
                 fmt::format("cannot register {} \"{}\": with it the registrations would take {} "
                             "bytes, more than the {} this supervisor keeps",
                             kind, name, total, max_stored_bytes)};
}

// Starts the service, or stops and starts it when it is up. The number returned names the request,
// not its outcome: processes may still be ending, or other services may have to come up first.
Outcome<std::int64_t> Supervisor::restart(const std::string& name,
                                          const std::optional<std::string>& context) {
  auto found = find_service(services_, find_id(name, context));
  if (!found) return found.error();
  Service& service = **found;
  // Asked before anything is stopped, so that a service with a missing action is refused while its
  // present processes go on running.
  for (const auto& action : actions_of(service.config)) {
    if (!actions_.contains(action)) {
      return Refusal{RefusalKind::unknown_action,
                     fmt::format("service \"{}\" names unknown action \"{}\"", name, action)};
    }
  }
  // A cycle would leave each of its actions held for another one. The check looks at the
  // registrations as they are now; start_all() orders the actions again, since they may change
  // before the start.
  if (const auto order = start_order(actions_of(service.config), actions_); !order.cycle.empty()) {
    return Refusal{RefusalKind::dependency_cycle,
                   fmt::format("service \"{}\": its actions depend on each other in a cycle "
                               "(depends_on): {}",
                               name, fmt::join(order.cycle, " -> "))};
  }
  if (shutting_down_) return shutting_down_refusal();
  // May stop conflicting services and start required ones, which calls restart() for those in
  // turn. That recursion ends because prepare_dependencies() refuses cycles before it starts
  // anything.
  if (auto prepared = prepare_dependencies(id_of(service)); !prepared) return prepared.error();
  service.started = true;
  // `wanted` is part of what registrations() returns, so a change is reported, and only a change:
  // restarting a service that is wanted already leaves the saved state as it is.
  if (!std::exchange(service.wanted, true)) registrations_changed();
  ++service.run_id;
  spdlog::info("service {}: restart (run {})", label(id_of(service)), service.run_id);
  stop_runs(service);
  // stop_runs() only asks for the end. While a process remains, on_exit() begins the new start
  // once `alive` reaches zero. A run handed over to another service no longer counts here, so it
  // does not hold the restart up.
  if (service.alive > 0) {
    service.restart_pending = true;
  } else {
    begin(service);
  }
  return next_job_++;
}

Outcome<std::int64_t> Supervisor::stop(const std::string& name,
                                       const std::optional<std::string>& context) {
  auto found = find_service(services_, find_id(name, context));
  if (!found) return found.error();
  // After this line the pending or held start is withdrawn, so that neither on_exit() nor
  // release_services() starts the service again behind the stop.
  spdlog::info("service {}: stop", label(id_of(**found)));
  (*found)->restart_pending = false;
  (*found)->held = false;
  if (std::exchange((*found)->wanted, false)) registrations_changed();
  // Returns how many runs were stopped or cancelled; one left running for another service is not
  // counted.
  const auto stopped = stop_runs(**found);
  // Another service may have been waiting for this one, and a run that was merely waiting ends
  // without any exit that would bring on_exit() to look.
  release_services();
  return stopped;
}

Outcome<std::int64_t> Supervisor::restart_action(const std::string& service_name,
                                                 const std::string& action) {
  auto found = find_service(services_, find_id(service_name, std::nullopt));
  if (!found) return found.error();
  Service& service = **found;
  // `order` is what the service was last started with; the registration may have changed since.
  // Before a first start there is no order, so the registered list is asked.
  const auto& names = service.order.empty() ? actions_of(service.config) : service.order;
  if (!contains(names, action)) {
    return Refusal{RefusalKind::unknown_action,
                   fmt::format("service \"{}\" has no action \"{}\"", service_name, action)};
  }
  if (shutting_down_) return shutting_down_refusal();
  // Alone, it would run beside actions that were stopped or never started.
  if (!service.wanted || state_of(service) == "failed") {
    return Refusal{RefusalKind::not_running,
                   fmt::format("cannot restart action \"{}\" alone: service \"{}\" {}", action,
                               service_name,
                               service.wanted ? "failed (restart the service)"
                                              : "is not asked to run (start it)")};
  }
  // One run serves every service that names the action; restarting it for one would restart
  // it under the others.
  if (const auto shared = service.runs.find(action);
      shared != service.runs.end() && (shared->second.sharing ||
                                       !sharers(id_of(service), action).empty())) {
    return Refusal{RefusalKind::not_running,
                   fmt::format("cannot restart action \"{}\" alone: its run serves another "
                               "service too",
                               action)};
  }
  // The whole service is about to start, this action with it.
  if (service.restart_pending || service.held) return next_job_++;
  spdlog::info("service {}: restart of action {} alone", label(id_of(service)), action);
  // Makes an idle entry when the action has none yet.
  Run& run = service.runs.try_emplace(action, action).first->second;
  // Only this run is stopped; the actions that depend on it stay up. start_after_stop has to be
  // set after stop_run(), which clears it. after_stop is reset so that the phase after the exit is
  // idle, whatever an earlier give_up() left there.
  stop_run(service, run);
  run.after_stop = Phase::idle;
  if (run.pid != 0) {
    run.start_after_stop = true;
  } else {
    // Without a process there is no exit to wait for, for example when the action had ended by
    // itself.
    start_alone(service, run);
  }
  return next_job_++;
}

Outcome<jorv_proc_sdk::ServiceStatusOutput> Supervisor::status(
    const std::string& name, const std::optional<std::string>& context) const {
  auto found = find_service(services_, find_id(name, context));
  if (!found) return found.error();
  const Service& service = **found;
  // current_run_id rises with each restart() and also with each automatic restart in on_ended(),
  // so a change in it shows that some process was replaced.
  jorv_proc_sdk::ServiceStatusOutput out{.current_run_id = service.run_id,
                                         .name = name,
                                         .restarts = service.restarts,
                                         .state = state_of(service)};
  if (!service.order.empty()) {
    // The pid told is that of the first action in start order, through resolved() if another
    // service holds its run. It stays unset when that action has no process, even if later ones
    // do.
    if (auto run = service.runs.find(service.order.front());
        run != service.runs.end() && resolved(run->second).pid != 0) {
      out.pid = resolved(run->second).pid;
    }
  }
  return out;
}

Outcome<std::vector<jorv_proc_sdk::ServiceDetail>> Supervisor::snapshot(
    const std::optional<std::string>& name) const {
  // Indexed by the number of the Phase, so a new phase or a new order of the enum has to be
  // matched here. Two phases read "exited".
  static constexpr std::string_view phase_names[] = {"idle",     "starting", "running", "waiting",
                                                     "stopping", "exited",   "failed",  "exited",
                                                     "scheduled"};
  if (name) {
    // Only an unknown name is refused. One in several contexts is no error here: the loop below
    // then shows the service of each context.
    if (auto found = find_id(*name, std::nullopt);
        !found && found.error().kind == RefusalKind::unknown_service) {
      return found.error();
    }
  }
  const auto now = std::chrono::steady_clock::now();
  std::vector<jorv_proc_sdk::ServiceDetail> out;
  for (const auto& [id, service] : services_) {
    const std::string& service_name = id.name;
    if (name && service_name != *name) continue;
    jorv_proc_sdk::ServiceDetail detail{.name = service_name,
                                        .context = id.context,
                                        .state = state_of(service),
                                        .restarts = service.restarts};
    const auto& names = service.order.empty() ? actions_of(service.config) : service.order;
    std::optional<Health> worst;
    for (const auto& action : names) {
      jorv_proc_sdk::ActionDetail a{.name = action, .state = "idle", .log = log_path(action)};
      if (auto it = service.runs.find(action); it != service.runs.end()) {
        // For an action shared with another service, pid, restarts, phase and health are those of
        // the holder's run, while the sharing note needs this service's own entry.
        const Run& run = resolved(it->second);
        a.state = phase_names[static_cast<int>(run.phase)];
        a.restarts = run.restarts;
        if (run.pid != 0) {
          a.pid = run.pid;
          a.up_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - run.since).count();
        }
        if (!run.last_exit.empty()) a.last_exit = run.last_exit;
        if (!run.reason.empty()) a.reason = run.reason;
        if (const auto note = sharing_note(services_, id, it->second,
                                           [this](const ServiceId& other) { return label(other); });
            !note.empty()) {
          a.reason = a.reason ? *a.reason + "; " + note : note;
        }
        if (run.health) {
          const HealthView view = run.health->view();
          // Without a health value the checks exist but yield nothing; that is shown in words and
          // left out of the service's worst health.
          if (view.health) {
            a.health = health_name(*view.health);
            worst = worst ? worse(*worst, *view.health) : *view.health;
          } else {
            a.health = "not carried out";
          }
          a.health_text = describe_health(view);
        }
      }
      if (auto spec = actions_.find(action); spec != actions_.end()) {
        auto left = not_carried_out(spec->second);
        if (auto c = action_contexts_.find(action); c != action_contexts_.end()) {
          left.push_back(context_not_carried_out(c->second));
        }
        // Such a dependency is not waited for by dependencies_up(), so the status has to say that
        // it has no effect.
        for (const auto& d : depends_on(spec->second)) {
          if (std::find(names.begin(), names.end(), d.action) != names.end()) continue;
          left.push_back(fmt::format("depends_on {}: not an action of service {}",
                                     text::quote_for_message(d.action), service_name));
        }
        if (!left.empty()) a.not_carried_out = std::move(left);
        a.description = spec->second.description;
        a.tags = spec->second.tags;
      }
      detail.actions.push_back(std::move(a));
    }
    // Left unset when no action has a health value, so that "not checked" cannot be taken for
    // healthy.
    if (worst) detail.health = health_name(*worst);
    show_registered(service.config.service, detail);
    out.push_back(std::move(detail));
  }
  return out;
}

void Supervisor::show_registered(const jorv_proc_sdk::ServiceSpec& spec,
                                 jorv_proc_sdk::ServiceDetail& detail) const {
  detail.description = spec.description;
  detail.class_ = spec.class_;
  detail.critical = spec.critical;
  detail.status = spec.status;
  auto left = service_not_carried_out(spec);
  // Logged when the service starts, and shown here for as long as it is so.
  if (spec.dependencies) {
    // A wanted service counts as registered if any context has it.
    for (const auto& other : listed(spec.dependencies->wants)) {
      if (!contexts_of(services_, other).empty()) continue;
      left.push_back(fmt::format("wants {}: not a registered service (it starts without it)",
                                 text::quote_for_message(other)));
    }
  }
  if (!left.empty()) detail.not_carried_out = std::move(left);
}

Registrations Supervisor::registrations() const {
  Registrations out;
  for (const auto& [name, spec] : actions_) out.actions.push_back(spec);
  for (const auto& [id, service] : services_) {
    out.services.push_back(service.config);
    if (!service.wanted) continue;
    // `wanted` and `wanted_contexts` are parallel lists: entry i of one belongs to entry i of the
    // other, so both have to grow together. The contexts are optional and made with the first
    // wanted service, which keeps an empty supervisor equal to a default Registrations, as
    // restore() tests.
    out.wanted.push_back(id.name);
    if (!out.wanted_contexts) out.wanted_contexts.emplace();
    out.wanted_contexts->push_back(id.context);
  }
  if (!action_contexts_.empty()) out.action_contexts = action_contexts_;
  return out;
}

// Registers what was saved, actions before services, and then starts the wanted services. A
// registration that is refused now, say because a limit is reached, is logged and left out, and
// the rest goes on.
void Supervisor::restore(Registrations saved) {
  if (saved == Registrations{}) return;
  // What was saved is saved already.
  auto changed = std::exchange(changed_, nullptr);
  std::size_t actions = 0, services = 0;
  // value_or() returns a temporary copy; binding it to a const reference keeps it alive to the end
  // of the function.
  const auto& contexts = saved.action_contexts.value_or(std::map<std::string, std::string>{});
  for (auto& spec : saved.actions) {
    // Copied because `spec` is moved from before the warning needs the name.
    const std::string name = spec.name;
    const auto context = contexts.find(name);
    if (auto set = action_set(std::move(spec), context == contexts.end()
                                                   ? std::nullopt
                                                   : std::optional<std::string>(context->second));
        !set) {
      spdlog::warn("saved action {} not restored: {}", name, set.error().message);
    } else {
      ++actions;
    }
  }
  for (auto& config : saved.services) {
    const std::string name = config.service.name;
    if (auto set = service_set(std::move(config)); !set) {
      spdlog::warn("saved service {} not restored: {}", name, set.error().message);
    } else {
      ++services;
    }
  }
  spdlog::info("restored {} action(s) and {} service(s); starting again the {} asked to run",
               actions, services, saved.wanted.size());
  const auto& wanted_contexts = saved.wanted_contexts.value_or(std::vector<std::string>{});
  // When fewer contexts than names were saved, the remaining services are looked up by name alone,
  // which is refused if the name is in more than one context.
  for (std::size_t i = 0; i < saved.wanted.size(); ++i) {
    const std::string& name = saved.wanted[i];
    const auto context = i < wanted_contexts.size()
                             ? std::optional<std::string>(wanted_contexts[i])
                             : std::nullopt;
    if (auto job = restart(name, context); !job) {
      spdlog::warn("service {} not started again: {}", name, job.error().message);
    }
  }
  // Put back only after the restarts, because they set `wanted` and would otherwise report a
  // change for each service.
  changed_ = std::move(changed);
}

void Supervisor::registrations_changed() {
  if (changed_) changed_();
}

void Supervisor::release_dependents(Service& service, const std::string& action) {
  // Actions of this service may wait for the run, and so may those of each service that shares it,
  // as dependencies_up() sees the same run through their entries.
  release_held(service);
  for (Service* other : sharers(id_of(service), action)) release_held(*other);
}

void Supervisor::shutdown(std::function<void()> done) {
  // The first call asks the processes to end and gives them time; a repeated call kills at once.
  // `done` of the first call still runs when the last process has gone.
  if (shutting_down_) {
    spdlog::warn("second stop request: killing every action now");
    processes_.kill_everything();
    return;
  }
  // Set before any run is stopped: left_running() reads it and then hands nothing over, and
  // on_exit() reads it to start nothing again.
  shutting_down_ = true;
  on_done_ = std::move(done);
  // `wanted` is left alone here, unlike in stop(), so the saved registrations still say which
  // services to start again.
  for (auto& [name, service] : services_) {
    service.restart_pending = false;
    service.held = false;
    stop_runs(service);
  }
  // A health check's script is of no use any more, and its end tells nothing.
  for (auto& [pid, check] : script_checks_) {
    // The entry stays in the map until on_exit() takes it out; end_check_script() then finds no
    // callback to call.
    check.done = nullptr;
    processes_.signal({pid}, SIGKILL);
  }
  // Sent now instead of in the turn queue_signal() posted, so that runs get their own stop signal
  // before the strays are dealt with. The posted turn then finds nothing left. A run held back for
  // its dependents gets its signal later, through release_stops().
  send_signals();
  // Whatever belongs to no run did not get a stop signal.
  processes_.terminate_strays();
  kill_after(settings_.shutdown_grace);
  // With nothing running there will be no exit to bring this about, so it is asked here once.
  check_done();
}

void Supervisor::kill_after(std::chrono::milliseconds delay) {
  // Setting a new expiry cancels a wait that is pending, whose handler then comes with an error
  // and returns. The handler sets the timer again after each round, and the rounds end when
  // check_done() has cleared on_done_.
  shutdown_timer_.expires_after(delay);
  shutdown_timer_.async_wait(
      [this, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code& ec) {
        if (ec || alive.expired() || !on_done_) return;
        spdlog::warn("shutdown: SIGKILL for whatever still runs");
        processes_.kill_everything();
        // A process forked just before its parent was killed escaped this round.
        kill_after(std::chrono::milliseconds(100));
      });
}

Outcome<ServiceId> Supervisor::find_id(const std::string& name,
                                       const std::optional<std::string>& context) const {
  // With a context given, only that exact service will do; there is no falling back to another
  // context.
  if (context) {
    if (services_.contains({name, *context})) return ServiceId{name, *context};
    return Refusal{RefusalKind::unknown_service,
                   fmt::format("unknown service {} in context {}", text::quote_for_message(name),
                               text::quote_for_message(*context))};
  }
  auto contexts = contexts_of(services_, name);
  if (contexts.empty()) {
    return Refusal{RefusalKind::unknown_service, fmt::format("unknown service \"{}\"", name)};
  }
  if (contexts.size() > 1) {
    return Refusal{RefusalKind::ambiguous_service,
                   fmt::format("service {} is in contexts {}; name one",
                               text::quote_for_message(name), quoted_list(contexts))};
  }
  return ServiceId{name, std::move(contexts.front())};
}

Outcome<ServiceId> Supervisor::dependency_id(const Service& from, const std::string& name) const {
  // A service's own context wins, even if the name is in others too. With "db" in contexts "core"
  // and "dev", a service in "dev" gets the one in "dev", and a service in "test" gets an
  // ambiguous_service refusal.
  if (ServiceId own{name, from.config.context_name}; services_.contains(own)) return own;
  return find_id(name, std::nullopt);
}

std::vector<ServiceId> Supervisor::dependency_ids(const Service& from,
                                                  const std::vector<std::string>& names) const {
  std::vector<ServiceId> out;
  for (const auto& name : names) {
    // Names that are unknown or ambiguous drop out silently. prepare_dependencies() has to refuse
    // those that matter before it relies on this list.
    auto id = dependency_id(from, name);
    if (id && std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(std::move(*id));
  }
  return out;
}

std::string Supervisor::label(const ServiceId& id) const {
  // The context is shown only while the name is in two or more: "web" becomes "web (context dev)"
  // once a second context registers it.
  if (contexts_of(services_, id.name).size() < 2) return id.name;
  return fmt::format("{} (context {})", id.name, text::escape_controls(id.context));
}

// Finds the run that an entry leads to, in this service or in the one that holds it now. The
// result is empty when nothing is there or when the entry pointed to is itself only a pointer. The
// references in the result last until the run's entry is erased.
std::optional<Supervisor::Located> Supervisor::locate(const ServiceId& service_id,
                                                      const std::string& action) {
  auto service = services_.find(service_id);
  if (service == services_.end()) return std::nullopt;
  auto run = service->second.runs.find(action);
  if (run == service->second.runs.end()) return std::nullopt;
  if (run->second.held_by) {
    // One step: a hand-over leads every entry that led to the old holder to the new one.
    auto holder = services_.find(*run->second.held_by);
    if (holder == services_.end()) return std::nullopt;
    auto held = holder->second.runs.find(action);
    if (held == holder->second.runs.end() || held->second.held_by) return std::nullopt;
    return Located{holder->second, held->second};
  }
  return Located{service->second, run->second};
}

namespace {

// A run that is asked to run: one a service can share, and that is handed over at a stop.
bool is_live(Phase phase) {
  return phase == Phase::starting || phase == Phase::running || phase == Phase::waiting;
}

}  // namespace

std::optional<Supervisor::Located> Supervisor::live_run(const std::string& action,
                                                        const Service* except) {
  // Skips entries that lead elsewhere, so the result is the holder itself and held_by stays one
  // step long. A run with stop_held is about to be stopped and is not offered for sharing either.
  for (auto& [name, service] : services_) {
    auto it = service.runs.find(action);
    if (&service == except || it == service.runs.end()) continue;
    Run& run = it->second;
    if (!run.held_by && is_live(run.phase) && !run.stop_held) return Located{service, run};
  }
  return std::nullopt;
}

bool Supervisor::share(Service& service, Run& run) {
  // The action is up in another service, so this entry becomes a pointer to it. Its own phase is
  // idle and not shown: resolved() reads the holder's run for as long as `sharing` is set.
  if (const auto live = live_run(run.action, &service)) {
    run.held_by = id_of(live->service);
    run.sharing = true;
    run.phase = Phase::idle;
    tell(run.action, spdlog::level::info,
         fmt::format("action {}: service {} uses the run of service {}{}; not started again",
                     run.action, label(id_of(service)), label(*run.held_by),
                     live->run.pid != 0 ? fmt::format(" (pid {})", live->run.pid) : ""));
    return true;
  }
  // Started here again: what shared its last run keeps how that ended.
  if (!run.held_by) end_sharing(service, run);
  // From here the entry owns its run again, and the caller has to start it.
  run.held_by.reset();
  run.sharing = false;
  return false;
}

// What status and dependency checks should look at: the holder's run while `sharing` is set,
// otherwise the entry itself. If the holder has gone, the entry is returned, so the caller gets a
// valid run in any case.
const Supervisor::Run& Supervisor::resolved(const Run& entry) const {
  if (!entry.sharing) return entry;
  const auto holder = services_.find(*entry.held_by);
  if (holder == services_.end()) return entry;
  const auto held = holder->second.runs.find(entry.action);
  return held == holder->second.runs.end() ? entry : held->second;
}

std::vector<Supervisor::Service*> Supervisor::sharers(const ServiceId& holder,
                                                      const std::string& action) {
  // Plain pointers into services_, whose nodes stay where they are; an entry that kept held_by but
  // no longer shares is not listed.
  std::vector<Service*> out;
  for (auto& [id, service] : services_) {
    auto it = service.runs.find(action);
    if (id == holder || it == service.runs.end()) continue;
    if (it->second.sharing && it->second.held_by == holder) out.push_back(&service);
  }
  return out;
}

// Tells the caller not to stop this run, for one of two reasons. The service merely shared it, and
// then lets go of it; or it holds the run and another wanted service shares it, which is then
// noted in `handed`. The hand-over itself is left to the caller, after its loop, because it
// changes the map being walked.
bool Supervisor::left_running(Service& service, Run& run,
                              std::vector<std::pair<std::string, Service*>>& handed) {
  const ServiceId id = id_of(service);
  if (run.sharing) {
    // held_by stays set, so that locate() just below, and callbacks later on, still find the run.
    run.sharing = false;
    const auto holder = locate(id, run.action);
    if (shutting_down_ || !holder || !is_live(holder->run.phase)) return true;
    tell(run.action, spdlog::level::info,
         fmt::format("action {}: still needed by service {}; left running", run.action,
                     label(id_of(holder->service))));
    return true;
  }
  if (shutting_down_ || run.held_by || !is_live(run.phase)) return false;
  // The first wanted sharer takes the run. Restarting the holder therefore does not replace such a
  // process: it is handed over, and start_all() then finds it alive and shares it.
  for (Service* other : sharers(id, run.action)) {
    if (!other->wanted) continue;
    tell(run.action, spdlog::level::info,
         fmt::format("action {}: still needed by service {}; left running", run.action,
                     label(id_of(*other))));
    handed.emplace_back(run.action, other);
    return true;
  }
  return false;
}

void Supervisor::hand_over(Service& from, const std::string& action, Service& to) {
  const ServiceId from_id = id_of(from);
  const ServiceId to_id = id_of(to);
  const auto held = from.runs.find(action);
  // Nothing to hand over when the entry has gone.
  if (held == from.runs.end()) return;
  // What an earlier hand-over set off (a failed start) can have made `to` let go of it.
  if (const auto there = to.runs.find(action); there == to.runs.end() || !there->second.sharing) {
    stop_run(from, held->second);
    return;
  }
  // The target's pointer entry has to go first, because inserting a node whose key exists would
  // leave the map unchanged.
  to.runs.erase(action);
  // The node moves, so the run keeps its address, its timers and their epochs.
  Run& run = to.runs.insert(from.runs.extract(action)).position->second;
  // A stop held back was meant for the service it leaves; the new holder wants the run.
  run.stop_held = false;
  if (run.pid != 0) {
    // on_exit() finds the owner by pid and lowers that service's `alive`, so the owner and both
    // counts have to change together. Otherwise one service would wait for ever to be empty.
    by_pid_[run.pid] = {to_id, action};
    --from.alive;
    ++to.alive;
  }
  // Covers every entry that pointed to the old holder, sharing or not, so that locate() needs just
  // one step after any number of hand-overs.
  for (auto& [id, service] : services_) {
    auto it = service.runs.find(action);
    if (it != service.runs.end() && it->second.held_by == from_id) it->second.held_by = to_id;
  }
  // What was started here leads there; a callback of the run that finds this entry after it
  // is started again here sees later epochs than its own.
  Run& left = from.runs.try_emplace(action, action).first->second;
  left.held_by = to_id;
  left.alarm.epoch = run.alarm.epoch;
  left.start_limit.epoch = run.start_limit.epoch;
  left.tick.epoch = run.tick.epoch;
  left.time_limit.epoch = run.time_limit.epoch;
  spdlog::info("action {}: handed over from service {} to service {}", action, label(from_id),
               label(to_id));
  // What it waits for may be of the service it left.
  release_held(to);
}

void Supervisor::end_sharing(const Service& holder, const Run& run) {
  // Copies the end of the run into each entry that shared it, since the holder's entry is about to
  // be used for something new. Afterwards resolved() returns those entries themselves. An end
  // other than `ended` or `gave_up` is shown as idle.
  for (Service* other : sharers(id_of(holder), run.action)) {
    Run& entry = other->runs.at(run.action);
    entry.sharing = false;
    const bool over = run.phase == Phase::ended || run.phase == Phase::gave_up;
    entry.phase = over ? run.phase : Phase::idle;
    entry.last_exit = run.last_exit;
    entry.reason = run.reason;
  }
}

void Supervisor::on_exit(pid_t pid, std::optional<int> wait_status) {
  // A script started for a health check belongs to no run and touches no service's count.
  // extract() takes the entry out, so a timer handler that comes late finds nothing to kill.
  if (auto check = script_checks_.extract(pid)) {
    return end_check_script(std::move(check.mapped()), wait_status);
  }
  auto owner = by_pid_.find(pid);
  if (owner == by_pid_.end()) return;
  const auto located = locate(owner->second.first, owner->second.second);
  // Erased even if the run cannot be found, because check_done() waits for by_pid_ to be empty.
  by_pid_.erase(owner);
  if (!located) return;
  auto& [service, run] = *located;
  const std::string& action = run.action;
  // A pid of 0 means "no process" throughout. The alarm goes, since a kill or stable alarm speaks
  // of the process that ended, but start_limit is left running: it bounds the whole start with its
  // retries.
  run.pid = 0;
  --service.alive;
  run.alarm.cancel();
  run.time_limit.cancel();
  run.health.reset();
  // Held for a stop, it was asked to stop: its end is no failure.
  if (std::exchange(run.stop_held, false)) run.phase = Phase::stopping;
  // Stopped for its health, its end counts as a failure.
  if (run.phase == Phase::stopping && run.unhealthy_from != Phase::idle) {
    // An action stopped as unhealthy is in phase `stopping` with unhealthy_from `running`. Its
    // phase becomes `running` again here, so the branches below treat the end like a crash and the
    // retry policy decides. Had a stop been asked for meanwhile, stop_run() would have cleared the
    // mark.
    run.phase = std::exchange(run.unhealthy_from, Phase::idle);
  }
  std::string how = wait_status ? describe_status(*wait_status) : "ended (reaped elsewhere)";
  // Stopped past its time limit, its end counts as a failure, and says why.
  if (run.phase == Phase::stopping && run.overran_from != Phase::idle) {
    run.phase = std::exchange(run.overran_from, Phase::idle);
    how = fmt::format("{}: {}", run.overran,
                      wait_status ? describe_stop(*wait_status, stop_signal_of(run.spec)) : how);
  }
  // A stop that was asked for is told as such, not as a crash.
  run.last_exit = run.phase == Phase::stopping && wait_status
                      ? describe_stop(*wait_status, stop_signal_of(run.spec))
                      : how;
  // An end without a status, reaped elsewhere, is not clean, as nothing shows that it succeeded.
  const bool clean = wait_status && WIFEXITED(*wait_status) && WEXITSTATUS(*wait_status) == 0;

  if (run.phase == Phase::stopping) {
    // Normally idle; `gave_up` when give_up() stopped the process and the failure should stay
    // visible after its end.
    run.phase = std::exchange(run.after_stop, Phase::idle);
    tell(action, spdlog::level::info,
         fmt::format("action {} (pid {}) stopped: {}", action, pid, how));
    // Comes after the phase is settled, since start_alone() sets a new one.
    if (std::exchange(run.start_after_stop, false)) start_alone(service, run);
    // Other processes of the service may still be ending; the last exit begins the new start.
    if (service.restart_pending && service.alive == 0) {
      service.restart_pending = false;
      begin(service);
    }
  } else if (shutting_down_) {
    // No retry during a shutdown, even for an action that ended by itself.
    run.phase = Phase::idle;
    tell(action, spdlog::level::info, fmt::format("action {} (pid {}) {}", action, pid, how));
  } else {
    on_ended(service, run, fmt::format("action {} (pid {}) {}", action, pid, how), clean);
  }
  // What depended on this process may have been the last thing holding back a stop. Other services
  // may have waited for this one to end, to fail or to come up, and a shutdown may now be
  // complete.
  release_stops(service);
  release_services();
  check_done();
}

// Decides what follows an end that nobody asked for, or a launch that failed before there was a
// process. Schedules and one-shot jobs come first; otherwise after_end() chooses between another
// attempt, a plain end and giving up.
void Supervisor::on_ended(Service& service, Run& run, const std::string& what, bool clean) {
  if (ended_as_planned(service, run, what, clean)) return;
  const auto next = after_end(run.spec.retry_policy, run.attempts, clean, run.starts,
                              StartHistory::Clock::now(), settings_.crash_loop);
  switch (next.step) {
    case Step::restart:
      // A process that had come up and then ended begins a new start, with its own limit.
      if (run.phase == Phase::running) arm_start_limit(service, run);
      // `attempts` counts towards the retry policy and goes back to 0 once the action has stayed
      // up. The two `restarts` counters only inform and keep growing.
      ++run.attempts;
      ++run.restarts;
      ++service.restarts;
      ++service.run_id;
      run.phase = Phase::waiting;
      tell(run.action, spdlog::level::warn, what + "; " + next.note);
      schedule(service, run, Due::retry, next.delay_ms);
      return;
    case Step::end:
      // An end that the policy accepts: the service's other actions go on.
      run.phase = Phase::ended;
      run.start_limit.cancel();
      tell(run.action, spdlog::level::info, what);
      return;
    case Step::give_up:
      tell(run.action, spdlog::level::err, what + "; " + next.note);
      // Set before give_up() so that the reason is in place for whoever looks at the failed run.
      run.reason = next.note;
      give_up(service, run);
      return;
  }
}

// Checks everything the service leads to before it acts: ambiguous or missing services, cycles,
// conflicts within the set. Only then does it stop the service's own conflicts and start what it
// pulls in. An empty result means that the service itself may go ahead, though it may still have
// to wait in begin().
Outcome<void> Supervisor::prepare_dependencies(const ServiceId& id) {
  // The services this one reaches, each once.
  std::vector<ServiceId> reached{id};
  // Walks by index because the list grows inside the loop, which would invalidate iterators. Each
  // service is added once, so the walk ends even when there is a cycle.
  for (std::size_t i = 0; i < reached.size(); ++i) {
    const Service& s = services_.at(reached[i]);
    const auto d = s.config.service.dependencies.value_or(jorv_proc_sdk::ServiceDependencies{});
    auto named = comes_after(s.config);
    named.insert(named.end(), listed(d.conflicts).begin(), listed(d.conflicts).end());
    // Applies to conflicts as well: with two candidates it cannot be told which service to start,
    // wait for or stop.
    for (const auto& other : named) {
      if (auto found = dependency_id(s, other);
          !found && found.error().kind == RefusalKind::ambiguous_service) {
        return Refusal{RefusalKind::ambiguous_service,
                       fmt::format("service \"{}\" depends on service {}, which is in contexts "
                                   "{} and not in its own",
                                   label(reached[i]), text::quote_for_message(other),
                                   quoted_list(contexts_of(services_, other)))};
      }
    }
    // Only a required service has to exist. Unknown names under wants, after or conflicts are
    // passed over by dependency_ids().
    for (const auto& other : listed(d.requires_)) {
      if (!dependency_id(s, other)) {
        return Refusal{RefusalKind::unknown_service,
                       fmt::format("service \"{}\" requires unknown service \"{}\"",
                                   label(reached[i]), other)};
      }
    }
    for (const auto& other : dependency_ids(s, comes_after(s.config))) {
      if (!contains(reached, other)) reached.push_back(other);
    }
  }
  std::vector<Dependent> items;
  for (const auto& s : reached) {
    const Service& service = services_.at(s);
    // Labels serve as the names of the nodes. They carry the context when a name is in several, so
    // two services called "db" stay apart here and in the message.
    Dependent item{.name = label(s)};
    for (const auto& other : dependency_ids(service, comes_after(service.config))) {
      item.after.push_back(label(other));
    }
    items.push_back(std::move(item));
  }
  if (const auto order = dependency_order(items); !order.cycle.empty()) {
    return Refusal{RefusalKind::dependency_cycle,
                   fmt::format("service \"{}\": services depend on each other in a cycle "
                               "(dependencies): {}",
                               label(id), fmt::join(order.cycle, " -> "))};
  }
  // Stopping what the same start needs would leave it waiting for ever.
  for (const auto& s : reached) {
    const Service& service = services_.at(s);
    const auto& d = service.config.service.dependencies;
    if (!d) continue;
    for (const auto& other : dependency_ids(service, listed(d->conflicts))) {
      if (other != s && contains(reached, other)) {
        return Refusal{RefusalKind::dependency_cycle,
                       fmt::format("service \"{}\": dependencies that cannot be met: service "
                                   "\"{}\" conflicts with service \"{}\", which they need",
                                   label(id), label(s), label(other))};
      }
    }
  }
  // Only this service's own conflicts are dealt with here; each dependency that is started below
  // goes through the same steps for its own.
  const Service& self = services_.at(id);
  const auto d = self.config.service.dependencies.value_or(jorv_proc_sdk::ServiceDependencies{});
  for (const auto& other : dependency_ids(self, listed(d.conflicts))) {
    const Service& it = services_.at(other);
    // One that is no longer wanted but still has processes is included; one with neither needs
    // nothing.
    if (other == id || (!it.wanted && it.alive == 0)) continue;
    spdlog::info("service {}: conflicts with service {}; stopping it first", label(id),
                 label(other));
    // This just asks for the end. services_allow() makes the start wait until the other service's
    // `alive` is zero.
    stop(other.name, other.context);
  }
  for (const auto& name : pulled_in(self.config)) {
    const auto other = dependency_id(self, name);
    if (!other) {
      spdlog::warn("service {}: wants unknown service {}; starting without it", label(id), name);
      continue;
    }
    // A dependency that is wanted is not restarted, so starting one service does not disturb the
    // others that use the dependency.
    if (services_.at(*other).wanted) continue;  // asked to run already
    spdlog::info("service {}: starting service {} first", label(id), label(*other));
    // The same refusal ends the whole start for a required service and is only logged for a wanted
    // one.
    if (auto job = restart(other->name, other->context); !job) {
      if (contains(listed(d.requires_), name)) return job.error();
      spdlog::warn("service {}: wanted service {} not started: {}", label(id), label(*other),
                   job.error().message);
    }
  }
  return {};
}

// Expects that no process of the service is left, which both callers check. Either starts the
// actions, marks them failed, or holds the service until release_services() finds that it may go.
void Supervisor::begin(Service& service) {
  service.held = false;
  switch (services_allow(service)) {
    case Allow::go: return start_all(service);
    case Allow::fail: return fail_unstarted(service, "a service it requires failed");
    case Allow::wait:
      service.held = true;
      spdlog::info("service {}: waits for the services it depends on", label(id_of(service)));
      return;
  }
}

Supervisor::Allow Supervisor::services_allow(const Service& service) const {
  const auto& config = service.config;
  const auto& d = config.service.dependencies;
  if (!d) return Allow::go;
  // Unknown and ambiguous names both give end(), which the loops below pass over.
  const auto find = [&](const std::string& other) {
    const auto id = dependency_id(service, other);
    return id ? services_.find(*id) : services_.end();
  };
  // A conflict is judged by its processes, not by whether it is wanted: two such services must not
  // overlap while one is still ending.
  for (const auto& other : listed(d->conflicts)) {
    if (auto it = find(other); it != services_.end() && &it->second != &service &&
                               it->second.alive > 0) {
      return Allow::wait;
    }
  }
  for (const auto& other : comes_after(config)) {
    auto it = find(other);
    // A service that was not started is not waited for: `after` orders two starts but does not
    // cause one.
    if (it == services_.end() || !it->second.started) continue;
    const std::string state = state_of(it->second);
    // If web requires db and wants cache, web waits while either is starting. Once db has failed,
    // web fails too; when just cache has failed, web starts without it.
    if (state == "starting" || state == "stopping") return Allow::wait;
    if (state == "failed" && contains(listed(d->requires_), other)) return Allow::fail;
  }
  return Allow::go;
}

void Supervisor::fail_unstarted(Service& service, const std::string& why) {
  service.held = false;
  // The order is filled although nothing starts, because state_of() counts only the runs of
  // actions in it. Without it the service would not show as failed, and services that require it
  // would not learn of it.
  service.order = distinct_in_order(actions_of(service.config));
  for (const auto& action : service.order) {
    Run& run = service.runs.try_emplace(action, action).first->second;
    run.phase = Phase::gave_up;
    run.reason = why;
  }
  spdlog::error("service {}: {}", label(id_of(service)), why);
}

// Called after events that can change what services_allow() says. It walks all services, as a
// change in one may release several.
void Supervisor::release_services() {
  for (auto& [name, service] : services_) {
    if (!service.held) continue;
    switch (services_allow(service)) {
      case Allow::go:
        // Cleared before the start: an action that fails at once leads through give_up() back into
        // this function, and that inner pass must not start the service a second time.
        service.held = false;
        start_all(service);
        break;
      case Allow::fail: fail_unstarted(service, "a service it requires failed"); break;
      case Allow::wait: break;
    }
  }
}

void Supervisor::start_all(Service& service) {
  // One process per action, however often the service lists it, each after what it depends
  // on. Registrations may have changed since restart() found no cycle; with one they start
  // as listed.
  auto ordered = start_order(actions_of(service.config), actions_);
  // With a cycle the listed order is used, each action once; the ones in the cycle then stay held
  // for each other.
  service.order = ordered.cycle.empty() ? std::move(ordered.order)
                                        : distinct_in_order(actions_of(service.config));
  for (const auto& action : service.order) {
    Run& run = service.runs.try_emplace(action, action).first->second;
    // Clears what an earlier start left behind. Emptying `starts` and `attempts` lets a start that
    // was asked for begin with a fresh allowance, whatever crashes came before. `restarts` is
    // kept.
    run.alarm.cancel();
    run.start_limit.cancel();
    run.after_stop = Phase::idle;
    run.attempts = 0;
    run.starts.clear();
    run.reason.clear();
    run.held = false;
    run.stop_held = false;
    if (share(service, run)) continue;
    // Registration may have changed since the check in restart(); a missing action fails.
    if (auto spec = actions_.find(action); spec != actions_.end()) {
      // The run works on its own copy, so a registration replaced later does not change how this
      // process is stopped, checked or retried.
      run.spec = spec->second;
      if (!dependencies_up(service, run)) {
        // `held` sets this wait apart from one for a retry or a clearing: no alarm is set, and
        // release_held() starts the action when its dependencies are up.
        run.held = true;
        run.phase = Phase::waiting;
        run.reason = awaited_by(run.spec);
        spdlog::info("action {} {}", action, run.reason);
        continue;
      }
      // Armed before the start, so that the limit also covers waiting for kill_other and for
      // retries. For a held action it is armed only when it is released, so waiting for others
      // does not use up its time.
      arm_start_limit(service, run);
      start(service, run);
    } else {
      tell(action, spdlog::level::err, fmt::format("action {} is no longer registered", action));
      run.reason = "no longer registered";
      // Stops the service's actions that were started earlier in this loop.
      give_up(service, run);
    }
    // The actions after it would only be stopped again.
    if (run.phase == Phase::gave_up) break;
  }
}

void Supervisor::start_alone(Service& service, Run& run) {
  run.alarm.cancel();
  run.attempts = 0;
  run.starts.clear();
  // In the service's order, so it was registered when the service started; none is removed.
  run.spec = actions_.at(run.action);
  // Takes the same path as an action that waits for its dependencies: marked held, then released
  // at once if they are up. If `held` is still set after release_held(), it does have to wait.
  run.held = true;
  run.phase = Phase::waiting;
  run.reason = awaited_by(run.spec);
  release_held(service);
  if (run.held) spdlog::info("action {} {}", run.action, run.reason);
}

bool Supervisor::dependencies_up(const Service& service, const Run& run) const {
  // Uses run.spec, so the caller has to set it first. An action without dependencies passes
  // straight through.
  for (const auto& dependency : depends_on(run.spec)) {
    // One outside the service is not waited for; status says so.
    if (std::find(service.order.begin(), service.order.end(), dependency.action) ==
        service.order.end()) {
      continue;
    }
    const auto it = service.runs.find(dependency.action);
    // Not reached by start_all() yet, hence not up. resolved() makes a dependency that another
    // service runs count as well.
    if (it == service.runs.end()) return false;
    const Run& other = resolved(it->second);
    if (!is_up(other.phase)) return false;
    // A dependency without health checks is up once it runs.
    if (waits_for_health(dependency) && other.health &&
        other.health->view().health != Health::healthy) {
      return false;
    }
  }
  return true;
}

void Supervisor::release_held(Service& service) {
  // By name: a start that fails at once stops the service's other runs.
  for (const auto& action : std::vector<std::string>(service.order)) {
    auto it = service.runs.find(action);
    if (it == service.runs.end() || !it->second.held || !dependencies_up(service, it->second)) {
      continue;
    }
    Run& run = it->second;
    // Cleared before start(), because that can come back here, for example when a launch fails at
    // once, and the action must not be started twice.
    run.held = false;
    run.reason.clear();
    spdlog::info("action {}: what it depends on is up; starting it", action);
    arm_start_limit(service, run);
    start(service, run);
  }
}

bool Supervisor::has_live_dependents(const Service& service, const Run& run) const {
  // Looks at direct dependents with a process, as they were started. A chain works out by itself:
  // with web on app and app on db, db is held as long as app lives, and app as long as web does.
  for (const auto& [action, other] : service.runs) {
    if (other.pid == 0 || &other == &run) continue;
    for (const auto& dependency : depends_on(other.spec)) {
      if (dependency.action == run.action) return true;
    }
  }
  return false;
}

void Supervisor::release_stops(Service& service) {
  // stop_run() changes runs but not the map, so the walk can go on. Each exit releases the next
  // layer of the chain.
  for (auto& [action, run] : service.runs) {
    if (!run.stop_held || has_live_dependents(service, run)) continue;
    run.stop_held = false;
    stop_run(service, run);
  }
}

// Passes through up to three stages, and each of the first two may take over. A scheduled action
// without a tick yet gets one and waits; kill_other may have to clear the way first; otherwise the
// process is launched. On a tick `ticking` is set already, so the first stage is passed by.
void Supervisor::start(Service& service, Run& run) {
  run.clearing.reset();
  if (!run.ticking && begin_ticking(service, run)) return;
  if (run.spec.kill_other && begin_clearing(service, run)) return;
  launch(service, run);
}

Guard Supervisor::kill_other_guard(const Run& run,
                                   const std::vector<posix::ProcessStat>& table) const {
  // Adds to the basic guard the processes of all other runs and their descendants, so that a
  // selection by port or pattern cannot end actions of this supervisor. The action kill_other
  // names is left out, since it is to be stopped. The caller must have checked that kill_other is
  // set.
  Guard guard = base_guard(table);
  const auto& named = run.spec.kill_other->action;
  for (const auto& [name, service] : services_) {
    for (const auto& [action, other] : service.runs) {
      if (&other == &run || other.pid == 0 || (named && action == *named)) continue;
      const std::string why = fmt::format("a run of action {}", action);
      guard.never.emplace(other.pid, why);
      for (const pid_t pid : posix::descendants_in(table, other.pid)) guard.never.emplace(pid, why);
    }
  }
  return guard;
}

// Signals what is in the way and returns true if there is something to wait for; the launch then
// comes from advance_clearing(). False means that start() can launch at once.
bool Supervisor::begin_clearing(Service& service, Run& run) {
  const auto& spec = *run.spec.kill_other;
  const std::string& action = run.action;
  const int sig = stop_signal_of(run.spec);
  // The wait before SIGKILL follows the action's own stop_timeout_ms, held between 0 and
  // kill_other_stop_cap.
  Clearing clearing{.signal_name = signal_name(sig),
                    .began = std::chrono::steady_clock::now(),
                    .kill_after = std::chrono::milliseconds(std::clamp<std::int64_t>(
                        run.spec.stop_timeout_ms.value_or(default_stop_timeout_ms), 0,
                        kill_other_stop_cap.count()))};

  if (spec.action) {
    if (!actions_.contains(*spec.action)) {
      tell_kill_other(action, spdlog::level::warn,
                      fmt::format("action {} is not registered; nothing to stop", *spec.action));
    }
    for (auto& [id, other_service] : services_) {
      for (auto& [other_action, other] : other_service.runs) {
        if (&other == &run || other_action != *spec.action) continue;
        // A run that is stopping already is waited for too. When stop_run() returns false there
        // was nothing to stop.
        if (other.phase != Phase::stopping && !stop_run(other_service, other)) continue;
        // It had been waiting for a retry or a tick; cancelling that was enough.
        if (other.pid == 0) continue;
        tell_kill_other(action, spdlog::level::info,
                        fmt::format("stopping action {} (pid {}) first", other_action, other.pid));
        clearing.stopping.emplace_back(id, other_action);
      }
    }
  }

  // An empty socket or port counts as not given.
  const bool by_listener =
      (spec.socket && !spec.socket->empty()) || (spec.port && !spec.port->empty());
  const auto listening = by_listener ? listening_for(spec) : std::vector<Listening>{};
  // With nothing listening where it points, no process needs looking at.
  if (selects_processes(spec) && (!by_listener || !listening.empty())) {
    const auto table = posix::process_table();
    const auto facts = process_facts(!listening.empty());
    const auto selection =
        select_stale_owners(spec, listening, facts, kill_other_guard(run, table));
    for (const auto& line : selection.spared) tell_kill_other(action, spdlog::level::warn, line);
    for (const auto& owner : selection.end) {
      auto held = take_stale_owner(owner, facts, listening, *settings_.containment);
      if (!held) continue;  // ended meanwhile
      // Signalled through the handle taken above. One that cannot be signalled is told of and not
      // waited for, so it does not hold up the start.
      if (const int err = held->process.signal(sig); err != 0) {
        tell_kill_other(
            action, spdlog::level::warn,
            describe_ending(*held, clearing.signal_name,
                            "failed: " + posix::os_error_text(err) + "; not waiting for it"));
        continue;
      }
      // The sockets are copied out before `held` is moved away in the next statement.
      clearing.watched.insert(clearing.watched.end(), held->holds.begin(), held->holds.end());
      clearing.ending.push_back({std::move(*held)});
    }
  }
  if (clearing.ending.empty() && clearing.stopping.empty()) return false;
  // Phase `waiting` together with a set `clearing` is what the Due::clear alarm looks for;
  // stop_run() ends this state by clearing both.
  run.phase = Phase::waiting;
  run.clearing = std::move(clearing);
  schedule(service, run, Due::clear, clearing_poll_ms);
  return true;
}

// One look at what begin_clearing() signalled, repeated every clearing_poll_ms until all has ended
// or time is up. The action starts in either case; what still remains is logged as an error.
void Supervisor::advance_clearing(Service& service, Run& run) {
  Clearing& c = *run.clearing;
  const std::string& action = run.action;
  const auto elapsed = std::chrono::steady_clock::now() - c.began;
  // Called after the kill flag may have been set, so the text names each signal that was really
  // sent.
  const auto signals = [&] {
    return c.killed ? fmt::format("{}, SIGKILL after {}", c.signal_name, seconds(c.kill_after))
                    : c.signal_name;
  };
  bool waiting = false;
  for (auto& e : c.ending) {
    if (e.ended) continue;
    if (!e.held.process.ended()) {
      waiting = true;
      continue;
    }
    e.ended = true;
    tell_kill_other(action, spdlog::level::info,
                    describe_ending(e.held, signals(), "ended after " + seconds(elapsed)));
  }
  std::vector<pid_t> still_running;  // of the action it names
  for (const auto& [service_id, other_action] : c.stopping) {
    // Looked up each time, since the run may have been handed over or removed; one that is gone or
    // has no process counts as ended.
    if (const auto other = locate(service_id, other_action); other && other->run.pid != 0) {
      still_running.push_back(other->run.pid);
    }
  }
  waiting = waiting || !still_running.empty();
  // Happens once, thanks to `killed`. With a kill_after of 5 s, SIGKILL goes out at the first look
  // from 5 s on, and the looks continue for kill_other_margin after that.
  if (waiting && !c.killed && elapsed >= c.kill_after) {
    c.killed = true;
    for (const auto& e : c.ending) {
      if (!e.ended) e.held.process.signal(SIGKILL);
    }
    if (!still_running.empty()) processes_.signal(still_running, SIGKILL);
  }
  if (waiting && elapsed < c.kill_after + kill_other_margin) {
    schedule(service, run, Due::clear, clearing_poll_ms);
    return;
  }
  for (const auto& e : c.ending) {
    if (e.ended) continue;
    tell_kill_other(action, spdlog::level::err,
                    describe_ending(e.held, signals(),
                                    "still there after " + seconds(elapsed) + "; starting anyway"));
  }
  for (const pid_t pid : still_running) {
    tell_kill_other(action, spdlog::level::err,
                    fmt::format("action {} (pid {}) still runs after {}; starting anyway",
                                *run.spec.kill_other->action, pid, seconds(elapsed)));
  }
  if (!c.watched.empty()) {
    const auto now = listening_for(*run.spec.kill_other);
    // The sockets are compared by inode, so a new socket that listens at the same place is not
    // taken for the old one.
    for (const auto& w : c.watched) {
      if (std::find_if(now.begin(), now.end(),
                       [&](const Listening& l) { return l.inode == w.inode; }) != now.end()) {
        tell_kill_other(action, spdlog::level::err,
                        fmt::format("something still listens {}; starting anyway", w.where));
      }
    }
  }
  // `c` refers to this value, so nothing may use it from here on.
  run.clearing.reset();
  launch(service, run);
}

void Supervisor::launch(Service& service, Run& run) {
  const std::string& action = run.action;
  // Recorded before anything can fail, so that launches that never get a process count towards the
  // crash loop as well.
  run.starts.record(StartHistory::Clock::now(), settings_.crash_loop);
  const auto out = output_of(action, runs_on_terminal(run.spec));
  if (!out) {
    // No log, no start: this is treated as a failed attempt, which the retry policy may repeat.
    on_ended(service, run, fmt::format("action {}: {}", action, out.error().message), false);
    return;
  }
  const auto spawned = processes_.spawn(run.spec, out->get());
  if (!spawned) {
    const std::string what = fmt::format("action {}: {}", action, spawned.error().message);
    // A failure that would come again at each try is not retried; the action gives up at once with
    // the error as its reason.
    if (!spawned.error().lasting) return on_ended(service, run, what, false);
    tell(action, spdlog::level::err, what);
    run.reason = spawned.error().message;
    return give_up(service, run);
  }
  run.pid = *spawned;
  run.since = std::chrono::steady_clock::now();
  // Only `starting`: it becomes `running` when the stable alarm finds the process still there
  // after the stability period.
  run.phase = Phase::starting;
  by_pid_[run.pid] = {id_of(service), action};
  ++service.alive;
  spdlog::info("action {} started: pid {}", action, run.pid);
  if (run.spec.health_checks && !run.spec.health_checks->empty()) {
    // A new watch for each process; on_exit() drops it. The callbacks carry ids and names rather
    // than references, and on_health() looks the run up again, which also works after a hand-over.
    run.health = std::make_unique<HealthWatch>(
        executor_, run.spec,
        [this, service_id = id_of(service), action](Health health) {
          on_health(service_id, action, health);
        },
        [this](const std::string& script_action, std::chrono::milliseconds timeout,
               std::function<void(ProbeOutcome)> done) {
          run_check_script(script_action, timeout, std::move(done));
        });
  }
  schedule(service, run, Due::stable, stability_period_ms(run.spec.retry_policy));
  // Counts from this launch, so each retry has the full time, unlike start_limit, which spans all
  // retries.
  if (const auto limit = run_time_limit(run.spec)) {
    schedule(service, run, Due::time_limit, limit->count());
  }
}

void Supervisor::give_up(Service& service, Run& run) {
  // Can happen when the start time-out strikes while the process is up or already being stopped as
  // a failed attempt. stop_run() clears the marks of a failed attempt, so the exit ends in
  // `gave_up` and not in another retry.
  if (run.pid != 0) {
    stop_run(service, run);
    run.after_stop = Phase::gave_up;
  } else {
    // No exit will follow, so everything that could still wake this run is cancelled here.
    run.alarm.cancel();
    run.start_limit.cancel();
    run.tick.cancel();
    run.ticking.reset();
    run.clearing.reset();
    run.held = false;
    run.phase = Phase::gave_up;
  }
  stop_others(service, run);
  // Its failure is theirs too.
  for (Service* other : sharers(id_of(service), run.action)) stop_others(*other, run);
  release_services();
}

// Stops the rest of a service after one action failed for good, all at once and without holding
// back those that others depend on. Runs that another service still needs are handed over after
// the loop, since that changes `runs`.
void Supervisor::stop_others(Service& service, const Run& failed) {
  std::size_t stopped = 0;
  std::vector<std::pair<std::string, Service*>> handed;
  for (auto& [name, other] : service.runs) {
    if (name == failed.action || left_running(service, other, handed)) continue;
    if (stop_run(service, other)) ++stopped;
  }
  for (auto& [action, to] : handed) hand_over(service, action, *to);
  if (stopped > 0) {
    spdlog::warn("service {}: action {} failed; stopping its {} other action(s)",
                 label(id_of(service)), failed.action, stopped);
  }
}

// Stops or cancels one run and says whether there was anything to do. The clearing at the top
// applies in any phase: for a run already stopping as a failed attempt it turns the end into a
// requested one, so that no retry follows, even though the result is false.
bool Supervisor::stop_run(Service& service, Run& run) {
  run.start_limit.cancel();
  if (std::exchange(run.held, false)) run.reason.clear();
  run.stop_held = false;
  run.start_after_stop = false;
  run.unhealthy_from = Phase::idle;  // a stop asked for is no failure
  run.tick.cancel();
  // Forgets the schedule, so a later start works out its ticks from a new anchor. The reason was
  // the time of the next run and goes with it.
  if (run.ticking) {
    run.ticking.reset();
    run.reason.clear();
  }
  run.overran_from = Phase::idle;
  switch (run.phase) {
    case Phase::scheduled:
      run.phase = Phase::idle;
      return true;
    case Phase::waiting:
      // Covers a wait for a retry, for kill_other and for dependencies; no process exists yet, so
      // the run is idle at once.
      run.alarm.cancel();
      run.clearing.reset();
      run.phase = Phase::idle;
      return true;
    case Phase::starting:
    case Phase::running: {
      const int sig = stop_signal_of(run.spec);
      // Queued rather than sent, so that runs stopped in the same turn are signalled together.
      queue_signal(run.pid, sig);
      run.phase = Phase::stopping;
      spdlog::info("action {} (pid {}): sent signal {}", run.action, run.pid, sig);
      // Takes the place of the stable alarm, which uses the same slot, so a process being stopped
      // cannot be declared running.
      schedule(service, run, Due::kill,
               run.spec.stop_timeout_ms.value_or(default_stop_timeout_ms));
      return true;
    }
    default: return false;
  }
}

std::int64_t Supervisor::stop_runs(Service& service) {
  std::int64_t cancelled = 0;
  std::vector<std::pair<std::string, Service*>> handed;
  // A dependent that was signalled earlier in this loop still has its pid, so the order in which
  // the map is walked does not decide which runs are held back.
  for (auto& [name, run] : service.runs) {
    if (left_running(service, run, handed)) continue;
    run.after_stop = Phase::idle;  // a stop asked for ends in "exited", not "failed"
    // What others depend on stops after them: its signal goes once they have ended.
    if (run.pid != 0 && run.phase != Phase::stopping && has_live_dependents(service, run)) {
      if (!run.stop_held) spdlog::info("action {}: stops once what depends on it has ended", name);
      run.stop_held = true;
      run.start_limit.cancel();
      // Counted now, though its signal goes out later.
      ++cancelled;
    } else if (stop_run(service, run)) {
      ++cancelled;
    } else if (run.phase == Phase::ended || run.phase == Phase::gave_up ||
               run.phase == Phase::completed) {
      // Services that shared the run get its result before the phase is reset, otherwise they
      // would lose how it ended.
      end_sharing(service, run);
      run.phase = Phase::idle;
    }
  }
  for (auto& [action, to] : handed) hand_over(service, action, *to);
  return cancelled;
}

void Supervisor::queue_signal(pid_t leader, int sig) {
  // The first signal of a turn posts the sending; later ones just join the list. send_signals()
  // empties the map, so the next signal posts again.
  if (signals_.empty()) {
    asio::post(executor_, [this, alive = std::weak_ptr<int>(alive_)] {
      if (!alive.expired()) send_signals();
    });
  }
  signals_[sig].push_back(leader);
}

void Supervisor::send_signals() {
  for (const auto& [sig, leaders] : std::exchange(signals_, {})) processes_.signal(leaders, sig);
}

void Supervisor::arm_start_limit(Service& service, Run& run) {
  // A limit of zero or less means that there is none, and one left from an earlier start is
  // cancelled.
  if (const auto limit = start_timeout_ms(run.spec.retry_policy); limit > 0) {
    schedule(service, run, Due::start_limit, limit);
  } else {
    run.start_limit.cancel();
  }
}

// Stable, retry, kill and clear share one slot, so setting one replaces another: a run waits for
// just one of them at a time. The other three have slots of their own because they run alongside.
Supervisor::Alarm& Supervisor::alarm_of(Run& run, Due due) {
  switch (due) {
    case Due::start_limit: return run.start_limit;
    case Due::time_limit: return run.time_limit;
    case Due::tick: return run.tick;
    default: return run.alarm;
  }
}

Phase Supervisor::stop_as_failed_attempt(Service& service, Run& run) {
  // The caller stores this in unhealthy_from or overran_from, and has to do so after this call,
  // because stop_run() resets both.
  const Phase was = run.phase;
  // No stop asked for: start_timeout_ms still bounds the restarts of this start.
  Alarm start_limit = std::move(run.start_limit);
  stop_run(service, run);
  run.start_limit = std::move(start_limit);
  return was;
}

void Supervisor::schedule(const Service& service, Run& run, Due due, std::int64_t delay_ms) {
  Alarm& alarm = alarm_of(run, due);
  // Comes before the epoch is captured below, so that the handler carries the number of this alarm
  // and not of the one it replaces.
  alarm.cancel();
  if (!alarm.timer) alarm.timer = std::make_shared<asio::steady_timer>(executor_);
  alarm.timer->expires_after(saturated_ms(delay_ms));
  // By name, not by reference: the callback may run after the step that set it.
  alarm.timer->async_wait([this, alive = std::weak_ptr<int>(alive_),
                           service_id = id_of(service), action = run.action,
                           epoch = alarm.epoch, due](const boost::system::error_code& ec) {
    // A cancelled wait arrives with an error. One whose handler was queued before the cancel
    // arrives without, and the epoch then shows that it belongs to an alarm no longer set.
    if (ec || alive.expired()) return;
    const auto located = locate(service_id, action);
    if (!located) return;
    Run& r = located->run;
    if (alarm_of(r, due).epoch != epoch) return;
    on_due(located->service, r, due);
  });
}

// Acts on an alarm that is still current. The phase is checked in the branches all the same, since
// it may have moved on while the alarm stood.
void Supervisor::on_due(Service& service, Run& run, Due due) {
  const std::string& action = run.action;
  switch (due) {
    case Due::stable:
      if (run.phase != Phase::starting) return;
      run.phase = Phase::running;
      // The process proved itself, so a later crash begins with the full number of attempts, and
      // the start time-out no longer applies.
      run.attempts = 0;
      run.start_limit.cancel();
      spdlog::info("action {} (pid {}) stayed up: running", action, run.pid);
      // Actions waiting for this one can start now, here and in the services that share it; the
      // service itself may have come up, which other services wait for.
      release_dependents(service, action);
      release_services();
      return;
    case Due::retry:
      if (run.phase == Phase::waiting) start(service, run);
      return;
    case Due::clear:
      if (run.phase == Phase::waiting && run.clearing) advance_clearing(service, run);
      return;
    case Due::kill:
      if (run.phase == Phase::stopping && run.pid != 0) {
        tell(action, spdlog::level::warn,
             fmt::format("action {} (pid {}) still runs after its stop time: SIGKILL", action,
                         run.pid));
        processes_.signal({run.pid}, SIGKILL);
      }
      return;
    case Due::tick:
      if (run.ticking) on_tick(service, run);
      return;
    case Due::start_limit:
      // Being stopped past its time limit or for its health, it is still starting.
      if (run.phase != Phase::starting && run.phase != Phase::waiting &&
          run.overran_from != Phase::starting && run.unhealthy_from != Phase::starting) {
        return;
      }
      // The reason is set first, so that it is in place when give_up() stops the others.
      run.reason = fmt::format("did not stay up within its start time-out of {} ms",
                               start_timeout_ms(run.spec.retry_policy));
      tell(action, spdlog::level::err, fmt::format("action {} {}; giving up", action, run.reason));
      give_up(service, run);
      return;
    case Due::time_limit: {
      const auto limit = run_time_limit(run.spec);
      // One held for a stop was asked to stop already: it goes once its dependents have.
      const bool up = run.phase == Phase::starting || run.phase == Phase::running;
      if (!limit || !up || run.stop_held) return;
      std::string overran = past_time_limit(*limit);
      tell(action, spdlog::level::warn,
           fmt::format("action {} (pid {}) {}; stopping it", action, run.pid, overran));
      // Assigned after the stop, which clears the field. on_exit() uses it to count the end as a
      // failure and puts the text of `overran` in front of how the process ended.
      run.overran_from = stop_as_failed_attempt(service, run);
      run.overran = std::move(overran);
      return;
    }
  }
}

bool Supervisor::begin_ticking(Service& service, Run& run) {
  auto ticks = ticks_of(run.spec.schedule_policy);
  if (!ticks) return false;
  const std::int64_t now = unix_now_ms();
  // The moment of this start is both the anchor of the schedule and the earliest time for its
  // first tick.
  const auto first = next_tick(*ticks, now, now, local_zone());
  run.ticking = Ticking{.ticks = std::move(*ticks), .anchor_ms = now, .next_ms = first};
  // No start time-out bounds a scheduled action: neither its runs nor the waits for a tick.
  run.start_limit.cancel();
  // A schedule whose window has passed is `completed` without having run. The result is true all
  // the same, since the action must not be launched outside its schedule.
  run.phase = first ? Phase::scheduled : Phase::completed;
  spdlog::info("action {}: scheduled; {}", run.action, first ? "first run at " + describe_tick(*first)
                                                             : std::string("no tick within its window"));
  arm_tick(service, run);
  return true;
}

void Supervisor::arm_tick(Service& service, Run& run) {
  const auto& next = run.ticking->next_ms;
  if (!next) {
    run.tick.cancel();
    run.reason = "no tick left in its schedule";
    return;
  }
  run.reason = "next run at " + describe_tick(*next);
  // Waits for the tick, but at most tick_recheck_ms. A tick 150 s away is reached in steps of 60,
  // 60 and 30 s, and the clock is read anew at each.
  schedule(service, run, Due::tick, std::min(*next - unix_now_ms(), tick_recheck_ms));
}

void Supervisor::on_tick(Service& service, Run& run) {
  Ticking& t = *run.ticking;
  if (!t.next_ms) return;
  const std::int64_t now = unix_now_ms();
  if (now < *t.next_ms) return arm_tick(service, run);  // woken to look at the clock again
  const std::int64_t due = *t.next_ms;
  // The search begins after both the tick and the present, so ticks missed while the machine slept
  // are not made up for. With ticks 10 s apart, one due at 100000 and a look at 135000, it begins
  // at 135001, and those at 110000 to 130000 are passed over.
  t.next_ms = next_tick(t.ticks, t.anchor_ms, std::max(now, due) + 1, local_zone());
  // Armed before the start, because a launch that fails at once goes to ended_as_planned(), which
  // reads next_ms and the reason set here.
  arm_tick(service, run);
  // In any other phase the last run is still under way, and the tick is counted as skipped instead
  // of starting a second process.
  if (run.phase == Phase::scheduled) return start(service, run);
  // One line for the first tick a run overlaps; its end counts the rest.
  if (t.skipped++ == 0) {
    tell(run.action, spdlog::level::info,
         fmt::format("action {} (pid {}): tick of {} skipped: its run goes on", run.action, run.pid,
                     describe_tick(due)));
  }
}

// Handles the ends that are no matter for the retry policy and returns true for them: any end of a
// scheduled run, and a clean end of a one-shot job.
bool Supervisor::ended_as_planned(Service& service, Run& run, const std::string& what, bool clean) {
  if (run.ticking) {
    // Failed or not, the next tick starts it again; no retry in between.
    run.phase = run.ticking->next_ms ? Phase::scheduled : Phase::completed;
    run.start_limit.cancel();
    std::string line = what;
    // Read and reset together, so each run reports the ticks that fell within it.
    if (const auto skipped = std::exchange(run.ticking->skipped, 0); skipped > 0) {
      line += fmt::format("; {} tick(s) skipped while it ran", skipped);
    }
    line += run.ticking->next_ms ? "; " + run.reason : "; its schedule has no tick left";
    tell(run.action, clean ? spdlog::level::info : spdlog::level::warn, line);
  } else if (clean && run.spec.is_process == false) {
    run.phase = Phase::completed;
    run.start_limit.cancel();
    tell(run.action, spdlog::level::info, what + "; a one-shot job (is_process false): done");
  } else {
    return false;
  }
  // The phase has changed, so actions that depend on this one are looked at again.
  release_held(service);
  return true;
}

void Supervisor::tell_kill_other(const std::string& action, spdlog::level::level_enum level,
                                 const std::string& line) {
  tell(action, level, fmt::format("action {}: kill_other: {}", action, line));
}

void Supervisor::tell(const std::string& action, spdlog::level::level_enum level,
                      const std::string& line) {
  // The line is passed as an argument, not as the format, so braces in a script's or a process's
  // text are printed as they are.
  spdlog::log(level, "{}", line);
  // Best effort: a log that cannot be opened has had its say in the supervisor's log.
  const auto log = log_of(action);
  if (!log) return;
  // What the action wrote before this comes first, and a line it left unfinished is ended, so
  // that this one is a line of its own.
  pipes_.flush(log->get());
  const std::string_view line_break = (*log)->at_line_start() ? "" : "\n";
  // Through the writer that rotates the file, so that a line cannot land in a rotated one.
  if (auto news = (*log)->append(fmt::format("{}jorv_proc_dev: {}\n", line_break, line))) {
    // Goes to the supervisor's log alone. Telling it through tell() would write to the very log
    // whose state is being reported.
    report_news(action, *news);
  }
}

std::string Supervisor::log_path(const std::string& action) const {
  return fmt::format("{}/{}.log", state_dir_, action);
}

Setup<std::shared_ptr<RotatingLog>> Supervisor::log_of(const std::string& action) {
  // One writer per action, shared by everyone who writes to that file. If opening fails the slot
  // stays empty, and the next call tries again.
  auto& log = logs_[action];
  if (!log) {
    auto opened = RotatingLog::open(log_path(action), settings_.log_limits);
    if (!opened) return opened.error();
    // Kept in a shared_ptr because pipes_ gets a share of it too in output_of().
    log = std::make_shared<RotatingLog>(std::move(*opened));
  } else if (auto reopened = log->reopen_if_replaced(); !reopened) {
    return reopened.error();
  }
  return log;
}

Setup<posix::Fd> Supervisor::output_of(const std::string& action, bool terminal) {
  auto log = log_of(action);
  if (!log) return log.error();
  // Captures the name by value, since the callback lives on with the pipe after this call has
  // returned.
  auto report = [action](const LogNews& news) { report_news(action, news); };
  return terminal ? pipes_.open_terminal(std::move(*log), std::move(report))
                  : pipes_.open(std::move(*log), std::move(report));
}

std::string Supervisor::state_of(const Service& service) const {
  // A service held for other services counts like one waiting to restart: it is on its way up.
  ServiceFacts facts{.started = service.started,
                     .restart_pending = service.restart_pending || service.held};
  // Looks at all runs, also those no longer in `order`, because a process of an earlier start can
  // still be ending after the registration changed.
  for (const auto& [action, run] : service.runs) {
    if (resolved(run).phase == Phase::stopping) facts.stopping = true;
  }
  for (const auto& action : service.order) {
    if (auto it = service.runs.find(action); it != service.runs.end()) {
      // A run of a schedule under way keeps its service up, as its ticks do.
      const Run& run = resolved(it->second);
      facts.count(run.ticking && run.phase != Phase::stopping ? Phase::scheduled : run.phase);
    }
  }
  return std::string(service_state(facts));
}

void Supervisor::on_health(const ServiceId& service_id, const std::string& action,
                           Health health) {
  const auto located = locate(service_id, action);
  // The run or its watch may have gone before the news arrives.
  if (!located || !located->run.health) return;
  auto& [service, run] = *located;
  const std::string words = describe_health(run.health->view());
  const auto level = health == Health::unhealthy ? spdlog::level::warn : spdlog::level::info;
  // One held for a stop was asked to stop already: its end is no failure.
  if (health != Health::unhealthy || !settings_.restart_unhealthy || run.stop_held ||
      (run.phase != Phase::running && run.phase != Phase::starting)) {
    tell(action, level, fmt::format("action {} (pid {}): {}", action, run.pid, words));
    // Actions with a "healthy" dependency on this one may start now.
    if (health == Health::healthy) release_dependents(service, action);
    return;
  }
  tell(action, level,
       fmt::format("action {} (pid {}): {}; stopping it, as a failed attempt", action, run.pid,
                   words));
  // The mark is set after the stop, which clears it. on_exit() then gives the run back its earlier
  // phase, and the end goes to the retry policy like a crash.
  run.unhealthy_from = stop_as_failed_attempt(service, run);
}

// Runs the action's script once, apart from any run of the action: it appears in no service's
// count and has an entry in script_checks_ instead. `done` may be called before this returns,
// namely when the script cannot be started; otherwise it is called at the exit, unless a shutdown
// drops it.
void Supervisor::run_check_script(const std::string& action, std::chrono::milliseconds timeout,
                                  std::function<void(ProbeOutcome)> done) {
  const auto spec = actions_.find(action);
  if (spec == actions_.end()) {
    return done({.reason = fmt::format("no action {} is registered",
                                       text::quote_for_message(action))});
  }
  if (shutting_down_) return done({.reason = "the supervisor is shutting down"});
  // The check's other targets took all its time.
  if (timeout <= std::chrono::milliseconds::zero()) {
    return done({.reason = script_timed_out(action, timeout)});
  }
  const auto out = output_of(action, runs_on_terminal(spec->second));
  if (!out) return done({.reason = fmt::format("action {}'s script: {}", action, out.error().message)});
  const auto spawned = processes_.spawn(spec->second, out->get());
  if (!spawned) {
    return done({.reason = fmt::format("action {}'s script: {}", action, spawned.error().message)});
  }
  const pid_t pid = *spawned;
  auto timer = std::make_unique<asio::steady_timer>(executor_, timeout);
  timer->async_wait([this, pid, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code& ec) {
    if (ec || alive.expired()) return;
    const auto check = script_checks_.find(pid);
    if (check == script_checks_.end()) return;
    // Marked before the kill, so that end_check_script() reports the time-out and not the signal
    // that ended the script. The entry stays until the exit arrives.
    check->second.timed_out = true;
    processes_.signal({pid}, SIGKILL);
  });
  // This entry is how on_exit() tells the script's pid from that of a run. It owns the timer,
  // which therefore lasts as long as the check.
  script_checks_.emplace(pid, ScriptCheck{.action = action,
                                          .done = std::move(done),
                                          .timer = std::move(timer),
                                          .timeout = timeout});
}

void Supervisor::end_check_script(ScriptCheck check, std::optional<int> wait_status) {
  check.timer->cancel();
  ProbeOutcome outcome;
  // Asked first: a script that ran out of time has failed, even if it managed to exit with 0 just
  // before the kill.
  if (check.timed_out) {
    outcome.reason = script_timed_out(check.action, check.timeout);
  } else if (!wait_status) {
    outcome.reason = fmt::format("action {}'s script ended (reaped elsewhere)", check.action);
  } else if (WIFEXITED(*wait_status) && WEXITSTATUS(*wait_status) == 0) {
    outcome.ok = true;
  } else {
    outcome.reason =
        fmt::format("action {}'s script {}", check.action, describe_status(*wait_status));
  }
  // Empty when shutdown() dropped it.
  if (check.done) check.done(std::move(outcome));
  check_done();
}

void Supervisor::check_done() {
  // A shutdown is complete when no run has a process, processes_ has nothing left, and `done` has
  // not been handed out yet. The function can be called at any time and does nothing until then.
  if (!shutting_down_ || !by_pid_.empty() || !processes_.idle() || !on_done_) return;
  // Output still in the pipes reaches the logs before the caller learns that all is over.
  pipes_.flush();
  shutdown_timer_.cancel();
  // Posted rather than called, because this may be deep inside on_exit(); `done` then runs once
  // those calls have returned.
  asio::post(executor_, std::move(on_done_));
  // A moved-from std::function has no specified content, so it is emptied explicitly. The empty
  // value stops the rounds of kill_after() and keeps `done` from running twice.
  on_done_ = nullptr;
}

}  // namespace jorv_proc_dev
