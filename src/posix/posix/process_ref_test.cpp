#include "posix/process_ref.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace posix {
namespace {

// Polls `done` every 5 ms for up to 20 s.
template <class F>
bool within_bound(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A child that waits for a signal: it is held, signalled, seen to end while still unreaped,
// and once reaped its number can no longer be taken.
TEST(ProcessRef, SignalsAndSeesTheEndOfAProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto ref = ProcessRef::take(child);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->pid(), child);
  EXPECT_TRUE(ref->by_pidfd());  // every kernel this builds for has pidfds
  EXPECT_FALSE(ref->ended());
  EXPECT_EQ(ref->signal(0), 0);
  EXPECT_EQ(ref->signal(SIGTERM), 0);
  EXPECT_TRUE(within_bound([&] { return ref->ended(); }));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(ref->ended());
  EXPECT_EQ(ref->signal(SIGTERM), ESRCH);
  EXPECT_FALSE(ProcessRef::take(child));
  EXPECT_FALSE(ProcessRef::take(0));
  EXPECT_FALSE(ProcessRef::take(-1));
}

}  // namespace
}  // namespace posix
