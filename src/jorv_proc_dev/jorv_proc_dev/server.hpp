// The supervisor's listening socket and its HTTP/1.1 server: POST /rpc only, for the
// supervisor's own user only, with bounded requests and time limits.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "jorv_proc_dev/setup_error.hpp"
#include "posix/fd.hpp"

namespace jorv_proc_dev {

// A listening socket and the lock that makes its path ours.
struct Listener {
  boost::asio::local::stream_protocol::acceptor acceptor;
  // flock on `<socket>.lock`, holding our pid; released when it closes.
  posix::Fd lock;
};

// Creates the socket's directory as make_private_dirs does, locks `<socket_file>.lock`
// (refused, naming the holder's pid, when another process holds it), refuses when something
// answers at `socket_file` already, removes a stale socket file of this user (never any
// other kind of file, never another user's socket) and listens there with mode 0600. Never
// blocks: neither on the lock nor on a listener that does not accept.
Setup<Listener> listen_at(boost::asio::any_io_executor executor, const std::string& socket_file);

struct ServerOptions {
  // Bound on a request's head and, separately, on its body; above it the answer is 413.
  std::size_t max_request_bytes = 1 << 20;
  // A connection that has not delivered a whole request (or taken its answer) within this
  // time is dropped; also bounds idle kept-alive connections.
  std::chrono::milliseconds request_time_limit = std::chrono::seconds(10);
  // Connections of any other user are closed before anything is read.
  uid_t allowed_uid = ::geteuid();
};

// The body of the answer to one POST /rpc body; empty means 204 No Content.
using RpcHandler = std::function<std::string(std::string_view body)>;

class Server {
 public:
  Server(boost::asio::local::stream_protocol::acceptor acceptor, RpcHandler handler,
         ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting on the acceptor's executor.
  void start();
  // Stops accepting; connections already open are served to their end.
  void close();

  // Connections refused for their peer's uid so far. Read it on the acceptor's executor:
  // the server runs on one thread and keeps no lock.
  std::size_t refused() const { return state_->refused; }

 private:
  struct State {
    State(boost::asio::local::stream_protocol::acceptor a, RpcHandler h, ServerOptions o)
        : acceptor(std::move(a)), handler(std::move(h)), options(o) {}
    boost::asio::local::stream_protocol::acceptor acceptor;
    RpcHandler handler;
    ServerOptions options;
    std::size_t refused = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace jorv_proc_dev
