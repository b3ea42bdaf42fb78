// The supervisor's JSON-RPC 2.0 side: one request body in, one response body out.
#pragma once

#include <string>
#include <string_view>

#include "jorv_proc_dev/supervisor.hpp"

namespace jorv_proc_dev {

// Decodes `body`, calls the method on `supervisor` and returns the compact response; a
// request without "id" (a notification) gets the empty text. Never fails: every fault is
// answered with an error object.
std::string handle_request(std::string_view body, Supervisor& supervisor);

}  // namespace jorv_proc_dev
