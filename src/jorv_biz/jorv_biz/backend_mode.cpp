#include "jorv_biz/backend_mode.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "jorv_biz/command_line.hpp"
#include "jorv_biz/logging.hpp"
#include "jorv_biz/socket_paths.hpp"

namespace jorv_biz {
namespace {

namespace asio = boost::asio;

// The socket directory and its missing ancestors, 0777 under the umask; an existing
// directory is fine. Returns 0 or an errno.
int create_socket_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The library calls a non-directory standing at `dir` itself ENOTDIR, where mkdir(2), whose
  // number the program reports, says EEXIST.
  std::error_code ignored;
  if (ec == std::errc::not_a_directory && std::filesystem::exists(dir, ignored)) return EEXIST;
  return ec.value();
}

// Waits for one SIGINT; returns 0 or an errno. Further interrupts are ignored from then on
// until the process exits: the signal set restores the default action when it goes, so
// SIGINT stays blocked on this, the only thread, until it is ignored instead.
asio::awaitable<int> wait_for_interrupt() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  int err = 0;
  {
    asio::signal_set signals(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (ec) co_return ec.value();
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

  const std::filesystem::path dir = socket_dir();
  const std::string path = join_path(dir.string(), "rpc.sock");

  if (const int err = create_socket_dir(dir); err != 0) co_return system_error(err);

  // stat follows links: a dangling link counts as nothing there and stays until the end.
  // unlink, not a recursive remove, so a directory at the path is an error, never deleted.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
    co_return system_error(errno);
  }

  spdlog::info("jorv_biz v{}", version);
  spdlog::info("jorv_biz backend \xE2\x80\x94 placeholder (not yet implemented)");

  if (const int err = co_await wait_for_interrupt(); err != 0) co_return system_error(err);

  spdlog::info("jorv_biz stopped");
  ::unlink(path.c_str());
  co_return Result<void>{};
}

}  // namespace jorv_biz
