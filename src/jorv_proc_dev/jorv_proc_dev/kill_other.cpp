/*
 * Finds the processes that hold a spec's sockets or ports, or bear its names, and decides which of
 * them may be ended. listening_for and process_facts gather the facts, select_stale_owners sorts
 * them into owners to end and messages about those spared, and take_stale_owner then gets hold of
 * one chosen process. Time passes between scan and hold, so that last step compares command, user
 * and sockets again. Nothing here sends a signal; describe_ending words what a caller reports.
 */
#include "jorv_proc_dev/kill_other.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "jorv_proc_dev/safe_paths.hpp"
#include "jorv_proc_dev/status_command.hpp"
#include "posix/file.hpp"
#include "posix/proc.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace jorv_proc_dev {
namespace {

using jorv_proc_sdk::KillOther;

// The kernel keeps 15 bytes of a command name; a longer name given matches its first 15.
constexpr std::size_t command_name_length = 15;

// /proc/net/unix grows with every socket of the machine; this is far above a busy one's.
constexpr std::size_t net_table_limit = 64 << 20;

// The cut filter must equal the whole command: "backend-supervisor" matches "backend-supervi", but
// "back" does not match "backend". An empty filter matches nothing.
bool matches_command(std::string_view filter, std::string_view command) {
  return !filter.empty() && filter.substr(0, command_name_length) == command;
}

bool is_port(std::int64_t port) { return port >= 1 && port <= 65535; }

// A path /proc/net/unix can show as given: absolute, or an abstract name ("@name").
bool is_socket_path(std::string_view path) {
  return path.starts_with('/') || (path.size() > 1 && path.starts_with('@'));
}

// The path with its directory resolved, as a socket bound through a link shows it; the path
// itself when that cannot be.
std::string resolved(const std::string& path) {
  // Only the directory is resolved and the last part kept as given. If /var/run links to /run,
  // "/var/run/x.sock" becomes "/run/x.sock".
  const auto slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos) return path;
  // realpath allocates the result itself when given no buffer, hence the free as deleter.
  const std::unique_ptr<char, decltype(&std::free)> dir(
      ::realpath(slash == 0 ? "/" : path.substr(0, slash).c_str(), nullptr), &std::free);
  if (!dir) return path;
  const std::string_view d(dir.get());
  // A directory of "/" is dropped because the rest begins with a slash; "/x.sock" would otherwise
  // become "//x.sock".
  return std::string(d == "/" ? "" : d) + path.substr(slash);
}

bool holds_any(const std::vector<std::uint64_t>& sockets, const std::vector<Listening>& listening) {
  return std::any_of(listening.begin(), listening.end(), [&](const Listening& l) {
    return std::find(sockets.begin(), sockets.end(), l.inode) != sockets.end();
  });
}

}  // namespace

// An empty list counts the same as an absent one, so a spec made of empty lists selects nobody.
bool selects_processes(const KillOther& spec) {
  return (spec.socket && !spec.socket->empty()) || (spec.port && !spec.port->empty()) ||
         (spec.process_filters && !spec.process_filters->empty());
}

// Sockets and ports lead when given, and the names then only narrow their holders: port 80 with
// the filter "node" ends a holder called node and spares one called nginx with a message. Names
// choose by themselves only when neither a socket nor a port is given.
Selection select_stale_owners(const KillOther& spec, const std::vector<Listening>& listening,
                              const std::vector<ProcessFacts>& processes, const Guard& guard) {
  Selection out;
  const bool filtered = spec.process_filters && !spec.process_filters->empty();
  const auto named = [&](const std::string& command) {
    return !filtered ||
           std::any_of(spec.process_filters->begin(), spec.process_filters->end(),
                       [&](const std::string& f) { return matches_command(f, command); });
  };
  // A process listening at two of the places is ended once, with the first place as the reason.
  std::set<pid_t> chosen;
  const auto consider = [&](const ProcessFacts& p, const std::string& why) {
    const std::string who =
        fmt::format("pid {} ({}) {}", p.pid, text::escape_controls(p.command), why);
    // The user is compared first, then the protected pids; only a process that gets past both can
    // be chosen.
    if (p.user != guard.user) {
      out.spared.push_back(
          fmt::format("{}: held by {}; not ending it", who, describe_user(p.user)));
    } else if (const auto never = guard.never.find(p.pid); never != guard.never.end()) {
      out.spared.push_back(fmt::format("{}: it is {}; not ending it", who, never->second));
    } else if (chosen.insert(p.pid).second) {
      out.end.push_back({p.pid, p.user, p.command, why});
    }
  };

  if ((spec.socket && !spec.socket->empty()) || (spec.port && !spec.port->empty())) {
    for (const auto& l : listening) {
      bool held = false;
      for (const auto& p : processes) {
        if (std::find(p.sockets.begin(), p.sockets.end(), l.inode) == p.sockets.end()) continue;
        // Set before the name is looked at: a holder the filters leave out is still a known
        // holder, so the messages for an unseen one must not follow.
        held = true;
        if (named(p.command)) {
          consider(p, "listens " + l.where);
        } else {
          out.spared.push_back(fmt::format(
              "pid {} ({}) listens {}, but process_filters does not name it; not ending it", p.pid,
              text::escape_controls(p.command), l.where));
        }
      }
      // Without a visible holder, the socket's own user is the remaining clue, since process_facts
      // reads other users' descriptors only as root. Where that user is unknown or the same as
      // ours, the message says just that no process can be seen.
      if (held) continue;
      if (l.user && *l.user != guard.user) {
        out.spared.push_back(fmt::format("a socket listening {} is held by {}; not ending it",
                                         l.where, describe_user(*l.user)));
      } else {
        out.spared.push_back(
            fmt::format("a socket listening {} is held by no process it can see", l.where));
      }
    }
  } else if (filtered) {
    // Alone, the names choose among this user's processes only: others' are not looked at.
    for (const auto& p : processes) {
      if (p.user == guard.user && named(p.command)) {
        consider(p, "is named " + text::escape_controls(p.command));
      }
    }
  }
  return out;
}

// Uses the same tests by which listening_for skips an entry, so a skipped path or port is named
// here. An empty filter is named because matches_command never matches it.
std::vector<std::string> kill_other_not_carried_out(const KillOther& spec) {
  std::vector<std::string> out;
  for (const auto& path : spec.socket.value_or(std::vector<std::string>{})) {
    if (!is_socket_path(path)) {
      out.push_back(fmt::format("kill_other socket {} (not an absolute path)",
                                text::quote_for_message(path)));
    }
  }
  for (const auto port : spec.port.value_or(std::vector<std::int64_t>{})) {
    if (!is_port(port)) out.push_back(fmt::format("kill_other port {} (not a TCP port)", port));
  }
  for (const auto& name : spec.process_filters.value_or(std::vector<std::string>{})) {
    if (name.empty()) out.push_back("kill_other process_filters \"\" (names no command)");
  }
  return out;
}

Guard base_guard(const std::vector<posix::ProcessStat>& table) {
  Guard guard{.user = ::geteuid()};
  const pid_t self = ::getpid();
  for (const pid_t pid : posix::self_and_ancestors(table, self)) {
    guard.never[pid] = pid == self ? "the supervisor" : "an ancestor of the supervisor";
  }
  // Set last, so that pid 1 has its own wording where it is also an ancestor, and is protected
  // where the chain does not reach it.
  guard.never[1] = "pid 1";
  return guard;
}

// Gives nothing when the process is gone or no longer the one chosen; the caller then has no owner
// to end.
std::optional<HeldOwner> take_stale_owner(const StaleOwner& owner,
                                          const std::vector<ProcessFacts>& processes,
                                          const std::vector<Listening>& listening,
                                          const Containment& containment) {
  // What this pid held at the time of the scan; it stays empty if the given listening list has
  // none of its sockets.
  std::vector<Listening> holds;
  if (const auto seen = std::find_if(processes.begin(), processes.end(),
                                     [&](const ProcessFacts& p) { return p.pid == owner.pid; });
      seen != processes.end()) {
    for (const auto& l : listening) {
      if (std::find(seen->sockets.begin(), seen->sockets.end(), l.inode) != seen->sockets.end()) {
        holds.push_back(l);
      }
    }
  }
  // The reference comes before the comparisons. The other way round, the pid could pass them and
  // be given to a new process before it was taken.
  auto process = posix::ProcessRef::take(owner.pid);
  // Taken after the scan: the number must still name the process the scan saw.
  if (!process || posix::read_comm(owner.pid) != owner.command ||
      posix::process_owner(owner.pid) != owner.user) {
    return std::nullopt;
  }
  // One of the sockets still held is enough, but a process that has let go of all of them is no
  // longer in the way. Descriptors that cannot be read count as let go.
  if (!holds.empty()) {
    const auto sockets = posix::read_socket_inodes(owner.pid);
    if (!sockets || !holds_any(*sockets, holds)) return std::nullopt;
  }
  std::string facts =
      fmt::format("{}, {}", text::escape_controls(owner.command), describe_user(owner.user));
  const auto age = posix::process_age(owner.pid);
  if (age) facts += ", up " + describe_uptime(*age);
  if (containment.holds(owner.pid)) {
    // Older than this supervisor: its predecessor at this socket started it.
    const auto own_age = posix::process_age(::getpid());
    // Both ages must be known to say "this supervisor"; if either is missing, the wording falls
    // back to this action.
    facts += age && own_age && *age > *own_age ? ", left by an earlier run of this supervisor"
                                               : ", left by an earlier run of this action";
  }
  return HeldOwner{std::move(*process), owner, std::move(facts), std::move(holds)};
}

// Reads like "pid 42 (facts) listens on port 80; signals; outcome", the middle part being the
// reason from the selection.
std::string describe_ending(const HeldOwner& held, const std::string& signals,
                            const std::string& outcome) {
  return fmt::format("pid {} ({}) {}; {}; {}", held.owner.pid, held.facts, held.owner.why, signals,
                     outcome);
}

std::vector<Listening> listening_for(const KillOther& spec) {
  std::vector<Listening> out;
  // Shared by sockets and ports, so an inode is listed once even when a path is given twice or in
  // two spellings.
  std::set<std::uint64_t> seen;
  if (spec.socket && !spec.socket->empty()) {
    // A table that cannot be read counts as empty, which yields no listeners and not an error.
    const auto rows = posix::parse_unix_listeners(
        posix::read_text("/proc/net/unix", net_table_limit).value_or(""));
    for (const auto& path : *spec.socket) {
      if (!is_socket_path(path)) continue;
      const std::string real = resolved(path);
      std::optional<uid_t> user;
      // The user of a Unix listener is taken from the socket file's owner. lstat looks at the path
      // itself, so a link there leaves the user unset.
      if (struct stat st{}; ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        user = st.st_uid;
      }
      for (const auto& row : rows) {
        // The table may show the path as given or with its directory resolved. The message keeps
        // the spelling of the spec.
        if ((row.path == path || row.path == real) && seen.insert(row.inode).second) {
          out.push_back({row.inode, "at " + text::escape_controls(path), user});
        }
      }
    }
  }
  if (spec.port && !spec.port->empty()) {
    std::vector<posix::TcpListener> rows;
    // Both tables are needed: a listener on an IPv6 socket can also take IPv4 connections but
    // appears only in tcp6.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      auto more = posix::parse_tcp_listeners(posix::read_text(table, net_table_limit).value_or(""));
      rows.insert(rows.end(), more.begin(), more.end());
    }
    for (const auto port : *spec.port) {
      if (!is_port(port)) continue;
      for (const auto& row : rows) {
        // One port can have several listeners, say one per address, and each has its own inode and
        // user.
        if (row.port == port && seen.insert(row.inode).second) {
          out.push_back({row.inode, fmt::format("on port {}", port), row.uid});
        }
      }
    }
  }
  return out;
}

// Reading descriptors for every process is the costly part, so a caller that selects by name alone
// can leave it out.
std::vector<ProcessFacts> process_facts(bool with_sockets) {
  const uid_t self = ::geteuid();
  std::vector<ProcessFacts> out;
  for (const auto& stat : posix::process_table()) {
    const auto user = posix::process_owner(stat.pid);
    auto command = posix::read_comm(stat.pid);
    if (!user || !command) continue;  // gone meanwhile
    ProcessFacts facts{.pid = stat.pid, .user = *user, .command = std::move(*command)};
    // Another user's descriptors can be read only as root.
    if (with_sockets && (self == 0 || *user == self)) {
      // On a failed read the process stays in the list without sockets, so it can still be found
      // by name.
      facts.sockets = posix::read_socket_inodes(stat.pid).value_or(std::vector<std::uint64_t>{});
    }
    out.push_back(std::move(facts));
  }
  return out;
}

}  // namespace jorv_proc_dev
