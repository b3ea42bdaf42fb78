// The built supervisor as users meet it, driven by the built jorv_biz.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jorv_proc_dev/supervisor.hpp"
#include "jorv_proc_sdk/lifecycle.hpp"
#include "jorv_testing/files.hpp"
#include "jorv_testing/notify_listener.hpp"
#include "jorv_testing/process.hpp"
#include "jorv_testing/scripted_peer.hpp"
#include "posix/fd.hpp"
#include "posix/proc.hpp"

namespace jorv_proc_dev {
namespace {

using namespace std::chrono_literals;
using jorv_testing::Command;
using jorv_testing::dead;
using jorv_testing::eventually;
using jorv_testing::gone;
using jorv_testing::listen_at;
using jorv_testing::write_script;
using jorv_testing::Process;
using jorv_testing::read_file;
using jorv_testing::run_process;
namespace fs = std::filesystem;

namespace asio = boost::asio;
using jorv_proc_sdk::ActionSpec;

// Registers `actions` as the service "svc" and starts it as jorv_biz --start does; the error
// text, empty on success.
asio::awaitable<std::string> start_svc(std::string socket_file, std::vector<ActionSpec> actions) {
  // The parameters are taken by value because the coroutine first runs after the call that created
  // it has returned; its frame then owns them.
  jorv_proc_sdk::SupervisorClient client(std::move(socket_file));
  // The names are copied out first, since the actions themselves are moved into the call below.
  std::vector<std::string> names;
  for (const auto& a : actions) names.push_back(a.name);
  jorv_proc_sdk::ServiceConfig config{.context_name = "core",
                                      .service = {.actions = std::move(names), .name = "svc"}};
  auto started = co_await jorv_proc_sdk::start_service(client, std::move(config), std::move(actions),
                                                       "svc", std::chrono::seconds(20));
  co_return started ? std::string() : started.error().message;
}

// Waits until the file holds a line, and returns the pid on it.
pid_t pid_in(const std::string& file) {
  // The newline is written last, so waiting for it avoids parsing half a number.
  eventually([&] { return read_file(file).ends_with("\n"); });
  // The leading "0" makes an empty file read as 0 where std::stol would throw: "4711\n" becomes
  // "04711\n" and gives 4711, while a wait that ran out gives 0.
  return static_cast<pid_t>(std::stol("0" + read_file(file)));
}

// Gives each test a directory of its own for the programs, the scripts and the socket directory.
// The supervisor and jorv_biz find each other through the JORV_SOCKET_DIR of env(), so tests that
// run side by side do not meet. The helpers start the supervisor, run jorv_biz to its end and look
// into the actions' logs.
class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    // jorv_biz registers the two programs beside itself: put it with the stand-in in one place.
    fs::create_directory(bin_);
    // Copies, so that a test can replace the administration program with a script of its own and
    // leave the built one untouched.
    fs::copy_file(JORV_BIZ_BINARY, bin_ + "/jorv_biz");
    fs::copy_file(JORV_ADMIN_STAND_IN, bin_ + "/jorv_biz_admin");
  }

  // The environment for the programs under test. NO_COLOR keeps colour codes out of the texts that
  // the tests compare literally.
  std::vector<std::string> env() const {
    return {"JORV_SOCKET_DIR=" + dir_.file("sock"), "PATH=/usr/bin:/bin", "NO_COLOR=1"};
  }

  // Returns once the supervisor reports that it listens, so the caller can connect at once. A wait
  // that fails is recorded with EXPECT, not ASSERT, because a function that returns a value cannot
  // use ASSERT; the caller gets the process either way.
  std::unique_ptr<Process> start_supervisor(std::vector<std::string> options = {}) {
    options.insert(options.begin(), "jorv_proc_dev");
    auto p = std::make_unique<Process>(
        Command{.program = JORV_PROC_DEV_BINARY, .argv = std::move(options), .env = env()});
    EXPECT_TRUE(p->wait_until([&] { return p->err().find("listening on") != std::string::npos; }, 10s))
        << p->err();
    return p;
  }

  // Runs jorv_biz to its end. The 40 s leave room for a start that goes through all its retry
  // delays, 2 + 4 + 8 = 14 s.
  jorv_testing::ProcessResult biz(const std::string& option) {
    return run_process({.program = bin_ + "/jorv_biz", .argv = {"jorv_biz", option}, .env = env()},
                       40s);
  }

  // The pid in "jorv_biz started (pid: Some(N))".
  static pid_t started_pid(const std::string& out) {
    // "Some(" has five characters, so at + 5 is the first digit, and std::stol stops at the
    // closing parenthesis: "Some(4242))" gives 4242. An output without a pid gives 0.
    const auto at = out.find("Some(");
    if (at == std::string::npos) return 0;
    return static_cast<pid_t>(std::stol(out.substr(at + 5)));
  }

  // Polls, because an action's output reaches its log some time after the action wrote it.
  bool log_shows(const std::string& action, const std::string& text) {
    const std::string path = socket_dir() + "/state/" + action + ".log";
    return eventually([&] { return read_file(path).find(text) != std::string::npos; }, 5s);
  }

  std::string socket_dir() const { return dir_.file("sock/jorv_proc"); }

  // Starts the service "svc" of the one action "a" that runs `body`; the error, empty on success.
  std::string start_a(const std::string& body) {
    write_script(dir_.file("a.sh"), body);
    asio::io_context io;
    auto started = asio::co_spawn(
        io, start_svc(socket_dir() + "/rpc.sock", {{.name = "a", .script = dir_.file("a.sh")}}), asio::use_future);
    // The coroutine runs inside run(), which returns when it has finished. Calling get() before
    // run() would block for good, as nothing else drives this context.
    io.run();
    return started.get();
  }

  void ends_what_a_killed_one_left(bool through_link);

  jorv_testing::TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  std::string bin_ = dir_.file("bin");
};

// Goes through start, second start, stop and second stop. The checks for processes that are gone
// do not poll: jorv_biz may return only after the old backend has ended.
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
  // Another pid shows that the backend was really replaced and not merely found running.
  const pid_t second = started_pid(again.out);
  EXPECT_NE(second, pid);
  EXPECT_TRUE(gone(pid));

  auto stopped = biz("--stop");
  ASSERT_EQ(stopped.exit_status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "jorv_biz stopped\njorv_biz stopped successfully\n");
  EXPECT_TRUE(gone(second));

  // Stopping what is already stopped is a success with a wording of its own.
  auto already = biz("--stop");
  EXPECT_EQ(already.out, "jorv_biz is already stopped\njorv_biz stopped successfully\n");

  supervisor->send_signal(SIGTERM);
  auto end = supervisor->finish(20s);
  EXPECT_EQ(end.exit_status, 0) << end.err;
}

// Unlike the test above, the service still runs when the signal comes, so the supervisor has to
// stop it by itself before it exits with 0.
TEST_F(ProgramTest, TermStopsEveryChildAndRemovesTheSocket) {
  auto supervisor = start_supervisor();
  auto started = biz("--start");
  ASSERT_EQ(started.exit_status, 0) << started.err;
  const pid_t pid = started_pid(started.out);
  ASSERT_FALSE(gone(pid));

  supervisor->send_signal(SIGTERM);
  auto end = supervisor->finish(20s);
  EXPECT_EQ(end.exit_status, 0) << end.err;
  // Tells an exit of its own from one that came only because the 20 s had run out.
  EXPECT_FALSE(end.timed_out);
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(fs::exists(socket_dir() + "/rpc.sock"));
  // The backend got SIGTERM: it ends by the signal's default action, as designed.
  EXPECT_NE(end.err.find("action jorv_biz (pid " + std::to_string(pid) + ") stopped: killed by signal 15"),
            std::string::npos)
      << end.err;
}

// The administration program ends at once on every try: the start fails once its retries are
// spent, and the backend is stopped with it. Waits through the real retry delays (2 + 4 + 8 s).
TEST_F(ProgramTest, SlowAStartWhoseComponentEndsAtOnceFailsAndLeavesNothing) {
  // Removed first, so that the script becomes a new file in place of the copied program.
  fs::remove(bin_ + "/jorv_biz_admin");
  write_script(bin_ + "/jorv_biz_admin", "exit 0");
  auto supervisor = start_supervisor();

  auto started = biz("--start");
  EXPECT_EQ(started.exit_status, 1);
  EXPECT_EQ(started.out, "");
  EXPECT_EQ(started.err, "Error: jorv_biz: startup failed \u2014 state 'failed'\n");
  // Checked while the supervisor still runs: the backend, which had started well, must be gone as
  // well as the program that failed.
  EXPECT_EQ(posix::descendants_of(supervisor->pid()), std::vector<pid_t>{});

  supervisor->send_signal(SIGTERM);
  auto end = supervisor->finish(20s);
  EXPECT_EQ(end.exit_status, 0) << end.err;
  EXPECT_NE(end.err.find("action jorv_biz_admin (pid "), std::string::npos) << end.err;
  // Three restarts match the three delays named above: after the first try, one each after 2, 4
  // and 8 s.
  EXPECT_NE(end.err.find("giving up after 3 restart(s)"), std::string::npos) << end.err;
}

// One SIGTERM ends the supervisor however long the stop time-outs it was given, and nothing
// it started outlives it: not what ignores SIGTERM, not what left its action's process group.
TEST_F(ProgramTest, TermEndsEverythingWhateverTheStopTimeouts) {
  auto supervisor = start_supervisor();
  // An empty trap makes the shell ignore SIGTERM, and ignored signals stay ignored across exec, so
  // its sleeps ignore it too. Only SIGKILL ends this loop.
  const std::string stubborn = "trap '' TERM; while :; do sleep 0.05; done";
  write_script(dir_.file("a.sh"), "echo $$ > " + dir_.file("a.pid") + "; " + stubborn);
  write_script(dir_.file("b.sh"), "echo $$ > " + dir_.file("b.pid") + "; " + stubborn);
  // The single quotes leave $$ to the inner shell, so gc.pid holds the pid of the process in the
  // new session, and exec keeps that pid for the sleep. The outer shell becomes a sleep too and
  // stays the leader of the action.
  write_script(dir_.file("c.sh"), "setsid sh -c 'echo $$ > " + dir_.file("gc.pid") +
                                       "; trap \"\" TERM; exec sleep 60' & exec sleep 60");
  // The time-outs are about 3,170 and 295 years. In nanoseconds they are 1e20 and 9.3e18, both
  // above the 64-bit maximum of about 9.22e18, so they also try the arithmetic on deadlines.
  std::vector<ActionSpec> actions = {
      {.name = "a", .script = dir_.file("a.sh"), .stop_timeout_ms = 100'000'000'000'000},
      {.name = "b", .script = dir_.file("b.sh"), .stop_timeout_ms = 9'300'000'000'000},
      {.name = "c", .script = dir_.file("c.sh")}};
  asio::io_context io;
  auto started = asio::co_spawn(io, start_svc(socket_dir() + "/rpc.sock", std::move(actions)),
                                asio::use_future);
  io.run();
  ASSERT_EQ(started.get(), "");
  // Each pid is read after its script has written it; without this wait the signal could come
  // before the processes exist.
  const pid_t pids[] = {pid_in(dir_.file("a.pid")), pid_in(dir_.file("b.pid")), pid_in(dir_.file("gc.pid"))};
  for (const pid_t pid : pids) ASSERT_FALSE(gone(pid)) << pid;

  supervisor->send_signal(SIGTERM);
  // Far below either time-out, so the supervisor must cut them short to exit within it.
  auto end = supervisor->finish(30s);
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.exit_status, 0) << end.err;
  for (const pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
}

// As a systemd unit of Type=notify: ready once it listens, stopping at SIGTERM; its actions
// do not get the manager's socket.
TEST_F(ProgramTest, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  // Created before the supervisor, so that the socket exists when READY=1 is sent.
  jorv_testing::NotifyListener manager(dir_.file("notify"));
  auto with_manager = env();
  with_manager.push_back("NOTIFY_SOCKET=" + manager.name());
  Process supervisor(Command{.program = JORV_PROC_DEV_BINARY, .env = with_manager});
  // This replaces the wait for "listening on" of start_supervisor: the message alone says when to
  // go on.
  ASSERT_EQ(manager.receive(), "READY=1") << supervisor.err();

  // Ready means a client is served at once.
  write_script(dir_.file("a.sh"), "echo \"NOTIFY_SOCKET ${NOTIFY_SOCKET-unset}\"; exec sleep 60");
  asio::io_context io;
  // Started without any further wait; if READY=1 came before the socket listened, this connection
  // would fail.
  auto started = asio::co_spawn(io, start_svc(socket_dir() + "/rpc.sock", {{.name = "a", .script = dir_.file("a.sh")}}),
                                asio::use_future);
  io.run();
  ASSERT_EQ(started.get(), "");
  EXPECT_TRUE(log_shows("a", "NOTIFY_SOCKET unset\n"));
  // Starting an action sends the manager nothing more.
  EXPECT_EQ(manager.receive(200ms), std::nullopt);

  supervisor.send_signal(SIGTERM);
  // Received before finish() is called: the manager hears of the stop by itself, not from the
  // exit.
  EXPECT_EQ(manager.receive(), "STOPPING=1");
  const auto end = supervisor.finish(30s);
  EXPECT_EQ(end.exit_status, 0) << end.err;
  EXPECT_EQ(end.err.find("service manager"), std::string::npos) << end.err;
}

// Closing its terminal stops it as SIGTERM does: the actions get their stop signal, what they
// started in other sessions ends too, the socket goes, and it exits 0.
TEST_F(ProgramTest, HangupStopsLikeTerm) {
  auto supervisor = start_supervisor();
  // The trap is set before a.pid is written, so once the pid can be read the handler is in place.
  // The loop sleeps briefly because a shell runs a trap only after its foreground command has
  // ended. setsid -f puts the second process into another session, out of reach of a signal to the
  // action's group.
  write_script(dir_.file("a.sh"), "trap 'echo got TERM; exit 0' TERM; setsid -f sh -c 'echo $$ > " +
                                      dir_.file("gc.pid") + "; exec sleep 60'; echo $$ > " +
                                      dir_.file("a.pid") + "; while :; do sleep 0.05; done");
  asio::io_context io;
  auto started = asio::co_spawn(io, start_svc(socket_dir() + "/rpc.sock", {{.name = "a", .script = dir_.file("a.sh")}}),
                                asio::use_future);
  io.run();
  ASSERT_EQ(started.get(), "");
  const pid_t pids[] = {pid_in(dir_.file("a.pid")), pid_in(dir_.file("gc.pid"))};
  for (const pid_t pid : pids) ASSERT_FALSE(gone(pid)) << pid;

  supervisor->send_signal(SIGHUP);
  auto end = supervisor->finish(30s);
  EXPECT_EQ(end.exit_status, 0) << end.err;
  EXPECT_FALSE(fs::exists(socket_dir() + "/rpc.sock"));
  for (const pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
  // The action saw SIGTERM although the supervisor got SIGHUP, and its last words still reached
  // the log.
  EXPECT_TRUE(log_shows("a", "got TERM\n"));
}

// A supervisor killed with SIGKILL leaves its actions' daemons running; the next one at the
// same socket ends them before it serves, and names each in its log.
// The next one finds them however it names the socket: through a link to its directory too.
TEST_F(ProgramTest, ANewSupervisorEndsWhatAKilledOneLeft) {
  for (const bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "through a link" : "as spelled before");
    ends_what_a_killed_one_left(through_link);
  }
}

void ProgramTest::ends_what_a_killed_one_left(bool through_link) {
  // The second round uses the same directory. Without this, pid_in would return the pid of the
  // first round's daemon, which is dead.
  fs::remove(dir_.file("gc.pid"));
  // Without --no-restore the second supervisor would start "svc" again, and its script would
  // launch another daemon.
  auto first = start_supervisor({"--no-restore"});
  write_script(dir_.file("a.sh"), "setsid -f sh -c 'echo $$ > " + dir_.file("gc.pid") +
                                      "; exec sleep 60'; exec sleep 60");
  asio::io_context io;
  auto started = asio::co_spawn(io, start_svc(socket_dir() + "/rpc.sock", {{.name = "a", .script = dir_.file("a.sh")}}),
                                asio::use_future);
  io.run();
  ASSERT_EQ(started.get(), "");
  const pid_t daemon = pid_in(dir_.file("gc.pid"));
  // SIGKILL cannot be handled, so the first supervisor has no chance to clean up.
  first->send_signal(SIGKILL);
  first->finish();
  // The daemon must have outlived its supervisor, or the check below would prove nothing.
  ASSERT_FALSE(dead(daemon));

  const std::string link = dir_.file("link");
  // Removes the link itself and not the directory it points to; in the first round there is none,
  // which is no error.
  fs::remove(link);
  fs::create_directory_symlink(socket_dir(), link);
  auto second = start_supervisor({"--no-restore", "--socket", (through_link ? link : socket_dir()) + "/rpc.sock"});
  EXPECT_TRUE(eventually([&] { return dead(daemon); }));
  // The process is named "sleep" because exec replaced the shell and kept its pid.
  EXPECT_NE(second->err().find(fmt::format("ending process {} (sleep), left running by an earlier "
                                           "supervisor at this socket", daemon)),
            std::string::npos)
      << second->err();
  second->send_signal(SIGTERM);
  EXPECT_EQ(second->finish(20s).exit_status, 0);
}

// Killed while the service runs, the supervisor leaves its registrations behind: the next one
// at the same socket starts the service again without jorv_biz --start. A service stopped
// stays stopped, and --no-restore starts with nothing.
TEST_F(ProgramTest, ANewSupervisorStartsAgainWhatAKilledOneRan) {
  // The exit status sums up the answer: 0 when the service runs, 3 when it is registered but does
  // not run, 4 when it is unknown.
  const auto status = [&] {
    return run_process({.program = JORV_PROC_DEV_BINARY,
                        .argv = {"jorv_proc_dev", "status", "jorv_biz"},
                        .env = env()});
  };
  // Each poll starts a whole process, so the polls are spaced out.
  const auto pause = [] { std::this_thread::sleep_for(100ms); };
  auto first = start_supervisor();
  auto started = biz("--start");
  ASSERT_EQ(started.exit_status, 0) << started.err;
  const pid_t before = started_pid(started.out);
  // With no orderly end there is no last save: what the next supervisor restores must already be
  // on disk.
  first->send_signal(SIGKILL);
  first->finish();

  auto second = start_supervisor();
  // The old backend has to end, or two would run side by side.
  EXPECT_TRUE(eventually([&] { return dead(before); }));
  EXPECT_TRUE(eventually([&] { return status().exit_status == 0; }, 30s, pause)) << second->err();
  const auto running = status();
  EXPECT_TRUE(running.out.starts_with("jorv_biz: running, 0 restart(s), starting\n"
                                      "  description: Jorv Biz \u2014 business data management backend\n"
                                      "  class: user, status: start\n"
                                      "  jorv_biz: running, pid "))
      << running.out;
  // The comma keeps a pid from matching a longer one that begins with the same digits: "pid 123,"
  // is not found in "pid 1234,".
  EXPECT_EQ(running.out.find(fmt::format("pid {},", before)), std::string::npos) << running.out;
  // The two actions are the backend and the administration program; the one service holds both.
  EXPECT_NE(second->err().find("] [info] restored 2 action(s) and 1 service(s); starting again the "
                               "1 asked to run\n"),
            std::string::npos)
      << second->err();

  // The stop must be saved too: the third supervisor finds the service registered, state
  // "created", but not asked to run.
  ASSERT_EQ(biz("--stop").exit_status, 0);
  second->send_signal(SIGTERM);
  EXPECT_EQ(second->finish(20s).exit_status, 0);
  auto third = start_supervisor();
  const auto stopped = status();
  EXPECT_EQ(stopped.exit_status, 3);
  EXPECT_TRUE(stopped.out.starts_with("jorv_biz: created, 0 restart(s)\n")) << stopped.out;
  third->send_signal(SIGTERM);
  EXPECT_EQ(third->finish(20s).exit_status, 0);

  // --no-restore leaves even the registration out, so the service is unknown (4) and not merely
  // stopped (3).
  auto empty = start_supervisor({"--no-restore"});
  const auto none = status();
  EXPECT_EQ(none.exit_status, 4);
  EXPECT_EQ(none.err, "jorv_proc_dev: unknown service \"jorv_biz\"\n");
  empty->send_signal(SIGTERM);
  EXPECT_EQ(empty->finish(20s).exit_status, 0);
}

// A registrations file it cannot read is kept aside, and its log says so at start.
TEST_F(ProgramTest, ADamagedRegistrationsFileIsKeptAsideAndSaid) {
  const std::string state = socket_dir() + "/state";
  fs::create_directories(state);
  // create_directories leaves the mode to the umask; this sets every level to 0700.
  for (const std::string& dir : {dir_.file("sock"), socket_dir(), state}) {
    fs::permissions(dir, fs::perms::owner_all);
  }
  const std::string file = state + "/registrations.json";
  // Cut off after twelve characters, hence "column 12" in the message expected below.
  std::ofstream(file) << "{\"format\":1,";
  auto supervisor = start_supervisor();
  std::smatch kept;
  // A named copy, since the matches in `kept` point into the string that was searched.
  const std::string err = supervisor->err();
  ASSERT_TRUE(std::regex_search(
      err, kept,
      std::regex("\\] \\[error\\] registrations file [^ ]+ holds no registrations: it is damaged: "
                 "EOF while parsing a value at line 1 column 12; kept aside as ([^ ]+\\.damaged-[0-9TZ]+); "
                 "starting with no registrations\n")))
      << err;
  // The damaged text survives unchanged under the new name, and the old name is free for the next
  // save.
  EXPECT_EQ(read_file(kept[1]), "{\"format\":1,");
  EXPECT_FALSE(fs::exists(file));
  supervisor->send_signal(SIGTERM);
  EXPECT_EQ(supervisor->finish().exit_status, 0);
}

// The second supervisor finds the same socket path through the same environment. It has to name
// the pid of the first and exit with 1, while the first keeps its socket.
TEST_F(ProgramTest, RefusesToRunBesideALiveSupervisor) {
  auto supervisor = start_supervisor();
  const std::string socket = socket_dir() + "/rpc.sock";
  auto second = run_process({.program = JORV_PROC_DEV_BINARY, .env = env()});
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.err, fmt::format("jorv_proc_dev: another supervisor (pid {}) already runs at {} "
                                    "(it holds {}.lock)\n",
                                    supervisor->pid(), socket, socket));
  EXPECT_TRUE(fs::exists(socket));  // the live one is untouched
  supervisor->send_signal(SIGINT);
  EXPECT_EQ(supervisor->finish().exit_status, 0);
}

// Several started at once beside a stale socket: one wins, and the others neither run nor
// remove the winner's socket when they find it.
TEST_F(ProgramTest, OfSupervisorsStartedTogetherOneRuns) {
  const std::string socket = socket_dir() + "/rpc.sock";
  fs::create_directories(socket_dir());
  fs::permissions(dir_.file("sock"), fs::perms::owner_all);
  fs::permissions(socket_dir(), fs::perms::owner_all);
  {
    // Binding creates the socket file, and closing the acceptor does not remove it. What stays is
    // a file with nobody listening, as a killed supervisor would leave it.
    asio::io_context io;
    asio::local::stream_protocol::acceptor stale(io, asio::local::stream_protocol::endpoint(socket));
  }
  ASSERT_TRUE(fs::is_socket(socket));
  std::vector<std::unique_ptr<Process>> all;
  // None is waited for before the next is started, so they race for the socket.
  for (int i = 0; i < 6; ++i) {
    all.push_back(std::make_unique<Process>(Command{.program = JORV_PROC_DEV_BINARY, .env = env()}));
  }
  std::vector<Process*> running;
  // Each must reach one of two outcomes, listening or refused; one that does neither within 10 s
  // fails the test.
  for (auto& p : all) {
    ASSERT_TRUE(p->wait_until([&] {
      return p->err().find("listening on") != std::string::npos ||
             p->err().find("already runs at") != std::string::npos;
    }, 10s)) << p->err();
    if (p->err().find("listening on") != std::string::npos) running.push_back(p.get());
  }
  ASSERT_EQ(running.size(), 1u);
  const pid_t winner = running.front()->pid();
  for (auto& p : all) {
    if (p.get() == running.front()) continue;
    auto end = p->finish();
    EXPECT_EQ(end.exit_status, 1);
    // Each loser names the winner's pid, not that of another loser.
    EXPECT_NE(end.err.find(fmt::format("(pid {}) already runs at", winner)), std::string::npos) << end.err;
  }
  // The winner still answers at its socket.
  asio::io_context io;
  asio::local::stream_protocol::socket probe(io);
  boost::system::error_code ec;
  // The connection shows that the file at this path is still the winner's socket and that no loser
  // removed or replaced it.
  probe.connect(asio::local::stream_protocol::endpoint(socket), ec);
  EXPECT_FALSE(ec) << ec.message();
  running.front()->send_signal(SIGTERM);
  EXPECT_EQ(running.front()->finish().exit_status, 0);
}

// The error a service.status call of "svc" gets, or "answered".
asio::awaitable<std::string> status_error(std::string socket_file) {
  jorv_proc_sdk::SupervisorClient client(std::move(socket_file));
  // Named: GCC 12 frees a braced temporary argument of a coroutine twice.
  jorv_proc_sdk::ServiceNameParams params{.name = "svc"};
  auto r = co_await client.service_status(std::move(params));
  co_return r ? std::string("answered") : r.error().display();
}

// Counts the places where `part` begins. The search goes on one character further, so overlapping
// matches count: "aa" is found twice in "aaa".
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Out of descriptors, it pauses accepting and says so once for the episode, then serves again.
TEST_F(ProgramTest, OutOfDescriptorsItPausesAcceptingAndSaysSoOnce) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs prlimit to lower the limit";
#if defined(__SANITIZE_ADDRESS__)
  // UBSan opens a pipe to check memory before it trusts a vtable; without a descriptor it
  // reports every object it has not seen yet as invalid.
  GTEST_SKIP() << "the sanitizers themselves need descriptors";
#endif
  // prlimit sets both the soft and the hard limit to 24 and then becomes the supervisor by exec,
  // so the pid and the signals below reach the supervisor itself.
  Process supervisor(Command{.program = "/usr/bin/prlimit",
                             .argv = {"prlimit", "--nofile=24:24", JORV_PROC_DEV_BINARY},
                             .env = env()});
  ASSERT_TRUE(supervisor.wait_until(
      [&] { return supervisor.err().find("listening on") != std::string::npos; }, 10s))
      << supervisor.err();
  const std::string socket = socket_dir() + "/rpc.sock";
  const std::string failing = "cannot accept connections: Too many open files; trying again every 100 ms";
  {
    asio::io_context io;
    std::vector<asio::local::stream_protocol::socket> idle;
    idle.reserve(40);
    // Forty connections cannot fit into 24 descriptors. The clients' connects succeed all the
    // same, because the kernel queues a connection until the server accepts it.
    for (int i = 0; i < 40; ++i) {
      idle.emplace_back(io).connect(asio::local::stream_protocol::endpoint(socket));
    }
    ASSERT_TRUE(supervisor.wait_until(
        [&] { return supervisor.err().find(failing) != std::string::npos; }, 10s))
        << supervisor.err();
    // Long enough for several more attempts, each of which fails too.
    supervisor.wait_until([] { return false; }, 500ms);
  }
  // The block has closed the forty sockets, so the supervisor gets its descriptors back as it
  // drops those connections.
  asio::io_context io;
  auto status = asio::co_spawn(io, status_error(socket), asio::use_future);
  io.run();
  // An error from the service lookup is proof enough: the request was accepted, read and answered.
  EXPECT_EQ(status.get(), "RPC error -32000: unknown service \"svc\"");
  ASSERT_TRUE(supervisor.wait_until([&] {
    return supervisor.err().find("accepting connections again, after ") != std::string::npos;
  }, 10s)) << supervisor.err();
  // Counted only after the recovery was reported, so repeated lines from the whole episode would
  // show up here.
  EXPECT_EQ(count_of(supervisor.err(), "cannot accept"), 1u) << supervisor.err();
  EXPECT_EQ(count_of(supervisor.err(), "accepting connections again"), 1u) << supervisor.err();
  supervisor.send_signal(SIGTERM);
  EXPECT_EQ(supervisor.finish().exit_status, 0);
}

// A save that fails does not fail the request: the log says so once, with the reason, and
// once more when saving works again.
TEST_F(ProgramTest, AFailedSaveIsToldOnceAndTheRequestSucceeds) {
  const std::string state = socket_dir() + "/state";
  fs::create_directories(state);
  for (const std::string& dir : {dir_.file("sock"), socket_dir(), state}) {
    fs::permissions(dir, fs::perms::owner_all);
  }
  const std::string temporary = state + "/registrations.json.tmp";
  // A directory at the path of the temporary file makes its removal fail with EISDIR (21), for
  // root too, which a change of permissions would not do.
  fs::create_directory(temporary);
  auto supervisor = start_supervisor();
  auto started = biz("--start");
  ASSERT_EQ(started.exit_status, 0) << started.err;
  const std::string failing = "] [error] cannot save the registrations: cannot remove " + temporary +
                              ": Is a directory (os error 21); they live in memory only until a "
                              "save works again\n";
  ASSERT_TRUE(supervisor->wait_until([&] { return supervisor->err().find(failing) != std::string::npos; }, 10s))
      << supervisor->err();
  // Clears the way; the --stop that follows changes what is registered and so brings the next
  // save.
  fs::remove(temporary);
  ASSERT_EQ(biz("--stop").exit_status, 0);
  const std::string works = "] [info] the registrations are saved in " + state + "/registrations.json again\n";
  EXPECT_TRUE(supervisor->wait_until([&] { return supervisor->err().find(works) != std::string::npos; }, 10s))
      << supervisor->err();
  // Still one after both commands, however many saves failed in between.
  EXPECT_EQ(count_of(supervisor->err(), "cannot save the registrations"), 1u) << supervisor->err();
  supervisor->send_signal(SIGTERM);
  EXPECT_EQ(supervisor->finish(20s).exit_status, 0);
}

// Registers `count` actions named a0, a1, ...; each registration is one line of its log.
asio::awaitable<std::string> register_many(std::string socket_file, int count) {
  jorv_proc_sdk::SupervisorClient client(std::move(socket_file));
  for (int i = 0; i < count; ++i) {
    jorv_proc_sdk::ActionSetParams params{.spec = {.name = fmt::format("a{}", i), .script = "/bin/true"}};
    auto r = co_await client.action_set(std::move(params));
    // Ends at the first failure and returns its text, so an empty result means that all were
    // registered.
    if (!r) co_return r.error().display();
  }
  co_return std::string();
}

// The supervisor's own log keeps to its size and number of files, breaks only between lines, and
// refuses to be written through a link.
TEST_F(ProgramTest, ItsOwnLogRotatesLikeTheActions) {
  const std::string own = dir_.file("own.log");
  // start_supervisor does not fit here: with --log-file the line it waits for goes to the file and
  // not to standard error.
  Process supervisor(Command{.program = JORV_PROC_DEV_BINARY,
                             .argv = {"jorv_proc_dev", "--log-file", own, "--log-max-bytes=1024",
                                      "--log-backups=2"},
                             .env = env()});
  ASSERT_TRUE(supervisor.wait_until(
      [&] { return read_file(own).find("listening on") != std::string::npos; }, 10s))
      << supervisor.err();
  asio::io_context io;
  // One file and two backups hold at most 3 * 1024 = 3072 bytes. A hundred lines pass that once
  // they average 31 bytes, so the oldest text has to be dropped.
  auto registered = asio::co_spawn(io, register_many(socket_dir() + "/rpc.sock", 100), asio::use_future);
  io.run();
  EXPECT_EQ(registered.get(), "");
  supervisor.send_signal(SIGTERM);
  const auto end = supervisor.finish();
  EXPECT_EQ(end.exit_status, 0);
  // Nothing is written twice: with a log file, standard error stays empty.
  EXPECT_EQ(end.err, "");
  for (const std::string& file : {own, own + ".1", own + ".2"}) {
    ASSERT_TRUE(fs::exists(file)) << file;
    // The limit is kept exactly, and the newline at the end shows that no line was split between
    // two files.
    EXPECT_LE(fs::file_size(file), 1024u) << file;
    EXPECT_TRUE(read_file(file).ends_with("\n")) << file;
  }
  EXPECT_FALSE(fs::exists(own + ".3"));
  EXPECT_NE(read_file(own + ".1").find("action a"), std::string::npos);
  // The last line written lies in the current file, not in a backup.
  EXPECT_NE(read_file(own).find("] [info] stopped\n"), std::string::npos);

  // Never through a link.
  fs::remove(own);
  // The link points to a file that does not exist, so following it would create that file; the
  // last check shows that this did not happen.
  fs::create_symlink(dir_.file("elsewhere"), own);
  auto refused = run_process({.program = JORV_PROC_DEV_BINARY,
                              .argv = {"jorv_proc_dev", "--log-file", own},
                              .env = env()});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "jorv_proc_dev: log file " + own + " is a symbolic link; not following it\n");
  EXPECT_FALSE(fs::exists(dir_.file("elsewhere")));
}

// The state directory on a small file system that fills up: told once when the action's
// output starts to be dropped and once when it can be written again. Needs a mount namespace.
TEST_F(ProgramTest, AFullDiskIsToldOncePerEpisode) {
  const std::string disk = dir_.file("disk");
  fs::create_directory(disk);
  // The shell gets the directory as $0 and the program as $1, so neither needs quoting in the
  // script. The mount exists only in the new namespace, and exec after exec keeps the pid, so
  // signals reach the supervisor.
  Process supervisor(Command{
      .program = "/usr/bin/unshare",
      .argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
               "mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$0\" && exec \"$1\" --state-dir \"$0\"",
               disk, JORV_PROC_DEV_BINARY},
      .env = env()});
  // Without the right to make a mount namespace the command ends before it listens; that says
  // nothing about the supervisor, so the test is skipped.
  if (!supervisor.wait_until([&] { return supervisor.err().find("listening on") != std::string::npos; }, 10s)) {
    GTEST_SKIP() << "cannot mount a small file system here: " << supervisor.err();
  }
  // The filler asks for 1,000,000 bytes of a 65,536-byte file system and so fills it. The fifty
  // lines, about half a second of output, then meet a full disk until rm frees the space; "back"
  // is written after that.
  write_script(dir_.file("a.sh"), "head -c 1000000 /dev/zero > " + disk + "/filler 2>/dev/null\n"
               "i=0; while [ $i -lt 50 ]; do echo line $i; i=$((i+1)); sleep 0.01; done\n"
               "rm " + disk + "/filler; echo back; exec sleep 30");
  asio::io_context io;
  auto started = asio::co_spawn(
      io, start_svc(socket_dir() + "/rpc.sock", {{.name = "a", .script = dir_.file("a.sh")}}),
      asio::use_future);
  io.run();
  ASSERT_EQ(started.get(), "");
  // Used here only to match messages: the test itself sees the empty directory under the mount,
  // not this file.
  const std::string log = disk + "/a.log";
  ASSERT_TRUE(supervisor.wait_until(
      [&] { return supervisor.err().find(log + " works again; ") != std::string::npos; }, 20s))
      << supervisor.err();
  // Fifty lines were printed during the episode, but the failure is told once.
  EXPECT_EQ(count_of(supervisor.err(), "[error] action a: cannot write to " + log +
                                           ": No space left on device (os error 28); output is "
                                           "dropped until writing works again\n"),
            1u)
      << supervisor.err();
  EXPECT_EQ(count_of(supervisor.err(), " works again; "), 1u) << supervisor.err();
  // Seen from inside the supervisor's own mount namespace.
  const std::string inside = fmt::format("/proc/{}/root{}", supervisor.pid(), log);
  EXPECT_TRUE(supervisor.wait_until([&] { return read_file(inside).ends_with("back\n"); }, 10s))
      << read_file(inside);
  supervisor.send_signal(SIGTERM);
  EXPECT_EQ(supervisor.finish().exit_status, 0);
}

// Registers the service `name` with one action and restarts it, without waiting.
asio::awaitable<std::string> restart_one(std::string socket_file, std::string name, ActionSpec action) {
  jorv_proc_sdk::SupervisorClient client(std::move(socket_file));
  // Built before `action` is moved into the next request, because it copies the action's name.
  jorv_proc_sdk::ServiceSetParams service{
      .config = {.context_name = "core", .service = {.actions = std::vector{action.name}, .name = name}}};
  jorv_proc_sdk::ActionSetParams set{.spec = std::move(action)};
  jorv_proc_sdk::ServiceNameParams restart{.name = name};
  // The order matters: the action is registered before the service that names it, and the service
  // before its restart. The first error ends the sequence and is returned.
  if (auto r = co_await client.action_set(std::move(set)); !r) co_return r.error().display();
  if (auto r = co_await client.service_set(std::move(service)); !r) co_return r.error().display();
  if (auto r = co_await client.service_restart(std::move(restart)); !r) co_return r.error().display();
  co_return std::string();
}

// Goes through status with nothing registered, one service running, one failed, both, an unknown
// one and no supervisor. It checks text, JSON, colour and the exit status: 0 running, 3 not
// running, 4 unknown, 1 no answer.
TEST_F(ProgramTest, StatusTellsWhatRunsAndWhy) {
  const auto status = [&](std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    args.insert(args.begin(), {"jorv_proc_dev", "status"});
    auto e = env();
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    return run_process({.program = JORV_PROC_DEV_BINARY, .argv = args, .env = e});
  };
  auto supervisor = start_supervisor();
  auto none = status({});
  EXPECT_EQ(none.exit_status, 0);
  EXPECT_EQ(none.out, "no service is registered\n");
  auto none_json = status({"--json"});
  EXPECT_EQ(none_json.exit_status, 0);
  EXPECT_EQ(none_json.out, "{\"services\":[]}\n");

  write_script(dir_.file("a.sh"), "exec sleep 30");
  asio::io_context io;
  auto started = asio::co_spawn(io, start_svc(socket_dir() + "/rpc.sock", {{.name = "a", .script = dir_.file("a.sh")}}),
                                asio::use_future);
  io.run();
  ASSERT_EQ(started.get(), "");
  const std::string state = socket_dir() + "/state";
  auto running = status({"svc"});
  EXPECT_EQ(running.exit_status, 0) << running.err;
  EXPECT_TRUE(std::regex_match(running.out, std::regex("svc: running, 0 restart\\(s\\)\n"
                                                       "  a: running, pid [0-9]+, up [0-9]+s, 0 restart\\(s\\)\n"
                                                       "    log " + state + "/a.log\n")))
      << running.out;
  auto coloured = status({"svc"}, {"CLICOLOR_FORCE=1"});  // NO_COLOR=1 from env() wins
  EXPECT_EQ(coloured.out.find('\x1b'), std::string::npos) << coloured.out;
  // Without NO_COLOR, CLICOLOR_FORCE brings colour even though the output is not a terminal.
  auto forced = run_process({.program = JORV_PROC_DEV_BINARY,
                             .argv = {"jorv_proc_dev", "status", "svc"},
                             .env = {"JORV_SOCKET_DIR=" + dir_.file("sock"), "CLICOLOR_FORCE=1"}});
  EXPECT_TRUE(forced.out.starts_with("svc: \x1b[32mrunning\x1b[0m, 0 restart(s)\n")) << forced.out;

  // A context that has run out of work stays stopped. Without restart() the next run() would
  // return at once and get() would block for good.
  io.restart();
  auto failing = asio::co_spawn(
      io, restart_one(socket_dir() + "/rpc.sock", "broken", {.name = "b", .script = dir_.file("missing")}),
      asio::use_future);
  io.run();
  ASSERT_EQ(failing.get(), "");
  auto broken = status({"broken"});
  // The request to restart was accepted, yet the service could not start: that shows in the status
  // and not as an error of the call.
  EXPECT_EQ(broken.exit_status, 3);
  EXPECT_EQ(broken.out, "broken: failed, 0 restart(s)\n"
                        "  b: failed, 0 restart(s), cannot run " + dir_.file("missing") +
                        ": No such file or directory (os error 2)\n"
                        "    log " + state + "/b.log\n");
  auto broken_json = status({"--json", "broken"});
  EXPECT_EQ(broken_json.exit_status, 3);
  EXPECT_EQ(broken_json.out, "{\"services\":[{\"name\":\"broken\",\"context\":\"core\",\"state\":\"failed\",\"restarts\":0,"
                             "\"actions\":[{\"name\":\"b\",\"state\":\"failed\",\"restarts\":0,"
                             "\"reason\":\"cannot run " + dir_.file("missing") +
                             ": No such file or directory (os error 2)\",\"log\":\"" + state + "/b.log\"}]}]}\n");
  auto both = status({"svc", "broken"});
  // One service that does not run is enough for 3, though the other one does.
  EXPECT_EQ(both.exit_status, 3);
  // The uptime may have moved on between two calls, so ", up 12s," is reduced to "," before the
  // texts are compared.
  const auto without_uptime = [](const std::string& out) {
    return std::regex_replace(out, std::regex(", up [0-9a-z ]+,"), ",");
  };
  EXPECT_EQ(without_uptime(both.out), without_uptime(running.out + broken.out));  // in the order asked
  auto one_unknown = status({"svc", "nope"});
  // One unknown name fails the whole call: nothing is printed, not even for "svc", which exists.
  EXPECT_EQ(one_unknown.exit_status, 4);
  EXPECT_EQ(one_unknown.out, "");
  auto all = status({});
  EXPECT_EQ(all.exit_status, 3);
  EXPECT_EQ(all.out.substr(0, broken.out.size()), broken.out);  // services in name order

  auto unknown = status({"nope"});
  EXPECT_EQ(unknown.exit_status, 4);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "jorv_proc_dev: unknown service \"nope\"\n");
  auto unknown_json = status({"nope", "--json"});
  EXPECT_EQ(unknown_json.exit_status, 4);
  EXPECT_EQ(unknown_json.out, "");

  supervisor->send_signal(SIGTERM);
  EXPECT_EQ(supervisor->finish(20s).exit_status, 0);
  auto unreachable = status({});
  EXPECT_EQ(unreachable.exit_status, 1);
  EXPECT_EQ(unreachable.err, "jorv_proc_dev: cannot get the status from " + socket_dir() +
                                 "/rpc.sock: Connection error: Failed to connect to " + socket_dir() +
                                 "/rpc.sock: No such file or directory (os error 2)\n");
}

// start, stop, restart: each waits until the service has settled and says how it ended.
TEST_F(ProgramTest, StartStopAndRestartWaitAndTellTheOutcome) {
  auto supervisor = start_supervisor();
  ASSERT_EQ(start_a("exec sleep 30"), "");
  // The commands wait for the service to settle, hence the longer limit than for a plain status.
  const auto command = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "jorv_proc_dev");
    return run_process({.program = JORV_PROC_DEV_BINARY, .argv = args, .env = env()}, 40s);
  };
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // The steps depend on each other, as each begins in the state the previous one left: after the
  // restart the service runs, so "start" has nothing to do, and only the first of the two stops
  // finds something to stop.
  const Step steps[] = {
      {{"restart", "svc"}, 0, "svc restarted\n"},
      {{"start", "svc"}, 0, "svc is already running\n"},
      {{"stop", "svc"}, 0, "svc stopped\n"},
      {{"stop", "svc"}, 0, "svc is already stopped\n"},
      {{"start", "svc"}, 0, "svc started\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args.front());
    const auto r = command(step.args);
    EXPECT_EQ(r.exit_status, step.status) << r.err;
    EXPECT_EQ(r.out, step.out);
    EXPECT_EQ(r.err, "");
    // Looked at between two steps, while the service is stopped. The comparison picks the real
    // stop and not the "already stopped" that follows it.
    if (step.out == "svc stopped\n") {
      EXPECT_NE(command({"status", "svc"}).out.find(", last exit: stopped (SIGTERM, its stop signal)\n"),
                std::string::npos);
    }
  }
  const auto unknown = command({"restart", "nope"});
  EXPECT_EQ(unknown.exit_status, 4);
  EXPECT_EQ(unknown.err, "jorv_proc_dev: unknown service \"nope\"\n");

  asio::io_context io;
  // This call returns before the outcome is known; the command below waits for it and turns the
  // failure into exit status 1 with the reason and the log's path.
  auto failing = asio::co_spawn(
      io, restart_one(socket_dir() + "/rpc.sock", "broken", {.name = "b", .script = dir_.file("missing")}),
      asio::use_future);
  io.run();
  ASSERT_EQ(failing.get(), "");
  const auto broken = command({"restart", "broken"});
  EXPECT_EQ(broken.exit_status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err, "jorv_proc_dev: broken failed: action b: cannot run " + dir_.file("missing") +
                            ": No such file or directory (os error 2); see its log " + socket_dir() +
                            "/state/b.log\n");
  supervisor->send_signal(SIGTERM);
  EXPECT_EQ(supervisor->finish(20s).exit_status, 0);
}

// logs: the ends of the actions' logs, found through the supervisor's status, and what is
// added to one across a rotation; the logs themselves stay as they are.
TEST_F(ProgramTest, LogsShowsAndFollowsTheActionsLogs) {
  Process supervisor(Command{.program = JORV_PROC_DEV_BINARY,
                             .argv = {"jorv_proc_dev", "--log-max-bytes", "1024"},
                             .env = env()});
  ASSERT_TRUE(supervisor.wait_until([&] { return supervisor.err().find("listening on") != std::string::npos; }, 10s))
      << supervisor.err();
  const std::string go = dir_.file("go");
  // The script holds after "a3" until the file `go` exists, so that the follower is attached
  // before anything more is written. The thirty filler lines of around 40 bytes then pass the
  // limit of 1024 and force a rotation.
  write_script(dir_.file("a.sh"), "echo a1; echo a2; echo a3\n"
                                  "while [ ! -e " + go + " ]; do sleep 0.05; done\n"
                                  "i=0; while [ $i -lt 30 ]; do echo \"filler $i ..............................\"; i=$((i+1)); done\n"
                                  "echo after; exec sleep 30");
  // A colour code, which may be shown, and a clear-screen code, which must not reach the reader's
  // terminal.
  write_script(dir_.file("bb.sh"), "printf '\\033[31mred\\033[0m \\033[2J\\n'; exec sleep 30");
  asio::io_context io;
  auto started = asio::co_spawn(io, start_svc(socket_dir() + "/rpc.sock", {{.name = "a", .script = dir_.file("a.sh")},
                                                                         {.name = "bb", .script = dir_.file("bb.sh")}}),
                                asio::use_future);
  io.run();
  ASSERT_EQ(started.get(), "");
  const std::string state = socket_dir() + "/state";
  ASSERT_TRUE(log_shows("a", "a3\n") && log_shows("bb", "red"));
  // Kept to show at the end that reading the log did not change it.
  const std::string bb_log = read_file(state + "/bb.log");
  const auto logs = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"jorv_proc_dev", "logs"});
    return run_process({.program = JORV_PROC_DEV_BINARY, .argv = args, .env = env()});
  };
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"-n", "2", "a"}, "a | a2\na | a3\n"},
      {{"a", "bb", "-n", "1"}, "a  | a3\nbb | red \\u{1b}[2J\n"},
      {{"bb", "-n", "1", "--color=always"}, "bb | \x1b[31mred\x1b[0m \\u{1b}[2J\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto r = logs(c.args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  const auto unknown = logs({"a", "nope"});
  EXPECT_EQ(unknown.exit_status, 4);
  EXPECT_EQ(unknown.err, "jorv_proc_dev: unknown action \"nope\"\n");

  Process follower(Command{.program = JORV_PROC_DEV_BINARY,
                           .argv = {"jorv_proc_dev", "logs", "a", "-n", "1", "-f"},
                           .env = env()});
  // With -n 1 the follower first prints the last line already there, which proves that it is
  // attached before the script may go on.
  ASSERT_TRUE(follower.wait_for_out("a | a3\n")) << follower.out() << follower.err();
  // Creates the empty file that the script waits for; the temporary closes it at once.
  std::ofstream{go};
  ASSERT_TRUE(follower.wait_for_out("a | after\n")) << follower.out();
  EXPECT_TRUE(fs::exists(state + "/a.log.1"));  // it did rotate on the way
  follower.send_signal(SIGINT);
  const auto followed = follower.finish();
  EXPECT_EQ(followed.exit_status, 0);
  // The whole output is compared, so a line lost or shown twice at the rotation would be noticed.
  std::string want = "a | a3\n";
  for (int i = 0; i < 30; ++i) want += fmt::format("a | filler {} ..............................\n", i);
  EXPECT_EQ(followed.out, want + "a | after\n");
  EXPECT_EQ(read_file(state + "/bb.log"), bb_log);
  supervisor.send_signal(SIGTERM);
  EXPECT_EQ(supervisor.finish(20s).exit_status, 0);
}

// The output shown after the command `command` in each sample of `document` (README.md or a
// man page's source), in order; samples that show no output are left out. A sample is the
// lines after the command at its indentation, up to a blank line, a roff request or the next
// command; roff's "\-" is a minus and "\(em" an em dash.
std::vector<std::string> samples_of(const std::string& document, const std::string& command) {
  std::vector<std::string> found;
  std::istringstream in(read_file(std::string(JORV_SOURCE_DIR) + "/" + document));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Undoes the roff escapes line by line, so samples from a man page and from README.md compare
    // alike.
    lines.push_back(std::regex_replace(std::regex_replace(line, std::regex(R"(\\-)"), "-"),
                                       std::regex(R"(\\\(em)"), "\u2014"));
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto at = lines[i].find("$ " + command);
    // The command must fill the line with nothing but spaces before it. A longer command that
    // merely begins the same is no match: "$ jorv_biz --start" is not a sample of "jorv_biz --st".
    if (at == std::string::npos || lines[i].substr(at) != "$ " + command ||
        lines[i].find_first_not_of(' ') != at) {
      continue;
    }
    const std::string indent(at, ' ');
    std::string output;
    // A command at the left margin has an empty indent, which every line starts with; the checks
    // inside then end the sample.
    for (size_t j = i + 1; j < lines.size() && lines[j].starts_with(indent); ++j) {
      const std::string rest = lines[j].substr(at);
      if (rest.empty() || rest.starts_with("$ ") || rest.starts_with(".")) break;
      output += rest + "\n";
    }
    if (!output.empty()) found.push_back(output);
  }
  return found;
}

// What the documents show for the output: the user ann's home for the test's directory,
// pids 4242, 4243, … in order of appearance, and every time up 3m 05s.
std::string as_documented(std::string out, const std::string& home) {
  // Ends because the replacement does not contain the test's directory. It runs first, so the
  // matching below sees the final paths.
  for (size_t at; (at = out.find(home)) != std::string::npos;) out.replace(at, home.size(), "/home/ann");
  std::string shown;
  int next_pid = 4242;
  const std::regex varying(R"(pid [0-9]+|Some\([0-9]+\)|up [0-9a-z ]+,)");
  auto from = out.cbegin();
  // Copies the text between matches as it is and replaces the matches: "pid 991, up 12s," becomes
  // "pid 4242, up 3m 05s,", and a later "Some(7)" becomes "Some(4243)". `from` marks where the
  // text not yet copied begins.
  for (std::sregex_iterator m(out.cbegin(), out.cend(), varying), end; m != end; ++m) {
    shown.append(from, (*m)[0].first);
    const std::string what = m->str();
    if (what.starts_with("pid ")) shown += fmt::format("pid {}", next_pid++);
    else if (what.starts_with("Some(")) shown += fmt::format("Some({})", next_pid++);
    else shown += "up 3m 05s,";
    from = (*m)[0].second;
  }
  // What follows the last match, or the whole text when there was none.
  shown.append(from, out.cend());
  return shown;
}

// The samples of output in README.md and the man pages are what the programs print: a start,
// the status of what runs, a stop, the status after a start that failed, a stop without a
// supervisor. Slow: the failing start waits through jorv_biz's retry delays.
TEST_F(ProgramTest, SlowTheDocumentedSamplesAreItsOutput) {
  // The user's home, where both programs look by default, as the documents assume.
  const std::string home = dir_.file("ann");
  fs::create_directory(home);
  // Hides the fixture's env() on purpose of the defaults: JORV_SOCKET_DIR is not set, so HOME
  // alone decides where the programs meet.
  const std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "NO_COLOR=1"};
  const auto run = [&](const std::string& program, const std::string& argument) {
    return run_process({.program = program, .argv = {program, argument}, .env = env}, 40s);
  };
  const std::string biz = bin_ + "/jorv_biz";
  auto supervisor = std::make_unique<Process>(Command{.program = JORV_PROC_DEV_BINARY, .env = env});
  ASSERT_TRUE(supervisor->wait_until([&] { return supervisor->err().find("listening on") != std::string::npos; }, 10s))
      << supervisor->err();

  const auto start = run(biz, "--start");
  ASSERT_EQ(start.exit_status, 0) << start.err;
  const auto running = run(JORV_PROC_DEV_BINARY, "status");
  EXPECT_EQ(running.exit_status, 0);
  const auto stop = run(biz, "--stop");
  EXPECT_EQ(stop.exit_status, 0);
  // Comparing with a vector of one element also demands that the document shows this sample
  // exactly once.
  for (const char* document : {"README.md", "man/jorv_biz.h2m"}) {
    SCOPED_TRACE(document);
    EXPECT_EQ(samples_of(document, "jorv_biz --start"), std::vector{as_documented(start.out, home)});
  }
  EXPECT_EQ(samples_of("man/jorv_biz.h2m", "jorv_biz --stop"), std::vector{stop.out});
  EXPECT_EQ(samples_of("man/jorv_proc_dev.h2m", "jorv_proc_dev status"),
            std::vector{as_documented(running.out, home)});

  // An administration component that exits at once: the service fails.
  fs::remove(bin_ + "/jorv_biz_admin");
  // Replaces the program for the same supervisor, which still has the service registered from the
  // start above.
  write_script(bin_ + "/jorv_biz_admin", "exit 1");
  const auto failed_start = run(biz, "--start");
  EXPECT_EQ(failed_start.exit_status, 1);
  const auto failed = run(JORV_PROC_DEV_BINARY, "status");
  EXPECT_EQ(failed.exit_status, 3);
  EXPECT_EQ(samples_of("README.md", "jorv_proc_dev status"), std::vector{as_documented(failed.out, home)});

  supervisor->send_signal(SIGTERM);
  EXPECT_EQ(supervisor->finish(20s).exit_status, 0);
  const auto unreachable = run(biz, "--stop");
  EXPECT_EQ(unreachable.exit_status, 1);
  // README.md shows this command twice, in this order: the stop that worked, from standard output,
  // and the one without a supervisor, from standard error.
  EXPECT_EQ(samples_of("README.md", "jorv_biz --stop"),
            (std::vector{stop.out, as_documented(unreachable.err, home)}));
}

// A health check through the binary: status shows the health and why, the log its change
// once, and the check without a target as not carried out; the action still counts as running.
TEST_F(ProgramTest, StatusShowsHealthAndWhy) {
  auto supervisor = start_supervisor();
  write_script(dir_.file("a.sh"), "exec sleep 30");
  const std::string absent = dir_.file("absent.sock");
  // The first check aims at a socket that does not exist and fails at every try, 100 ms apart; the
  // second names an action but no target, so there is nothing to check.
  ActionSpec action{.health_checks = std::vector<jorv_proc_sdk::HealthCheck>{
                        {.health_check_policy = jorv_proc_sdk::HealthCheckPolicy{
                             .interval_ms = 100, .retries = 2, .timeout_ms = 5000},
                         .openrpc_socket = absent},
                        {.action = "a"}},
                    .name = "a",
                    .script = dir_.file("a.sh")};
  asio::io_context io;
  auto started = asio::co_spawn(io, start_svc(socket_dir() + "/rpc.sock", {action}), asio::use_future);
  io.run();
  ASSERT_EQ(started.get(), "");
  const auto status = [&] {
    return run_process({.program = JORV_PROC_DEV_BINARY,
                        .argv = {"jorv_proc_dev", "status", "svc"},
                        .env = env()});
  };
  ASSERT_TRUE(eventually([&] { return status().out.find("health: unhealthy") != std::string::npos; }, 10s));
  const auto shown = status();
  // Being unhealthy does not change the exit status: the service runs, so it is 0.
  EXPECT_EQ(shown.exit_status, 0) << shown.err;
  EXPECT_TRUE(std::regex_match(
      shown.out, std::regex("svc: running, 0 restart\\(s\\), unhealthy\n"
                            "  a: running, pid [0-9]+, up [0-9]+s, 0 restart\\(s\\)\n"
                            "    log " + socket_dir() + "/state/a.log\n"
                            "    health: unhealthy: no such file " + absent +
                            ", [0-9]+ failures since [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\n"
                            "    not carried out: health check 2: no target\n")))
      << shown.out;
  supervisor->send_signal(SIGTERM);
  const auto end = supervisor->finish(20s);
  EXPECT_EQ(end.exit_status, 0);
  EXPECT_NE(end.err.find("[warning] action a: not carried out: health check 2: no target\n"),
            std::string::npos) << end.err;
  // The "(pid " tells the line about the change of health from "action a: not carried out", which
  // has a colon there. Failures go on every 100 ms, but the change is logged once.
  const std::string change = "[warning] action a (pid ";
  std::size_t changes = 0;
  for (auto at = end.err.find(change); at != std::string::npos; at = end.err.find(change, at + 1)) {
    ++changes;
  }
  EXPECT_EQ(changes, 1u) << end.err;
}

// A path with a colour code in it, from the environment: the log lines and the error name it
// with the code escaped.

// A path with a colour code in it, from the environment: the log lines and the error name it
// with the code escaped.
TEST_F(ProgramTest, EscapesControlCharactersInItsOutput) {
  const std::vector<std::string> env = {"JORV_SOCKET_DIR=" + dir_.file("s\x1b[31m"),
                                        "PATH=/usr/bin:/bin"};
  // The same path as the programs must print it, with the escape byte spelled out as six visible
  // characters.
  const std::string shown = dir_.file("s\\u{1b}[31m") + "/jorv_proc/rpc.sock";
  Process supervisor(Command{.program = JORV_PROC_DEV_BINARY, .env = env});
  ASSERT_TRUE(supervisor.wait_until(
      [&] { return supervisor.err().find("listening on") != std::string::npos; }, 10s))
      << supervisor.err();
  auto second = run_process({.program = JORV_PROC_DEV_BINARY, .env = env});
  EXPECT_EQ(second.err, fmt::format("jorv_proc_dev: another supervisor (pid {}) already runs at {} "
                                    "(it holds {}.lock)\n",
                                    supervisor.pid(), shown, shown));
  supervisor.send_signal(SIGINT);
  const auto end = supervisor.finish();
  EXPECT_EQ(end.exit_status, 0);
  EXPECT_NE(end.err.find("] [info] listening on " + shown + ";"), std::string::npos) << end.err;
  // No raw escape byte anywhere in the log, not only in the line checked above.
  EXPECT_EQ(end.err.find('\x1b'), std::string::npos) << end.err;
}

// The first user to run it owns the shared place; the next one learns who and what to do.
TEST_F(ProgramTest, NamesTheUserHoldingTheSharedPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as two other uids";
  // A stand-in for /tmp, where the first user's supervisor made its private directory.
  const std::string shared = dir_.file("tmp");
  // Lets the other uid pass through the test's directory; otherwise it could fail there and never
  // reach the place in question.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  fs::create_directory(shared);
  // Mode 01777 is that of /tmp: anyone may create entries, but only an owner may remove them.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_directory(shared + "/jorv");
  ASSERT_EQ(::chown((shared + "/jorv").c_str(), 4001, 4001), 0);
  ASSERT_EQ(::chmod((shared + "/jorv").c_str(), 0700), 0);

  const std::string socket = shared + "/jorv/var/sockets/jorv_proc/rpc.sock";
  // setpriv changes the uid and the gid, drops root's supplementary groups so that they grant no
  // access, and then runs the supervisor.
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
  // The state directory lies elsewhere, so the working directory alone can be the cause of the
  // refusal.
  auto r = run_process({.program = JORV_PROC_DEV_BINARY,
                        .argv = {"jorv_proc_dev", "--socket", "rpc.sock", "--state-dir", dir_.file("state")},
                        .env = env(),
                        .cwd = theirs});
  EXPECT_EQ(r.exit_status, 1);
  // Here the uids have names, and the message gives both name and number.
  EXPECT_EQ(r.err, "jorv_proc_dev: " + theirs + " belongs to user nobody (uid 65534), not to user root (uid 0): "
                   "choose another place with --socket and --state-dir\n");
  EXPECT_FALSE(fs::exists(theirs + "/rpc.sock"));
}

// Neither version nor help needs a supervisor, and both exit with 0; an unknown option exits with
// 2, apart from the 1 of a failure while running.
TEST_F(ProgramTest, VersionAndUsage) {
  auto version = run_process({.program = JORV_PROC_DEV_BINARY, .argv = {"jorv_proc_dev", "-V"}, .env = env()});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "jorv_proc_dev 0.5.0\n");
  auto bad = run_process({.program = JORV_PROC_DEV_BINARY, .argv = {"jorv_proc_dev", "--nope"}, .env = env()});
  EXPECT_EQ(bad.exit_status, 2);
  // Only the first line is compared; more text may follow it.
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "error: unexpected argument '--nope' found");
  auto help = run_process({.program = JORV_PROC_DEV_BINARY, .argv = {"jorv_proc_dev", "status", "--help"}, .env = env()});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(help.out.starts_with("jorv_proc_dev status — ")) << help.out;
}

// The socket may be named before the command as after it.
TEST_F(ProgramTest, OptionsBeforeTheCommand) {
  auto supervisor = start_supervisor();
  const std::string socket = socket_dir() + "/rpc.sock";
  // The environment holds no JORV_SOCKET_DIR, so the command can reach this supervisor only if
  // --socket was understood, in either place and either spelling.
  for (const auto& argv : {std::vector<std::string>{"jorv_proc_dev", "--socket", socket, "status"},
                           std::vector<std::string>{"jorv_proc_dev", "status", "--socket=" + socket}}) {
    auto r = run_process({.program = JORV_PROC_DEV_BINARY, .argv = argv, .env = {"PATH=/usr/bin:/bin"}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
  }
  auto unknown = run_process({.program = JORV_PROC_DEV_BINARY,
                              .argv = {"jorv_proc_dev", "--socket", socket, "status", "nope"},
                              .env = {"PATH=/usr/bin:/bin"}});
  EXPECT_EQ(unknown.exit_status, 4);
  EXPECT_EQ(unknown.err, "jorv_proc_dev: unknown service \"nope\"\n");
}

// A stray started by hand at the backend's socket is ended before jorv_biz --start starts
// the backend; a process of the same name that holds no socket runs on.
TEST_F(ProgramTest, AStrayAtTheBackendsSocketIsEndedBeforeTheStart) {
  ::mkdir(dir_.file("sock").c_str(), 0700);
  ::mkdir(dir_.file("sock/jorv_biz").c_str(), 0700);
  const std::string rpc = dir_.file("sock/jorv_biz/rpc.sock");
  std::unique_ptr<Process> stray;
  {
    // The stray inherits the listening descriptor when it is started, and the end of the block
    // closes ours. From then on the sleep is the one process that holds the socket.
    const posix::Fd held = listen_at(rpc);
    stray = std::make_unique<Process>(Command{.program = "/bin/sleep", .argv = {"sleep", "600"}});
  }
  // Started after the block, so it does not inherit the socket; the same holds for the supervisor.
  Process bystander({.program = "/bin/sleep", .argv = {"sleep", "600"}});
  auto supervisor = start_supervisor();

  auto started = biz("--start");
  ASSERT_EQ(started.exit_status, 0) << started.err;
  // Checked without polling: by the time the start succeeds the stray must already have ended.
  EXPECT_TRUE(dead(stray->pid()));
  EXPECT_FALSE(dead(bystander.pid()));
  // The action's log must name the stray, the socket, the signal sent and the time it took to end.
  const std::regex ended(fmt::format(
      "jorv_proc_dev: action jorv_biz: kill_other: pid {} \\(sleep, [^)]+\\), up [0-9]+s\\) "
      "listens at {}; SIGTERM; ended after [0-9.]+ s\n",
      stray->pid(), rpc));
  const std::string log = socket_dir() + "/state/jorv_biz.log";
  EXPECT_TRUE(eventually([&] { return std::regex_search(read_file(log), ended); }, 5s)) << read_file(log);
  EXPECT_EQ(read_file(log).find("still"), std::string::npos) << read_file(log);

  supervisor->send_signal(SIGTERM);
  auto end = supervisor->finish(20s);
  EXPECT_EQ(end.exit_status, 0);
  EXPECT_NE(end.err.find(fmt::format("[info] action jorv_biz: kill_other: pid {} (sleep, ", stray->pid())),
            std::string::npos)
      << end.err;
}

// A socket that the supervisor and the process that started it hold: neither is chosen.
TEST_F(ProgramTest, KillOtherNeverEndsTheSupervisorOrItsAncestors) {
  const std::string shared = dir_.file("shared.sock");
  std::unique_ptr<Process> supervisor;
  // Held open for the whole test. The test process started the supervisor, so it is the ancestor
  // that must be spared.
  const posix::Fd held = listen_at(shared);
  supervisor = start_supervisor();  // inherits the socket

  write_script(dir_.file("a.sh"), "echo up; exec sleep 30");
  asio::io_context io;
  auto started = asio::co_spawn(
      io,
      start_svc(socket_dir() + "/rpc.sock",
                {{.kill_other = jorv_proc_sdk::KillOther{.socket = std::vector<std::string>{shared}},
                  .name = "a",
                  .script = dir_.file("a.sh")}}),
      asio::use_future);
  io.run();
  ASSERT_EQ(started.get(), "");
  const std::string comm = posix::read_comm(::getpid()).value_or("");
  // One line for each process spared, each with its own reason: ending the first would take the
  // test down, ending the second the supervisor itself.
  EXPECT_TRUE(log_shows("a", fmt::format("jorv_proc_dev: action a: kill_other: pid {} ({}) listens at "
                                         "{}: it is an ancestor of the supervisor; not ending it\n",
                                         ::getpid(), comm, shared)));
  EXPECT_TRUE(log_shows("a", fmt::format("jorv_proc_dev: action a: kill_other: pid {} (jorv_proc_dev) "
                                         "listens at {}: it is the supervisor; not ending it\n",
                                         supervisor->pid(), shared)));
  // The action starts although the socket is still held by both.
  EXPECT_TRUE(log_shows("a", "up\n"));

  supervisor->send_signal(SIGTERM);
  EXPECT_EQ(supervisor->finish(20s).exit_status, 0);
}

}  // namespace
}  // namespace jorv_proc_dev
