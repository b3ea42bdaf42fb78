// `jorv_biz --start` as users run it, against a scripted supervisor on a real socket.
#include "jorv_biz/start_mode.hpp"

#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jorv_testing/process.hpp"
#include "jorv_testing/scripted_peer.hpp"

namespace jorv_biz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jorv_testing::Reply;
using jorv_testing::ScriptedPeer;
using jorv_testing::TempDir;

// The path of the program under test, fixed at compile time by the build's macro.
const std::string binary = JORV_BIZ_BINARY;

// Builds the exact text of one JSON-RPC call. `params` is inserted as it stands, so it must
// already be JSON; doubled braces are fmt's escape for a single one.
std::string request(std::string_view method, std::string_view params, int id) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":{}}})", method, params,
                     id);
}

// The "action.set" params of one component, as the supervisor must receive them.
std::string component_action(const std::string& dir, std::string_view name,
                             const std::string& socket, std::string_view retry_policy,
                             int stop_timeout_ms) {
  // The result is compared as text, so key order and spacing matter, and unset optional fields
  // must not appear at all. Numbered arguments let the name and socket be used several times: dir
  // "/d" and name "x" give the script "/d/x".
  return fmt::format(
      R"({{"spec":{{"env":{{"LOG_FILTER":"info"}},"health_checks":[{{"action":"{1}",)"
      R"("health_check_policy":{{"interval_ms":2000,"retries":3,"start_period_ms":5000,)"
      R"("timeout_ms":5000}},"openrpc_socket":"{2}"}}],"interpreter":"exec","is_process":true,)"
      R"("kill_other":{{"socket":["{2}"]}},"name":"{1}","retry_policy":{3},"script":"{0}/{1}",)"
      R"("stop_signal":"SIGTERM","stop_timeout_ms":{4}}}}})",
      dir, name, socket, retry_policy, stop_timeout_ms);
}

// The backend's own values: five attempts, delays capped at 60000 ms and 10000 ms to stop.
std::string backend_action(const std::string& dir, const std::string& rpc_socket) {
  return component_action(dir, "jorv_biz", rpc_socket,
                          R"({"backoff":true,"delay_ms":2000,"max_attempts":5,)"
                          R"("max_delay_ms":60000,"start_timeout_ms":30000})",
                          10000);
}

// The administration component gets three attempts and 5000 ms to stop, with no delay cap or start
// timeout in its policy.
std::string admin_action(const std::string& dir, const std::string& ui_socket) {
  return component_action(dir, "jorv_biz_admin", ui_socket,
                          R"({"backoff":true,"delay_ms":2000,"max_attempts":3})", 5000);
}

// The actions appear by name only, in the order they were registered. The dash in the description
// is spelled as its three UTF-8 bytes in an ordinary literal, since escapes mean nothing inside a
// raw one.
const std::string service_params =
    R"({"config":{"context_name":"core","service":{"actions":["jorv_biz","jorv_biz_admin"],)"
    R"("class":"user","description":"Jorv Biz )"
    "\xE2\x80\x94"
    R"( business data management backend","name":"jorv_biz","status":"start"}}})";
const std::string name_params = R"({"name":"jorv_biz"})";

// The bodies of a whole start, after the factory's silent test connection.
std::vector<std::string> start_bodies(const std::string& dir, const std::string& service_dir) {
  // The empty first entry stands for the connection that sends no request. Ids then run from 1 to
  // 5 over the whole start, with both actions set before the service that names them.
  return {"",
          request("action.set", backend_action(dir, service_dir + "/rpc.sock"), 1),
          request("action.set", admin_action(dir, service_dir + "/ui.sock"), 2),
          request("service.set", service_params, 3),
          request("service.restart", name_params, 4),
          request("service.status", name_params, 5)};
}

// Scripts success for the three registering calls and leaves "service.status" to each test, since
// that reply decides how the start ends.
void script_registration(ScriptedPeer& peer) {
  peer.on("action.set", {Reply::result(R"({"ok":true})")});
  peer.on("service.set", {Reply::result(R"({"ok":true})")});
  peer.on("service.restart", {Reply::result(R"({"job_id":1,"ok":true})")});
}

// Puts the program's path in front as argv[0]. The default limit of 20s is shorter than the start
// mode's own 30s, so a test that waits for that timeout must pass a longer one.
jorv_testing::ProcessResult run_binary(const std::string& program, std::vector<std::string> args,
                                     std::vector<std::string> env,
                                     std::chrono::milliseconds limit = 20s) {
  args.insert(args.begin(), program);
  return jorv_testing::run_process(jorv_testing::Command{program, std::move(args), std::move(env), ""},
                                 limit);
}

// Canonical because the program resolves links to itself before it builds the script paths.
// Defined after `binary`, which it needs initialised first.
const std::string binary_dir = fs::canonical(binary).parent_path().string();

// The full successful start: output, exit status, order of requests and the raw bytes of the last
// one. The trailing slash in JORV_SOCKET_DIR must not be doubled: "/run/s/" gives
// "/run/s/jorv_biz".
TEST(StartMode, RegistersRestartsAndWaits) {
  ScriptedPeer peer;
  script_registration(peer);
  peer.on("service.status", {Reply::result(R"({"state":"running","pid":4242})")});

  const auto r = run_binary(binary, {"--start"},
                            {"JORV_PROC_SOCKET=" + peer.socket_file(), "JORV_SOCKET_DIR=/run/s/"});

  EXPECT_EQ(r.out, "jorv_biz started (pid: Some(4242))\njorv_biz started successfully\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(peer.received_bodies(), start_bodies(binary_dir, "/run/s/jorv_biz"));
  const auto raw = peer.received();
  // The silent connection plus five requests; checked with ASSERT because raw[5] is read next.
  ASSERT_EQ(raw.size(), 6u);
  const std::string body = request("service.status", name_params, 5);
  EXPECT_EQ(raw[5], fmt::format("POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\n"
                                "host: localhost\r\ncontent-length: {}\r\n\r\n{}",
                                body.size(), body));
}

// Varies how the program is reached and which variables are set, then compares the whole request
// sequence, so a wrong directory shows up in the scripts or the sockets.
TEST(StartMode, SocketsAndScriptsFollowTheEnvironmentAndTheExecutable) {
  TempDir tmp;
  const std::string link = tmp.file("linked");
  const std::string copy = tmp.file("biz2");
  fs::create_symlink(binary, link);
  fs::copy_file(binary, copy);
  fs::permissions(copy, fs::perms::owner_all);

  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> env;  // JORV_PROC_SOCKET is added
    // The directory expected in front of both script names.
    std::string script_dir;
    // The expected socket directory, to which "/rpc.sock" and "/ui.sock" are added.
    std::string service_dir;
  };
  // A link leads back to the real binary's directory, while a copy registers scripts in its own
  // directory, still under the fixed component names and not "biz2". HOME is not normalised, so
  // its trailing slash yields "//jorv". In the last case JORV_SOCKET_DIR is set, so "/nowhere"
  // must not appear in any path.
  const Case cases[] = {
      {"through a symbolic link", link, {"JORV_SOCKET_DIR=/run/s"}, binary_dir,
       "/run/s/jorv_biz"},
      {"a copy named otherwise", copy, {"JORV_SOCKET_DIR=/run/s"}, tmp.path(), "/run/s/jorv_biz"},
      {"HOME with a trailing slash", binary, {"HOME=" + tmp.path() + "/"}, binary_dir,
       tmp.path() + "//jorv/var/sockets/jorv_biz"},
      {"both flags, stop first", binary, {"JORV_SOCKET_DIR=", "HOME=/nowhere"}, binary_dir,
       "jorv_biz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    script_registration(peer);
    // "ok" also counts as up, and a reply without a pid is printed as "None".
    peer.on("service.status", {Reply::result(R"({"state":"ok"})")});
    auto env = c.env;
    env.push_back("JORV_PROC_SOCKET=" + peer.socket_file());
    // The case's name selects the arguments, so renaming the "both" case would change what it
    // runs. Start is expected to win although --stop comes first.
    const std::vector<std::string> args =
        c.name.starts_with("both") ? std::vector<std::string>{"--stop", "--start"}
                                   : std::vector<std::string>{"--start"};
    const auto r = run_binary(c.program, args, env);
    EXPECT_EQ(r.out, "jorv_biz started (pid: None)\njorv_biz started successfully\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(peer.received_bodies(), start_bodies(c.script_dir, c.service_dir));
  }
}

// Each step's failures are the lifecycle's business; here only how one reaches the user.
TEST(StartMode, AFailedStepEndsTheModeWithItsMessage) {
  ScriptedPeer peer;
  script_registration(peer);
  // Comes after script_registration, which has scripted success for the same method; the expected
  // message shows that this error is the answer given.
  peer.on("action.set", {Reply::error(-32000, "nope")});
  const auto r = run_binary(binary, {"--start"},
                            {"JORV_PROC_SOCKET=" + peer.socket_file(), "JORV_SOCKET_DIR=/run/s"});
  EXPECT_EQ(r.err, "Error: action_set failed for jorv_biz: RPC error -32000: nope\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_status, 1);
  const auto bodies = peer.received_bodies();
  // The connection and the first action.set: after the refusal neither the second action nor the
  // service is sent.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1], start_bodies(binary_dir, "/run/s/jorv_biz")[1]);
}

// The socket file is never created, so connecting fails and the message must name the path that
// was tried.
TEST(StartMode, WithoutSupervisorNothingIsSent) {
  TempDir tmp;
  const std::string missing = tmp.file("rpc.sock");
  const auto r = run_binary(binary, {"--start"}, {"HOME=" + tmp.path(), "JORV_PROC_SOCKET=" + missing});
  EXPECT_EQ(r.err, fmt::format("Error: failed to connect to default socket {0}: Connection error: "
                               "Failed to connect to {0}: No such file or directory (os error 2)\n",
                               missing));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_status, 1);
}

// Neither JORV_SOCKET_DIR nor HOME is passed, so working out the socket path aborts the process.
// This happens after connecting, hence the one empty body expected below.
TEST(StartMode, StopsFatallyWithoutASocketDirectory) {
  ScriptedPeer peer;
  script_registration(peer);
  const auto r = run_binary(binary, {"--start"}, {"JORV_PROC_SOCKET=" + peer.socket_file()});
  EXPECT_EQ(r.signal, SIGABRT);
  // Searches for the message instead of comparing all of stderr, and prints the whole text if it
  // is missing.
  EXPECT_NE(r.err.find("HOME must be set: NotPresent"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // Only the factory's test connection: nothing was registered. The program may be gone
  // before the peer has even accepted it.
  ASSERT_TRUE(peer.wait_for_connections(1));
  EXPECT_EQ(peer.received_bodies(), std::vector<std::string>{""});
}

// The program's own deadline, end to end; the cadence of the polls is the lifecycle's.
TEST(StartModeSlow, TimesOutAfterThirtySeconds) {
  ScriptedPeer peer;
  script_registration(peer);
  // The capital R matters: this state does not count as "running", so the program keeps waiting
  // until its limit.
  peer.on("service.status", {Reply::result(R"({"state":"Running","pid":1})")});
  const auto started = std::chrono::steady_clock::now();
  // 60s leaves room for the program's own 30s limit to fire before the test's does.
  const auto r = run_binary(binary, {"--start"},
                            {"JORV_PROC_SOCKET=" + peer.socket_file(), "JORV_SOCKET_DIR=/run/s"},
                            60s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.err, "Error: jorv_biz: startup timeout (30s)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_status, 1);
  // The clock was read before the process began, so its start-up time can only add to the 30s.
  EXPECT_GE(took, 30s);
}

}  // namespace
}  // namespace jorv_biz
