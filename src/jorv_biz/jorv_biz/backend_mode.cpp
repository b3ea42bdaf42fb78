#include "jorv_biz/backend_mode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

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

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// mkdir -p: missing ancestors first, each with 0777 under the umask. Returns 0 or an errno.
int create_directories(const std::string& path) {
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    const std::string parent = parent_of(path);
    if (!parent.empty() && parent != path) {
      if (const int e = create_directories(parent); e != 0) return e;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  // Another process may have made it meanwhile; an existing directory is fine.
  return is_directory(path) ? 0 : err;
}

}  // namespace

asio::awaitable<Result<void>> run_backend_mode() {
  install_subscriber(filter_from_env(process_env("LOG_FILTER")),
                     log_colour(process_env("NO_COLOR")));

  const std::string dir = socket_dir().string();
  const std::string path = join_path(dir, "rpc.sock");

  if (const int err = create_directories(dir); err != 0) co_return system_error(err);

  // stat follows links: a dangling link counts as nothing there and stays until the end.
  // unlink, not a recursive remove, so a directory at the path is an error, never deleted.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
    co_return system_error(errno);
  }

  spdlog::info("jorv_biz v{}", version);
  spdlog::info("jorv_biz backend \xE2\x80\x94 placeholder (not yet implemented)");

  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return system_error(ec.value());
  auto [wait_ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)signal;
  if (wait_ec) co_return system_error(wait_ec.value());

  spdlog::info("jorv_biz stopped");
  ::unlink(path.c_str());
  co_return Result<void>{};
}

}  // namespace jorv_biz
