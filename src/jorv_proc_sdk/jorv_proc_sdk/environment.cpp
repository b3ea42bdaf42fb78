#include "jorv_proc_sdk/environment.hpp"

#include <cstdlib>

#include "openrpc/utf8.hpp"

namespace jorv_proc_sdk {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> utf8_variable(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (value && !openrpc::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace jorv_proc_sdk
