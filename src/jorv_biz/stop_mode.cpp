/*
 * Answers a stop request with a plain error, contacting nothing.
 */
#include "jorv_biz/stop_mode.hpp"

namespace jorv_biz {

boost::asio::awaitable<Result<void>> run_stop_mode() {
  co_return Error::plain("not yet implemented");
}

}  // namespace jorv_biz
