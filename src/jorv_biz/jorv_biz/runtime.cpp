#include "jorv_biz/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace jorv_biz {

namespace asio = boost::asio;

WorkerPool::WorkerPool(unsigned max_workers, std::function<void(std::exception_ptr)> on_escape)
    : max_workers_(max_workers),
      on_escape_(std::move(on_escape)) {}

WorkerPool::~WorkerPool() {
  tasks_.stop();
  for (auto& worker : workers_) worker.join();
  // The pool, destroyed after this, destroys the frames of the tasks still pending.
}

Result<void> WorkerPool::spawn(asio::awaitable<void> task) {
  {
    std::lock_guard lock(mutex_);
    const bool every_worker_busy = unfinished_ >= workers_.size();
    if (every_worker_busy && max_workers_ == one_per_processor) {
      max_workers_ = std::max(std::thread::hardware_concurrency(), 1u);
    }
    if (every_worker_busy && workers_.size() < max_workers_) {
      try {
        workers_.emplace_back([this] {
          ::pthread_setname_np(::pthread_self(), "jorv_biz-worker");
          tasks_.attach();
        });
      } catch (const std::system_error& e) {
        return system_error(e.code().value());
      }
    }
    ++unfinished_;
  }
  asio::co_spawn(tasks_, std::move(task), [this](std::exception_ptr ep) {
    {
      std::lock_guard lock(mutex_);
      --unfinished_;
    }
    if (ep) on_escape_(ep);
  });
  return {};
}

Result<void> run_mode(Mode mode, unsigned max_workers) {
  // The mode and whatever it awaits run here, on the calling thread.
  asio::io_context mode_io(1);
  auto mode_work = asio::make_work_guard(mode_io);
  std::optional<Result<void>> result;
  // Declared after the mode's context: its tasks may still post to it while it shuts down.
  // An exception that escapes a task is rethrown here and ends the mode.
  WorkerPool pool(max_workers, [&mode_io](std::exception_ptr ep) {
    asio::post(mode_io, [ep] { std::rethrow_exception(ep); });
  });
  try {
    asio::co_spawn(mode_io, mode(pool), [&](std::exception_ptr ep, Result<void> r) {
      result = ep ? Result<void>(internal_error(ep)) : std::move(r);
      mode_io.stop();
    });
    mode_io.run();
  } catch (...) {
    result = internal_error(std::current_exception());
  }
  // The pool shuts down first, then the mode's context drops what the mode left behind.
  return std::move(*result);
}

}  // namespace jorv_biz
