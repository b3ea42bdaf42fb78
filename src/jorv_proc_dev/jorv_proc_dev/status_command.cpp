#include "jorv_proc_dev/status_command.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "jorv_proc_dev/rpc.hpp"
#include "jorv_proc_sdk/client.hpp"
#include "openrpc/struct_codec.hpp"
#include "text/utf8.hpp"

namespace jorv_proc_dev {
namespace {

using jorv_proc_sdk::ActionDetail;
using jorv_proc_sdk::ServiceDetail;

// What the supervisor tells of a registration, on a line of status: escaped, and a line feed too, which would begin
// a line that status did not write.
std::string on_one_line(const std::string& registered) {
  std::string out;
  for (const char c : text::escape_controls(registered)) {
    out += c == '\n' ? text::unicode_escape(U'\n') : std::string(1, c);
  }
  return out;
}

// A state word, coloured by what it means for the developer: up, on its way, or down badly.
std::string show_state(const std::string& state, bool styled) {
  const std::string text = on_one_line(state);
  if (!styled) return text;
  if (state == "running") return "\x1b[32m" + text + "\x1b[0m";
  if (state == "failed") return "\x1b[1;31m" + text + "\x1b[0m";
  if (state == "starting" || state == "waiting" || state == "stopping") return "\x1b[33m" + text + "\x1b[0m";
  return text;
}

// The lines of what is not carried out, at `indent`.
std::string show_not_carried_out(const std::optional<std::vector<std::string>>& phrases,
                                 std::string_view indent) {
  std::string out;
  for (const auto& what : phrases.value_or(std::vector<std::string>{})) {
    out += fmt::format("{}not carried out: {}\n", indent, on_one_line(what));
  }
  return out;
}

// "description: …" at `indent`, when there is one.
std::string show_description(const std::optional<std::string>& description,
                             std::string_view indent) {
  if (!description || description->empty()) return {};
  return fmt::format("{}description: {}\n", indent, on_one_line(*description));
}

// What a service's registration says of it, a line each: its description, then its class,
// whether it is critical and the status it asks for.
std::string show_registered(const ServiceDetail& s) {
  std::string out = show_description(s.description, "  ");
  std::vector<std::string> facts;
  if (s.class_) facts.push_back("class: " + on_one_line(*s.class_));
  if (s.critical == true) facts.push_back("critical");
  if (s.status) facts.push_back("status: " + on_one_line(*s.status));
  if (!facts.empty()) out += fmt::format("  {}\n", fmt::join(facts, ", "));
  return out + show_not_carried_out(s.not_carried_out, "  ");
}

std::string show_action(const ActionDetail& a, bool styled) {
  std::string line = fmt::format("  {}: {}", on_one_line(a.name), show_state(a.state, styled));
  if (a.pid) line += fmt::format(", pid {}", *a.pid);
  if (a.up_ms) line += ", up " + describe_uptime(std::chrono::milliseconds(*a.up_ms));
  line += fmt::format(", {} restart(s)", a.restarts);
  if (a.last_exit) line += ", last exit: " + on_one_line(*a.last_exit);
  if (a.reason) line += ", " + on_one_line(*a.reason);
  line += fmt::format("\n    log {}\n", on_one_line(a.log));
  line += show_description(a.description, "    ");
  if (a.tags && !a.tags->empty()) {
    std::vector<std::string> tags;
    for (const auto& tag : *a.tags) tags.push_back(on_one_line(tag));
    line += fmt::format("    tags: {}\n", fmt::join(tags, ", "));
  }
  if (a.health_text) line += fmt::format("    health: {}\n", on_one_line(*a.health_text));
  return line + show_not_carried_out(a.not_carried_out, "    ");
}

}  // namespace

std::string describe_uptime(std::chrono::milliseconds up) {
  // Rounds down to whole seconds and turns negative times into 0. From a minute up, two units are
  // shown and the rest is cut off: 3'725'000 ms is 3725 s, 3725 / 3600 = 1 and 3725 % 3600 / 60 =
  // 2, which prints "1h 02m".
  const std::int64_t s = std::max<std::int64_t>(0, up.count() / 1000);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {:02}s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{}h {:02}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d {:02}h", s / 86400, s % 86400 / 3600);
}

std::string render_status(const std::vector<ServiceDetail>& services, bool styled) {
  // With one context, as jorv_biz alone makes, naming it would tell nothing.
  const bool contexts = std::any_of(services.begin(), services.end(), [&](const ServiceDetail& s) {
    return s.context != services.front().context;
  });
  std::string out;
  for (const auto& service : services) {
    out += on_one_line(service.name);
    if (contexts) out += " (context " + on_one_line(service.context) + ")";
    out += fmt::format(": {}, {} restart(s)", show_state(service.state, styled), service.restarts);
    if (service.health) out += ", " + on_one_line(*service.health);
    out += "\n" + show_registered(service);
    for (const auto& action : service.actions) out += show_action(action, styled);
  }
  return out;
}

boost::asio::awaitable<std::variant<jorv_proc_sdk::DevStatusOutput, StatusReport>> fetch_status(
    std::string socket_file, std::string service, std::chrono::milliseconds time_limit,
    openrpc::PeerCheck peer_check) {
  jorv_proc_sdk::SupervisorClient client(socket_file, time_limit, peer_check);
  jorv_proc_sdk::DevStatusParams params;
  if (!service.empty()) params.name = service;
  auto answer = co_await client.dev_status(std::move(params));
  if (answer) co_return std::move(*answer);
  const auto& e = answer.error();
  if (e.kind() == openrpc::ErrorKind::rpc && e.code() == error_code(RefusalKind::unknown_service)) {
    co_return StatusReport{.err = "jorv_proc_dev: " + text::escape_controls(e.text()) + "\n",
                           .status = status_unknown_service};
  }
  co_return StatusReport{.err = fmt::format("jorv_proc_dev: cannot get the status from {}: {}\n",
                                            text::escape_controls(socket_file),
                                            text::escape_controls(e.display())),
                         .status = status_unreachable};
}

boost::asio::awaitable<StatusReport> query_status(std::string socket_file, std::vector<std::string> names,
                                                  bool styled, bool json, std::chrono::milliseconds time_limit,
                                                  openrpc::PeerCheck peer_check) {
  // One question per service, so that an unknown one is told in the supervisor's words.
  if (names.empty()) names.emplace_back();
  jorv_proc_sdk::DevStatusOutput all;
  for (const auto& name : names) {
    auto answer = co_await fetch_status(socket_file, name, time_limit, peer_check);
    if (auto* failed = std::get_if<StatusReport>(&answer)) co_return std::move(*failed);
    auto& some = std::get<jorv_proc_sdk::DevStatusOutput>(answer).services;
    std::move(some.begin(), some.end(), std::back_inserter(all.services));
  }
  const auto& services = all.services;
  const bool all_running = std::all_of(services.begin(), services.end(),
                                       [](const ServiceDetail& s) { return s.state == "running"; });
  // The record as the supervisor sent it: what the text shows, under its own names.
  if (json) {
    co_return StatusReport{.out = openrpc::json::to_json(all) + "\n",
                           .status = all_running ? status_all_running : status_not_running};
  }
  if (services.empty()) co_return StatusReport{.out = "no service is registered\n"};
  co_return StatusReport{.out = render_status(services, styled),
                         .status = all_running ? status_all_running : status_not_running};
}

}  // namespace jorv_proc_dev
