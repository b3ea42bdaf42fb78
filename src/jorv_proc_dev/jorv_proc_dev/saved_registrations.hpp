// The registrations a supervisor keeps across its own restarts: the actions and services as it
// received them, and which services were asked to run, in one file of its state directory
// that each save replaces whole.
//   SavedRegistrations saved(registrations_file(state_dir));
//   auto loaded = saved.load();  // what the supervisor before this one left
//   if (auto news = saved.save(now)) spdlog::warn("{}", news->text);
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "jorv_proc_dev/rotating_log.hpp"
#include "jorv_proc_dev/setup_error.hpp"
#include "jorv_proc_sdk/records.hpp"

namespace jorv_proc_dev {

// The records as the supervisor received them, in the wire format, and the services asked to
// run (service.restart) and not stopped since (service.stop).
struct Registrations {
  std::vector<jorv_proc_sdk::ActionSpec> actions{};
  std::vector<jorv_proc_sdk::ServiceConfig> services{};
  std::vector<std::string> wanted{};
  // The context of each of `wanted`, in its order; absent in a file from before contexts, whose
  // names are then found in whichever context has them.
  std::optional<std::vector<std::string>> wanted_contexts{};
  // The context given with each action that was registered with one (action.set "context").
  std::optional<std::map<std::string, std::string>> action_contexts{};
  friend bool operator==(const Registrations&, const Registrations&) = default;
};
BOOST_DESCRIBE_STRUCT(Registrations, (), (actions, services, wanted, wanted_contexts,
                                          action_contexts))

// The largest file it writes or reads: far above what real registrations take, and a bound on
// what a file found at start can make it read.
inline constexpr std::size_t max_registrations_bytes = std::size_t{64} << 20;

// What the file takes besides its records: its frame, more than the frame ever needs.
inline constexpr std::size_t saved_frame_bytes = 1024;

// The bytes a record takes in the file: its JSON and a separator; a service's also its name in
// "wanted" and its context in "wanted_contexts", where they may be; an action's also its
// context in "action_contexts", where it has one. With the frame, these are the file's size: the supervisor keeps
// no more of them than max_registrations_bytes allows, so what it holds can always be saved.
std::size_t saved_size(const jorv_proc_sdk::ActionSpec& action,
                       const std::optional<std::string>& context = std::nullopt);
std::size_t saved_size(const jorv_proc_sdk::ServiceConfig& service);

// Where the registrations of the supervisor with the state directory `state_dir` are kept.
std::string registrations_file(const std::string& state_dir);

// What load() found: the registrations (none when there was no file), and why a file that
// was there could not be used, where it was kept aside, and that the supervisor starts empty.
struct LoadedRegistrations {
  Registrations registrations;
  std::optional<std::string> problem;
};

class SavedRegistrations {
 public:
  explicit SavedRegistrations(std::string path, std::size_t max_bytes = max_registrations_bytes)
      : path_(std::move(path)), max_bytes_(max_bytes) {}

  // The registrations in the file; none when there is none. A file that cannot be read (a link,
  // another user's, larger than the bound) or does not hold them is renamed
  // `<path>.damaged-<UTC time>`; when even that fails, save() leaves it as it is from then on.
  LoadedRegistrations load();

  // Replaces the file with `r`: written to `<path>.tmp`, made afresh with mode 0600, flushed
  // to disk and renamed over it. News once when saves begin to fail, with the reason, and once
  // when one works again; nothing while it stays as it was.
  std::optional<LogNews> save(Registrations r);

  const std::string& path() const { return path_; }

 private:
  // Why `path_` cannot be used: that file is renamed aside, and the whole problem returned.
  std::string set_aside(const std::string& why);
  Setup<void> write(Registrations r);

  std::string path_;
  std::size_t max_bytes_;
  // Why nothing may be written over the file found at start; empty when it may.
  std::string held_;
  // The failure that began the current episode of failed saves; empty while saving works.
  std::string failure_;
};

}  // namespace jorv_proc_dev
