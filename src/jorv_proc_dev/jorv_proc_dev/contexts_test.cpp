// Services of one name in two contexts: how each call finds one, refuses an ambiguous name,
// resolves dependencies, and keeps the contexts across a restart of the supervisor.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "jorv_proc_dev/rpc.hpp"
#include "jorv_proc_dev/saved_registrations.hpp"
#include "jorv_proc_dev/status_command.hpp"
#include "jorv_proc_dev/supervisor.hpp"
#include "jorv_proc_sdk/client.hpp"
#include "jorv_testing/event_loop.hpp"
#include "jorv_testing/files.hpp"
#include "jorv_testing/process.hpp"

namespace jorv_proc_dev {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using jorv_proc_sdk::ActionSpec;
using jorv_proc_sdk::ServiceConfig;
using jorv_proc_sdk::ServiceDependencies;

// Tests compare this refusal whole, kind and message alike, so the order in which the message
// lists the contexts, "core" before "dev", is part of what they check.
const Refusal ambiguous{RefusalKind::ambiguous_service,
                        "service \"web\" is in contexts \"core\" and \"dev\"; name one"};

// "web" in "core" and in "dev", each of its own action; "db" in "dev" only.
class ContextsTest : public ::testing::Test {
 protected:
  // Leaves a supervisor with three registered services and none started, so each reads "created"
  // until a test restarts it. The state directory is made first, because the supervisor is handed
  // its path.
  ContextsTest() {
    ::mkdir(dir_.file("state").c_str(), 0700);
    // One script serves all three actions. Its 30 s outlast the 20 s default of run_until, so a
    // service does not end by itself during a single wait; exec puts sleep in the shell's place,
    // so a stop signal reaches it directly.
    const std::string sleeper = jorv_testing::write_script(dir_.file("sleep.sh"), "exec sleep 30");
    sup_.emplace(io_.get_executor(), dir_.file("state"));
    // Actions have one namespace for all contexts, so the two "web" services need actions of
    // different names to run different things.
    for (const char* action : {"core_web", "dev_web", "dev_db"}) {
      EXPECT_TRUE(sup_->action_set({.name = action, .script = sleeper}));
    }
    add("core", "web", "core_web");
    add("dev", "web", "dev_web");
    add("dev", "db", "dev_db");
  }

  // Registers a service of exactly one action. Calling it again with the same context and name
  // registers that service anew, which the cycle test uses to give core's "web" a dependency it
  // did not have at first.
  void add(const std::string& context, const std::string& name, const std::string& action,
           std::optional<ServiceDependencies> dependencies = std::nullopt) {
    EXPECT_TRUE(sup_->service_set(
        {.context_name = context,
         .service = {.actions = std::vector<std::string>{action},
                     .dependencies = std::move(dependencies),
                     .name = name}}));
  }

  // The state of the service `name` in `context`, as status tells it.
  std::string state(const std::string& name, const std::string& context) {
    // A refusal comes back as its message, so a failed comparison shows why there was no state
    // instead of dereferencing an empty result.
    auto s = sup_->status(name, context);
    return s ? s->state.value_or("?") : s.error().message;
  }

  // The supervisor is built on io_'s executor, so what it schedules there proceeds only while this
  // drives the loop. A test that expects a later state has to wait through here rather than sleep.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return jorv_testing::run_until(io_, done, limit);
  }

  // Shutdown reports through a callback, which needs the loop to run. The callback holds a
  // reference to the local flag, so the destructor waits for it before returning. After a test
  // that replaced the supervisor, this ends the second one.
  ~ContextsTest() override {
    bool done = false;
    sup_->shutdown([&] { done = true; });
    run_until([&] { return done; });
  }

  // Members are destroyed in reverse order: the supervisor goes first, then the io_context whose
  // executor it was given, then the directory that holds its state and scripts.
  jorv_testing::TempDir dir_;
  asio::io_context io_;
  // Optional, so that a test can emplace a second supervisor over the same state directory, as a
  // restart of the program would.
  std::optional<Supervisor> sup_;
};

TEST_F(ContextsTest, ACallFindsTheServiceInItsContextOrTheOnlyOne) {
  // Without a context the name has to be in one context alone; with one, the lookup does not fall
  // back to another context, which is why "db" in "core" is unknown although "dev" has it.
  struct Case {
    const char* name;
    std::optional<std::string> context;
    Outcome<std::string> found;  // the state, or the refusal
  };
  const Case cases[] = {
      {"web", std::nullopt, ambiguous},
      {"web", "core", std::string("created")},
      {"web", "dev", std::string("created")},
      {"web", "test",
       Refusal{RefusalKind::unknown_service, "unknown service \"web\" in context \"test\""}},
      {"db", std::nullopt, std::string("created")},
      {"db", "dev", std::string("created")},
      {"db", "core",
       Refusal{RefusalKind::unknown_service, "unknown service \"db\" in context \"core\""}},
      {"nope", std::nullopt, Refusal{RefusalKind::unknown_service, "unknown service \"nope\""}},
  };
  for (const auto& c : cases) {
    // The fallback text is for the trace; the call itself gets the empty optional.
    SCOPED_TRACE(fmt::format("{} in {}", c.name, c.context.value_or("any context")));
    const auto status = sup_->status(c.name, c.context);
    // A row holding a state expects success, a row holding a refusal expects exactly that refusal.
    if (c.found) {
      ASSERT_TRUE(status) << status.error().message;
      EXPECT_EQ(status->name, c.name);
      EXPECT_EQ(status->state, *c.found);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), c.found.error());
    }
    // restart and stop find the same service, or refuse alike.
    if (!c.found) {
      // Tried for the refused rows alone: a restart that went through would move a service out of
      // "created", the state that other rows expect.
      EXPECT_EQ(sup_->restart(c.name, c.context).error(), c.found.error());
      EXPECT_EQ(sup_->stop(c.name, c.context).error(), c.found.error());
    }
  }
}

TEST_F(ContextsTest, RestartAndStopActOnTheServiceOfTheContextNamed) {
  // Starting dev's first shows that the context is honoured: had the call picked core's, the check
  // below that core's is still "created" would fail.
  ASSERT_TRUE(sup_->restart("web", "dev"));
  ASSERT_TRUE(run_until([&] { return state("web", "dev") == "running"; }));
  EXPECT_EQ(state("web", "core"), "created");
  ASSERT_TRUE(sup_->restart("web", "core"));
  ASSERT_TRUE(run_until([&] { return state("web", "core") == "running"; }));
  // Each has its own process.
  EXPECT_NE(sup_->status("web", "core")->pid, sup_->status("web", "dev")->pid);

  // A refused stop must touch neither service, so dev's is still running right after it.
  EXPECT_EQ(sup_->stop("web").error(), ambiguous);
  EXPECT_EQ(state("web", "dev"), "running");
  // The value is the count that stop returns: 1 here, for a running service of one action. The
  // wire test gets 0 for a service that was not started.
  ASSERT_EQ(sup_->stop("web", "dev").value(), 1);
  // stop returns before the process has ended; the loop has to run until the exit is seen.
  ASSERT_TRUE(run_until([&] { return state("web", "dev") == "exited"; }));
  EXPECT_EQ(state("web", "core"), "running");

  // The status command shows both, each with its context.
  const auto all = sup_->snapshot(std::string("web"));
  // Unlike status, a snapshot by name alone is not ambiguous: it lists every service of that name.
  // The size is asserted before the elements are read by index.
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].context, "core");
  EXPECT_EQ((*all)[0].state, "running");
  EXPECT_EQ((*all)[1].context, "dev");
  EXPECT_EQ((*all)[1].state, "exited");
  // A name that no context has is still refused rather than answered with an empty list.
  EXPECT_EQ(sup_->snapshot(std::string("nope")).error().kind, RefusalKind::unknown_service);
}

TEST_F(ContextsTest, ADependencyIsFoundInItsOwnContextFirstThenWhereverItIsAlone) {
  // Own context first: dev's app requires dev's web, and starts it.
  add("dev", "app", "dev_db",
      ServiceDependencies{.requires_ = std::vector<std::string>{"web"}});
  // "web" without a context would be ambiguous, so this goes through because the dependency is
  // looked up in "dev", the context of "app", before the others.
  ASSERT_TRUE(sup_->restart("app", "dev"));
  // Checked before the wait as well as implied by it: the requirement must not have started the
  // service of the same name in the other context.
  EXPECT_EQ(state("web", "core"), "created");
  ASSERT_TRUE(run_until([&] { return state("web", "dev") == "running"; }));

  // Elsewhere, a name that one context alone has finds it; one that several have is refused.
  add("ops", "backup", "core_web", ServiceDependencies{.after = std::vector<std::string>{"db"}});
  // "ops" has no "db" and "dev" alone has one, so the dependency resolves there. "backup" itself
  // is in one context, so the call needs none.
  EXPECT_TRUE(sup_->restart("backup"));
  add("ops", "monitor", "core_web",
      ServiceDependencies{.wants = std::vector<std::string>{"web"}});
  // "ops" has no "web" of its own and two other contexts do, so nothing decides between them. The
  // refusal names the dependent service too, since the caller asked for "monitor" and not for
  // "web".
  EXPECT_EQ(sup_->restart("monitor").error(),
            (Refusal{RefusalKind::ambiguous_service,
                     "service \"monitor\" depends on service \"web\", which is in contexts "
                     "\"core\" and \"dev\" and not in its own"}));
  // A cycle names each service with its context where its name is in several.
  add("core", "web", "core_web", ServiceDependencies{.requires_ = std::vector<std::string>{"loop"}});
  // This closes the cycle, out of two kinds of dependency: "web" requires "loop", and "loop" comes
  // after "web". In the message "loop" stands without a context because only "core" has it.
  add("core", "loop", "core_web", ServiceDependencies{.after = std::vector<std::string>{"web"}});
  EXPECT_EQ(sup_->restart("web", "core").error(),
            (Refusal{RefusalKind::dependency_cycle,
                     "service \"web (context core)\": services depend on each other in a "
                     "cycle (dependencies): web (context core) -> loop -> web (context core)"}));
}

TEST_F(ContextsTest, AnActionsContextIsKeptAndShownAsNotCarriedOut) {
  // The second argument is the context of the action's registration. It is stored and reported but
  // does not make a separate action, so this replaces the "dev_web" registered by the fixture.
  ASSERT_TRUE(sup_->action_set({.name = "dev_web", .script = "/bin/true"}, "dev"));
  const auto shown = sup_->snapshot(std::string("web"));
  ASSERT_TRUE(shown);
  // Index 1 is dev's service, since core's comes first. The note hangs on the action, not on the
  // service.
  EXPECT_EQ((*shown)[1].actions.at(0).not_carried_out,
            std::vector<std::string>{"context \"dev\" (actions are shared by every context)"});
  // core_web was registered without a context, so it has no note at all, not an empty list.
  EXPECT_EQ((*shown)[0].actions.at(0).not_carried_out, std::nullopt);
  // The map holds just the actions that have a context; core_web and dev_db do not appear in it.
  EXPECT_EQ(sup_->registrations().action_contexts,
            (std::map<std::string, std::string>{{"dev_web", "dev"}}));
  // Registered again without one, it has none.
  ASSERT_TRUE(sup_->action_set({.name = "dev_web", .script = "/bin/true"}));
  // With the last entry gone the field is absent rather than an empty map.
  EXPECT_EQ(sup_->registrations().action_contexts, std::nullopt);
}

// What a supervisor saved comes back in a new one through the file: both services of one
// name, the one asked to run started again in its context, an action's context.
TEST_F(ContextsTest, ContextsSurviveARestartOfTheSupervisor) {
  // Gives the file an action context to carry, besides the services and the one asked to run.
  ASSERT_TRUE(sup_->action_set({.name = "dev_db", .script = dir_.file("sleep.sh")}, "dev"));
  // The restart is what makes dev's "web" wanted. It comes before the save, so the file records
  // it.
  ASSERT_TRUE(sup_->restart("web", "dev"));
  SavedRegistrations file(dir_.file("registrations.json"));
  // save returns the problem, if any; an empty optional means that the file was written.
  ASSERT_EQ(file.save(sup_->registrations()), std::nullopt);
  const auto loaded = file.load();
  ASSERT_EQ(loaded.problem, std::nullopt);
  EXPECT_EQ(loaded.registrations, sup_->registrations());
  // One entry, for dev's "web"; core's was not asked to run and must not be listed.
  EXPECT_EQ(loaded.registrations.wanted_contexts, std::vector<std::string>{"dev"});

  // The old supervisor has to finish its shutdown before emplace destroys it, and before a new one
  // takes over the same state directory.
  bool done = false;
  sup_->shutdown([&] { done = true; });
  ASSERT_TRUE(run_until([&] { return done; }));
  sup_.emplace(io_.get_executor(), dir_.file("state"));
  sup_->restore(loaded.registrations);
  // The registrations are back as soon as restore returns, before the loop has run; starting what
  // was wanted takes the loop, hence the wait that follows.
  EXPECT_EQ(sup_->registrations(), loaded.registrations);
  ASSERT_TRUE(run_until([&] { return state("web", "dev") == "running"; }));
  EXPECT_EQ(state("web", "core"), "created");
  // An ambiguous name proves that both services came back, not just the one that was started.
  EXPECT_EQ(sup_->status("web").error(), ambiguous);
}

// A file from before contexts names the services to start again by name alone: each is found
// wherever it is, and an ambiguous one is named in the log and left stopped.
TEST_F(ContextsTest, AFileWithoutContextsFindsWhatItWantedByName) {
  // A copy of the current registrations, taken while nothing has been started, and then edited
  // into the older form.
  Registrations old = sup_->registrations();
  // "db" is in one context and "web" in two, so one list covers both the name that resolves and
  // the name that does not.
  old.wanted = {"db", "web"};
  // Guards the premise: with contexts present, this would no longer exercise the lookup by name.
  ASSERT_EQ(old.wanted_contexts, std::nullopt);
  bool done = false;
  sup_->shutdown([&] { done = true; });
  ASSERT_TRUE(run_until([&] { return done; }));
  sup_.emplace(io_.get_executor(), dir_.file("state"));
  sup_->restore(old);
  ASSERT_TRUE(run_until([&] { return state("db", "dev") == "running"; }));
  // Read after "db" is running, when restore has already acted on the wanted names, so "created"
  // means that "web" was passed over and not merely late.
  EXPECT_EQ(state("web", "core"), "created");
  EXPECT_EQ(state("web", "dev"), "created");
}

// The wire: the contexts of the calls reach the registry, and an ambiguous name is invalid
// params (-32602).
TEST_F(ContextsTest, TheCallsContextsOnTheWire) {
  struct Case {
    std::string_view name, request, want;
  };
  // The rows share one supervisor and run in order. "a third context" registers "web" in "test",
  // so the row after it expects three contexts in the message where the earlier ones expect two;
  // moving a row can change its answer.
  constexpr Case cases[] = {
      {"ambiguous status", R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"web"},"id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"service \"web\" is in contexts \"core\" and \"dev\"; name one"},"id":1})"},
      {"status in a context",
       R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"web","context":"dev"},"id":2})",
       R"({"jsonrpc":"2.0","result":{"current_run_id":0,"name":"web","restarts":0,"state":"created"},"id":2})"},
      {"unknown in a context",
       R"({"jsonrpc":"2.0","method":"service.restart","params":{"name":"db","context":"core"},"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"unknown service \"db\" in context \"core\""},"id":3})"},
      {"ambiguous restart", R"({"jsonrpc":"2.0","method":"service.restart","params":{"name":"web"},"id":4})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"service \"web\" is in contexts \"core\" and \"dev\"; name one"},"id":4})"},
      {"ambiguous stop", R"({"jsonrpc":"2.0","method":"service.stop","params":{"name":"web"},"id":5})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"service \"web\" is in contexts \"core\" and \"dev\"; name one"},"id":5})"},
      {"stop in a context",
       R"({"jsonrpc":"2.0","method":"service.stop","params":{"name":"web","context":"core"},"id":6})",
       R"({"jsonrpc":"2.0","result":{"cancelled":0,"ok":true},"id":6})"},
      {"a third context",
       R"({"jsonrpc":"2.0","method":"service.set","params":{"config":{"context_name":"test","service":{"name":"web"}}},"id":7})",
       R"({"jsonrpc":"2.0","result":{"ok":true},"id":7})"},
      {"ambiguous among three", R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"web"},"id":8})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"service \"web\" is in contexts \"core\", \"dev\" and \"test\"; name one"},"id":8})"},
      {"action in a context",
       R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"name":"t","script":"/bin/true"},"context":"test"},"id":9})",
       R"({"jsonrpc":"2.0","result":{"ok":true},"id":9})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is compared as text, so the order of its keys counts. An unknown service answers
    // -32000, which keeps it apart from the ambiguous name.
    EXPECT_EQ(handle_request(c.request, *sup_), c.want);
  }
  // The reply to action.set is just "ok", so the stored context is read back from the registry.
  EXPECT_EQ(sup_->registrations().action_contexts,
            (std::map<std::string, std::string>{{"t", "test"}}));
}

TEST(ContextsStatus, TheContextIsShownWhenTheServicesAreInSeveral) {
  std::vector<jorv_proc_sdk::ServiceDetail> services = {
      {.name = "web", .context = "core", .state = "running"},
      {.name = "web", .context = "dev\x1b[2J", .state = "exited"},
  };
  EXPECT_EQ(render_status(services, false),
            "web (context core): running, 0 restart(s)\n"
            "web (context dev\\u{1b}[2J): exited, 0 restart(s)\n");
  // With one service left there is nothing to tell apart, so the same record now prints without
  // its context.
  services.pop_back();
  EXPECT_EQ(render_status(services, false), "web: running, 0 restart(s)\n");
}

// Registers "web" in "core" and "dev" with a supervisor and starts dev's; the first error.
asio::awaitable<std::string> two_webs(std::string socket_file, std::string script) {
  jorv_proc_sdk::SupervisorClient client(std::move(socket_file));
  // The string type matters: the list holds character pointers, and the names below are built by
  // appending to the context.
  for (const std::string context : {"core", "dev"}) {
    jorv_proc_sdk::ActionSetParams action{.spec = {.name = context + "_web", .script = script}};
    // The action is registered ahead of the service that names it, and the first error ends the
    // coroutine with its text.
    if (auto r = co_await client.action_set(std::move(action)); !r) co_return r.error().display();
    jorv_proc_sdk::ServiceSetParams service{
        .config = {.context_name = context,
                   .service = {.actions = std::vector<std::string>{context + "_web"}, .name = "web"}}};
    if (auto r = co_await client.service_set(std::move(service)); !r) co_return r.error().display();
  }
  // By now "web" is in both contexts, so this restart has to name one.
  jorv_proc_sdk::ServiceNameParams dev{.name = "web", .context = "dev"};
  if (auto r = co_await client.service_restart(std::move(dev)); !r) co_return r.error().display();
  // Empty text stands for success; the test compares with it.
  co_return std::string();
}

// As a user meets it: status names the contexts, and start and stop refuse the name alone.
TEST(ContextsProgram, StatusShowsBothAndControlRefusesTheNameAlone) {
  jorv_testing::TempDir dir;
  const std::string sleeper = jorv_testing::write_script(dir.file("sleep.sh"), "exec sleep 30");
  // The same environment goes to the supervisor and to each command, so they agree on the socket
  // directory, and NO_COLOR keeps the output plain for the text comparisons.
  const std::vector<std::string> env = {"JORV_SOCKET_DIR=" + dir.file("sock"), "PATH=/usr/bin:/bin",
                                        "NO_COLOR=1"};
  jorv_testing::Process supervisor({.program = JORV_PROC_DEV_BINARY, .env = env});
  // Waits for the log line before connecting, since the socket may not exist yet when the process
  // has just started.
  ASSERT_TRUE(supervisor.wait_until(
      [&] { return supervisor.err().find("listening on") != std::string::npos; }, 10s))
      << supervisor.err();
  asio::io_context io;
  // co_spawn only queues the coroutine. io.run() carries it to its end, so get() finds a result;
  // called before the run, on this same thread, it would block forever.
  auto registered = asio::co_spawn(io, two_webs(dir.file("sock/jorv_proc/rpc.sock"), sleeper),
                                   asio::use_future);
  io.run();
  ASSERT_EQ(registered.get(), "");

  const auto run = [&](std::vector<std::string> argv) {
    // The first argument is the program's own name by convention, so the callers pass just what
    // follows it.
    argv.insert(argv.begin(), "jorv_proc_dev");
    return jorv_testing::run_process({.program = JORV_PROC_DEV_BINARY, .argv = argv, .env = env});
  };
  const auto status = run({"status", "web"});
  // core's "web" was not started, and one service that is down is enough for the "not running"
  // exit status, whatever dev's does.
  EXPECT_EQ(status.exit_status, status_not_running);
  EXPECT_EQ(std::count(status.out.begin(), status.out.end(), '\n'), 6) << status.out;
  EXPECT_TRUE(status.out.starts_with("web (context core): created, 0 restart(s)\n")) << status.out;
  // dev's line is matched up to the state alone, because the service may still be starting when
  // the command looks.
  EXPECT_NE(status.out.find("\nweb (context dev): "), std::string::npos) << status.out;

  // Neither is judged by core's, which is down: both calls are refused.
  for (const std::string verb : {"start", "stop"}) {
    SCOPED_TRACE(verb);
    const auto control = run({verb, "web"});
    EXPECT_EQ(control.exit_status, 1);
    EXPECT_EQ(control.out, "");
    EXPECT_EQ(control.err, "jorv_proc_dev: cannot " + verb +
                               " web: RPC error -32602: service \"web\" is in contexts "
                               "\"core\" and \"dev\"; name one\n");
  }
  // Beyond cleaning up, this checks that the supervisor ends with status 0 on SIGTERM while dev's
  // service has been started.
  supervisor.send_signal(SIGTERM);
  EXPECT_EQ(supervisor.finish(20s).exit_status, 0);
}

}  // namespace
}  // namespace jorv_proc_dev
