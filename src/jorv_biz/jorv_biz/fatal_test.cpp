#include "jorv_biz/fatal.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

namespace jorv_biz {
namespace {

// A fatal stop on any thread ends the whole process, and the report names that thread.
TEST(FatalDeathTest, StopOnAnotherThreadAbortsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  EXPECT_EXIT(
      {
        std::thread helper([] {
          ::pthread_setname_np(::pthread_self(), "jorv_biz-helper");
          fatal("helper lost");
        });
        std::this_thread::sleep_for(std::chrono::seconds(30));
        helper.join();
      },
      ::testing::KilledBySignal(SIGABRT),
      "^thread 'jorv_biz-helper' panicked at src/jorv_biz/jorv_biz/fatal_test.cpp:[0-9]+:[0-9]+:\n"
      "helper lost\n$");
}

}  // namespace
}  // namespace jorv_biz
