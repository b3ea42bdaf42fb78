#include "jorv_proc_dev/shown_members.hpp"

#include <string_view>

#include <fmt/format.h>

#include "text/quote.hpp"

namespace jorv_proc_dev {

std::vector<std::string> log_level_not_carried_out(const jorv_proc_sdk::ActionSpec& spec) {
  if (!spec.log_level_max) return {};
  return {fmt::format("log_level_max {} (output is not filtered by level)", *spec.log_level_max)};
}

std::vector<std::string> service_not_carried_out(const jorv_proc_sdk::ServiceSpec& spec) {
  std::vector<std::string> out;
  // "start" is what service.restart brings a service to; no other status is acted on.
  if (spec.status && *spec.status != "start") {
    out.push_back(fmt::format(
        "status {} (a service runs from service.restart to service.stop, whatever its status)",
        text::quote_for_message(*spec.status)));
  }
  if (spec.critical == true) out.push_back("critical (a failure of it stops nothing else)");
  return out;
}

std::optional<StopNote> remove_jobs_note(const std::string& service,
                                         std::optional<bool> remove_jobs) {
  if (!remove_jobs) return std::nullopt;
  // Every stop cancels what would start the service again: its jobs. There is no other kind.
  constexpr std::string_view cancelled =
      "its pending restart, the starts waiting for others and the restart delays are cancelled";
  if (*remove_jobs) {
    return StopNote{spdlog::level::info,
                    fmt::format("service {}: stop: remove_jobs: {}, as by every stop", service,
                                cancelled)};
  }
  return StopNote{spdlog::level::warn,
                  fmt::format("service {}: stop: not carried out: remove_jobs false ({} all "
                              "the same)",
                              service, cancelled)};
}

}  // namespace jorv_proc_dev
