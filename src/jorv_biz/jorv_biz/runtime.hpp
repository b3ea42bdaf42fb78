// The asynchronous runtime a mode runs on: an io_context on the calling thread.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "jorv_biz/error.hpp"

namespace jorv_biz {

using Mode = std::function<boost::asio::awaitable<Result<void>>()>;

// Runs `mode` to completion on the calling thread, on an io_context of its own, then drops
// whatever the mode left pending. Returns the mode's result, or an "internal error" when an
// exception escapes the mode. Starts no thread.
Result<void> run_mode(Mode mode);

}  // namespace jorv_biz
