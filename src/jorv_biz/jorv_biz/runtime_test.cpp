#include "jorv_biz/runtime.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "jorv_biz/fatal.hpp"

namespace jorv_biz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Generous: the bound only keeps a broken runtime from holding the test for ever.
constexpr auto patience = 30s;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A joined thread can linger in /proc for a moment after its join returned.
bool thread_count_settles_at(std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (thread_count() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string thread_name() {
  char name[64] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Counts events from any thread and lets a test wait for them.
class Events {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return count_ >= count; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// Marks `events` when the coroutine frame holding it is destroyed.
struct DestructionMark {
  explicit DestructionMark(Events* e) : events(e) {}
  DestructionMark(DestructionMark&& other) noexcept : events(std::exchange(other.events, nullptr)) {}
  ~DestructionMark() {
    if (events != nullptr) events->add();
  }
  Events* events;
};

asio::awaitable<void> sleep_for_an_hour(DestructionMark, std::atomic<bool>* woke) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  *woke = true;
}

asio::awaitable<void> yield_for_ever(DestructionMark, Events* turns) {
  for (;;) {
    turns->add();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// Holds its worker until `release` is ready.
asio::awaitable<void> hold_a_worker(Events* started, std::shared_future<void> release) {
  started->add();
  release.wait_for(patience);
  co_return;
}

asio::awaitable<void> report_thread(std::promise<std::string>* name) {
  name->set_value(thread_name());
  co_return;
}

asio::awaitable<void> stop_fatally() {
  fatal("worker lost");
  co_return;
}

asio::awaitable<void> throw_in_background() {
  throw std::runtime_error("boom in a task");
  co_return;
}

WorkerPool pool_of(unsigned max_workers) {
  return WorkerPool(max_workers, [](std::exception_ptr) {});
}

TEST(WorkerPool, RunsAHandedTaskOnANamedWorker) {
  auto pool = pool_of(4);
  std::promise<std::string> name;
  auto reported = name.get_future();
  ASSERT_TRUE(pool.spawn(report_thread(&name)).has_value());
  ASSERT_EQ(reported.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(reported.get(), "jorv_biz-worker");
}

// A worker starts for each task that finds every worker busy, never more than the maximum.
TEST(WorkerPool, StartsWorkersAsTasksWaitUpToTheMaximum) {
  const struct {
    unsigned max_workers;
    std::size_t want_workers;
  } cases[] = {{3, 3}, {one_per_processor, std::max(std::thread::hardware_concurrency(), 1u)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_workers);
    const std::size_t before = thread_count();
    const std::size_t tasks = c.want_workers + 2;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    Events started;
    {
      auto pool = pool_of(c.max_workers);
      EXPECT_EQ(thread_count(), before);
      for (std::size_t i = 0; i < tasks; ++i) {
        ASSERT_TRUE(pool.spawn(hold_a_worker(&started, released)).has_value());
      }
      ASSERT_TRUE(started.wait_for(c.want_workers));
      EXPECT_EQ(thread_count(), before + c.want_workers);
      EXPECT_EQ(started.count(), c.want_workers);
      release.set_value();
      ASSERT_TRUE(started.wait_for(tasks));
    }
    EXPECT_TRUE(thread_count_settles_at(before));
  }
}

// A task that throws hands its exception over once it no longer counts as unfinished, so
// the next task finds the worker free.
TEST(WorkerPool, ReusesAFreeWorker) {
  const std::size_t before = thread_count();
  Events escaped;
  WorkerPool pool(4, [&](std::exception_ptr) { escaped.add(); });
  ASSERT_TRUE(pool.spawn(throw_in_background()).has_value());
  ASSERT_TRUE(escaped.wait_for(1));
  std::promise<std::string> name;
  auto reported = name.get_future();
  ASSERT_TRUE(pool.spawn(report_thread(&name)).has_value());
  ASSERT_EQ(reported.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(thread_count(), before + 1);
}

TEST(WorkerPool, ShutsDownWithTasksStillPending) {
  Events destroyed;
  Events turns;
  std::atomic<bool> woke{false};
  const auto start = std::chrono::steady_clock::now();
  {
    auto pool = pool_of(2);
    ASSERT_TRUE(pool.spawn(sleep_for_an_hour(DestructionMark(&destroyed), &woke)).has_value());
    ASSERT_TRUE(pool.spawn(yield_for_ever(DestructionMark(&destroyed), &turns)).has_value());
    ASSERT_TRUE(turns.wait_for(3));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, patience);
  EXPECT_EQ(destroyed.count(), 2u);
  EXPECT_FALSE(woke);
}

// The report names the worker; the whole process ends.
TEST(WorkerPoolDeathTest, FatalStopOnAWorkerAbortsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  EXPECT_EXIT(
      {
        auto pool = pool_of(2);
        (void)pool.spawn(stop_fatally());
        std::this_thread::sleep_for(patience);
      },
      ::testing::KilledBySignal(SIGABRT),
      "^thread 'jorv_biz-worker' panicked at src/jorv_biz/jorv_biz/runtime_test.cpp:[0-9]+:[0-9]+:\n"
      "worker lost\n$");
}

#if !defined(__SANITIZE_ADDRESS__)
// Leaves too little address space for a worker's stack, then hands a task over; exits 0
// after writing the error when the hand-over failed and the task was dropped unrun.
[[noreturn]] void hand_over_without_room_for_a_stack() {
  auto pool = pool_of(2);
  std::ifstream status("/proc/self/status");
  std::string word;
  long vm_kib = 0;
  while (status >> word && word != "VmSize:") {
  }
  status >> vm_kib;
  const auto limit = static_cast<rlim_t>(vm_kib + 2048) * 1024;
  const rlimit cap{limit, limit};
  if (::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
  Events destroyed;
  std::atomic<bool> woke{false};
  const auto r = pool.spawn(sleep_for_an_hour(DestructionMark(&destroyed), &woke));
  if (r.has_value() || destroyed.count() != 1) std::_Exit(4);
  std::fputs(r.error().message().c_str(), stderr);
  std::_Exit(0);
}

// The address-space limit would starve the sanitizer's shadow memory, hence not there.
TEST(WorkerPoolDeathTest, HandOverFailsWhenNoWorkerCanStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(hand_over_without_room_for_a_stack(), ::testing::ExitedWithCode(0),
              "^Resource temporarily unavailable \\(os error 11\\)$");
}
#endif

asio::awaitable<Result<void>> succeed(WorkerPool&) { co_return Result<void>{}; }

asio::awaitable<Result<void>> fail_with_causes(WorkerPool&) { co_return Error("top", {"root"}); }

asio::awaitable<Result<void>> throw_a_bug(WorkerPool&) {
  throw std::runtime_error("boom");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> let_a_task_throw(WorkerPool& pool) {
  if (auto r = pool.spawn(throw_in_background()); !r) co_return r;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return Error::plain("the mode outlived its failed task");
}

TEST(Runtime, ReturnsTheModesResultOrTheEscapedException) {
  struct Case {
    const char* name;
    Mode mode;
    std::optional<Error> want;
  };
  const Case cases[] = {
      {"success", succeed, std::nullopt},
      {"error with causes", fail_with_causes, Error("top", {"root"})},
      {"exception in the mode", throw_a_bug, Error::plain("internal error: boom")},
      {"exception in a task", let_a_task_throw, Error::plain("internal error: boom in a task")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_mode(c.mode, 2);
    if (c.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.want);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    }
  }
}

std::atomic<std::size_t> threads_before{0};

asio::awaitable<Result<void>> count_threads_while_waiting(WorkerPool&) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  if (thread_count() > threads_before) co_return Error::plain("a thread started");
  co_return Result<void>{};
}

TEST(Runtime, StartsNoThreadWhenNothingIsHandedOver) {
  threads_before = thread_count();
  const auto r = run_mode(count_threads_while_waiting, 8);
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

pthread_t caller;

// A fatal stop inside a mode names the main thread, as the mode runs there.
asio::awaitable<Result<void>> check_thread(WorkerPool&) {
  if (!::pthread_equal(::pthread_self(), caller)) co_return Error::plain("on another thread");
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  if (!::pthread_equal(::pthread_self(), caller)) co_return Error::plain("resumed elsewhere");
  co_return Result<void>{};
}

TEST(Runtime, RunsTheModeOnTheCallingThread) {
  caller = ::pthread_self();
  const auto r = run_mode(check_thread, 4);
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

Events left_behind_destroyed;
std::atomic<bool> left_behind_woke{false};

asio::awaitable<Result<void>> leave_tasks_behind(WorkerPool& pool) {
  asio::co_spawn(co_await asio::this_coro::executor,
                 sleep_for_an_hour(DestructionMark(&left_behind_destroyed), &left_behind_woke),
                 asio::detached);
  if (auto r = pool.spawn(sleep_for_an_hour(DestructionMark(&left_behind_destroyed), &left_behind_woke));
      !r) {
    co_return r;
  }
  co_return Result<void>{};
}

// Both on the mode's thread and on the pool.
TEST(Runtime, DropsPendingTasksAtShutdown) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_mode(leave_tasks_behind, 4).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, patience);
  EXPECT_EQ(left_behind_destroyed.count(), 2u);
  EXPECT_FALSE(left_behind_woke);
}

}  // namespace
}  // namespace jorv_biz
