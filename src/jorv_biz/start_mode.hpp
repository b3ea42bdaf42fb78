// The start mode (placeholder).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "jorv_biz/error.hpp"

namespace jorv_biz {

boost::asio::awaitable<Result<void>> run_start_mode();

}  // namespace jorv_biz
