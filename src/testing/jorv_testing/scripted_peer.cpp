/*
 * Serves scripted HTTP replies over a Unix socket from one background thread that runs io_.
 * accept_loop starts a serve coroutine for each connection, which records the incoming bytes,
 * picks a reply once the request is whole and acts on the reply's kind. The Reply factories only
 * prepare data; the sending happens in serve. The test's thread scripts replies and inspects
 * recordings while this runs, so the queues and connections_ are touched only under mutex_, and
 * changed_ signals each finished recording.
 */
#include "jorv_testing/scripted_peer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace jorv_testing {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
// Errors arrive as the first tuple element instead of being thrown, so a client that goes away is
// handled by a plain check.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Each header passed in must end with its own CRLF; only the blank line after the headers is added
// here.
std::string response(unsigned status, std::string_view headers, std::string_view body) {
  return fmt::format("HTTP/1.1 {} Scripted\r\n{}\r\n{}", status, headers, body);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whether `data` holds a whole request: the head and as many body bytes as it announced.
bool is_whole_request(std::string_view data) {
  const auto head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return false;
  const std::string head = lower(data.substr(0, head_end));
  std::size_t length = 0;
  // The leading CRLF makes the name match only at the start of a header line, and 17 is the length
  // of the whole search text. Without this header the length stays 0 and the request is whole once
  // its head is.
  if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    std::size_t i = at + 17;
    while (i < head.size() && head[i] == ' ') ++i;
    while (i < head.size() && std::isdigit(static_cast<unsigned char>(head[i]))) {
      length = length * 10 + static_cast<std::size_t>(head[i] - '0');
      ++i;
    }
  }
  // With the blank line found at offset 60 and 20 announced bytes, the request is whole from 84
  // bytes on.
  return data.size() >= head_end + 4 + length;
}

// The text of the last "id" member: in the compact requests it closes the object.
std::string id_of(std::string_view body) {
  // Searching from the end skips an "id" inside the params: {"params":{"id":5},"id":7} gives 7.
  // The result is raw JSON text, so a string id keeps its quotes.
  const auto at = body.rfind("\"id\":");
  if (at == std::string_view::npos) return "null";
  const auto start = at + 5;
  const auto end = body.find_first_of(",}", start);
  if (end == std::string_view::npos) return "null";
  return std::string(body.substr(start, end - start));
}

}  // namespace

// Only this member is stored; render adds the rest once the request's id is known. The text is
// inserted unescaped, so it must already be valid JSON.
Reply Reply::result(std::string result_json) {
  return {Kind::rpc, "\"result\":" + result_json};
}

Reply Reply::error(std::int64_t code, std::string message) {
  // The message is written as given: tests keep it free of characters that need escaping.
  return {Kind::rpc, fmt::format("\"error\":{{\"code\":{},\"message\":\"{}\"}}", code, message)};
}

Reply Reply::http(unsigned status, std::string body) {
  return raw(response(status, fmt::format("content-length: {}\r\n", body.size()), body));
}

Reply Reply::chunked(std::vector<std::string> chunks) {
  std::string body;
  // Sizes are written in hex, so 26 bytes become "1a". An empty chunk would read as the
  // terminating one and end the body early.
  for (const auto& chunk : chunks) body += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  body += "0\r\n\r\n";
  return raw(response(200, "transfer-encoding: chunked\r\n", body));
}

Reply Reply::until_close(std::string body) {
  return raw(response(200, "connection: close\r\n", body));
}

Reply Reply::truncated(std::size_t declared_length, std::string body) {
  return raw(response(200, fmt::format("content-length: {}\r\n", declared_length), body));
}

Reply Reply::raw(std::string bytes) { return {Kind::bytes, std::move(bytes)}; }
Reply Reply::close() { return {Kind::close, ""}; }
Reply Reply::never() { return {Kind::never, ""}; }
Reply Reply::stall(std::string bytes) { return {Kind::never, std::move(bytes)}; }

Reply Reply::drip(std::string bytes, std::chrono::milliseconds interval) {
  Reply r{Kind::drip, std::move(bytes)};
  r.interval_ = interval;
  return r;
}

// The filler needs at least one byte, because serve measures its progress towards the limit by the
// bytes written.
Reply Reply::endless(std::string head, std::string filler, std::size_t at_most) {
  Reply r{Kind::endless, std::move(head)};
  r.filler_ = std::move(filler);
  r.filler_limit_ = at_most;
  return r;
}

Reply Reply::before_request(std::string bytes) { return {Kind::before_request, std::move(bytes)}; }
Reply Reply::reset() { return {Kind::reset, ""}; }

std::string Reply::render(std::string_view id_json) const {
  if (kind_ != Kind::rpc) return payload_;
  // The body is built first because its length, announced below, depends on the id.
  const std::string body = fmt::format("{{\"jsonrpc\":\"2.0\",{},\"id\":{}}}", payload_, id_json);
  return response(200,
                  fmt::format("content-type: application/json\r\ncontent-length: {}\r\n",
                              body.size()),
                  body);
}

ScriptedPeer::ScriptedPeer() : dir_(std::in_place) {
  socket_file_ = dir_->file("rpc.sock");
  start();
}

ScriptedPeer::ScriptedPeer(std::string socket_file) : socket_file_(std::move(socket_file)) {
  start();
}

void ScriptedPeer::start() {
  // Binding fails if the path already exists, even as a leftover socket; removing a file that is
  // not there is no error.
  std::filesystem::remove(socket_file_);
  const Local::endpoint endpoint(socket_file_);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  // Listening starts before the constructor returns, so a client can connect at once, even if the
  // thread has not run yet.
  acceptor_.listen();
  // Spawned before run is called, since run returns immediately when the context has no work.
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

ScriptedPeer::~ScriptedPeer() {
  // The pending accept keeps run from returning by itself, so joining without this stop would
  // hang.
  io_.stop();
  thread_.join();
  std::error_code ignored;
  std::filesystem::remove(socket_file_, ignored);
}

void ScriptedPeer::push(Reply reply) {
  std::lock_guard lock(mutex_);
  pushed_.push_back(std::move(reply));
}

void ScriptedPeer::on(std::string method, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  // Scripting the same method again replaces its list and starts from the first reply.
  by_method_.insert_or_assign(std::move(method), MethodScript{std::move(replies), 0});
}

std::vector<std::string> ScriptedPeer::received() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : connections_) out.push_back(c.bytes);
  return out;
}

std::vector<std::string> ScriptedPeer::received_bodies() const {
  std::vector<std::string> out;
  // received takes the lock itself; holding mutex_ around this call would deadlock.
  for (const auto& raw : received()) out.push_back(body_of(raw));
  return out;
}

bool ScriptedPeer::wait_for_connections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The count covers all connections since the start, not just new ones. A connection counts
  // before its normal reply is sent, so success here does not mean the client has been answered.
  return changed_.wait_for(lock, limit, [&] {
    return std::count_if(connections_.begin(), connections_.end(),
                         [](const Connection& c) { return c.complete; }) >=
           static_cast<std::ptrdiff_t>(n);
  });
}

std::string ScriptedPeer::body_of(std::string_view raw) {
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return "";
  return std::string(raw.substr(head_end + 4));
}

std::string ScriptedPeer::method_of(std::string_view body) {
  constexpr std::string_view key = "\"method\":\"";
  const auto at = body.find(key);
  if (at == std::string_view::npos) return "";
  const auto start = at + key.size();
  const auto end = body.find('"', start);
  if (end == std::string_view::npos) return "";
  return std::string(body.substr(start, end - start));
}

Reply ScriptedPeer::choose(const std::string& method) {
  std::lock_guard lock(mutex_);
  if (!pushed_.empty()) {
    Reply r = std::move(pushed_.front());
    pushed_.pop_front();
    return r;
  }
  if (auto it = by_method_.find(method); it != by_method_.end() && !it->second.replies.empty()) {
    MethodScript& s = it->second;
    // With two replies, next runs 0, 1, 2 and then stays at 2, so the index runs 0, 1, 1 and the
    // last reply repeats. Replies are copied out, as they may be needed again.
    const std::size_t i = std::min(s.next, s.replies.size() - 1);
    if (s.next < s.replies.size()) ++s.next;
    return s.replies[i];
  }
  return Reply::error(-32601, fmt::format("no script for method {}", method));
}

asio::awaitable<void> ScriptedPeer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return;
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      // The coroutine gets an index rather than a reference because later connections can
      // reallocate the vector.
      index = connections_.size();
      connections_.emplace_back();
    }
    // Each connection runs on its own, so one held open by a never reply does not stop further
    // accepts.
    asio::co_spawn(io_, serve(std::move(socket), index), asio::detached);
  }
}

std::optional<Reply> ScriptedPeer::take_early() {
  std::lock_guard lock(mutex_);
  // Only the front is examined: an early reply queued behind an ordinary one waits its turn, and
  // an ordinary one stays for choose.
  if (pushed_.empty() || !pushed_.front().acts_early()) return std::nullopt;
  Reply r = std::move(pushed_.front());
  pushed_.pop_front();
  return r;
}

asio::awaitable<void> ScriptedPeer::serve(Local::socket socket, std::size_t index) {
  std::string data;
  std::array<char, 4096> buffer;
  bool closed = false;
  std::optional<Reply> early;
  while (!closed && !is_whole_request(data)) {
    // The first read takes one byte, so that a reply acting early finds the rest unread.
    const std::size_t want = data.empty() ? 1 : buffer.size();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data(), want), use_tuple);
    // Must be worked out before the append, which makes data non-empty.
    const bool first = data.empty() && n > 0;
    data.append(buffer.data(), n);
    closed = static_cast<bool>(ec);
    {
      std::lock_guard lock(mutex_);
      connections_[index].bytes.append(buffer.data(), n);
    }
    // Called outside the block above because take_early locks mutex_ too.
    if (first) early = take_early();
    if (early && early->kind_ == Reply::Kind::reset) break;
    if (first && early) {
      co_await asio::async_write(socket, asio::buffer(early->payload_), use_tuple);
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Reached also when the client closed early or a reset broke the loop, so waiting tests count
    // those connections as well.
    connections_[index].complete = true;
  }
  changed_.notify_all();
  // Closing with request bytes unread resets the connection.
  if (closed || early) co_return;

  const std::string body = body_of(data);
  const Reply reply = choose(method_of(body));
  // Returning from any case destroys the coroutine's socket, which closes the connection.
  switch (reply.kind_) {
    case Reply::Kind::close:
      co_return;
    case Reply::Kind::never:
      if (!reply.payload_.empty()) {
        co_await asio::async_write(socket, asio::buffer(reply.payload_), use_tuple);
      }
      // Reading on only notices when the client gives up.
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        if (ec) co_return;
      }
    case Reply::Kind::drip: {
      asio::steady_timer pause(socket.get_executor());
      // The pause also follows the last byte: three bytes at 100 ms close the connection about 300
      // ms after the first.
      for (const char& c : reply.payload_) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&c, 1), use_tuple);
        if (ec) co_return;
        pause.expires_after(reply.interval_);
        co_await pause.async_wait(use_tuple);
      }
      co_return;
    }
    case Reply::Kind::endless: {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply.payload_), use_tuple);
      for (std::size_t sent = 0; !ec && sent < reply.filler_limit_;) {
        // The last piece is cut to fit: a 1000-byte filler with a limit of 2500 goes out as 1000,
        // 1000 and 500. The head does not count towards the limit.
        const std::size_t size = std::min(reply.filler_.size(), reply.filler_limit_ - sent);
        auto [more_ec, more] =
            co_await asio::async_write(socket, asio::buffer(reply.filler_, size), use_tuple);
        ec = more_ec;
        sent += more;
      }
      co_return;
    }
    case Reply::Kind::before_request:
    case Reply::Kind::reset:
      // Pushed ones acted on the first byte; reached only through `on`, where they mean
      // nothing: close.
      co_return;
    case Reply::Kind::bytes:
    case Reply::Kind::rpc: {
      // Kept in a named local because async_write does not copy the data, which must outlive the
      // suspension.
      const std::string bytes = reply.render(id_of(body));
      co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
      co_return;
    }
  }
}

}  // namespace jorv_testing
