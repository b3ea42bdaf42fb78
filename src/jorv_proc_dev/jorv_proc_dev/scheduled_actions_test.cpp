// Actions that start at the ticks of a schedule, and one-shot jobs, run by a real Supervisor.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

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
using jorv_proc_sdk::SchedulePolicy;
using jorv_testing::read_file;

// A retry policy that would restart a clean exit at once: what a tick or a job must not obey.
const RetryPolicy eager_retries{.delay_ms = 100, .max_attempts = 5};

// Gives a test its own directory, event loop and supervisor. Runs are counted from a file the
// scripts write, so the count is evidence from the processes and independent of what the
// supervisor reports about them.
class ScheduledActions : public ::testing::Test {
 protected:
  ScheduledActions() {
    ::mkdir(dir_.file("state").c_str(), 0700);
    // Built here and not in the initializer list, because the state directory has to be made
    // first.
    sup_.emplace(io_.get_executor(), dir_.file("state"));
  }
  // Shutdown reports its end through a callback, so the loop has to be run until it arrives, while
  // the supervisor, the loop and the directory still exist.
  ~ScheduledActions() override {
    bool done = false;
    sup_->shutdown([&] { done = true; });
    loop_until([&] { return done; });
  }

  // An action whose script appends a line to runs.txt as it starts, then runs `rest`.
  ActionSpec counting(const std::string& name, const std::string& rest) {
    // The line is written before `rest` runs, so a run counts even when it fails or is still going
    // on.
    const std::string path =
        jorv_testing::write_script(dir_.file(name + ".sh"), "echo run >> " + runs_file() + "\n" + rest);
    return {.interpreter = "exec", .name = name, .script = path};
  }

  // Registers the actions and a service "svc" of them, and starts it.
  void start(std::vector<ActionSpec> specs) {
    // Actions are registered before the service that lists them, and the service before it is
    // started. The function returns void because the ASSERT macros need that; a failed one leaves
    // this function, not the calling test.
    jorv_proc_sdk::ServiceConfig config{.context_name = "core", .service = {.name = "svc"}};
    config.service.actions.emplace();
    for (auto& spec : specs) {
      // Takes the name before the spec is moved from in the next step.
      config.service.actions->push_back(spec.name);
      ASSERT_TRUE(sup_->action_set(std::move(spec)));
    }
    ASSERT_TRUE(sup_->service_set(std::move(config)));
    ASSERT_TRUE(sup_->restart("svc"));
  }

  // Gives the supervisor its chance to handle timers and exits. The limit is a ceiling for a slow
  // machine, not a wait: callers assert on the result to notice when it ran out.
  bool loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return jorv_testing::run_until(io_, done, limit);
  }
  // Runs the supervisor for `d`, whatever happens.
  void run_for(std::chrono::milliseconds d) { loop_until([] { return false; }, d); }

  std::string runs_file() const { return dir_.file("runs.txt"); }
  // Counts newlines, one for each start of a script made by counting(). Tests also rely on it
  // being 0 when nothing has run and the file was not created.
  std::size_t runs() const {
    const std::string text = read_file(runs_file());
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // A missing state becomes "?", so a comparison fails with readable text.
  std::string service_state() { return sup_->status("svc").value().state.value_or("?"); }
  jorv_proc_sdk::ServiceDetail service() { return sup_->snapshot("svc").value().at(0); }
  ActionDetail action(const std::string& name) {
    // The loop binds to a data member of the temporary, which keeps that temporary alive until the
    // loop ends. The match is returned as a copy.
    for (auto& a : service().actions) {
      if (a.name == name) return a;
    }
    ADD_FAILURE() << "no action " << name;
    return {};
  }
  std::string log_of(const std::string& action) {
    return read_file(dir_.file("state/" + action + ".log"));
  }

  // Members are destroyed in reverse order: the supervisor goes before the loop it runs on, and
  // the directory goes last.
  jorv_testing::TempDir dir_;
  asio::io_context io_;
  std::optional<Supervisor> sup_;
};

// The retry policy is there as a lure: obeying it would restart the action after 100 ms, twice as
// often as the ticks come.
TEST_F(ScheduledActions, AnIntervalStartsTheActionAtEachTickWithoutRetries) {
  ActionSpec spec = counting("tick", "exit 0");
  spec.retry_policy = eager_retries;
  spec.schedule_policy = SchedulePolicy{.interval_ms = 200};
  // Taken before the start, so the elapsed time can only be too long and the upper bound on runs
  // stays valid.
  const auto began = std::chrono::steady_clock::now();
  start({spec});
  EXPECT_EQ(service_state(), "running");
  ASSERT_TRUE(loop_until([&] { return runs() >= 4; }));
  // Four runs on ticks take about 600 ms, which allows 3 + 2 = 5. Retries every 100 ms would get
  // there in about 300 ms, where the bound is 1 + 2 = 3, and fail.
  const auto elapsed = std::chrono::steady_clock::now() - began;
  // Ticks, not restarts: never more runs than ticks have come (a load only makes fewer).
  EXPECT_LE(runs(), static_cast<std::size_t>(elapsed / 200ms) + 2);
  // The script counts itself before it exits, so the fourth run may still be going on at this
  // point.
  ASSERT_TRUE(loop_until([&] { return action("tick").state == "scheduled"; }));
  const ActionDetail a = action("tick");
  EXPECT_EQ(a.restarts, 0);
  EXPECT_EQ(a.last_exit, "exited with status 0");
  ASSERT_TRUE(a.reason);
  EXPECT_TRUE(std::regex_match(*a.reason, std::regex(R"(next run at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3})?)")))
      << *a.reason;
  EXPECT_EQ(service().restarts, 0);
  EXPECT_EQ(service_state(), "running");
  EXPECT_EQ(log_of("tick").find("restart"), std::string::npos) << log_of("tick");

  // A stop ends the schedule: no tick comes after it.
  ASSERT_TRUE(sup_->stop("svc"));
  // Waits until no child is left, so a last run cannot add its line after the count is taken.
  ASSERT_TRUE(loop_until([&] { return sup_->children() == 0; }));
  const std::size_t stopped_at = runs();
  // Long enough for three more ticks, had the schedule gone on.
  run_for(600ms);
  EXPECT_EQ(runs(), stopped_at);
  EXPECT_EQ(action("tick").state, "idle");
  EXPECT_EQ(action("tick").reason, std::nullopt);
}

// One run of a second spans about five ticks of 200 ms, which must neither start a second process
// nor pile up for later.
TEST_F(ScheduledActions, ATickIsSkippedWhileARunGoesOn) {
  ActionSpec spec = counting("slow", "sleep 1");
  spec.schedule_policy = SchedulePolicy{.interval_ms = 200};
  start({spec});
  ASSERT_TRUE(loop_until([&] {
    return log_of("slow").find("skipped: its run goes on") != std::string::npos;
  }));
  // The skip is logged while the first run still has most of its second left, so the count must be
  // 1 here.
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(service_state(), "running");
  // This summary is written when the run ends, and is thus a later event than the message above.
  ASSERT_TRUE(loop_until([&] { return log_of("slow").find("tick(s) skipped while it ran") != std::string::npos; }));
  EXPECT_TRUE(std::regex_search(log_of("slow"),
                                std::regex(R"(jorv_proc_dev: action slow \(pid \d+\) exited with status 0; \d+ tick\(s\) skipped while it ran; next run at )")))
      << log_of("slow");
  // The next tick after the run starts it again.
  ASSERT_TRUE(loop_until([&] { return runs() >= 2; }));
  EXPECT_EQ(action("slow").restarts, 0);
}

// A failing exit is the case a retry policy is meant for, yet here it too must leave the restart
// count at 0 and the service running.
TEST_F(ScheduledActions, AFailedTickIsShownAndTheNextTickStillComes) {
  ActionSpec spec = counting("flaky", "exit 3");
  spec.retry_policy = eager_retries;
  spec.schedule_policy = SchedulePolicy{.interval_ms = 200};
  start({spec});
  ASSERT_TRUE(loop_until([&] { return runs() >= 3; }));
  ASSERT_TRUE(loop_until([&] { return action("flaky").state == "scheduled"; }));
  EXPECT_EQ(action("flaky").last_exit, "exited with status 3");
  EXPECT_EQ(action("flaky").restarts, 0);
  EXPECT_EQ(service_state(), "running");
  EXPECT_NE(log_of("flaky").find("exited with status 3; next run at "), std::string::npos);
}

TEST_F(ScheduledActions, ACronActionWaitsForItsMinute) {
  ActionSpec spec = counting("nightly", "exit 0");
  spec.schedule_policy = SchedulePolicy{.cron = "* * * * *", .nr_of_instances = 2};
  start({spec});
  // Read straight after start(), without running the loop: the action must already be waiting for
  // its minute, with no process behind it.
  const ActionDetail a = action("nightly");
  EXPECT_EQ(a.state, "scheduled");
  ASSERT_TRUE(a.reason);
  EXPECT_TRUE(std::regex_match(*a.reason, std::regex(R"(next run at \d{4}-\d\d-\d\d \d\d:\d\d:00)"))) << *a.reason;
  EXPECT_EQ(a.not_carried_out,
            std::vector<std::string>{"schedule_policy nr_of_instances 2 (one run at a time)"});
  EXPECT_EQ(service_state(), "running");
  EXPECT_EQ(sup_->children(), 0u);
}

TEST_F(ScheduledActions, AWindowThatHasClosedStartsNothing) {
  ActionSpec spec = counting("over", "exit 0");
  // One billion seconds is a moment in September 2001, so the window had closed long before the
  // test began.
  spec.schedule_policy = SchedulePolicy{.end_time = 1'000'000'000, .interval_ms = 200};
  start({spec});
  EXPECT_EQ(action("over").state, "exited");
  EXPECT_EQ(action("over").reason, "no tick left in its schedule");
  // Two intervals' worth of time, in which a tick that ignored the window would show.
  run_for(400ms);
  EXPECT_EQ(runs(), 0u);
}

// The refusal comes from registering the action, before a service is involved, and puts the
// action's name in front of the schedule's own message.
TEST_F(ScheduledActions, SchedulesThatCannotBeAreRefused) {
  struct Case {
    std::string_view name;
    SchedulePolicy policy;
    std::string_view want;
  };
  const Case cases[] = {
      {"cron", {.cron = "61 * * * *"},
       R"(action "a": schedule_policy.cron "61 * * * *": minute field "61": 61 is not within 0-59)"},
      {"both", {.cron = "* * * * *", .interval_ms = 1000},
       R"(action "a": schedule_policy has both cron and interval_ms; give one of them)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto set = sup_->action_set({.name = "a", .schedule_policy = c.policy, .script = "/bin/true"});
    ASSERT_FALSE(set);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(set.error(), (Refusal{RefusalKind::invalid_params, std::string(c.want)}));
  }
}

// Ending is the expected outcome for a job that is no lasting process, so it counts neither as a
// failure of the service nor as a reason to start it again.
TEST_F(ScheduledActions, AOneShotJobThatExitsCleanlyLeavesItsServiceRunning) {
  ActionSpec spec = counting("job", "exit 0");
  spec.is_process = false;
  spec.retry_policy = eager_retries;
  start({spec});
  ASSERT_TRUE(loop_until([&] { return action("job").state == "exited"; }));
  EXPECT_EQ(service_state(), "running");
  // Past the retry delay, it has run once.
  run_for(500ms);
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(action("job").restarts, 0);
  EXPECT_EQ(action("job").last_exit, "exited with status 0");
  EXPECT_EQ(service_state(), "running");
}

TEST_F(ScheduledActions, AOneShotJobThatFailsIsRetriedAndWhatNeedsItWaits) {
  // Fails once and then succeeds: the first run finds no "ok" file, creates it and exits 1; the
  // retry finds it and exits 0.
  ActionSpec job = counting("job", "[ -e " + dir_.file("ok") + " ] && exit 0; touch " +
                                       dir_.file("ok") + "; exit 1");
  job.is_process = false;
  job.retry_policy = eager_retries;
  // With exec, sleep takes the shell's place, so the process the supervisor started is the sleep
  // itself.
  ActionSpec server = counting("server", "exec sleep 30");
  server.depends_on = {{.action = "job"}};
  start({job, server});
  // The server can reach this state only after the job's retry has succeeded, so the checks below
  // need no wait of their own.
  ASSERT_TRUE(loop_until([&] { return action("server").state == "running"; }));
  EXPECT_EQ(action("job").state, "exited");
  EXPECT_EQ(action("job").restarts, 1);
  // The job's two runs came before the server's.
  EXPECT_EQ(runs(), 3u);
  EXPECT_EQ(service_state(), "running");
}

}  // namespace
}  // namespace jorv_proc_dev
