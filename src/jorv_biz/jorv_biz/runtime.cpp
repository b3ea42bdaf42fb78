#include "jorv_biz/runtime.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

namespace jorv_biz {
namespace {

namespace asio = boost::asio;

Error internal_error(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return Error::plain(fmt::format("internal error: {}", e.what()));
  } catch (...) {
    return Error::plain("internal error: unknown exception");
  }
}

// Where the mode's result lands; the first result wins.
class Outcome {
 public:
  void set(Result<void> r) {
    {
      std::lock_guard lock(mutex_);
      if (result_) return;
      result_ = std::move(r);
    }
    done_.notify_all();
  }

  Result<void> wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return result_.has_value(); });
    return std::move(*result_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Result<void>> result_;
};

// Runs `io` on this thread until it is stopped. A handler that throws is a bug: it ends
// the mode with an internal error rather than std::terminate.
void serve(asio::io_context& io, Outcome& outcome, asio::io_context& mode_io) {
  while (true) {
    try {
      io.run();
      return;
    } catch (...) {
      outcome.set(internal_error(std::current_exception()));
      mode_io.stop();
    }
  }
}

// One worker thread and the context it alone runs. Each worker waits on its own context,
// so stopping the pool wakes every worker at once; fifteen threads sharing one context
// would wake on one condition variable and then hand its mutex on one by one. A worker
// frees nothing of its own either: glibc gives each thread that first touches the heap an
// arena of its own, a 64 MiB mapping set up for every short run.
struct Worker {
  Worker(Outcome& o, asio::io_context& m) : outcome(o), mode_io(m) {}

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  Outcome& outcome;
  asio::io_context& mode_io;
};

void* run_worker(void* arg) {
  auto& w = *static_cast<Worker*>(arg);
  ::pthread_setname_np(::pthread_self(), "jorv_biz-worker");
  serve(w.io, w.outcome, w.mode_io);
  return nullptr;
}

// The workers' stacks: one mapping, each stack below a guard page. Workers run only small
// handlers. Stacks of our own also spare every worker's exit the madvise glibc applies to
// the stacks it allocates, which on a many-processor machine costs a TLB shootdown across
// every processor per thread. The mapping is kept for the life of the process and reused
// by the next runtime, for the same reason: unmapping memory that threads on every
// processor have touched interrupts every one of them.
class WorkerStacks {
 public:
  static constexpr std::size_t stack_size = 256 * 1024;

  // Makes room for `count` stacks; returns 0 or the error number of the failed mapping or
  // protection change. Only while no worker runs.
  int reserve(unsigned count) {
    if (count <= capacity_) return 0;
    release();
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    slot_ = page_ + stack_size;
    const std::size_t size = slot_ * count;
    void* p = ::mmap(nullptr, size, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return errno;
    base_ = static_cast<char*>(p);
    size_ = size;
    for (unsigned i = 0; i < count; ++i) {
      if (::mprotect(stack(i), stack_size, PROT_READ | PROT_WRITE) != 0) {
        const int e = errno;
        release();
        return e;
      }
    }
    capacity_ = count;
    return 0;
  }

  char* stack(unsigned i) const { return base_ + i * slot_ + page_; }

 private:
  void release() {
    if (base_ != nullptr) ::munmap(base_, size_);
    base_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  std::size_t page_ = 0;
  std::size_t slot_ = 0;
  std::size_t size_ = 0;
  char* base_ = nullptr;
  unsigned capacity_ = 0;
};

WorkerStacks worker_stacks;
// One runtime at a time: its workers own the stacks.
std::atomic_flag runtime_active;

}  // namespace

Result<void> run_mode(Mode mode, unsigned workers) {
  if (workers == 0) workers = 1;
  if (runtime_active.test_and_set()) return Error::plain("internal error: a runtime is already running");
  struct Release {
    ~Release() { runtime_active.clear(); }
  } release_on_return;
  // The mode and whatever it awaits run here, on the calling thread; the pool is for
  // background tasks that are handed to it.
  asio::io_context mode_io(1);
  auto mode_work = asio::make_work_guard(mode_io);
  Outcome outcome;
  std::deque<Worker> pool;
  std::vector<pthread_t> threads;

  const auto shut_down = [&] {
    for (auto& w : pool) {
      w.work.reset();
      w.io.stop();
    }
    for (const auto t : threads) ::pthread_join(t, nullptr);
  };

  if (const int e = worker_stacks.reserve(workers); e != 0) return system_error(e);
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    auto& w = pool.emplace_back(outcome, mode_io);
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstack(&attr, worker_stacks.stack(i), WorkerStacks::stack_size);
    pthread_t t;
    const int e = ::pthread_create(&t, &attr, run_worker, &w);
    ::pthread_attr_destroy(&attr);
    if (e != 0) {
      shut_down();
      return system_error(e);
    }
    threads.push_back(t);
  }

  try {
    // Tasks the mode leaves behind on its own context are dropped with it.
    asio::co_spawn(mode_io, mode(), [&](std::exception_ptr ep, Result<void> r) {
      outcome.set(ep ? Result<void>(internal_error(ep)) : std::move(r));
      mode_work.reset();
      mode_io.stop();
    });
    serve(mode_io, outcome, mode_io);
  } catch (...) {
    outcome.set(internal_error(std::current_exception()));
  }

  Result<void> result = outcome.wait();
  shut_down();
  return result;
}

Result<void> run_mode(Mode mode) { return run_mode(std::move(mode), std::thread::hardware_concurrency()); }

}  // namespace jorv_biz
