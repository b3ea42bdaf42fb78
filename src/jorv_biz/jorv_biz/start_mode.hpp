// The start mode: registers the program's two components with the supervisor and starts them.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "jorv_biz/error.hpp"
#include "jorv_proc_sdk/records.hpp"

namespace jorv_biz {

// The "action.set" records of the backend and the administration component, scripts in
// `executable_dir`, health checks and kill rules on the given sockets.
std::vector<jorv_proc_sdk::ActionSpec> component_actions(const std::string& executable_dir,
                                                         const std::string& rpc_socket,
                                                         const std::string& ui_socket);

// The directory of the running executable (links resolved), as lossy UTF-8 text;
// the system error text when the kernel cannot tell.
Result<std::string> executable_dir();

// Register, restart and wait until running; two lines on standard output on success.
boost::asio::awaitable<Result<void>> run_start_mode();

}  // namespace jorv_biz
