// libFuzzer target: arbitrary bytes as what a client sends jorv_proc_dev on one connection,
// then the client closes its side. The real listening socket, HTTP server and JSON-RPC
// dispatch answer into a real supervisor that can start or signal no process
// (no_processes.cpp).
#include <stdlib.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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
#include <spdlog/spdlog.h>

#include "jorv_proc_dev/rpc.hpp"
#include "jorv_proc_dev/safe_paths.hpp"
#include "jorv_proc_dev/server.hpp"
#include "jorv_proc_dev/supervisor.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct World {
  World() {
    spdlog::set_level(spdlog::level::off);  // every refusal is logged; the answer is what counts
    std::string pattern = (fs::temp_directory_path() / "jorv-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    state_dir = dir + "/state";
    socket_file = dir + "/rpc.sock";
    if (!jorv_proc_dev::make_private_dirs(state_dir)) std::abort();
    auto listener = jorv_proc_dev::listen_at(io.get_executor(), socket_file);
    if (!listener) std::abort();
    server.emplace(std::move(listener->acceptor), [this](std::string_view body) {
      return jorv_proc_dev::handle_request(body, *supervisor);
    });
    server->start();
  }

  // The run ends through exit(), which destroys this: leave no directory behind.
  ~World() {
    server->close();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  asio::io_context io;
  std::string dir, state_dir, socket_file;
  std::optional<jorv_proc_dev::Supervisor> supervisor;
  std::optional<jorv_proc_dev::Server> server;
};

asio::awaitable<void> send(Local::socket& socket, std::string_view bytes) {
  // The server may answer and close before it has read everything: not a fault.
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  boost::system::error_code ignored;
  socket.shutdown(Local::socket::shutdown_send, ignored);
}

// Reads at the same time as `send` writes, so that answers to many pipelined requests never
// fill the socket while we are still writing.
asio::awaitable<void> receive(Local::socket& socket, std::string& answer, bool& done) {
  co_await asio::async_read(socket, asio::dynamic_buffer(answer), use_tuple);
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  // A fresh supervisor each time, so that each input is judged on its own.
  world.supervisor.emplace(world.io.get_executor(), world.state_dir);
  Local::socket socket(world.io);
  socket.connect(Local::endpoint(world.socket_file));
  std::string answer;
  bool done = false;
  asio::co_spawn(world.io, send(socket, {reinterpret_cast<const char*>(data), size}), asio::detached);
  asio::co_spawn(world.io, receive(socket, answer, done), asio::detached);
  while (!done) world.io.run_one();
  // The server answers every whole or broken request; only a silent close sends nothing.
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) std::abort();
  world.supervisor.reset();
  world.io.poll();
  // Actions that were started leave empty log files behind.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(world.state_dir, ignored)) fs::remove(entry.path(), ignored);
  return 0;
}
