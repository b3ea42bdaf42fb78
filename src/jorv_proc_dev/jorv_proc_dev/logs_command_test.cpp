/*
 * Checks show_log_line on its own, then LogsPrinter against real log files in a temporary
 * directory, its output going to a file there that is read back. print_tails comes first and takes
 * up a place in each log that exists; poll goes on from there, and the whole output so far is
 * compared.
 */
#include "jorv_proc_dev/logs_command.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "jorv_testing/files.hpp"

namespace jorv_proc_dev {
namespace {

TEST(LogsCommand, ShowsALineWithItsColoursOrWithout) {
  struct Case {
    std::string_view line;
    bool colour;
    std::string_view shown;
  };
  // A reset is added only once a colour code was passed on: "bad" gets one, "clear" does not, for
  // ESC[2J ends in J and is escaped instead.
  const Case cases[] = {
      {"plain", false, "a | plain\n"},
      {"\x1b[32mok\x1b[0m done", false, "a | ok done\n"},
      {"\x1b[1;31mbad", true, "a | \x1b[1;31mbad\x1b[0m\n"},
      {"clear\x1b[2J here\r", true, "a | clear\\u{1b}[2J here\\u{d}\n"},
      {"cut\x1b[", true, "a | cut\\u{1b}[\n"},
      {"jorv_proc_dev: stopped", false, "a | jorv_proc_dev: stopped\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(show_log_line("a | ", c.line, c.colour), c.shown);
  }
}

class LogsPrinterTest : public ::testing::Test {
 protected:
  // Appends, so a log grows under an open reader; after a rename the same name makes a new file.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.file(name), std::ios::app) << text;
  }
  // What the printer has written so far.
  std::string printed() {
    std::fflush(out_);
    return jorv_testing::read_file(dir_.file("out"));
  }
  ~LogsPrinterTest() override { std::fclose(out_); }

  // Has to stay before out_, whose initializer takes its path from dir_.
  jorv_testing::TempDir dir_;
  std::FILE* out_ = std::fopen(dir_.file("out").c_str(), "w");
};

// The last lines reach back into the rotated files, oldest first; names are aligned.
TEST_F(LogsPrinterTest, TailsReachBackPastRotations) {
  write("web.log.2", "w1\nw2\n");
  write("web.log.1", "w3\n");
  write("web.log", "w4\nw5");
  write("db.log", "d1\nd2\nd3\n");
  const std::vector<LogSource> sources = {{"web", dir_.file("web.log")}, {"db", dir_.file("db.log")},
                                          {"idle", dir_.file("idle.log")}};
  // w5 counts as a line though no line feed ends it. Going back, the feeds after w4, w3, w2 and w1
  // are counted, and the fourth puts the start at offset 3 of web.log.2.
  LogsPrinter(sources, {.lines = 4}, out_).print_tails();
  // idle.log does not exist and prints nothing, yet its four-letter name sets the column for the
  // others.
  EXPECT_EQ(printed(), "web  | w2\nweb  | w3\nweb  | w4\nweb  | w5\n"
                       "db   | d1\ndb   | d2\ndb   | d3\n");
  for (const auto& [lines, want] : {std::pair<std::uint64_t, std::string>{0, ""},
                                    {1, "web | w5\n"},
                                    {2, "web | w4\nweb | w5\n"},
                                    {9, "web | w1\nweb | w2\nweb | w3\nweb | w4\nweb | w5\n"}}) {
    SCOPED_TRACE(lines);
    std::freopen(dir_.file("out").c_str(), "w", out_);
    LogsPrinter({sources[0]}, {.lines = lines}, out_).print_tails();
    EXPECT_EQ(printed(), want);
  }
}

// Lines written after a rotation arrive, and a log begun later is read from its start.
TEST_F(LogsPrinterTest, FollowsAcrossRotations) {
  write("a.log", "old\n");
  LogsPrinter printer({{"a", dir_.file("a.log")}, {"b", dir_.file("b.log")}}, {.lines = 10, .follow = true},
                      out_);
  printer.print_tails();
  write("a.log", "one\ntw");
  printer.poll();
  EXPECT_EQ(printed(), "a | old\na | one\n");
  // Ends the held "tw" in the old file just before the rename: poll reads it through the
  // descriptor it still has, then finds another inode at the path and opens that file.
  write("a.log", "o\n");
  std::filesystem::rename(dir_.file("a.log"), dir_.file("a.log.1"));
  write("a.log", "three\n");
  write("b.log", "first\n");
  printer.poll();
  EXPECT_EQ(printed(), "a | old\na | one\na | two\na | three\nb | first\n");
  for (const char* name : {"a.log", "b.log"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(jorv_testing::read_file(dir_.file(name)), name == std::string("a.log") ? "three\n" : "first\n");
  }
}

// An unfinished line is held up to 64 KiB: a longer one is shown in pieces of that size as it
// comes, and its rest once it ends.
TEST_F(LogsPrinterTest, ALongUnfinishedLineIsShownInPieces) {
  constexpr std::size_t piece = 64 * 1024;
  LogsPrinter printer({{"a", dir_.file("a.log")}}, {.lines = 10, .follow = true}, out_);
  printer.print_tails();
  write("a.log", std::string(10, 'x'));
  printer.poll();
  EXPECT_EQ(printed(), "");
  // With the 10 x held, this makes 65546 bytes, ten over the bound: a piece of 10 x and 65526 y
  // goes out, and 10 y wait for the line feed.
  write("a.log", std::string(piece, 'y'));
  printer.poll();
  EXPECT_EQ(printed(), "a | " + std::string(10, 'x') + std::string(piece - 10, 'y') + "\n");
  write("a.log", "end\n");
  printer.poll();
  EXPECT_TRUE(printed().ends_with("\na | " + std::string(10, 'y') + "end\n"));
}

}  // namespace
}  // namespace jorv_proc_dev
