// Where the program's Unix sockets live: {base}/jorv_biz/{name}.sock.
#pragma once

#include <string>
#include <string_view>

#include "jorv_proc_sdk/environment.hpp"

namespace jorv_biz {

using jorv_proc_sdk::EnvLookup;
using jorv_proc_sdk::process_env;

// The supervisor service of the program's components; it also names their socket directory.
inline constexpr std::string_view service_name = "jorv_biz";

// The service's socket directory: JORV_SOCKET_DIR when set and UTF-8, else
// "{HOME}/jorv/var/sockets", joined with "jorv_biz". Does not touch the file system.
// Stops the process fatally when neither variable is usable.
std::string socket_dir(const EnvLookup& env);
std::string socket_dir();

// socket_dir() joined with "{name}.sock", computed afresh at every call.
std::string socket_path(std::string_view name, const EnvLookup& env);
std::string socket_path(std::string_view name);

// `raw` in double quotes with quotes and backslashes escaped and each byte that is not
// part of valid UTF-8 written as \xHH.
std::string quote_raw(std::string_view raw);

}  // namespace jorv_biz
