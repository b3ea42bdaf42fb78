// What health checks cost the supervisor: 100 running actions, each checked every 2 s over
// its own socket by a JSON-RPC discover, for 20 s of the supervisor's event loop. Prints the
// loop thread's processor time as a share of one processor, and how much the resident set
// grew from before the actions were registered. The answering peer runs on a thread of its
// own, not counted. With --no-checks the same actions run unchecked, for comparison.
//
//   cmake --build build --target health_bench && build/bench/health_bench [--no-checks]
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "jorv_proc_dev/supervisor.hpp"
#include "jorv_testing/files.hpp"
#include "jorv_testing/scripted_peer.hpp"

namespace {

double thread_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool checked = !(argc > 1 && std::string(argv[1]) == "--no-checks");
  constexpr int actions = 100;
  constexpr auto measured = std::chrono::seconds(20);
  jorv_testing::TempDir dir;
  const std::string state = dir.path() + "/state";
  ::mkdir(state.c_str(), 0700);
  jorv_testing::ScriptedPeer peer(dir.path() + "/rpc.sock");
  boost::asio::io_context io;
  std::optional<jorv_proc_dev::Supervisor> sup(std::in_place, io.get_executor(), state);

  const std::string sleeper = dir.path() + "/sleep.sh";
  std::ofstream(sleeper) << "#!/bin/sh\nexec sleep 600\n";
  ::chmod(sleeper.c_str(), 0755);
  const long rss_before = resident_kib();
  std::vector<std::string> names;
  for (int i = 0; i < actions; ++i) {
    names.push_back(fmt::format("a{}", i));
    jorv_proc_sdk::ActionSpec spec{.interpreter = "exec", .name = names.back(),
                                   .script = sleeper};
    if (checked) {
      spec.health_checks = std::vector<jorv_proc_sdk::HealthCheck>{
          {.health_check_policy = jorv_proc_sdk::HealthCheckPolicy{.interval_ms = 2000},
           .openrpc_socket = peer.socket_file()}};
    }
    (void)sup->action_set(std::move(spec));
  }
  sup->service_set({.service = {.actions = names, .name = "svc"}});
  // Everything started and settled before the measurement begins.
  (void)sup->restart("svc");
  io.run_for(std::chrono::seconds(3));
  const double cpu_before = thread_cpu_seconds();
  io.run_for(measured);
  const double cpu = thread_cpu_seconds() - cpu_before;
  const long rss_after = resident_kib();

  std::size_t probes = peer.received().size();
  fmt::print("{} actions {} for {} s: {} probes answered\n", actions,
             checked ? "checked every 2 s" : "without checks", measured.count(), probes);
  fmt::print("event loop: {:.3f} s of processor time, {:.2f}% of one processor\n", cpu,
             100.0 * cpu / std::chrono::duration<double>(measured).count());
  fmt::print("resident set: {} KiB before, {} KiB after ({:+} KiB)\n", rss_before, rss_after,
             rss_after - rss_before);
  bool done = false;
  sup->shutdown([&] { done = true; });
  while (!done) io.run_for(std::chrono::milliseconds(100));
  return 0;
}
