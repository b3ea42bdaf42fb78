/*
 * Feeds word lists to parse_options and checks which side of the returned variant comes back and
 * what it holds. Accepted command lines are compared as whole Options values, rejected ones by
 * status and the first line of the error text, and help and version by their output. The tables
 * hold one command line per row, so a new option or rule usually means a new row rather than a new
 * test. No state is shared between the tests, and their order does not matter.
 */
#include "jorv_proc_dev/options.hpp"

#include <gtest/gtest.h>

namespace jorv_proc_dev {
namespace {

// One accepted command line. Options is compared with its defaulted ==, so a row also checks that
// the fields it leaves out of `want` kept their defaults: the "no restore" row would fail if the
// flag changed `lines` from 10 as well.
struct Case {
  std::string_view name;
  // Starts with the invocation path, which is not parsed as an argument; leaving it out of a row
  // would make the first real word disappear.
  std::vector<std::string> words;
  // Written with designated initializers, which have to follow the order in which Options declares
  // its fields; moving a field there means reordering the rows here.
  Options want;
};

TEST(Options, SocketAndStateDirectory) {
  // With no --state-dir, the last component of the socket path is replaced by "state": this path
  // gives ".../jorv_proc/state", and a bare "s.sock" gives just "state", with no slash.
  const std::string fallback = "/home/ann/jorv/var/sockets/jorv_proc/rpc.sock";
  // Some rows pin choices that are easy to undo. restart splits at the last slash, so
  // "a/b/web/app" is service "a/b/web" and action "app", while stop keeps "web/app" whole.
  // Repeated names collapse in order of first appearance: a, b, a becomes a, b. Options may come
  // before the command, as in `-n 0 logs`. The numeric rows sit on the accepted bounds: 1024
  // bytes, 99 backups, and 0 and 1000000000 lines.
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
        .no_restore = true}},
      {"restart unhealthy", {"p", "--restart-unhealthy"},
       {.socket_file = fallback,
        .state_dir = "/home/ann/jorv/var/sockets/jorv_proc/state",
        .restart_unhealthy = true}},
      {"status of all", {"p", "status"},
       {.command = Command::status, .socket_file = fallback,
        .state_dir = "/home/ann/jorv/var/sockets/jorv_proc/state"}},
      {"status of one", {"p", "status", "--socket", "/a/b", "web"},
       {.command = Command::status, .names = {"web"}, .socket_file = "/a/b", .state_dir = "/a/state"}},
      {"options before the command", {"p", "--socket=/a/b", "status", "web"},
       {.command = Command::status, .names = {"web"}, .socket_file = "/a/b", .state_dir = "/a/state"}},
      {"status as JSON", {"p", "--json", "status", "web"},
       {.command = Command::status, .names = {"web"}, .json = true, .socket_file = fallback,
        .state_dir = "/home/ann/jorv/var/sockets/jorv_proc/state"}},
      {"restart", {"p", "restart", "--socket", "/a/b", "web"},
       {.command = Command::restart, .service = "web", .socket_file = "/a/b", .state_dir = "/a/state"}},
      {"restart an action", {"p", "restart", "a/b/web/app", "--socket", "/a/b"},
       {.command = Command::restart, .service = "a/b/web", .action = "app", .socket_file = "/a/b",
        .state_dir = "/a/state"}},
      {"stop takes the name whole", {"p", "stop", "web/app", "--socket", "/a/b"},
       {.command = Command::stop, .service = "web/app", .socket_file = "/a/b", .state_dir = "/a/state"}},
      {"logs of all", {"p", "logs"},
       {.command = Command::logs, .socket_file = fallback,
        .state_dir = "/home/ann/jorv/var/sockets/jorv_proc/state"}},
      {"logs followed", {"p", "-n", "0", "logs", "a", "b", "a", "-f", "--color=never", "--socket", "/a/b"},
       {.command = Command::logs, .names = {"a", "b"}, .lines = 0, .follow = true,
        .colour = ColourWhen::never, .socket_file = "/a/b", .state_dir = "/a/state"}},
      {"logs coloured", {"p", "logs", "--lines=1000000000", "--follow", "--color", "always"},
       {.command = Command::logs, .lines = 1'000'000'000, .follow = true, .colour = ColourWhen::always,
        .socket_file = fallback, .state_dir = "/home/ann/jorv/var/sockets/jorv_proc/state"}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, which otherwise shows only a line inside the loop.
    SCOPED_TRACE(c.name);
    auto r = parse_options(c.words, fallback);
    // ASSERT leaves the test at once, so the std::get below cannot throw on the wrong alternative;
    // the rows after a failing one are then not run.
    ASSERT_TRUE(std::holds_alternative<Options>(r));
    EXPECT_EQ(std::get<Options>(r), c.want);
  }
}

TEST(Options, RejectedWithStatus2) {
  // Each row pairs the words with the first line of the error, newline included. A word that
  // merely begins like a known one is refused ("--sock", "stat"), a repeat is an error even with
  // the same value or another spelling, and "-f" is reported as '--follow'. An option that does
  // not suit the command is refused on either side of it, as in `--log-file x status`. "-1" after
  // --log-backups is taken as its value, not as an option.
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
      {{"p", "status", "--log-file", "x"}, "error: '--log-file' is not an option of 'status'\n"},
      {{"p", "--no-restore", "--no-restore"},
       "error: the argument '--no-restore' cannot be used multiple times\n"},
      {{"p", "status", "--no-restore"}, "error: '--no-restore' is not an option of 'status'\n"},
      {{"p", "--no-restore=yes"}, "error: unexpected argument '--no-restore=yes' found\n"},
      {{"p", "status", "--restart-unhealthy"},
       "error: '--restart-unhealthy' is not an option of 'status'\n"},
      {{"p", "--log-file", "x", "status"}, "error: '--log-file' is not an option of 'status'\n"},
      {{"p", "--state-dir", "d", "status", "web"}, "error: '--state-dir' is not an option of 'status'\n"},
      {{"p", "stat"}, "error: unexpected argument 'stat' found\n"},
      {{"p", "logs", "-n", "x"},
       "error: invalid value 'x' for '-n': a number from 0 to 1000000000 is expected\n"},
      {{"p", "logs", "--color=red"},
       "error: invalid value 'red' for '--color': always, never or auto is expected\n"},
      {{"p", "logs", "-f", "--follow"}, "error: the argument '--follow' cannot be used multiple times\n"},
      {{"p", "logs", "--state-dir", "d"}, "error: '--state-dir' is not an option of 'logs'\n"},
      {{"p", "status", "-f"}, "error: '--follow' is not an option of 'status'\n"},
      {{"p", "-n", "3"}, "error: '-n' is not an option of the supervisor\n"},
      {{"p", "logs", "--json"}, "error: '--json' is not an option of 'logs'\n"},
      {{"p", "stop"}, "error: 'stop' needs the SERVICE\n"},
      {{"p", "start", "a", "b"}, "error: unexpected argument 'b' found\n"},
      {{"p", "restart", "a", "-n", "1"}, "error: '-n' is not an option of 'restart'\n"},
      {{"p", "restart", "/app"}, "error: '/app' names no service or no action: SERVICE/ACTION is expected\n"},
      {{"p", "complete-names", "web"}, "error: unexpected argument 'web' found\n"},
      {{"p", "status", "--json", "--json"}, "error: the argument '--json' cannot be used multiple times\n"},
  };
  for (const auto& [words, first_line] : cases) {
    // The last word labels the row. Rows can share it, so it narrows the search without always
    // settling it; back() also needs the list to be non-empty.
    SCOPED_TRACE(words.back());
    auto r = parse_options(words, "/x");
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(r));
    const auto& exit = std::get<OptionsExit>(r);
    EXPECT_EQ(exit.status, 2);
    // Errors go to stderr alone, so a caller that captures stdout gets nothing to mistake for an
    // answer.
    EXPECT_EQ(exit.out, "");
    // Cuts the text just after its first newline, leaving the usage forms that follow to the next
    // test. With no newline at all, npos + 1 wraps to 0 and the empty result fails the comparison.
    EXPECT_EQ(exit.err.substr(0, exit.err.find('\n') + 1), first_line);
  }
}

// Every usage error shows the forms of every command; an unknown command is told the commands.
TEST(Options, AUsageErrorListsTheCommands) {
  // Held by value: the variant is a temporary that ends with this statement, and a reference into
  // it would dangle. If the words were accepted, std::get would throw and the test would fail.
  const auto err = std::get<OptionsExit>(parse_options({"p", "--socket", "a", "stat"}, "/x")).err;
  // The text is compared whole, so a change to the usage forms or their line breaks has to be made
  // here too.
  EXPECT_EQ(err,
            "error: unexpected argument 'stat' found\n"
            "\n"
            "Commands: status (what the supervisor at the socket runs), logs (the ends of the\n"
            "actions' logs), start, stop, restart (a service, or one action of it); without one,\n"
            "it supervises.\n"
            "\n"
            "Usage: jorv_proc_dev [--socket PATH] [--state-dir DIR] [--log-file FILE]\n"
            "                     [--log-max-bytes N] [--log-backups N] [--no-restore]\n"
            "                     [--restart-unhealthy]\n"
            "       jorv_proc_dev status [SERVICE...] [--json] [--socket PATH]\n"
            "       jorv_proc_dev logs [ACTION...] [-n N] [-f] [--color WHEN] [--socket PATH]\n"
            "       jorv_proc_dev start|stop|restart SERVICE [--socket PATH]\n"
            "       jorv_proc_dev restart SERVICE/ACTION [--socket PATH]\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(Options, HelpOfEachCommand) {
  // Where the help flag stands decides which help is printed: after the command it is that
  // command's own, even with an option in front of the command.
  const auto status_help = std::get<OptionsExit>(parse_options({"p", "--socket=a", "status", "-h"}, "/x"));
  EXPECT_EQ(status_help.status, 0);
  EXPECT_TRUE(status_help.out.starts_with("jorv_proc_dev status — what the supervisor at the socket runs\n"
                                          "\n"
                                          "Usage: jorv_proc_dev status [SERVICE...] [--json] [--socket PATH]\n"))
      << status_help.out;
  // status refuses --log-file, so its help must not offer it. The text is streamed because the
  // check itself would print only two positions.
  EXPECT_EQ(status_help.out.find("--log-file"), std::string::npos) << status_help.out;
  // Here the flag comes before the command, and the general help is printed although "status"
  // follows.
  const auto main_help = std::get<OptionsExit>(parse_options({"p", "--help", "status"}, "/x"));
  EXPECT_NE(main_help.out.find("--log-file"), std::string::npos);
}

TEST(Options, HelpAndVersion) {
  auto version = std::get<OptionsExit>(parse_options({"p", "--socket", "a", "-V"}, "/x"));
  // Only `out` is named, so the comparison also requires the status and `err` to be at their
  // defaults. The version is spelled out and has to change along with the program's.
  EXPECT_EQ(version, (OptionsExit{.out = "jorv_proc_dev 0.5.0\n"}));
  auto help = std::get<OptionsExit>(parse_options({"p", "--help"}, "/x"));
  EXPECT_EQ(help.status, 0);
  // Each command's paragraph, then the options in their place.
  for (const char* part : {"\n\nstatus prints each service", "\n\nlogs prints the last N lines",
                           "\n\nstart, stop and restart ask", "\n\nOptions:\n      --socket PATH       Socket",
                           "--log-max-bytes N   Size at which a log file rotates, at least 1024 (default:\n",
                           "\n  -h, --help              Print help\n  -V, --version           Print version\n"}) {
    // The leading newlines in the parts matter: "\n\nstatus prints" matches only at the start of a
    // paragraph, not in the middle of a sentence.
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  EXPECT_NE(help.out.find("\"interval_ms\" (default 30 s, at least 100 ms)"), std::string::npos);
  // Pins the column layout: this option is long enough to leave a single space before its
  // description.
  EXPECT_NE(help.out.find("\n      --restart-unhealthy Count an action"), std::string::npos);
  // The closing newline fixes where the line wraps, so rewording the paragraph can fail this check
  // even if the sentence survives.
  EXPECT_NE(help.out.find("order, each action once those that depend on it have ended. A cycle fails\n"),
            std::string::npos);
  EXPECT_NE(help.out.find("It never ends a process of another user, itself, its\nancestors, pid 1 or a "
                          "run of another action;"),
            std::string::npos);
}

}  // namespace
}  // namespace jorv_proc_dev
