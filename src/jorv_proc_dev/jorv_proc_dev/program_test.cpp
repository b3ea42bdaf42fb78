// The built supervisor as users meet it, driven by the built jorv_biz.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jorv_testing/process.hpp"
#include "jorv_testing/scripted_peer.hpp"

namespace jorv_proc_dev {
namespace {

using namespace std::chrono_literals;
using jorv_testing::read_file;
using jorv_testing::Command;
using jorv_testing::Process;
using jorv_testing::run_process;
namespace fs = std::filesystem;

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    // jorv_biz registers the two programs beside itself: put it with the stand-in in one place.
    fs::create_directory(bin_);
    fs::copy_file(JORV_BIZ_BINARY, bin_ + "/jorv_biz");
    fs::copy_file(JORV_ADMIN_STAND_IN, bin_ + "/jorv_biz_admin");
  }

  std::vector<std::string> env() const {
    return {"JORV_SOCKET_DIR=" + dir_.file("sock"), "PATH=/usr/bin:/bin", "NO_COLOR=1"};
  }

  std::unique_ptr<Process> start_supervisor() {
    auto p = std::make_unique<Process>(Command{.program = JORV_PROC_DEV_BINARY, .env = env()});
    EXPECT_TRUE(p->wait_until([&] { return p->err().find("listening on") != std::string::npos; }, 10s))
        << p->err();
    return p;
  }

  jorv_testing::ProcessResult biz(const std::string& option) {
    return run_process({.program = bin_ + "/jorv_biz", .argv = {"jorv_biz", option}, .env = env()},
                       40s);
  }

  // The pid in "jorv_biz started (pid: Some(N))".
  static pid_t started_pid(const std::string& out) {
    const auto at = out.find("Some(");
    if (at == std::string::npos) return 0;
    return static_cast<pid_t>(std::stol(out.substr(at + 5)));
  }

  bool log_shows(const std::string& action, const std::string& text) {
    const std::string path = socket_dir() + "/state/" + action + ".log";
    for (int i = 0; i < 500; ++i) {
      if (read_file(path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string socket_dir() const { return dir_.file("sock/jorv_proc"); }

  jorv_testing::TempDir dir_;
  std::string bin_ = dir_.file("bin");
};

TEST_F(ProgramTest, StartsAndStopsTheRealComponents) {
  auto supervisor = start_supervisor();

  auto started = biz("--start");
  ASSERT_EQ(started.exit_status, 0) << started.err;
  const pid_t pid = started_pid(started.out);
  ASSERT_GT(pid, 0) << started.out;
  EXPECT_EQ(started.out, fmt::format("jorv_biz started (pid: Some({}))\njorv_biz started successfully\n", pid));
  EXPECT_FALSE(gone(pid));
  EXPECT_TRUE(log_shows("jorv_biz", " INFO jorv_biz: jorv_biz v0.5.0\n"));
  EXPECT_TRUE(log_shows("jorv_biz_admin", "jorv_biz_admin stand-in: running"));

  // Idempotent: a second start replaces the running backend.
  auto again = biz("--start");
  ASSERT_EQ(again.exit_status, 0) << again.err;
  const pid_t second = started_pid(again.out);
  EXPECT_NE(second, pid);
  EXPECT_TRUE(gone(pid));

  auto stopped = biz("--stop");
  ASSERT_EQ(stopped.exit_status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "jorv_biz stopped\njorv_biz stopped successfully\n");
  EXPECT_TRUE(gone(second));

  auto already = biz("--stop");
  EXPECT_EQ(already.out, "jorv_biz is already stopped\njorv_biz stopped successfully\n");

  supervisor->send_signal(SIGTERM);
  auto end = supervisor->finish(20s);
  EXPECT_EQ(end.exit_status, 0) << end.err;
}

TEST_F(ProgramTest, TermStopsEveryChildAndRemovesTheSocket) {
  auto supervisor = start_supervisor();
  auto started = biz("--start");
  ASSERT_EQ(started.exit_status, 0) << started.err;
  const pid_t pid = started_pid(started.out);
  ASSERT_FALSE(gone(pid));

  supervisor->send_signal(SIGTERM);
  auto end = supervisor->finish(20s);
  EXPECT_EQ(end.exit_status, 0) << end.err;
  EXPECT_FALSE(end.timed_out);
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(fs::exists(socket_dir() + "/rpc.sock"));
  // The backend got SIGTERM: it ends by the signal's default action, as designed.
  EXPECT_NE(end.err.find("action jorv_biz (pid " + std::to_string(pid) + ") stopped: killed by signal 15"),
            std::string::npos)
      << end.err;
}

TEST_F(ProgramTest, RefusesToRunBesideALiveSupervisor) {
  auto supervisor = start_supervisor();
  auto second = run_process({.program = JORV_PROC_DEV_BINARY, .env = env()});
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.err, "jorv_proc_dev: a supervisor already answers at " + socket_dir() + "/rpc.sock\n");
  EXPECT_TRUE(fs::exists(socket_dir() + "/rpc.sock"));  // the live one is untouched
  supervisor->send_signal(SIGINT);
  EXPECT_EQ(supervisor->finish().exit_status, 0);
}

// The first user to run it owns the shared place; the next one learns who and what to do.
TEST_F(ProgramTest, NamesTheUserHoldingTheSharedPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as two other uids";
  // A stand-in for /tmp, where the first user's supervisor made its private directory.
  const std::string shared = dir_.file("tmp");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_directory(shared + "/jorv");
  ASSERT_EQ(::chown((shared + "/jorv").c_str(), 4001, 4001), 0);
  ASSERT_EQ(::chmod((shared + "/jorv").c_str(), 0700), 0);

  const std::string socket = shared + "/jorv/var/sockets/jorv_proc/rpc.sock";
  auto second = run_process({.program = "/usr/bin/setpriv",
                             .argv = {"setpriv", "--reuid=4002", "--regid=4002", "--clear-groups",
                                      JORV_PROC_DEV_BINARY, "--socket", socket},
                             .env = env()});
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.err, "jorv_proc_dev: " + shared + "/jorv belongs to uid 4001, not to uid 4002: "
                        "choose another place with --socket and --state-dir\n");
}

// A relative socket lies in the working directory, which is checked like any other.
TEST_F(ProgramTest, RefusesAWorkingDirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another uid";
  const std::string theirs = dir_.file("theirs");
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto r = run_process({.program = JORV_PROC_DEV_BINARY,
                        .argv = {"jorv_proc_dev", "--socket", "rpc.sock", "--state-dir", dir_.file("state")},
                        .env = env(),
                        .cwd = theirs});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "jorv_proc_dev: " + theirs + " belongs to user nobody (uid 65534), not to user root (uid 0): "
                   "choose another place with --socket and --state-dir\n");
  EXPECT_FALSE(fs::exists(theirs + "/rpc.sock"));
}

TEST_F(ProgramTest, VersionAndUsage) {
  auto version = run_process({.program = JORV_PROC_DEV_BINARY, .argv = {"jorv_proc_dev", "-V"}, .env = env()});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "jorv_proc_dev 0.5.0\n");
  auto bad = run_process({.program = JORV_PROC_DEV_BINARY, .argv = {"jorv_proc_dev", "--nope"}, .env = env()});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "error: unexpected argument '--nope' found");
}

}  // namespace
}  // namespace jorv_proc_dev
