#include "jorv_proc_dev/action_log.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "posix/os_error.hpp"

namespace jorv_proc_dev {

namespace asio = boost::asio;

struct OutputPipes::Pipe {
  Pipe(asio::any_io_executor executor, int fd, std::shared_ptr<RotatingLog> log, Report report)
      : in(std::move(executor), fd), log(std::move(log)), report(std::move(report)) {}

  void take(std::string_view bytes) {
    if (auto news = log->append(bytes)) report(*news);
  }

  asio::posix::stream_descriptor in;
  std::shared_ptr<RotatingLog> log;
  Report report;
};

namespace {

using posix::os_error_text;

// What one read from a pipe takes: the pipe's own capacity.
constexpr std::size_t pipe_chunk = 64 * 1024;

// Reads what the pipe holds now, at most `rounds` times its capacity; false once it has ended:
// every writer has closed it (a pseudo-terminal's master reads EIO once the last holder of its
// other side has closed it), or it cannot be read.
bool read_now(OutputPipes::Pipe& pipe, std::vector<char>& buffer, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    const ssize_t n = ::read(pipe.in.native_handle(), buffer.data(), buffer.size());
    if (n > 0) {
      pipe.take({buffer.data(), static_cast<std::size_t>(n)});
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// Until the pipe ends (or the executor goes). It waits for the pipe to be readable and reads
// it then, so that bytes are taken only on this executor, in the order written, whether here
// or by flush().
asio::awaitable<void> drain(std::shared_ptr<OutputPipes::Pipe> pipe) {
  std::vector<char> buffer(pipe_chunk);
  for (;;) {
    auto [ec] = co_await pipe->in.async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
    if (ec || !read_now(*pipe, buffer, 1)) co_return;
  }
}

}  // namespace

Setup<posix::Fd> OutputPipes::open(std::shared_ptr<RotatingLog> log, Report report) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return SetupError{fmt::format("cannot make the output pipe: {}", os_error_text(errno))};
  }
  posix::Fd write_end(ends[1]);
  drain_into(posix::Fd(ends[0]), std::move(log), std::move(report));
  return write_end;
}

Setup<posix::Fd> OutputPipes::open_terminal(std::shared_ptr<RotatingLog> log, Report report) {
  const auto failed = [](std::string_view what) {
    return SetupError{fmt::format("cannot make the pseudo-terminal: {}: {}", what,
                                  os_error_text(errno))};
  };
  posix::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return failed("posix_openpt");
  if (::grantpt(master.get()) != 0) return failed("grantpt");
  if (::unlockpt(master.get()) != 0) return failed("unlockpt");
  // Through the master rather than by its name in /dev/pts, which is looked up again.
  posix::Fd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return failed("TIOCGPTPEER");
  // grantpt leaves group tty its write access (for write(1)): nobody else writes into the log.
  ::fchmod(slave.get(), 0600);
  termios modes{};
  if (::tcgetattr(slave.get(), &modes) != 0) return failed("tcgetattr");
  modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  if (::tcsetattr(slave.get(), TCSANOW, &modes) != 0) return failed("tcsetattr");
  drain_into(std::move(master), std::move(log), std::move(report));
  return slave;
}

void OutputPipes::drain_into(posix::Fd read_end, std::shared_ptr<RotatingLog> log, Report report) {
  // Only our end waits for nothing: flush() reads it without blocking.
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
  auto pipe =
      std::make_shared<Pipe>(executor_, read_end.release(), std::move(log), std::move(report));
  std::erase_if(pipes_, [](const auto& p) { return p.expired(); });
  pipes_.push_back(pipe);
  asio::co_spawn(executor_, drain(std::move(pipe)), asio::detached);
}

void OutputPipes::flush(const RotatingLog* only) {
  std::vector<char> buffer(pipe_chunk);
  for (const auto& weak : pipes_) {
    const auto pipe = weak.lock();
    if (!pipe || !pipe->in.is_open() || (only != nullptr && pipe->log.get() != only)) continue;
    // At most 16 times a pipe's capacity: a writer that keeps writing is cut short.
    read_now(*pipe, buffer, 16);
  }
}

}  // namespace jorv_proc_dev
