// The pipes (or pseudo-terminals) that carry the actions' output into their logs
// (rotating_log.hpp).
//   auto write_end = pipes.open(log, [](const LogNews& news) { spdlog::warn("{}", news.text); });
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "jorv_proc_dev/rotating_log.hpp"
#include "jorv_proc_dev/setup_error.hpp"
#include "posix/fd.hpp"

namespace jorv_proc_dev {

// The pipes that carry the children's output into their logs, read on the supervisor's
// executor: a child writes to a pipe, so its log can rotate under it.
class OutputPipes {
 public:
  using Report = std::function<void(const LogNews&)>;

  explicit OutputPipes(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  // Flushes: what the children wrote last reaches their logs.
  ~OutputPipes() { flush(); }
  OutputPipes(const OutputPipes&) = delete;
  OutputPipes& operator=(const OutputPipes&) = delete;

  // A pipe whose read end is drained into `log` until every writer has closed it; the write
  // end (blocking, close-on-exec) is for the child. `report` hears the log's news.
  Setup<posix::Fd> open(std::shared_ptr<RotatingLog> log, Report report);
  // The same through a pseudo-terminal: its master side is drained into `log` until the last
  // holder of the other side has closed it; that side (close-on-exec, not our controlling
  // terminal, passing bytes as written: no echo, no carriage return added) is for the child.
  Setup<posix::Fd> open_terminal(std::shared_ptr<RotatingLog> log, Report report);

  // Reads, without waiting, what the open pipes (or only those into `only`) hold now: before
  // the supervisor ends, so that the last words of its children reach their logs, and before
  // it writes a line of its own into a log, so that the line comes after what was written
  // before it.
  void flush(const RotatingLog* only = nullptr);

  struct Pipe;

 private:
  // Drains `read_end`, which it takes over, into `log`.
  void drain_into(posix::Fd read_end, std::shared_ptr<RotatingLog> log, Report report);

  boost::asio::any_io_executor executor_;
  std::vector<std::weak_ptr<Pipe>> pipes_;
};

}  // namespace jorv_proc_dev
