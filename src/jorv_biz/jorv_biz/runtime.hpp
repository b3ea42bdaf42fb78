// The asynchronous runtime a mode runs on: the calling thread, and a pool of worker threads.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "jorv_biz/error.hpp"

namespace jorv_biz {

using Mode = std::function<boost::asio::awaitable<Result<void>>()>;

// Runs `mode` to completion on the calling thread, on an io_context of its own, while a
// pool of `workers` threads (at least one) named "jorv_biz-worker" stands by for background
// tasks; then stops both, joins the workers and drops every pending operation. Returns the mode's result,
// an error with the system text when a thread cannot be started, or an "internal error"
// when an exception escapes the mode or a background task. One runtime runs at a time: a
// second one started meanwhile returns an "internal error" at once.
Result<void> run_mode(Mode mode, unsigned workers);

// run_mode with one worker per available processor.
Result<void> run_mode(Mode mode);

}  // namespace jorv_biz
