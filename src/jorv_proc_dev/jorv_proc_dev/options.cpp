#include "jorv_proc_dev/options.hpp"

#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "build_info/build_info.hpp"
#include "jorv_proc_dev/health.hpp"
#include "jorv_proc_dev/server.hpp"
#include "jorv_proc_dev/supervisor.hpp"
#include "posix/path.hpp"

namespace jorv_proc_dev {
namespace {

constexpr std::string_view usage =
    "Usage: jorv_proc_dev [--socket PATH] [--state-dir DIR] [--log-file FILE]\n"
    "                     [--log-max-bytes N] [--log-backups N] [--no-restore]\n"
    "                     [--restart-unhealthy]\n"
    "       jorv_proc_dev status [SERVICE] [--socket PATH]\n";

// Built from the supervisor's own defaults, so that the text cannot drift from them.
std::string help_text() {
  const ServerOptions server;
  return fmt::format(
    "jorv_proc_dev — development process supervisor for jorv_biz\n"
    "\n"
    "{}"
    "\n"
    "Serves JSON-RPC 2.0 over HTTP/1.1 (POST /rpc) on a Unix socket: action.set,\n"
    "service.set, service.restart, service.status and service.stop, and for its own\n"
    "status command jorv_proc_dev.status. Actions with the interpreter \"exec\" run their\n"
    "script directly (no shell), in \"dir\" when given; their output goes through a pipe\n"
    "that it drains into DIR/<action>.log.\n"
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
    "without a target, or naming another action to run as the check, is not carried out,\n"
    "and status and the log say so.\n"
    "Before each start of an action (restarts included), \"kill_other\" ends stale owners:\n"
    "the processes listening at its \"socket\" paths or on its TCP \"port\"s, narrowed to\n"
    "the command names of \"process_filters\" (given alone, this user's processes of those\n"
    "names), after stopping the run of its \"action\". Each gets the action's stop signal,\n"
    "then SIGKILL after its stop time (at most 5 s); the start waits at most 1 s more and\n"
    "then goes on, saying so. It never ends a process of another user, itself, its\n"
    "ancestors, pid 1 or a run of another action; each one ended or passed over is logged.\n"
    "What it cannot use (a port outside 1-65535, a relative socket path) is logged and\n"
    "shown by status as not carried out.\n"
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
    "status prints each service (or SERVICE alone) and its actions: state, pid, time up,\n"
    "restarts, last exit and why it failed, and the log file; then its health and the\n"
    "last probe's reason (a service's health is the worst of its actions'). It exits with\n"
    "0 when they all run, 3 when one does not, 4 for an unknown service, 1 when the\n"
    "supervisor cannot be reached. States are coloured on a terminal (see NO_COLOR and CLICOLOR_FORCE).\n"
    "\n"
    "Options:\n"
    "      --socket PATH       Socket to listen on, or to ask (default: the path jorv_biz\n"
    "                          looks for, from JORV_PROC_SOCKET, JORV_SOCKET_DIR or HOME)\n"
    "      --state-dir DIR     Directory of the action log files and the registrations\n"
    "                          (default: state beside the socket)\n"
    "      --log-file FILE     This supervisor's own log (default: standard error)\n"
    "      --log-max-bytes N   Size at which a log file rotates, at least {} (default:\n"
    "                          {}, 10 MiB)\n"
    "      --log-backups N     Older log files kept, 1 to {} (default: {})\n"
    "      --no-restore        Start with no registrations, not with those saved in DIR\n"
    "      --restart-unhealthy Count an action turning unhealthy as a failed attempt: it is\n"
    "                          stopped and restarted per its retry policy\n"
    "  -h, --help              Print help\n"
    "  -V, --version           Print version\n",
    usage, default_stability_period_ms, default_delay_ms, min_restart_delay_ms, default_max_attempts,
    default_crash_loop_limit.starts,
    std::chrono::duration_cast<std::chrono::seconds>(default_crash_loop_limit.window).count(),
    default_stop_timeout_ms, max_actions, max_services, max_stored_bytes, default_health_timeout_ms / 1000,
    default_health_interval_ms / 1000, min_health_interval_ms, default_health_start_period_ms,
    default_health_retries, server.max_request_bytes,
    std::chrono::duration_cast<std::chrono::seconds>(server.request_time_limit).count(),
    std::chrono::duration_cast<std::chrono::seconds>(default_shutdown_grace).count(),
    min_log_max_bytes, default_log_max_bytes, max_log_backups, default_log_backups);
}

// A decimal number from `low` to `high`, digits only.
std::optional<std::uint64_t> number_in(std::string_view text, std::uint64_t low, std::uint64_t high) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < low || n > high) {
    return std::nullopt;
  }
  return n;
}

OptionsExit usage_error(std::string_view description) {
  return jorv_proc_sdk::usage_error({.description = description, .usage = usage});
}

OptionsExit not_of_status(std::string_view option) {
  return usage_error(fmt::format("'{}' is not an option of 'status'", option));
}

// One parse from left to right: the options taken so far, and the values of those that take
// one, as given.
class Parser {
 public:
  Parser() = default;
  Parser(const Parser&) = delete;  // `valued_` points into it
  Parser& operator=(const Parser&) = delete;

  // Takes words[i], and the value after it when the option takes that; what to print instead
  // of running ends the parse.
  std::optional<OptionsExit> take(const std::vector<std::string>& words, std::size_t& i);
  // Checks the numbers given and fills in the defaults.
  std::variant<Options, OptionsExit> finish(const std::string& default_socket);

 private:
  struct Valued {
    std::string_view name;
    std::string* target;
    bool seen = false;
  };

  Valued* option_named(const std::string& word);
  std::optional<OptionsExit> take_word(const std::string& word, std::size_t i);
  // A flag of the supervisor, which sets `value` to `set_to` once.
  std::optional<OptionsExit> take_switch(std::string_view name, bool& value, bool set_to);
  std::optional<OptionsExit> take_value(Valued& option, const std::vector<std::string>& words,
                                        std::size_t& i);
  std::optional<OptionsExit> read_log_limits();
  void fill_in_paths(const std::string& default_socket);

  Options options_;
  std::string max_bytes_, backups_;
  Valued valued_[5] = {{"--socket", &options_.socket_file},
                       {"--state-dir", &options_.state_dir},
                       {"--log-file", &options_.log_file},
                       {"--log-max-bytes", &max_bytes_},
                       {"--log-backups", &backups_}};
};

std::optional<OptionsExit> Parser::take(const std::vector<std::string>& words, std::size_t& i) {
  const std::string& w = words[i];
  if (w == "-h" || w == "--help") return OptionsExit::printed(help_text());
  if (w == "-V" || w == "--version") {
    return OptionsExit::printed(fmt::format("jorv_proc_dev {}\n", build_info::version));
  }
  if (Valued* option = option_named(w)) return take_value(*option, words, i);
  if (w == "--no-restore") return take_switch(w, options_.restore, false);
  if (w == "--restart-unhealthy") return take_switch(w, options_.restart_unhealthy, true);
  return take_word(w, i);
}

std::optional<OptionsExit> Parser::take_switch(std::string_view name, bool& value, bool set_to) {
  if (options_.command == Command::status) return not_of_status(name);
  if (value == set_to) return usage_error(jorv_proc_sdk::repeated_argument(name));
  value = set_to;
  return std::nullopt;
}

// The option `word` names, alone or with "=VALUE"; null for none.
Parser::Valued* Parser::option_named(const std::string& word) {
  Valued* option = nullptr;
  for (auto& v : valued_) {
    if (word == v.name ||
        (word.starts_with(v.name) && word.size() > v.name.size() && word[v.name.size()] == '=')) {
      option = &v;
    }
  }
  return option;
}

// A word that is no option: the command "status" first, then its one service.
std::optional<OptionsExit> Parser::take_word(const std::string& word, std::size_t i) {
  if (i == 1 && word == "status") {
    options_.command = Command::status;
    return std::nullopt;
  }
  if (options_.command == Command::status && options_.service.empty() && !word.starts_with('-')) {
    options_.service = word;
    return std::nullopt;
  }
  return usage_error(jorv_proc_sdk::unexpected_argument(word));
}

std::optional<OptionsExit> Parser::take_value(Valued& option, const std::vector<std::string>& words,
                                              std::size_t& i) {
  const std::string_view name = option.name;
  if (options_.command == Command::status && name != "--socket") return not_of_status(name);
  if (option.seen) return usage_error(jorv_proc_sdk::repeated_argument(name));
  option.seen = true;
  const std::string& w = words[i];
  if (w.size() > name.size()) {
    *option.target = w.substr(name.size() + 1);
  } else if (i + 1 < words.size()) {
    *option.target = words[++i];
  } else {
    return usage_error(fmt::format("a value is required for '{}' but none was supplied", name));
  }
  if (option.target->empty()) return usage_error(fmt::format("'{}' needs a non-empty value", name));
  return std::nullopt;
}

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
    options_.log_limits.backups = static_cast<unsigned>(*n);
  }
  return std::nullopt;
}

void Parser::fill_in_paths(const std::string& default_socket) {
  if (options_.socket_file.empty()) options_.socket_file = default_socket;
  if (options_.state_dir.empty()) {
    // Beside the socket; a socket named without a directory keeps its state in "state".
    options_.state_dir =
        options_.socket_file.find('/') == std::string::npos
            ? "state"
            : posix::join_path(posix::parent_directory(options_.socket_file), "state");
  }
}

std::variant<Options, OptionsExit> Parser::finish(const std::string& default_socket) {
  if (auto exit = read_log_limits()) return std::move(*exit);
  fill_in_paths(default_socket);
  return std::move(options_);
}

}  // namespace

std::variant<Options, OptionsExit> parse_options(const std::vector<std::string>& words,
                                                 const std::string& default_socket) {
  Parser parser;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (auto exit = parser.take(words, i)) return std::move(*exit);
  }
  return parser.finish(default_socket);
}

}  // namespace jorv_proc_dev
