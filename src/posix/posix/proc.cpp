/*
 * Turns the text of Linux's /proc files into process records, ancestry, socket listeners and
 * cgroup paths. The parse functions work on text alone; the read functions fetch that text through
 * read_text, and some pass it on to a parser. The ancestry functions take a table, so one snapshot
 * can answer several questions. Processes may end between two reads, so a file that cannot be
 * opened gives an empty optional or a row left out. Several parsers return views into their
 * argument, which must outlive the result.
 */
#include "posix/proc.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "posix/file.hpp"

namespace posix {
namespace {

// The environment of a process may be as large as the argument space allows (a quarter of an
// 8 MiB stack by default); what lies beyond this is not looked at.
constexpr std::size_t environ_limit = 8 << 20;

std::string proc_file(pid_t pid, std::string_view name) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

// The number at the start of `text` in `base`; 0 when there is none, as strtol gives it.
template <class T>
T leading_number(std::string_view text, int base = 10) {
  T value = 0;
  // Reading stops at the first character that is no digit: "123 (sh)" gives 123. Leading spaces
  // are not skipped, so they give 0, as does a number too large for T.
  if (std::from_chars(text.data(), text.data() + text.size(), value, base).ec != std::errc{}) {
    return 0;
  }
  return value;
}

// The lines of `text`, the last one without its newline too.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  for (std::size_t line = 0; line < text.size();) {
    // Without a further newline the end is clamped to the size, and the step past it ends the
    // loop. "a\nb" gives "a" and "b"; a closing newline adds no empty line.
    const auto end = std::min(text.find('\n', line), text.size());
    f(text.substr(line, end - line));
    line = end + 1;
  }
}

// The first `n` space-separated fields of a line (runs of spaces are one separator), and what
// follows the last of them after one space.
struct Fields {
  // These are views into the line given to split_fields and last no longer than its text.
  std::vector<std::string_view> fields;
  std::string_view rest;
};
Fields split_fields(std::string_view line, std::size_t n) {
  Fields out;
  std::size_t at = line.find_first_not_of(' ');
  while (out.fields.size() < n && at < line.size()) {
    const auto space = std::min(line.find(' ', at), line.size());
    out.fields.push_back(line.substr(at, space - at));
    at = space + 1;
    // Runs of spaces are skipped only before another wanted field. After the last one a single
    // space goes, so `rest` keeps its own leading spaces: "a  b  c" with n = 2 gives "a", "b" and
    // the rest " c".
    if (out.fields.size() < n) at = line.find_first_not_of(' ', at);
  }
  if (at < line.size()) out.rest = line.substr(at);
  return out;
}

// The whole of `text` as a number in `base`.
template <class T>
std::optional<T> whole_number(std::string_view text, int base = 10) {
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Both checks are needed: "12x" reads without an error but ends early, while an empty or
  // overflowing text sets the error.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:1F90" (hex, the address in this machine's byte order) as an address and a port.
std::optional<std::pair<std::string, std::uint16_t>> parse_tcp_address(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  const auto port = whole_number<std::uint16_t>(text.substr(colon + 1), 16);
  // Eight digits are an IPv4 address, thirty-two an IPv6 one.
  if ((hex.size() != 8 && hex.size() != 32) || !port) return std::nullopt;
  unsigned char bytes[16] = {};
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    const auto value = whole_number<std::uint32_t>(hex.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    // A group of eight digits is a 32-bit word printed as this machine reads it, so copying the
    // value's bytes restores network order. On a little-endian machine 0100007F becomes 7F 00 00
    // 01, shown as 127.0.0.1. The port is a plain hex number and needs no such step: 1F90 is 8080.
    std::memcpy(bytes + word * 4, &*value, 4);
  }
  char shown[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(hex.size() == 8 ? AF_INET : AF_INET6, bytes, shown, sizeof shown)) {
    return std::nullopt;
  }
  return std::pair{std::string(shown), *port};
}

}  // namespace

std::optional<ProcessStat> parse_stat(std::string_view text) {
  // The command name may itself hold spaces and parentheses, so the last ")" is the one that
  // closes it. In "7 (a) b) S 1 ..." the state is two characters after it and the parent's pid
  // starts four after it.
  const auto paren = text.rfind(')');
  if (paren == std::string_view::npos || paren + 4 >= text.size()) return std::nullopt;
  return ProcessStat{.pid = leading_number<pid_t>(text),
                     .ppid = leading_number<pid_t>(text.substr(paren + 4)),
                     .state = text[paren + 2]};
}

std::optional<ProcessStat> read_stat(pid_t pid) {
  const auto text = read_text(proc_file(pid, "stat"), 4096);
  return text ? parse_stat(*text) : std::nullopt;
}

std::optional<std::uint64_t> parse_start_ticks(std::string_view text) {
  // After the command name: state is field 3, the start time field 22.
  const auto paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  const auto f = split_fields(text.substr(paren + 1), 20).fields;
  if (f.size() < 20) return std::nullopt;
  // The pid and the name lie before the cut, so index i holds field i + 3, and index 19 is field
  // 22. Fields after it are not split.
  return whole_number<std::uint64_t>(f[19]);
}

std::optional<std::chrono::milliseconds> process_age(pid_t pid) {
  const auto text = read_text(proc_file(pid, "stat"), 4096);
  const auto ticks = text ? parse_start_ticks(*text) : std::nullopt;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (!ticks || per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  // The start time counts clock ticks since boot, so the clock it is compared with must run from
  // boot as well. Multiplying before dividing keeps the part below a second: 250 ticks at 100 per
  // second are 2500 ms.
  const std::int64_t started_ms = static_cast<std::int64_t>(*ticks * 1000 / per_second);
  const std::int64_t now_ms = std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
  // An age is never negative, even if the start comes out later than the clock reading.
  return std::chrono::milliseconds(std::max<std::int64_t>(0, now_ms - started_ms));
}

std::vector<ProcessStat> process_table() {
  std::vector<ProcessStat> table;
  for (const auto& name : entry_names("/proc")) {
    // Names such as "self" are no numbers and drop out here.
    const auto pid = whole_number<pid_t>(name);
    if (!pid || *pid <= 0) continue;
    if (auto stat = read_stat(*pid)) {  // nothing when it ended meanwhile
      // The directory name is the pid that was asked for, so it stands over the number parsed from
      // the text.
      stat->pid = *pid;
      table.push_back(*stat);
    }
  }
  return table;
}

// Climbs from each process through its parents until it meets `root`, pid 1 or below, or a parent
// that is not in the table. With 20 under 10 and 30 under 20, root 10 finds both 20 and 30. The
// result is in ascending pid order without `root` itself; if a pid appears twice in the table, its
// last row counts.
std::vector<pid_t> descendants_in(const std::vector<ProcessStat>& table, pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : table) parent[e.pid] = e.ppid;
  std::vector<pid_t> found;
  for (const auto& [pid, ppid] : parent) {
    pid_t up = ppid;
    // The rows are read one after another while processes come and go, so the parents may form a
    // loop; the hop count ends the climb even then.
    for (std::size_t hops = 0; up > 1 && up != root && hops < parent.size(); ++hops) {
      auto it = parent.find(up);
      if (it == parent.end()) break;
      up = it->second;
    }
    if (up == root && pid != root) found.push_back(pid);
  }
  return found;
}

std::set<pid_t> self_and_ancestors(const std::vector<ProcessStat>& table, pid_t pid) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : table) parent[e.pid] = e.ppid;
  std::set<pid_t> out;
  // insert() reports false for a pid already present, which ends the walk on a loop. A positive
  // `pid` is in the result even when the table lacks it.
  for (pid_t p = pid; p > 0 && out.insert(p).second;) {
    auto it = parent.find(p);
    p = it == parent.end() ? 0 : it->second;
  }
  return out;
}

std::vector<pid_t> descendants_of(pid_t root) { return descendants_in(process_table(), root); }

std::optional<uid_t> process_owner(pid_t pid) {
  struct stat st {};
  // The answer is the owner of the /proc directory, which the kernel sets to the effective user,
  // or to root for a process that is not dumpable.
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// Without a newline find() gives npos, and substr then takes the whole text.
std::string_view parse_comm(std::string_view text) { return text.substr(0, text.find('\n')); }

std::optional<std::string> read_comm(pid_t pid) {
  const auto text = read_text(proc_file(pid, "comm"), 64);
  if (!text) return std::nullopt;
  return std::string(parse_comm(*text));
}

std::string_view environ_entry(std::string_view environ, std::string_view prefix) {
  for (std::size_t at = 0; at < environ.size();) {
    const auto end = std::min(environ.find('\0', at), environ.size());
    const std::string_view entry = environ.substr(at, end - at);
    // The prefix is compared as it stands, so it needs its "=" to name one variable: "HOME" would
    // also match "HOMEPAGE=x". The returned entry still includes the prefix.
    if (entry.starts_with(prefix)) return entry;
    at = end + 1;
  }
  return {};
}

std::optional<std::string> read_environ(pid_t pid) {
  return read_text(proc_file(pid, "environ"), environ_limit);
}

std::optional<std::string_view> parse_cgroup_v2(std::string_view text) {
  std::optional<std::string_view> path;
  for_each_line(text, [&](std::string_view line) {
    // "0::/a/b" gives "/a/b". Lines of other hierarchies start with another number and are passed
    // over.
    if (!path && line.starts_with("0::")) path = line.substr(3);
  });
  return path;
}

std::optional<std::string> read_cgroup(pid_t pid) { return read_text(proc_file(pid, "cgroup")); }

std::optional<std::string> cgroup2_directory(std::string_view mountinfo, std::string_view path) {
  std::optional<std::string> found;
  for_each_line(mountinfo, [&](std::string_view line) {
    // The number of optional fields before " - " varies, so the file system type is found by this
    // marker and not by counting.
    if (found || line.find(" - cgroup2 ") == std::string_view::npos) return;
    // "id parent major:minor root mount-point ...": the 4th and 5th fields.
    const auto f = split_fields(line, 5).fields;
    // mountinfo writes spaces and backslashes in a path as octal escapes, so a mount point with a
    // backslash is not the literal path and is skipped.
    if (f.size() < 5 || f[4].find('\\') != std::string_view::npos) return;
    const std::string_view root = f[3];
    if (root != "/" && !path.starts_with(root)) return;
    // A mount may show just a part of the hierarchy, and its root is then cut from the path: root
    // "/a" mounted at "/m" turns "/a/b" into "/m/b". With root "/" the path is kept whole, and a
    // bare "/" adds nothing, which avoids a trailing slash.
    const std::string_view rest = root == "/" ? path : path.substr(root.size());
    found = std::string(f[4]) + std::string(rest == "/" ? "" : rest);
  });
  return found;
}

std::vector<UnixListener> parse_unix_listeners(std::string_view text) {
  // "Num RefCount Protocol Flags Type St Inode Path": listening is __SO_ACCEPTCON in Flags.
  constexpr std::uint32_t accepting = 1u << 16;
  std::vector<UnixListener> out;
  bool header = true;
  for_each_line(text, [&](std::string_view line) {
    // exchange() returns true once, for the column titles, and false from then on.
    if (std::exchange(header, false)) return;
    // The path is what follows the seventh field, so spaces inside it survive; it is empty for a
    // socket without a name.
    const auto [f, path] = split_fields(line, 7);
    if (f.size() < 7) return;
    const auto flags = whole_number<std::uint32_t>(f[3], 16);
    const auto inode = whole_number<std::uint64_t>(f[6]);
    if (!flags || !inode) return;
    // Flags of 00010000 have this bit and pass; 00000000 is a socket that does not listen.
    if (*flags & accepting) out.push_back({*inode, std::string(path)});
  });
  return out;
}

std::vector<TcpListener> parse_tcp_listeners(std::string_view text) {
  // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...".
  constexpr std::string_view listen_state = "0A";
  std::vector<TcpListener> out;
  bool header = true;
  for_each_line(text, [&](std::string_view line) {
    if (std::exchange(header, false)) return;
    const auto f = split_fields(line, 10).fields;
    // The state is compared as text, in the two upper-case hex digits the kernel prints.
    if (f.size() < 10 || f[3] != listen_state) return;
    const auto address = parse_tcp_address(f[1]);
    const auto uid = whole_number<uid_t>(f[7]);
    const auto inode = whole_number<std::uint64_t>(f[9]);
    if (!address || !uid || !inode) return;
    out.push_back({address->first, address->second, *inode, *uid});
  });
  return out;
}

std::optional<std::uint64_t> parse_socket_link(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
  // Takes off the eight characters of the prefix and the closing bracket: "socket:[12345]" leaves
  // "12345". Anything but digits in between gives nothing.
  return whole_number<std::uint64_t>(link.substr(prefix.size(), link.size() - prefix.size() - 1));
}

std::optional<std::vector<std::uint64_t>> read_socket_inodes(pid_t pid, std::size_t limit) {
  const std::string dir_path = proc_file(pid, "fd");
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_path.c_str()), &::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::uint64_t> inodes;
  std::size_t seen = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    // Counts each descriptor, socket or not. Past the limit the inodes found so far are returned,
    // with nothing to mark the list as cut short.
    if (++seen > limit) break;
    // "socket:[" and twenty digits fit; a longer link names no socket.
    char link[64];
    const auto n = ::readlinkat(::dirfd(dir.get()), entry->d_name, link, sizeof link);
    // readlinkat adds no terminating null, so the length comes from `n`. A descriptor closed since
    // it was listed gives -1 and is skipped; a full buffer may hold a cut target.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) continue;
    if (const auto inode = parse_socket_link(std::string_view(link, static_cast<std::size_t>(n)))) {
      inodes.push_back(*inode);
    }
  }
  return inodes;
}

}  // namespace posix
