#include "jorv_proc_dev/containment.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "posix/fd.hpp"
#include "posix/os_error.hpp"

namespace jorv_proc_dev {
namespace {

using posix::os_error_text;

// The environment of a process may be as large as the argument space allows (a quarter of an
// 8 MiB stack by default); what lies beyond this is not looked at.
constexpr std::size_t environ_limit = 8 << 20;

// The file's text up to `limit` bytes; nothing when it cannot be opened.
std::optional<std::string> read_text(const std::string& path, std::size_t limit = 1 << 20) {
  const posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool write_text(const std::string& path, std::string_view text) {
  const posix::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.valid() &&
         ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
};

// Every process /proc shows now, with its parent and state.
std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  DIR* proc = ::opendir("/proc");
  if (!proc) return table;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const auto line = read_text(fmt::format("/proc/{}/stat", pid), 4096);
    if (!line) continue;  // ended meanwhile
    // "pid (comm) state ppid ...": the name may hold anything, so read after its last ')'.
    const auto paren = line->rfind(')');
    if (paren == std::string::npos || paren + 4 >= line->size()) continue;
    ProcessEntry e{.pid = static_cast<pid_t>(pid), .state = (*line)[paren + 2]};
    e.ppid = static_cast<pid_t>(std::strtol(line->c_str() + paren + 4, nullptr, 10));
    table.push_back(e);
  }
  ::closedir(proc);
  return table;
}

std::vector<pid_t> descendants_in(const std::vector<ProcessEntry>& table, pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : table) parent[e.pid] = e.ppid;
  std::vector<pid_t> found;
  for (const auto& [pid, ppid] : parent) {
    // Bounded by the number of processes, in case pids reused meanwhile make a cycle.
    pid_t up = ppid;
    for (std::size_t hops = 0; up > 1 && up != root && hops < parent.size(); ++hops) {
      auto it = parent.find(up);
      if (it == parent.end()) break;
      up = it->second;
    }
    if (up == root && pid != root) found.push_back(pid);
  }
  return found;
}

// This process and its ancestors: never ours to end, whatever their environment says.
std::set<pid_t> self_and_ancestors(const std::vector<ProcessEntry>& table) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : table) parent[e.pid] = e.ppid;
  std::set<pid_t> out;
  for (pid_t p = ::getpid(); p > 0 && out.insert(p).second;) {
    auto it = parent.find(p);
    p = it == parent.end() ? 0 : it->second;
  }
  return out;
}

// The entry of `environ` (NUL-separated) that starts with `prefix`, or empty.
std::string entry_with(const std::string& environ, std::string_view prefix) {
  for (std::size_t at = 0; at < environ.size();) {
    std::size_t end = environ.find('\0', at);
    if (end == std::string::npos) end = environ.size();
    const std::string_view entry(environ.data() + at, end - at);
    if (entry.starts_with(prefix)) return std::string(entry);
    at = end + 1;
  }
  return {};
}

std::vector<pid_t> pids_in(const std::string& cgroup) {
  std::vector<pid_t> pids;
  const auto text = read_text(cgroup + "/cgroup.procs");
  if (!text) return pids;
  for (const char* p = text->c_str(); *p;) {
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p) break;
    if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
    p = end;
  }
  return pids;
}

void kill_group_of(pid_t leader, int sig) {
  if (leader > 0 && ::kill(-leader, sig) != 0) ::kill(leader, sig);
}

// A stable name for `instance`, the same in every build (FNV-1a).
std::string instance_hash(std::string_view instance) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char c : instance) h = (h ^ c) * 0x100000001b3ULL;
  return fmt::format("{:016x}", h);
}

// Our cgroup v2 directory and its name in the hierarchy, from /proc/self/cgroup and the
// cgroup2 mount in /proc/self/mountinfo.
Setup<std::pair<std::string, std::string>> own_cgroup() {
  const auto membership = read_text("/proc/self/cgroup").value_or("");
  const auto at = membership.starts_with("0::") ? 0 : membership.find("\n0::");
  if (at == std::string::npos) return SetupError{"not in a cgroup v2 hierarchy"};
  const auto from = membership.find("0::", at) + 3;
  std::string name = membership.substr(from, membership.find('\n', from) - from);
  const auto mounts = read_text("/proc/self/mountinfo").value_or("");
  for (std::size_t line = 0; line < mounts.size();) {
    const auto end = std::min(mounts.find('\n', line), mounts.size());
    const std::string_view l(mounts.data() + line, end - line);
    line = end + 1;
    if (l.find(" - cgroup2 ") == std::string_view::npos) continue;
    // "id parent major:minor root mount-point ...": the 4th and 5th fields.
    std::vector<std::string_view> fields;
    for (std::size_t f = 0; fields.size() < 5 && f < l.size();) {
      const auto space = std::min(l.find(' ', f), l.size());
      fields.push_back(l.substr(f, space - f));
      f = space + 1;
    }
    if (fields.size() < 5 || fields[4].find('\\') != std::string_view::npos) continue;
    const std::string_view root = fields[3];
    if (root != "/" && !std::string_view(name).starts_with(root)) continue;
    const std::string rest = root == "/" ? name : name.substr(root.size());
    return std::pair{std::string(fields[4]) + (rest == "/" ? "" : rest), name == "/" ? "" : name};
  }
  return SetupError{"no cgroup v2 file system is mounted"};
}

}  // namespace

std::vector<pid_t> descendants_of(pid_t root) { return descendants_in(process_table(), root); }

Containment Containment::marks(std::string_view instance) {
  Containment c;
  c.instance_mark_ = fmt::format("{}={}:", run_mark_variable, instance_hash(instance));
  return c;
}

Containment Containment::best(std::string_view instance, std::string& why_not) {
  Containment c = marks(instance);
  const auto own = own_cgroup();
  if (!own) {
    why_not = own.error().message;
    return c;
  }
  const auto& [dir, name] = *own;
  const std::string leaf = "jorv_proc_dev." + instance_hash(instance);
  const std::string mine = dir + "/" + leaf;
  if (::mkdir(mine.c_str(), 0755) != 0 && errno != EEXIST) {
    why_not = fmt::format("cannot make the cgroup {}: {}", mine, os_error_text(errno));
    return c;
  }
  if (::access((mine + "/cgroup.kill").c_str(), W_OK) != 0) {
    why_not = fmt::format("{} has no writable cgroup.kill (it needs Linux 5.14)", mine);
  } else if (::access((dir + "/cgroup.procs").c_str(), W_OK) != 0) {
    why_not = fmt::format("cannot move processes out of {}", dir);
  } else {
    c.cgroup_ = mine;
    c.cgroup_name_ = name + "/" + leaf;
    return c;
  }
  ::rmdir(mine.c_str());
  return c;
}

std::string Containment::describe() const {
  if (uses_cgroups()) return fmt::format("a cgroup per run under {}", cgroup_);
  return fmt::format("the environment mark {}<run>", instance_mark_);
}

Setup<RunHold> Containment::hold(std::uint64_t run) const {
  RunHold hold{.mark = fmt::format("{}{}", instance_mark_, run)};
  if (!uses_cgroups()) return hold;
  hold.cgroup = fmt::format("{}/run.{}", cgroup_, run);
  if (::mkdir(hold.cgroup.c_str(), 0755) != 0 && errno != EEXIST) {
    return SetupError{
        fmt::format("cannot make the cgroup {}: {}", hold.cgroup, os_error_text(errno))};
  }
  return hold;
}

bool Containment::release(const RunHold& run) const {
  return run.cgroup.empty() || ::rmdir(run.cgroup.c_str()) == 0 || errno == ENOENT;
}

std::vector<pid_t> Containment::marked(std::string_view prefix, bool descendants_only) const {
  const auto table = process_table();
  const auto spared = self_and_ancestors(table);
  std::vector<pid_t> candidates;
  if (descendants_only) {
    candidates = descendants_in(table, ::getpid());
  } else {
    for (const auto& e : table) {
      struct stat st {};
      if (::stat(fmt::format("/proc/{}", e.pid).c_str(), &st) == 0 && st.st_uid == ::geteuid()) {
        candidates.push_back(e.pid);
      }
    }
  }
  std::map<pid_t, char> state;
  for (const auto& e : table) state[e.pid] = e.state;
  std::vector<pid_t> found;
  for (const pid_t pid : candidates) {
    if (spared.contains(pid) || state[pid] == 'Z') continue;
    const auto environ = read_text(fmt::format("/proc/{}/environ", pid), environ_limit);
    if (!environ) continue;
    const std::string entry = entry_with(*environ, prefix);
    // A prefix that is a whole mark matches only that mark, not a longer run number.
    if (!entry.empty() && (prefix.back() == ':' || entry.size() == prefix.size()))
      found.push_back(pid);
  }
  return found;
}

void Containment::signal(const std::vector<RunTarget>& runs, int sig) const {
  // Each process once: a handler run twice may not do what one signal asks.
  for (const auto& run : runs) {
    if (uses_cgroups()) {
      // cgroup.kill also reaches what is being forked meanwhile.
      if (sig == SIGKILL && write_text(run.hold->cgroup + "/cgroup.kill", "1")) continue;
      for (const pid_t pid : pids_in(run.hold->cgroup)) ::kill(pid, sig);
      continue;
    }
    kill_group_of(run.leader, sig);
    for (const pid_t pid : marked(run.hold->mark, true)) {
      if (::getpgid(pid) != run.leader) ::kill(pid, sig);
    }
  }
}

void Containment::end_run(const RunHold& run, pid_t leader) const {
  kill_group_of(leader, SIGKILL);
  if (uses_cgroups()) {
    write_text(run.cgroup + "/cgroup.kill", "1");
    return;
  }
  // A process may fork between the look and the kill: look again until nothing is left,
  // a bounded number of times.
  for (int round = 0; round < 8; ++round) {
    const auto left = marked(run.mark, true);
    if (left.empty()) return;
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
  }
}

void Containment::kill_all() const {
  if (uses_cgroups()) {
    write_text(cgroup_ + "/cgroup.kill", "1");
    return;
  }
  for (const pid_t pid : marked(instance_mark_, true)) ::kill(pid, SIGKILL);
}

bool Containment::holds(pid_t pid) const {
  if (uses_cgroups()) {
    const auto membership = read_text(fmt::format("/proc/{}/cgroup", pid)).value_or("");
    if (membership.find("0::" + cgroup_name_ + "/") != std::string::npos) return true;
  }
  const auto environ = read_text(fmt::format("/proc/{}/environ", pid), environ_limit);
  return environ && !entry_with(*environ, instance_mark_).empty();
}

std::size_t Containment::end_leftovers() const {
  std::set<pid_t> left;
  if (uses_cgroups()) {
    if (DIR* dir = ::opendir(cgroup_.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        if (std::string_view(entry->d_name).starts_with("run.")) {
          for (const pid_t pid : pids_in(cgroup_ + "/" + entry->d_name)) left.insert(pid);
        }
      }
      ::closedir(dir);
    }
  }
  for (const pid_t pid : marked(instance_mark_, false)) left.insert(pid);
  for (const pid_t pid : left) {
    const auto comm = read_text(fmt::format("/proc/{}/comm", pid), 64).value_or("?\n");
    spdlog::warn("ending process {} ({}), left running by an earlier supervisor at this socket",
                 pid, comm.substr(0, comm.find('\n')));
    ::kill(pid, SIGKILL);
  }
  if (uses_cgroups()) write_text(cgroup_ + "/cgroup.kill", "1");
  // Their parents, not we, reap them: wait a little for them to go before removing cgroups.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!left.empty() && !marked(instance_mark_, false).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  remove_empty_runs();
  return left.size();
}

void Containment::remove_cgroups() const {
  remove_empty_runs();
  if (uses_cgroups()) ::rmdir(cgroup_.c_str());
}

void Containment::remove_empty_runs() const {
  if (!uses_cgroups()) return;
  DIR* dir = ::opendir(cgroup_.c_str());
  if (!dir) return;
  std::vector<std::string> runs;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with("run."))
      runs.push_back(cgroup_ + "/" + entry->d_name);
  }
  ::closedir(dir);
  for (const auto& run : runs) ::rmdir(run.c_str());
}

}  // namespace jorv_proc_dev
