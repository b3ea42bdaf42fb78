// The command line: `Args`, the parser and the texts it prints (help, version, usage errors).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "jorv_proc_sdk/command_line.hpp"

namespace jorv_biz {

inline constexpr std::string_view command_name = "jorv_biz";

struct Args {
  bool start = false;
  bool stop = false;

  friend bool operator==(const Args&, const Args&) = default;
};

// What to print instead of running a mode: help or version (stdout, 0) or a usage error
// (stderr, 2).
using ParseExit = jorv_proc_sdk::CommandLineExit;

// Whether the texts bound for each stream carry terminal styling.
struct Styling {
  bool out = false;
  bool err = false;
};

// Parses `words` (the first is the invocation path) from left to right; help and version
// end the parse when reached.
std::variant<Args, ParseExit> parse_command_line(const std::vector<std::string>& words,
                                                 Styling styling);

// Jaro similarity of two byte strings, from 0 (nothing alike) to 1 (equal).
double jaro_similarity(std::string_view a, std::string_view b);

}  // namespace jorv_biz
