#include "jorv_proc_dev/mark_sweep.hpp"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "posix/proc.hpp"

namespace jorv_proc_dev {
namespace {

using Clock = std::chrono::steady_clock;

// The processes of the table by their parents, for walking up.
using Parents = std::map<pid_t, pid_t>;

// Whether a chain of parents leads from `pid` to one of `roots`, `pid` left out; bounded as
// the table is (a chain that loops through reused numbers ends).
bool below(const Parents& parents, pid_t pid, const std::set<pid_t>& roots,
           const std::set<pid_t>& found) {
  auto it = parents.find(pid);
  for (std::size_t hops = 0; it != parents.end() && hops < parents.size(); ++hops) {
    const pid_t up = it->second;
    if (roots.contains(up) || found.contains(up)) return true;
    it = parents.find(up);
  }
  return false;
}

bool carries_any(const std::string& environ, const std::vector<SweepTarget>& targets) {
  for (const auto& t : targets) {
    if (carries_mark(environ, t.mark)) return true;
  }
  return false;
}

// The leaders not ended, whose process groups the caller stopped.
std::set<pid_t> living_leaders(const std::vector<SweepTarget>& targets) {
  std::set<pid_t> leaders;
  for (const auto& t : targets) {
    if (t.leader && !t.leader->ended()) leaders.insert(t.leader->pid());
  }
  return leaders;
}

// `sig` for each process group of `leaders` and each of `found` outside them: once each,
// since a handler run twice may not do what one signal asks.
void deliver(const std::set<pid_t>& leaders, const std::set<pid_t>& found, int sig) {
  for (const pid_t leader : leaders) {
    if (::kill(-leader, sig) != 0) ::kill(leader, sig);
  }
  for (const pid_t pid : found) {
    if (!leaders.contains(::getpgid(pid))) ::kill(pid, sig);
  }
}

void sweep_strays(const Sweep& s) {
  const auto deadline = Clock::now() + sweep_time_limit;
  const auto table = posix::process_table();
  Parents parents;
  for (const auto& e : table) parents[e.pid] = e.ppid;
  const std::set<pid_t> us{::getpid()}, none;
  std::size_t reads = 0;
  for (const auto& e : table) {
    if (e.state == 'Z' || !below(parents, e.pid, us, none)) continue;
    if (s.strays_besides.contains(e.pid) || below(parents, e.pid, s.strays_besides, none) ||
        s.strays_besides.contains(::getpgid(e.pid))) {
      continue;
    }
    if (++reads > sweep_read_limit || Clock::now() > deadline) return;
    const auto environ = posix::read_environ(e.pid);
    if (environ && !carries_any(*environ, s.targets)) ::kill(e.pid, s.sig);
  }
}

}  // namespace

bool carries_mark(std::string_view environ, std::string_view mark) {
  const std::string_view entry = posix::environ_entry(environ, mark);
  return !entry.empty() && (mark.ends_with(':') || entry.size() == mark.size());
}

void sweep(const Sweep& s) {
  if (s.strays) return sweep_strays(s);
  const auto deadline = Clock::now() + sweep_time_limit;
  const std::set<pid_t> us{::getpid()}, none;
  const std::set<pid_t> leaders = living_leaders(s.targets);
  std::set<pid_t> found;     // stopped, to be signalled
  std::set<pid_t> unmarked;  // read, and carrying no mark
  std::size_t reads = 0;
  // Each round looks again: what was found may have forked before it stopped.
  for (int round = 0; round < 16 && Clock::now() < deadline; ++round) {
    const auto table = posix::process_table();
    Parents parents;
    for (const auto& e : table) parents[e.pid] = e.ppid;
    std::vector<pid_t> unknown;
    std::size_t fresh = 0;
    // First what the parent links give, with nothing read: it stops at once.
    for (const auto& e : table) {
      if (e.state == 'Z' || leaders.contains(e.pid) || found.contains(e.pid)) continue;
      if (below(parents, e.pid, leaders, found)) {
        ::kill(e.pid, SIGSTOP);
        found.insert(e.pid);
        ++fresh;
      } else if (!unmarked.contains(e.pid) && below(parents, e.pid, us, none)) {
        unknown.push_back(e.pid);
      }
    }
    // Then the environments of the rest of this process's descendants.
    for (const pid_t pid : unknown) {
      if (reads >= sweep_read_limit || Clock::now() > deadline) break;
      ++reads;
      const auto environ = posix::read_environ(pid);
      if (environ && carries_any(*environ, s.targets)) {
        ::kill(pid, SIGSTOP);
        found.insert(pid);
        ++fresh;
      } else {
        unmarked.insert(pid);
      }
    }
    if (fresh == 0) break;
  }
  deliver(leaders, found, s.sig);
  if (s.sig != SIGKILL && s.sig != SIGSTOP) deliver(leaders, found, SIGCONT);
}

struct MarkSweeper::Queue {
  std::mutex mutex;
  std::condition_variable idle;
  std::deque<Sweep> sweeps;
  bool running = false;
  Clock::time_point started;  // of the sweep running
  std::thread thread;

  void work() {
    for (;;) {
      Sweep next;
      {
        const std::lock_guard lock(mutex);
        if (sweeps.empty()) {
          running = false;
          idle.notify_all();
          return;
        }
        next = std::move(sweeps.front());
        sweeps.pop_front();
        started = Clock::now();
      }
      sweep(next);
    }
  }
};

MarkSweeper::~MarkSweeper() {
  if (!queue_) return;
  const bool idle = wait(2 * sweep_time_limit);
  const std::lock_guard lock(queue_->mutex);
  if (!queue_->thread.joinable()) return;
  // The thread holds the queue itself: what overruns finishes alone.
  if (idle) {
    queue_->thread.join();
  } else {
    queue_->thread.detach();
  }
}

bool MarkSweeper::add(Sweep sweep) {
  if (!queue_) queue_ = std::make_shared<Queue>();
  Queue& q = *queue_;
  const std::lock_guard lock(q.mutex);
  if (q.running) {
    if (Clock::now() - q.started > 2 * sweep_time_limit) return false;
    q.sweeps.push_back(std::move(sweep));
    return true;
  }
  // Done with its last sweep, it only has to return.
  if (q.thread.joinable()) q.thread.join();
  q.sweeps.push_back(std::move(sweep));
  q.running = true;
  q.started = Clock::now();
  // No signal of ours is handled on it.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    q.thread = std::thread([queue = queue_] { queue->work(); });
  } catch (const std::system_error&) {
    q.sweeps.clear();
    q.running = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return q.running;
}

bool MarkSweeper::wait(std::chrono::milliseconds limit) {
  if (!queue_) return true;
  std::unique_lock lock(queue_->mutex);
  return queue_->idle.wait_for(lock, limit, [&] { return !queue_->running; });
}

}  // namespace jorv_proc_dev
