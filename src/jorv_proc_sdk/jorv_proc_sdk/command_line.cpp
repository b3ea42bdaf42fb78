#include "jorv_proc_sdk/command_line.hpp"

#include <fmt/format.h>

namespace jorv_proc_sdk {

CommandLineExit usage_error(const UsageError& e) {
  return CommandLineExit::refused(fmt::format("{} {}\n\n{}{}\nFor more information, try '{}'.\n",
                                              e.label, e.description, e.tip, e.usage,
                                              e.help_option));
}

std::string unexpected_argument(std::string_view shown) {
  return fmt::format("unexpected argument '{}' found", shown);
}

std::string repeated_argument(std::string_view option) {
  return fmt::format("the argument '{}' cannot be used multiple times", option);
}

}  // namespace jorv_proc_sdk
