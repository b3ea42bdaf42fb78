#include "jorv_proc_dev/run_limits.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jorv_proc_dev/policy.hpp"
#include "jorv_proc_dev/supervisor.hpp"
#include "jorv_testing/event_loop.hpp"
#include "jorv_testing/files.hpp"
#include "jorv_testing/process.hpp"

namespace jorv_proc_dev {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using jorv_proc_sdk::ActionDetail;
using jorv_proc_sdk::ActionSpec;
using jorv_proc_sdk::RetryPolicy;
using jorv_testing::read_file;

TEST(RunLimits, TimeLimitFromTimeoutMs) {
  constexpr std::int64_t longest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::optional<std::int64_t> timeout_ms;
    std::optional<std::chrono::milliseconds> want;
  };
  const Case cases[] = {
      {"absent: no limit", std::nullopt, std::nullopt},
      {"0: no limit", 0, std::nullopt},
      {"negative: no limit", -300, std::nullopt},
      {"the lowest", std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {"a limit", 300, 300ms},
      {"as long as the clock counts", longest, saturated_ms(longest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_time_limit({.timeout_ms = c.timeout_ms}), c.want);
  }
}

TEST(RunLimits, SaysWhichLimitWasPassed) {
  struct Case {
    std::chrono::milliseconds limit;
    const char* want;
  };
  const Case cases[] = {
      {5000ms, "ran past its time limit of 5 s"},
      {300ms, "ran past its time limit of 300 ms"},
      {1500ms, "ran past its time limit of 1500 ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(past_time_limit(c.limit), c.want);
}

TEST(RunLimits, OnATerminalOnlyWhenAskedFor) {
  EXPECT_FALSE(runs_on_terminal({}));
  EXPECT_FALSE(runs_on_terminal({.tty = false}));
  EXPECT_TRUE(runs_on_terminal({.tty = true}));
}

// A real supervisor running real scripts; each test waits for events, with generous bounds.
class RunLimitsTest : public ::testing::Test {
 protected:
  RunLimitsTest() {
    ::mkdir(dir_.file("state").c_str(), 0700);
    sup_.emplace(io_.get_executor(), dir_.file("state"));
  }

  std::string script(const std::string& name, const std::string& body) {
    return jorv_testing::write_script(dir_.file(name), body);
  }

  // Registers `specs` as the actions of service "svc" and starts it.
  void start(std::vector<ActionSpec> specs) {
    std::vector<std::string> names;
    for (auto& spec : specs) {
      names.push_back(spec.name);
      ASSERT_TRUE(sup_->action_set(std::move(spec)));
    }
    ASSERT_TRUE(sup_->service_set({.service = {.actions = std::move(names), .name = "svc"}}));
    ASSERT_TRUE(sup_->restart("svc"));
  }

  // Runs the event loop until `done` holds, within a generous bound.
  bool run_until(const std::function<bool()>& done) {
    return jorv_testing::run_until(io_, done);
  }

  std::string state() { return sup_->status("svc").value().state.value_or("?"); }
  bool settled() { return state() == "exited" || state() == "failed"; }
  ActionDetail action(std::size_t i) { return sup_->snapshot("svc").value().at(0).actions.at(i); }
  std::string log_of(const std::string& name) {
    return read_file(dir_.file("state/" + name + ".log"));
  }
  // The lines of the action's log that its process wrote: the supervisor's own lines may
  // come before them, as the end of a process and its last output come in either order.
  std::string output_of(const std::string& name) {
    std::string out;
    const std::string log = log_of(name);
    for (std::size_t at = 0, end; at < log.size(); at = end + 1) {
      end = std::min(log.find('\n', at), log.size());
      if (!log.compare(at, 15, "jorv_proc_dev: ")) continue;
      out += log.substr(at, end + 1 - at);
    }
    return out;
  }

  jorv_testing::TempDir dir_;
  asio::io_context io_;
  std::optional<Supervisor> sup_;
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each run that lasts too long is stopped as any stop is, and counts as a failed attempt.
TEST_F(RunLimitsTest, ARunPastItsTimeLimitIsStoppedAsAFailedAttempt) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<RetryPolicy> retry;
    bool tty;
    std::int64_t restarts;
    const char* last_exit;
    const char* reason;
  };
  const Case cases[] = {
      {"stopped and retried", "exec sleep 30", RetryPolicy{.delay_ms = 100, .max_attempts = 2}, false,
       2,
       "ran past its time limit of 300 ms: stopped (SIGTERM, its stop signal)",
       "giving up after 2 restart(s)"},
      {"its stop signal ignored: SIGKILL after its stop time", "trap '' TERM; sleep 30",
       std::nullopt, false, 0,
       "ran past its time limit of 300 ms: stopped (SIGKILL after its stop timeout)",
       "giving up after 0 restart(s)"},
      // A run in a session of its own gets its stop signal all the same.
      {"on a terminal", "exec sleep 30", std::nullopt, true, 0,
       "ran past its time limit of 300 ms: stopped (SIGTERM, its stop signal)",
       "giving up after 0 restart(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sup_.emplace(io_.get_executor(), dir_.file("state"));
    std::filesystem::remove(dir_.file("state/a.log"));
    start({{.name = "a",
            .retry_policy = c.retry,
            .script = script("a.sh", c.body),
            .stop_timeout_ms = 200,
            .timeout_ms = 300,
            .tty = c.tty}});
    ASSERT_TRUE(run_until([&] { return state() == "failed"; }));
    const auto a = action(0);
    EXPECT_EQ(a.restarts, c.restarts);
    EXPECT_EQ(a.last_exit, c.last_exit);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(sup_->children(), 0u);
    const std::string log = log_of("a");
    EXPECT_EQ(count(log, "ran past its time limit of 300 ms; stopping it\n"), c.restarts + 1)
        << log;
    EXPECT_EQ(count(log, std::string(c.last_exit) + "; " + c.reason + "\n"), 1u) << log;
  }
}

// Stopped past its time limit before it came up, it is still within the same start: its
// start time-out ends it, between two runs or while it is being stopped.
TEST_F(RunLimitsTest, ItsStartTimeOutStillBoundsTheRestarts) {
  struct Case {
    const char* name;
    const char* body;
    std::int64_t start_timeout_ms, stop_timeout_ms;
  };
  const Case cases[] = {
      {"across restarts", "exec sleep 30", 1000, 10000},
      {"while it is being stopped", "trap '' TERM; sleep 30", 400, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sup_.emplace(io_.get_executor(), dir_.file("state"));
    start({{.name = "a",
            .retry_policy = RetryPolicy{.delay_ms = 100, .max_attempts = 100,
                                        .start_timeout_ms = c.start_timeout_ms},
            .script = script("a.sh", c.body),
            .stop_timeout_ms = c.stop_timeout_ms,
            .timeout_ms = 300}});
    ASSERT_TRUE(run_until([&] { return state() == "failed"; }));
    EXPECT_EQ(action(0).reason, fmt::format("did not stay up within its start time-out of {} ms",
                                            c.start_timeout_ms));
    EXPECT_EQ(sup_->children(), 0u);
  }
}

TEST_F(RunLimitsTest, NoTimeLimitWhenAbsentZeroOrLess) {
  const std::string body = "sleep 1; echo done";
  start({{.name = "absent", .script = script("absent.sh", body)},
         {.name = "zero", .script = script("zero.sh", body), .timeout_ms = 0},
         {.name = "negative", .script = script("negative.sh", body), .timeout_ms = -1},
         {.name = "longer", .script = script("longer.sh", body), .timeout_ms = 60000}});
  ASSERT_TRUE(run_until([&] { return settled(); }));
  EXPECT_EQ(state(), "exited");
  for (std::size_t i = 0; i < 4; ++i) {
    const auto a = action(i);
    SCOPED_TRACE(a.name);
    EXPECT_EQ(a.last_exit, "exited with status 0");
    ASSERT_TRUE(run_until([&] { return !output_of(a.name).empty(); }));
    EXPECT_EQ(output_of(a.name), "done\n");
    EXPECT_EQ(count(log_of(a.name), "time limit"), 0u);
  }
}

// Standard input, output and error are the terminal, which is the controlling one; output
// reaches the log byte for byte, as through a pipe.
TEST_F(RunLimitsTest, ATtyActionRunsOnAPseudoTerminal) {
  // One write, so that no line of the supervisor's comes in the middle.
  const std::string body =
      "for fd in 0 1 2; do if test -t $fd; then o=\"$o tty\"; else o=\"$o notty\"; fi; done\n"
      "if (: </dev/tty) 2>/dev/null; then o=\"$o controlling\"; else o=\"$o none\"; fi\n"
      "echo $o";
  start({{.name = "absent", .script = script("absent.sh", body)},
         {.name = "no", .script = script("no.sh", body), .tty = false},
         {.name = "yes", .script = script("yes.sh", body), .tty = true}});
  ASSERT_TRUE(run_until([&] { return settled(); }));
  EXPECT_EQ(state(), "exited");
  for (const auto* name : {"absent", "no", "yes"}) {
    ASSERT_TRUE(run_until([&] { return output_of(name).ends_with("\n"); })) << log_of(name);
  }
  EXPECT_EQ(output_of("absent"), "notty notty notty none\n");
  EXPECT_EQ(output_of("no"), "notty notty notty none\n");
  EXPECT_EQ(output_of("yes"), "tty tty tty controlling\n");
}

// The end of a terminal's output (its master reads EIO) loses nothing written before it, and
// leaves no terminal open in the supervisor.
TEST_F(RunLimitsTest, OutputWrittenJustBeforeExitOnATtyReachesTheLog) {
  const auto open_terminals = [] {
    std::size_t n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fd.path(), ec) == "/dev/ptmx") ++n;
    }
    return n;
  };
  const std::size_t before = open_terminals();
  start({{.name = "a",
          .script = script("a.sh", "yes line | head -n 20000; echo last words; exit 3"),
          .tty = true}});
  ASSERT_TRUE(run_until([&] { return settled(); }));
  ASSERT_TRUE(run_until([&] { return open_terminals() == before; }));
  std::string want;
  for (int i = 0; i < 20000; ++i) want += "line\n";
  const std::string out = output_of("a");
  // Not EXPECT_EQ: its message would hold the 100 kB twice.
  EXPECT_TRUE(out == want + "last words\n")
      << out.size() << " bytes, ending "
      << out.substr(out.size() - std::min<std::size_t>(40, out.size()));
  EXPECT_EQ(action(0).last_exit, "exited with status 3");
}

}  // namespace
}  // namespace jorv_proc_dev
