// The backend mode: logging, its socket path prepared, then a wait for SIGINT.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "jorv_biz/error.hpp"

namespace jorv_biz {

// Sets up logging, creates the socket directory, removes whatever stands at rpc.sock,
// catches SIGINT, logs the version and waits for the interrupt; then logs the stop and
// removes rpc.sock again. Fails with the system error text of the first file-system or
// signal set-up step that fails.
boost::asio::awaitable<Result<void>> run_backend_mode();

}  // namespace jorv_biz
