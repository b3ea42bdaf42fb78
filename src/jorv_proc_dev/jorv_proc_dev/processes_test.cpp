/*
 * Checks the wording of process endings and the way a ProcessSet starts, reports and cleans up
 * real child processes. The first tests need no process: they feed names and hand-built wait
 * statuses to the formatting functions. The others share a fixture with one event loop and one
 * set: a test spawns a script whose output is appended to the file "out", then runs the loop until
 * the exit handler has stored the status under the leader's pid. Endings arrive through that loop,
 * so a test must call wait_for_exit before it looks at the status or the output.
 */
#include "jorv_proc_dev/processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "jorv_testing/event_loop.hpp"
#include "jorv_testing/files.hpp"
#include "jorv_testing/process.hpp"
#include "posix/fd.hpp"

namespace jorv_proc_dev {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using jorv_proc_sdk::ActionSpec;
using jorv_testing::read_file;

// The lookup is case-sensitive, and an empty name yields nothing instead of matching as a bare
// prefix.
TEST(SignalNames, WithAndWithoutPrefix) {
  EXPECT_EQ(signal_by_name("SIGTERM"), SIGTERM);
  EXPECT_EQ(signal_by_name("INT"), SIGINT);
  EXPECT_EQ(signal_by_name("SIGKILL"), SIGKILL);
  EXPECT_EQ(signal_by_name("sigterm"), std::nullopt);
  EXPECT_EQ(signal_by_name(""), std::nullopt);
}

TEST(DescribeStatus, ExitSignalOrTheRawStatus) {
  struct Case {
    int status;
    std::string_view want;
  };
  // The numbers follow the wait status layout of Linux: the exit code in bits 8 to 15, the ending
  // signal in the low seven bits, 0x80 for a core dump. With SIGSTOP as 19, the last case is 19 *
  // 256 + 127 = 4991.
  constexpr Case cases[] = {
      {0, "exited with status 0"},
      {3 << 8, "exited with status 3"},
      {SIGKILL, "killed by signal 9"},
      {SIGSEGV | 0x80, "killed by signal 11"},  // with a core dump
      {(SIGSTOP << 8) | 0x7f, "ended (4991)"},  // stopped, as WUNTRACED reports it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(describe_status(c.status), c.want);
  }
}

TEST(DescribeStop, ItsStopSignalTheKillAfterTheTimeoutOrTheExit) {
  struct Case {
    int status;
    int stop_signal;
    std::string_view want;
  };
  // The same SIGKILL reads differently by what was asked: after SIGTERM it stands for the timeout,
  // as the stop signal itself it is the plain stop. Any other ending is worded as describe_status
  // does.
  constexpr Case cases[] = {
      {SIGTERM, SIGTERM, "stopped (SIGTERM, its stop signal)"},
      {SIGINT | 0x80, SIGINT, "stopped (SIGINT, its stop signal)"},
      {SIGKILL, SIGTERM, "stopped (SIGKILL after its stop timeout)"},
      {SIGKILL, SIGKILL, "stopped (SIGKILL, its stop signal)"},
      {SIGSEGV, SIGTERM, "stopped (killed by signal 11)"},
      {0, SIGTERM, "stopped (exited with status 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(describe_stop(c.status, c.stop_signal), c.want);
  }
}

class ProcessSetTest : public ::testing::Test {
 protected:
  // An executable shell script in the test directory.
  std::string script(const std::string& name, const std::string& body) {
    return jorv_testing::write_script(dir_.file(name), body);
  }

  // Starts `spec` with its output in the file "out".
  boost::system::result<pid_t, SpawnFailure> spawn(const ActionSpec& spec) {
    // Our descriptor closes on return; the child writes through its own copy. O_APPEND keeps what
    // earlier runs of the same test wrote.
    const posix::Fd out(::open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    return set_.spawn(spec, out.get());
  }

  // Runs the event loop until `pid` has ended; its wait status.
  std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit = 20s) {
    jorv_testing::run_until(io_, [&] { return ended_.contains(pid); }, limit);
    // Nothing means either that the limit ran out or that the set reported no status. The contains
    // check keeps operator[] from adding an entry for a process that has not ended.
    return ended_.contains(pid) ? ended_[pid] : std::nullopt;
  }

  // Members are destroyed in reverse order: the set goes first, while the map its handler writes
  // to, its event loop and the directory still exist.
  jorv_testing::TempDir dir_;
  asio::io_context io_;
  std::map<pid_t, std::optional<int>> ended_;
  ProcessSet set_{io_.get_executor(), Reaping::own_children, Containment::marks(dir_.path()),
                  [this](pid_t pid, std::optional<int> status) { ended_[pid] = status; }, [] {}};
};

TEST_F(ProcessSetTest, ReportsHowTheLeaderEnded) {
  struct Case {
    std::string_view body, want;
  };
  constexpr Case cases[] = {
      {"exit 0", "exited with status 0"},
      {"exit 3", "exited with status 3"},
      {"kill -9 $$", "killed by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto pid = spawn({.name = "a", .script = script("a.sh", std::string(c.body))});
    ASSERT_TRUE(pid) << pid.error().message;
    const auto status = wait_for_exit(*pid);
    // This asks whether a status is present, not whether it is nonzero: the 0 of "exit 0" passes.
    ASSERT_TRUE(status);
    EXPECT_EQ(describe_status(*status), c.want);
  }
  EXPECT_TRUE(set_.idle());
}

// What cannot start is said at once, and whether trying again could help.
TEST_F(ProcessSetTest, AScriptThatCannotRunIsRefusedWithTheReason) {
  const std::string not_executable = dir_.file("plain.txt");
  std::ofstream(not_executable) << "echo\n";
  // A script that would run, so in the third case the directory alone can be the cause.
  const std::string ok = script("ok.sh", "exec sleep 30");
  struct Case {
    std::string_view name;
    std::string script;
    std::optional<std::string> dir;
    std::string want;
  };
  const Case cases[] = {
      {"missing", dir_.file("nothing-here"), {},
       "cannot run " + dir_.file("nothing-here") + ": No such file or directory (os error 2)"},
      {"not executable", not_executable, {},
       "cannot run " + not_executable + ": Permission denied (os error 13)"},
      {"missing directory", ok, dir_.file("no-dir"),
       "cannot enter directory " + dir_.file("no-dir") + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pid = spawn({.dir = c.dir, .name = "a", .script = c.script});
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().message, c.want);
    EXPECT_TRUE(pid.error().lasting);
    EXPECT_TRUE(set_.idle());
  }
}

TEST_F(ProcessSetTest, ChildrenInheritNoDescriptorButTheStandardOnes) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // without close-on-exec, as a socket of the server may be
  const posix::Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // Compared by what the descriptor refers to, not by its number: the shell opens
  // descriptors of its own (the script, 10 and up) that may carry the same number.
  char target[64] = {};
  // Both ends of a pipe have the same link text, so one search covers both.
  const std::string self_fd = "/proc/self/fd/" + std::to_string(pipe_fds[1]);
  ASSERT_GT(::readlink(self_fd.c_str(), target, sizeof target - 1), 0);
  const auto pid = spawn(
      {.name = "a", .script = script("a.sh", "for f in /proc/$$/fd/*; do readlink \"$f\"; done; echo listed")});
  ASSERT_TRUE(pid) << pid.error().message;
  ASSERT_EQ(wait_for_exit(*pid), 0);
  const std::string listing = read_file(dir_.file("out"));
  // The final line proves that the listing ran to its end; otherwise an empty output would pass
  // the next check.
  EXPECT_NE(listing.find("listed\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(target), std::string::npos) << target << " in\n" << listing;
}

// Ours with the action's entries laid over it, and the run's mark last, whatever the action
// asks for it. env itself is the script: a shell would reorder the environment.
TEST_F(ProcessSetTest, TheRunsMarkCannotBeReplaced) {
  const auto pid = spawn({.env = std::map<std::string, std::string>{{"GREETING", "hello"},
                                                                   {"JORV_PROC_RUN", "forged"}},
                          .name = "a",
                          .script = "/usr/bin/env"});
  ASSERT_TRUE(pid) << pid.error().message;
  ASSERT_EQ(wait_for_exit(*pid), 0);
  std::istringstream in(read_file(dir_.file("out")));
  std::vector<std::string> marks;
  std::string last, greeting;
  // `last` is set after the body, so it ends as the final line env printed, the last entry of the
  // environment.
  for (std::string line; std::getline(in, line); last = line) {
    if (line.starts_with("JORV_PROC_RUN=")) marks.push_back(line);
    if (line.starts_with("GREETING=")) greeting = line;
  }
  // The set numbers its runs from 1, so a second Containment on the same directory, asked for run
  // 1, gives the mark the spawned run got.
  const std::string mark = Containment::marks(dir_.path())->hold(1).value().mark;
  EXPECT_EQ(marks, std::vector<std::string>{mark});
  EXPECT_EQ(last, mark);
  EXPECT_EQ(greeting, "GREETING=hello");
}

TEST_F(ProcessSetTest, LeftoversInTheProcessGroupGoWithTheLeader) {
  const std::string bg = dir_.file("bg.pid");
  // A shell without job control leaves the background sleep in its own process group, the
  // leader's.
  const auto pid = spawn({.name = "a", .script = script("a.sh", "sleep 30 & echo $! > " + bg + "; exit 0")});
  ASSERT_TRUE(pid) << pid.error().message;
  ASSERT_EQ(wait_for_exit(*pid), 0);
  const pid_t leftover = std::stoi(read_file(bg));
  EXPECT_TRUE(jorv_testing::eventually([&] { return jorv_testing::dead(leftover); }, 20s,
                                       [&] { io_.run_for(10ms); }));
}

}  // namespace
}  // namespace jorv_proc_dev
