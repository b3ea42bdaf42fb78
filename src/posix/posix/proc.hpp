// Reading /proc: a process's parent, state, user, command name, environment and cgroup, and
// the listening sockets of /proc/net. Each parser takes the file's text, so that it is tested
// from fixtures; each reader returns nothing for a process that has gone meanwhile.
//   for (const auto& p : posix::process_table()) if (p.state == 'Z') ...;
//   auto mark = posix::environ_entry(posix::read_environ(pid).value_or(""), "NAME=");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace posix {

// What /proc/<pid>/stat says of a process.
struct ProcessStat {
  pid_t pid = 0;
  pid_t ppid = 0;    // 0 for a process the kernel started
  char state = '?';  // 'R', 'S', 'Z' (ended, not reaped yet), ...
  friend bool operator==(const ProcessStat&, const ProcessStat&) = default;
};

// "pid (comm) state ppid ...". The command name may hold anything, spaces and ')' included,
// so the fields are read after its last ')'. Nothing when the text stops before the parent.
std::optional<ProcessStat> parse_stat(std::string_view text);
// The process's stat; nothing when it has gone.
std::optional<ProcessStat> read_stat(pid_t pid);
// The start time of the text of /proc/<pid>/stat (its 22nd field), in clock ticks after boot;
// nothing when the text stops before it.
std::optional<std::uint64_t> parse_start_ticks(std::string_view text);
// How long the process has run; nothing when it has gone.
std::optional<std::chrono::milliseconds> process_age(pid_t pid);
// Every process /proc shows now, in no order.
std::vector<ProcessStat> process_table();

// Every process of `table` whose chain of parents leads to `root`, `root` left out. A chain
// that loops (pids reused between two reads) ends after as many steps as there are processes.
std::vector<pid_t> descendants_in(const std::vector<ProcessStat>& table, pid_t root);
// `pid` and each of its parents as far as `table` knows them.
std::set<pid_t> self_and_ancestors(const std::vector<ProcessStat>& table, pid_t pid);
// Every process whose chain of parents leads to `root`, as /proc shows it now.
std::vector<pid_t> descendants_of(pid_t root);

// The owner of the process (the user of its /proc directory); nothing when it has gone.
std::optional<uid_t> process_owner(pid_t pid);

// The command name from the text of /proc/<pid>/comm: the text before its newline.
std::string_view parse_comm(std::string_view text);
// The process's command name; nothing when it has gone.
std::optional<std::string> read_comm(pid_t pid);

// The entry of a NUL-separated environment that starts with `prefix`, or empty. A text cut
// short ends with a partial entry, which is taken as it stands.
std::string_view environ_entry(std::string_view environ, std::string_view prefix);
// The process's environment, NUL-separated, up to 8 MiB; nothing when it has gone (a zombie
// has none: nothing or empty, as the kernel has it).
std::optional<std::string> read_environ(pid_t pid);

// The process's cgroup v2 path from the text of /proc/<pid>/cgroup (its "0::" line);
// nothing outside a cgroup v2 hierarchy.
std::optional<std::string_view> parse_cgroup_v2(std::string_view text);
// The process's /proc/<pid>/cgroup text; nothing when it has gone.
std::optional<std::string> read_cgroup(pid_t pid);
// Where the cgroup v2 `path` is seen, from the text of /proc/<pid>/mountinfo: below the first
// cgroup2 mount whose root holds it (mount points that need escapes are passed over).
std::optional<std::string> cgroup2_directory(std::string_view mountinfo, std::string_view path);

// A listening Unix socket of /proc/net/unix.
struct UnixListener {
  std::uint64_t inode = 0;
  std::string path;  // "@name" for an abstract name, empty for none
  friend bool operator==(const UnixListener&, const UnixListener&) = default;
};
// The listening sockets of the text of /proc/net/unix; lines it cannot read are passed over.
std::vector<UnixListener> parse_unix_listeners(std::string_view text);

// A listening TCP socket of /proc/net/tcp or /proc/net/tcp6.
struct TcpListener {
  std::string address;  // as inet_ntop writes it: "127.0.0.1", "::1"
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
  uid_t uid = 0;  // the user whose process opened it
  friend bool operator==(const TcpListener&, const TcpListener&) = default;
};
// The sockets in LISTEN state of the text of /proc/net/tcp or tcp6 (the address is in this
// machine's byte order, as the kernel writes it); lines it cannot read are passed over.
std::vector<TcpListener> parse_tcp_listeners(std::string_view text);

// The inode of the socket that the text of a /proc/<pid>/fd link names ("socket:[4242]");
// nothing for a link to anything else.
std::optional<std::uint64_t> parse_socket_link(std::string_view link);
// The inodes of the sockets among the process's first `limit` open descriptors, from its
// /proc/<pid>/fd links; nothing when it has gone or they cannot be read (another user's).
std::optional<std::vector<std::uint64_t>> read_socket_inodes(pid_t pid,
                                                             std::size_t limit = 1 << 16);

}  // namespace posix
