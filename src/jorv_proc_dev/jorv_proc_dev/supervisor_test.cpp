/*
 * Runs a process supervisor against real children: shell scripts written to a temporary directory
 * are registered as actions of a service, started, and then judged by status, snapshots, log files
 * and the files the scripts leave. The supervisor's timers and later steps run on an asio loop
 * owned by the fixture, so a test asks for something and then pumps the loop until a condition
 * holds or a limit passes. Registration comes before a start, and values such as a pid must be
 * copied out before the state moves on. The fixtures build on one another: the base holds
 * directory, loop and supervisor, and the derived ones add health, dependencies between actions
 * and dependencies between services.
 */
#include "jorv_proc_dev/supervisor.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "jorv_proc_dev/safe_paths.hpp"
#include "jorv_testing/event_loop.hpp"
#include "jorv_testing/files.hpp"
#include "jorv_testing/foreign_listener.hpp"
#include "jorv_testing/process.hpp"
#include "jorv_testing/scripted_peer.hpp"

namespace jorv_proc_dev {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using jorv_testing::dead;
using jorv_testing::gone;
using jorv_testing::listen_at;
using jorv_testing::Process;
using jorv_testing::read_file;
using jorv_proc_sdk::ActionSpec;
using jorv_proc_sdk::RetryPolicy;

// Google Test builds a new fixture object for each test, so names such as "svc", "a" and "a.sh"
// can be used again in the next test without meeting what the last one left. Within one test that
// runs several cases, the directory and its logs do stay.
class SupervisorTest : public ::testing::Test {
 protected:
  // The state directory is made, open to its owner alone, before the supervisor is given its path.
  // Logs land in it: action "a" writes to state/a.log.
  SupervisorTest() {
    ::mkdir(dir_.file("state").c_str(), 0700);
    sup_.emplace(io_.get_executor(), dir_.file("state"));
  }

  // Replaces the supervisor with one that reaps as told and has a short shutdown grace.
  void supervise(Reaping reaping, std::chrono::milliseconds grace = 300ms) {
    // The old supervisor ends before the next one is built over the same state directory and loop,
    // so the two never overlap. Its registrations go with it, which is why callers add their
    // service after this call.
    sup_.reset();
    sup_.emplace(io_.get_executor(), dir_.file("state"),
                 SupervisorSettings{.reaping = reaping, .shutdown_grace = grace});
  }

  // The pid a script wrote into `file`, once it is there.
  pid_t pid_in(const std::string& file) {
    // The script's `echo` ends its number with a newline, so waiting for that newline keeps a
    // half-written pid from being parsed.
    EXPECT_TRUE(run_until([&] { return read_file(file).ends_with("\n"); }));
    // With "0" in front, an empty text parses as 0 instead of making stol throw, and callers then
    // check for a pid above 0. "01234" is still 1234, since stol reads base 10 unless told
    // otherwise.
    return static_cast<pid_t>(std::stol("0" + read_file(file)));
  }

  // Shutdown reports its end through a callback, so the result says whether that callback came
  // within the limit. False means something still held the shutdown up.
  bool shut_down(std::chrono::milliseconds limit = 20s) {
    bool done = false;
    sup_->shutdown([&] { done = true; });
    return run_until([&] { return done; }, limit);
  }

  // Runs until `done` holds, noting every state seen on the way.
  bool watch_states(const std::function<bool()>& done, std::set<std::string>& seen) {
    // The state is noted before `done` is asked, so the state that ends the wait is in `seen` too.
    // It is sampled once per call of the predicate: a state that came and went between two calls
    // is not noted.
    return run_until([&] {
      seen.insert(state());
      return done();
    });
  }

  // An executable shell script in the test directory.
  std::string script(const std::string& name, const std::string& body) {
    return jorv_testing::write_script(dir_.file(name), body);
  }

  // Registers `specs` as the actions of service "svc".
  void add_service(std::vector<ActionSpec> specs) {
    std::vector<std::string> names;
    for (auto& spec : specs) {
      // The name is copied before the spec is moved away, because a moved-from spec may have lost
      // it.
      names.push_back(spec.name);
      // An ASSERT in a helper returns from the helper, not from the test: after a refused action
      // the service stays as it was and the caller goes on.
      ASSERT_TRUE(sup_->action_set(std::move(spec)));
    }
    // The service is always "svc", so a second call in one test replaces its list of actions,
    // while actions registered by earlier calls stay known to the supervisor.
    sup_->service_set({.context_name = "core",
                       .service = {.actions = std::move(names), .name = "svc"}});
  }

  // Runs the event loop until `done` holds or `limit` passes.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    // False means the limit passed first. Most callers assert true; the test of over-long stop
    // time-outs expects false, as its proof that nothing changed for a whole second.
    return jorv_testing::run_until(io_, done, limit);
  }

  // Asks the supervisor afresh on each call. A pid needed after a stop or restart has to be copied
  // out beforehand, since it is gone from the status by then.
  jorv_proc_sdk::ServiceStatusOutput status() { return sup_->status("svc").value(); }
  // An absent state becomes "?", which equals none of the states the tests wait for.
  std::string state() { return status().state.value_or("?"); }
  bool state_is(std::string_view want) { return state() == want; }
  // Reads the current log file alone. Parts that were rotated away carry the suffixes .1, .2 and
  // so on and have to be read separately.
  std::string log_of(const std::string& action) { return read_file(dir_.file("state/" + action + ".log")); }

  // Members are destroyed in reverse order: first the supervisor, then the loop it posts to, then
  // the directory it writes in. Moving a declaration would change that.
  jorv_testing::TempDir dir_;
  asio::io_context io_;
  // Optional so that a test can put a supervisor with other settings in its place.
  std::optional<Supervisor> sup_;
};

// Follows one run through created, starting, running and exited. The pid is there as soon as
// restart returns and leaves the status once the child is reaped.
TEST_F(SupervisorTest, StartsARealChildAndStopsIt) {
  ::mkdir(dir_.file("work").c_str(), 0700);
  // `exec` lets sleep take over the shell's pid, so the pid in the status is the sleep itself and
  // the stop signal reaches it directly. The echo line shows that both `env` and `dir` took
  // effect.
  add_service({{.dir = dir_.file("work"),
                .env = std::map<std::string, std::string>{{"GREETING", "hello"}},
                .interpreter = "exec",
                .name = "a",
                .script = script("a.sh", "echo \"$GREETING from $(pwd)\"; echo to-stderr >&2; exec sleep 30")}});
  EXPECT_EQ(state(), "created");
  EXPECT_EQ(status().pid, std::nullopt);

  auto job = sup_->restart("svc");
  ASSERT_TRUE(job);
  EXPECT_EQ(state(), "starting");
  const auto pid = status().pid;
  ASSERT_TRUE(pid);
  EXPECT_FALSE(gone(static_cast<pid_t>(*pid)));
  EXPECT_EQ(status().current_run_id, 1);
  ASSERT_TRUE(run_until([&] { return state_is("running"); }));
  // The same pid as while starting: coming up changes the state, not the process.
  EXPECT_EQ(status().pid, pid);
  // "to-stderr" is the script's last output, so once it is there the line before it is too. Both
  // streams end up in the same log, in the order written.
  ASSERT_TRUE(run_until([&] { return log_of("a").find("to-stderr") != std::string::npos; }));
  EXPECT_EQ(log_of("a"), "hello from " + dir_.file("work") + "\nto-stderr\n");

  auto cancelled = sup_->stop("svc");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, 1);
  ASSERT_TRUE(run_until([&] { return state_is("exited"); }));
  EXPECT_TRUE(gone(static_cast<pid_t>(*pid)));  // reaped, not a zombie
  EXPECT_EQ(status().pid, std::nullopt);
  EXPECT_EQ(sup_->children(), 0u);
}

TEST_F(SupervisorTest, AnActionListedTwiceRunsOnce) {
  ASSERT_TRUE(sup_->action_set({.name = "a", .script = script("a.sh", "exec sleep 30")}));
  sup_->service_set({.service = {.actions = std::vector<std::string>{"a", "a"}, .name = "svc"}});
  ASSERT_TRUE(sup_->restart("svc"));
  // Two entries for one action give one child. The single stop below must therefore leave nothing
  // running.
  EXPECT_EQ(sup_->children(), 1u);
  const auto pid = static_cast<pid_t>(*status().pid);
  ASSERT_TRUE(sup_->stop("svc"));
  ASSERT_TRUE(run_until([&] { return state_is("exited"); }));
  EXPECT_TRUE(gone(pid));
}

TEST_F(SupervisorTest, RestartReplacesTheRunningProcesses) {
  add_service({{.name = "a", .script = script("a.sh", "exec sleep 30")},
               {.name = "b", .script = script("b.sh", "exec sleep 30")}});
  ASSERT_TRUE(sup_->restart("svc"));
  const auto first = *status().pid;
  ASSERT_EQ(sup_->children(), 2u);

  ASSERT_TRUE(sup_->restart("svc"));
  // Reported as starting at once, although the loop has not run since the request and the old
  // processes may still be ending.
  EXPECT_EQ(state(), "starting");
  ASSERT_TRUE(run_until([&] { return state_is("running"); }));
  EXPECT_NE(*status().pid, first);
  EXPECT_TRUE(gone(static_cast<pid_t>(first)));
  // The run id goes from 1 to 2 with this second start, while `restarts` stays 0: it counts the
  // retry policy's restarts, and this one was asked for.
  EXPECT_EQ(status().current_run_id, 2);
  EXPECT_EQ(status().restarts, 0);
  EXPECT_EQ(sup_->children(), 2u);
}

// The delays themselves are the policy's (policy_test.cpp); here, that they are waited.
TEST_F(SupervisorTest, RetriesWithBackoffThenGivesUp) {
  const std::string times = dir_.file("times");
  // Doubling from 100 ms, capped at 150 ms.
  constexpr std::int64_t attempts = 4;
  // Each run appends its start time in nanoseconds and fails, so the file ends up with one number
  // per run and the gaps between them show the delays.
  add_service({{.name = "a",
                .retry_policy = RetryPolicy{.backoff = true, .delay_ms = 100,
                                            .max_attempts = attempts, .max_delay_ms = 150},
                .script = script("a.sh", "date +%s%N >> " + times + "; exit 3")}});
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return state_is("failed"); }));
  EXPECT_EQ(status().restarts, attempts);
  // Each attempt is a run of its own: the first start and four restarts make run 5.
  EXPECT_EQ(status().current_run_id, attempts + 1);
  EXPECT_EQ(sup_->children(), 0u);

  std::istringstream in(read_file(times));
  std::vector<long long> starts;
  for (long long ns; in >> ns;) starts.push_back(ns);
  // Five starts leave four gaps. The delay begins at 100 ms, would double to 200 but is capped at
  // 150, and stays there: 100, 150, 150, 150.
  ASSERT_EQ(starts.size(), static_cast<std::size_t>(attempts + 1));  // the first run and the restarts
  // Only lower bounds: the machine may be slow.
  const long long want_ms[] = {100, 150, 150, 150};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // A gap runs from one stamp to the next and so includes the script's own time. The division
    // turns nanoseconds into whole milliseconds, and 5 ms of slack are allowed: the first gap
    // passes from 95 ms.
    EXPECT_GE((starts[i + 1] - starts[i]) / 1'000'000, want_ms[i] - 5);
  }
}

TEST_F(SupervisorTest, EndingWithoutRetryPolicy) {
  struct Case {
    std::string_view name, body, want;
  };
  // In the last case the shell kills itself, so the run ends by a signal instead of an exit
  // status. That counts as a failure, as a non-zero status does.
  const Case cases[] = {
      {"clean exit", "exit 0", "exited"},
      {"failing exit", "exit 1", "failed"},
      {"killed", "kill -9 $$", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_service({{.name = "a", .script = script("a.sh", std::string(c.body))}});
    ASSERT_TRUE(sup_->restart("svc"));
    // Waits for the process to be gone rather than for the wanted state, so a wrong ending shows
    // up in the comparison below with both values instead of as a time-out.
    ASSERT_TRUE(run_until([&] { return sup_->children() == 0 && state() != "running"; }));
    EXPECT_EQ(state(), c.want);
    EXPECT_EQ(status().restarts, 0);
  }
}

TEST_F(SupervisorTest, ScriptThatCannotRunFailsTheAction) {
  // A file written through ofstream gets no execute permission, so it exists and can be read but
  // cannot be run.
  const std::string not_executable = dir_.file("plain.txt");
  std::ofstream(not_executable) << "echo\n";
  struct Case {
    std::string_view name;
    std::string script;
    std::optional<std::string> dir;
  };
  // In the last case the script itself is fine, and only the working directory is missing.
  const Case cases[] = {{"missing", dir_.file("nothing-here"), {}},
                        {"not executable", not_executable, {}},
                        {"missing directory", script("ok.sh", "exec sleep 30"), dir_.file("no-dir")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_service({{.dir = c.dir,
                  .name = "a",
                  .retry_policy = RetryPolicy{.delay_ms = 10, .max_attempts = 5},
                  .script = c.script}});
    ASSERT_TRUE(sup_->restart("svc"));
    // Failed as soon as restart returns, before the loop runs, although the policy allows five
    // attempts: a script that cannot be run is not retried. A log that cannot be opened is treated
    // differently and does use up attempts.
    EXPECT_EQ(state(), "failed");
    EXPECT_EQ(status().pid, std::nullopt);
    EXPECT_EQ(sup_->children(), 0u);
  }
}

// Whoever could write to the state directory planted the link; the action must not write
// through it.
TEST_F(SupervisorTest, APlantedLogLinkIsNotFollowed) {
  const std::string victim = dir_.file("victim");
  std::ofstream(victim) << "victim\n";
  // The link has the very name the log of action "a" would get, and it must be there before the
  // first start opens that log.
  ASSERT_EQ(::symlink(victim.c_str(), dir_.file("state/a.log").c_str()), 0);
  add_service({{.name = "a", .script = script("a.sh", "echo planted")}});
  ASSERT_TRUE(sup_->restart("svc"));
  EXPECT_TRUE(run_until([&] { return state_is("failed"); }, 5s)) << state();
  EXPECT_EQ(sup_->children(), 0u);
  // The whole content is compared, so neither an appended line nor a truncated file would pass.
  EXPECT_EQ(read_file(victim), "victim\n");
}

// Output twice the size of a file, twice over: every file within the limit, nothing lost.
TEST_F(SupervisorTest, AnActionsLogRotatesAtItsLimit) {
  // Built directly because supervise() sets only the reaping and the grace, not the log limits.
  sup_.reset();
  sup_.emplace(io_.get_executor(), dir_.file("state"),
               SupervisorSettings{.log_limits = {.max_bytes = 64 * 1024, .backups = 5}});
  // 150000 is no multiple of the 21-byte line: 7142 lines make 149982 bytes, and the last 18 bytes
  // are a line cut short. "first" therefore follows on that same line.
  const std::string burst = "yes 0123456789abcdefghij | head -c 150000";
  add_service({{.name = "a",
                .script = script("a.sh", burst + "; echo first; " + burst + "; echo second; exec sleep 30")}});
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return log_of("a").find("second\n") != std::string::npos; }));
  std::string line = "0123456789abcdefghij\n", burst_text;
  while (burst_text.size() < 150000) burst_text += line;
  // Cuts the repeated text at the byte where `head` stopped, in the middle of a line.
  burst_text.resize(150000);
  std::string kept;
  // From the oldest part, .5, down to the current file without a suffix, so that the pieces join
  // in the order they were written. Parts that were not needed are skipped.
  for (int k = 5; k >= 0; --k) {
    const std::string file = dir_.file("state/a.log") + (k > 0 ? fmt::format(".{}", k) : "");
    if (!std::filesystem::exists(file)) continue;
    EXPECT_LE(std::filesystem::file_size(file), 64u * 1024) << file;
    kept += read_file(file);
  }
  EXPECT_EQ(kept, burst_text + "first\n" + burst_text + "second\n");
  // The output is 2 * 150000 + 6 + 7 = 300013 bytes. Files of 65536 bytes hold 262144 in four, so
  // a fifth is needed: the current one and .1 to .4. Five backups leave room for one more, so
  // nothing had to be dropped.
  EXPECT_TRUE(std::filesystem::exists(dir_.file("state/a.log.4")));
  ASSERT_TRUE(shut_down());
}

TEST_F(SupervisorTest, StopEscalatesToSigkill) {
  // An ignored signal stays ignored in the programs a shell starts, so the short sleeps survive
  // SIGTERM as the loop itself does. Only SIGKILL ends this action.
  add_service({{.name = "a",
                .script = script("a.sh", "trap '' TERM; echo ready; while :; do sleep 0.05; done"),
                .stop_signal = "SIGTERM",
                .stop_timeout_ms = 300}});
  ASSERT_TRUE(sup_->restart("svc"));
  const auto pid = static_cast<pid_t>(*status().pid);
  // "ready" is printed after the trap is set. A stop sent earlier would end the shell by SIGTERM,
  // and there would be nothing to escalate.
  ASSERT_TRUE(run_until([&] { return log_of("a").find("ready") != std::string::npos; }));

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(sup_->stop("svc"));
  EXPECT_EQ(state(), "stopping");
  ASSERT_TRUE(run_until([&] { return state_is("exited"); }));
  // The kill must not come before the 300 ms stop time-out; 10 ms are allowed for the two ends of
  // the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 290ms);
  EXPECT_TRUE(gone(pid));
}

// A stop time-out too long for the timer's clock waits (in effect for ever) instead of
// wrapping round to a short one and killing at once.
TEST_F(SupervisorTest, AnOverlongStopTimeoutSaturates) {
  // A signed 64-bit count of nanoseconds ends at about 9.22e18. The first value is 9.3e18 ns, just
  // past it, and the second is 1e20 ns, far past it.
  for (const std::int64_t timeout_ms : {std::int64_t{9'300'000'000'000}, std::int64_t{100'000'000'000'000}}) {
    SCOPED_TRACE(timeout_ms);
    add_service({{.name = "a",
                  .script = script("a.sh", "trap '' TERM; echo ready; while :; do sleep 0.05; done"),
                  .stop_signal = "SIGTERM",
                  .stop_timeout_ms = timeout_ms}});
    ASSERT_TRUE(sup_->restart("svc"));
    const auto pid = static_cast<pid_t>(*status().pid);
    ASSERT_TRUE(run_until([&] { return log_of("a").find("ready") != std::string::npos; }));
    ASSERT_TRUE(sup_->stop("svc"));
    // Here the time-out is the wanted result: for one second the state does not leave "stopping".
    EXPECT_FALSE(run_until([&] { return !state_is("stopping"); }, 1s));
    EXPECT_FALSE(gone(pid));
    ::kill(-pid, SIGKILL);
    // The test has ended the process group itself, through the negative pid, since the supervisor
    // would go on waiting. An end after a stop request counts as "exited", even by SIGKILL.
    ASSERT_TRUE(run_until([&] { return state_is("exited"); }));
    // The log stays from one case to the next. Emptied here, it cannot satisfy the next case's
    // wait for "ready" before that case's script has set its trap.
    std::ofstream(dir_.file("state/a.log"), std::ios::trunc);
  }
}

// However long the stop time-outs, the shutdown grace ends what ignores its stop signal.
TEST_F(SupervisorTest, ShutdownKillsWhatOutlivesTheGrace) {
  // The grace is 300 ms while both stop time-outs are effectively endless, so an end within the
  // test's limit can only come from the grace.
  supervise(Reaping::own_children, 300ms);
  const std::string stubborn = "trap '' TERM; echo ready; while :; do sleep 0.05; done";
  add_service({{.name = "a", .script = script("a.sh", stubborn), .stop_timeout_ms = 100'000'000'000'000},
               {.name = "b", .script = script("b.sh", stubborn), .stop_timeout_ms = 9'300'000'000'000}});
  ASSERT_TRUE(sup_->restart("svc"));
  const auto pid = static_cast<pid_t>(*status().pid);
  // Both scripts must be past their trap, or one of them would obey SIGTERM and the grace would
  // not be tested on it.
  ASSERT_TRUE(run_until([&] {
    return log_of("a").find("ready") != std::string::npos && log_of("b").find("ready") != std::string::npos;
  }));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(shut_down());
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 290ms);
  // The status shows one pid for the service, so the count is what proves that the second action
  // is gone as well.
  EXPECT_EQ(sup_->children(), 0u);
  EXPECT_TRUE(gone(pid));
}

TEST_F(SupervisorTest, AChildReapedElsewhereDoesNotHoldShutdown) {
  add_service({{.name = "a", .script = script("a.sh", "exit 0")}});
  ASSERT_TRUE(sup_->restart("svc"));
  const auto pid = static_cast<pid_t>(*status().pid);
  int wait_status = 0;
  // This blocks without running the loop, so the test collects the exit status before the
  // supervisor's loop gets a turn. The kernel hands out a child's status once; afterwards the
  // supervisor has to count the child as ended without it.
  ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
  bool done = false;
  sup_->shutdown([&] { done = true; });
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(sup_->children(), 0u);
}

TEST_F(SupervisorTest, ShutdownStopsEverythingThenReportsDone) {
  // One action obeys SIGTERM and the other ignores it, so the shutdown has to wait for a quick end
  // and for a forced one before it reports done.
  add_service({{.name = "a", .script = script("a.sh", "exec sleep 30")},
               {.name = "b", .script = script("b.sh", "trap '' TERM; while :; do sleep 0.05; done"),
                .stop_timeout_ms = 100}});
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_EQ(sup_->children(), 2u);
  const auto pid = static_cast<pid_t>(*status().pid);
  bool done = false;
  sup_->shutdown([&] { done = true; });
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(sup_->children(), 0u);
  EXPECT_TRUE(gone(pid));
  // A shutdown is final: later starts are refused. A test that goes on after one has to build a
  // new supervisor.
  EXPECT_FALSE(sup_->restart("svc"));
}

TEST_F(SupervisorTest, StopCancelsAPendingRestart) {
  add_service({{.name = "a",
                .retry_policy = RetryPolicy{.delay_ms = 60000, .max_attempts = 1},
                .script = script("a.sh", "exit 1")}});
  ASSERT_TRUE(sup_->restart("svc"));
  // "starting" without a child means that the first run has ended and the action waits for its
  // retry.
  ASSERT_TRUE(run_until([&] { return state_is("starting") && sup_->children() == 0; }));
  auto cancelled = sup_->stop("svc");
  ASSERT_TRUE(cancelled);
  // The count includes an action that only waits to be started again, not just live processes.
  // With nothing to wait for, the state is "exited" without the loop running again.
  EXPECT_EQ(*cancelled, 1);
  EXPECT_EQ(state(), "exited");
}

// A restart that falls due after the action and the service were registered anew finds its
// run by name: it runs the registration the run was started with, and the new one starts at
// the next restart of the service.
TEST_F(SupervisorTest, ARestartDueAfterANewRegistrationKeepsTheRunsSpec) {
  const std::string ran = dir_.file("ran");
  // The 200 ms delay is the window in which the new registration has to arrive: after the first
  // run has ended and before its retry is due.
  add_service({{.name = "a",
                .retry_policy = RetryPolicy{.delay_ms = 200, .max_attempts = 1},
                .script = script("old.sh", "echo old >> " + ran + "; exit 3")}});
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return state_is("starting") && sup_->children() == 0; }));
  add_service({{.name = "a", .script = script("new.sh", "echo new >> " + ran + "; exec sleep 30")}});
  ASSERT_TRUE(run_until([&] { return state_is("failed"); }));
  // "old" stands there twice, for the first run and its one retry. The retry used up the attempts,
  // so the service failed without the new script having run.
  EXPECT_EQ(read_file(ran), "old\nold\n");

  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return read_file(ran) == "old\nold\nnew\n"; }));
  ASSERT_TRUE(sup_->stop("svc"));
  ASSERT_TRUE(run_until([&] { return state_is("exited"); }));
}

// Under a retry policy even "exit 0" is a failed attempt if it comes before the stability period
// is over. Without a policy the same exit ends the service as "exited".
TEST_F(SupervisorTest, AProcessThatEndsBeforeItsStabilityPeriodIsNeverRunning) {
  struct Case {
    std::string_view name, body;
    std::optional<std::int64_t> stability_period_ms;
  };
  const Case cases[] = {
      {"ends at once", "exit 0", std::nullopt},
      {"fails at once", "exit 3", std::nullopt},
      {"ends within its stability period", "sleep 0.2; exit 0", 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_service({{.name = "a",
                  .retry_policy = RetryPolicy{.delay_ms = 10, .max_attempts = 2,
                                              .stability_period_ms = c.stability_period_ms},
                  .script = script("a.sh", std::string(c.body))}});
    // The count may carry over from the case before, so the two retries of this case are measured
    // from here and not from 0.
    const auto restarts = status().restarts.value_or(0);
    ASSERT_TRUE(sup_->restart("svc"));
    // Starts with the state right after the request, which the loop has not yet had a chance to
    // change.
    std::set<std::string> seen{state()};
    ASSERT_TRUE(watch_states([&] { return state_is("failed"); }, seen));
    EXPECT_FALSE(seen.contains("running"));
    EXPECT_EQ(status().restarts, restarts + 2);
    EXPECT_EQ(sup_->children(), 0u);
  }
}

TEST_F(SupervisorTest, StartingUntilTheProcessHasStayedUp) {
  struct Case {
    std::string_view name;
    std::optional<RetryPolicy> policy;
    std::chrono::milliseconds period;
  };
  // Without a policy the period is the supervisor's default, taken from its constant so that the
  // test follows a change of it.
  const Case cases[] = {
      {"stability period given", RetryPolicy{.stability_period_ms = 300}, 300ms},
      {"default", std::nullopt, std::chrono::milliseconds(default_stability_period_ms)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_service({{.name = "a", .retry_policy = c.policy, .script = script("a.sh", "exec sleep 30")}});
    // Taken before the restart, so the measured time includes the whole stability period and may
    // only be longer; 10 ms are tolerated.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(sup_->restart("svc"));
    EXPECT_EQ(state(), "starting");
    ASSERT_TRUE(run_until([&] { return state_is("running"); }));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, c.period - 10ms);
    ASSERT_TRUE(sup_->stop("svc"));
    ASSERT_TRUE(run_until([&] { return state_is("exited"); }));
  }
}

// Coming up renews the retry budget: a process that runs a while between crashes is
// restarted again and again, not given up after its first max_attempts crashes.
TEST_F(SupervisorTest, ComingUpRenewsTheAttempts) {
  // Each run lasts 200 ms and counts as up after 50, so each crash comes after the process was
  // running. With one attempt and no renewal, the second crash would already end the service.
  add_service({{.name = "a",
                .retry_policy = RetryPolicy{.delay_ms = 10, .max_attempts = 1, .stability_period_ms = 50},
                .script = script("a.sh", "sleep 0.2; exit 1")}});
  ASSERT_TRUE(sup_->restart("svc"));
  std::set<std::string> seen;
  // Three restarts cannot be reached on a budget of one unless it is renewed. Watching for
  // "failed" too ends the wait early if it is not.
  ASSERT_TRUE(watch_states([&] { return status().restarts >= 3 || state_is("failed"); }, seen));
  EXPECT_FALSE(seen.contains("failed"));
  EXPECT_TRUE(seen.contains("running"));
  ASSERT_TRUE(sup_->stop("svc"));
  ASSERT_TRUE(run_until([&] { return sup_->children() == 0; }));
}

// A failed action takes its service down: the others are stopped with their stop signal, then
// SIGKILL, and the service says "failed" only once nothing of it runs.
TEST_F(SupervisorTest, AFailedActionStopsTheOthers) {
  struct Case {
    std::string_view name;
    std::vector<std::string> order;
    std::string failing_body;
  };
  // An empty body stands for a script that does not exist. The last case lists the failing action
  // first, so that the failure is known before "up" has its turn.
  const Case cases[] = {
      {"ends at once", {"up", "bad"}, "exit 1"},
      {"cannot run", {"up", "bad"}, ""},
      {"cannot run, listed first", {"bad", "up"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string up_pid = dir_.file("up.pid");
    // A pid left by the case before would otherwise be read as this one's, and the last case
    // expects the file to be absent.
    std::remove(up_pid.c_str());
    // "up" ignores SIGTERM, so taking it down lasts at least its 200 ms stop time. A service that
    // said "failed" too early would still have a child.
    ASSERT_TRUE(sup_->action_set(
        {.name = "up",
         .script = script("up.sh", "echo $$ > " + up_pid + "; trap '' TERM; while :; do sleep 0.05; done"),
         .stop_timeout_ms = 200}));
    ASSERT_TRUE(sup_->action_set(
        {.name = "bad",
         .retry_policy = RetryPolicy{.delay_ms = 10, .max_attempts = 1},
         .script = c.failing_body.empty() ? dir_.file("missing") : script("bad.sh", c.failing_body)}));
    sup_->service_set({.service = {.actions = c.order, .name = "svc"}});
    ASSERT_TRUE(sup_->restart("svc"));
    std::set<std::string> seen{state()};
    ASSERT_TRUE(watch_states([&] { return state_is("failed"); }, seen));
    EXPECT_FALSE(seen.contains("running"));
    // Checked at the first sight of "failed", with no further turn of the loop: the state must not
    // come before the last process is gone.
    EXPECT_EQ(sup_->children(), 0u);
    if (c.order.front() == "bad") {
      EXPECT_EQ(read_file(up_pid), "");  // never started
    } else if (const std::string written = read_file(up_pid); !written.empty()) {
      EXPECT_TRUE(gone(std::stoi(written)));  // unless stopped before it got that far
    }
  }
}

TEST_F(SupervisorTest, StartTimeoutBoundsStarting) {
  struct Case {
    std::string_view name;
    std::string body;
    RetryPolicy policy;
  };
  // In the first case the process stays up but would count as running only after 20 s. In the
  // second it keeps ending, with far more attempts allowed than fit into 300 ms.
  const Case cases[] = {
      {"up, but not for its stability period", "exec sleep 30",
       {.stability_period_ms = 20000, .start_timeout_ms = 300}},
      {"restarted again and again", "exit 1",
       {.delay_ms = 20, .max_attempts = 100000, .start_timeout_ms = 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_service({{.name = "a", .retry_policy = c.policy, .script = script("a.sh", c.body)}});
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(sup_->restart("svc"));
    std::set<std::string> seen;
    ASSERT_TRUE(watch_states([&] { return state_is("failed"); }, seen));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, 290ms);
    // The bound lies below the 20 s stability period, so the failure cannot be something that
    // happened when that period ran out.
    EXPECT_LT(took, 15s);
    EXPECT_FALSE(seen.contains("running"));
    EXPECT_EQ(sup_->children(), 0u);
  }
}

// As the supervisor program runs: whatever an action leaves behind, also outside its process
// group and its run (marks only: it cleared its environment), is reaped when it ends and does
// not outlive the shutdown.
TEST_F(SupervisorTest, EscapedDescendantsEndWithTheShutdown) {
  struct Case {
    std::string_view name;
    std::string launcher, grandchild, action_after;
  };
  // `setsid` gives the grandchild a session and process group of its own, so a signal to the
  // action's group misses it. `env -i` also takes away the environment by which a run's processes
  // are marked.
  const Case cases[] = {
      {"honours SIGTERM, action still up", "setsid", "exec sleep 30", "exec sleep 30"},
      {"ignores SIGTERM, action still up", "setsid", "trap '' TERM; exec sleep 30", "exec sleep 30"},
      // Outside the run, it outlives the action's end.
      {"ignores SIGTERM, outside the run, action ended", "env -i setsid", "trap '' TERM; exec sleep 30",
       "while [ ! -s " + dir_.file("gc.pid") + " ]; do sleep 0.01; done; exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before ended in a shutdown, after which starts are refused, so each case gets a new
    // supervisor.
    supervise(Reaping::all_descendants);
    const std::string gc_pid = dir_.file("gc.pid");
    std::remove(gc_pid.c_str());
    // The grandchild writes its pid before it settles down to sleep. In the last case the action
    // waits for that file before it exits, so the grandchild is sure to exist when the action
    // ends.
    add_service({{.name = "a",
                  .script = script("a.sh", c.launcher + " sh -c 'echo $$ > " + gc_pid + "; " +
                                               c.grandchild + "' & " + c.action_after)}});
    ASSERT_TRUE(sup_->restart("svc"));
    const pid_t grandchild = pid_in(gc_pid);
    ASSERT_GT(grandchild, 0);
    // Recognises the last case by its script, the one whose action ends by itself. The shutdown
    // must then find a grandchild whose action is already over.
    if (c.action_after.starts_with("while")) {
      ASSERT_TRUE(run_until([&] { return state_is("exited"); }));
    }
    // Still alive at this point, so it is the shutdown below that ends it.
    ASSERT_FALSE(gone(grandchild));
    ASSERT_TRUE(shut_down());
    EXPECT_TRUE(run_until([&] { return gone(grandchild); }, 5s));  // ended and reaped
  }
}

// What an action leaves behind outside its process group goes with it when it ends, and is
// reaped here; the service's other actions are not touched.
TEST_F(SupervisorTest, AdoptedProcessesAreReapedWithoutTouchingTheActions) {
  supervise(Reaping::all_descendants);
  const std::string gc_pid = dir_.file("gc.pid");
  // "keeps" runs on throughout. "leaves" starts a process in a session of its own, waits until its
  // pid is written and exits cleanly, which is when that process has to go.
  add_service({{.name = "keeps", .script = script("keeps.sh", "exec sleep 30")},
               {.name = "leaves",
                .script = script("leaves.sh", "setsid sh -c 'echo $$ > " + gc_pid + "; exec sleep 30' & " +
                                                  "while [ ! -s " + gc_pid + " ]; do sleep 0.01; done; exit 0")}});
  ASSERT_TRUE(sup_->restart("svc"));
  const auto pid = status().pid;
  const pid_t grandchild = pid_in(gc_pid);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(run_until([&] { return gone(grandchild); }));  // ended and reaped, not a zombie
  // One action ended cleanly and the other still runs, and the service as a whole counts as
  // running, with one child left.
  ASSERT_TRUE(run_until([&] { return state_is("running") && sup_->children() == 1; }));
  EXPECT_EQ(status().pid, pid);
  EXPECT_FALSE(gone(static_cast<pid_t>(*pid)));
  ASSERT_TRUE(shut_down());
}

// How the runs are held in a test: "marks" everywhere, "cgroup" where this machine lets us.
std::shared_ptr<const Containment> containment_for(std::string_view kind, const std::string& instance) {
  // best() may settle for another kind and then says why in `why_not`. Null is returned in that
  // case, so that the caller skips it instead of testing the substitute under the name "cgroup".
  if (kind == "marks") return Containment::marks(instance);
  auto chosen = Containment::best(instance);
  if (!chosen.why_not.empty()) return nullptr;
  return chosen.containment;
}

// Every process of a run ends with it, whatever its session: a daemon with a child of its own,
// a daemon, and a background child in the process group; with a cgroup, also one that
// cleared its environment (a mark cannot follow it there).
TEST_F(SupervisorTest, EveryProcessOfARunEndsWithIt) {
  // `ending` says how the run ends: by a stop, by a shutdown, or by the script's own "exit 1", for
  // which the test asks nothing.
  struct Case {
    std::string_view name, containment, ending;
  };
  const Case cases[] = {
      {"marks, stopped", "marks", "stop"},           {"marks, failed", "marks", "fail"},
      {"marks, shut down", "marks", "shutdown"},     {"cgroup, stopped", "cgroup", "stop"},
      {"cgroup, failed", "cgroup", "fail"},          {"cgroup, shut down", "cgroup", "shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sup_.reset();  // one supervisor per instance: it removes its cgroup when it goes
    auto containment = containment_for(c.containment, dir_.file("state"));
    if (!containment) {
      std::cout << c.name << ": skipped, no writable cgroup v2 here\n";
      continue;
    }
    const bool cgroup = c.containment == "cgroup";
    sup_.emplace(io_.get_executor(), dir_.file("state"),
                 SupervisorSettings{.reaping = Reaping::all_descendants, .shutdown_grace = 300ms,
                                    .containment = std::move(containment)});
    const std::string pids = dir_.file("pids");
    std::remove(pids.c_str());
    // One pid from the first daemon, two from the second (its child and itself) and one from the
    // background sleep make 4. The process with the cleared environment is added under a cgroup
    // only, which makes 5.
    const std::size_t want = cgroup ? 5 : 4;
    // `setsid -f` forks, so the script moves on while the daemons start. Before it ends or goes to
    // sleep it waits until the file has as many lines as there are processes, so that the run
    // never ends with one still on its way.
    const std::string body =
        "setsid -f sh -c 'echo $$ >> " + pids + "; exec sleep 60'\n"
        "setsid -f sh -c 'sleep 60 & echo $! >> " + pids + "; echo $$ >> " + pids + "; exec sleep 61'\n"
        "sleep 60 & echo $! >> " + pids + "\n" +
        (cgroup ? "env -i setsid -f sh -c 'echo $$ >> " + pids + "; exec sleep 60'\n" : "") +
        "while [ $(wc -l < " + pids + ") -lt " + std::to_string(want) + " ]; do sleep 0.01; done\n" +
        (c.ending == "fail" ? "exit 1" : "exec sleep 60");
    add_service({{.name = "a", .script = script("a.sh", body), .stop_timeout_ms = 5000}});
    ASSERT_TRUE(sup_->restart("svc"));
    // Waits for the same count from outside, since a stop sent earlier could end the run before
    // all its processes exist.
    ASSERT_TRUE(run_until([&] {
      const std::string written = read_file(pids);
      return std::count(written.begin(), written.end(), '\n') == static_cast<long>(want);
    })) << log_of("a") << read_file(pids);
    std::vector<pid_t> started;
    std::istringstream in(read_file(pids));
    for (pid_t pid; in >> pid;) started.push_back(pid);
    if (c.ending == "stop") {
      ASSERT_TRUE(sup_->stop("svc"));
    } else if (c.ending == "shutdown") {
      ASSERT_TRUE(shut_down());
    }
    // Each pid is checked, not just the action's own, as the status knows nothing of the daemons.
    for (const pid_t pid : started) EXPECT_TRUE(run_until([&] { return dead(pid); }, 10s)) << pid;
    if (c.ending != "shutdown") {
      EXPECT_TRUE(run_until([&] { return state_is(c.ending == "fail" ? "failed" : "exited"); }));
    }
  }
}

// A start that cannot be prepared (here its log cannot be opened) is an attempt like any
// other: retried by the policy, and running once the obstacle is gone.
TEST_F(SupervisorTest, AStartThatCannotBePreparedIsRetried) {
  // A named pipe in the log's place makes opening the log fail, while the script itself could run.
  ASSERT_EQ(::mkfifo(dir_.file("state/a.log").c_str(), 0600), 0);
  add_service({{.name = "a",
                .retry_policy = RetryPolicy{.delay_ms = 300, .max_attempts = 3},
                .script = script("a.sh", "exec sleep 30")}});
  ASSERT_TRUE(sup_->restart("svc"));
  EXPECT_EQ(state(), "starting");
  // No child, yet not failed: the action waits 300 ms for its next attempt.
  EXPECT_EQ(sup_->children(), 0u);
  // The loop has not run since the restart, so the pipe is gone before the first retry can fall
  // due. The log can then be opened and one retry is enough.
  std::remove(dir_.file("state/a.log").c_str());
  ASSERT_TRUE(run_until([&] { return state_is("running"); }));
  EXPECT_EQ(status().restarts, 1);
}

// However many attempts its policy allows, an action that keeps ending is failed after five
// starts in ten seconds, and with "delay_ms" 0 its restarts are still spaced.
TEST_F(SupervisorTest, ACrashLoopFails) {
  const std::string times = dir_.file("times");
  // With a million attempts and no delay, the policy itself would let this go on; only the limit
  // on starts can end it.
  add_service({{.name = "a",
                .retry_policy = RetryPolicy{.delay_ms = 0, .max_attempts = 1'000'000},
                .script = script("a.sh", "date +%s%N >> " + times + "; exit 1")}});
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return state_is("failed"); }));
  std::istringstream in(read_file(times));
  std::vector<long long> starts;
  for (long long ns; in >> ns;) starts.push_back(ns);
  ASSERT_EQ(starts.size(), 5u);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    // The policy asks for no delay, so any spacing comes from the supervisor's own minimum. As
    // elsewhere, 5 ms are tolerated.
    EXPECT_GE((starts[i] - starts[i - 1]) / 1'000'000, min_restart_delay_ms - 5) << i;
  }
  EXPECT_NE(log_of("a").find("; started 5 times within 10 s: a crash loop; giving up\n"), std::string::npos)
      << log_of("a");
}

// What happened is written where the developer looks: the action's own log.
TEST_F(SupervisorTest, TheActionsLogSaysWhatHappened) {
  add_service({{.name = "a",
                .retry_policy = RetryPolicy{.delay_ms = 100, .max_attempts = 1, .stability_period_ms = 60'000},
                .script = script("a.sh", "echo out; exit 3")}});
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return state_is("failed"); }));
  const std::string log = log_of("a");
  // The whole log must match, which fixes the order too: a run's output first, then the line about
  // its end. Only the pids are left open.
  const std::regex want(
      "out\njorv_proc_dev: action a \\(pid [0-9]+\\) exited with status 3; restart 1 of 1 in 100 ms\n"
      "out\njorv_proc_dev: action a \\(pid [0-9]+\\) exited with status 3; giving up after 1 restart\\(s\\)\n");
  EXPECT_TRUE(std::regex_match(log, want)) << log;

  // A new action name gives a new log file, so its expected text starts from nothing. "svc" now
  // consists of this action alone.
  add_service({{.name = "b",
                .script = script("b.sh", "trap '' TERM; echo ready; while :; do sleep 0.05; done"),
                .stop_timeout_ms = 100}});
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return log_of("b") == "ready\n"; }));
  ASSERT_TRUE(sup_->stop("svc"));
  ASSERT_TRUE(run_until([&] { return state_is("exited"); }));
  const std::regex stopped(
      "ready\njorv_proc_dev: action b \\(pid [0-9]+\\) still runs after its stop time: SIGKILL\n"
      "jorv_proc_dev: action b \\(pid [0-9]+\\) stopped: killed by signal 9\n");
  EXPECT_TRUE(std::regex_match(log_of("b"), stopped)) << log_of("b");

  add_service({{.name = "c", .script = dir_.file("missing")}});
  ASSERT_TRUE(sup_->restart("svc"));
  // Compared without running the loop: the line is written within the restart call. It names no
  // pid, because there never was a process.
  EXPECT_EQ(log_of("c"), "jorv_proc_dev: action c: cannot run " + dir_.file("missing") +
                             ": No such file or directory (os error 2)\n");
}

// The supervisor's line comes after everything the process wrote before it ended, on a line of
// its own even when the process left its last line unfinished.
TEST_F(SupervisorTest, TheSupervisorsLineFollowsTheLastWords) {
  // `tr` turns 300000 zero bytes into as many "x", and the last words end without a newline. Both
  // the amount and the open line have to be dealt with before the supervisor adds its own.
  add_service({{.name = "d",
                .script = script("d.sh", "head -c 300000 /dev/zero | tr '\\0' x; printf '\\nno end'; "
                                         "exit 3")}});
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return state_is("failed"); }));
  const std::string log = log_of("d");
  // The script did not write the newline after "no end". The supervisor adds it so that its own
  // line starts at the beginning of a line.
  const std::string words = std::string(300000, 'x') + "\nno end\n";
  // Checked first, since the substr below relies on the log being at least this long. On failure
  // it prints the size, not the 300000 bytes.
  ASSERT_TRUE(log.starts_with(words)) << log.size() << " bytes";
  const std::regex said("jorv_proc_dev: action d \\(pid [0-9]+\\) exited with status 3[^\n]*\n");
  EXPECT_TRUE(std::regex_match(log.substr(words.size()), said)) << log.substr(words.size());
}

TEST_F(SupervisorTest, RegistrationIsCapped) {
  for (std::size_t i = 0; i < max_actions; ++i) {
    ASSERT_TRUE(sup_->action_set({.name = "a" + std::to_string(i), .script = "/bin/true"}));
  }
  // With the maximum registered a new name is refused, while a known one can still be replaced,
  // since that does not raise the count.
  EXPECT_EQ(sup_->action_set({.name = "one-more", .script = "/bin/true"}).error(),
            Refusal(RefusalKind::limit_reached,
                    "cannot register action \"one-more\": 1000 actions are the most this "
                    "supervisor keeps"));
  EXPECT_TRUE(sup_->action_set({.name = "a0", .script = "/bin/false"}));  // replacing is fine
  for (std::size_t i = 0; i < max_services; ++i) {
    ASSERT_TRUE(sup_->service_set({.service = {.name = "s" + std::to_string(i)}}));
  }
  EXPECT_EQ(sup_->service_set({.service = {.name = "one-more"}}).error(),
            Refusal(RefusalKind::limit_reached,
                    "cannot register service \"one-more\": 100 services are the most this "
                    "supervisor keeps"));
  EXPECT_TRUE(sup_->service_set({.service = {.name = "s0"}}));
}

// Records of 1 MiB each fill the byte budget long before the counts: the one past it is
// refused, a smaller replacement frees room, and what is kept can always be saved.
TEST_F(SupervisorTest, RegistrationIsCappedInBytes) {
  const std::string mib(std::size_t{1} << 20, 'x');
  struct Case {
    std::string kind;
    std::function<Outcome<void>(const std::string& name, const std::string& filler)> set;
  };
  const std::vector<Case> cases = {
      {"action",
       [&](const std::string& name, const std::string& filler) {
         return sup_->action_set({.name = name, .script = filler});
       }},
      {"service",
       [&](const std::string& name, const std::string& filler) {
         return sup_->service_set(
             {.context_name = "core", .service = {.description = filler, .name = name}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // A new supervisor empties the byte budget, so the actions of the first case do not count
    // against the services of the second. The lambdas look at sup_ when called and so use the new
    // one.
    sup_.emplace(io_.get_executor(), dir_.file("state"));
    std::size_t kept = 0;
    // Names are numbered from 0, so when the first refusal ends the loop, `kept` is both the
    // number accepted and the number in the refused name.
    Outcome<void> last;
    while ((last = c.set(c.kind + std::to_string(kept), mib))) ++kept;
    // The division rounds down to whole records. What a record adds to its 1 MiB of filler must
    // fit into the remainder for this to hold.
    EXPECT_EQ(kept, max_stored_bytes / mib.size());
    EXPECT_EQ(last.error().kind, RefusalKind::limit_reached);
    EXPECT_TRUE(last.error().message.starts_with(fmt::format(
        "cannot register {0} \"{0}{1}\": with it the registrations would take ", c.kind, kept)))
        << last.error().message;
    EXPECT_TRUE(last.error().message.ends_with(
        fmt::format(" bytes, more than the {} this supervisor keeps", max_stored_bytes)));
    // A replacement is measured by the total it would leave: 2 MiB in place of 1 does not fit. The
    // refusal leaves the old record in place.
    EXPECT_FALSE(c.set(c.kind + "0", mib + mib));    // a larger replacement counts too
    // Shrinking record 0 frees about 1 MiB, enough for the one that was refused above.
    EXPECT_TRUE(c.set(c.kind + "0", "small"));
    EXPECT_TRUE(c.set(c.kind + std::to_string(kept), mib));  // in the room it freed
    SavedRegistrations saved(dir_.file(c.kind + ".json"));
    // save() returns an error if there is one, so an empty result means it was written.
    EXPECT_EQ(saved.save(sup_->registrations()), std::nullopt);
  }
}

TEST_F(SupervisorTest, Refusals) {
  const Refusal unknown{RefusalKind::unknown_service, "unknown service \"nope\""};
  EXPECT_EQ(sup_->restart("nope").error(), unknown);
  EXPECT_EQ(sup_->stop("nope").error(), unknown);
  EXPECT_EQ(sup_->status("nope").error(), unknown);
  EXPECT_EQ(sup_->snapshot("nope").error(), unknown);

  // Registering a service does not look up its actions, so they may be registered later. The check
  // comes at the start, which is then refused as a whole and leaves the state at "created".
  sup_->service_set({.service = {.actions = std::vector<std::string>{"ghost"}, .name = "svc"}});
  EXPECT_EQ(sup_->restart("svc").error(),
            Refusal(RefusalKind::unknown_action, "service \"svc\" names unknown action \"ghost\""));
  EXPECT_EQ(state(), "created");

  struct Case {
    std::string_view name;
    ActionSpec spec;
    std::string_view want;
  };
  // The name becomes part of the log's path: "../x" would put the file outside the state
  // directory. Interpreter and signal are also refused at registration rather than at the first
  // start.
  const Case cases[] = {
      {"path in name", {.name = "../x", .script = "/bin/true"},
       "invalid action name \"../x\": it names the action's log file, so it must be a file name"},
      {"empty name", {.name = "", .script = "/bin/true"},
       "invalid action name \"\": it names the action's log file, so it must be a file name"},
      {"interpreter", {.interpreter = "sh", .name = "a", .script = "echo"},
       "action \"a\": unsupported interpreter \"sh\" (only \"exec\")"},
      {"signal", {.name = "a", .script = "/bin/true", .stop_signal = "SIGFOO"},
       "action \"a\": unknown stop_signal \"SIGFOO\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sup_->action_set(c.spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Refusal(RefusalKind::invalid_params, std::string(c.want)));
  }
}

TEST_F(SupervisorTest, EachChangeOfTheRegistrationsIsTold) {
  int changes = 0;
  // The callback runs inside the changing call, as the counts below are compared without the loop
  // running.
  sup_->on_change([&] { ++changes; });
  const ActionSpec a{.name = "a", .script = script("a.sh", "exec sleep 30")};
  const jorv_proc_sdk::ServiceConfig svc{.context_name = "core",
                                         .service = {.actions = std::vector<std::string>{"a"}, .name = "svc"}};
  ASSERT_TRUE(sup_->action_set(a));
  ASSERT_TRUE(sup_->service_set(svc));
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(sup_->registrations(), (Registrations{.actions = {a}, .services = {svc}}));

  ASSERT_TRUE(sup_->restart("svc"));
  // The list of services asked to run belongs to the registrations, so a first restart changes
  // them. The second finds "svc" already there and tells nothing.
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(sup_->registrations().wanted, std::vector<std::string>{"svc"});
  ASSERT_TRUE(sup_->restart("svc"));  // wanted already
  EXPECT_EQ(changes, 3);

  ASSERT_TRUE(sup_->stop("svc"));
  EXPECT_EQ(changes, 4);
  EXPECT_EQ(sup_->registrations().wanted, std::vector<std::string>{});
  // This stop is accepted but changes nothing, and the two calls after it are refused. None of the
  // three adds to the count.
  ASSERT_TRUE(sup_->stop("svc"));
  EXPECT_FALSE(sup_->action_set({.name = "../x", .script = "/bin/true"}));
  EXPECT_FALSE(sup_->restart("nope"));
  EXPECT_EQ(changes, 4);
}

// The supervisor's log lines while it lives, as "[level] text\n".
class CapturedLog {
 public:
  // Remembers the default logger before replacing it with one that writes into `out_`.
  CapturedLog() : previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>(
        "test", std::make_shared<spdlog::sinks::ostream_sink_st>(out_));
    // Level and text without time or logger name, so that whole lines can be compared.
    logger->set_pattern("[%l] %v");
    spdlog::set_default_logger(std::move(logger));
  }
  // The sink refers to this object's `out_`, and the destructor puts a logger back. A copy would
  // have a stream nobody writes to and would put it back a second time.
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  // Runs before the members are destroyed, so the default logger no longer writes into `out_` when
  // that goes.
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  bool shows(std::string_view line) const { return out_.str().find(line) != std::string::npos; }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

// What the rules refuse now is left out and named; the services asked to run start again.
TEST_F(SupervisorTest, RestoreRegistersWhatWasSavedAndStartsWhatWasWanted) {
  const CapturedLog log;
  Registrations saved{
      .services = {{.service = {.actions = std::vector<std::string>{"a"}, .name = "svc"}},
                   {.service = {.actions = std::vector<std::string>{"a"}, .name = "quiet"}},
                   {.service = {.actions = std::vector<std::string>{"ghost"}, .name = "broken"}}},
      .wanted = {"svc", "broken", "gone"}};
  saved.actions.push_back({.name = "a", .script = script("a.sh", "exec sleep 30")});
  saved.actions.push_back({.name = "../x", .script = "/bin/true"});
  // 999 names, n1 to n999, fill the limit of 1000 together with "a". The refused "../x" takes no
  // place, so "over" is the first one too many.
  for (std::size_t i = 1; i < max_actions; ++i) {
    saved.actions.push_back({.name = fmt::format("n{}", i), .script = "/bin/true"});
  }
  saved.actions.push_back({.name = "over", .script = "/bin/true"});
  int changes = 0;
  sup_->on_change([&] { ++changes; });

  sup_->restore(saved);
  // Restoring is not told as a change, even though registrations were added and a service was
  // started.
  EXPECT_EQ(changes, 0);
  ASSERT_TRUE(run_until([&] { return state_is("running"); }));
  EXPECT_EQ(sup_->status("quiet")->state, "created");
  EXPECT_EQ(sup_->status("broken")->state, "created");
  const auto now = sup_->registrations();
  EXPECT_EQ(now.actions.size(), max_actions);
  EXPECT_EQ(now.services.size(), 3u);
  // "broken" and "gone" were asked to run but could not be started, so they drop out of the list.
  // The log line still counts all 3 that were saved.
  EXPECT_EQ(now.wanted, std::vector<std::string>{"svc"});
  for (const std::string_view line : {
           "[warning] saved action ../x not restored: invalid action name \"../x\": it names the "
           "action's log file, so it must be a file name\n",
           "[warning] saved action over not restored: cannot register action \"over\": 1000 actions "
           "are the most this supervisor keeps\n",
           "[info] restored 1000 action(s) and 3 service(s); starting again the 3 asked to run\n",
           "[warning] service broken not started again: service \"broken\" names unknown action "
           "\"ghost\"\n",
           "[warning] service gone not started again: unknown service \"gone\"\n"}) {
    EXPECT_TRUE(log.shows(line)) << line << log.text();
  }
  ASSERT_TRUE(sup_->stop("svc"));
  EXPECT_EQ(changes, 1);  // told again after the restore
}

}  // namespace
}  // namespace jorv_proc_dev

namespace jorv_proc_dev {
namespace {

// The health of action `action` of "svc" as status shows it, and its words.
struct HealthSeen {
  std::string health, text;
  std::string service_health;
};

// Adds a way to read health from a snapshot and a spec whose health is checked over a socket, so a
// test makes an action healthy or not by whether something answers there.
class SupervisorHealthTest : public SupervisorTest {
 protected:
  // A snapshot of one service is a list with that service first. Absent health comes back as an
  // empty string, and so do all fields of an action that is not found.
  HealthSeen seen(const std::string& action) {
    const auto services = sup_->snapshot("svc").value();
    HealthSeen out{.service_health = services.at(0).health.value_or("")};
    for (const auto& a : services.at(0).actions) {
      if (a.name == action) {
        out.health = a.health.value_or("");
        out.text = a.health_text.value_or("");
      }
    }
    return out;
  }

  // With checks every 100 ms, two failures allowed and no start period, a socket nobody serves
  // turns the action unhealthy at its second failed check.
  static ActionSpec checked(std::string name, std::string script, std::string socket) {
    return {.health_checks = std::vector<jorv_proc_sdk::HealthCheck>{
                {.health_check_policy = jorv_proc_sdk::HealthCheckPolicy{
                     .interval_ms = 100, .retries = 2, .start_period_ms = 0, .timeout_ms = 2000},
                 .openrpc_socket = std::move(socket)}},
            .interpreter = "exec",
            .name = std::move(name),
            .script = std::move(script)};
  }
};

// Health is shown, not obeyed: the unhealthy action keeps running; the service's health is
// the worst of its actions'; only the change is logged.
TEST_F(SupervisorHealthTest, ShowsHealthWithoutActingOnIt) {
  jorv_testing::ScriptedPeer peer;
  const std::string absent = dir_.file("absent.sock");
  const std::string sleeper = script("sleep.sh", "exec sleep 30");
  // Both actions run the same script and differ only in the socket that is checked: the peer
  // answers at one, and nothing exists at the other.
  add_service({checked("up", sleeper, peer.socket_file()), checked("down", sleeper, absent)});
  ASSERT_TRUE(sup_->restart("svc"));
  EXPECT_EQ(seen("down").health, "starting");
  ASSERT_TRUE(run_until([&] { return seen("down").health == "unhealthy" && seen("up").health == "healthy"; }));
  EXPECT_EQ(seen("down").service_health, "unhealthy");
  const std::string text = seen("down").text;
  EXPECT_TRUE(text.starts_with("unhealthy: no such file " + absent + ", 2 failures since ")) << text;
  // More failures, and still running: nothing restarts it.
  ASSERT_TRUE(run_until([&] { return peer.received().size() >= 3; }));
  // The count goes on from 2 to 4 while the action keeps running, so checks do not stop once the
  // verdict is in.
  ASSERT_TRUE(run_until([&] { return seen("down").text.find(", 4 failures") != std::string::npos; }));
  ASSERT_TRUE(run_until([&] { return state_is("running"); }));
  EXPECT_EQ(seen("down").health, "unhealthy");
  EXPECT_EQ(sup_->snapshot("svc").value().at(0).actions.at(1).restarts, 0);
  const std::string log = log_of("down");
  const std::string line = "jorv_proc_dev: action down (pid ";
  // One line in spite of at least four failures: the turn to unhealthy is logged, its repetition
  // is not.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE(log.starts_with(line)) << log;
  EXPECT_NE(log.find("): unhealthy: no such file " + absent), std::string::npos) << log;
  EXPECT_TRUE(shut_down());
}

// With restart_unhealthy, turning unhealthy is a failed attempt under the retry policy.
TEST_F(SupervisorHealthTest, RestartsAnUnhealthyActionWhenAsked) {
  sup_.reset();
  sup_.emplace(io_.get_executor(), dir_.file("state"), SupervisorSettings{.restart_unhealthy = true});
  auto spec = checked("down", script("sleep.sh", "exec sleep 30"), dir_.file("absent.sock"));
  // Never up for long enough to renew its attempts.
  spec.retry_policy = RetryPolicy{.delay_ms = 0, .max_attempts = 1, .stability_period_ms = 60000};
  add_service({spec});
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return state_is("failed"); }));
  const auto action = sup_->snapshot("svc").value().at(0).actions.at(0);
  // The first unhealthy verdict uses the one restart, and the second finds no attempt left.
  EXPECT_EQ(action.restarts, 1);
  EXPECT_EQ(action.reason, "giving up after 1 restart(s)");
  EXPECT_NE(log_of("down").find("; stopping it, as a failed attempt"), std::string::npos);
}

// Restarted for its health before it ever came up, it is still bound by its start time-out.
TEST_F(SupervisorHealthTest, AnUnhealthyRestartKeepsTheStartTimeout) {
  sup_.reset();
  sup_.emplace(io_.get_executor(), dir_.file("state"), SupervisorSettings{.restart_unhealthy = true});
  auto spec = checked("down", script("sleep.sh", "exec sleep 30"), dir_.file("absent.sock"));
  // One failed check is enough here, so each run is stopped soon and several restarts fit into the
  // 700 ms. The start time-out has to span them; begun anew with each restart it would never run
  // out.
  spec.health_checks->at(0).health_check_policy->retries = 1;
  spec.retry_policy = RetryPolicy{.delay_ms = 0,
                                  .max_attempts = 100,
                                  .stability_period_ms = 60000,
                                  .start_timeout_ms = 700};
  add_service({spec});
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return state_is("failed"); }));
  EXPECT_EQ(sup_->snapshot("svc").value().at(0).actions.at(0).reason,
            "did not stay up within its start time-out of 700 ms");
}

// A check naming another action runs that action's script as its probe: exit 0 passes, any
// other end fails with how it ended, and one past the check's timeout is killed.
TEST_F(SupervisorHealthTest, ACheckNamingAnotherActionRunsItsScript) {
  const std::string flag = dir_.file("flag");
  const std::string sleeper = script("sleep.sh", "exec sleep 30");
  // "probe" and "slow" are registered but not part of "svc": a check may name any registered
  // action. The probe passes once the flag file exists.
  ASSERT_TRUE(sup_->action_set({.interpreter = "exec",
                                .name = "probe",
                                .script = script("probe.sh", "echo probed; test -e " + flag)}));
  ASSERT_TRUE(sup_->action_set({.interpreter = "exec",
                                .name = "slow",
                                .script = script("slow.sh", "exec sleep 30")}));
  // One failed check decides, and a probe may take 300 ms, so the 30 s sleep of "slow" always runs
  // out of time.
  const auto by_script = [&](std::string name, std::string check_action) {
    return ActionSpec{.health_checks = std::vector<jorv_proc_sdk::HealthCheck>{
                          {.action = std::move(check_action),
                           .health_check_policy = jorv_proc_sdk::HealthCheckPolicy{
                               .interval_ms = 100, .retries = 1, .start_period_ms = 0,
                               .timeout_ms = 300}}},
                      .interpreter = "exec",
                      .name = std::move(name),
                      .script = sleeper};
  };
  // "lost" names an action nobody registered. That is accepted here and turns up as a failed
  // check.
  add_service({by_script("app", "probe"), by_script("stuck", "slow"), by_script("lost", "nowhere")});
  EXPECT_EQ(sup_->snapshot("svc").value().at(0).actions.at(0).not_carried_out, std::nullopt);
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return seen("app").health == "unhealthy"; }));
  EXPECT_TRUE(seen("app").text.starts_with("unhealthy: action probe's script exited with status 1, "))
      << seen("app").text;
  // Opening the file creates it, which is all `test -e` looks for. The next probe exits with 0 and
  // the action recovers without a restart.
  std::ofstream(flag) << "";
  ASSERT_TRUE(run_until([&] { return seen("app").health == "healthy"; }));
  // What a probe prints goes to the log of the action it belongs to, not to that of the action
  // being checked.
  EXPECT_NE(log_of("probe").find("probed\n"), std::string::npos) << log_of("probe");
  ASSERT_TRUE(run_until([&] { return seen("stuck").health == "unhealthy"; }));
  EXPECT_TRUE(seen("stuck").text.starts_with("unhealthy: action slow's script timed out after 0.3 s"))
      << seen("stuck").text;
  ASSERT_TRUE(run_until([&] { return seen("lost").health == "unhealthy"; }));
  EXPECT_TRUE(seen("lost").text.starts_with("unhealthy: no action \"nowhere\" is registered"))
      << seen("lost").text;
  EXPECT_TRUE(shut_down());
  EXPECT_EQ(sup_->children(), 0u);
}

// A `sleep` (once past its shell) that holds a listening socket at `path`.
std::unique_ptr<Process> stray_listener(const std::string& path, bool ignores_term = false) {
  // The socket has to be open before the process is created, since the child gets it by
  // inheritance. Once this copy closes, the stray is its only holder.
  posix::Fd fd = listen_at(path);
  auto stray = std::make_unique<Process>(jorv_testing::Command{
      .program = "/bin/sh",
      .argv = {"sh", "-c", std::string(ignores_term ? "trap '' TERM; " : "") + "exec sleep 600"}});
  return stray;  // our copy of the socket closes here
}

// `text` matched as it stands inside a regular expression.
std::string literally(const std::string& text) {
  // Puts a backslash before each character with a meaning in a regular expression; `$&` in the
  // replacement is the character found. "a.log" becomes "a\.log".
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The ending of a stale `sleep` as the action's log tells it, as a regular expression.
std::string ended_line(const std::string& action, pid_t pid, const std::string& where,
                       const std::string& signals) {
  // The fixed parts are escaped and only the two durations stay patterns: whole seconds for how
  // long the process was up, and one decimal for how long its end took.
  return literally(fmt::format("jorv_proc_dev: action {}: kill_other: pid {} (sleep, {}, up ", action,
                               pid, describe_user(::geteuid()))) +
         "[0-9]+s" + literally(fmt::format(") listens at {}; {}; ended after ", where, signals)) +
         "[0-9]+\\.[0-9] s\n";
}

// The stray at the action's socket is ended before the action starts; a process of the same
// name that holds no socket is left alone, and the start waits for neither.
TEST_F(SupervisorTest, KillOtherEndsTheStaleOwnerOfTheSocketFirst) {
  const std::string sock = dir_.file("rpc.sock");
  auto stray = stray_listener(sock);
  // Shares the name in `process_filters` but not the socket. With both given a process must match
  // both, so this one has to survive.
  Process bystander({.program = "/bin/sleep", .argv = {"sleep", "600"}});
  // The stray starts as a shell and takes the name "sleep" only after its exec. Looked at earlier,
  // it would not match the filter.
  ASSERT_TRUE(run_until([&] { return posix::read_comm(stray->pid()) == "sleep"; }));
  add_service({{.kill_other = jorv_proc_sdk::KillOther{.process_filters = std::vector<std::string>{"sleep"},
                                                       .socket = std::vector<std::string>{sock}},
                .name = "a",
                .script = script("a.sh", "echo up; exec sleep 30")}});
  ASSERT_TRUE(sup_->restart("svc"));
  EXPECT_EQ(status().pid, std::nullopt);  // not before the stray is gone
  ASSERT_TRUE(run_until([&] { return state_is("running"); }));
  EXPECT_TRUE(dead(stray->pid()));
  EXPECT_FALSE(dead(bystander.pid()));
  ASSERT_TRUE(run_until([&] { return log_of("a").ends_with("up\n"); }));
  const std::string log = log_of("a");
  // The whole log has to match, so a line about the bystander would fail the test too.
  EXPECT_TRUE(std::regex_match(log, std::regex(ended_line("a", stray->pid(), sock, "SIGTERM") + "up\n")))
      << log;

  // A restart looks again: nothing listens now, so nothing is ended.
  ASSERT_TRUE(sup_->restart("svc"));
  // "signal 15" directly before "up" belongs to the second start, so the output of the first
  // cannot end this wait.
  ASSERT_TRUE(run_until([&] { return state_is("running") && log_of("a").ends_with("signal 15\nup\n"); }));
  EXPECT_TRUE(std::regex_match(log_of("a"), std::regex(literally(log) + "jorv_proc_dev: action a \\(pid [0-9]+\\) stopped: killed by signal 15\nup\n")))
      << log_of("a");
  EXPECT_FALSE(dead(bystander.pid()));
}

// On a TCP port, and by command name alone: what holds the port, and this user's processes
// of that name.
TEST_F(SupervisorTest, KillOtherEndsWhatHoldsAPortOrHasTheName) {
  posix::Fd tcp(::socket(AF_INET, SOCK_STREAM, 0));
  // Port 0 lets the kernel pick a free one, and getsockname below tells which. No fixed port can
  // then clash with something on the machine.
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::bind(tcp.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(tcp.get(), 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(tcp.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  // Started while the socket is open, so it inherits the listener. Closing the test's copy right
  // after leaves this process as the only holder of the port.
  auto on_port = std::make_unique<Process>(jorv_testing::Command{.program = "/bin/sleep", .argv = {"sleep", "600"}});
  tcp.close();
  // A name no other process has: a copy of sleep under it.
  const std::string name = fmt::format("ko{}", ::getpid());
  std::filesystem::copy_file("/bin/sleep", dir_.file(name));
  ::chmod(dir_.file(name).c_str(), 0755);
  Process named({.program = dir_.file(name), .argv = {name, "600"}});
  ASSERT_TRUE(run_until([&] { return posix::read_comm(named.pid()) == name; }));

  // One action for each way of finding a process, so that each log shows its own reason: the port
  // for "a", the name for "b".
  add_service({{.kill_other = jorv_proc_sdk::KillOther{.port = std::vector<std::int64_t>{port}},
                .name = "a",
                .script = script("a.sh", "echo up; exec sleep 30")},
               {.kill_other = jorv_proc_sdk::KillOther{.process_filters = std::vector<std::string>{name}},
                .name = "b",
                .script = script("b.sh", "echo up; exec sleep 30")}});
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return log_of("a").ends_with("up\n") && log_of("b").ends_with("up\n"); }));
  EXPECT_TRUE(dead(on_port->pid()));
  EXPECT_TRUE(dead(named.pid()));
  EXPECT_TRUE(std::regex_match(log_of("a"), std::regex(literally(fmt::format(
      "jorv_proc_dev: action a: kill_other: pid {} (sleep, {}, up ", on_port->pid(), describe_user(::geteuid()))) +
      "[0-9]+s" + literally(fmt::format(") listens on port {}; SIGTERM; ended after ", port)) + "[0-9.]+ s\nup\n")))
      << log_of("a");
  EXPECT_TRUE(std::regex_match(log_of("b"), std::regex(literally(fmt::format(
      "jorv_proc_dev: action b: kill_other: pid {} ({}, {}, up ", named.pid(), name, describe_user(::geteuid()))) +
      "[0-9]+s" + literally(fmt::format(") is named {}; SIGTERM; ended after ", name)) + "[0-9.]+ s\nup\n")))
      << log_of("b");
}

// A listener still there after its owner ended (another holder, spared, keeps it open): the
// start goes on and says so.
TEST_F(SupervisorTest, KillOtherSaysWhenTheListenerOutlivesItsOwner) {
  const std::string sock = dir_.file("rpc.sock");
  const posix::Fd kept = listen_at(sock);  // this process, the supervisor, holds it too
  // Inherits the socket opened above, so two processes hold it: this one, which may be ended, and
  // the test's own, which may not.
  Process stray({.program = "/bin/sleep", .argv = {"sleep", "600"}});
  add_service({{.kill_other = jorv_proc_sdk::KillOther{.socket = std::vector<std::string>{sock}},
                .name = "a",
                .script = script("a.sh", "echo up; exec sleep 30")}});
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return log_of("a").ends_with("up\n"); }));
  EXPECT_TRUE(dead(stray.pid()));
  const std::string log = log_of("a");
  EXPECT_NE(log.find("it is the supervisor; not ending it\n"), std::string::npos) << log;
  // Ending the stray did not free the socket, as the test still has it open. The start goes ahead
  // all the same, and "up" follows the warning.
  EXPECT_TRUE(log.ends_with(fmt::format(
      "jorv_proc_dev: action a: kill_other: something still listens at {}; starting anyway\nup\n", sock)))
      << log;
}

// One that ignores the stop signal gets SIGKILL after the action's stop time.
TEST_F(SupervisorTest, KillOtherKillsAStaleOwnerThatIgnoresTheStopSignal) {
  const std::string sock = dir_.file("rpc.sock");
  auto stray = stray_listener(sock, true);
  // Past the trap: a sleep that ignores SIGTERM.
  ASSERT_TRUE(run_until([&] { return posix::read_comm(stray->pid()) == "sleep"; }));
  // The 200 ms are the stop time of the action being started. It also bounds how long the stray
  // may take, and shows in the log as "0.2 s".
  add_service({{.kill_other = jorv_proc_sdk::KillOther{.socket = std::vector<std::string>{sock}},
                .name = "a",
                .script = script("a.sh", "echo up; exec sleep 30"),
                .stop_timeout_ms = 200}});
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return log_of("a").ends_with("up\n"); }));
  EXPECT_TRUE(dead(stray->pid()));
  EXPECT_TRUE(std::regex_match(
      log_of("a"), std::regex(ended_line("a", stray->pid(), sock, "SIGTERM, SIGKILL after 0.2 s") + "up\n")))
      << log_of("a");
}

// Never the supervisor, nor another user's process: each is named, and the start goes on.
TEST_F(SupervisorTest, KillOtherSparesTheSupervisorAndOtherUsers) {
  const std::string own = dir_.file("own.sock");
  std::vector<std::string> sockets{own};
  std::optional<jorv_testing::ForeignListener> foreign;
  // Only root can start a process under another user id, so without root the test covers the
  // supervisor's own socket alone.
  if (::geteuid() == 0) {
    sockets.push_back(dir_.file("foreign.sock"));
    foreign.emplace(sockets.back(), 65534, "");
  }
  const posix::Fd held = listen_at(own);  // after the fork of the foreign one
  add_service({{.kill_other = jorv_proc_sdk::KillOther{.socket = sockets},
                .name = "a",
                .script = script("a.sh", "echo up; exec sleep 30")}});
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return log_of("a").ends_with("up\n"); }));
  // The lines are expected in the order of `sockets`: the supervisor's own first, then the foreign
  // one if there is one.
  std::string want = literally(fmt::format(
      "jorv_proc_dev: action a: kill_other: pid {} ({}) listens at {}: it is the supervisor; not "
      "ending it\n",
      ::getpid(), posix::read_comm(::getpid()).value_or(""), own));
  if (foreign) {
    want += "jorv_proc_dev: action a: kill_other: pid [0-9]+ " +
            literally(fmt::format("({}) listens at {}: held by user nobody (uid 65534); not ending it\n",
                                  posix::read_comm(::getpid()).value_or(""), sockets.back()));
  }
  EXPECT_TRUE(std::regex_match(log_of("a"), std::regex(want + "up\n"))) << log_of("a");
  EXPECT_EQ(::kill(::getpid(), 0), 0);
}

// What it cannot carry out is accepted, logged at registration and shown in the status.
TEST_F(SupervisorTest, KillOtherShowsWhatItCannotCarryOut) {
  // TCP ports end at 65535. The rest of the spec is valid, so the action is accepted and can still
  // run.
  add_service({{.kill_other = jorv_proc_sdk::KillOther{.port = std::vector<std::int64_t>{70000}},
                .name = "a",
                .script = script("a.sh", "exec sleep 30")},
               {.name = "b", .script = script("b.sh", "exec sleep 30")}});
  const auto shown = sup_->snapshot("svc").value();
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_EQ(shown[0].actions.size(), 2u);
  // The note belongs to the action that asked for it; its neighbour shows none.
  EXPECT_EQ(shown[0].actions[0].not_carried_out,
            std::vector<std::string>{"kill_other port 70000 (not a TCP port)"});
  EXPECT_EQ(shown[0].actions[1].not_carried_out, std::nullopt);
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return state_is("running"); }));
}

// "action" stops the run of the action it names before the start: with its stop signal, and
// SIGKILL after the starting action's stop time, not the ten minutes of its own.
TEST_F(SupervisorTest, KillOtherStopsTheNamedActionFirst) {
  // "old" ignores SIGTERM and grants itself 600000 ms, so an end within the test's limit shows
  // that the shorter time of the starting action was applied.
  ASSERT_TRUE(sup_->action_set({.name = "old",
                                .script = script("old.sh", "trap '' TERM; exec sleep 30"),
                                .stop_timeout_ms = 600'000}));
  sup_->service_set({.service = {.actions = std::vector<std::string>{"old"}, .name = "legacy"}});
  ASSERT_TRUE(sup_->restart("legacy"));
  const auto old_pid = static_cast<pid_t>(*sup_->status("legacy").value().pid);
  // Past the trap: a sleep that ignores SIGTERM.
  ASSERT_TRUE(run_until([&] { return posix::read_comm(old_pid) == "sleep"; }));
  add_service({{.kill_other = jorv_proc_sdk::KillOther{.action = "old"},
                .name = "a",
                .script = script("a.sh", "echo up; exec sleep 30"),
                .stop_timeout_ms = 200}});
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return log_of("a").ends_with("up\n"); }));
  EXPECT_TRUE(gone(old_pid));
  // Killed on request, so its service counts as exited and not as failed.
  EXPECT_EQ(sup_->status("legacy").value().state, "exited");
  EXPECT_TRUE(log_of("old").ends_with(fmt::format(
      "jorv_proc_dev: action old (pid {}) stopped: killed by signal 9\n", old_pid)))
      << log_of("old");
  EXPECT_EQ(log_of("a"), fmt::format("jorv_proc_dev: action a: kill_other: stopping action old (pid {}) first\n"
                                     "up\n", old_pid));
}

// Dependencies between the actions of one service.
class SupervisorDependencyTest : public SupervisorHealthTest {
 protected:
  // An action that depends on `on` (dep_type as given) and, asked to stop, writes its name
  // into "stopped" first.
  ActionSpec dependent(std::string name, std::vector<jorv_proc_sdk::ActionDependency> on) {
    // The sleep runs in the background under `wait` because a shell runs a trap only after its
    // foreground command has ended, whereas `wait` is interrupted at once. Each script appends one
    // line when stopped, so the file records the order.
    ActionSpec spec{.interpreter = "exec",
                    .name = name,
                    .script = script(name + ".sh", "trap 'echo " + name + " >> " +
                                                       dir_.file("stopped") +
                                                       "; exit 0' TERM; sleep 30 & wait")};
    // Without dependencies the field stays unset rather than becoming an empty list.
    if (!on.empty()) spec.depends_on = std::move(on);
    return spec;
  }

  jorv_proc_sdk::ActionDetail action(const std::string& name) {
    const auto services = sup_->snapshot("svc").value();
    for (const auto& a : services.at(0).actions) {
      if (a.name == name) return a;
    }
    // Notes the failure but does not end the test: the caller goes on with an empty record.
    ADD_FAILURE() << "no action " << name;
    return {};
  }
};

// Each starts once what it depends on is running (listed last, started first); an unknown
// dep_type counts as "started" and says so; the service stops in reverse order.
TEST_F(SupervisorDependencyTest, StartsAfterWhatItDependsOnAndStopsBeforeIt) {
  // Listed in the reverse of the order needed, so a start that followed the list would show at
  // once.
  add_service({dependent("web", {{.action = "app", .dep_type = "sometimes"}}),
               dependent("app", {{.action = "db", .dep_type = "started"}}), dependent("db", {})});
  ASSERT_TRUE(sup_->restart("svc"));
  EXPECT_TRUE(action("db").pid);
  EXPECT_EQ(action("app").state, "waiting");
  EXPECT_EQ(action("app").pid, std::nullopt);
  EXPECT_EQ(action("app").reason, "waits for db running");
  EXPECT_EQ(action("web").reason, "waits for app running");
  EXPECT_EQ(action("web").not_carried_out,
            std::vector<std::string>{"depends_on \"app\": dep_type \"sometimes\" (taken as \"started\")"});
  EXPECT_EQ(state(), "starting");
  // Each gets its process only once the one before runs.
  std::string order;
  ASSERT_TRUE(run_until([&] {
    // Runs at each turn of the wait. The first time an action has a pid, the one before it must be
    // running, and its name is noted once: "app", then "web", gives "appweb".
    for (const auto& [name, before] : {std::pair{"app", "db"}, std::pair{"web", "app"}}) {
      if (action(name).pid && order.find(name) == std::string::npos) {
        EXPECT_EQ(action(before).state, "running") << name;
        order += name;
      }
    }
    return state_is("running");
  }));
  EXPECT_EQ(order, "appweb");
  EXPECT_EQ(action("app").reason, std::nullopt);

  ASSERT_TRUE(sup_->stop("svc"));
  ASSERT_TRUE(run_until([&] { return state_is("exited"); }));
  // The reverse of the start order. Each script writes its name as it is stopped, so "db" comes
  // last, after all that depended on it.
  EXPECT_EQ(read_file(dir_.file("stopped")), "web\napp\ndb\n");
}

// "healthy" waits for the health of what it depends on, not only for it running.
TEST_F(SupervisorDependencyTest, AHealthyDependencyWaitsForItsHealth) {
  const std::string sock = dir_.file("db.sock");
  add_service({dependent("app", {{.action = "db", .dep_type = "healthy"}}),
               checked("db", script("sleep.sh", "exec sleep 30"), sock)});
  ASSERT_TRUE(sup_->restart("svc"));
  // Waits until "db" runs and is known to be unhealthy. Had "running" been enough, "app" would no
  // longer be waiting here.
  ASSERT_TRUE(run_until([&] {
    return action("db").state == "running" && seen("db").health == "unhealthy";
  }));
  EXPECT_EQ(action("app").state, "waiting");
  EXPECT_EQ(action("app").reason, "waits for db healthy");
  // Something now answers at the socket, so a later check of "db" passes and releases "app".
  jorv_testing::ScriptedPeer peer(sock);
  ASSERT_TRUE(run_until([&] { return state_is("running"); }));
  EXPECT_EQ(seen("db").health, "healthy");
  EXPECT_TRUE(action("app").pid);
  EXPECT_TRUE(shut_down());
}

// A dependency that fails fails the service; what waits for it never starts.
TEST_F(SupervisorDependencyTest, AFailedDependencyFailsTheService) {
  auto db = dependent("db", {});
  db.script = script("fails.sh", "exit 3");
  add_service({dependent("app", {{.action = "db"}}), db});
  ASSERT_TRUE(sup_->restart("svc"));
  ASSERT_TRUE(run_until([&] { return state_is("failed"); }));
  // "idle" and not "failed": it was waiting when the service failed, so it never had a process and
  // has no last exit.
  EXPECT_EQ(action("app").state, "idle");
  EXPECT_EQ(action("app").pid, std::nullopt);
  EXPECT_EQ(action("app").last_exit, std::nullopt);
  EXPECT_EQ(action("db").state, "failed");
}

// A cycle is refused by name, whatever part of the service it is in; nothing starts.
TEST_F(SupervisorDependencyTest, ACycleIsRefused) {
  // "log" is outside the cycle and could start by itself, yet it must not: the refusal covers the
  // whole service. The dependency on health closes the cycle just as the others do.
  add_service({dependent("web", {{.action = "app"}}), dependent("app", {{.action = "db"}}),
               dependent("db", {{.action = "web", .dep_type = "healthy"}}), dependent("log", {})});
  EXPECT_EQ(sup_->restart("svc").error(),
            Refusal(RefusalKind::dependency_cycle,
                    "service \"svc\": its actions depend on each other in a cycle (depends_on): "
                    "web -> app -> db -> web"));
  EXPECT_EQ(state(), "created");
  EXPECT_FALSE(action("log").pid);
}

// One outside the service is not waited for, and status says so.
TEST_F(SupervisorDependencyTest, ADependencyOutsideTheServiceIsShown) {
  ASSERT_TRUE(sup_->action_set(dependent("other", {})));
  add_service({dependent("app", {{.action = "other"}})});
  ASSERT_TRUE(sup_->restart("svc"));
  // It has its process as soon as restart returns, without the loop having run, so nothing was
  // waited for.
  EXPECT_TRUE(action("app").pid);
  EXPECT_EQ(action("app").not_carried_out,
            std::vector<std::string>{"depends_on \"other\": not an action of service svc"});
  EXPECT_TRUE(shut_down());
}

// Dependencies between services.
class SupervisorServiceDependencyTest : public SupervisorDependencyTest {
 protected:
  // Service `name` with one action of its name, running `body` (a sleeper by default).
  void add(const std::string& name, jorv_proc_sdk::ServiceDependencies dependencies,
           const std::string& body = "exec sleep 30") {
    // Action and service get the same name, so a test can speak of either by one word. An action
    // that is refused leaves the service unregistered.
    ASSERT_TRUE(sup_->action_set(
        {.interpreter = "exec", .name = name, .script = script(name + ".sh", body)}));
    sup_->service_set({.context_name = "core",
                       .service = {.actions = std::vector<std::string>{name},
                                   .dependencies = std::move(dependencies),
                                   .name = name}});
  }
  std::string state_of(const std::string& name) { return sup_->status(name).value().state.value_or("?"); }
  bool has_pid(const std::string& name) { return sup_->status(name).value().pid.has_value(); }
};

// "requires" and "wants" start those first, and this one once they run; "after" only orders.
TEST_F(SupervisorServiceDependencyTest, StartsWhatItRequiresOrWantsFirst) {
  using V = std::vector<std::string>;
  add("db", {});
  add("cache", {});
  add("metrics", {});
  // `requires_` has its underscore because `requires` is a keyword since C++20.
  add("web", {.after = V{"metrics"}, .requires_ = V{"db"}, .wants = V{"cache"}});
  ASSERT_TRUE(sup_->restart("web"));
  // Both are started within the restart call, while "web" has no process yet and already counts as
  // starting.
  EXPECT_TRUE(has_pid("db"));
  EXPECT_TRUE(has_pid("cache"));
  EXPECT_EQ(state_of("web"), "starting");
  EXPECT_FALSE(has_pid("web"));
  ASSERT_TRUE(run_until([&] {
    // Checked at each turn of the wait, so a process of "web" that came before "db" was running
    // would be caught.
    if (has_pid("web")) EXPECT_EQ(state_of("db"), "running");
    return state_of("web") == "running";
  }));
  EXPECT_EQ(state_of("cache"), "running");
  // Named under "after" alone, it is not started for the sake of "web", nor does "web" wait for
  // it.
  EXPECT_EQ(state_of("metrics"), "created");
  // Each was asked to run, as if restarted itself.
  EXPECT_EQ(sup_->registrations().wanted, (V{"cache", "db", "web"}));
  EXPECT_TRUE(shut_down());
}

// A required service that fails fails this one, which never starts; a wanted one does not.
TEST_F(SupervisorServiceDependencyTest, ARequiredServiceThatFailsFailsIt) {
  using V = std::vector<std::string>;
  add("db", {}, "exit 3");
  add("web", {.requires_ = V{"db"}});
  // Depends on the same failing service as "web", but only by wanting it, so one failure shows
  // both outcomes.
  add("api", {.wants = V{"db"}});
  ASSERT_TRUE(sup_->restart("web"));
  ASSERT_TRUE(sup_->restart("api"));
  ASSERT_TRUE(run_until([&] { return state_of("web") == "failed" && state_of("api") == "running"; }));
  EXPECT_EQ(state_of("db"), "failed");
  const auto web = sup_->snapshot("web").value().at(0).actions.at(0);
  EXPECT_EQ(web.reason, "a service it requires failed");
  // No last exit means that "web" never had a process: it failed because of the other service
  // alone.
  EXPECT_EQ(web.last_exit, std::nullopt);
  EXPECT_TRUE(shut_down());
}

// "conflicts" stops the other service, and this one starts once it is gone.
TEST_F(SupervisorServiceDependencyTest, AConflictingServiceIsStoppedFirst) {
  // On SIGTERM it takes another 0.3 s to leave, long enough for a start that did not wait to be
  // seen.
  add("old", {}, "trap 'sleep 0.3; exit 0' TERM; sleep 30 & wait");
  add("new", {.conflicts = std::vector<std::string>{"old"}});
  ASSERT_TRUE(sup_->restart("old"));
  ASSERT_TRUE(run_until([&] { return state_of("old") == "running"; }));
  ASSERT_TRUE(sup_->restart("new"));
  EXPECT_EQ(state_of("old"), "stopping");
  ASSERT_TRUE(run_until([&] {
    // At no turn of the wait may both have a process.
    if (has_pid("new")) EXPECT_FALSE(has_pid("old"));
    return state_of("new") == "running";
  }));
  EXPECT_EQ(state_of("old"), "exited");
  // Stopping it for the conflict also takes it off the list of services to run, as a stop by
  // request would. A later restore would start "new" alone.
  EXPECT_EQ(sup_->registrations().wanted, std::vector<std::string>{"new"});
  EXPECT_TRUE(shut_down());
}

// A start that would stop what it needs is refused, rather than left waiting for ever.
TEST_F(SupervisorServiceDependencyTest, ConflictingWithWhatItNeedsIsRefused) {
  using V = std::vector<std::string>;
  add("db", {});
  add("cache", {});
  // Contradicts itself directly. "api" inherits the contradiction by requiring "web", and "worker"
  // shows that a service named under "after" counts as needed too.
  add("web", {.conflicts = V{"db"}, .requires_ = V{"db"}});
  add("api", {.requires_ = V{"cache", "web"}});
  add("worker", {.after = V{"cache"}, .conflicts = V{"cache"}});
  for (const auto& [service, message] : std::vector<std::pair<std::string, std::string>>{
           {"web", "service \"web\": dependencies that cannot be met: service \"web\" conflicts "
                   "with service \"db\", which they need"},
           {"api", "service \"api\": dependencies that cannot be met: service \"web\" conflicts "
                   "with service \"db\", which they need"},
           {"worker", "service \"worker\": dependencies that cannot be met: service \"worker\" "
                      "conflicts with service \"cache\", which they need"}}) {
    SCOPED_TRACE(service);
    EXPECT_EQ(sup_->restart(service).error(), Refusal(RefusalKind::dependency_cycle, message));
  }
  // The refusal comes before anything is started or noted as wanted, so a refused start leaves no
  // trace.
  EXPECT_FALSE(has_pid("db"));
  EXPECT_EQ(sup_->registrations().wanted, V{});
}

// Cycles through requires, wants and after are refused, as is an unknown required service.
TEST_F(SupervisorServiceDependencyTest, CyclesAndUnknownRequirementsAreRefused) {
  using V = std::vector<std::string>;
  // Each link of the cycle is of another kind: "a" requires "b", "b" wants "c", and "c" comes
  // after "a". The message follows them from the service asked for back to itself.
  add("a", {.requires_ = V{"b"}});
  add("b", {.wants = V{"c"}});
  add("c", {.after = V{"a"}});
  add("d", {.requires_ = V{"ghost"}});
  EXPECT_EQ(sup_->restart("a").error(),
            Refusal(RefusalKind::dependency_cycle,
                    "service \"a\": services depend on each other in a cycle (dependencies): "
                    "a -> b -> c -> a"));
  EXPECT_EQ(sup_->restart("d").error(),
            Refusal(RefusalKind::unknown_service, "service \"d\" requires unknown service \"ghost\""));
  // Neither refusal may have started part of the chain, so all four are as they were registered.
  for (const auto* name : {"a", "b", "c", "d"}) EXPECT_EQ(state_of(name), "created") << name;
}

}  // namespace
}  // namespace jorv_proc_dev
