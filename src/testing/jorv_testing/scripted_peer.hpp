// A scripted stand-in for the supervisor, for tests: it listens on a Unix socket, records
// the raw bytes of every connection and answers each request as the test scripted it.
// Intentionally simplistic: one request per connection, then the peer closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "jorv_testing/files.hpp"

namespace jorv_testing {

// How the peer answers one request.
class Reply {
 public:
  // 200 with a JSON-RPC response whose "result" is `result_json`, echoing the request's id.
  static Reply result(std::string result_json);
  // 200 with a JSON-RPC response whose "error" has `code` and `message`.
  static Reply error(std::int64_t code, std::string message);
  // `status` with `body`, framed by Content-Length.
  static Reply http(unsigned status, std::string body);
  // 200 with a chunked body made of `chunks`.
  static Reply chunked(std::vector<std::string> chunks);
  // 200 without Content-Length: the body ends when the peer closes.
  static Reply until_close(std::string body);
  // 200 announcing `declared_length` body bytes, then `body` (shorter) and close.
  static Reply truncated(std::size_t declared_length, std::string body);
  // Exactly these bytes, then close.
  static Reply raw(std::string bytes);
  // Close as soon as the request has arrived, sending nothing.
  static Reply close();
  // Never answer; hold the connection until the client goes away or the peer stops.
  static Reply never();
  // Send these bytes, then hold the connection like `never`.
  static Reply stall(std::string bytes);
  // Send these bytes one at a time, `interval` apart, then close.
  static Reply drip(std::string bytes, std::chrono::milliseconds interval);
  // Send `head`, then `filler` over and over until the client goes away, or until `at_most`
  // bytes of it went out; then close.
  static Reply endless(std::string head, std::string filler,
                       std::size_t at_most = std::numeric_limits<std::size_t>::max());
  // Pushed replies only: send these bytes as soon as the request's first byte has arrived,
  // then read the rest of the request and close.
  static Reply before_request(std::string bytes);
  // Pushed replies only: once the request's first byte has arrived, close with the rest
  // unread, which resets the connection.
  static Reply reset();

 private:
  friend class ScriptedPeer;
  enum class Kind { bytes, rpc, close, never, drip, endless, before_request, reset };

  Reply(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  // Whether the reply acts on the request's first byte instead of the whole request.
  bool acts_early() const { return kind_ == Kind::before_request || kind_ == Kind::reset; }
  // The bytes to send for a request that carried `id_json` (the id's JSON text).
  std::string render(std::string_view id_json) const;

  Kind kind_;
  // For `rpc`, the "result" or "error" member; otherwise the bytes to send.
  std::string payload_;
  std::string filler_;                       // endless
  std::size_t filler_limit_ = 0;             // endless
  std::chrono::milliseconds interval_{0};  // drip
};

class ScriptedPeer {
 public:
  // Listens on rpc.sock in a fresh temporary directory, removed at the end.
  ScriptedPeer();
  // Listens on `socket_file`, whose directory must exist; the file is removed at the end.
  explicit ScriptedPeer(std::string socket_file);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  const std::string& socket_file() const { return socket_file_; }

  // The next requests get these replies in turn, whatever their method.
  void push(Reply reply);
  // Requests for `method`, once no pushed reply is left, get `replies` in turn; the last
  // one repeats. Without any script a request gets JSON-RPC error -32601.
  void on(std::string method, std::vector<Reply> replies);

  // The bytes each accepted connection sent, in order of acceptance (so far).
  std::vector<std::string> received() const;
  // The request body of each accepted connection (so far), "" where none was sent.
  std::vector<std::string> received_bodies() const;
  // Waits up to `limit` until `n` connections have each sent a whole request or closed.
  bool wait_for_connections(std::size_t n,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // The body of a recorded request (what follows the blank line), or "" when there is none.
  static std::string body_of(std::string_view raw);
  // The "method" of a request body written in this client's compact form, or "".
  static std::string method_of(std::string_view body);

 private:
  struct Connection {
    std::string bytes;
    bool complete = false;
  };
  struct MethodScript {
    std::vector<Reply> replies;
    std::size_t next = 0;
  };

  void start();
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::local::stream_protocol::socket socket,
                                     std::size_t index);
  Reply choose(const std::string& method);
  std::optional<Reply> take_early();

  std::optional<TempDir> dir_;  // only when the peer chose the path
  std::string socket_file_;
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::acceptor acceptor_{io_};
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Reply> pushed_;
  std::map<std::string, MethodScript, std::less<>> by_method_;
  std::vector<Connection> connections_;
};

}  // namespace jorv_testing
