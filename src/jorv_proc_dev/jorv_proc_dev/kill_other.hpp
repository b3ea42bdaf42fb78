// Which processes an action's "kill_other" names before it starts: those listening at its
// sockets or on its ports, or those of its command names, less every process that must never
// be ended. The choice is a plain function of what /proc showed, tested from fixtures; the
// readers of /proc stand beside it.
//   auto sel = select_stale_owners(spec, listening_for(spec), process_facts(), guard);
//   for (const auto& owner : sel.end) ...; for (const auto& line : sel.spared) log(line);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jorv_proc_sdk/records.hpp"

namespace jorv_proc_dev {

// A listening socket that a member names.
struct Listening {
  std::uint64_t inode = 0;
  std::string where;          // "at /run/x/rpc.sock", "on port 8080"
  std::optional<uid_t> user;  // who made it, where the table or the socket file says
  friend bool operator==(const Listening&, const Listening&) = default;
};

// What is known of a process that may be chosen.
struct ProcessFacts {
  pid_t pid = 0;
  uid_t user = 0;
  std::string command;                // its command name
  std::vector<std::uint64_t> sockets;  // inodes of the sockets it holds (empty: unknown)
  friend bool operator==(const ProcessFacts&, const ProcessFacts&) = default;
};

// Who may be ended: only processes of `user`, and none of `never` (by pid, the reason why:
// "the supervisor", "a run of action jorv_biz_admin").
struct Guard {
  uid_t user = 0;
  std::map<pid_t, std::string> never;
};

// A process to end, and why it was chosen ("listens at /run/x/rpc.sock").
struct StaleOwner {
  pid_t pid = 0;
  uid_t user = 0;
  std::string command;
  std::string why;
  friend bool operator==(const StaleOwner&, const StaleOwner&) = default;
};

struct Selection {
  std::vector<StaleOwner> end;       // by pid, each once
  std::vector<std::string> spared;   // one line for each process passed over, and why
};

// The processes `spec` names among `processes`, given what listens where it points. With
// "socket" or "port", the holders of those sockets, narrowed to the command names of
// "process_filters" when given; with "process_filters" alone, the processes of the guard's
// user of those names. Whatever the guard forbids is passed over and said.
Selection select_stale_owners(const jorv_proc_sdk::KillOther& spec,
                              const std::vector<Listening>& listening,
                              const std::vector<ProcessFacts>& processes, const Guard& guard);

// What of `spec` cannot be carried out, one phrase per value ("kill_other port 70000 (not a
// TCP port)").
std::vector<std::string> kill_other_not_carried_out(const jorv_proc_sdk::KillOther& spec);

// Whether `spec` looks at anything at all: a socket, a port or a command name to act on.
bool selects_processes(const jorv_proc_sdk::KillOther& spec);

// The sockets listening now where `spec` points ("socket" and "port"), from /proc/net.
std::vector<Listening> listening_for(const jorv_proc_sdk::KillOther& spec);

// Every process /proc shows now, with its sockets when `with_sockets` (those of other users
// can be read only as root).
std::vector<ProcessFacts> process_facts(bool with_sockets);

}  // namespace jorv_proc_dev
