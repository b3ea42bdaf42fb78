// Finding and signalling the processes of runs held by marks (see containment.hpp), off the
// event loop: reading the environment of a process that forks hard can wait for seconds on
// its memory map. What is known of a run (its process group, and everything below what is
// found) is stopped with SIGSTOP before anything else is read, so that the tree stops
// changing and its environments read at once; then the signal goes to each, and SIGCONT
// after it, so that a stopped process handles it. One thread, only while sweeps are queued.
//   MarkSweeper sweeper;
//   ::kill(-leader, SIGSTOP);
//   sweeper.add({.targets = {{.mark = mark, .leader = posix::ProcessRef::take(leader)}}, .sig = SIGTERM});
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "posix/process_ref.hpp"

namespace jorv_proc_dev {

// What one sweep may take at most: its time, and the environments it reads.
inline constexpr std::chrono::milliseconds sweep_time_limit{2000};
inline constexpr std::size_t sweep_read_limit = 8192;

// Whether a NUL-separated environment carries `mark`: the whole mark of one run (not a longer
// run number), or any run's when `mark` ends with ':'.
bool carries_mark(std::string_view environ, std::string_view mark);

struct SweepTarget {
  // A run's whole mark, or a prefix of them all ("JORV_PROC_RUN=<instance>:").
  std::string mark;
  // The run's leader, whose process group the caller has stopped already; nothing without.
  std::optional<posix::ProcessRef> leader;
};

struct Sweep {
  std::vector<SweepTarget> targets;
  int sig = 0;
  // Instead: `sig` for each descendant of this process that carries no target's mark and is
  // neither below nor in the process group of a leader in `strays_besides`.
  bool strays = false;
  std::set<pid_t> strays_besides;
};

// Every descendant of this process that the targets hold, found in bounded rounds (the tree
// below each leader and each process found, and each other descendant carrying a mark),
// stopped as found, then signalled; `sig` once each, SIGCONT after it. Blocks.
void sweep(const Sweep& sweep);

class MarkSweeper {
 public:
  MarkSweeper() = default;
  // Waits for what is queued, each sweep within its limit; a thread that overruns them (a
  // read the kernel holds) is left to finish alone.
  ~MarkSweeper();
  MarkSweeper(const MarkSweeper&) = delete;
  MarkSweeper& operator=(const MarkSweeper&) = delete;

  // Queues `sweep`, starting the thread when none runs. False, and nothing queued, while the
  // sweep running has overrun its time limit (a read the kernel holds): the caller acts alone.
  bool add(Sweep sweep);
  // Until nothing is queued or running, or `limit` has passed; whether nothing is.
  bool wait(std::chrono::milliseconds limit);

 private:
  struct Queue;  // shared with the thread, which may outlive this when it overruns
  std::shared_ptr<Queue> queue_;  // made at the first sweep
};

}  // namespace jorv_proc_dev
