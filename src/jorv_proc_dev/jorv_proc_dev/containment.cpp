/*
 * Finds, signals and kills the processes of a supervisor's runs, through either an inherited
 * environment mark or a cgroup per run. Both kinds build their names from a hash of the instance,
 * so a later supervisor with the same instance finds what an earlier one left. The mark kind hands
 * its kills to a sweeper and stops or kills the leaders' groups at once, while the cgroup kind
 * signals directly and keeps a mark kind inside it for making and checking marks. A run's hold
 * comes first, then its signals and end, then its release; the instance's cgroup goes last.
 */
#include "jorv_proc_dev/containment.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "jorv_proc_dev/mark_sweep.hpp"
#include "posix/fd.hpp"
#include "posix/file.hpp"
#include "posix/os_error.hpp"
#include "posix/proc.hpp"
#include "posix/process_ref.hpp"

namespace jorv_proc_dev {
namespace {

using posix::os_error_text;

// Opens without creating, so a missing control file gives false, as a refused or short write does;
// signal() relies on that to fall back to single pids.
bool write_text(const std::string& path, std::string_view text) {
  const posix::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.valid() &&
         ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// An unreadable or missing cgroup gives an empty list, the same as one without processes.
std::vector<pid_t> pids_in(const std::string& cgroup) {
  std::vector<pid_t> pids;
  const auto text = posix::read_text(cgroup + "/cgroup.procs");
  if (!text) return pids;
  for (const char* p = text->c_str(); *p;) {
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    // Ends the loop at the last newline: in "12\n34\n", strtol skips the white space before 34,
    // but after it finds no digits and leaves `end` at `p`.
    if (end == p) break;
    // A 0 must not get through: kill(0, sig) would signal our own process group.
    if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
    p = end;
  }
  return pids;
}

// Tries the whole group first and the process alone if that fails, as when `leader` leads no
// group. The check on 0 matters, since callers pass 0 for a run without a leader and kill(0) would
// hit our own group.
void kill_group_of(pid_t leader, int sig) {
  if (leader > 0 && ::kill(-leader, sig) != 0) ::kill(leader, sig);
}

// A stable name for `instance`, the same in every build (FNV-1a).
std::string instance_hash(std::string_view instance) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char c : instance) h = (h ^ c) * 0x100000001b3ULL;
  return fmt::format("{:016x}", h);
}

// Our cgroup v2 directory and its name in the hierarchy, from /proc/self/cgroup and the
// cgroup2 mount in /proc/self/mountinfo.
Setup<std::pair<std::string, std::string>> own_cgroup() {
  const auto membership = posix::read_text("/proc/self/cgroup").value_or("");
  const auto name = posix::parse_cgroup_v2(membership);
  if (!name) return SetupError{"not in a cgroup v2 hierarchy"};
  const auto dir =
      posix::cgroup2_directory(posix::read_text("/proc/self/mountinfo").value_or(""), *name);
  if (!dir) return SetupError{"no cgroup v2 file system is mounted"};
  // The root's name becomes empty so that appending "/" and a leaf gives "/leaf", not "//leaf",
  // which would not match the paths that holds() compares.
  return std::pair{*dir, *name == "/" ? std::string() : std::string(*name)};
}

// The processes of this user that carry `prefix` in their environment (ours and our
// ancestors' excepted).
std::vector<pid_t> marked(std::string_view prefix) {
  const auto table = posix::process_table();
  const auto spared = posix::self_and_ancestors(table, ::getpid());
  std::vector<pid_t> found;
  for (const auto& e : table) {
    // Zombies are passed over because a signal no longer does anything to them; counting them
    // would also keep wait_for_leftovers() waiting for their parents to reap them.
    if (spared.contains(e.pid) || e.state == 'Z' || posix::process_owner(e.pid) != ::geteuid()) {
      continue;
    }
    const auto environ = posix::read_environ(e.pid);
    if (environ && carries_mark(*environ, prefix)) found.push_back(e.pid);
  }
  return found;
}

// Every process of this user carrying `instance_mark`, for an earlier supervisor's leftovers.
std::set<pid_t> marked_leftovers(std::string_view instance_mark) {
  const auto found = marked(instance_mark);
  return {found.begin(), found.end()};
}

void end_leftover(pid_t pid) {
  // The name is read before the kill, while the process still has one to log.
  const auto comm = posix::read_comm(pid).value_or("?");
  spdlog::warn("ending process {} ({}), left running by an earlier supervisor at this socket",
               pid, comm);
  ::kill(pid, SIGKILL);
}

// Their parents, not we, reap them: waits a little for them to go before cgroups are removed.
void wait_for_leftovers(const std::set<pid_t>& left, std::string_view instance_mark) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Without leftovers this returns before scanning /proc. Otherwise it scans anew each round, and
  // gives up after about two seconds rather than hold up the start.
  while (!left.empty() && !marked(instance_mark).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A sweep of every descendant carrying `mark`.
Sweep sweep_of(std::string mark, int sig) {
  Sweep sweep{.sig = sig};
  sweep.targets.push_back(SweepTarget{.mark = std::move(mark)});
  return sweep;
}

// Each run carries the mark, found again through the /proc parent links.
class MarkContainment final : public Containment {
 public:
  explicit MarkContainment(std::string_view instance)
      : instance_mark_(fmt::format("{}={}:", run_mark_variable, instance_hash(instance))) {}

  const std::string& instance_mark() const { return instance_mark_; }
  // "JORV_PROC_RUN=<instance>:<run>".
  std::string mark_of(std::uint64_t run) const { return fmt::format("{}{}", instance_mark_, run); }

  std::string describe() const override {
    return fmt::format("the environment mark {}<run>", instance_mark_);
  }

  Setup<RunHold> hold(std::uint64_t run) const override {
    // Leaves `cgroup` empty, which tells the caller that there is none to join.
    return RunHold{.mark = mark_of(run)};
  }

  bool release(const RunHold&) const override { return true; }

  // On a thread of their own (see mark_sweep.hpp): the groups are stopped here, so that they
  // fork no more while the rest is found.
  void signal(const std::vector<RunTarget>& runs, int sig) const override {
    Sweep sweep{.sig = sig};
    for (const auto& run : runs) {
      kill_group_of(run.leader, SIGSTOP);
      // The leader is noted now, beside the mark, because the sweep runs later on another thread;
      // a leader of 0 gives none.
      sweep.targets.push_back(SweepTarget{
          .mark = run.hold->mark,
          .leader = run.leader > 0 ? posix::ProcessRef::take(run.leader) : std::nullopt});
    }
    if (sweeper_.add(std::move(sweep))) return;
    // The thread is stuck on a read: the groups at least get the signal.
    for (const auto& run : runs) {
      kill_group_of(run.leader, sig);
      // The groups were stopped above, and a stopped process does not run its handler until it is
      // continued. SIGKILL works on stopped processes anyway, and after SIGSTOP they are meant to
      // stay stopped.
      if (sig != SIGKILL && sig != SIGSTOP) kill_group_of(run.leader, SIGCONT);
    }
  }

  void end_run(const RunHold& run, pid_t leader) const override {
    // The leader's group dies at once; the sweep then looks for what left that group but still
    // carries the run's mark.
    kill_group_of(leader, SIGKILL);
    sweeper_.add(sweep_of(run.mark, SIGKILL));
  }

  void kill_all() const override {
    sweeper_.add(sweep_of(instance_mark_, SIGKILL));
  }

  void terminate_strays(const std::set<pid_t>& leaders) const override {
    auto strays = sweep_of(instance_mark_, SIGTERM);
    strays.strays = true;
    strays.strays_besides = leaders;
    sweeper_.add(std::move(strays));
  }

  bool holds(pid_t pid) const override {
    const auto environ = posix::read_environ(pid);
    return environ && carries_mark(*environ, instance_mark_);
  }

  std::size_t end_leftovers() const override {
    const auto left = marked_leftovers(instance_mark_);
    for (const pid_t pid : left) end_leftover(pid);
    wait_for_leftovers(left, instance_mark_);
    // Counts the processes found at the start, whether or not they were gone when the wait ended.
    return left.size();
  }

  void remove_cgroups() const override {}

 private:
  std::string instance_mark_;  // "JORV_PROC_RUN=<instance>:"
  // Mutable because the containment is shared as const, while handing over a sweep changes the
  // sweeper.
  mutable MarkSweeper sweeper_;
};

// Each run in a cgroup of its own below this instance's; the runs carry the mark as well.
class CgroupContainment final : public Containment {
 public:
  // `dir`: the directory holding the runs' cgroups; `name`: the same, as /proc/<pid>/cgroup
  // names it.
  CgroupContainment(std::string_view instance, std::string dir, std::string name)
      : marks_(instance), dir_(std::move(dir)), name_(std::move(name)) {}

  std::string describe() const override {
    return fmt::format("a cgroup per run under {}", dir_);
  }

  Setup<RunHold> hold(std::uint64_t run) const override {
    RunHold hold{.mark = marks_.mark_of(run), .cgroup = fmt::format("{}/run.{}", dir_, run)};
    // A directory that already exists is taken over, so a run number whose cgroup an earlier
    // supervisor could not remove can be used again.
    if (::mkdir(hold.cgroup.c_str(), 0755) != 0 && errno != EEXIST) {
      return SetupError{
          fmt::format("cannot make the cgroup {}: {}", hold.cgroup, os_error_text(errno))};
    }
    return hold;
  }

  bool release(const RunHold& run) const override {
    // The kernel refuses to remove a cgroup that still has live processes, which gives false, and
    // the caller can try again later. One that is already gone counts as released.
    return ::rmdir(run.cgroup.c_str()) == 0 || errno == ENOENT;
  }

  void signal(const std::vector<RunTarget>& runs, int sig) const override {
    for (const auto& run : runs) {
      // cgroup.kill also reaches what is being forked meanwhile.
      if (sig == SIGKILL && write_text(run.hold->cgroup + "/cgroup.kill", "1")) continue;
      for (const pid_t pid : pids_in(run.hold->cgroup)) ::kill(pid, sig);
    }
  }

  void end_run(const RunHold& run, pid_t leader) const override {
    // The group is killed as well as the cgroup, so members of the leader's group are reached even
    // if they are not in the cgroup.
    kill_group_of(leader, SIGKILL);
    write_text(run.cgroup + "/cgroup.kill", "1");
  }

  void kill_all() const override { write_text(dir_ + "/cgroup.kill", "1"); }

  void terminate_strays(const std::set<pid_t>& leaders) const override {
    for (const pid_t pid : posix::descendants_of(::getpid())) {
      // The group check spares what is still in a run leader's group; holds() then spares what
      // left the group but is in a run's cgroup or carries the mark.
      if (!leaders.contains(::getpgid(pid)) && !holds(pid)) ::kill(pid, SIGTERM);
    }
  }

  bool holds(pid_t pid) const override {
    const auto membership = posix::read_cgroup(pid).value_or("");
    const auto path = posix::parse_cgroup_v2(membership);
    // The slash keeps a sibling whose name merely begins the same from matching: with name_
    // "/a/x", "/a/x/run.3" is held but "/a/xy/run.3" is not. Anything outside still counts if it
    // carries the mark.
    if (path && path->starts_with(name_ + "/")) return true;
    return marks_.holds(pid);
  }

  std::size_t end_leftovers() const override {
    // A set, so that a process found both in a cgroup and by its mark is logged, killed and
    // counted once.
    std::set<pid_t> left;
    for (const auto& run : run_cgroups()) {
      for (const pid_t pid : pids_in(run)) left.insert(pid);
    }
    left.merge(marked_leftovers(marks_.instance_mark()));
    for (const pid_t pid : left) end_leftover(pid);
    // Comes after the single kills, which log each process, and catches what was forked since the
    // lists were read. The wait follows, because the runs' directories can be removed only once
    // they are empty.
    write_text(dir_ + "/cgroup.kill", "1");
    wait_for_leftovers(left, marks_.instance_mark());
    remove_empty_runs();
    return left.size();
  }

  void remove_cgroups() const override {
    // The runs' directories go first: a cgroup with children cannot be removed, so the instance's
    // own stays if any run is still alive.
    remove_empty_runs();
    ::rmdir(dir_.c_str());
  }

 private:
  // The runs' cgroup directories, of this supervisor or an earlier one.
  std::vector<std::string> run_cgroups() const {
    std::vector<std::string> runs;
    for (const auto& name : posix::entry_names(dir_)) {
      if (name.starts_with("run.")) runs.push_back(dir_ + "/" + name);
    }
    return runs;
  }

  void remove_empty_runs() const {
    // Relies on rmdir failing for a cgroup in use, so runs that are still alive keep theirs; the
    // failure is ignored on purpose.
    for (const auto& run : run_cgroups()) ::rmdir(run.c_str());
  }

  MarkContainment marks_;
  std::string dir_;
  std::string name_;
};

}  // namespace

std::shared_ptr<const Containment> Containment::marks(std::string_view instance) {
  return std::make_shared<MarkContainment>(instance);
}

// Tries each step that cgroups need and falls back to marks at the first that fails, returning the
// reason; an empty reason means cgroups are in use.
ChosenContainment Containment::best(std::string_view instance) {
  const auto own = own_cgroup();
  if (!own) return {marks(instance), own.error().message};
  const auto& [dir, name] = *own;
  const std::string leaf = "jorv_proc_dev." + instance_hash(instance);
  const std::string mine = dir + "/" + leaf;
  if (::mkdir(mine.c_str(), 0755) != 0 && errno != EEXIST) {
    // Saved first, since marks() is evaluated before the message and may change errno.
    const int err = errno;
    return {marks(instance), fmt::format("cannot make the cgroup {}: {}", mine, os_error_text(err))};
  }
  std::string why_not;
  // Checked in the new directory, because the kernel creates its control files along with it.
  if (::access((mine + "/cgroup.kill").c_str(), W_OK) != 0) {
    why_not = fmt::format("{} has no writable cgroup.kill (it needs Linux 5.14)", mine);
  } else if (::access((dir + "/cgroup.procs").c_str(), W_OK) != 0) {
    // Moving a process between cgroups needs write access to cgroup.procs of their common
    // ancestor, which here is our own cgroup, `dir`.
    why_not = fmt::format("cannot move processes out of {}", dir);
  } else {
    return {std::make_shared<CgroupContainment>(instance, mine, name + "/" + leaf), ""};
  }
  ::rmdir(mine.c_str());
  return {marks(instance), std::move(why_not)};
}

}  // namespace jorv_proc_dev
