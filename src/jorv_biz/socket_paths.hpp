// Where the program's Unix sockets live: {base}/jorv_biz/{name}.sock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace jorv_biz {

// Reads one environment variable as raw bytes; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment, read afresh at every call.
std::optional<std::string> process_env(const char* name);

// The service's socket directory: JORV_SOCKET_DIR when set and UTF-8, else
// "{HOME}/jorv/var/sockets", joined with "jorv_biz". Does not touch the file system.
// Stops the process fatally when neither variable is usable.
std::filesystem::path socket_dir(const EnvLookup& env);
std::filesystem::path socket_dir();

// socket_dir() joined with "{name}.sock", computed afresh at every call.
std::string socket_path(std::string_view name, const EnvLookup& env);
std::string socket_path(std::string_view name);

// `base` and `component` joined by exactly one "/" unless `base` is empty or already ends
// with one; nothing else is normalised.
std::string join_path(std::string_view base, std::string_view component);

// `raw` in double quotes with quotes and backslashes escaped and each byte that is not
// part of valid UTF-8 written as \xHH.
std::string quote_raw(std::string_view raw);

}  // namespace jorv_biz
