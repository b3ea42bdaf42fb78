#include "jorv_proc_dev/options.hpp"

#include <gtest/gtest.h>

namespace jorv_proc_dev {
namespace {

struct Case {
  std::string_view name;
  std::vector<std::string> words;
  Options want;
};

TEST(Options, SocketAndStateDirectory) {
  const std::string fallback = "/home/ann/jorv/var/sockets/jorv_proc/rpc.sock";
  const Case cases[] = {
      {"defaults", {"jorv_proc_dev"},
       {.socket_file = fallback, .state_dir = "/home/ann/jorv/var/sockets/jorv_proc/state"}},
      {"socket given", {"p", "--socket", "/run/x/s.sock"},
       {.socket_file = "/run/x/s.sock", .state_dir = "/run/x/state"}},
      {"with equals", {"p", "--socket=/run/x/s.sock"},
       {.socket_file = "/run/x/s.sock", .state_dir = "/run/x/state"}},
      {"relative socket", {"p", "--socket", "s.sock"}, {.socket_file = "s.sock", .state_dir = "state"}},
      {"state given", {"p", "--state-dir", "/var/st", "--socket", "/a/b"},
       {.socket_file = "/a/b", .state_dir = "/var/st"}},
      {"logs", {"p", "--log-file=/l/own.log", "--log-max-bytes", "1024", "--log-backups=99"},
       {.socket_file = fallback,
        .state_dir = "/home/ann/jorv/var/sockets/jorv_proc/state",
        .log_file = "/l/own.log",
        .log_limits = {.max_bytes = 1024, .backups = 99}}},
      {"no restore", {"p", "--no-restore"},
       {.socket_file = fallback,
        .state_dir = "/home/ann/jorv/var/sockets/jorv_proc/state",
        .restore = false}},
      {"restart unhealthy", {"p", "--restart-unhealthy"},
       {.socket_file = fallback,
        .state_dir = "/home/ann/jorv/var/sockets/jorv_proc/state",
        .restart_unhealthy = true}},
      {"status of all", {"p", "status"},
       {.command = Command::status, .socket_file = fallback,
        .state_dir = "/home/ann/jorv/var/sockets/jorv_proc/state"}},
      {"status of one", {"p", "status", "--socket", "/a/b", "web"},
       {.command = Command::status, .service = "web", .socket_file = "/a/b", .state_dir = "/a/state"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_options(c.words, fallback);
    ASSERT_TRUE(std::holds_alternative<Options>(r));
    EXPECT_EQ(std::get<Options>(r), c.want);
  }
}

TEST(Options, RejectedWithStatus2) {
  const std::pair<std::vector<std::string>, std::string_view> cases[] = {
      {{"p", "--sock"}, "error: unexpected argument '--sock' found\n"},
      {{"p", "--socket"}, "error: a value is required for '--socket' but none was supplied\n"},
      {{"p", "--socket", "a", "--socket=b"},
       "error: the argument '--socket' cannot be used multiple times\n"},
      {{"p", "--state-dir="}, "error: '--state-dir' needs a non-empty value\n"},
      {{"p", "--log-max-bytes", "1023"},
       "error: invalid value '1023' for '--log-max-bytes': a number of bytes from 1024 is expected\n"},
      {{"p", "--log-max-bytes=1k"},
       "error: invalid value '1k' for '--log-max-bytes': a number of bytes from 1024 is expected\n"},
      {{"p", "--log-backups", "0"},
       "error: invalid value '0' for '--log-backups': a number from 1 to 99 is expected\n"},
      {{"p", "--log-backups", "-1"},
       "error: invalid value '-1' for '--log-backups': a number from 1 to 99 is expected\n"},
      {{"p", "status", "a", "b"}, "error: unexpected argument 'b' found\n"},
      {{"p", "status", "--log-file", "x"}, "error: '--log-file' is not an option of 'status'\n"},
      {{"p", "--socket", "a", "status"}, "error: unexpected argument 'status' found\n"},
      {{"p", "--no-restore", "--no-restore"},
       "error: the argument '--no-restore' cannot be used multiple times\n"},
      {{"p", "status", "--no-restore"}, "error: '--no-restore' is not an option of 'status'\n"},
      {{"p", "--no-restore=yes"}, "error: unexpected argument '--no-restore=yes' found\n"},
      {{"p", "status", "--restart-unhealthy"},
       "error: '--restart-unhealthy' is not an option of 'status'\n"},
  };
  for (const auto& [words, first_line] : cases) {
    SCOPED_TRACE(words.back());
    auto r = parse_options(words, "/x");
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(r));
    const auto& exit = std::get<OptionsExit>(r);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err.substr(0, exit.err.find('\n') + 1), first_line);
  }
}

TEST(Options, HelpAndVersion) {
  auto version = std::get<OptionsExit>(parse_options({"p", "--socket", "a", "-V"}, "/x"));
  EXPECT_EQ(version, (OptionsExit{.out = "jorv_proc_dev 0.5.0\n"}));
  auto help = std::get<OptionsExit>(parse_options({"p", "--help"}, "/x"));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("\"interval_ms\" (default 30 s, at least 100 ms)"), std::string::npos);
  EXPECT_NE(help.out.find("\n      --restart-unhealthy Count an action"), std::string::npos);
  EXPECT_NE(help.out.find("order, each action once those that depend on it have ended. A cycle fails\n"),
            std::string::npos);
  EXPECT_NE(help.out.find("It never ends a process of another user, itself, its\nancestors, pid 1 or a "
                          "run of another action;"),
            std::string::npos);
}

}  // namespace
}  // namespace jorv_proc_dev
