// How the supervisor keeps hold of every process a run of an action starts, whatever its
// session or process group: a cgroup v2 of its own for each run where the supervisor can make
// one below its own cgroup, and in any case a mark in the environment that descendants inherit
// (JORV_PROC_RUN=<instance>:<run>), found through the /proc parent links. One of the two is
// chosen at start and kept.
//   auto [c, why_not] = Containment::best("/run/x/rpc.sock");
//   auto run = c->hold(1);  // the child joins run->cgroup and carries run->mark
//   c->end_run(*run, leader);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jorv_proc_dev/setup_error.hpp"

namespace jorv_proc_dev {

// The environment variable that marks the processes of each run.
inline constexpr std::string_view run_mark_variable = "JORV_PROC_RUN";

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

struct ChosenContainment;

// Either kind is fixed once made: the program and its supervisor share one.
class Containment {
 public:
  // Marks only. `instance` names this supervisor's runs (its socket, say): marks carry its hash.
  static std::shared_ptr<const Containment> marks(std::string_view instance);
  // A cgroup per run where one can be made (cgroup v2, a writable subtree with cgroup.kill
  // below our own cgroup); otherwise marks only, with the reason.
  static ChosenContainment best(std::string_view instance);

  virtual ~Containment() = default;

  // For the log: which mechanism, and where.
  virtual std::string describe() const = 0;

  // Makes what holds a new run (its cgroup, when cgroups are in use).
  virtual Setup<RunHold> hold(std::uint64_t run) const = 0;
  // Removes the run's cgroup; false while something of it still runs.
  virtual bool release(const RunHold& run) const = 0;

  // Sends `sig` to every process of the runs, their leaders' process groups included.
  virtual void signal(const std::vector<RunTarget>& runs, int sig) const = 0;
  // SIGKILL for what is left of a run whose leader has ended (and is not reaped yet).
  virtual void end_run(const RunHold& run, pid_t leader) const = 0;
  // SIGKILL for every process of every run of this instance.
  virtual void kill_all() const = 0;
  // SIGTERM for every descendant of this process that belongs to no run (`leaders` lead them).
  virtual void terminate_strays(const std::set<pid_t>& leaders) const = 0;
  // Whether `pid` belongs to some run of this instance.
  virtual bool holds(pid_t pid) const = 0;

  // Ends what an earlier supervisor of this instance left running (its cgroup, and every
  // process of this user carrying its mark), logging each; the number ended.
  virtual std::size_t end_leftovers() const = 0;
  // Removes the cgroups of the runs that have ended, and then this instance's own.
  virtual void remove_cgroups() const = 0;
};

// What holds the runs, and why that is not a cgroup per run (empty when it is).
struct ChosenContainment {
  std::shared_ptr<const Containment> containment;
  std::string why_not;
};

}  // namespace jorv_proc_dev
