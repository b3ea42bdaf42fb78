#include "jorv_biz/backend_mode.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "build_info/build_info.hpp"
#include "jorv_biz/socket_directory.hpp"
#include "jorv_biz/logging.hpp"
#include "jorv_biz/socket_paths.hpp"

namespace jorv_biz {
namespace {

namespace asio = boost::asio;

// Catches SIGINT, runs `ready`, then waits for one interrupt; returns 0 or an errno. Caught
// before `ready` writes anything, so that an interrupt sent the moment the ready lines
// appear stops the process in order instead of killing it. Further interrupts are ignored
// from then on until the process exits: the signal set restores the default action when it
// goes, so SIGINT stays blocked on this, the only thread, until it is ignored instead.
asio::awaitable<int> wait_for_interrupt(void (*ready)()) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  int err = 0;
  {
    asio::signal_set signals(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (ec) co_return ec.value();
    ready();
    auto [wait_ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signal;
    err = wait_ec.value();
    ::pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  }
  std::signal(SIGINT, SIG_IGN);
  ::pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  co_return err;
}

}  // namespace

asio::awaitable<Result<void>> run_backend_mode() {
  install_subscriber(filter_from_env(process_env("LOG_FILTER")),
                     log_colour(process_env("NO_COLOR")));

  // The socket is named relative to its directory, held open from here to the end, so no
  // link planted on the way later redirects the removals.
  auto dir = open_directories(socket_dir());
  if (!dir) co_return dir.error();
  constexpr const char* socket_name = "rpc.sock";

  // stat follows links: a dangling link counts as nothing there and stays until the end.
  // unlink, not a recursive remove, so a directory at the path is an error, never deleted.
  struct stat st{};
  if (::fstatat(dir->get(), socket_name, &st, 0) == 0 &&
      ::unlinkat(dir->get(), socket_name, 0) != 0) {
    co_return system_error(errno);
  }

  const auto announce = [] {
    spdlog::info("jorv_biz v{}", build_info::version);
    spdlog::info("jorv_biz backend \xE2\x80\x94 placeholder (not yet implemented)");
  };
  if (const int err = co_await wait_for_interrupt(announce); err != 0) {
    co_return system_error(err);
  }

  spdlog::info("jorv_biz stopped");
  ::unlinkat(dir->get(), socket_name, 0);
  co_return Result<void>{};
}

}  // namespace jorv_biz
