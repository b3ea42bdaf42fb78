/*
 * Runs an io_context in the calling thread between checks of a condition.
 */
#include "jorv_testing/event_loop.hpp"

#include "jorv_testing/process.hpp"

namespace jorv_testing {

bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit) {
  return eventually(done, limit, [&] {
    // A context that ran out of work stays stopped, and would run nothing, until restarted.
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  });
}

}  // namespace jorv_testing
