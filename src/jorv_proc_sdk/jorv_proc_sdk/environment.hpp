// Reading the environment, and the rule that joins the socket paths built from it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "posix/path.hpp"

namespace jorv_proc_sdk {

// Reads one environment variable as raw bytes; nothing when it is unset. Tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment, read afresh at every call.
std::optional<std::string> process_env(const char* name);

// The variable's value when it is set and valid UTF-8 (the empty text included); nothing
// otherwise.
std::optional<std::string> utf8_variable(const EnvLookup& env, const char* name);

// Whether text for one stream carries terminal styling, from the raw values of NO_COLOR,
// CLICOLOR_FORCE, CLICOLOR and TERM (nothing when unset) and whether the stream is a
// terminal: a non-empty NO_COLOR turns it off, CLICOLOR_FORCE other than "0" on, CLICOLOR
// "0" off; otherwise a terminal that is not "dumb" has it.
bool use_styling(const std::optional<std::string>& no_color,
                 const std::optional<std::string>& clicolor_force,
                 const std::optional<std::string>& clicolor, const std::optional<std::string>& term,
                 bool is_terminal);

// The socket paths are joined by the file system's one rule.
using posix::join_path;

}  // namespace jorv_proc_sdk
