#include "jorv_biz/stop_mode.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "jorv_proc_sdk/client.hpp"
#include "jorv_proc_sdk/lifecycle.hpp"

namespace jorv_biz {
namespace asio = boost::asio;
namespace sdk = jorv_proc_sdk;

namespace {
constexpr const char* service_name = "jorv_biz";
constexpr std::uint64_t stop_limit_secs = 15;
}  // namespace

asio::awaitable<Result<void>> run_stop_mode() {
  auto client = co_await sdk::connect_default();
  if (!client) co_return Error::plain(client.error().message);

  auto stopped = co_await sdk::stop_service(*client, service_name, stop_limit_secs);
  if (!stopped) co_return Error::plain(stopped.error().message);

  std::fputs(fmt::format("{} stopped successfully\n", service_name).c_str(), stdout);
  std::fflush(stdout);
  co_return Result<void>{};
}

}  // namespace jorv_biz
