// Reading the environment, and the step that the socket paths built from it share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// The base directory of every service's socket directory when the user chose one:
// JORV_SOCKET_DIR when set and valid UTF-8, unchanged (the empty text included).
std::optional<std::string> chosen_socket_base(const EnvLookup& env);

// Where the base lies under the home directory when none is chosen.
inline constexpr std::string_view socket_base_in_home = "jorv/var/sockets";

}  // namespace jorv_proc_sdk
