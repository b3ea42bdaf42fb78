// What an action asks of each of its runs besides starting and stopping, apart from processes
// and clocks: how long a run may last ("timeout_ms") and whether it runs on a pseudo-terminal
// ("tty"). Plain functions of the registration.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "jorv_proc_sdk/records.hpp"

namespace jorv_proc_dev {

// How long a run may last before it is stopped as a failed attempt: nothing when
// "timeout_ms" is absent, 0 or less; saturated as every duration from the wire.
std::optional<std::chrono::milliseconds> run_time_limit(const jorv_proc_sdk::ActionSpec& spec);

// Why a run was stopped, for the log and status: "ran past its time limit of 5 s" (whole
// seconds) or "... of 300 ms".
std::string past_time_limit(std::chrono::milliseconds limit);

// Whether its runs have a pseudo-terminal for standard input, output and error ("tty" true).
bool runs_on_terminal(const jorv_proc_sdk::ActionSpec& spec);

}  // namespace jorv_proc_dev
