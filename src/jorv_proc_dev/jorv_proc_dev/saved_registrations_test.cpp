/*
 * Runs SavedRegistrations against real files in a temporary directory and compares what it
 * returns, what it leaves on disk and the exact words of its messages. A fresh SavedRegistrations
 * on the same path plays the supervisor after a restart, while keeping one object tests the state
 * it carries between saves. full() supplies the records for the round trip, and text_of_full() the
 * bytes they take, for cutting, planting and counting. Because messages are compared word for
 * word, a change of wording in the code or in the JSON reader shows up here.
 */
#include "jorv_proc_dev/saved_registrations.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jorv_testing/files.hpp"
#include "posix/file.hpp"

namespace jorv_proc_dev {
namespace {

using jorv_proc_sdk::ActionSpec;
using jorv_proc_sdk::ServiceConfig;
using jorv_testing::read_file;
namespace fs = std::filesystem;

// Registrations that use the members a round trip could lose: nested records, a map, the two
// renamed members, a 64-bit number, text that needs escaping.
Registrations full() {
  // stop_timeout_ms is above the largest signed 64-bit number, about 9.22e18, so a codec that went
  // through int64 or double would not bring it back.
  Registrations r;
  r.actions.push_back(ActionSpec{
      .depends_on = std::vector<jorv_proc_sdk::ActionDependency>{{.action = "b", .dep_type = "healthy"}},
      .env = std::map<std::string, std::string>{{"A", "1"}, {"QUOTED", "say \"hi\"\n\u00e9"}},
      .health_checks = std::vector<jorv_proc_sdk::HealthCheck>{
          {.health_check_policy = jorv_proc_sdk::HealthCheckPolicy{.interval_ms = 2000, .retries = 3},
           .openrpc_socket = "/run/a.sock"}},
      .kill_other = jorv_proc_sdk::KillOther{.socket = std::vector<std::string>{"/run/a.sock"}},
      .name = "a",
      .retry_policy = jorv_proc_sdk::RetryPolicy{.backoff = true, .delay_ms = 100},
      .script = "/bin/a",
      .stop_timeout_ms = 9'300'000'000'000'000'000,
  });
  r.actions.push_back(ActionSpec{.name = "b", .script = "/bin/b"});
  r.services.push_back(ServiceConfig{
      .context_name = "core",
      .service = {.actions = std::vector<std::string>{"a", "b"},
                  .class_ = "daemon",
                  .dependencies = jorv_proc_sdk::ServiceDependencies{.requires_ = std::vector<std::string>{"db"}},
                  .name = "svc"}});
  // Has a name and nothing else: members that are absent must come back absent, not as empty
  // values.
  r.services.push_back(ServiceConfig{.service = {.name = "idle"}});
  r.wanted = {"svc"};
  return r;
}

// Gives a test its own directory, so that files kept aside by one test are not counted in another.
class SavedRegistrationsTest : public ::testing::Test {
 protected:
  // The files load() kept aside, in name order.
  std::vector<std::string> kept_aside() const {
    std::vector<std::string> names;
    for (const auto& name : posix::entry_names(dir_.path())) {
      // The prefix leaves out the file itself, its ".tmp" and the other files a test puts beside
      // it.
      if (name.starts_with("registrations.json.damaged-")) names.push_back(dir_.file(name));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The file that saving full() writes.
  std::string text_of_full() const {
    // A name of its own, so that making the text neither creates nor replaces the file under test.
    const std::string scratch = dir_.file("scratch.json");
    SavedRegistrations(scratch).save(full());
    const std::string text = read_file(scratch);
    fs::remove(scratch);
    return text;
  }

  jorv_testing::TempDir dir_;
  // Declared after dir_ because it is built from it, and members are initialized in the order of
  // declaration.
  std::string path_ = registrations_file(dir_.path());
};

TEST_F(SavedRegistrationsTest, WhatIsSavedLoadsAgain) {
  SavedRegistrations saved(path_);
  EXPECT_EQ(saved.load().registrations, Registrations{});  // nothing yet
  // No news from a first save that works: there was no failing episode for it to end.
  EXPECT_EQ(saved.save(full()), std::nullopt);
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));

  // A new object, so that the records can only come from the file.
  const auto loaded = SavedRegistrations(path_).load();
  EXPECT_EQ(loaded.problem, std::nullopt);
  EXPECT_EQ(loaded.registrations, full());
  EXPECT_EQ(kept_aside(), std::vector<std::string>{});

  // The records as on the wire, and a save replaces the whole file.
  Registrations small{.services = {ServiceConfig{.context_name = "core", .service = {.class_ = "x", .name = "s"}}},
                      .wanted = {"s"}};
  // Shorter than the first save, so bytes left over from a file written in place would show in the
  // comparison.
  EXPECT_EQ(saved.save(small), std::nullopt);
  // Optional members without a value are left out of the text altogether: there is no
  // "wanted_contexts" and no "action_contexts".
  EXPECT_EQ(read_file(path_),
            R"({"format":1,"registrations":{"actions":[],"services":[{"context_name":"core",)"
            R"("service":{"class":"x","name":"s"}}],"wanted":["s"]}})"
            "\n");
}

// Whatever the file found at start, the supervisor starts empty, the file is kept aside under a
// new name with what it held, and the problem says why and where.
TEST_F(SavedRegistrationsTest, AFileThatCannotBeUsedIsKeptAside) {
  const std::string victim = dir_.file("victim");
  const std::string whole = text_of_full();
  struct Case {
    std::string_view name;
    std::function<bool()> plant;  // false: cannot be planted here
    std::string why;              // the problem before "; kept aside as"
    bool needs_root = false;
  };
  const auto write = [&](std::string_view bytes) {
    std::ofstream(path_, std::ios::binary) << bytes;
    return true;
  };
  const std::string file = "registrations file " + path_;
  // The positions follow from the text. The first 40 bytes of a saved file end just after the [ of
  // "actions", hence a list cut off at column 40; the record {"name":"a"} takes 12 more, so its
  // missing member is noticed at column 52. In the UTF-8 case 17 bytes come before the bad one,
  // which is index 17 counted from 0. The hard link has 2 names, the victim's and the one planted.
  const Case cases[] = {
      {"empty", [&] { return write(""); },
       file + " holds no registrations: it is damaged: EOF while parsing a value at line 1 column 0"},
      {"cut short", [&] { return write(whole.substr(0, 40)); },
       file + " holds no registrations: it is damaged: EOF while parsing a list at line 1 column 40"},
      {"not JSON", [&] { return write("registrations\n"); },
       file + " holds no registrations: it is damaged: expected value at line 1 column 1"},
      {"a record without a required member",
       [&] { return write(R"({"format":1,"registrations":{"actions":[{"name":"a"}],"services":[],"wanted":[]}})"); },
       file + " holds no registrations: it is damaged: missing field `script` at line 1 column 52"},
      {"another format",
       [&] { return write(R"({"format":2,"registrations":{"actions":[],"services":[],"wanted":[]}})"); },
       file + " holds no registrations: it is of format 2, and this supervisor reads format 1"},
      {"not UTF-8", [&] { return write("{\"format\":1,\"x\":\"\xff\"}"); },
       file + " holds no registrations: it is not UTF-8: invalid utf-8 sequence of 1 bytes from index 17"},
      {"a link", [&] { return ::symlink(victim.c_str(), path_.c_str()) == 0; },
       file + " is a symbolic link; not following it"},
      {"a hard link", [&] { return ::link(victim.c_str(), path_.c_str()) == 0; },
       file + " is a hard link (2 names); not reading it"},
      {"a FIFO", [&] { return ::mkfifo(path_.c_str(), 0600) == 0; },
       file + " is not a regular file; not reading it"},
      {"another user's file",
       [&] { return write(whole) && ::chown(path_.c_str(), 65534, 65534) == 0; },
       file + " belongs to user nobody (uid 65534); not reading it", true},
  };
  for (const auto& c : cases) {
    // Giving a file to another user takes root, so without it this case is passed over.
    if (c.needs_root && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    // Clears what the case before left, so that exactly one file kept aside is expected below.
    for (const auto& old : kept_aside()) fs::remove(old);
    std::ofstream(victim) << whole;
    ASSERT_TRUE(c.plant());
    const auto before = fs::symlink_status(path_).type();
    // Only a regular file is read here: opening the FIFO would wait for a writer, and reading the
    // link would give the victim's text.
    const std::string held = fs::is_regular_file(fs::symlink_status(path_)) ? read_file(path_) : "";

    const auto loaded = SavedRegistrations(path_).load();
    EXPECT_EQ(loaded.registrations, Registrations{});
    const auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(loaded.problem, c.why + "; kept aside as " + aside[0] + "; starting with no registrations");
    // symlink_status looks at the name itself; a plain exists() would follow a link and could miss
    // one that is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
    EXPECT_EQ(fs::symlink_status(aside[0]).type(), before);  // moved, not followed
    // Passed over for the link and the FIFO, and for the empty file, which has nothing to compare.
    if (!held.empty()) EXPECT_EQ(read_file(aside[0]), held);
    // Neither the link nor the hard link led to a change in the file behind it.
    EXPECT_EQ(read_file(victim), whole);
  }
}

TEST_F(SavedRegistrationsTest, AFileOverTheBoundIsNotRead) {
  SavedRegistrations saved(path_, 100);
  // One byte over the bound of 100, the smallest size that is refused.
  std::ofstream(path_) << std::string(101, ' ');
  const auto loaded = saved.load();
  const auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(loaded.problem, "registrations file " + path_ + " is larger than 100 bytes; kept aside as " +
                                aside[0] + "; starting with no registrations");
  // One of exactly the bound is read (and found wanting).
  std::ofstream(path_) << std::string(100, ' ');
  // The same 100-byte bound lets this one through to the JSON reader, which finds only blanks. The
  // other message shows that the size was not the reason.
  EXPECT_NE(saved.load().problem.value_or("").find("holds no registrations: it is damaged"),
            std::string::npos);
}

// Two damaged files within the same second keep both.
TEST_F(SavedRegistrationsTest, NothingKeptAsideIsReplaced) {
  std::ofstream(path_) << "first";
  SavedRegistrations(path_).load();
  std::ofstream(path_) << "second";
  SavedRegistrations(path_).load();
  std::vector<std::string> held;
  // Contents are compared, not names: if the clock moves on between the two loads, the second file
  // gets a later time instead of ".1", and the test holds either way.
  for (const auto& f : kept_aside()) held.push_back(read_file(f));
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"first", "second"}));
}

// Told once when saving begins to fail and once when it works again; the file keeps the last
// registrations that could be saved.
TEST_F(SavedRegistrationsTest, AFailedSaveIsToldOncePerEpisode) {
  // A bound of 200 bytes lets the small registrations through, 73 bytes with the newline, and
  // stops full(), so saving can be made to fail and work at will.
  SavedRegistrations saved(path_, 200);
  ASSERT_EQ(saved.save({.wanted = {"a"}}), std::nullopt);
  const std::string last = read_file(path_);
  const auto failing = saved.save(full());
  ASSERT_TRUE(failing);
  EXPECT_TRUE(failing->failing);
  EXPECT_EQ(failing->text, fmt::format("cannot save the registrations: they take {} bytes, more than "
                                       "the 200 this supervisor saves; they live in memory only "
                                       "until a save works again",
                                       text_of_full().size()));
  // The second failure of the same episode brings no news.
  EXPECT_EQ(saved.save(full()), std::nullopt);
  // The save was refused for its size before any file was touched, so the earlier one is
  // unchanged.
  EXPECT_EQ(read_file(path_), last);
  const auto works = saved.save({});
  ASSERT_TRUE(works);
  EXPECT_FALSE(works->failing);
  EXPECT_EQ(works->text, "the registrations are saved in " + path_ + " again");
  // Nor does a second success: the episode ended with the save before.
  EXPECT_EQ(saved.save({}), std::nullopt);
}

// A save writes a fresh file of its own: not through a link planted at the temporary name, and
// a link at the file's own name is replaced, not followed.
TEST_F(SavedRegistrationsTest, ASaveWritesThroughNoLink) {
  const std::string victim = dir_.file("victim");
  std::ofstream(victim) << "victim";
  ASSERT_EQ(::symlink(victim.c_str(), (path_ + ".tmp").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), path_.c_str()), 0);
  // Saves without a load() first, which would have moved the planted link aside and left nothing
  // to replace.
  SavedRegistrations saved(path_);
  EXPECT_EQ(saved.save(full()), std::nullopt);
  EXPECT_EQ(read_file(victim), "victim");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_)));
  EXPECT_EQ(SavedRegistrations(path_).load().registrations, full());
}

}  // namespace
}  // namespace jorv_proc_dev
