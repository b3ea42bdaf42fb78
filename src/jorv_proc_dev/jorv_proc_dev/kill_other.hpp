// Which processes an action's "kill_other" names before it starts: those listening at its
// sockets or on its ports, or those of its command names, less every process that must never
// be ended. The choice is a plain function of what /proc showed, tested from fixtures; the
// readers of /proc, and the hold on a chosen process, stand beside it. The supervisor signals
// and waits.
//   auto sel = select_stale_owners(spec, listening_for(spec), process_facts(true), guard);
//   for (const auto& owner : sel.end) if (auto held = take_stale_owner(...)) ...;
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jorv_proc_dev/containment.hpp"
#include "jorv_proc_sdk/records.hpp"
#include "posix/proc.hpp"
#include "posix/process_ref.hpp"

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
  std::string command;                 // its command name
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
  std::vector<StaleOwner> end;      // by pid, each once
  std::vector<std::string> spared;  // one line for each process passed over, and why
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

// A guard for this user that never lets the supervisor, its ancestors (as `table` shows them)
// or pid 1 be chosen.
Guard base_guard(const std::vector<posix::ProcessStat>& table);

// A stale owner held for ending, and what the log says of it.
struct HeldOwner {
  posix::ProcessRef process;
  StaleOwner owner;
  std::string facts;             // "jorv_biz, user ann (uid 1000), up 3m 05s"
  std::vector<Listening> holds;  // the sockets it listens at, to be gone after it
};

// A hold on `owner`, once the process behind its number is still the one `processes` showed
// (same command and user, and still holding one of its sockets of `listening`); nothing when
// it has gone. The facts say when `containment` holds it: an earlier run left it.
std::optional<HeldOwner> take_stale_owner(const StaleOwner& owner,
                                          const std::vector<ProcessFacts>& processes,
                                          const std::vector<Listening>& listening,
                                          const Containment& containment);

// "pid 4242 (jorv_biz, user ann (uid 1000), up 3m 05s) listens at /r/rpc.sock; SIGTERM", and
// then how it ended: "ended after 0.2 s", "still there after 6.0 s; starting anyway".
std::string describe_ending(const HeldOwner& held, const std::string& signals,
                            const std::string& outcome);

// The sockets listening now where `spec` points ("socket" and "port"), from /proc/net.
std::vector<Listening> listening_for(const jorv_proc_sdk::KillOther& spec);

// Every process /proc shows now, with its sockets when `with_sockets` (those of other users
// can be read only as root).
std::vector<ProcessFacts> process_facts(bool with_sockets);

}  // namespace jorv_proc_dev
