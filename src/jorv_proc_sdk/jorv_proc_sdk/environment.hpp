// Reading the environment, and the one rule for joining the socket paths built from it.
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

// `base` and `component` joined by one "/", left out when `base` is empty or already ends
// with "/". Nothing else is normalised.
std::string join_path(std::string_view base, std::string_view component);

}  // namespace jorv_proc_sdk
