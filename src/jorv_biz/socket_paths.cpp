/*
 * Works out socket paths from the environment and quotes raw bytes for error reports. The
 * overloads without a lookup pass in process_env, and socket_path builds on socket_dir. The two
 * halves meet when HOME is not UTF-8: its quoted bytes go into the fatal message.
 */
#include "jorv_biz/socket_paths.hpp"

#include <fmt/format.h>

#include "jorv_biz/fatal.hpp"
#include "openrpc/utf8.hpp"

namespace jorv_biz {
namespace {

constexpr std::string_view service_name = "jorv_biz";

// Expects valid UTF-8; bytes of multi-byte characters pass through unchanged.
void append_escaped_valid(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Other control characters would garble the terminal the report lands on.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

std::string quote_raw(std::string_view raw) {
  std::string out = "\"";
  while (!raw.empty()) {
    // Each round writes the valid part before the fault, then the faulty bytes in hex, and goes on
    // behind them.
    const auto fault = openrpc::check_utf8(raw);
    if (!fault) {
      append_escaped_valid(out, raw);
      break;
    }
    append_escaped_valid(out, raw.substr(0, fault->valid_up_to));
    raw.remove_prefix(fault->valid_up_to);
    // Without a length, everything left counts as faulty.
    const std::size_t bad = fault->error_len.value_or(raw.size());
    for (std::size_t i = 0; i < bad; ++i) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(raw[i]));
    }
    raw.remove_prefix(bad);
  }
  out += '"';
  return out;
}

std::filesystem::path socket_dir(const EnvLookup& env) {
  std::string base;
  if (auto dir = jorv_proc_sdk::utf8_variable(env, "JORV_SOCKET_DIR")) {
    base = std::move(*dir);
  } else {
    auto home = env("HOME");
    if (!home) fatal("HOME must be set: NotPresent");
    if (!openrpc::is_valid_utf8(*home)) {
      fatal(fmt::format("HOME must be set: NotUnicode({})", quote_raw(*home)));
    }
    // A slash is added even if HOME ends in one: "/h/" gives "/h//jorv/var/sockets".
    base = *home + "/jorv/var/sockets";
  }
  return join_path(base, service_name);
}

std::filesystem::path socket_dir() { return socket_dir(process_env); }

std::string socket_path(std::string_view name, const EnvLookup& env) {
  return join_path(socket_dir(env).string(), fmt::format("{}.sock", name));
}

std::string socket_path(std::string_view name) { return socket_path(name, process_env); }

}  // namespace jorv_biz
