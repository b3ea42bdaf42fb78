// The supervisor's JSON-RPC 2.0 side: one request body in, one response body out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "jorv_proc_dev/supervisor.hpp"

namespace jorv_proc_dev {

// Decodes `body`, calls the method on `supervisor` and returns the compact response; a
// request without "id" (a notification) gets the empty text. Never fails: every fault is
// answered with an error object.
std::string handle_request(std::string_view body, Supervisor& supervisor);

// The JSON-RPC error code a refusal of `kind` is answered with: JSON-RPC's own "Invalid
// params", or the supervisor's own from -32000 down.
std::int64_t error_code(RefusalKind kind);

}  // namespace jorv_proc_dev
