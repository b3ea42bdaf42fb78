// The asynchronous runtime a mode runs on: one io_context, a pool of worker threads.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "jorv_biz/error.hpp"

namespace jorv_biz {

using Mode = std::function<boost::asio::awaitable<Result<void>>()>;

// Runs `mode` to completion on a fresh io_context served by `workers` threads (at least
// one) named "jorv_biz-worker", blocking the caller until it finishes; then stops the
// context, joins the workers and drops every pending operation. Returns the mode's result,
// an error with the system text when a thread cannot be started, or an "internal error"
// when an exception escapes the mode or a background task.
Result<void> run_mode(Mode mode, unsigned workers);

// run_mode with one worker per available processor.
Result<void> run_mode(Mode mode);

}  // namespace jorv_biz
