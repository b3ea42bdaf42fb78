/*
 * Connects to the supervisor, has the service stopped within a time limit and prints a success
 * line, returning the first error instead.
 */
#include "jorv_biz/stop_mode.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "jorv_biz/socket_paths.hpp"
#include "jorv_proc_sdk/client.hpp"
#include "jorv_proc_sdk/lifecycle.hpp"

namespace jorv_biz {
namespace asio = boost::asio;
namespace sdk = jorv_proc_sdk;

namespace {
// Reported as "stop timeout (15s)" when it runs out.
constexpr std::chrono::seconds stop_limit{15};
}  // namespace

asio::awaitable<Result<void>> run_stop_mode() {
  auto client = co_await sdk::connect_default();
  if (!client) co_return from_sdk(client.error());

  // Needs only the service's name, so no socket directory is looked up.
  auto stopped = co_await sdk::stop_service(*client, std::string(service_name), stop_limit);
  if (!stopped) co_return from_sdk(stopped.error());

  std::fputs(fmt::format("{} stopped successfully\n", service_name).c_str(), stdout);
  std::fflush(stdout);
  co_return Result<void>{};
}

}  // namespace jorv_biz
