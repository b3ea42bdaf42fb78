// What the command lines of jorv_biz and jorv_proc_dev share: the exit that prints instead of
// running, and the texts of the mistakes both refuse.
#pragma once

#include <string>
#include <string_view>

namespace jorv_proc_sdk {

// What to print instead of running: help or version (stdout, 0) or a usage error (stderr, 2).
struct CommandLineExit {
  std::string out;
  std::string err;
  int status = 0;

  // Help or version.
  static CommandLineExit printed(std::string out) { return {std::move(out), {}, 0}; }
  // A usage error.
  static CommandLineExit refused(std::string err) { return {{}, std::move(err), 2}; }

  friend bool operator==(const CommandLineExit&, const CommandLineExit&) = default;
};

// The pieces of a usage error, each styled as its stream wants it.
struct UsageError {
  std::string_view label = "error:";
  std::string_view description;
  // Lines between the description and the usage, each block followed by a blank line.
  std::string_view tip;
  // The usage lines, each ending in a newline.
  std::string_view usage;
  std::string_view help_option = "--help";
};

// The refusal: "error: DESCRIPTION", a blank line, the tip, the usage, a blank line and
// "For more information, try '--help'.".
CommandLineExit usage_error(const UsageError& e);

// "unexpected argument 'SHOWN' found"
std::string unexpected_argument(std::string_view shown);
// "the argument 'OPTION' cannot be used multiple times"
std::string repeated_argument(std::string_view option);

}  // namespace jorv_proc_sdk
