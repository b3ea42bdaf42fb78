// The stop mode: stops the program's service through the supervisor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "jorv_biz/error.hpp"

namespace jorv_biz {

// Stop and wait until down; two lines on standard output on success.
boost::asio::awaitable<Result<void>> run_stop_mode();

}  // namespace jorv_biz
