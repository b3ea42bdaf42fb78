/*
 * Turns the words of a command line into either a filled-in Options or an OptionsExit with the
 * text to print instead, and holds the help texts those exits show. parse_options makes one Parser
 * and feeds it the words from left to right; a word is tried as help or version, then as a flag,
 * then as an option with a value, and last as a command or a name. Values are kept as text during
 * that pass, and finish checks them afterwards: first whether the options fit the command, then
 * the numbers and the colour, then the default paths. The first problem met ends the parse, so one
 * run reports one error. The parser's option tables point into its own fields, which ties them to
 * that one object.
 */
#include "jorv_proc_dev/options.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "build_info/build_info.hpp"
#include "jorv_proc_dev/control_command.hpp"
#include "jorv_proc_dev/health.hpp"
#include "jorv_proc_dev/server.hpp"
#include "jorv_proc_dev/supervisor.hpp"
#include "posix/path.hpp"

namespace jorv_proc_dev {
namespace {

// Printed with every usage error raised here, whichever command was given, and as the first part
// of the general help. complete-names is left out of it, though command_names accepts that word.
constexpr std::string_view usage =
    "Usage: jorv_proc_dev [--socket PATH] [--state-dir DIR] [--log-file FILE]\n"
    "                     [--log-max-bytes N] [--log-backups N] [--no-restore]\n"
    "                     [--restart-unhealthy]\n"
    "       jorv_proc_dev status [SERVICE...] [--json] [--socket PATH]\n"
    "       jorv_proc_dev logs [ACTION...] [-n N] [-f] [--color WHEN] [--socket PATH]\n"
    "       jorv_proc_dev start|stop|restart SERVICE [--socket PATH]\n"
    "       jorv_proc_dev restart SERVICE/ACTION [--socket PATH]\n";

// Given as the tip when a word is refused before any command was recognised, which is where a
// mistyped command such as "stauts" ends up. Once a command is set, take_word passes an empty tip.
constexpr std::string_view commands_tip =
    "Commands: status (what the supervisor at the socket runs), logs (the ends of the\n"
    "actions' logs), start, stop, restart (a service, or one action of it); without one,\n"
    "it supervises.\n"
    "\n";

// Read in both directions: take_word looks a word up to get its command, and name_of looks a
// command up to get its word. Command::serve has no entry, so no word selects it, and name_of
// falls through to the program's own name for it.
constexpr std::pair<std::string_view, Command> command_names[] = {
    {"status", Command::status}, {"logs", Command::logs},       {"start", Command::start},
    {"stop", Command::stop},     {"restart", Command::restart},
    {"complete-names", Command::complete_names},
};

// The result is a view of a string literal, so it stays valid for the whole run. A linear search
// is enough for a table this short.
std::string_view name_of(Command command) {
  for (const auto& [name, c] : command_names) {
    if (c == command) return name;
  }
  return "jorv_proc_dev";
}

// These three share one help text and take exactly one SERVICE. take_word uses this to store the
// word, and check_command_options to insist that there was one.
bool controls(Command command) {
  return command == Command::start || command == Command::stop || command == Command::restart;
}

// The usage lines of each command repeat lines of `usage` in a separate constant, so a change to a
// command's syntax has to be made in both places.
constexpr std::string_view control_usage =
    "Usage: jorv_proc_dev start|stop|restart SERVICE [--socket PATH]\n"
    "       jorv_proc_dev restart SERVICE/ACTION [--socket PATH]\n";

// Unlike the other texts this one is itself a format string: its {} receives control_time_limit.
// It goes through fmt::runtime, so it is not checked at compile time; a stray or unmatched brace
// added here would throw fmt::format_error when help is asked for, and a literal brace must be
// doubled.
constexpr std::string_view control_about =
    "start, stop and restart ask the supervisor at the socket to start (unless it runs),\n"
    "stop or restart SERVICE, wait until it has settled (at most {} s), and print how it\n"
    "ended: \"SERVICE started\", \"stopped\", \"restarted\", \"is already running\" or \"is\n"
    "already stopped\". They exit with 0 when it is done, 1 when it failed (naming the action, why,\n"
    "and its log) or the supervisor cannot be reached, 4 for an unknown service.\n"
    "\n"
    "restart SERVICE/ACTION (a name with a slash, split at the last one; a bare name is\n"
    "always a service) restarts that action of a running service alone\n"
    "(jorv_proc_dev.restart_action): its process gets its stop signal (SIGKILL after its\n"
    "stop time), and it starts again once what it depends on is up; the service's other\n"
    "actions, those that depend on it too, run on. It prints \"SERVICE/ACTION restarted\"\n"
    "once the action runs with a new process (or has run with one and ended by itself),\n"
    "and exits with 1 when the service is not asked to run or failed (the method's error\n"
    "-32005: restart the service instead), 4 for an unknown action of it (-32001). While\n"
    "they wait, a terminal on standard error shows a line rewritten in place with each\n"
    "action's state, cleared before the outcome.\n";

constexpr std::string_view status_usage =
    "Usage: jorv_proc_dev status [SERVICE...] [--json] [--socket PATH]\n";
constexpr std::string_view logs_usage =
    "Usage: jorv_proc_dev logs [ACTION...] [-n N] [-f] [--color WHEN] [--socket PATH]\n";

// Passed to fmt::format as an argument and never as the format, so the braces of the JSON example
// are printed as they stand and must not be doubled.
constexpr std::string_view status_about =
    "status prints each service (or each SERVICE) and its actions: state, pid, time up,\n"
    "restarts, last exit and why it failed, and the log file (\"no service is registered\"\n"
    "when there is none), then its health and the last probe's reason (a service's health\n"
    "is the worst of its actions'). It exits with 0 when they all run, 3 when one does not, 4 for\n"
    "an unknown service, 1 when the supervisor cannot be reached. States are coloured on a\n"
    "terminal (see NO_COLOR and CLICOLOR_FORCE). A stop that was asked for shows as\n"
    "\"stopped (SIGTERM, its stop signal)\" (or SIGKILL after its stop timeout, or the\n"
    "exit status it ended with). With --json it prints instead one JSON document on one\n"
    "line, {\"services\":[…]}, with the names jorv_proc_dev(1) lists.\n"
    "A service's description, class, critical and status, and an action's description and\n"
    "tags, are shown as registered, and what of them is not carried out, a line each.\n";

constexpr std::string_view socket_option_help =
    "      --socket PATH       Socket to listen on, or to ask (default: the path jorv_biz\n"
    "                          looks for, from JORV_PROC_SOCKET, JORV_SOCKET_DIR or HOME)\n";

constexpr std::string_view logs_about =
    "logs prints the last N lines of each ACTION's log (of every action of the registered\n"
    "services when none is named), from its older rotated files as far as N reaches, each\n"
    "line after the action's name; with -f it then prints the lines added to any of them,\n"
    "as they come and across rotations, until interrupted (exit status 0). It asks the\n"
    "supervisor at the socket where the logs are (jorv_proc_dev.status), so it finds them\n"
    "whatever the state directory. Colour codes in the logs are passed on to a terminal\n"
    "and dropped otherwise; other control characters are escaped. It exits with 4 for an\n"
    "unknown action, 1 when the supervisor cannot be reached.\n";

// Shown by "logs --help" alone; the general help has the prose of logs but not this list. The 10
// is plain text: when no count is given, read_logs_look leaves the initial value of Options::lines
// in place, so the two have to be kept equal.
constexpr std::string_view logs_options_help =
    "  -n, --lines N           Lines of each log to print first (default: 10)\n"
    "  -f, --follow            Then print what is added, until interrupted\n"
    "      --color WHEN        Colour codes: always, never or auto (default: auto, on a\n"
    "                          terminal)\n";

constexpr std::string_view help_option_help = "  -h, --help              Print help\n";

// Expects a real command: take sends Command::serve to help_text instead. Status is the
// fall-through at the end, so a new command needs a branch of its own above it, or its --help
// would print the text of status.
std::string command_help_text(Command command) {
  if (command == Command::complete_names) {
    return "Usage: jorv_proc_dev complete-names [--socket PATH]\n\n"
           "For bash completion: each service the supervisor at the socket has, one per line, and\n"
           "after each its actions, as SERVICE, a tab and ACTION; nothing when none answers.\n";
  }
  if (controls(command)) {
    // The inner format call fills in the time limit first, and its result enters the outer one as
    // a plain argument, so it is not searched for placeholders again. The title takes the
    // command's own name, while the body is the same for start, stop and restart.
    return fmt::format("jorv_proc_dev {} — one service, until it has settled\n\n{}\n{}\n"
                       "Options:\n{}{}",
                       name_of(command), control_usage,
                       fmt::format(fmt::runtime(control_about), control_time_limit.count()),
                       socket_option_help, help_option_help);
  }
  if (command == Command::logs) {
    return fmt::format("jorv_proc_dev logs — the ends of the actions' logs\n\n{}\n{}\n"
                       "Options:\n{}{}{}",
                       logs_usage, logs_about, logs_options_help, socket_option_help,
                       help_option_help);
  }
  return fmt::format("jorv_proc_dev status — what the supervisor at the socket runs\n\n{}\n{}\n"
                     "Options:\n"
                     "      --json              One JSON document instead of the text\n"
                     "{}{}",
                     status_usage, status_about, socket_option_help, help_option_help);
}

// Built from the supervisor's own defaults, so that the text cannot drift from them.
std::string help_text() {
  // A default-constructed value, made just to read the request size and time limits from it for
  // the text below.
  const ServerOptions server;
  // The placeholders are filled by position, so moving a sentence that holds a {} means moving its
  // argument too; two numbers swapped by mistake would still compile and print a wrong text.
  // Durations are shown in whole units: duration_cast to seconds drops a fraction, so a limit of
  // 1500 ms would read as 1 s.
  return fmt::format(
    "jorv_proc_dev — development process supervisor for jorv_biz\n"
    "\n"
    "{}"
    "\n"
    "Serves JSON-RPC 2.0 over HTTP/1.1 (POST /rpc) on a Unix socket: action.set,\n"
    "service.set, service.restart, service.status and service.stop, and for its own\n"
    "commands jorv_proc_dev.status and jorv_proc_dev.restart_action. Actions with the\n"
    "interpreter \"exec\" run their script directly (no shell), in \"dir\" when given; their\n"
    "output goes through a pipe that it drains into DIR/<action>.log.\n"
    "Actions get this supervisor's own environment, with the action's \"env\" laid over it\n"
    "(but NOTIFY_SOCKET, where systemd hears how the supervisor itself stands).\n"
    "An action is \"starting\" until its process has stayed up for \"stability_period_ms\"\n"
    "(default {}), then \"running\". A process that exits, or a start that cannot be\n"
    "prepared (no descriptor left, say), is restarted per its retry policy (without one it\n"
    "is not restarted; \"delay_ms\" defaults to {}, and is never less than {} ms;\n"
    "\"max_attempts\" defaults to {}; coming up renews the attempts). The action fails when\n"
    "they run out, when it has not come up within \"start_timeout_ms\" (restarts included),\n"
    "when it was started more than {} times within {} s whatever its policy allows (a\n"
    "crash loop), and at once when its script cannot be run.\n"
    "A failed action makes its service \"failed\" once its other actions are stopped.\n"
    "A process still running after \"timeout_ms\" (when above 0) gets its stop signal,\n"
    "then SIGKILL after its stop time, and that counts as a failed attempt. With \"tty\"\n"
    "true the script runs on a pseudo-terminal (standard input, output and error, and its\n"
    "controlling terminal), whose output goes to its log as the pipe's does.\n"
    "Each run of an action is held as a whole: in a cgroup of its own where this supervisor\n"
    "can make one below its own cgroup v2 (as root, or with a delegated subtree such as a\n"
    "systemd unit with Delegate=yes), else by the mark JORV_PROC_RUN in the environment,\n"
    "which its descendants inherit; its own log says which at start. When the run's\n"
    "process ends, is stopped or fails, every process of the run ends with it, whatever its\n"
    "session or process group. In a cgroup, only a process that moves itself to another\n"
    "cgroup escapes; without one, a process that leaves its process group and clears its\n"
    "environment escapes a stop of its action, though not the supervisor's shutdown; if\n"
    "the supervisor is killed (SIGKILL), the next one cannot find it either, and it runs on.\n"
    "Stops send \"stop_signal\" (default SIGTERM) to the run, then SIGKILL after\n"
    "\"stop_timeout_ms\" (default {}). Durations beyond what the clock can count mean \"for\n"
    "ever\". What happens to an action is also written into its log, after \"jorv_proc_dev: \".\n"
    "Service states: created, starting, running, stopping, failed, exited.\n"
    "It keeps at most {} actions and {} services, and {} bytes of them as saved\n"
    "(the saved file's 64 MiB less its frame); one more is refused (-32003).\n"
    "Health checks are probed while the action's process runs: \"openrpc_socket\" POSTs an\n"
    "rpc.discover request to /rpc over the socket (whose peer must be this user or root),\n"
    "\"openrpc_http_url\" the same over http://, \"http_url\" GETs (200 to 399 pass, no\n"
    "redirect followed), \"tcp_port\" connects to 127.0.0.1, then ::1; all of a check's\n"
    "targets must pass, within \"timeout_ms\" (default {} s). The first probe and each next\n"
    "one come \"interval_ms\" (default {} s, at least {} ms) after the last one ended;\n"
    "failures within \"start_period_ms\" (default {}) do not count and a success ends it;\n"
    "\"retries\" (default {}) failures in a row make the action unhealthy, one success\n"
    "healthy again; each new run starts as \"starting\". Health is shown in status and its\n"
    "changes logged; the action's state is left as it is unless --restart-unhealthy. A check\n"
    "whose \"action\" names another action runs that action's script as one more target\n"
    "(exit status 0 passes; killed at the timeout). A check without a target is not carried\n"
    "out, and status and the log say so.\n"
    "Before each start of an action (restarts included), \"kill_other\" ends stale owners:\n"
    "the processes listening at its \"socket\" paths or on its TCP \"port\"s, narrowed to\n"
    "the command names of \"process_filters\" (given alone, this user's processes of those\n"
    "names), after stopping the run of its \"action\". Each gets the action's stop signal,\n"
    "then SIGKILL after its stop time (at most 5 s); the start waits at most 1 s more and\n"
    "then goes on, saying so. It never ends a process of another user, itself, its\n"
    "ancestors, pid 1 or a run of another action; each one ended or passed over is logged.\n"
    "What it cannot use (a port outside 1-65535, a relative socket path) is logged and\n"
    "shown by status as not carried out.\n"
    "An action starts once the actions of its service that its \"depends_on\" names are\n"
    "running (dep_type \"healthy\": and healthy, when they have health checks; any other\n"
    "dep_type counts as \"started\", and status says so); a service stops in the reverse\n"
    "order, each action once those that depend on it have ended. A cycle fails\n"
    "service.restart with the JSON-RPC error -32004, naming it.\n"
    "A service's \"dependencies\": \"requires\" and \"wants\" start those services first,\n"
    "and it starts once they run (a required one that fails fails it; a wanted one does\n"
    "not); \"after\" only orders it after those that are starting; \"conflicts\" stops\n"
    "those services first. A cycle among them fails service.restart as above, and so does\n"
    "a start that would stop a service it needs.\n"
    "An action with \"is_process\" false is a one-shot job: a clean exit leaves it\n"
    "\"exited\" and its service up, never restarted; a failed one is retried as any other.\n"
    "\"schedule_policy\" starts an action at each tick instead of once: every \"interval_ms\"\n"
    "(at least 100 ms; the first at the service's start) or at the minutes of \"cron\" (five\n"
    "fields, local time), between \"start_time\" and \"end_time\" (Unix time in seconds).\n"
    "A tick is skipped while a run goes on; a run that fails is logged and shown, and the\n"
    "next tick comes as planned. Between ticks the action is \"scheduled\" and status shows\n"
    "the next run. \"nr_of_instances\" other than 1 is shown as not carried out.\n"
    "An action named by several services runs once: a service that starts while another\n"
    "runs it uses that run, and a stop or restart of one leaves it running while another\n"
    "service that is asked to run uses it, saying so; its failure fails them all.\n"
    "Status shows an action's \"description\" and \"tags\" and a service's \"description\",\n"
    "\"class\", \"critical\" and \"status\". Not carried out, and said so in status and the\n"
    "log: \"log_level_max\" (output is not filtered by level), a status other than \"start\"\n"
    "and critical true. service.stop's \"remove_jobs\" true is what every stop does (what\n"
    "would start the service again is cancelled); false is not carried out, and logged.\n"
    "\n"
    "Logs rotate: when more output would take a log past --log-max-bytes, it becomes\n"
    "<name>.log.1, the older ones move up one, the one past --log-backups is removed, and\n"
    "a new file begins; lines stay whole unless one alone is longer than a file. Output\n"
    "that cannot be written (a full disk) is dropped; this supervisor's log says so once\n"
    "when it begins and once when writing works again, and a line cut by the failure is\n"
    "ended before the next one is written. Its own log (--log-file) rotates\n"
    "alike, and a failure to write it is said on standard error.\n"
    "\n"
    "Only the user running it may connect. The directories of the socket and of the logs,\n"
    "and those above them, must be its user's (or root's, above) and writable by nobody\n"
    "else (a sticky one such as /tmp excepted); missing ones are made 0700. Log and lock\n"
    "files are never opened through a link, nor when another user owns them or they have\n"
    "a second name (a hard link). One supervisor per socket: it holds a lock on\n"
    "PATH.lock while it runs, and another one started at PATH exits with status 1, naming\n"
    "the pid that holds it. A request whose head or body is larger than {} bytes is\n"
    "answered 413; a connection that has not sent a whole request within {} s is\n"
    "dropped. While it has no descriptor left it stops accepting connections, trying again\n"
    "every 100 ms, and says so once until it can.\n"
    "\n"
    "What it is told (the actions, the services, and which services were asked to run and\n"
    "not stopped since) is saved in DIR/registrations.json after each change. Started again\n"
    "at the same socket and state directory, after a crash or a stop alike, it registers\n"
    "them again, once what the supervisor before it left running is ended, and starts again\n"
    "the services asked to run; --no-restore starts with none instead. A registration that\n"
    "it would refuse now is left out and named in its log; a file it cannot use is kept\n"
    "aside as DIR/registrations.json.damaged-<UTC time>, and its log says so. A save that\n"
    "fails leaves the registration in memory and is said in its log once, until one works.\n"
    "\n"
    "SIGINT, SIGTERM or SIGHUP stops every action and sends SIGTERM to what belongs to no\n"
    "run; after each action's stop time or {} s, whichever comes first, SIGKILL ends\n"
    "whatever remains. As child subreaper it reaps what its actions leave behind, and\n"
    "nothing it started outlives it. Then it removes the socket and exits 0. Killed with\n"
    "SIGKILL, it leaves the processes of its runs behind: the next jorv_proc_dev at the same\n"
    "socket ends them first.\n"
    "\n"
    "{}"
    "\n"
    "{}"
    "\n"
    "{}"
    "\n"
    "Options may come before or after the command; \"jorv_proc_dev COMMAND --help\" tells\n"
    "more of each.\n"
    "\n"
    "Options:\n"
    "{}"
    "      --state-dir DIR     Directory of the action log files and the registrations\n"
    "                          (default: state beside the socket)\n"
    "      --log-file FILE     This supervisor's own log (default: standard error)\n"
    "      --log-max-bytes N   Size at which a log file rotates, at least {} (default:\n"
    "                          {}, 10 MiB)\n"
    "      --log-backups N     Older log files kept, 1 to {} (default: {})\n"
    "      --no-restore        Start with no registrations, not with those saved in DIR\n"
    "      --restart-unhealthy Count an action turning unhealthy as a failed attempt: it is\n"
    "                          stopped and restarted per its retry policy\n"
    "{}"
    "  -V, --version           Print version\n",
    usage, default_stability_period_ms, default_delay_ms, min_restart_delay_ms, default_max_attempts,
    default_crash_loop_limit.starts,
    std::chrono::duration_cast<std::chrono::seconds>(default_crash_loop_limit.window).count(),
    default_stop_timeout_ms, max_actions, max_services, max_stored_bytes, default_health_timeout_ms / 1000,
    default_health_interval_ms / 1000, min_health_interval_ms, default_health_start_period_ms,
    default_health_retries, server.max_request_bytes,
    std::chrono::duration_cast<std::chrono::seconds>(server.request_time_limit).count(),
    std::chrono::duration_cast<std::chrono::seconds>(default_shutdown_grace).count(), status_about,
    logs_about, fmt::format(fmt::runtime(control_about), control_time_limit.count()),
    socket_option_help, min_log_max_bytes, default_log_max_bytes, max_log_backups,
    default_log_backups, help_option_help);
}

// A decimal number from `low` to `high`, digits only.
std::optional<std::uint64_t> number_in(std::string_view text, std::uint64_t low, std::uint64_t high) {
  std::uint64_t n = 0;
  // from_chars skips no leading space and takes no plus sign, and for an unsigned type no minus
  // sign either, so " 5", "+5" and "-5" all fail at the first character. Leading zeros are
  // accepted: "007" is 7.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Three kinds of bad input end here. Empty text or a number too large for 64 bits sets `ec`;
  // text after the digits leaves `end` short, as in "10k", where parsing stops at the k with n =
  // 10; and a clean number may still lie outside the bounds, which are both inclusive.
  if (ec != std::errc() || end != text.data() + text.size() || n < low || n > high) {
    return std::nullopt;
  }
  return n;
}

// Adds the general usage to every error, so callers give just the description. The tip is empty
// unless a caller has one.
OptionsExit usage_error(std::string_view description, std::string_view tip = {}) {
  return jorv_proc_sdk::usage_error({.description = description, .tip = tip, .usage = usage});
}

// One parse from left to right: the options taken so far, and the values of those that take
// one, as given.
class Parser {
 public:
  // Has to be spelled out, since declaring the copy constructor below suppresses the implicit one.
  // Deleting the copies also leaves the class without a move, so a Parser stays where it was made
  // and the pointers in `flags_` and `valued_` stay right.
  Parser() = default;
  Parser(const Parser&) = delete;  // `valued_` points into it
  Parser& operator=(const Parser&) = delete;

  // Takes words[i], and the value after it when the option takes that; what to print instead
  // of running ends the parse.
  std::optional<OptionsExit> take(const std::vector<std::string>& words, std::size_t& i);
  // Checks the numbers given and fills in the defaults.
  std::variant<Options, OptionsExit> finish(const std::string& default_socket);

 private:
  // Two entries may share one target, as -n and --lines do. `seen` belongs to the entry, not to
  // the target, so it cannot by itself tell that the other spelling was used.
  struct Valued {
    std::string_view name;
    std::string* target;
    // The commands that take it.
    std::initializer_list<Command> commands;
    // Set by take_value as soon as the option is met. It makes a repeat an error, and later tells
    // check_command_options which options were on the line.
    bool seen = false;
  };

  Valued* option_named(const std::string& word);
  std::optional<OptionsExit> take_word(const std::string& word);
  std::optional<OptionsExit> check_command_options() const;
  std::optional<OptionsExit> take_value(Valued& option, const std::vector<std::string>& words,
                                        std::size_t& i);
  std::optional<OptionsExit> read_log_limits();
  void fill_in_paths(const std::string& default_socket);

  std::optional<OptionsExit> read_logs_look();

  // An initializer_list does not own its elements. These lists are static, so their arrays last
  // for the whole run and the copies held by the tables stay valid. The commands are listed one by
  // one: a new one must be added here, or --socket is refused for it.
  static constexpr std::initializer_list<Command> everyone = {
      Command::serve, Command::status, Command::logs,    Command::start,
      Command::stop,  Command::restart, Command::complete_names};
  static constexpr std::initializer_list<Command> serving = {Command::serve};
  static constexpr std::initializer_list<Command> logging = {Command::logs};

  Options options_;
  // Text as typed, turned into numbers and a colour choice in finish. Empty means "not given",
  // which works because take_value refuses an empty value.
  std::string max_bytes_, backups_, lines_, colour_;
  // Serves two ends: while it is set, the other spelling of the option is refused as a repeat, and
  // an error about the number names the spelling that was used.
  std::string_view lines_name_;  // -n or --lines, as given
  // Options without a value: the short form (or empty), the long one.
  struct Flag {
    // An empty short form means there is none; take tests for that before comparing.
    std::string_view short_name, name;
    bool* target;
    std::initializer_list<Command> commands;
  };
  static constexpr std::initializer_list<Command> asking = {Command::status};
  // The array size must equal the number of entries. A spare element would have a null target,
  // which check_command_options would dereference when it goes over the table.
  Flag flags_[4] = {{"-f", "--follow", &options_.follow, logging},
                    {"", "--json", &options_.json, asking},
                    {"", "--no-restore", &options_.no_restore, serving},
                    {"", "--restart-unhealthy", &options_.restart_unhealthy, serving}};
  // Each name matches alone or followed by "=". So "-n 5" and "-n=5" work, while "-n5" matches
  // nothing here and is refused by take_word as an unexpected argument.
  Valued valued_[8] = {{"--socket", &options_.socket_file, everyone},
                       {"--state-dir", &options_.state_dir, serving},
                       {"--log-file", &options_.log_file, serving},
                       {"--log-max-bytes", &max_bytes_, serving},
                       {"--log-backups", &backups_, serving},
                       {"-n", &lines_, logging},
                       {"--lines", &lines_, logging},
                       {"--color", &colour_, logging}};
};

std::optional<OptionsExit> Parser::take(const std::vector<std::string>& words, std::size_t& i) {
  const std::string& w = words[i];
  // Answers at once, from the command known so far: "logs --help" prints the help of logs, "--help
  // logs" the general one. The fit of options and values is checked only in finish, so "status
  // --follow --help" still prints help, while an error in an earlier word has already ended the
  // parse.
  if (w == "-h" || w == "--help") {
    return OptionsExit::printed(options_.command == Command::serve ? help_text()
                                                                   : command_help_text(options_.command));
  }
  if (w == "-V" || w == "--version") {
    return OptionsExit::printed(fmt::format("jorv_proc_dev {}\n", build_info::version));
  }
  // Flags are compared as whole words, so "--json=true" is not taken as --json; it goes on to
  // take_word and is refused there.
  for (auto& flag : flags_) {
    // The test for an empty short form matters for an empty word: "" would equal the empty short
    // form of --json and switch it on.
    if (w != flag.name && (flag.short_name.empty() || w != flag.short_name)) continue;
    // The setting doubles as the record that the flag was seen, so every flag's field in Options
    // has to start as false; one that started as true would be refused at its first use. The
    // message gives the long name even when -f was typed.
    if (*flag.target) return usage_error(jorv_proc_sdk::repeated_argument(flag.name));
    *flag.target = true;
    return std::nullopt;
  }
  if (Valued* option = option_named(w)) return take_value(*option, words, i);
  return take_word(w);
}

// The option `word` names, alone or with "=VALUE"; null for none.
Parser::Valued* Parser::option_named(const std::string& word) {
  Valued* option = nullptr;
  for (auto& v : valued_) {
    // The "=" directly after the name keeps a longer word from matching by its prefix:
    // "--log-file=a" has it at index 10, the length of the name, whereas "--log-filex" has an x
    // there and matches nothing. The table's names differ, so at most one entry can match.
    if (word == v.name ||
        (word.starts_with(v.name) && word.size() > v.name.size() && word[v.name.size()] == '=')) {
      option = &v;
    }
  }
  return option;
}

// A word that is no option: the command first, then the service of status or the actions
// of logs.
std::optional<OptionsExit> Parser::take_word(const std::string& word) {
  // Command words are looked for only while none has been taken. After that they are ordinary
  // names: in "logs status" the second word is an action called status, and in "stop start" it is
  // the service to stop.
  if (options_.command == Command::serve) {
    for (const auto& [name, command] : command_names) {
      if (word != name) continue;
      options_.command = command;
      return std::nullopt;
    }
  }
  // One service fits: with `service` filled, a second word skips this branch and is refused at the
  // end. A word with a leading dash is refused there too, so a mistyped option is not taken for a
  // service.
  if (controls(options_.command) && options_.service.empty() && !word.starts_with('-')) {
    options_.service = word;
    // Action names cannot hold a slash; a service's name may.
    if (const auto slash = word.rfind('/'); options_.command == Command::restart && slash != std::string::npos) {
      // Splits at the last slash, so "restart a/b/c" means action "c" of service "a/b". start and
      // stop do not split and keep "a/b/c" whole as a service's name.
      options_.service = word.substr(0, slash);
      options_.action = word.substr(slash + 1);
      // Catches "/c" and "a/", where one side of the slash is empty. Without it "a/" would leave
      // `action` empty, just as a restart of the whole service does.
      if (options_.service.empty() || options_.action.empty()) {
        return usage_error(fmt::format("'{}' names no service or no action: SERVICE/ACTION is expected", word));
      }
    }
    return std::nullopt;
  }
  if ((options_.command == Command::logs || options_.command == Command::status) && !word.starts_with('-')) {
    // A name given twice is kept once, at its first place: "logs b a b" asks for b, then a.
    if (std::find(options_.names.begin(), options_.names.end(), word) == options_.names.end()) {
      options_.names.push_back(word);
    }
    return std::nullopt;
  }
  return usage_error(jorv_proc_sdk::unexpected_argument(word),
                     options_.command == Command::serve ? commands_tip : std::string_view());
}

std::optional<OptionsExit> Parser::take_value(Valued& option, const std::vector<std::string>& words,
                                              std::size_t& i) {
  const std::string_view name = option.name;
  // The first test catches the same spelling twice, the second catches -n after --lines or the
  // reverse, where this entry's own `seen` is still false.
  if (option.seen || (option.target == &lines_ && !lines_name_.empty())) {
    return usage_error(jorv_proc_sdk::repeated_argument(name));
  }
  if (option.target == &lines_) lines_name_ = name;
  option.seen = true;
  const std::string& w = words[i];
  // option_named has matched, so the word is either the bare name or the name, "=" and a value. In
  // "-n=5" the name has 2 characters, so the value starts at index 3; a further "=" stays part of
  // the value. Otherwise the next word is taken whatever it looks like, so "--socket --help" names
  // a socket "--help", and `i` moves on so that the caller does not read that word again.
  if (w.size() > name.size()) {
    *option.target = w.substr(name.size() + 1);
  } else if (i + 1 < words.size()) {
    *option.target = words[++i];
  } else {
    return usage_error(fmt::format("a value is required for '{}' but none was supplied", name));
  }
  // Refuses both "--log-file=" and an empty next word. Later steps read an empty string as "not
  // given", so one let through would silently turn into the default.
  if (option.target->empty()) return usage_error(fmt::format("'{}' needs a non-empty value", name));
  return std::nullopt;
}

// A limit that was not given keeps the value Options starts with. One out of range is an error and
// is never moved to the nearest bound.
std::optional<OptionsExit> Parser::read_log_limits() {
  if (!max_bytes_.empty()) {
    const auto n = number_in(max_bytes_, min_log_max_bytes, std::uint64_t{1} << 62);
    if (!n) {
      return usage_error(fmt::format("invalid value '{}' for '--log-max-bytes': a number of bytes "
                                     "from {} is expected", max_bytes_, min_log_max_bytes));
    }
    options_.log_limits.max_bytes = *n;
  }
  if (!backups_.empty()) {
    const auto n = number_in(backups_, 1, max_log_backups);
    if (!n) {
      return usage_error(fmt::format("invalid value '{}' for '--log-backups': a number from 1 to {} "
                                     "is expected", backups_, max_log_backups));
    }
    // `n` is at most max_log_backups here, so the narrowing loses nothing as long as that constant
    // fits an unsigned.
    options_.log_limits.backups = static_cast<unsigned>(*n);
  }
  return std::nullopt;
}

void Parser::fill_in_paths(const std::string& default_socket) {
  // The socket has to be settled first, since the default state directory is derived from it. This
  // runs for every command, so the ones that ask a supervisor get the same default socket as the
  // one that listens.
  if (options_.socket_file.empty()) options_.socket_file = default_socket;
  if (options_.state_dir.empty()) {
    // Beside the socket; a socket named without a directory keeps its state in "state".
    options_.state_dir =
        options_.socket_file.find('/') == std::string::npos
            ? "state"
            : posix::join_path(posix::parent_directory(options_.socket_file), "state");
  }
}

// Known once the whole line is read, since the command may follow its options.
std::optional<OptionsExit> Parser::check_command_options() const {
  const auto command = options_.command;
  // Worded to end the messages below: "-n 5" without a command gives "'-n' is not an option of the
  // supervisor", and with status it ends in "'status'".
  const std::string name =
      command == Command::serve ? "the supervisor" : fmt::format("'{}'", name_of(command));
  // Comes before the option checks, so "stop --json" is told about the missing service first. A
  // service given as an empty word is caught here too.
  if (controls(command) && options_.service.empty()) {
    return usage_error(fmt::format("'{}' needs the SERVICE", name_of(command)));
  }
  // Goes through the table, not the line, so when several options do not fit, the one named is the
  // first in `valued_`, and these come before the flags.
  for (const auto& v : valued_) {
    if (v.seen && std::find(v.commands.begin(), v.commands.end(), command) == v.commands.end()) {
      return usage_error(fmt::format("'{}' is not an option of {}", v.name, name));
    }
  }
  for (const auto& f : flags_) {
    if (*f.target && std::find(f.commands.begin(), f.commands.end(), command) == f.commands.end()) {
      return usage_error(fmt::format("'{}' is not an option of {}", f.name, name));
    }
  }
  return std::nullopt;
}

std::optional<OptionsExit> Parser::read_logs_look() {
  // Zero is allowed, so "logs -n 0 -f" prints just what is added from then on. This step runs for
  // every command, but check_command_options has already refused these options outside logs, so
  // elsewhere both strings are empty here.
  if (!lines_.empty()) {
    const auto n = number_in(lines_, 0, max_log_lines);
    if (!n) {
      return usage_error(fmt::format("invalid value '{}' for '{}': a number from 0 to {} is "
                                     "expected", lines_, lines_name_, max_log_lines));
    }
    options_.lines = *n;
  }
  // No option and "auto" mean the same. The words must match exactly; "Always" is an error.
  if (colour_.empty() || colour_ == "auto") {
    options_.colour = ColourWhen::auto_;
  } else if (colour_ == "always" || colour_ == "never") {
    options_.colour = colour_ == "always" ? ColourWhen::always : ColourWhen::never;
  } else {
    return usage_error(fmt::format("invalid value '{}' for '--color': always, never or auto is "
                                   "expected", colour_));
  }
  return std::nullopt;
}

std::variant<Options, OptionsExit> Parser::finish(const std::string& default_socket) {
  // Goes first so that a misplaced option is reported as misplaced: "status -n x" says that -n is
  // not an option of status, not that x is a bad number. The explicit moves are needed because
  // neither `*exit` nor a member is moved implicitly by a return.
  if (auto exit = check_command_options()) return std::move(*exit);
  if (auto exit = read_log_limits()) return std::move(*exit);
  if (auto exit = read_logs_look()) return std::move(*exit);
  fill_in_paths(default_socket);
  // Empties `options_`, so a parser is used for one parse and finish is called once, last.
  return std::move(options_);
}

}  // namespace

std::variant<Options, OptionsExit> parse_options(const std::vector<std::string>& words,
                                                 const std::string& default_socket) {
  Parser parser;
  // Starts at 1 to skip the program's name; with no further words, finish alone yields the
  // defaults. take may advance `i` itself: for "--socket a status" it starts at 1, take_value
  // moves it to 2 for the value, and the loop goes on at 3 with "status".
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (auto exit = parser.take(words, i)) return std::move(*exit);
  }
  return parser.finish(default_socket);
}

}  // namespace jorv_proc_dev
