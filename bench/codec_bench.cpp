// The reader on the supervisor's typical answers and on large results, the writer on the
// two "action.set" params of a start.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "jorv_biz/start_mode.hpp"
#include "jorv_proc_sdk/client_records.hpp"
#include "openrpc/json_reader.hpp"

namespace {

namespace sdk = jorv_proc_sdk;

template <class Output>
void decode(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto r = sdk::decode_response<Output>(body);
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

std::string envelope(std::string_view result) {
  return fmt::format(R"({{"jsonrpc":"2.0","result":{},"id":7}})", result);
}

void BM_ReadActionSet(benchmark::State& s) { decode<sdk::ActionSetOutput>(s, envelope(R"({"ok":true})")); }
void BM_ReadServiceSet(benchmark::State& s) { decode<sdk::ServiceSetOutput>(s, envelope(R"({"ok":true})")); }
void BM_ReadServiceRestart(benchmark::State& s) {
  decode<sdk::ServiceRestartOutput>(s, envelope(R"({"job_id":12,"ok":true})"));
}
void BM_ReadServiceStatus(benchmark::State& s) {
  decode<sdk::ServiceStatusOutput>(
      s, envelope(R"({"current_run_id":3,"name":"jorv_biz","pid":4242,"restarts":0,"state":"running"})"));
}
void BM_ReadServiceStop(benchmark::State& s) {
  decode<sdk::ServiceStopOutput>(s, envelope(R"({"cancelled":0,"ok":true})"));
}

// A status result carrying `mib` MiB of members the record does not know: an array of small
// objects, the shape a verbose supervisor would send.
std::string large_status(std::size_t mib) {
  std::string items;
  const std::string item = R"({"at":1734567890123,"line":"worker 17 ready on /run/x/rpc.sock","ok":true},)";
  while (items.size() < (mib << 20)) items += item;
  items.pop_back();
  return envelope(R"({"history":[)" + items + R"(],"name":"jorv_biz","state":"running"})");
}

// The status record takes five members; the rest is checked, not built.
void BM_ReadLargeStatus(benchmark::State& s) {
  decode<sdk::ServiceStatusOutput>(s, large_status(static_cast<std::size_t>(s.range(0))));
}

// The same bodies read whole into a generic value, as for a caller that keeps everything.
void BM_ReadLargeGeneric(benchmark::State& state) {
  const std::string body = large_status(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = openrpc::json::read(body);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Numbers of every kind the reader tells apart: unsigned, negative, beyond 64 bits, with a
// fraction, with an exponent, and out of a double's range towards zero.
void BM_ReadNumbers(benchmark::State& state) {
  std::string body = "[";
  for (int i = 1; i <= 20000; ++i) {
    body += fmt::format("{},-{},{}123456789012,{}.{},{}e{},{}e-400,", i * 7919ULL * 1000003ULL, i,
                        i % 9 + 1, i, i % 997, i, i % 300, i);
  }
  body.back() = ']';
  for (auto _ : state) {
    auto r = openrpc::json::read(body);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

template <std::size_t index>
void BM_WriteActionSet(benchmark::State& state) {
  const auto actions = jorv_biz::component_actions("/opt/jorv/bin", "/home/ann/jorv/var/sockets/jorv_biz/rpc.sock",
                                                   "/home/ann/jorv/var/sockets/jorv_biz/ui.sock");
  const sdk::ActionSetParams params{.spec = actions.at(index)};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string json = sdk::encode_params(params);
    bytes += json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_ReadActionSet);
BENCHMARK(BM_ReadServiceSet);
BENCHMARK(BM_ReadServiceRestart);
BENCHMARK(BM_ReadServiceStatus);
BENCHMARK(BM_ReadServiceStop);
BENCHMARK(BM_ReadLargeStatus)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLargeGeneric)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNumbers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteActionSet<0>)->Name("BM_WriteActionSet/backend");
BENCHMARK(BM_WriteActionSet<1>)->Name("BM_WriteActionSet/admin");
