// An action named by two services: one run, kept while a service that is asked to run uses it.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>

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
using jorv_testing::dead;
using jorv_testing::read_file;

// Services s1 (action a) and s2 (actions a and b).
class SharedActionsTest : public ::testing::Test {
 protected:
  SharedActionsTest() {
    ::mkdir(dir_.file("state").c_str(), 0700);
    sup_.emplace(io_.get_executor(), dir_.file("state"));
    add_action("a", "exec sleep 30");
    add_action("b", "exec sleep 30");
    add_service("s1", {"a"});
    add_service("s2", {"a", "b"});
  }

  void add_action(const std::string& name, const std::string& body,
                  std::optional<std::vector<jorv_proc_sdk::ActionDependency>> depends_on = {}) {
    const std::string path = jorv_testing::write_script(dir_.file(name + ".sh"), body);
    ASSERT_TRUE(sup_->action_set(
        {.depends_on = std::move(depends_on), .interpreter = "exec", .name = name, .script = path}));
  }

  void add_service(const std::string& name, std::vector<std::string> actions) {
    ASSERT_TRUE(sup_->service_set(
        {.context_name = "core", .service = {.actions = std::move(actions), .name = name}}));
  }

  // Runs the event loop until `done` holds, for 20 s at most.
  bool run_until(const std::function<bool()>& done) {
    return jorv_testing::run_until(io_, done);
  }

  std::string state(const std::string& service) {
    return sup_->status(service).value().state.value_or("?");
  }
  bool both(std::string_view want) { return state("s1") == want && state("s2") == want; }
  ActionDetail action(const std::string& service, const std::string& name) {
    const auto services = sup_->snapshot(service).value();
    for (const auto& a : services.at(0).actions) {
      if (a.name == name) return a;
    }
    ADD_FAILURE() << "no action " << name << " in service " << service;
    return {};
  }
  pid_t pid_of(const std::string& service, const std::string& name) {
    return static_cast<pid_t>(action(service, name).pid.value_or(0));
  }
  bool log_has(const std::string& text) {
    return read_file(dir_.file("state/a.log")).find(text) != std::string::npos;
  }

  bool shut_down() {
    bool done = false;
    sup_->shutdown([&] { done = true; });
    return run_until([&] { return done; });
  }

  // Both services started and running, a once for both; a's pid.
  pid_t start_both() {
    EXPECT_TRUE(sup_->restart("s1"));
    EXPECT_TRUE(sup_->restart("s2"));
    EXPECT_TRUE(run_until([&] { return both("running"); }));
    return pid_of("s1", "a");
  }

  jorv_testing::TempDir dir_;
  asio::io_context io_;
  std::optional<Supervisor> sup_;
};

TEST_F(SharedActionsTest, TwoServicesNamingAnActionStartOneProcess) {
  const pid_t a = start_both();
  ASSERT_NE(a, 0);
  EXPECT_EQ(pid_of("s2", "a"), a);
  EXPECT_EQ(sup_->children(), 2u);  // a once, and b
  EXPECT_EQ(sup_->status("s1").value().pid, a);
  EXPECT_EQ(action("s1", "a").state, "running");
  EXPECT_EQ(action("s2", "a").state, "running");
  EXPECT_EQ(action("s1", "a").reason, "shared with service s2");
  EXPECT_EQ(action("s2", "a").reason, "shared with service s1");
  EXPECT_TRUE(log_has("action a: service s2 uses the run of service s1 (pid " +
                      std::to_string(a) + "); not started again"));
  EXPECT_TRUE(shut_down());
  EXPECT_TRUE(dead(a));
}

// Whichever stops first, the run holder or the one that shares it, the other keeps a running;
// the last to stop ends it.
TEST_F(SharedActionsTest, AStopLeavesRunningWhatTheOtherServiceUses) {
  struct Case {
    const char* first;
    const char* second;
    std::int64_t first_count;   // processes signalled by the first stop: s2's b
    std::int64_t second_count;  // and by the second: a
  };
  for (const Case c : {Case{"s1", "s2", 0, 2}, Case{"s2", "s1", 1, 1}}) {
    SCOPED_TRACE(c.first);
    const pid_t a = start_both();
    EXPECT_EQ(sup_->children(), 2u);
    auto stopped = sup_->stop(c.first);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, c.first_count);
    EXPECT_TRUE(log_has(fmt::format("action a: still needed by service {}; left running", c.second)));
    ASSERT_TRUE(run_until([&] { return state(c.first) == "exited"; }));
    EXPECT_FALSE(dead(a));
    EXPECT_EQ(pid_of(c.second, "a"), a);
    EXPECT_EQ(pid_of(c.first, "a"), 0);
    EXPECT_EQ(state(c.second), "running");
    EXPECT_EQ(action(c.second, "a").reason, std::nullopt);

    stopped = sup_->stop(c.second);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, c.second_count);
    ASSERT_TRUE(run_until([&] { return dead(a) && both("exited"); }));
    EXPECT_EQ(sup_->children(), 0u);
  }
}

// Handed over before it has come up, a's timer and its exit find it in the service it went to.
TEST_F(SharedActionsTest, AHandedOverRunComesUpAndEndsInItsNewService) {
  ASSERT_TRUE(sup_->restart("s1"));
  ASSERT_TRUE(sup_->restart("s2"));
  ASSERT_EQ(action("s2", "a").state, "starting");
  const pid_t a = pid_of("s1", "a");
  ASSERT_NE(a, 0);
  ASSERT_TRUE(sup_->stop("s1"));
  ASSERT_TRUE(run_until([&] { return state("s2") == "running"; }));
  EXPECT_EQ(pid_of("s2", "a"), a);
  EXPECT_EQ(action("s1", "a").state, "idle");

  ::kill(a, SIGKILL);
  ASSERT_TRUE(run_until([&] { return state("s2") == "failed"; }));
  EXPECT_EQ(action("s2", "a").state, "failed");
  EXPECT_EQ(state("s1"), "exited");
}

// What waits for a in the service that shares it starts once a comes up in the other.
TEST_F(SharedActionsTest, WhatDependsOnASharedActionStartsOnceItRuns) {
  add_action("c", "exec sleep 30", {{{.action = "a"}}});
  add_service("s3", {"c", "a"});
  ASSERT_TRUE(sup_->restart("s1"));
  ASSERT_TRUE(sup_->restart("s3"));
  const pid_t a = pid_of("s1", "a");
  EXPECT_EQ(action("s3", "c").state, "waiting");
  EXPECT_EQ(action("s3", "c").reason, "waits for a running");
  ASSERT_TRUE(run_until([&] { return state("s3") == "running"; }));
  EXPECT_EQ(pid_of("s3", "a"), a);
  EXPECT_NE(pid_of("s3", "c"), 0);
  EXPECT_EQ(sup_->children(), 2u);
}

TEST_F(SharedActionsTest, AFailureOfTheSharedActionFailsBothServices) {
  const pid_t a = start_both();
  const pid_t b = pid_of("s2", "b");
  ::kill(a, SIGKILL);
  ASSERT_TRUE(run_until([&] { return both("failed"); }));
  EXPECT_EQ(action("s1", "a").state, "failed");
  EXPECT_EQ(action("s2", "a").state, "failed");
  EXPECT_EQ(action("s1", "a").last_exit, action("s2", "a").last_exit);
  EXPECT_TRUE(run_until([&] { return dead(b); }));

  // Started again, s1 runs a anew; s2 keeps its failure until it is started again itself.
  ASSERT_TRUE(sup_->restart("s1"));
  ASSERT_TRUE(run_until([&] { return state("s1") == "running"; }));
  EXPECT_NE(pid_of("s1", "a"), a);
  EXPECT_EQ(state("s2"), "failed");
  EXPECT_EQ(pid_of("s2", "a"), 0);
  ASSERT_TRUE(sup_->restart("s2"));
  ASSERT_TRUE(run_until([&] { return both("running"); }));
  EXPECT_EQ(pid_of("s2", "a"), pid_of("s1", "a"));
  EXPECT_EQ(sup_->children(), 2u);
}

// s2 holds a; its b failing stops what else of s2 runs, but a goes on for s1.
TEST_F(SharedActionsTest, AFailureOfAnotherActionLeavesTheSharedOneToTheOtherService) {
  ASSERT_TRUE(sup_->restart("s2"));
  ASSERT_TRUE(sup_->restart("s1"));
  ASSERT_TRUE(run_until([&] { return both("running"); }));
  const pid_t a = pid_of("s2", "a");
  ::kill(pid_of("s2", "b"), SIGKILL);
  ASSERT_TRUE(run_until([&] { return state("s2") == "failed"; }));
  EXPECT_TRUE(log_has("action a: still needed by service s1; left running"));
  EXPECT_EQ(action("s2", "b").state, "failed");
  EXPECT_EQ(pid_of("s2", "a"), 0);
  EXPECT_EQ(pid_of("s1", "a"), a);
  EXPECT_EQ(state("s1"), "running");
  EXPECT_FALSE(dead(a));
  EXPECT_EQ(sup_->children(), 1u);
}

// A restart of either service keeps a running while the other uses it; with no other, it
// restarts a as before.
TEST_F(SharedActionsTest, ARestartKeepsRunningWhatTheOtherServiceUses) {
  const pid_t a = start_both();
  for (const char* service : {"s1", "s2", "s1"}) {
    SCOPED_TRACE(service);
    const pid_t b = pid_of("s2", "b");
    ASSERT_TRUE(sup_->restart(service));
    ASSERT_TRUE(run_until([&] { return both("running"); }));
    EXPECT_EQ(pid_of("s1", "a"), a);
    EXPECT_EQ(pid_of("s2", "a"), a);
    if (std::string_view(service) == "s2") {
      EXPECT_NE(pid_of("s2", "b"), b);
    }
  }
  EXPECT_EQ(sup_->children(), 2u);

  ASSERT_TRUE(sup_->stop("s2"));
  ASSERT_TRUE(sup_->restart("s1"));
  ASSERT_TRUE(run_until([&] { return state("s1") == "running" && dead(a); }));
  EXPECT_NE(pid_of("s1", "a"), a);
  EXPECT_TRUE(shut_down());
}

// Restarting the one run alone, for either service, would restart it for the other too: refused,
// and the run goes on.
TEST_F(SharedActionsTest, ASharedRunIsNotRestartedAloneForOneService) {
  const pid_t a = start_both();
  for (const char* service : {"s1", "s2"}) {
    SCOPED_TRACE(service);
    const auto refused = sup_->restart_action(service, "a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              (Refusal{RefusalKind::not_running,
                       "cannot restart action \"a\" alone: its run serves another service too"}));
  }
  EXPECT_TRUE(sup_->restart_action("s2", "b"));
  EXPECT_EQ(pid_of("s1", "a"), a);
  EXPECT_EQ(pid_of("s2", "a"), a);
  EXPECT_TRUE(shut_down());
}

}  // namespace
}  // namespace jorv_proc_dev
