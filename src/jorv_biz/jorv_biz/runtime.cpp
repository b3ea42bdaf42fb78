#include "jorv_biz/runtime.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace jorv_biz {

namespace asio = boost::asio;

Result<void> run_mode(Mode mode) {
  asio::io_context mode_io(1);
  // Runs until the mode finishes, not until the context runs out of work.
  auto mode_work = asio::make_work_guard(mode_io);
  std::optional<Result<void>> result;
  try {
    asio::co_spawn(mode_io, mode(), [&](std::exception_ptr ep, Result<void> r) {
      result = ep ? Result<void>(internal_error(ep)) : std::move(r);
      mode_io.stop();
    });
    mode_io.run();
  } catch (...) {
    result = internal_error(std::current_exception());
  }
  // The context, destroyed on return, drops what the mode left behind.
  return std::move(*result);
}

}  // namespace jorv_biz
