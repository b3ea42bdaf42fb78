// Driving an event loop from a test.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace jorv_testing {

// Runs `io` in slices of 10 ms until `done()` holds or `limit` passes; whether it held.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace jorv_testing
