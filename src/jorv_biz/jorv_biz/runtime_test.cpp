/*
 * Runs small coroutines through run_mode and checks what comes back, where they run and what
 * becomes of work they leave unfinished. A mode takes no arguments, so the tests hand data to
 * their coroutines through variables at namespace scope, set before the call or read after it. The
 * thread test compares identity and thread count around a timer wait; the shutdown test counts
 * destroyed coroutine frames.
 */
#include "jorv_biz/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace jorv_biz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Generous: the bound only keeps a broken runtime from holding the test for ever.
constexpr auto patience = 30s;

// Linux lists one entry per thread of the process in this directory, so the number of entries is
// the number of threads.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

asio::awaitable<Result<void>> succeed() { co_return Result<void>{}; }

asio::awaitable<Result<void>> fail_with_causes() { co_return Error("top", {"root"}); }

// The co_return is not reached, but it makes the function a coroutine. Without it the exception
// would leave the call that creates the mode and not the running coroutine.
asio::awaitable<Result<void>> throw_a_bug() {
  throw std::runtime_error("boom");
  co_return Result<void>{};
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_mode(c.mode);
    if (c.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.want);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    }
  }
}

pthread_t caller;
std::size_t threads_before = 0;

// Checked before and after a wait on the runtime's timer: a fatal stop inside a mode names
// the main thread, as the mode runs there.
asio::awaitable<Result<void>> check_thread() {
  if (!::pthread_equal(::pthread_self(), caller)) co_return Error::plain("on another thread");
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  if (!::pthread_equal(::pthread_self(), caller)) co_return Error::plain("resumed elsewhere");
  // Compares with the count taken before run_mode, since the test process may already have threads
  // of its own.
  if (thread_count() > threads_before) co_return Error::plain("a thread started");
  co_return Result<void>{};
}

TEST(Runtime, RunsTheModeOnTheCallingThreadAlone) {
  caller = ::pthread_self();
  threads_before = thread_count();
  const auto r = run_mode(check_thread);
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

// Marks `destroyed` when the coroutine frame holding it is destroyed.
struct DestructionMark {
  explicit DestructionMark(std::atomic<int>* d) : destroyed(d) {}
  // Moving a mark into the coroutine frame empties the source, so the temporary's destructor adds
  // nothing and one frame counts once.
  DestructionMark(DestructionMark&& other) noexcept
      : destroyed(std::exchange(other.destroyed, nullptr)) {}
  ~DestructionMark() {
    if (destroyed != nullptr) ++*destroyed;
  }
  std::atomic<int>* destroyed;
};

// The unnamed mark is a parameter, so it lives in the coroutine frame until that frame is
// destroyed.
asio::awaitable<void> sleep_for_an_hour(DestructionMark, std::atomic<bool>* woke) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  *woke = true;
}

std::atomic<int> left_behind_destroyed{0};
std::atomic<bool> left_behind_woke{false};

asio::awaitable<Result<void>> leave_a_task_behind() {
  asio::co_spawn(co_await asio::this_coro::executor,
                 sleep_for_an_hour(DestructionMark(&left_behind_destroyed), &left_behind_woke),
                 asio::detached);
  co_return Result<void>{};
}

TEST(Runtime, DropsPendingTasksAtShutdown) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_mode(leave_a_task_behind).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, patience);
  // The sleeper is destroyed with the io_context as run_mode returns: exactly one mark is counted,
  // and the line after the wait has not run.
  EXPECT_EQ(left_behind_destroyed, 1);
  EXPECT_FALSE(left_behind_woke);
}

}  // namespace
}  // namespace jorv_biz
