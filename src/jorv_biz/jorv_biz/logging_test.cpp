/*
 * Checks directive parsing, the environment fallbacks and the colour switch with tables of cases,
 * the line layout with fixed times, and the installed subscriber through a pipe that stands in for
 * standard output. The tests of levels and of output install a subscriber in the process-wide
 * state that target_logger reads, and each installation replaces the one before. The pipe fixture
 * takes over the descriptor before anything is logged and gives it back afterwards, so that later
 * test output appears in its usual place.
 */
#include "jorv_biz/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "posix/fd.hpp"

namespace jorv_biz {
namespace {

namespace level = spdlog::level;

TEST(LogFilter, ParsesDirectives) {
  struct Case {
    std::string name, text;
    std::vector<Directive> want;
  };
  // Braces around a level with an empty target mean "every target". The case with several pieces
  // shows that spaces around a piece are dropped as well as empty pieces.
  const std::vector<Case> cases = {
      {"level", "info", {{"", level::info}}},
      {"level in any case", "WaRn", {{"", level::warn}}},
      {"target alone enables everything", "jorv_biz", {{"jorv_biz", level::trace}}},
      {"target and level", "jorv_biz::rpc=DEBUG", {{"jorv_biz::rpc", level::debug}}},
      {"several, empty pieces dropped", ",error,, jorv_biz=off ,",
       {{"", level::err}, {"jorv_biz", level::off}}},
      {"empty text", "", {}},
      {"only commas", ",,", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = Filter::parse(c.text);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(f.has_value());
    // Compares the order too, because the later of two equally specific directives wins.
    EXPECT_EQ(f->directives, c.want);
  }
}

TEST(LogFilter, RejectsInvalidPieces) {
  // Covers unknown levels, an empty side of '=', a second '=', a space inside a name, a single
  // colon, empty segments and a wrong separator. "warning" is among them because spdlog's own
  // parser would accept it.
  constexpr std::string_view cases[] = {
      "info,jorv_biz=loud", "=info", "jorv_biz=", "a=b=info", "jorv biz", "jorv_biz:rpc",
      "::rpc", "jorv_biz::", "jorv_biz::=info", "jorv_biz=warning", "info;warn",
  };
  for (const auto text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Filter::parse(text).has_value());
  }
}

TEST(LogFilter, MostSpecificDirectiveDecides) {
  struct Case {
    std::string filter;
    level::level_enum level;
    std::string target;
    bool want;
  };
  // For "jorv_biz=warn,jorv_biz::rpc=debug" and target jorv_biz::rpc::wire both directives match,
  // and the one of 13 characters beats the one of 8, so debug is on. The same pair written in
  // reverse gives the same answer, which shows that order counts only between equals, as in the
  // last case.
  const std::vector<Case> cases = {
      {"info", level::info, "jorv_biz", true},
      {"info", level::debug, "jorv_biz", false},
      {"info", level::err, "anything::else", true},
      {"warn", level::info, "jorv_biz", false},
      {"off", level::err, "jorv_biz", false},
      {"", level::err, "jorv_biz", false},
      {"jorv_biz", level::trace, "jorv_biz", true},
      {"jorv_biz", level::trace, "jorv_biz::rpc", true},
      {"jorv_biz", level::err, "jorv_biz_admin", false},
      {"jorv_biz", level::err, "other", false},
      {"jorv_biz=warn,jorv_biz::rpc=debug", level::debug, "jorv_biz::rpc::wire", true},
      {"jorv_biz=warn,jorv_biz::rpc=debug", level::info, "jorv_biz::web", false},
      {"jorv_biz::rpc=debug,jorv_biz=warn", level::debug, "jorv_biz::rpc", true},
      {"error,jorv_biz=info", level::info, "jorv_biz", true},
      {"error,jorv_biz=info", level::info, "other", false},
      {"trace,jorv_biz=off", level::err, "jorv_biz", false},
      {"jorv_biz=info,jorv_biz=error", level::warn, "jorv_biz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + " / " + c.target);
    const auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f.has_value());
    // Asks a real logger instead of calling threshold(), so the registry is tested too: targets
    // repeat from case to case, and a logger left from an earlier one would answer with the old
    // level.
    install_subscriber(*f, false);
    EXPECT_EQ(target_logger(c.target)->should_log(c.level), c.want);
  }
}

TEST(LogFilter, FromEnvironment) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
    std::vector<Directive> want;
  };
  const std::vector<Directive> fallback = {{"", level::info}};
  // An empty value and an invalid one must differ: the first gives no directives and silences
  // everything, the second gives the fallback.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, fallback},
      {"not UTF-8", "warn\xFF", fallback},
      {"one bad piece spoils all", "warn,jorv_biz=loud", fallback},
      {"empty writes nothing", "", {}},
      {"valid", "warn", {{"", level::warn}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_from_env(c.value).directives, c.want);
  }
}

TEST(LogColour, FollowsNoColor) {
  EXPECT_TRUE(log_colour(std::nullopt));
  // An empty value counts as unset, and so does one that isn't UTF-8.
  EXPECT_TRUE(log_colour(""));
  EXPECT_TRUE(log_colour("\xFF"));
  EXPECT_FALSE(log_colour("1"));
  EXPECT_FALSE(log_colour("0"));
}

std::string format_line(std::chrono::system_clock::time_point time, level::level_enum level,
                        std::string_view target, std::string_view message, bool colour) {
  // Made by hand because a logger would stamp the current time. The message object only views
  // target and text, which here outlive the format call.
  const spdlog::details::log_msg msg(time, spdlog::source_loc{}, target, level, message);
  spdlog::memory_buf_t line;
  line_formatter(colour)->format(msg, line);
  return fmt::to_string(line);
}

TEST(LogLine, Format) {
  using namespace std::chrono;
  // 2026-12-20T21:21:56.123456Z
  const system_clock::time_point t{seconds(1797801716) + microseconds(123456)};
  struct Case {
    level::level_enum level;
    bool colour;
    std::string want;
  };
  // The two spaces before INFO are the pattern's separator and the padding of the five-character
  // level column. With colour on, the padding falls inside the escape sequences, the separator
  // outside.
  const std::vector<Case> cases = {
      {level::info, false, "2026-12-20T21:21:56.123456Z  INFO jorv_biz: jorv_biz v0.5.0\n"},
      {level::err, false, "2026-12-20T21:21:56.123456Z ERROR jorv_biz: jorv_biz v0.5.0\n"},
      {level::info, true,
       "\x1b[2m2026-12-20T21:21:56.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mjorv_biz:\x1b[0m "
       "jorv_biz v0.5.0\n"},
      {level::trace, true,
       "\x1b[2m2026-12-20T21:21:56.123456Z\x1b[0m \x1b[35mTRACE\x1b[0m \x1b[2mjorv_biz:\x1b[0m "
       "jorv_biz v0.5.0\n"},
      {level::debug, true,
       "\x1b[2m2026-12-20T21:21:56.123456Z\x1b[0m \x1b[34mDEBUG\x1b[0m \x1b[2mjorv_biz:\x1b[0m "
       "jorv_biz v0.5.0\n"},
      {level::warn, true,
       "\x1b[2m2026-12-20T21:21:56.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mjorv_biz:\x1b[0m "
       "jorv_biz v0.5.0\n"},
      {level::err, true,
       "\x1b[2m2026-12-20T21:21:56.123456Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mjorv_biz:\x1b[0m "
       "jorv_biz v0.5.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_line(t, c.level, "jorv_biz", "jorv_biz v0.5.0", c.colour), c.want);
  }
  // Every field zero-padded; the message is text, never a format string.
  const system_clock::time_point padded{seconds(981173106) + microseconds(7)};
  EXPECT_EQ(format_line(padded, level::warn, "a::b", "x {} y", false),
            "2001-02-03T04:05:06.000007Z  WARN a::b: x {} y\n");
}

// Standard output goes to a pipe for the life of the fixture; take() reads what has reached it.
class StdoutPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    // Non-blocking, because this process keeps the write end open: an empty pipe never reports its
    // end, and take() would wait forever.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    read_end_ = posix::Fd(fds[0]);
    write_end_ = posix::Fd(fds[1]);
    // Text still buffered in stdout would otherwise be flushed into the pipe later and show up in
    // take().
    std::fflush(stdout);
    // dup2 closes the old standard output, so this duplicate is what TearDown restores from.
    saved_ = posix::Fd(::dup(STDOUT_FILENO));
    ASSERT_GE(::dup2(write_end_.get(), STDOUT_FILENO), 0);
  }
  // Needs no flush first, since the sink has flushed each line already.
  void TearDown() override { ::dup2(saved_.get(), STDOUT_FILENO); }
  std::string take() {
    std::string out;
    char buf[512];
    // Reads until the pipe is empty, so each call returns just what was written since the one
    // before.
    for (ssize_t n; (n = ::read(read_end_.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  posix::Fd read_end_, write_end_, saved_;
};

// Each line reaches the stream whole as it is logged, with no flush by the caller: a
// process killed right after a log call has lost nothing.
TEST_F(StdoutPipe, SubscriberWritesEachLineAsItIsLogged) {
  install_subscriber(*Filter::parse("jorv_biz=info"), false);
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";

  spdlog::info("jorv_biz v{}", "0.5.0");
  // regex_match has to cover the whole text, so a missing newline or a second line fails as well.
  EXPECT_TRUE(std::regex_match(take(), std::regex(stamp + "  INFO jorv_biz: jorv_biz v0\\.5\\.0\n")));

  // No directive names this target; it gets its info level from "jorv_biz", one segment up.
  target_logger("jorv_biz::rpc")->warn("{} left", 2);
  EXPECT_TRUE(std::regex_match(take(), std::regex(stamp + "  WARN jorv_biz::rpc: 2 left\n")));

  spdlog::debug("below the level");
  // Even an error is dropped here: without a matching directive the logger's level is off.
  target_logger("other")->error("no directive matches");
  EXPECT_EQ(take(), "");
}

}  // namespace
}  // namespace jorv_biz
