// The built program as users meet it: argv and environment in, output and status out.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "jorv_testing/process.hpp"
#include "jorv_testing/scripted_peer.hpp"
#include "posix/fd.hpp"

namespace jorv_biz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jorv_testing::Command;
using jorv_testing::Process;
using jorv_testing::ProcessResult;
using jorv_testing::TempDir;

const std::string binary = JORV_BIZ_BINARY;

// The name is a parameter because the usage line follows argv[0], while the title line stays the
// same for every name.
const std::string help_screen_for(const std::string& name) {
  return "Jorv Biz \xE2\x80\x94 business data management backend\n"
         "\n"
         "Usage: " + name + " [OPTIONS]\n"
         "\n"
         "Options:\n"
         "      --start    Register all components with jorv_proc and start them (idempotent)\n"
         "      --stop     Stop all components via jorv_proc\n"
         "  -h, --help     Print help\n"
         "  -V, --version  Print version\n";
}

// Puts the binary's path in front as argv[0], so callers list just the real arguments. The child
// sees the variables in env and not the test's own HOME, which StopsFatallyWithoutHome relies on.
Command command(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), binary);
  return Command{binary, std::move(args), std::move(env), ""};
}

// lstat looks at the path itself, so a dangling symbolic link counts as existing; fs::exists would
// follow the link and report false.
bool exists_no_follow(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(Program, PrintsHelpAndVersion) {
  const auto help = jorv_testing::run_process(command({"--help"}));
  EXPECT_EQ(help.out, help_screen_for("jorv_biz"));
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.exit_status, 0);

  const auto version = jorv_testing::run_process(command({"-V"}));
  EXPECT_EQ(version.out, "jorv_biz 0.5.0\n");
  EXPECT_EQ(version.exit_status, 0);
}

// The help screen takes its name from the last component of argv[0], here biz2, but the version
// line keeps jorv_biz whatever the file is called.
TEST(Program, NamesTheCopyItRunsAs) {
  TempDir tmp;
  const fs::path copy = fs::path(tmp.path()) / "biz2";
  fs::copy_file(binary, copy);
  const auto help = jorv_testing::run_process(Command{copy, {copy, "--help"}, {}, ""});
  EXPECT_EQ(help.out, help_screen_for("biz2"));
  EXPECT_EQ(help.exit_status, 0);
  const auto version = jorv_testing::run_process(Command{copy, {copy, "--version"}, {}, ""});
  EXPECT_EQ(version.out, "jorv_biz 0.5.0\n");
  EXPECT_EQ(version.exit_status, 0);
  // The last component of this argv[0] is the single byte FF, which is not UTF-8, so the usage
  // line falls back to jorv_biz. The file executed is still the copy.
  const auto invalid = jorv_testing::run_process(Command{copy, {"/opt/\xFF", "--help"}, {}, ""});
  EXPECT_EQ(invalid.out, help_screen_for("jorv_biz"));
}

TEST(Program, RejectsUsage) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"start twice", {"--start", "--start"},
       "error: the argument '--start' cannot be used multiple times\n\n"
       "Usage: jorv_biz [OPTIONS]\n\nFor more information, try '--help'.\n"},
      {"near match", {"--stp"},
       "error: unexpected argument '--stp' found\n\n"
       "  tip: a similar argument exists: '--stop'\n\n"
       "Usage: jorv_biz [OPTIONS]\n\nFor more information, try '--help'.\n"},
      {"invalid UTF-8", {"\xC3"},
       "error: invalid UTF-8 was detected in one or more arguments\n\n"
       "Usage: jorv_biz [OPTIONS]\n\nFor more information, try '--help'.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = jorv_testing::run_process(command(c.args));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // Status 2 marks a usage error and sets it apart from status 1, which a mode that fails
    // returns.
    EXPECT_EQ(r.exit_status, 2);
  }
}

TEST(Program, StylesScreensOnRequest) {
  const auto forced = jorv_testing::run_process(command({"-x"}, {"CLICOLOR_FORCE=1"}));
  // rfind with position 0 can match only at the start, so this checks a prefix: the styled error
  // line must come first, and the text after it is left open. The force variable brings styling
  // although the output is captured.
  EXPECT_EQ(forced.err.rfind("\x1b[1;31merror:\x1b[0m unexpected argument '-x' found\n", 0), 0u)
      << forced.err;
  // With both variables set NO_COLOR wins: the screen must equal the plain one byte for byte.
  const auto vetoed = jorv_testing::run_process(command({"-h"}, {"CLICOLOR_FORCE=1", "NO_COLOR=1"}));
  EXPECT_EQ(vetoed.out, help_screen_for("jorv_biz"));
}

// The backend mode in a fresh socket directory, stopped with SIGINT once it waits.
class Backend : public ::testing::Test {
 protected:
  // These paths repeat by hand what the program derives from JORV_SOCKET_DIR: the base directory,
  // then jorv_biz, then rpc.sock. A change of layout in the program must be made here too.
  fs::path root() const { return tmp_.path(); }
  fs::path service_dir() const { return root() / "sockets" / "jorv_biz"; }
  fs::path socket() const { return service_dir() / "rpc.sock"; }

  // Adds the socket directory to the caller's variables, so that the backend works below the
  // test's temporary directory and needs no HOME.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    extra.push_back("JORV_SOCKET_DIR=" + (root() / "sockets").string());
    return extra;
  }

  // Waits until the process handles SIGINT: its socket path is prepared, and an interrupt
  // from now on stops it in order. (Its ready lines may still be on their way.)
  static void await_waiting(Process& p) {
    // Asks for the process's signal state rather than its output, so it also works when the log
    // filter hides every event.
    ASSERT_TRUE(p.wait_until([&] { return jorv_testing::catches_signal(p.pid(), SIGINT); }, 10s))
        << "stdout: " << p.out() << "\nstderr: " << p.err();
  }

  // Cuts the output into lines, strips time stamp, level and target from each, and compares the
  // remaining messages with the first `count` of the expected three. A full run gives 3, a run
  // killed while waiting 2, and a filter that hides info 0. A count above 3 would read past the
  // list.
  static void expect_events(const std::string& out, std::size_t count) {
    const std::vector<std::string> messages = {
        "jorv_biz v0.5.0", "jorv_biz backend \xE2\x80\x94 placeholder (not yet implemented)",
        "jorv_biz stopped"};
    // The pattern has to match the whole line, with six digits of fraction and two spaces before
    // INFO. Colour codes would break the match, so callers set NO_COLOR.
    const std::regex line("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  INFO "
                          "jorv_biz: (.*)");
    std::vector<std::string> got;
    std::size_t start = 0;
    while (start < out.size()) {
      const auto nl = out.find('\n', start);
      // The last line must end in a newline as well, so output cut off in the middle of an event
      // fails here. ASSERT macros return from the function, which is why this helper returns void.
      ASSERT_NE(nl, std::string::npos) << "unterminated line in: " << out;
      const std::string text = out.substr(start, nl - start);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(text, m, line)) << text;
      got.push_back(m[1]);
      start = nl + 1;
    }
    EXPECT_EQ(got, std::vector<std::string>(messages.begin(), messages.begin() + count));
  }

  // The test framework builds a new fixture for each test, so every test starts with an empty
  // directory of its own.
  TempDir tmp_;
};

// An orderly stop removes whatever is at the socket path but keeps the service directory, which
// the next start can use again.
TEST_F(Backend, RunsUntilInterrupted) {
  Process p(command({}, env({"NO_COLOR=1"})));
  // The placeholder line is the second of the three events, so once it appears the version line is
  // out as well.
  ASSERT_TRUE(p.wait_for_out("placeholder")) << p.err();
  EXPECT_TRUE(fs::is_directory(service_dir()));
  await_waiting(p);
  p.send_signal(SIGINT);
  const auto r = p.finish();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  expect_events(r.out, 3);
  EXPECT_FALSE(exists_no_follow(socket()));
  EXPECT_TRUE(fs::is_directory(service_dir()));
}

// An interrupt sent the moment the ready lines appear, as a supervisor or a user may send it,
// stops the backend in order. Repeated: the gap it would fall into is short.
TEST_F(Backend, AnInterruptAsSoonAsItIsReadyStopsItInOrder) {
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    Process p(command({}, env({"NO_COLOR=1"})));
    ASSERT_TRUE(p.wait_for_out("placeholder")) << p.err();
    p.send_signal(SIGINT);
    const auto r = p.finish();
    // No signal means that the process exited by itself. Had SIGINT met its default action, the
    // signal would be set here and the stopped event would be missing.
    ASSERT_EQ(r.signal, std::nullopt);
    ASSERT_EQ(r.exit_status, 0);
    expect_events(r.out, 3);
  }
}

// A second interrupt close behind the first, while the backend stops or as it exits, must
// not end it by the default action.
TEST_F(Backend, ASecondInterruptDoesNotKillIt) {
  // Gaps from 0 to 2000 microseconds in steps of 50 make 41 values, and three runs of each give
  // 123 processes. The sweep moves the second interrupt across the whole shutdown, as no single
  // delay would hit each stage of it.
  for (auto gap = 0us; gap <= 2000us; gap += 50us) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(testing::Message() << "gap " << gap.count() << " us, run " << run);
      Process p(command({}, env({"NO_COLOR=1"})));
      // The first interrupt must find the handler in place; otherwise the test would measure
      // startup and not the second interrupt.
      await_waiting(p);
      p.send_signal(SIGINT);
      std::this_thread::sleep_for(gap);
      p.send_signal(SIGINT);
      const auto r = p.finish();
      ASSERT_EQ(r.signal, std::nullopt);
      ASSERT_EQ(r.exit_status, 0);
      expect_events(r.out, 3);
    }
  }
}

TEST_F(Backend, CreatesDirectoriesUnderTheUmask) {
  // A child inherits the umask when it is created, so the mask is set just before the process
  // starts and put back right after, to keep it from later files of the test. Directories asked
  // for with 0777 then get 0777 & ~027 = 0750.
  const mode_t old = ::umask(027);
  Process p(command({}, env({"LOG_FILTER=off"})));
  ::umask(old);
  // With the log off there is no ready line to wait for, so the signal handler is the sign that
  // the directories exist.
  await_waiting(p);
  EXPECT_EQ(fs::status(root() / "sockets").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(service_dir()).permissions(), fs::perms(0750));
  p.send_signal(SIGINT);
  EXPECT_EQ(p.finish().exit_status, 0);
}

TEST_F(Backend, RemovesStaleSocketBeforeFirstEvent) {
  fs::create_directories(service_dir());
  struct Stale {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Stale> stale = {
      {"regular file", [&] { std::ofstream(socket()) << "old"; }},
      {"socket file",
       [&] {
         // bind creates the file, and closing the descriptor at the end of the lambda does not
         // unlink it. What remains is a socket file that nobody listens on, as a killed server
         // leaves it.
         const posix::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket().c_str());
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       }},
  };
  // The cases share one path and run in order: bind fails on a path that exists, so the second
  // case depends on the first run having removed its file.
  for (const auto& s : stale) {
    SCOPED_TRACE(s.name);
    s.make();
    ASSERT_TRUE(exists_no_follow(socket()));
    Process p(command({}, env({"NO_COLOR=1"})));
    // The version line is the first event. Once it is visible the old file must already be gone,
    // which fixes the order of removal and logging.
    ASSERT_TRUE(p.wait_for_out("jorv_biz v0.5.0")) << p.err();
    EXPECT_FALSE(exists_no_follow(socket()));
    await_waiting(p);
    p.send_signal(SIGINT);
    EXPECT_EQ(p.finish().exit_status, 0);
  }
}

// A dangling link passes the check at startup and stays in place while the backend runs, yet the
// cleanup at the end removes the link itself. Both checks look at the link without following it.
TEST_F(Backend, KeepsDanglingLinkUntilTheEnd) {
  fs::create_directories(service_dir());
  fs::create_symlink(root() / "nowhere", socket());
  Process p(command({}, env()));
  await_waiting(p);
  EXPECT_TRUE(fs::is_symlink(socket()));
  p.send_signal(SIGINT);
  EXPECT_EQ(p.finish().exit_status, 0);
  EXPECT_FALSE(exists_no_follow(socket()));
}

TEST_F(Backend, FailsWithSystemErrors) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string err;
  };
  // Each case blocks a different step of the preparation, and the expected text carries the
  // system's own error number: 21 for a directory where the socket belongs, 20 for a file used as
  // a parent directory, 17 when the name is already taken, 40 for a link loop.
  const std::vector<Case> cases = {
      {"directory at the socket path", [&] { fs::create_directories(socket()); },
       "Error: Is a directory (os error 21)\n"},
      {"file in place of the base directory",
       [&] { std::ofstream(root() / "sockets") << "not a directory"; },
       "Error: Not a directory (os error 20)\n"},
      {"file in place of the service directory",
       [&] {
         fs::create_directories(root() / "sockets");
         std::ofstream(service_dir()) << "not a directory";
       },
       "Error: File exists (os error 17)\n"},
      {"dangling link in place of the service directory",
       [&] {
         fs::create_directories(root() / "sockets");
         // The link's target does not exist, but the name of the link does, so creating the
         // directory reports that the file exists.
         fs::create_symlink(root() / "nowhere", service_dir());
       },
       "Error: File exists (os error 17)\n"},
      {"link loop in place of the service directory",
       [&] {
         fs::create_directories(root() / "sockets");
         // The target is the relative name jorv_biz, which resolves to the link itself and so can
         // never be followed to an end.
         fs::create_symlink(service_dir().filename(), service_dir());
       },
       "Error: Too many levels of symbolic links (os error 40)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, since the cases put different kinds of file at the same
    // paths.
    fs::remove_all(root() / "sockets");
    c.prepare();
    const auto r = jorv_testing::run_process(command({}, env()));
    EXPECT_EQ(r.exit_status, 1);
    // Empty output shows that the failure comes before the first event, so a backend that cannot
    // prepare its socket path does not announce itself.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// JORV_SOCKET_DIR names a shared directory where another user linked jorv_biz to the
// victim's supervisor directory: the backend refuses the link and leaves the socket there
// alone. The same link of the user's own is followed, as before.
TEST_F(Backend, FollowsOnlyTrustedLinksToItsDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another uid";
  const fs::path shared = root() / "sockets";
  const fs::path victim = root() / "victim";
  fs::create_directories(shared);
  // World-writable with the sticky bit, the usual mode of a shared temporary directory, where any
  // user may create a link.
  fs::permissions(shared, fs::perms(01777));
  fs::create_directories(victim);
  std::ofstream(victim / "rpc.sock") << "the victim's socket";
  fs::create_symlink(victim, service_dir());
  // lchown changes the owner of the link and not of the directory it points to; the owner of the
  // link is what the program judges.
  ASSERT_EQ(::lchown(service_dir().c_str(), 65534, 65534), 0);

  const auto r = jorv_testing::run_process(command({}, env({"NO_COLOR=1"})));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: symbolic link " + service_dir().string() +
                       " is owned by uid 65534, neither root nor this user: "
                       "Permission denied (os error 13)\n");
  EXPECT_TRUE(fs::exists(victim / "rpc.sock"));

  // Only the owner changes between the two runs, so the different outcome must come from it. The
  // second run follows the link and removes the old rpc.sock in the target directory.
  ASSERT_EQ(::lchown(service_dir().c_str(), 0, 0), 0);
  Process p(command({}, env({"NO_COLOR=1"})));
  await_waiting(p);
  EXPECT_FALSE(fs::exists(victim / "rpc.sock"));
  p.send_signal(SIGINT);
  EXPECT_EQ(p.finish().exit_status, 0);
}

// Directories at the socket path are refused and kept, full or empty. The second half matters
// because an empty directory could be removed by a plain rmdir, which a full one resists.
TEST_F(Backend, LeavesDirectoryAtSocketPath) {
  fs::create_directories(socket() / "inner");
  const auto r = jorv_testing::run_process(command({}, env()));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(fs::is_directory(socket() / "inner"));
  fs::remove(socket() / "inner");
  const auto empty = jorv_testing::run_process(command({}, env()));
  EXPECT_EQ(empty.err, "Error: Is a directory (os error 21)\n");
  EXPECT_TRUE(fs::is_directory(socket()));
}

// SIGTERM keeps its default action, unlike SIGINT: the process dies by the signal, so the stopped
// event is missing and two events remain.
TEST_F(Backend, DiesBySigterm) {
  Process p(command({}, env({"NO_COLOR=1"})));
  ASSERT_TRUE(p.wait_for_out("placeholder")) << p.err();
  p.send_signal(SIGTERM);
  const auto r = p.finish();
  EXPECT_EQ(r.signal, SIGTERM);
  expect_events(r.out, 2);
}

TEST_F(Backend, StopsFatallyWithoutHome) {
  // Bypasses env(), so neither JORV_SOCKET_DIR nor HOME is set and no directory can be derived.
  // The stop is an abort and not a returned error, hence a signal instead of status 1.
  const auto r = jorv_testing::run_process(command({}, {}));
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("thread 'main' panicked at src/jorv_biz/jorv_biz/socket_paths\\.cpp:[0-9]+:[0-9]+:\n"
                        "HOME must be set: NotPresent\n")))
      << r.err;
}

TEST_F(Backend, FollowsLogFilterAndNoColor) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::size_t events;
    bool colour;
  };
  // A bad piece discards the whole filter: were just jorv_biz=loud dropped, warn would remain and
  // hide all three events. In the target case jorv_biz=info overrides the general error level. An
  // empty NO_COLOR counts as unset.
  const std::vector<Case> cases = {
      {"warn hides info", {"LOG_FILTER=warn", "NO_COLOR=1"}, 0, false},
      {"empty filter hides all", {"LOG_FILTER=", "NO_COLOR=1"}, 0, false},
      {"bad piece falls back to info", {"LOG_FILTER=warn,jorv_biz=loud", "NO_COLOR=1"}, 3, false},
      {"target directive", {"LOG_FILTER=error,jorv_biz=info", "NO_COLOR=1"}, 3, false},
      {"colour into a pipe by default", {}, 3, true},
      {"empty NO_COLOR keeps colour", {"NO_COLOR="}, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(command({}, env(c.env)));
    // Cases with no events print nothing, so the wait cannot depend on output.
    await_waiting(p);
    p.send_signal(SIGINT);
    const auto r = p.finish();
    EXPECT_EQ(r.exit_status, 0);
    if (c.colour) {
      // Coloured lines do not fit the pattern in expect_events, so these cases look for the dim
      // code and for one complete styled event.
      EXPECT_NE(r.out.find("\x1b[2m"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\x1b[32m INFO\x1b[0m \x1b[2mjorv_biz:\x1b[0m jorv_biz stopped\n"),
                std::string::npos)
          << r.out;
    } else {
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
      expect_events(r.out, c.events);
    }
  }
}

}  // namespace
}  // namespace jorv_biz
