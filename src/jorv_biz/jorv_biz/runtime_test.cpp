#include "jorv_biz/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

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

std::atomic<bool> pending_task_finished{false};

asio::awaitable<void> sleep_for_an_hour() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  pending_task_finished = true;
}

asio::awaitable<Result<void>> leave_a_task_behind() {
  asio::co_spawn(co_await asio::this_coro::executor, sleep_for_an_hour(), asio::detached);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> fail_with_causes() { co_return Error("top", {"root"}); }

asio::awaitable<Result<void>> throw_a_bug() {
  throw std::runtime_error("boom");
  co_return Result<void>{};
}

pthread_t caller;

asio::awaitable<Result<void>> nest_a_runtime() {
  auto inner = run_mode(fail_with_causes, 2);
  if (inner) co_return Error::plain("the inner runtime ran");
  co_return Error::plain(inner.error().message());
}

asio::awaitable<Result<void>> check_thread() {
  if (!::pthread_equal(::pthread_self(), caller)) co_return Error::plain("on another thread");
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  if (!::pthread_equal(::pthread_self(), caller)) co_return Error::plain("resumed elsewhere");
  co_return Result<void>{};
}

TEST(Runtime, ReturnsTheModesResult) {
  EXPECT_TRUE(run_mode(leave_a_task_behind, 2).has_value());
  const auto failed = run_mode(fail_with_causes, 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Error("top", {"root"}));
}

TEST(Runtime, CancelsPendingWorkAtShutdown) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_mode(leave_a_task_behind, 4).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(pending_task_finished);
}

TEST(Runtime, TurnsEscapedExceptionsIntoErrors) {
  const auto r = run_mode(throw_a_bug, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::plain("internal error: boom"));
}

// The workers' stacks belong to the one running runtime; later runtimes reuse or regrow them.
TEST(Runtime, OneAtATimeWithStacksReusedAfterwards) {
  const auto nested = run_mode(nest_a_runtime, 2);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error(), Error::plain("internal error: a runtime is already running"));
  for (const unsigned workers : {1u, 8u, 3u, 16u}) {
    EXPECT_TRUE(run_mode(leave_a_task_behind, workers).has_value()) << workers;
  }
}

// A fatal stop inside a mode names the main thread, as the mode runs there.
TEST(Runtime, RunsTheModeOnTheCallingThread) {
  caller = ::pthread_self();
  const auto r = run_mode(check_thread, 4);
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

}  // namespace
}  // namespace jorv_biz
