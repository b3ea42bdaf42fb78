/*
 * Feeds select_stale_owners fixed tables of processes, listening sockets and a guard, and compares
 * both lists it returns whole, wording and order included. The tables are constants shared by the
 * cases and joined by inode: a socket's holders are the processes that list its inode, so changing
 * one row can alter several cases. Values of a spec that cannot be used are checked apart, without
 * the tables.
 */
#include "jorv_proc_dev/kill_other.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace jorv_proc_dev {
namespace {

using jorv_proc_sdk::KillOther;
using Strings = std::vector<std::string>;

// One machine as /proc showed it: user 1000 runs the supervisor (pid 20), a live run of
// another action (30), a stale backend at rpc.sock (10) sharing it with a worker (13), a
// backend that holds no socket (11); user nobody runs a backend on port 8080 (12).
const std::vector<ProcessFacts> processes = {
    {10, 1000, "jorv_biz", {500, 501}},
    {11, 1000, "jorv_biz", {}},
    {12, 65534, "jorv_biz", {600}},
    {13, 1000, "worker", {500}},
    {20, 1000, "jorv_proc_dev", {700}},
    {30, 1000, "jorv_biz_admin", {800}},
    {40, 1000, "a_very_long_nam", {}},
};
// Inodes 900 and 901 stand in no process's `sockets`, which gives a case a listener without a
// visible holder; they differ in user, and so in the line expected.
const std::vector<Listening> listening = {
    {500, "at /run/a/rpc.sock", 1000},   {501, "at /run/a/rpc2.sock", 1000},
    {600, "on port 8080", 65534},        {700, "at /run/a/dev.sock", 1000},
    {800, "at /run/a/ui.sock", 1000},    {900, "at /run/a/gone.sock", 65534},
    {901, "at /run/a/orphan.sock", 1000},
};
// Pids 20 and 30 belong to user 1000 as well, so `never` alone keeps them from being chosen, while
// pid 12 is kept out by its user. The reason given here follows "it is" in the spared line.
const Guard guard{.user = 1000,
                  .never = {{20, "the supervisor"}, {30, "a run of action jorv_biz_admin"}}};

std::vector<Listening> at(std::initializer_list<std::uint64_t> inodes) {
  std::vector<Listening> out;
  for (const auto inode : inodes) {
    // Each inode asked for must have a row in `listening`, since the row found is copied straight
    // away.
    out.push_back(*std::find_if(listening.begin(), listening.end(),
                                [&](const Listening& l) { return l.inode == inode; }));
  }
  return out;
}

TEST(SelectStaleOwners, ChoosesOnlyWhatItMay) {
  struct Case {
    std::string name;
    KillOther spec;
    std::vector<Listening> listening;
    std::vector<StaleOwner> end;
    // An empty list is a claim too: by name alone, pid 12 (jorv_biz of another user) is passed
    // over without a line, whereas the supervisor's name brings one.
    Strings spared;
  };
  const Strings rpc = {"/run/a/rpc.sock"};
  // The name nobody stands in no table here, so the lines that show it hold where uid 65534 goes
  // by that name.
  const Case cases[] = {
      {"every holder of the socket",
       {.socket = rpc},
       at({500}),
       {{10, 1000, "jorv_biz", "listens at /run/a/rpc.sock"},
        {13, 1000, "worker", "listens at /run/a/rpc.sock"}},
       {}},
      {"narrowed to the names given",
       {.process_filters = Strings{"jorv_biz"}, .socket = rpc},
       at({500}),
       {{10, 1000, "jorv_biz", "listens at /run/a/rpc.sock"}},
       {"pid 13 (worker) listens at /run/a/rpc.sock, but process_filters does not name it; not "
        "ending it"}},
      {"names alone: this user's processes of that name, sockets or not",
       {.process_filters = Strings{"jorv_biz"}},
       {},
       {{10, 1000, "jorv_biz", "is named jorv_biz"}, {11, 1000, "jorv_biz", "is named jorv_biz"}},
       {}},
      {"a long name matches the kernel's first 15 bytes",
       {.process_filters = Strings{"a_very_long_name_here"}},
       {},
       {{40, 1000, "a_very_long_nam", "is named a_very_long_nam"}},
       {}},
      {"another user's listener",
       {.port = std::vector<std::int64_t>{8080}},
       at({600}),
       {},
       {"pid 12 (jorv_biz) listens on port 8080: held by user nobody (uid 65534); not ending it"}},
      {"another user's socket whose holder cannot be seen",
       {.socket = Strings{"/run/a/gone.sock"}},
       at({900}),
       {},
       {"a socket listening at /run/a/gone.sock is held by user nobody (uid 65534); not ending "
        "it"}},
      {"a socket no process holds",
       {.socket = Strings{"/run/a/orphan.sock"}},
       at({901}),
       {},
       {"a socket listening at /run/a/orphan.sock is held by no process it can see"}},
      {"never the supervisor",
       {.socket = Strings{"/run/a/dev.sock"}},
       at({700}),
       {},
       {"pid 20 (jorv_proc_dev) listens at /run/a/dev.sock: it is the supervisor; not ending it"}},
      {"never the supervisor by name",
       {.process_filters = Strings{"jorv_proc_dev"}},
       {},
       {},
       {"pid 20 (jorv_proc_dev) is named jorv_proc_dev: it is the supervisor; not ending it"}},
      {"never a run of another action",
       {.socket = Strings{"/run/a/ui.sock"}},
       at({800}),
       {},
       {"pid 30 (jorv_biz_admin) listens at /run/a/ui.sock: it is a run of action "
        "jorv_biz_admin; not ending it"}},
      {"one process at two sockets is ended once",
       {.process_filters = Strings{"jorv_biz"},
        .socket = Strings{"/run/a/rpc.sock", "/run/a/rpc2.sock"}},
       at({500, 501}),
       {{10, 1000, "jorv_biz", "listens at /run/a/rpc.sock"}},
       {"pid 13 (worker) listens at /run/a/rpc.sock, but process_filters does not name it; not "
        "ending it"}},
      {"nothing listens where it points", {.socket = rpc}, {}, {}, {}},
      {"nothing named", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole process table goes in each time, so a case also shows that processes it does not
    // point at are neither chosen nor mentioned.
    const auto got = select_stale_owners(c.spec, c.listening, processes, guard);
    EXPECT_EQ(got.end, c.end);
    EXPECT_EQ(got.spared, c.spared);
  }
}

TEST(SelectStaleOwners, ACommandNameIsShownEscaped) {
  const std::vector<ProcessFacts> odd = {{5, 1000, "x\x1b[31m", {500}}};
  // The filter names another command, so the process is spared and its name lands in the line. The
  // place shown there comes from the listening row, not from the spec's "/s".
  const auto got = select_stale_owners({.process_filters = Strings{"jorv_biz"}, .socket = Strings{"/s"}},
                                       at({500}), odd, guard);
  // Only the ESC byte is rewritten; "[31m" stays as text, since a terminal takes it for a colour
  // code only after ESC.
  EXPECT_EQ(got.spared, Strings{"pid 5 (x\\u{1b}[31m) listens at /run/a/rpc.sock, but "
                                "process_filters does not name it; not ending it"});
}

TEST(KillOtherNotCarriedOut, NamesEachValueItCannotUse) {
  // Ports 80 and 65535 pass, 0 and 65536 do not; "@abstract" passes, "@" with nothing after it
  // does not.
  const KillOther spec{.port = std::vector<std::int64_t>{0, 80, 65535, 65536, -1},
                       .process_filters = Strings{"x", ""},
                       .socket = Strings{"/ok.sock", "relative.sock", "@abstract", "@", ""}};
  // Phrases come grouped, sockets before ports before filters, and keep the order given within a
  // group.
  EXPECT_EQ(kill_other_not_carried_out(spec),
            (Strings{"kill_other socket \"relative.sock\" (not an absolute path)",
                     "kill_other socket \"@\" (not an absolute path)",
                     "kill_other socket \"\" (not an absolute path)",
                     "kill_other port 0 (not a TCP port)", "kill_other port 65536 (not a TCP port)",
                     "kill_other port -1 (not a TCP port)",
                     "kill_other process_filters \"\" (names no command)"}));
  EXPECT_EQ(kill_other_not_carried_out({}), Strings{});
}

}  // namespace
}  // namespace jorv_proc_dev
