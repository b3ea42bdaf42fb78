// libFuzzer target: arbitrary bytes as the registrations file a supervisor finds at start.
// What loads is registered into a real supervisor that can start or signal no process
// (no_processes.cpp), and what that supervisor then holds must save and load back unchanged.
#include <stdlib.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "jorv_proc_dev/safe_paths.hpp"
#include "jorv_proc_dev/saved_registrations.hpp"
#include "jorv_proc_dev/supervisor.hpp"

namespace {

namespace fs = std::filesystem;

struct World {
  World() {
    spdlog::set_level(spdlog::level::off);  // refusals are logged; what is held is what counts
    std::string pattern = (fs::temp_directory_path() / "jorv-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    state_dir = dir + "/state";
    if (!jorv_proc_dev::make_private_dirs(state_dir)) std::abort();
  }
  // The run ends through exit(), which destroys this: leave no directory behind.
  ~World() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  boost::asio::io_context io;
  std::string dir, state_dir;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const std::string path = jorv_proc_dev::registrations_file(world.state_dir);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data),
                                              static_cast<std::streamsize>(size));
  jorv_proc_dev::SavedRegistrations saved(path);
  auto loaded = saved.load();
  if (loaded.problem) {
    if (loaded.registrations != jorv_proc_dev::Registrations{}) std::abort();
  } else {
    std::optional<jorv_proc_dev::Supervisor> supervisor;
    supervisor.emplace(world.io.get_executor(), world.state_dir);
    supervisor->restore(std::move(loaded.registrations));
    const auto held = supervisor->registrations();
    if (saved.save(held)) std::abort();
    const auto again = saved.load();
    if (again.problem || again.registrations != held) std::abort();
    supervisor.reset();
    // The pipes of starts that could not fork drain to their end, as on a running loop.
    do {
      world.io.restart();
    } while (world.io.poll() > 0);
  }
  // Files kept aside, and the logs of actions that failed to start.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(world.state_dir, ignored)) fs::remove(entry.path(), ignored);
  return 0;
}
