// `jorv_proc_dev restart SERVICE/ACTION` and the progress line of the control commands, through
// the built binary on a real socket; and the texts they are made of.
#include "jorv_proc_dev/control_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "jorv_proc_dev/completion_names.hpp"
#include "jorv_proc_dev/progress_line.hpp"
#include "jorv_proc_dev/rpc.hpp"
#include "jorv_proc_sdk/client.hpp"
#include "jorv_proc_sdk/lifecycle.hpp"
#include "jorv_testing/files.hpp"
#include "jorv_testing/process.hpp"
#include "posix/fd.hpp"

namespace jorv_proc_dev {
namespace {

using namespace std::chrono_literals;
using jorv_proc_sdk::ActionDetail;
using jorv_proc_sdk::ActionSpec;
using jorv_proc_sdk::ServiceDetail;
using jorv_testing::Command;
using jorv_testing::Process;
using jorv_testing::run_process;
namespace asio = boost::asio;

TEST(ControlCommand, DescribesWhatItWaitsFor) {
  // The second name holds an escape byte, so the same record also checks that names are escaped.
  const ServiceDetail svc{.name = "svc",
                          .state = "starting",
                          .actions = {ActionDetail{.name = "a", .state = "starting"},
                                      ActionDetail{.name = "b\x1b", .state = "running"}}};
  EXPECT_EQ(describe_progress(ControlVerb::restart, svc, "", 2400ms),
            "restarting svc: a starting, b\\u{1b} running (2.4 s)");
  // Naming an action leaves the others out, and 1260 ms shows that the time is rounded to one
  // decimal: 1.3, not 1.2.
  EXPECT_EQ(describe_progress(ControlVerb::restart, svc, "a", 1260ms), "restarting svc/a: a starting (1.3 s)");
  EXPECT_EQ(describe_progress(ControlVerb::stop, svc, "", 0ms), "stopping svc: a starting, b\\u{1b} running (0.0 s)");
  // Without actions the service's own state fills the line.
  EXPECT_EQ(describe_progress(ControlVerb::start, ServiceDetail{.name = "e", .state = "created"}, "", 1s),
            "starting e: created (1.0 s)");
}

TEST(ProgressLine, FitsTheTerminalWithoutSplittingACharacter) {
  struct Case {
    std::string_view text;
    std::size_t columns;
    std::string_view want;
  };
  // One column stays free, so 5 columns show 4 characters; text that fills the last column can
  // make a terminal wrap, and a carriage return would then no longer reach the start of the line.
  // Widths count characters and not bytes: the three-byte dash in 2 columns is kept whole, once.
  // Widths 1 and 0 give an empty line instead of wrapping below zero.
  constexpr Case cases[] = {
      {"restarting svc", 80, "\rrestarting svc\x1b[K"},
      {"abcdef", 5, "\rabcd\x1b[K"},
      {"h\xc3\xa9llo", 4, "\rh\xc3\xa9l\x1b[K"},
      {"\xe2\x80\x94\xe2\x80\x94", 2, "\r\xe2\x80\x94\x1b[K"},
      {"abc", 1, "\r\x1b[K"},
      {"abc", 0, "\r\x1b[K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(progress_frame(c.text, c.columns), c.want);
  }
}

TEST(CompletionNames, ServicesThenTheirActionsAsAShellTakesThem) {
  // Names are separated by newlines and tabs, so those with a space or a control character are
  // left out. A service left out takes its actions with it: "x" does not appear, though its own
  // name is plain.
  const jorv_proc_sdk::DevStatusOutput status{
      .services = {ServiceDetail{.name = "jorv_biz",
                                 .actions = {ActionDetail{.name = "jorv_biz"},
                                             ActionDetail{.name = "jorv_biz_admin"},
                                             ActionDetail{.name = "two words"}}},
                   ServiceDetail{.name = "new\nline", .actions = {ActionDetail{.name = "x"}}},
                   ServiceDetail{.name = "web"}}};
  // A service has a line of its own, then one line per action with the service name before the
  // tab. An action may bear its service's name and is still listed.
  EXPECT_EQ(completion_names(status), "jorv_biz\njorv_biz\tjorv_biz\njorv_biz\tjorv_biz_admin\nweb\n");
}

// What a run on a terminal shows: standard output through a pipe, standard error on a
// pseudo-terminal.
struct TerminalRun {
  std::string out;
  std::string terminal;
  // Stays -1 when the process did not exit by itself, for instance when it was killed at the
  // deadline.
  int exit_status = -1;
};

// Forks by hand because standard error must be a terminal while standard output is not. Both
// arguments are taken by value, since execve wants writable character pointers into them.
TerminalRun run_with_terminal(std::vector<std::string> argv, std::vector<std::string> env) {
  int master = -1, slave = -1;
  // Wide enough that the progress lines of these tests are not cut, as their patterns expect the
  // whole text.
  winsize size{.ws_row = 24, .ws_col = 200};
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
  // Owned from here on, so that a throw further down closes both ends.
  posix::Fd terminal(master), child_side(slave);
  int pipe_ends[2];
  // Close-on-exec drops the pipe's original descriptors in the new program. The copies made by
  // dup2 do not inherit the flag, so standard output stays open there.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix::Fd out(pipe_ends[0]), out_child(pipe_ends[1]);
  std::vector<char*> args, envp;
  // The pointer arrays are built before the fork, so the child has no memory to allocate between
  // fork and exec.
  for (auto& a : argv) args.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  // execve finds the end of each array by its null entry.
  args.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  // The child moves to a session of its own, puts the pipe and the terminal in place and becomes
  // the program. If that fails, _exit leaves without running the test program's exit handlers a
  // second time.
  if (pid == 0) {
    ::setsid();
    ::dup2(out_child.get(), STDOUT_FILENO);
    ::dup2(child_side.get(), STDERR_FILENO);
    ::close(STDIN_FILENO);
    ::execve(JORV_PROC_DEV_BINARY, args.data(), envp.data());
    ::_exit(127);
  }
  // The parent's copies of the child's ends must go, or the reads below would not see the end of
  // the output after the child exits.
  child_side.close();
  out_child.close();
  TerminalRun run;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  bool out_open = true, terminal_open = true;
  while ((out_open || terminal_open) && std::chrono::steady_clock::now() < deadline) {
    // poll ignores a negative descriptor, so a stream that has ended drops out while its index
    // keeps its meaning.
    pollfd fds[] = {{.fd = out_open ? out.get() : -1, .events = POLLIN},
                    {.fd = terminal_open ? terminal.get() : -1, .events = POLLIN}};
    // The short timeout brings the loop back to its deadline even when the child prints nothing.
    if (::poll(fds, 2, 100) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just readable data: a hang-up is told by the read's result.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // The pseudo-terminal reads EIO once the child's side is closed.
      if (n <= 0) (i == 0 ? out_open : terminal_open) = false;
      else (i == 0 ? run.out : run.terminal).append(buf, static_cast<std::size_t>(n));
    }
  }
  // Killed before the wait, which would otherwise block on a child that is still running.
  if (out_open || terminal_open) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

// Each test gets a supervisor process of its own, with its socket in a temporary directory.
// Commands run as separate processes against that socket, while set-up and inspection go through
// the client library.
class RestartActionTest : public ::testing::Test {
 protected:
  // TERM has to stay last: the terminal test replaces the last entry to try a dumb terminal.
  std::vector<std::string> env() const { return {"PATH=/usr/bin:/bin", "NO_COLOR=1", "TERM=xterm"}; }

  void SetUp() override {
    supervisor_ = std::make_unique<Process>(Command{
        .program = JORV_PROC_DEV_BINARY, .argv = {"jorv_proc_dev", "--socket", socket_}, .env = env()});
    // The socket can be used once the log says so; a command run earlier might find nobody there.
    ASSERT_TRUE(supervisor_->wait_until(
        [&] { return supervisor_->err().find("listening on") != std::string::npos; }, 30s))
        << supervisor_->err();
  }

  // Every test therefore also requires that the supervisor ends with status 0 on SIGTERM, whatever
  // state its services were left in.
  void TearDown() override {
    supervisor_->send_signal(SIGTERM);
    EXPECT_EQ(supervisor_->finish(20s).exit_status, 0);
  }

  jorv_testing::ProcessResult command(std::vector<std::string> args) {
    args.insert(args.begin(), "jorv_proc_dev");
    // The socket goes after the arguments of the test, so each command reaches this fixture's
    // supervisor.
    args.insert(args.end(), {"--socket", socket_});
    return run_process({.program = JORV_PROC_DEV_BINARY, .argv = args, .env = env()}, 40s);
  }

  // An action running `body` as a shell script.
  ActionSpec action(const std::string& name, const std::string& body) {
    return {.name = name, .script = jorv_testing::write_script(dir_.file(name + ".sh"), body)};
  }

  // Registers `actions` as the service `name` and starts it; the error, empty once it runs.
  std::string start(const std::string& name, std::vector<ActionSpec> actions) {
    // A fresh io_context for each call: run() returns once the coroutine has ended, and get() then
    // has its result without blocking.
    asio::io_context io;
    auto started = asio::co_spawn(io, start_in(socket_, name, std::move(actions)), asio::use_future);
    io.run();
    return started.get();
  }

  // Static and with parameters by value, so the coroutine's frame holds all that it uses and does
  // not depend on the fixture or on the caller's strings.
  static asio::awaitable<std::string> start_in(std::string socket, std::string name,
                                               std::vector<ActionSpec> actions) {
    jorv_proc_sdk::SupervisorClient client(std::move(socket));
    std::vector<std::string> names;
    // The names are copied out before the actions are moved into the call below.
    for (const auto& a : actions) names.push_back(a.name);
    jorv_proc_sdk::ServiceConfig config{.context_name = "core",
                                        .service = {.actions = std::move(names), .name = name}};
    auto started = co_await jorv_proc_sdk::start_service(client, std::move(config), std::move(actions),
                                                         name, std::chrono::seconds(20), 50ms);
    co_return started ? std::string() : started.error().message;
  }

  // The action's detail as status has it now.
  ActionDetail detail(const std::string& service, const std::string& action_name) {
    asio::io_context io;
    auto fetched = asio::co_spawn(io, fetch_status(socket_, service, 10s, openrpc::PeerCheck::none),
                                  asio::use_future);
    io.run();
    // Kept in a named variable because the loop runs over a reference into it. If the fetch
    // failed, std::get throws and the test fails there.
    auto answer = fetched.get();
    for (const auto& a : std::get<jorv_proc_sdk::DevStatusOutput>(answer).services.at(0).actions) {
      if (a.name == action_name) return a;
    }
    // Marks the test as failed without ending it, so an empty detail is still returned to the
    // caller.
    ADD_FAILURE() << "no action " << action_name;
    return {};
  }

  jorv_testing::TempDir dir_;
  // Initialised from dir_, which therefore has to be declared before it.
  std::string socket_ = dir_.file("rpc.sock");
  std::unique_ptr<Process> supervisor_;
};

// One action restarts alone, by its stop signal or SIGKILL after its stop time; what depends
// on it runs on with the same process.
TEST_F(RestartActionTest, RestartsOneActionAloneAndLeavesTheOthers) {
  // An ignored signal stays ignored across exec, so sleep disregards SIGTERM as the shell did.
  // Only SIGKILL ends it, after the 300 ms set below.
  ActionSpec stubborn = action("a", "trap '' TERM\nexec sleep 60");
  stubborn.stop_timeout_ms = 300;
  ActionSpec dependent = action("b", "exec sleep 60");
  dependent.depends_on = {{.action = "a"}};
  ASSERT_EQ(start("svc", {stubborn, dependent}), "");
  // Process ids are what shows a restart: the restarted action must get another one and its
  // neighbour must keep its own.
  const auto a_before = detail("svc", "a").pid, b_before = detail("svc", "b").pid;

  const auto a = command({"restart", "svc/a"});
  EXPECT_EQ(a.exit_status, 0) << a.err;
  EXPECT_EQ(a.out, "svc/a restarted\n");
  EXPECT_EQ(a.err, "");
  const auto a_after = detail("svc", "a");
  EXPECT_NE(a_after.pid, a_before);
  // Proves that the stop timeout ran out; the plain sleep of "b" further down ends on SIGTERM
  // instead.
  EXPECT_EQ(a_after.last_exit, "stopped (SIGKILL after its stop timeout)");
  // "b" depends on "a" and still keeps its process while "a" is replaced.
  EXPECT_EQ(detail("svc", "b").pid, b_before);

  const auto b = command({"restart", "svc/b"});
  EXPECT_EQ(b.exit_status, 0) << b.err;
  EXPECT_EQ(b.out, "svc/b restarted\n");
  EXPECT_EQ(b.err, "");
  EXPECT_NE(detail("svc", "b").pid, b_before);
  EXPECT_EQ(detail("svc", "b").last_exit, "stopped (SIGTERM, its stop signal)");
  EXPECT_EQ(detail("svc", "a").pid, a_after.pid);
  const auto status = command({"status", "svc"});
  EXPECT_EQ(status.exit_status, 0);
  // Restarting single actions does not add to the service's own restart count.
  EXPECT_TRUE(status.out.starts_with("svc: running, 0 restart(s)\n")) << status.out;
}

// A task, restarted, counts as done once it has run again and ended.
TEST_F(RestartActionTest, ATaskIsRestartedOnceItRanAgain) {
  // Ends before it counts as up (stability_period_ms 500), without a retry policy: done.
  ASSERT_EQ(start("svc", {action("a", "exec sleep 60"), action("t", "sleep 0.3")}), "");
  // The judge accepts "exited" only after it has seen the new process. The 0.3 s run is longer
  // than the 200 ms between two looks, which gives a look the time to catch it.
  const auto r = command({"restart", "svc/t"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "svc/t restarted\n");
  EXPECT_EQ(detail("svc", "t").state, "exited");
}

// Restarted alone, an action still waits for what it depends on.
TEST_F(RestartActionTest, ARestartedActionWaitsForWhatItDependsOn) {
  ActionSpec first = action("a", "exec sleep 60");
  // "a" counts as up only after 3 s, which opens a window in which "b" can be seen waiting.
  first.retry_policy = jorv_proc_sdk::RetryPolicy{.stability_period_ms = 3000};
  ActionSpec second = action("b", "exec sleep 60");
  second.depends_on = {{.action = "a"}};
  ASSERT_EQ(start("svc", {first, second}), "");
  asio::io_context io;
  // Both restarts go through the client, one right after the other. The command would wait for "a"
  // to settle first, and the window would be gone. The lambda captures nothing and takes the
  // socket as a parameter, because captures would die with the temporary lambda while the
  // coroutine still runs.
  auto both = asio::co_spawn(
      io,
      [](std::string socket) -> asio::awaitable<std::string> {
        jorv_proc_sdk::SupervisorClient client(std::move(socket));
        for (const char* name : {"a", "b"}) {
          jorv_proc_sdk::DevRestartActionParams params{.service = "svc", .action = name};
          if (auto r = co_await client.dev_restart_action(std::move(params)); !r) co_return r.error().display();
        }
        co_return std::string();
      }(socket_),
      asio::use_future);
  io.run();
  ASSERT_EQ(both.get(), "");
  // Polled, since the call returns before "b" has reached its waiting state.
  EXPECT_TRUE(jorv_testing::eventually([&] { return detail("svc", "b").reason == "waits for a running"; }, 5s));
  EXPECT_EQ(detail("svc", "b").state, "waiting");
  // The wait must also end: the log shows that "b" was started because "a" came up, and not merely
  // left waiting.
  EXPECT_TRUE(supervisor_->wait_until(
      [&] { return supervisor_->err().find("action b: what it depends on is up; starting it") != std::string::npos; },
      20s))
      << supervisor_->err();
}

// What is refused, in the supervisor's words, with the exit status of the other commands.
TEST_F(RestartActionTest, RefusesWhatCannotRestartAlone) {
  ASSERT_EQ(start("svc", {action("a", "exec sleep 60")}), "");
  // The script does not exist, so this service is registered but failed, the state that the last
  // row of the table needs.
  ASSERT_EQ(start("broken", {{.name = "b", .script = dir_.file("missing")}}),
            "broken: startup failed \u2014 state 'failed'");
  // A stopped service is still known, which tells "not asked to run" apart from "unknown".
  ASSERT_EQ(command({"stop", "svc"}).exit_status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Exit status 4 is for a name that does not exist, 1 for one that exists but cannot restart
  // alone in its present state.
  const Case cases[] = {
      {{"restart", "nope/a"}, 4, "jorv_proc_dev: unknown service \"nope\"\n"},
      {{"restart", "svc/x"}, 4, "jorv_proc_dev: service \"svc\" has no action \"x\"\n"},
      {{"restart", "svc/a"}, 1,
       "jorv_proc_dev: cannot restart action \"a\" alone: service \"svc\" is not asked to run (start it)\n"},
      {{"restart", "broken/b"}, 1,
       "jorv_proc_dev: cannot restart action \"b\" alone: service \"broken\" failed (restart the service)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto r = command(c.args);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // An empty action is refused as a usage error, with status 2 instead of the 4 of an unknown
  // name.
  const auto usage = command({"restart", "svc/"});
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_TRUE(usage.err.starts_with("error: 'svc/' names no service or no action: SERVICE/ACTION is expected\n"))
      << usage.err;

  // The codes of the method itself.
  asio::io_context io;
  auto codes = asio::co_spawn(
      io,
      [](std::string socket) -> asio::awaitable<std::vector<std::int64_t>> {
        jorv_proc_sdk::SupervisorClient client(std::move(socket));
        std::vector<std::int64_t> out;
        for (const auto& [service, name] : {std::pair{"nope", "a"}, {"svc", "x"}, {"svc", "a"}}) {
          jorv_proc_sdk::DevRestartActionParams params{.service = service, .action = name};
          auto r = co_await client.dev_restart_action(std::move(params));
          // 0 stands for a call that went through, so an unexpected success shows up in the
          // comparison instead of being skipped.
          out.push_back(r ? 0 : r.error().code());
        }
        co_return out;
      }(socket_),
      asio::use_future);
  io.run();
  // "svc" is still stopped from above, so its existing action gives not_running as the third code.
  EXPECT_EQ(codes.get(), (std::vector<std::int64_t>{error_code(RefusalKind::unknown_service),
                                                     error_code(RefusalKind::unknown_action),
                                                     error_code(RefusalKind::not_running)}));
}

// A restart with the registration of now: one that cannot start fails its service, and the
// command tells why and where to read.
TEST_F(RestartActionTest, AnActionThatCannotStartAgainFailsTheService) {
  ASSERT_EQ(start("svc", {action("a", "exec sleep 60"), action("b", "exec sleep 60")}), "");
  asio::io_context io;
  // Replaces the registration of "a" while its old process runs on; the missing script comes into
  // play at the next start of the action.
  auto replaced = asio::co_spawn(
      io,
      [](std::string socket, std::string missing) -> asio::awaitable<bool> {
        jorv_proc_sdk::SupervisorClient client(std::move(socket));
        jorv_proc_sdk::ActionSetParams params{.spec = {.name = "a", .script = std::move(missing)}};
        co_return (co_await client.action_set(std::move(params))).has_value();
      }(socket_, dir_.file("missing")),
      asio::use_future);
  io.run();
  ASSERT_TRUE(replaced.get());
  const auto r = command({"restart", "svc/a"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  // The line joins the failed action, its reason with the system's error text, and the path of its
  // log, which lies in the state directory next to the socket.
  EXPECT_EQ(r.err, "jorv_proc_dev: svc failed: action a: cannot run " + dir_.file("missing") +
                       ": No such file or directory (os error 2); see its log " + dir_.file("state/a.log") +
                       "\n");
  // One action that cannot start takes the whole service down, although "b" was running well.
  EXPECT_EQ(command({"status", "svc"}).exit_status, 3);
}

// On a terminal a line tells how the wait stands, rewritten in place and cleared before the
// outcome; standard output holds the outcome alone, as it does without a terminal.
TEST_F(RestartActionTest, AProgressLineOnATerminalOnly) {
  ASSERT_EQ(start("svc", {action("a", "exec sleep 60"), action("b", "exec sleep 60")}), "");
  const std::string socket = socket_;
  const auto on_terminal = [&](const std::string& what) {
    return run_with_terminal({"jorv_proc_dev", "restart", what, "--socket", socket}, env());
  };
  const auto one = on_terminal("svc/a");
  EXPECT_EQ(one.exit_status, 0);
  EXPECT_EQ(one.out, "svc/a restarted\n");
  // The whole of the terminal output must match: one or more frames, each beginning with a
  // carriage return and ending with the erase sequence, then an empty frame that clears the line.
  // States and times vary from run to run, so they are matched by shape.
  EXPECT_TRUE(std::regex_match(
      one.terminal, std::regex("(\rrestarting svc/a: a [a-z]+ \\([0-9]+\\.[0-9] s\\)\x1b\\[K)+\r\x1b\\[K")))
      << one.terminal;
  // Restarting the whole service lists both actions in the line; the outcome on standard output
  // names the service alone.
  const auto all = on_terminal("svc");
  EXPECT_EQ(all.exit_status, 0);
  EXPECT_EQ(all.out, "svc restarted\n");
  EXPECT_TRUE(std::regex_match(
      all.terminal,
      std::regex("(\rrestarting svc: a [a-z]+, b [a-z]+ \\([0-9]+\\.[0-9] s\\)\x1b\\[K)+\r\x1b\\[K")))
      << all.terminal;
  // TERM=dumb cannot erase a line: nothing.
  auto dumb_env = env();
  // Relies on TERM being the last entry of env().
  dumb_env.back() = "TERM=dumb";
  const auto dumb = run_with_terminal({"jorv_proc_dev", "restart", "svc/a", "--socket", socket}, dumb_env);
  EXPECT_EQ(dumb.exit_status, 0);
  EXPECT_EQ(dumb.out, "svc/a restarted\n");
  // Standard error is still a terminal here, so it is the TERM value that silences the line, while
  // the outcome above is unchanged.
  EXPECT_EQ(dumb.terminal, "");
}

}  // namespace
}  // namespace jorv_proc_dev
