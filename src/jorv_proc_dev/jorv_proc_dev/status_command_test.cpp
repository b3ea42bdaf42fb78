#include "jorv_proc_dev/status_command.hpp"

#include <gtest/gtest.h>

namespace jorv_proc_dev {
namespace {

using namespace std::chrono_literals;
using jorv_proc_sdk::ActionDetail;
using jorv_proc_sdk::ServiceDetail;

// The order matters: the styled check picks "db" by its index 1. Both services leave the context
// at its default, so no "(context ...)" is expected after the names. The uptime of 3'725'000 ms is
// 3725 s, which is 1 hour and 125 s more, shown as "1h 02m" with the last 5 s cut off.
const std::vector<ServiceDetail> services = {
    {.name = "web",
     .state = "failed",
     .restarts = 3,
     .actions = {{.name = "api",
                  .state = "failed",
                  .restarts = 3,
                  .last_exit = "exited with status 1",
                  .reason = "gave up after 3 restart(s)",
                  .log = "/s/api.log"},
                 {.name = "ui\x1b[2J",
                  .state = "exited",
                  .log = "/s/ui.log",
                  .not_carried_out = std::vector<std::string>{"kill_other port 0 (not a TCP port)",
                                                              "odd\x1b[2J"}}}},
    {.name = "db",
     .state = "running",
     .actions = {{.name = "pg", .state = "running", .pid = 42, .up_ms = 3'725'000, .log = "/s/pg.log"}}},
};

// Optional parts vanish with their separators: "api" has no pid or uptime and goes straight to its
// restarts, "pg" has no last exit or reason and ends there.
TEST(StatusCommand, RendersEachServiceAndAction) {
  EXPECT_EQ(render_status(services, false),
            "web: failed, 3 restart(s)\n"
            "  api: failed, 3 restart(s), last exit: exited with status 1, gave up after 3 restart(s)\n"
            "    log /s/api.log\n"
            "  ui\\u{1b}[2J: exited, 0 restart(s)\n"
            "    log /s/ui.log\n"
            "    not carried out: kill_other port 0 (not a TCP port)\n"
            "    not carried out: odd\\u{1b}[2J\n"
            "db: running, 0 restart(s)\n"
            "  pg: running, pid 42, up 1h 02m, 0 restart(s)\n"
            "    log /s/pg.log\n");
  // Only the state word is wrapped in colour codes, for the service and its action alike; the rest
  // equals the plain text.
  EXPECT_EQ(render_status({services[1]}, true),
            "db: \x1b[32mrunning\x1b[0m, 0 restart(s)\n"
            "  pg: \x1b[32mrunning\x1b[0m, pid 42, up 1h 02m, 0 restart(s)\n"
            "    log /s/pg.log\n");
  // No services give an empty text. The sentence that none is registered comes from query_status,
  // not from here.
  EXPECT_EQ(render_status({}, true), "");
}

// Health shows in two places: the service's word at the end of its first line, and the action's
// health_text on a line of its own. The action's short `health` is set here but is not printed by
// itself. The pid without up_ms also shows that the two are independent.
TEST(StatusCommand, ShowsHealthAndChecksNotCarriedOut) {
  const ServiceDetail backend{
      .name = "jorv_biz",
      .state = "running",
      .actions = {{.name = "backend",
                   .state = "running",
                   .pid = 7,
                   .log = "/s/backend.log",
                   .health = "unhealthy",
                   .health_text = "unhealthy: nothing listens at /r/b.sock (connection refused), "
                                  "3 failures since 12:00:01",
                   .not_carried_out = {{"health check 2: no target"}}}},
      .health = "unhealthy"};
  EXPECT_EQ(render_status({backend}, false),
            "jorv_biz: running, 0 restart(s), unhealthy\n"
            "  backend: running, pid 7, 0 restart(s)\n"
            "    log /s/backend.log\n"
            "    health: unhealthy: nothing listens at /r/b.sock (connection refused), 3 failures "
            "since 12:00:01\n"
            "    not carried out: health check 2: no target\n");
}

// What a registration says of the service and its actions, each outside text escaped.
TEST(StatusCommand, ShowsWhatTheRegistrationSays) {
  const ActionDetail api{.name = "api", .state = "idle", .log = "/s/api.log"};
  const struct {
    std::string_view name;
    ServiceDetail service;
    std::string_view want;
  } cases[] = {
      {"as jorv_biz registers it",
       {.name = "jorv_biz",
        .state = "created",
        .description = "Jorv Biz \u2014 backend",
        .class_ = "user",
        .status = "start"},
       "jorv_biz: created, 0 restart(s)\n"
       "  description: Jorv Biz \u2014 backend\n"
       "  class: user, status: start\n"},
      {"everything, escaped",
       {.name = "web",
        .state = "created",
        .actions = {{.name = "api",
                     .state = "idle",
                     .log = "/s/api.log",
                     .not_carried_out = std::vector<std::string>{"log_level_max 3 (x)"},
                     .description = "the \x1b[2JAPI",
                     .tags = std::vector<std::string>{"web", "pub\x1b[2Jlic", "x\ny"}}},
        .description = "d\nd",
        .class_ = "us\x1b[2Jer\n",
        .critical = true,
        .status = "st\x1b[2Jop",
        .not_carried_out = std::vector<std::string>{"status \"stop\" (y)", "z\x1b[2J"}},
       "web: created, 0 restart(s)\n"
       "  description: d\\u{a}d\n"
       "  class: us\\u{1b}[2Jer\\u{a}, critical, status: st\\u{1b}[2Jop\n"
       "  not carried out: status \"stop\" (y)\n"
       "  not carried out: z\\u{1b}[2J\n"
       "  api: idle, 0 restart(s)\n"
       "    log /s/api.log\n"
       "    description: the \\u{1b}[2JAPI\n"
       "    tags: web, pub\\u{1b}[2Jlic, x\\u{a}y\n"
       "    not carried out: log_level_max 3 (x)\n"},
      {"critical alone; empty ones and critical false are not shown",
       {.name = "s",
        .state = "created",
        .actions = {{.name = "api",
                     .state = "idle",
                     .log = "/s/api.log",
                     .description = "",
                     .tags = std::vector<std::string>{}}},
        .description = "",
        .critical = true},
       "s: created, 0 restart(s)\n"
       "  critical\n"
       "  api: idle, 0 restart(s)\n"
       "    log /s/api.log\n"},
      {"critical false",
       {.name = "s", .state = "created", .actions = {api}, .critical = false},
       "s: created, 0 restart(s)\n"
       "  api: idle, 0 restart(s)\n"
       "    log /s/api.log\n"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure, since the loop compares them all at one line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_status({c.service}, false), c.want);
  }
}

// The cases sit on both sides of each change of unit: 59 s and 60 s, 3599 s and 3600 s, 86399 s
// and 86400 s. What is smaller than the second unit is cut, never rounded: 59'999 ms is 59 s, and
// 86399 s is 23 h with 3599 s left, hence 59m. A negative duration is held at 0.
TEST(StatusCommand, DescribesUptime) {
  const std::pair<std::chrono::milliseconds, std::string_view> cases[] = {
      {0ms, "0s"},           {59'999ms, "59s"},        {60s, "1m 00s"},
      {3599s, "59m 59s"},    {3600s, "1h 00m"},        {86399s, "23h 59m"},
      {86400s, "1d 00h"},    {-5s, "0s"},
  };
  for (const auto& [up, want] : cases) EXPECT_EQ(describe_uptime(up), want) << up.count();
}

}  // namespace
}  // namespace jorv_proc_dev
