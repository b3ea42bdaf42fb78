// The command line of jorv_proc_dev.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "jorv_proc_dev/rotating_log.hpp"
#include "jorv_proc_sdk/command_line.hpp"

namespace jorv_proc_dev {

// Bounds of what --log-max-bytes and --log-backups accept.
inline constexpr std::uint64_t min_log_max_bytes = 1024;
inline constexpr unsigned max_log_backups = 99;

enum class Command {
  serve,   // run as the supervisor
  status,  // ask the one at the socket what runs
  logs,    // print the ends of the actions' logs, and follow them
  start,   // start, stop or restart one service, and wait until it has settled
  stop,
  restart,
  complete_names,  // unlisted: the names bash completion offers, one per line
};

// Whether `logs` passes the colour codes of the logs on.
enum class ColourWhen { auto_, always, never };

// The most lines `logs -n` takes.
inline constexpr std::uint64_t max_log_lines = 1'000'000'000;

struct Options {
  Command command = Command::serve;
  // start, stop, restart: the service.
  std::string service;
  // restart SERVICE/ACTION: the action, alone; empty for the whole service.
  std::string action;
  // status: the services asked about, logs: the actions, each once; empty for all.
  std::vector<std::string> names;
  bool json = false;  // status: the answer as JSON
  std::uint64_t lines = 10;
  bool follow = false;
  ColourWhen colour = ColourWhen::auto_;
  std::string socket_file;
  std::string state_dir;
  // The supervisor's own log; empty: standard error.
  std::string log_file;
  // For the actions' logs and log_file alike.
  LogLimits log_limits;
  // Start empty, not with what the supervisor before it saved in state_dir.
  bool no_restore = false;
  // An unhealthy action counts as a failed attempt instead of being only shown.
  bool restart_unhealthy = false;
  friend bool operator==(const Options&, const Options&) = default;
};

// What to print instead of running: help or version (stdout, 0) or a usage error (stderr, 2).
using OptionsExit = jorv_proc_sdk::CommandLineExit;

// Parses `words` (the first is the invocation path). Without --socket the socket is
// `default_socket`; without --state-dir the state directory is "state" beside the socket.
std::variant<Options, OptionsExit> parse_options(const std::vector<std::string>& words,
                                                 const std::string& default_socket);

}  // namespace jorv_proc_dev
