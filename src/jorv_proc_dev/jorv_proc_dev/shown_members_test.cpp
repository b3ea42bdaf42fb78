/*
 * Compares the notes on registration members that are shown but not acted on at three depths: the
 * phrase functions called directly, a Supervisor in this process whose snapshot is compared as a
 * whole record, and the built binary driven over its socket. The phrase constants below serve
 * these depths alike, so a change of wording shows up in the direct calls, the snapshot and the
 * program's output. The coroutine helpers answer with a bool and leave the asserting to the test
 * body, because a gtest ASSERT contains a plain return, which a coroutine cannot have.
 */
#include "jorv_proc_dev/shown_members.hpp"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "jorv_proc_dev/supervisor.hpp"
#include "jorv_proc_sdk/client.hpp"
#include "jorv_testing/files.hpp"
#include "jorv_testing/process.hpp"

namespace jorv_proc_dev {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using jorv_proc_sdk::ActionSpec;
using jorv_proc_sdk::ServiceSpec;
using Phrases = std::vector<std::string>;

// Raw, so that the quotes around the value stand as the message has them. The JSON check below
// cannot use this constant, since there the same quotes are escaped.
constexpr std::string_view status_stop =
    R"(status "stop" (a service runs from service.restart to service.stop, whatever its status))";
constexpr std::string_view critical = "critical (a failure of it stops nothing else)";
// The 3 is part of the phrase, so a test that expects it has to register log_level_max 3.
constexpr std::string_view level_3 = "log_level_max 3 (output is not filtered by level)";

// Whole lists are compared, so order counts: the phrase for status comes before the one for
// critical.
TEST(ShownMembers, TellsWhatOfAServiceIsNotCarriedOut) {
  // Designated initializers must follow the order in which ServiceSpec declares its members; a new
  // case that names them in another order does not compile.
  const struct {
    std::string_view name;
    ServiceSpec spec;
    Phrases want;
  } cases[] = {
      {"none of them", {.name = "s"}, {}},
      {"as jorv_biz registers it",
       {.class_ = "user", .description = "d", .name = "s", .status = "start"},
       {}},
      {"critical false", {.critical = false, .name = "s"}, {}},
      {"both",
       {.critical = true, .name = "s", .status = "stop"},
       {std::string(status_stop), std::string(critical)}},
      {"a status quoted as messages quote",
       {.name = "s", .status = "\"x\"\n"},
       {R"(status "\"x\"\n" (a service runs from service.restart to service.stop, whatever its status))"}},
      {"an empty status", {.name = "s", .status = ""},
       {R"(status "" (a service runs from service.restart to service.stop, whatever its status))"}},
  };
  for (const auto& c : cases) {
    // The expectation below is one line for every case, so a failure needs the case's name to tell
    // which one it was.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service_not_carried_out(c.spec), c.want);
  }
  EXPECT_EQ(log_level_not_carried_out({.name = "a", .script = "s"}), Phrases{});
  EXPECT_EQ(log_level_not_carried_out({.log_level_max = 3, .name = "a", .script = "s"}),
            Phrases{std::string(level_3)});
  // Below the 32-bit minimum of -2147483648, so the number must be held in a wider type, and it is
  // printed with its sign and without separators.
  EXPECT_EQ(log_level_not_carried_out({.log_level_max = -9'000'000'000, .name = "a", .script = "s"}),
            Phrases{"log_level_max -9000000000 (output is not filtered by level)"});
}

// An absent remove_jobs differs from false: absent gives no note, true an info line because a stop
// does that anyway, false a warning because the wish is not met. Level and line are both compared.
// The parentheses around StopNote keep the macro from splitting its arguments at the commas inside
// the braces.
TEST(ShownMembers, SaysWhatAStopDidForRemoveJobs) {
  EXPECT_EQ(remove_jobs_note("svc", std::nullopt), std::nullopt);
  EXPECT_EQ(remove_jobs_note("svc", true),
            (StopNote{spdlog::level::info,
                      "service svc: stop: remove_jobs: its pending restart, the starts waiting for "
                      "others and the restart delays are cancelled, as by every stop"}));
  EXPECT_EQ(remove_jobs_note("svc", false),
            (StopNote{spdlog::level::warn,
                      "service svc: stop: not carried out: remove_jobs false (its pending restart, "
                      "the starts waiting for others and the restart delays are cancelled all the "
                      "same)"}));
}

// The registration as it stands, not as it was at the last start: what status shows of it.
TEST(ShownMembers, TheSnapshotShowsTheRegistration) {
  // Declared before the supervisor so that it is destroyed after it: the directory outlives the
  // object that was given its path.
  jorv_testing::TempDir dir;
  // Never run in this test. Nothing is started either, so the states expected below are "created"
  // and "idle".
  asio::io_context io;
  Supervisor supervisor(io.get_executor(), dir.path());
  ASSERT_TRUE(supervisor.action_set({.description = "the API",
                                     .log_level_max = 3,
                                     .name = "api",
                                     .script = "/bin/true",
                                     .tags = Phrases{"web", "public"}}));
  // An empty tag list, not an absent one: the snapshot is expected to keep the difference.
  ASSERT_TRUE(supervisor.action_set({.name = "plain", .script = "/bin/true", .tags = Phrases{}}));
  // Neither "db" nor "ghost" is registered at this point. "db" follows on the next call and
  // "ghost" never does, and the snapshot is expected to name "ghost" alone, so wants are judged by
  // what is registered when the snapshot is taken.
  ASSERT_TRUE(supervisor.service_set(
      {.service = {.actions = Phrases{"api", "plain"},
                   .class_ = "user",
                   .critical = true,
                   .dependencies = jorv_proc_sdk::ServiceDependencies{.wants = Phrases{"db", "ghost"}},
                   .description = "the web",
                   .name = "web",
                   .status = "stop"}}));
  ASSERT_TRUE(supervisor.service_set({.service = {.name = "db"}}));
  // Members left out here keep their defaults and are compared too, such as a restart count of 0
  // and no pid. The phrases come in a fixed order: status, critical, then the unknown wants.
  const jorv_proc_sdk::ServiceDetail want{
      .name = "web",
      .state = "created",
      .actions = {{.name = "api",
                   .state = "idle",
                   .log = dir.file("api.log"),
                   .not_carried_out = Phrases{std::string(level_3)},
                   .description = "the API",
                   .tags = Phrases{"web", "public"}},
                  {.name = "plain", .state = "idle", .log = dir.file("plain.log"), .tags = Phrases{}}},
      .description = "the web",
      .class_ = "user",
      .critical = true,
      .status = "stop",
      .not_carried_out = Phrases{std::string(status_stop), std::string(critical),
                                 R"(wants "ghost": not a registered service (it starts without it))"}};
  EXPECT_EQ(supervisor.snapshot("web").value(), std::vector{want});
  // Without them, none is there.
  EXPECT_EQ(supervisor.snapshot("db").value(),
            (std::vector<jorv_proc_sdk::ServiceDetail>{{.name = "db", .state = "created"}}));
}

// Parameters are taken by value because the coroutine does not begin until its io_context runs;
// the frame then owns them, whatever has become of the caller's objects.
asio::awaitable<bool> register_one(std::string socket, ActionSpec action,
                                   jorv_proc_sdk::ServiceConfig config) {
  jorv_proc_sdk::SupervisorClient client(socket);
  // Named params: a temporary in a co_await expression is destroyed twice by this compiler.
  jorv_proc_sdk::ActionSetParams action_params{.spec = std::move(action)};
  jorv_proc_sdk::ServiceSetParams service_params{.config = std::move(config)};
  auto set = co_await client.action_set(std::move(action_params));
  // A refused or failed action ends the registration here, so the service is not sent and the
  // caller sees false.
  if (!set) co_return false;
  co_return bool(co_await client.service_set(std::move(service_params)));
}

// Stops "web" with remove_jobs true, then false; whether both were answered ok.
asio::awaitable<bool> stop_twice(std::string socket) {
  jorv_proc_sdk::SupervisorClient client(socket);
  // The order does not matter to the log check, but both values are needed: one produces the info
  // line, the other the warning.
  for (const bool remove_jobs : {true, false}) {
    jorv_proc_sdk::ServiceStopParams params{.name = "web", .remove_jobs = remove_jobs};
    auto stopped = co_await client.service_stop(std::move(params));
    // Two ways to fail: the call itself gave an error, or it was answered with ok false.
    if (!stopped || !stopped->ok) co_return false;
  }
  co_return true;
}

// Drives one coroutine to its end on the calling thread. io.run() returns once no work is left, so
// the future is ready by then, and get() hands over the result or rethrows what the coroutine
// threw. Each call has its own io_context, since one that has run out of work would need a restart
// before running again.
bool run(asio::awaitable<bool> steps) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(steps), asio::use_future);
  io.run();
  return done.get();
}

// Through the built binary on its socket: registered with the SDK, told by `status` as text
// and as JSON, and logged at registration and stop.
TEST(ShownMembers, StatusShowsThemAndTheLogSaysWhatIsNotDone) {
  jorv_testing::TempDir dir;
  const std::string socket = dir.file("rpc.sock"), state = dir.file("state");
  jorv_testing::Process supervisor(
      {.program = JORV_PROC_DEV_BINARY,
       .argv = {"jorv_proc_dev", "--socket", socket, "--state-dir", state},
       .env = {"PATH=/usr/bin:/bin"}});
  // Without this wait the first client call could come before the socket exists. On a timeout the
  // program's own stderr is the failure message.
  ASSERT_TRUE(supervisor.wait_until(
      [&] { return supervisor.err().find("listening on") != std::string::npos; }, 10s))
      << supervisor.err();

  ActionSpec action{.description = "the API",
                    .log_level_max = 3,
                    .name = "api",
                    .script = "/bin/true",
                    .tags = Phrases{"web", "pub\x1b[2Jlic"}};
  // With a single service there is one context, so the text leaves "core" out while the JSON still
  // has it.
  jorv_proc_sdk::ServiceConfig config{
      .context_name = "core",
      .service = {.actions = Phrases{"api"},
                  .class_ = "user",
                  .critical = true,
                  .description = "Jorv Biz \u2014 the \x1b[31mweb",
                  .name = "web",
                  .status = "stop"}};
  const bool registered = run(register_one(socket, std::move(action), std::move(config)));
  ASSERT_TRUE(registered);

  // Runs the same binary as a client against the running supervisor; `more` is appended after the
  // socket option.
  const auto status = [&](std::vector<std::string> more) {
    std::vector<std::string> argv = {"jorv_proc_dev", "status", "--socket", socket};
    argv.insert(argv.end(), more.begin(), more.end());
    return jorv_testing::run_process(
        {.program = JORV_PROC_DEV_BINARY, .argv = argv, .env = {"PATH=/usr/bin:/bin", "NO_COLOR=1"}});
  };
  const auto text = status({});
  // 3 is status_not_running: "web" was registered but never started, so its state is "created" and
  // not "running". The JSON form below exits the same way.
  EXPECT_EQ(text.exit_status, 3) << text.err;
  EXPECT_EQ(text.out, "web: created, 0 restart(s)\n"
                      "  description: Jorv Biz \u2014 the \\u{1b}[31mweb\n"
                      "  class: user, critical, status: stop\n"
                      "  not carried out: " + std::string(status_stop) + "\n"
                      "  not carried out: " + std::string(critical) + "\n"
                      "  api: idle, 0 restart(s)\n"
                      "    log " + state + "/api.log\n"
                      "    description: the API\n"
                      "    tags: web, pub\\u{1b}[2Jlic\n"
                      "    not carried out: " + std::string(level_3) + "\n");
  const auto json = status({"--json"});
  EXPECT_EQ(json.exit_status, 3) << json.err;
  EXPECT_EQ(json.out,
            R"({"services":[{"name":"web","context":"core","state":"created","restarts":0,"actions":[{"name":"api",)"
            R"("state":"idle","restarts":0,"log":")" + state + R"(/api.log","not_carried_out":[")" +
            std::string(level_3) + R"("],"description":"the API","tags":["web","pub\u001b[2Jlic"]}],)"
            "\"description\":\"Jorv Biz \u2014 the \\u001b[31mweb\","
            R"("class":"user","critical":true,"status":"stop","not_carried_out":[)"
            R"("status \"stop\" (a service runs from service.restart to service.stop, whatever )"
            R"j(its status)","critical (a failure of it stops nothing else)"]}]})j" "\n");

  const bool stopped = run(stop_twice(socket));
  EXPECT_TRUE(stopped);
  supervisor.send_signal(SIGTERM);
  // The log is searched after the process has ended, so that lines written during the stops and
  // the shutdown are in it.
  const auto end = supervisor.finish(20s);
  EXPECT_EQ(end.exit_status, 0);
  // Searched for as parts of the log, since other lines stand around them. The leading level and
  // the closing line feed are included, so a wrong level or trailing words make the search fail.
  for (const auto& line : Phrases{
           "[warning] action api: not carried out: " + std::string(level_3) + "\n",
           "[warning] service web: not carried out: " + std::string(status_stop) + "\n",
           "[warning] service web: not carried out: " + std::string(critical) + "\n",
           "[info] service web: stop: remove_jobs: its pending restart, the starts waiting for "
           "others and the restart delays are cancelled, as by every stop\n",
           "[warning] service web: stop: not carried out: remove_jobs false (its pending restart, "
           "the starts waiting for others and the restart delays are cancelled all the same)\n"}) {
    EXPECT_NE(end.err.find(line), std::string::npos) << line << end.err;
  }
}

}  // namespace
}  // namespace jorv_proc_dev
