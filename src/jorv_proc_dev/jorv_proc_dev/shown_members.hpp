// The members of a registration that the supervisor shows rather than acts on (an action's
// description, tags and log_level_max; a service's description, class, critical and status)
// and a stop's remove_jobs: what of them is not carried out, in the words of the log and
// status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "jorv_proc_sdk/records.hpp"

namespace jorv_proc_dev {

// "log_level_max 3 (output is not filtered by level)" when the action has one: its output
// goes into its log as written. Empty without.
std::vector<std::string> log_level_not_carried_out(const jorv_proc_sdk::ActionSpec& spec);

// What of a service's registration is accepted but not done: a status other than "start"
// (a service runs from service.restart to service.stop whatever it says) and critical true
// (a failure of it stops nothing else). Empty when there is none.
std::vector<std::string> service_not_carried_out(const jorv_proc_sdk::ServiceSpec& spec);

// A log line on what a stop of `service` did for its remove_jobs: none when absent.
struct StopNote {
  spdlog::level::level_enum level{};
  std::string line;
  friend bool operator==(const StopNote&, const StopNote&) = default;
};
std::optional<StopNote> remove_jobs_note(const std::string& service,
                                         std::optional<bool> remove_jobs);

}  // namespace jorv_proc_dev
