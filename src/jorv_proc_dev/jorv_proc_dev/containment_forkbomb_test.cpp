// A run that forks hundreds of processes which leave its process group and ignore SIGTERM,
// held by marks only: a stop ends it within its stop time and a margin, the supervisor keeps
// answering meanwhile, and nothing carrying the run's mark is left.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "jorv_proc_dev/supervisor.hpp"
#include "jorv_testing/event_loop.hpp"
#include "jorv_testing/files.hpp"
#include "posix/proc.hpp"

namespace jorv_proc_dev {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using jorv_proc_sdk::ActionSpec;

// Each node ignores SIGTERM, starts three children of its own in new sessions while its depth
// lasts, and once told to, forks a subshell again and again: 3^0 + ... + 3^5 = 364 shells,
// each with at most one child, and never more. They all fork on one processor at the lowest
// priority: the machine is spared, and a fork holds its memory map (and a read of its
// environment) the longer.
constexpr int depth = 5;
constexpr int most_processes = 2 * 364;

class ForkBombTest : public ::testing::Test {
 protected:
  ForkBombTest() {
    ::mkdir(dir_.file("state").c_str(), 0700);
    sup_.emplace(io_.get_executor(), dir_.file("state"),
                 SupervisorSettings{.reaping = Reaping::all_descendants,
                                    .shutdown_grace = 1000ms,
                                    .containment = Containment::marks(dir_.file("state"))});
  }

  // Whatever the test leaves, carrying its tag, is killed, stopped or not, before the next.
  ~ForkBombTest() override {
    sup_.reset();
    const auto deadline = Clock::now() + 20s;
    while (!tagged().empty() && Clock::now() < deadline) {
      for (const pid_t pid : tagged()) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(10ms);
    }
  }

  // The processes of this test's bomb, by the tag in their environment.
  std::vector<pid_t> tagged() const {
    std::vector<pid_t> found;
    for (const auto& p : posix::process_table()) {
      if (p.state == 'Z') continue;
      const auto env = posix::read_environ(p.pid);
      if (env && !posix::environ_entry(*env, tag()).empty()) found.push_back(p.pid);
    }
    return found;
  }
  std::string tag() const { return "FORKBOMB_TEST=" + dir_.file("state"); }

  std::string script(const std::string& name, const std::string& body) {
    return jorv_testing::write_script(dir_.file(name), body);
  }

  // Starts the bomb as the only action of "svc" and waits until every node has started.
  void start_bomb(std::int64_t stop_timeout_ms) {
    const std::string node = script("node.sh",
                                    "trap '' TERM\n"
                                    "d=$1\n"
                                    "if [ \"$d\" -gt 0 ]; then\n"
                                    "  for i in 1 2 3; do setsid \"$0\" $((d - 1)) & done\n"
                                    "fi\n"
                                    "echo up >> \"$UP\"\n"
                                    "while [ ! -e \"$GO\" ]; do sleep 0.2; done\n"
                                    "exec nice -n 19 taskset -c 0 sh -c 'while :; do ( : ); done'");
    ActionSpec spec{.env = std::map<std::string, std::string>{{"FORKBOMB_TEST", dir_.file("state")},
                                                              {"UP", dir_.file("up")},
                                                              {"GO", dir_.file("go")}},
                    .name = "bomb",
                    .script = script("bomb.sh", "exec " + node + " " + std::to_string(depth)),
                    .stop_signal = "SIGTERM",
                    .stop_timeout_ms = stop_timeout_ms};
    ASSERT_TRUE(sup_->action_set(std::move(spec)));
    sup_->service_set({.context_name = "core", .service = {.actions = std::vector<std::string>{"bomb"}, .name = "svc"}});
    ASSERT_TRUE(sup_->restart("svc"));
    ASSERT_TRUE(run_until([&] { return nodes_up() >= 364; }, 60s)) << nodes_up();
    const auto count = tagged().size();
    ASSERT_GE(count, 364u);
    ASSERT_LE(count, static_cast<std::size_t>(most_processes));
    std::ofstream(dir_.file("go")).put('\n');
    run_until([] { return false; }, 2s);  // forking hard by now
  }

  int nodes_up() const {
    const std::string text = jorv_testing::read_file(dir_.file("up"));
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // Runs the loop until `done` holds or `limit` passes, asking for the status every 20 ms
  // meanwhile; notes the longest a request waited past its time.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    asio::steady_timer ticker(io_);
    std::function<void()> tick = [&] {
      const auto due = Clock::now() + 20ms;
      ticker.expires_at(due);
      ticker.async_wait([&, due](const boost::system::error_code& ec) {
        if (ec) return;
        EXPECT_TRUE(sup_->status("svc"));
        longest_wait_ = std::max(longest_wait_, Clock::now() - due);
        tick();
      });
    };
    tick();
    const bool held = jorv_testing::run_until(io_, done, limit);
    ticker.cancel();
    io_.restart();
    io_.poll();
    return held;
  }

  std::string state() { return sup_->status("svc").value().state.value_or("?"); }

  jorv_testing::TempDir dir_;
  asio::io_context io_;
  std::optional<Supervisor> sup_;
  Clock::duration longest_wait_{};
};

// Ends by its stop time and a margin, the status answered on time all along, nothing left.
TEST_F(ForkBombTest, AStopEndsARunThatForksAndIgnoresItsStopSignal) {
  start_bomb(1000);
  longest_wait_ = {};
  const auto asked = Clock::now();
  ASSERT_TRUE(sup_->stop("svc"));
  EXPECT_TRUE(run_until([&] { return state() == "exited"; }, 30s)) << state();
  const auto ended = Clock::now() - asked;
  EXPECT_LT(ended, 1000ms + 4s);
  EXPECT_TRUE(run_until([&] { return tagged().empty(); }, 5s)) << tagged().size() << " left";
  EXPECT_LT(longest_wait_, 1s);
  std::cout << "stopped " << most_processes << " processes at most in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(ended).count()
            << " ms; the status waited at most "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest_wait_).count()
            << " ms\n";
}

// The same at shutdown: the grace, a margin, and an answer all along.
TEST_F(ForkBombTest, AShutdownEndsIt) {
  start_bomb(100'000);
  longest_wait_ = {};
  const auto asked = Clock::now();
  bool done = false;
  sup_->shutdown([&] { done = true; });
  EXPECT_TRUE(run_until([&] { return done; }, 30s));
  EXPECT_LT(Clock::now() - asked, 1000ms + 4s);
  EXPECT_TRUE(run_until([&] { return tagged().empty(); }, 5s)) << tagged().size() << " left";
  EXPECT_LT(longest_wait_, 1s);
}

}  // namespace
}  // namespace jorv_proc_dev
