// The command line of jorv_proc_dev.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace jorv_proc_dev {

struct Options {
  std::string socket_file;
  std::string state_dir;
  friend bool operator==(const Options&, const Options&) = default;
};

// What to print instead of running: help or version (stdout, 0) or a usage error (stderr, 2).
struct OptionsExit {
  std::string out;
  std::string err;
  int status = 0;
  friend bool operator==(const OptionsExit&, const OptionsExit&) = default;
};

// Parses `words` (the first is the invocation path). Without --socket the socket is
// `default_socket`; without --state-dir the state directory is "state" beside the socket.
std::variant<Options, OptionsExit> parse_options(const std::vector<std::string>& words,
                                                 const std::string& default_socket);

}  // namespace jorv_proc_dev
