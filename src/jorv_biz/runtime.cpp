#include "jorv_biz/runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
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

}  // namespace

Result<void> run_mode(Mode mode, unsigned workers) {
  if (workers == 0) workers = 1;
  // The mode and whatever it awaits run here, on the calling thread; the pool is for
  // background tasks that are handed to it.
  asio::io_context mode_io(1);
  auto mode_work = asio::make_work_guard(mode_io);
  asio::io_context pool(static_cast<int>(workers));
  auto work = asio::make_work_guard(pool);
  Outcome outcome;
  std::vector<std::thread> threads;

  const auto shut_down = [&] {
    work.reset();
    pool.stop();
    for (auto& t : threads) t.join();
  };

  try {
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      threads.emplace_back([&pool, &outcome, &mode_io] {
        ::pthread_setname_np(::pthread_self(), "jorv_biz-worker");
        serve(pool, outcome, mode_io);
      });
    }
  } catch (const std::system_error& e) {
    shut_down();
    return system_error(e.code().value());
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
