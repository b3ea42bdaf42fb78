#include "jorv_proc_sdk/environment.hpp"

#include <cstdlib>

#include "text/utf8.hpp"

namespace jorv_proc_sdk {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  // Building a std::string from a null pointer is undefined, so the unset case has to leave first.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> utf8_variable(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (value && !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> chosen_socket_base(const EnvLookup& env) {
  return utf8_variable(env, "JORV_SOCKET_DIR");
}

bool use_styling(const std::optional<std::string>& no_color,
                 const std::optional<std::string>& clicolor_force,
                 const std::optional<std::string>& clicolor, const std::optional<std::string>& term,
                 bool is_terminal) {
  if (no_color && !no_color->empty()) return false;
  if (clicolor_force && *clicolor_force != "0") return true;
  if (clicolor && *clicolor == "0") return false;
  // An unset TERM compares unequal to "dumb", so a terminal without TERM is styled.
  return is_terminal && term != "dumb";
}

}  // namespace jorv_proc_sdk
