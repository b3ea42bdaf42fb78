#include "jorv_proc_dev/containment.hpp"

#include <signal.h>

#include <chrono>

#include <gtest/gtest.h>

#include "jorv_testing/files.hpp"
#include "jorv_testing/process.hpp"

namespace jorv_proc_dev {
namespace {

using namespace std::chrono_literals;
using jorv_testing::dead;
using jorv_testing::eventually;
using jorv_testing::Process;
using jorv_testing::read_file;

class ContainmentTest : public ::testing::Test {
 protected:
  // The pid a script wrote into `file`, once it is there.
  pid_t pid_in(const std::string& file) {
    EXPECT_TRUE(eventually([&] { return read_file(file).ends_with("\n"); }));
    return static_cast<pid_t>(std::stol("0" + read_file(file)));
  }

  // A process carrying `mark` that left its parent's session and process group, as a daemon
  // of an action does; its parent waits for it. The daemon's pid.
  pid_t start_marked(std::optional<Process>& holder, const std::string& mark, const std::string& name) {
    const std::string pid_file = dir_.file(name);
    holder.emplace(jorv_testing::Command{
        .program = "/bin/sh",
        .argv = {"sh", "-c", "setsid sh -c 'echo $$ > " + pid_file + "; exec sleep 60' & wait"},
        .env = {mark, "PATH=/usr/bin:/bin"}});
    return pid_in(pid_file);
  }

  jorv_testing::TempDir dir_;
};

// The log names the mark, and the hash in it stays the same from build to build: a new
// supervisor finds what the one before it left.
TEST_F(ContainmentTest, MarksNameTheInstanceStably) {
  const auto marks = Containment::marks("/run/user/1000/jorv/rpc.sock");
  EXPECT_EQ(marks->describe(), "the environment mark JORV_PROC_RUN=a0d4ceeb04255ec9:<run>");
  EXPECT_EQ(marks->hold(7).value().mark, "JORV_PROC_RUN=a0d4ceeb04255ec9:7");
  EXPECT_EQ(marks->hold(7).value().cgroup, "");
  EXPECT_NE(Containment::marks("/elsewhere")->hold(7).value().mark, marks->hold(7).value().mark);
}

// Whatever left the run's process group is found through the parent links by its mark; run 1
// is not run 12, and another instance's runs are not ours.
TEST_F(ContainmentTest, MarksFollowTheRunOutsideItsProcessGroup) {
  const auto marks = Containment::marks(dir_.file("state"));
  const auto run_1 = marks->hold(1).value(), run_12 = marks->hold(12).value();
  std::optional<Process> p1, p12, p_other;
  const pid_t in_1 = start_marked(p1, run_1.mark, "1.pid");
  const pid_t in_12 = start_marked(p12, run_12.mark, "12.pid");
  const pid_t other = start_marked(p_other, Containment::marks("elsewhere")->hold(1).value().mark, "o.pid");
  ASSERT_GT(in_1, 0);
  ASSERT_GT(in_12, 0);
  ASSERT_GT(other, 0);
  EXPECT_TRUE(marks->holds(in_1));
  EXPECT_TRUE(marks->holds(in_12));
  EXPECT_FALSE(marks->holds(other));

  marks->end_run(run_1, 0);  // its leader already reaped
  EXPECT_TRUE(eventually([&] { return dead(in_1); })) << in_1;
  EXPECT_FALSE(dead(in_12));

  marks->kill_all();
  EXPECT_TRUE(eventually([&] { return dead(in_12); })) << in_12;
  EXPECT_FALSE(dead(other));
  ::kill(other, SIGKILL);
}

// A stop freezes what it finds before it looks further, and continues it after the signal:
// a process that handles its stop signal still does, outside the run's group; what cleared
// its environment is held by its parent link to the run.
TEST_F(ContainmentTest, MarksStopWhatIsBelowTheRunAndLetItHandleTheSignal) {
  const auto marks = Containment::marks(dir_.file("state"));
  const auto run = marks->hold(1).value();
  const std::string handled = dir_.file("handled"), a = dir_.file("a.pid"), b = dir_.file("b.pid");
  Process leader({.program = "/bin/sh",
                  .argv = {"sh", "-c",
                           "setsid sh -c 'trap \"echo handled > " + handled + "; exit 0\" TERM; echo $$ > " +
                               a + "; while :; do sleep 0.05; done' & "
                               "setsid env -i sh -c 'echo $$ > " + b + "; exec sleep 60' & wait"},
                  .env = {run.mark, "PATH=/usr/bin:/bin"}});
  const pid_t handler = pid_in(a), unmarked = pid_in(b);
  ASSERT_GT(handler, 0);
  ASSERT_GT(unmarked, 0);
  EXPECT_FALSE(marks->holds(unmarked));
  marks->signal({{.hold = &run, .leader = leader.pid()}}, SIGTERM);
  EXPECT_TRUE(eventually([&] { return read_file(handled) == "handled\n"; })) << read_file(handled);
  EXPECT_TRUE(eventually([&] { return dead(handler) && dead(unmarked); }));
  EXPECT_TRUE(leader.finish().signal == SIGTERM);
}

TEST_F(ContainmentTest, AnEarlierInstanceLeftoversAreEnded) {
  const auto containment = Containment::marks(dir_.file("state"));
  // Started as a crashed supervisor's run would have left it: marked, not our child.
  std::string mark = containment->hold(7).value().mark;
  const std::string pid_file = dir_.file("left.pid");
  Process left({.program = "/usr/bin/setsid",
                .argv = {"setsid", "-f", "sh", "-c", "echo $$ > " + pid_file + "; exec sleep 60"},
                .env = {mark, "PATH=/usr/bin:/bin"}});
  const pid_t pid = pid_in(pid_file);
  ASSERT_GT(pid, 0);
  // Another instance's mark is not ours to end.
  Process other({.program = "/usr/bin/setsid",
                 .argv = {"setsid", "-f", "sh", "-c", "echo $$ > " + pid_file + "2; exec sleep 60"},
                 .env = {Containment::marks("elsewhere")->hold(7).value().mark, "PATH=/usr/bin:/bin"}});
  const pid_t spared = pid_in(pid_file + "2");
  EXPECT_EQ(containment->end_leftovers(), 1u);
  EXPECT_TRUE(eventually([&] { return dead(pid); }, 10s));
  EXPECT_FALSE(dead(spared));
  ::kill(spared, SIGKILL);
}

// With a cgroup, what cleared its environment is still held, and the runs' cgroups go with
// the instance's.
TEST_F(ContainmentTest, ACgroupHoldsWhatClearedItsEnvironment) {
  auto [cgroups, why_not] = Containment::best(dir_.file("state"));
  if (!why_not.empty()) GTEST_SKIP() << "no writable cgroup v2 here: " << why_not;
  EXPECT_TRUE(cgroups->describe().starts_with("a cgroup per run under ")) << cgroups->describe();
  const auto run = cgroups->hold(3);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->cgroup.ends_with("/run.3")) << run->cgroup;
  const std::string pid_file = dir_.file("c.pid");
  // Joins the run's cgroup itself, then leaves everything that could mark it.
  Process p({.program = "/bin/sh",
             .argv = {"sh", "-c", "echo $$ > " + run->cgroup + "/cgroup.procs && "
                                  "exec env -i setsid sh -c 'echo $$ > " + pid_file + "; exec sleep 60'"},
             .env = {"PATH=/usr/bin:/bin"}});
  const pid_t pid = pid_in(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(cgroups->holds(pid));
  EXPECT_FALSE(cgroups->release(*run));  // something of it still runs
  cgroups->end_run(*run, 0);
  EXPECT_TRUE(eventually([&] { return dead(pid); })) << pid;
  p.finish();
  EXPECT_TRUE(eventually([&] { return cgroups->release(*run); }));
  cgroups->remove_cgroups();
}

}  // namespace
}  // namespace jorv_proc_dev
