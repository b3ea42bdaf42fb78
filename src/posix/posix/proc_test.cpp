/*
 * Checks the /proc parsers against fixed text and the readers against live processes. The parser
 * tests walk tables of named cases, where SCOPED_TRACE puts the failing case's name in the report,
 * and an expected std::nullopt marks text that must be refused rather than half read. The reader
 * tests work on a forked child or on the test process itself, so their steps depend on order: the
 * child is looked at as a zombie before it is reaped, and the socket listens before its row is
 * searched for.
 */
#include "posix/proc.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "posix/fd.hpp"
#include "posix/file.hpp"

namespace posix {
namespace {

using namespace std::string_view_literals;

// The second case tells the last ')' from the first: stopping at the one after "a" would give
// state S and parent 9, while the right answer is R and 12.
TEST(ParseStat, ReadsAfterTheCommandName) {
  struct Case {
    std::string_view name, text;
    std::optional<ProcessStat> want;
  };
  // A text cut after the state must give nothing; a parent left at its default 0 would pass for a
  // process the kernel started.
  const Case cases[] = {
      {"plain", "1234 (sleep) S 1 1234 1234 0 -1 4194560 110 0 0 0\n", ProcessStat{1234, 1, 'S'}},
      {"spaces and parentheses", "77 (a) S 9 (b)) R 12 77 77 0\n", ProcessStat{77, 12, 'R'}},
      {"zombie", "99 (sh) Z 5 99 99 0 -1\n", ProcessStat{99, 5, 'Z'}},
      {"kernel thread", "2 (kthreadd) S 0 0 0 0\n", ProcessStat{2, 0, 'S'}},
      {"vanished (read nothing)", "", std::nullopt},
      {"cut before the parent", "12 (x) S ", std::nullopt},
      {"no command name", "12 x S 1 2 3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_stat(c.text), c.want);
  }
}

// The state is field 3, so the start time is the 20th word after the name's closing ')'. In the
// second case, counting from the first ')' instead would land on the 20 four words early and not
// on 5.
TEST(ParseStartTicks, TheTwentySecondField) {
  struct Case {
    std::string_view name, text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"plain", "1234 (sleep) S 1 1234 1234 0 -1 4194560 110 0 0 0 0 0 0 0 20 0 1 0 98765 8192 10\n",
       98765},
      {"spaces and parentheses in the name",
       "77 (a) 1 2 3 (b)) R 12 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0\n", 5},
      {"cut before it", "1234 (sleep) S 1 1234 1234 0 -1 4194560 110 0 0 0 0 0 0 0 20 0 1 0", std::nullopt},
      {"not a number", "9 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 soon 0\n", std::nullopt},
      {"vanished (read nothing)", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_start_ticks(c.text), c.want);
  }
}

// The whole link has to match, from "socket:[" at its start to the closing ']'.
// 18446744073709551615 is 2^64 - 1, the largest value that fits; one more must be refused, not
// wrapped round to 0.
TEST(ParseSocketLink, OnlySocketLinks) {
  struct Case {
    std::string_view name, link;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"socket", "socket:[4242]", 4242},
      {"largest inode", "socket:[18446744073709551615]", 18446744073709551615u},
      {"pipe", "pipe:[4242]", std::nullopt},
      {"file named like one", "/tmp/socket:[4242]", std::nullopt},
      {"anonymous inode", "anon_inode:[eventpoll]", std::nullopt},
      {"unclosed", "socket:[4242", std::nullopt},
      {"empty number", "socket:[]", std::nullopt},
      {"beyond 64 bits", "socket:[18446744073709551616]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_socket_link(c.link), c.want);
  }
}

TEST(ProcessTree, FollowsTheParentLinks) {
  // 1 ─ 10 ─ 11 ─ 12;  1 ─ 20;  30 ⇄ 31 (a loop, as reused pids may make one)
  const std::vector<ProcessStat> table = {{1, 0, 'S'},  {10, 1, 'S'}, {11, 10, 'S'}, {12, 11, 'Z'},
                                          {20, 1, 'S'}, {30, 31, 'S'}, {31, 30, 'S'}};
  // Vectors compare in order, so this also pins 11 ahead of 12, the order of their rows in the
  // table.
  EXPECT_EQ(descendants_in(table, 10), (std::vector<pid_t>{11, 12}));
  EXPECT_EQ(descendants_in(table, 12), std::vector<pid_t>{});
  // The chain from 30 goes to 31 and back to 30, yet the root stays out of its own result.
  EXPECT_EQ(descendants_in(table, 30), std::vector<pid_t>{31});
  EXPECT_EQ(descendants_in(table, 99), std::vector<pid_t>{});
  // The parent of 1 is 0, which has no row in the table and so does not join the set.
  EXPECT_EQ(self_and_ancestors(table, 12), (std::set<pid_t>{1, 10, 11, 12}));
  EXPECT_EQ(self_and_ancestors(table, 30), (std::set<pid_t>{30, 31}));
  // A pid the table does not know still yields itself, so the result is not empty even then.
  EXPECT_EQ(self_and_ancestors(table, 99), std::set<pid_t>{99});
}

// Unlike stat, comm has no parentheses around the name, so those in "a b) (c" belong to it and
// stay.
TEST(ParseComm, TheNameBeforeTheNewline) {
  EXPECT_EQ(parse_comm("sleep\n"), "sleep");
  EXPECT_EQ(parse_comm("a b) (c\n"), "a b) (c");
  EXPECT_EQ(parse_comm(""), "");
}

TEST(EnvironEntry, FindsTheEntryByItsPrefix) {
  struct Case {
    std::string_view name, environ, prefix, want;
  };
  // The sv suffix keeps the embedded NULs. A plain literal would be measured up to its first NUL,
  // and the "later" case would shrink to "PATH=/bin". The literal's own final NUL is not counted
  // either, so complete entries spell out a closing \0 and the cut ones leave it off.
  const Case cases[] = {
      {"first", "MARK=a:1\0PATH=/bin\0"sv, "MARK=a:", "MARK=a:1"},
      {"later", "PATH=/bin\0MARK=a:2\0"sv, "MARK=a:", "MARK=a:2"},
      {"missing", "PATH=/bin\0HOME=/\0"sv, "MARK=a:", ""},
      {"a longer name is another variable", "MARKER=a:1\0"sv, "MARK=", ""},
      {"not inside a value", "X=MARK=a:1\0"sv, "MARK=", ""},
      {"cut short, taken as it stands", "PATH=/bin\0MARK=a:1"sv, "MARK=a:", "MARK=a:1"},
      {"cut inside the prefix", "PATH=/bin\0MAR"sv, "MARK=", ""},
      {"empty (a zombie)", "", "MARK=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is the whole entry with its prefix, not just the value after it.
    EXPECT_EQ(environ_entry(c.environ, c.prefix), c.want);
  }
}

TEST(ParseCgroupV2, TheZeroLine) {
  struct Case {
    std::string_view name, text;
    std::optional<std::string_view> want;
  };
  // The "0::" counts at the start of a line alone: the hybrid text has it on its third line, while
  // "5:pids:/0::/a" holds it inside a path and gives nothing.
  const Case cases[] = {
      {"v2 only", "0::/user.slice/app.scope\n", "/user.slice/app.scope"},
      {"hybrid", "12:cpu,cpuacct:/x\n1:name=systemd:/y\n0::/z\n", "/z"},
      {"root", "0::/\n", "/"},
      {"no newline", "0::/a", "/a"},
      {"v1 only", "12:cpu,cpuacct:/x\n", std::nullopt},
      {"a zero elsewhere in a line", "5:pids:/0::/a\n", std::nullopt},
      {"vanished", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_cgroup_v2(c.text), c.want);
  }
}

TEST(Cgroup2Directory, BelowTheMountThatHoldsThePath) {
  constexpr std::string_view proc_mount = "22 28 0:21 / /proc rw,nosuid - proc proc rw\n";
  constexpr std::string_view host = "35 29 0:30 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
  // The fourth field is the mount's root and the fifth its mount point. For /user.slice/a the root
  // /user.slice is taken off, and the remaining /a goes below /sys/fs/cgroup.
  constexpr std::string_view in_namespace =
      "1461 1460 0:30 /user.slice /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  // The doubled backslash leaves \040 in the text as four characters, the way the kernel writes a
  // space. A single one would become a real space and shift the fields after it.
  constexpr std::string_view escaped = "36 29 0:30 / /mnt/my\\040cg rw - cgroup2 cgroup2 rw\n";
  struct Case {
    std::string_view name;
    std::string mountinfo;
    std::string_view path;
    std::optional<std::string> want;
  };
  // When the path equals the mount's root, nothing is left to append, and the result is the mount
  // point without a trailing slash.
  const Case cases[] = {
      {"host", std::string(proc_mount) + std::string(host), "/user.slice/a", "/sys/fs/cgroup/user.slice/a"},
      {"the root cgroup", std::string(host), "/", "/sys/fs/cgroup"},
      {"mount of a subtree", std::string(in_namespace), "/user.slice/a", "/sys/fs/cgroup/a"},
      {"subtree that is the path", std::string(in_namespace), "/user.slice", "/sys/fs/cgroup"},
      {"subtree that does not hold it", std::string(in_namespace), "/system.slice/a", std::nullopt},
      {"escaped mount point passed over", std::string(escaped) + std::string(host), "/a",
       "/sys/fs/cgroup/a"},
      {"no cgroup2 mount", std::string(proc_mount), "/a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cgroup2_directory(c.mountinfo, c.path), c.want);
  }
}

TEST(ParseUnixListeners, OnlyListeningSockets) {
  // The rows to keep differ from the others in the Flags column. The path alone cannot decide,
  // since 23460 shares its path with the listener 23456, nor can St, since 23461 has 01 there too.
  // The inode 77 is padded with several spaces, and a path runs to the end of its line, spaces
  // included.
  constexpr std::string_view text =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 23456 /run/user/1000/jorv/rpc.sock\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01    77 @abstract\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03 23460 /run/user/1000/jorv/rpc.sock\n"
      "0000000000000000: 00000002 00000000 00000000 0002 01 23461\n"
      "0000000000000000: 00000002 00000000 00010000 0005 01 23462 /tmp/with space\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 23463\n"
      "garbage\n";
  EXPECT_EQ(parse_unix_listeners(text), (std::vector<UnixListener>{
                                            {23456, "/run/user/1000/jorv/rpc.sock"},
                                            {77, "@abstract"},
                                            {23462, "/tmp/with space"},
                                            {23463, ""},
                                        }));
  EXPECT_EQ(parse_unix_listeners(""), std::vector<UnixListener>{});
}

// The fixtures are as a little-endian machine's kernel writes them.
TEST(ParseTcpListeners, OnlyTheListenState) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "fixtures are little-endian";
  // The address is a 32-bit word in hex: 0100007F lies in little-endian memory as 7F 00 00 01,
  // which is 127.0.0.1. The port is plain hex, so 1F90 is 8080 and 0016 is 22. Row 2 has the same
  // local address but state 01, and row 3 stops before its uid and inode.
  constexpr std::string_view tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 31337 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1200 1 0000000000000000 100 0 0 10 0\n"
      "   2: 0100007F:1F90 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000  1000        0 31400 1 0000000000000000 20 4 30 10 -1\n"
      "   3: 0100007F:1F9 00000000:0000 0A\n";
  EXPECT_EQ(parse_tcp_listeners(tcp), (std::vector<TcpListener>{{"127.0.0.1", 8080, 31337, 1000},
                                                                {"0.0.0.0", 22, 1200, 0}}));
  // An IPv6 address is four such words, each swapped by itself: the last, 01000000, becomes 00 00
  // 00 01 and the whole reads ::1. Port 0CEA is 3306.
  constexpr std::string_view tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:0CEA 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4243 1 0000000000000000 100 0 0 10 0\n"
      "   2: 00000000000000000000000001000000:0CEA 00000000000000000000000001000000:B1C2 06 00000000:00000000 03:00000F2B 00000000     0        0 0 3 0000000000000000\n";
  EXPECT_EQ(parse_tcp_listeners(tcp6), (std::vector<TcpListener>{{"::1", 3306, 4242, 1000},
                                                                 {"::", 80, 4243, 0}}));
}

// What the kernel shows of a child as it ends: a zombie until it is reaped, then nothing.
TEST(ProcReaders, AZombieThenAVanishedProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and stdio buffers copied from the test process, which would
  // otherwise run or be written twice.
  if (child == 0) ::_exit(0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<ProcessStat> stat;
  // The child may not have ended yet when fork returns. Since nothing reaps it here, it stays a
  // zombie once it has; the deadline turns an endless wait into a failed check below.
  while ((stat = read_stat(child)) && stat->state != 'Z' &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->state, 'Z');
  EXPECT_EQ(stat->ppid, ::getpid());
  // value_or accepts both answers a zombie may give, nothing or an empty text.
  EXPECT_EQ(read_environ(child).value_or(""), "");
  EXPECT_EQ(process_owner(child), ::geteuid());
  const auto below = descendants_of(::getpid());
  EXPECT_NE(std::find(below.begin(), below.end(), child), below.end());
  const auto table = process_table();
  EXPECT_TRUE(std::any_of(table.begin(), table.end(),
                          [&](const ProcessStat& p) { return p.pid == child && p.state == 'Z'; }));

  // Reaping frees the pid and removes its /proc directory, so the zombie checks have to come
  // before this and the checks for nothing after it.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(read_stat(child), std::nullopt);
  EXPECT_EQ(read_comm(child), std::nullopt);
  EXPECT_EQ(read_environ(child), std::nullopt);
  EXPECT_EQ(read_cgroup(child), std::nullopt);
  EXPECT_EQ(process_owner(child), std::nullopt);
  EXPECT_EQ(read_socket_inodes(child), std::nullopt);
  EXPECT_EQ(process_age(child), std::nullopt);
}

TEST(ProcReaders, ThisProcess) {
  const auto stat = read_stat(::getpid());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->pid, ::getpid());
  EXPECT_EQ(stat->ppid, ::getppid());
  // The process is running while it reads its own stat, so it sees itself as R.
  EXPECT_EQ(stat->state, 'R');
  // This is the name of the test executable; renaming that breaks the check.
  EXPECT_EQ(read_comm(::getpid()), "posix_tests");
  ASSERT_TRUE(read_environ(::getpid()));
  const auto ancestors = self_and_ancestors(process_table(), ::getpid());
  EXPECT_TRUE(ancestors.contains(::getppid()));
  const auto age = process_age(::getpid());
  ASSERT_TRUE(age);
  EXPECT_LT(*age, std::chrono::hours(1));
  // /proc has no directory for pid 0.
  EXPECT_EQ(process_age(0), std::nullopt);
}

// The socket a process holds is found through its descriptor links, and nothing past the
// limit of descriptors looked at.
TEST(ProcReaders, SocketInodesOfThisProcess) {
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  // For a socket, fstat's st_ino is the same number that the descriptor's link shows in brackets.
  struct stat st {};
  ASSERT_EQ(::fstat(sock.get(), &st), 0);
  const auto inodes = read_socket_inodes(::getpid());
  ASSERT_TRUE(inodes);
  EXPECT_NE(std::find(inodes->begin(), inodes->end(), st.st_ino), inodes->end());
  // A limit of 0 gives an empty list, not nullopt, which is kept for a process whose links cannot
  // be read.
  EXPECT_EQ(read_socket_inodes(::getpid(), 0), std::vector<std::uint64_t>{});

  // The listening row of /proc/net/unix carries the inode the link names.
  const std::string path = "/tmp/proc_test." + std::to_string(::getpid()) + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy writes no terminating zero; the zeroed addr and the limit of one byte less than the array
  // provide it.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ::unlink(path.c_str());
  // bind creates the socket file and fails if the path already exists, hence the unlink before it.
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // Until listen is called the socket's row is not that of a listener, and the parser would pass
  // over it.
  ASSERT_EQ(::listen(sock.get(), 1), 0);
  // The text is a temporary that dies with this statement; the listeners outlast it because each
  // path is a std::string of its own.
  const auto listeners = parse_unix_listeners(read_text("/proc/net/unix", 64 << 20).value_or(""));
  ::unlink(path.c_str());
  EXPECT_NE(std::find(listeners.begin(), listeners.end(), UnixListener{st.st_ino, path}),
            listeners.end());
}

}  // namespace
}  // namespace posix
