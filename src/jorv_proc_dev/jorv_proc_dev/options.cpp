#include "jorv_proc_dev/options.hpp"

#include <chrono>

#include <fmt/format.h>

#include "build_info/build_info.hpp"
#include "jorv_proc_dev/supervisor.hpp"

namespace jorv_proc_dev {
namespace {

constexpr std::string_view usage = "Usage: jorv_proc_dev [--socket PATH] [--state-dir DIR]\n";

// Built from the supervisor's own defaults, so that the text cannot drift from them.
std::string help_text() {
  return fmt::format(
    "jorv_proc_dev — development process supervisor for jorv_biz\n"
    "\n"
    "{}"
    "\n"
    "Serves JSON-RPC 2.0 over HTTP/1.1 (POST /rpc) on a Unix socket: action.set,\n"
    "service.set, service.restart, service.status and service.stop. Actions with the\n"
    "interpreter \"exec\" run their script directly (no shell), in \"dir\" when given;\n"
    "their output is appended to DIR/<action>.log.\n"
    "Actions get this supervisor's own environment, with the action's \"env\" laid over it.\n"
    "An action is \"starting\" until its process has stayed up for \"stability_period_ms\"\n"
    "(default {}), then \"running\". A process that exits is restarted per its retry\n"
    "policy (without one it is not restarted; \"delay_ms\" defaults to {} and\n"
    "\"max_attempts\" to {}; coming up renews the attempts); when they run out, or when it\n"
    "has not come up within \"start_timeout_ms\" (restarts included), the action fails.\n"
    "A failed action makes its service \"failed\" once its other actions are stopped.\n"
    "When a process ends, whatever it left in its process group is killed. Stops send\n"
    "\"stop_signal\" (default SIGTERM), then SIGKILL after \"stop_timeout_ms\" (default\n"
    "{}). Durations beyond what the clock can count mean \"for ever\".\n"
    "Service states: created, starting, running, stopping, failed, exited.\n"
    "Health checks and \"kill_other\" are recorded and logged, not enforced.\n"
    "Only the user running it may connect. The directories of the socket and of the logs,\n"
    "and those above them, must be its user's (or root's, above) and writable by nobody\n"
    "else (a sticky one such as /tmp excepted); missing ones are made 0700. Log files are\n"
    "never opened through a link. SIGINT or SIGTERM stops every action and sends SIGTERM\n"
    "to what left their process groups; after {} s SIGKILL ends whatever remains. As child\n"
    "subreaper it reaps what its actions leave behind, and nothing it started outlives it.\n"
    "Then it removes the socket and exits.\n"
    "\n"
    "Options:\n"
    "      --socket PATH     Socket to listen on (default: the path jorv_biz looks for,\n"
    "                        from JORV_PROC_SOCKET, JORV_SOCKET_DIR or HOME)\n"
    "      --state-dir DIR   Directory of the action log files (default: state beside\n"
    "                        the socket)\n"
    "  -h, --help            Print help\n"
    "  -V, --version         Print version\n",
    usage, default_stability_period_ms, default_delay_ms, default_max_attempts, default_stop_timeout_ms,
    std::chrono::duration_cast<std::chrono::seconds>(default_shutdown_grace).count());
}

OptionsExit usage_error(std::string message) {
  return {.out = {},
          .err = fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, usage),
          .status = 2};
}

}  // namespace

std::variant<Options, OptionsExit> parse_options(const std::vector<std::string>& words,
                                                 const std::string& default_socket) {
  Options options;
  bool have_socket = false, have_state = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-h" || w == "--help") return OptionsExit{.out = help_text()};
    if (w == "-V" || w == "--version") {
      return OptionsExit{.out = fmt::format("jorv_proc_dev {}\n", build_info::version)};
    }
    std::string* target = nullptr;
    bool* seen = nullptr;
    std::string_view name;
    if (w == "--socket" || w.starts_with("--socket=")) {
      target = &options.socket_file, seen = &have_socket, name = "--socket";
    } else if (w == "--state-dir" || w.starts_with("--state-dir=")) {
      target = &options.state_dir, seen = &have_state, name = "--state-dir";
    } else {
      return usage_error(fmt::format("unexpected argument '{}' found", w));
    }
    if (*seen) return usage_error(fmt::format("the argument '{}' cannot be used multiple times", name));
    *seen = true;
    if (w.size() > name.size()) {
      *target = w.substr(name.size() + 1);
    } else if (i + 1 < words.size()) {
      *target = words[++i];
    } else {
      return usage_error(fmt::format("a value is required for '{}' but none was supplied", name));
    }
    if (target->empty()) return usage_error(fmt::format("'{}' needs a non-empty value", name));
  }
  if (!have_socket) options.socket_file = default_socket;
  if (!have_state) {
    const auto slash = options.socket_file.rfind('/');
    options.state_dir = slash == std::string::npos ? "state"
                        : slash == 0               ? "/state"
                                                   : options.socket_file.substr(0, slash) + "/state";
  }
  return options;
}

}  // namespace jorv_proc_dev
