// One supervisor call as the program makes it (client and transport on the mode's thread of
// the program's runtime) and a plain blocking-socket client making the same exchange, both
// against the same minimal in-process answering server; and the two in turn, timed pair by
// pair.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "jorv_biz/runtime.hpp"
#include "jorv_proc_sdk/client.hpp"
#include "jorv_testing/scripted_peer.hpp"
#include "posix/fd.hpp"

namespace {

namespace asio = boost::asio;

constexpr std::string_view status_body =
    R"({"jsonrpc":"2.0","result":{"name":"jorv_biz","pid":4242,"state":"running"},"id":1})";

posix::Fd connect_to(const std::string& path) {
  posix::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// Reads one HTTP message framed by content-length from `fd` into `out`.
bool read_message(int fd, std::string& out) {
  out.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    const auto end = out.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const auto at = out.find("content-length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
    if (out.size() >= end + 4 + length) return true;
  }
}

// Answers every connection with the same status result; one thread, blocking calls.
class MinimalServer {
 public:
  MinimalServer() : path_(dir_.file("rpc.sock")) {
    listener_ = posix::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.get(), 64);
    thread_ = std::thread([this] { serve(); });
  }
  ~MinimalServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  const std::string& path() const { return path_; }

 private:
  void serve() {
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: {}\r\n\r\n{}",
        status_body.size(), status_body);
    std::string request;
    for (;;) {
      const posix::Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd.valid()) return;
      if (read_message(fd.get(), request)) (void)!::write(fd.get(), answer.data(), answer.size());
    }
  }

  jorv_testing::TempDir dir_;
  std::string path_;
  posix::Fd listener_;
  std::thread thread_;
};

MinimalServer& server() {
  static MinimalServer s;
  return s;
}

asio::awaitable<jorv_biz::Result<void>> call_repeatedly(benchmark::State* state,
                                                         jorv_proc_sdk::SupervisorClient* client) {
  for (auto _ : *state) {
    jorv_proc_sdk::ServiceNameParams params{.name = "jorv_biz"};
    auto r = co_await client->service_status(std::move(params));
    if (!r) state->SkipWithError(r.error().display().c_str());
  }
  co_return jorv_biz::Result<void>{};
}

using CallLoop = asio::awaitable<jorv_biz::Result<void>> (*)(benchmark::State*,
                                                           jorv_proc_sdk::SupervisorClient*);

// Runs `calls` as the mode of the program's runtime, with a client of the server.
void run_on_mode(benchmark::State& state, CallLoop calls) {
  jorv_proc_sdk::SupervisorClient client(server().path());
  const auto r = jorv_biz::run_mode([&] { return calls(&state, &client); });
  if (!r) state.SkipWithError(r.error().message().c_str());
}

// The call as the program makes it, on the mode's thread.
void BM_CallOnRuntime(benchmark::State& state) { run_on_mode(state, call_repeatedly); }

// The exchange with plain blocking calls: fixed request bytes, read until the announced length.
class BlockingClient {
 public:
  bool exchange() {
    const posix::Fd fd = connect_to(server().path());
    const bool ok = fd.valid() && ::write(fd.get(), request_.data(), request_.size()) >= 0 &&
                    read_message(fd.get(), response_);
    benchmark::DoNotOptimize(response_);
    return ok;
  }

 private:
  static std::string request() {
    const std::string body =
        R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"jorv_biz"},"id":1})";
    return fmt::format(
        "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\n"
        "content-length: {}\r\n\r\n{}",
        body.size(), body);
  }

  std::string request_ = request();
  std::string response_;
};

void BM_CallBlocking(benchmark::State& state) {
  BlockingClient client;
  for (auto _ : state) {
    if (!client.exchange()) state.SkipWithError("exchange failed");
  }
}

using Clock = std::chrono::steady_clock;

// Both ways at the same moments: each iteration makes one call on the runtime and one
// blocking exchange, in turn first, and times each. The host's speed drifts within seconds,
// so this pairing is what makes their ratio comparable.
asio::awaitable<jorv_biz::Result<void>> call_paired(benchmark::State* state,
                                                    jorv_proc_sdk::SupervisorClient* client) {
  BlockingClient blocking;
  Clock::duration on_runtime{}, on_blocking{};
  bool runtime_first = true;
  for (auto _ : *state) {
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = Clock::now();
      if ((turn == 0) == runtime_first) {
        jorv_proc_sdk::ServiceNameParams params{.name = "jorv_biz"};
        auto r = co_await client->service_status(std::move(params));
        if (!r) state->SkipWithError(r.error().display().c_str());
        on_runtime += Clock::now() - start;
      } else {
        if (!blocking.exchange()) state->SkipWithError("exchange failed");
        on_blocking += Clock::now() - start;
      }
    }
    runtime_first = !runtime_first;
  }
  using us = std::chrono::duration<double, std::micro>;
  const double n = static_cast<double>(state->iterations());
  state->counters["runtime_us"] = us(on_runtime).count() / n;
  state->counters["blocking_us"] = us(on_blocking).count() / n;
  state->counters["ratio"] = us(on_runtime).count() / us(on_blocking).count();
  co_return jorv_biz::Result<void>{};
}

void BM_CallPaired(benchmark::State& state) { run_on_mode(state, call_paired); }

}  // namespace

BENCHMARK(BM_CallOnRuntime)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallBlocking)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallPaired)->Unit(benchmark::kMicrosecond);
