// How the supervisor keeps hold of every process a run of an action starts, whatever its
// session or process group: a cgroup v2 of its own for each run where the supervisor can make
// one below its own cgroup, and in any case a mark in the environment that descendants inherit
// (JORV_PROC_RUN=<instance>:<run>), found through the /proc parent links.
//   auto c = Containment::best("/run/x/rpc.sock", &why_not);
//   auto run = c.hold(1);  // the child joins run->cgroup and carries run->mark
//   c.end_run(*run, leader);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jorv_proc_dev/setup_error.hpp"

namespace jorv_proc_dev {

// The environment variable that marks the processes of each run.
inline constexpr std::string_view run_mark_variable = "JORV_PROC_RUN";

// Every process whose chain of parents leads to `root`, as /proc shows it now.
std::vector<pid_t> descendants_of(pid_t root);

// What holds one run.
struct RunHold {
  std::string mark;    // "JORV_PROC_RUN=<instance>:<run>", for the run's environment
  std::string cgroup;  // the run's cgroup directory; empty without cgroups
};

// A run to signal: what holds it and the process that leads it (its process group).
struct RunTarget {
  const RunHold* hold = nullptr;
  pid_t leader = 0;
};

class Containment {
 public:
  // Marks only. `instance` names this supervisor's runs (its socket, say): marks carry its hash.
  static Containment marks(std::string_view instance);
  // A cgroup per run where one can be made (cgroup v2, a writable subtree with cgroup.kill
  // below our own cgroup); otherwise marks only, and `why_not` says why.
  static Containment best(std::string_view instance, std::string& why_not);

  bool uses_cgroups() const { return !cgroup_.empty(); }
  // For the log: which mechanism, and where.
  std::string describe() const;

  // Makes what holds a new run (its cgroup, when cgroups are in use).
  Setup<RunHold> hold(std::uint64_t run) const;
  // Removes the run's cgroup; false while something of it still runs.
  bool release(const RunHold& run) const;

  // Sends `sig` to every process of the runs, their leaders' process groups included.
  void signal(const std::vector<RunTarget>& runs, int sig) const;
  // SIGKILL for what is left of a run whose leader has ended (and is not reaped yet).
  void end_run(const RunHold& run, pid_t leader) const;
  // SIGKILL for every process of every run of this instance.
  void kill_all() const;
  // Whether `pid` belongs to some run of this instance.
  bool holds(pid_t pid) const;

  // Ends what an earlier supervisor of this instance left running (its cgroup, and every
  // process of this user carrying its mark), logging each; the number ended.
  std::size_t end_leftovers() const;
  // Removes the cgroups of the runs that have ended, and then this instance's own.
  void remove_cgroups() const;

 private:
  // The processes of this user that carry `prefix` in their environment (ours and our
  // ancestors' excepted); `descendants_only` looks only below this process.
  std::vector<pid_t> marked(std::string_view prefix, bool descendants_only) const;
  void remove_empty_runs() const;

  std::string instance_mark_;  // "JORV_PROC_RUN=<instance>:"
  std::string cgroup_;         // the directory holding the runs' cgroups; empty: marks only
  std::string cgroup_name_;    // the same, as /proc/<pid>/cgroup names it
};

}  // namespace jorv_proc_dev
