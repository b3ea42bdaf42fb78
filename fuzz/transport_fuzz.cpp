// libFuzzer target: arbitrary bytes as the peer's answer to one transport call, delivered in
// pieces of a size the input chooses, then the peer closes, or sends the last piece again
// and again until the client hangs up.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "openrpc/transport.hpp"

namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What the transport writes for the body "{}": the peer reads exactly this much.
constexpr std::string_view request =
    "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\n"
    "content-length: 2\r\n\r\n{}";

struct World {
  World() {
    std::string pattern = (std::filesystem::temp_directory_path() / "jorv-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    socket_file = pattern + "/rpc.sock";
    const Local::endpoint endpoint(socket_file);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
  }

  // The run ends through exit(), which destroys this: leave no directory behind.
  ~World() {
    acceptor.close();
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(socket_file).parent_path(), ignored);
  }

  asio::io_context io;
  Local::acceptor acceptor{io};
  std::string socket_file;
};

// How the peer sends its answer.
struct Delivery {
  std::size_t piece;  // bytes per write
  bool endless;       // then the last `piece` bytes over and over, until the client goes away
};

asio::awaitable<void> answer(Local::acceptor& acceptor, std::string_view bytes,
                             Delivery delivery) {
  auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
  if (ec) co_return;
  std::string got(request.size(), '\0');
  auto [read_ec, n] = co_await asio::async_read(socket, asio::buffer(got), use_tuple);
  if (read_ec || got != request) std::abort();  // the transport wrote something else
  const std::string_view last =
      bytes.substr(bytes.size() - std::min(delivery.piece, bytes.size()));
  while (!bytes.empty()) {
    const std::size_t size = std::min(delivery.piece, bytes.size());
    auto [write_ec, written] =
        co_await asio::async_write(socket, asio::buffer(bytes.data(), size), use_tuple);
    if (write_ec) co_return;  // the client gave up early
    bytes.remove_prefix(size);
  }
  if (!delivery.endless || last.empty()) co_return;
  // In writes of many copies: one copy of a short piece per write would take minutes to
  // reach the client's limits.
  std::string copies;
  while (copies.size() < 65536) copies.append(last);
  for (;;) {
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(copies), use_tuple);
    if (write_ec) co_return;
  }
}

asio::awaitable<void> call(const openrpc::UnixSocketTransport& transport, bool endless) {
  auto r = co_await transport.send("{}");
  if (r) co_return;
  // Every failure here is the peer's doing, so the transport must call it a transport fault;
  // a timeout would mean the call did not notice the close. Without a close, only interim
  // answers without end may hold the call to its limit: a body has a limit of its own.
  const auto kind = r.error().kind();
  if (kind != openrpc::ErrorKind::transport && !(endless && kind == openrpc::ErrorKind::timeout)) {
    std::abort();
  }
  (void)r.error().display();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  // The first byte picks how the answer is sent: its low seven bits how it is cut (0 whole,
  // otherwise pieces of that many bytes), its high bit whether the last piece then repeats.
  const std::size_t cut = data[0] & 0x7F;
  const Delivery delivery{.piece = cut == 0 ? size : cut, .endless = (data[0] & 0x80) != 0};
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const openrpc::UnixSocketTransport transport{.socket_file = world.socket_file,
                                               .request_target = "/rpc",
                                               .time_limit = std::chrono::seconds(20)};
  asio::co_spawn(world.io, answer(world.acceptor, bytes, delivery), asio::detached);
  asio::co_spawn(world.io, call(transport, delivery.endless), asio::detached);
  world.io.run();
  world.io.restart();
  return 0;
}
