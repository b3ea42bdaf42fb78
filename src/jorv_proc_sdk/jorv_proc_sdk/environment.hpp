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

// The socket paths are joined by the file system's one rule.
using posix::join_path;

}  // namespace jorv_proc_sdk
