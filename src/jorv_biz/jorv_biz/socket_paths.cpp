/*
 * Works out socket paths purely as text: a base directory taken from the environment, then the
 * service name, then the socket's file name. The overloads without a lookup pass process_env, so
 * tests or callers can supply another environment through the others. quote_raw serves the fatal
 * message about a HOME that is not UTF-8.
 */
#include "jorv_biz/socket_paths.hpp"

#include <fmt/format.h>

#include "jorv_biz/fatal.hpp"
#include "posix/path.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace jorv_biz {
namespace {

// Valid text as messages quote it, without the quotes around it.
void append_escaped_valid(std::string& out, std::string_view text) {
  const std::string quoted = text::quote_for_message(text);
  out.append(quoted, 1, quoted.size() - 2);
}

}  // namespace

// Alternates between a valid run, escaped as text, and the faulty bytes after it, written in hex.
// The bytes 61 FF 62 come out as "a\xFFb", quotes included.
std::string quote_raw(std::string_view raw) {
  std::string out = "\"";
  while (!raw.empty()) {
    const auto fault = text::check_utf8(raw);
    if (!fault) {
      append_escaped_valid(out, raw);
      break;
    }
    append_escaped_valid(out, raw.substr(0, fault->valid_up_to));
    raw.remove_prefix(fault->valid_up_to);
    // Without an error length the text ends in the middle of a sequence, so all the bytes left are
    // faulty.
    const std::size_t bad = fault->error_len.value_or(raw.size());
    for (std::size_t i = 0; i < bad; ++i) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(raw[i]));
    }
    raw.remove_prefix(bad);
  }
  out += '"';
  return out;
}

std::string socket_dir(const EnvLookup& env) {
  std::string base;
  // Not the supervisor's rule: HOME joined as text (a trailing "/" stays), no /tmp fallback.
  if (auto dir = jorv_proc_sdk::chosen_socket_base(env)) {
    base = std::move(*dir);
  } else {
    // The code below relies on fatal() not returning, since it dereferences `home` without another
    // check. HOME=/home/u gives /home/u/jorv/var/sockets/jorv_biz in the end.
    auto home = env("HOME");
    if (!home) fatal("HOME must be set: NotPresent");
    if (!text::is_valid_utf8(*home)) {
      fatal(fmt::format("HOME must be set: NotUnicode({})", quote_raw(*home)));
    }
    base = fmt::format("{}/{}", *home, jorv_proc_sdk::socket_base_in_home);
  }
  return posix::join_path(base, service_name);
}

std::string socket_dir() { return socket_dir(process_env); }

std::string socket_path(std::string_view name, const EnvLookup& env) {
  return posix::join_path(socket_dir(env), fmt::format("{}.sock", name));
}

std::string socket_path(std::string_view name) { return socket_path(name, process_env); }

}  // namespace jorv_biz
