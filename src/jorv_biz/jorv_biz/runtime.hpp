// The asynchronous runtime a mode runs on: the calling thread, and a pool of worker threads
// started only when there is work for them.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "jorv_biz/error.hpp"

namespace jorv_biz {

// As many workers as the system has processors available, counted only when a first worker
// is about to start.
inline constexpr unsigned one_per_processor = 0;

// Background tasks on threads named "jorv_biz-worker". A pool that is handed nothing
// starts no thread: the first task starts a worker, and a task handed over while every
// worker has an unfinished task starts one more, up to `max_workers`.
class WorkerPool {
 public:
  // `on_escape` learns of an exception that escapes a task, on the worker that ran it.
  WorkerPool(unsigned max_workers, std::function<void(std::exception_ptr)> on_escape);
  // Stops and joins the workers; tasks still pending are destroyed, not resumed.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` for a worker. Fails with the system error text, the task not taken,
  // when the worker it needs cannot be started.
  Result<void> spawn(boost::asio::awaitable<void> task);

 private:
  // The tasks and their timers; created with no thread of its own, each worker attaches itself.
  boost::asio::thread_pool tasks_{0};
  unsigned max_workers_;
  std::function<void(std::exception_ptr)> on_escape_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::size_t unfinished_ = 0;
};

using Mode = std::function<boost::asio::awaitable<Result<void>>(WorkerPool&)>;

// Runs `mode` to completion on the calling thread, on an io_context of its own, handing it
// a pool of at most `max_workers` workers; then stops and joins whatever workers started
// and drops every pending task. Returns the mode's result, or an "internal error" when an
// exception escapes the mode or one of its background tasks. Creating the runtime starts
// no thread and cannot fail.
Result<void> run_mode(Mode mode, unsigned max_workers = one_per_processor);

}  // namespace jorv_biz
