#include "jorv_biz/logging.hpp"

#include <gtest/gtest.h>

namespace jorv_biz {
namespace {

TEST(LogFilter, ParsesDirectives) {
  struct Case {
    std::string name, text;
    std::vector<Directive> want;
  };
  const std::vector<Case> cases = {
      {"level", "info", {{"", Level::info}}},
      {"level in any case", "WaRn", {{"", Level::warn}}},
      {"target alone enables everything", "jorv_biz", {{"jorv_biz", Level::trace}}},
      {"target and level", "jorv_biz::rpc=DEBUG", {{"jorv_biz::rpc", Level::debug}}},
      {"several, empty pieces dropped", ",error,, jorv_biz=off ,",
       {{"", Level::error}, {"jorv_biz", Level::off}}},
      {"empty text", "", {}},
      {"only commas", ",,", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = Filter::parse(c.text);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->directives(), c.want);
  }
}

TEST(LogFilter, RejectsInvalidPieces) {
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
    Level level;
    std::string target;
    bool want;
  };
  const std::vector<Case> cases = {
      {"info", Level::info, "jorv_biz", true},
      {"info", Level::debug, "jorv_biz", false},
      {"info", Level::error, "anything::else", true},
      {"warn", Level::info, "jorv_biz", false},
      {"off", Level::error, "jorv_biz", false},
      {"", Level::error, "jorv_biz", false},
      {"jorv_biz", Level::trace, "jorv_biz", true},
      {"jorv_biz", Level::trace, "jorv_biz::rpc", true},
      {"jorv_biz", Level::error, "jorv_biz_admin", false},
      {"jorv_biz", Level::error, "other", false},
      {"jorv_biz=warn,jorv_biz::rpc=debug", Level::debug, "jorv_biz::rpc::wire", true},
      {"jorv_biz=warn,jorv_biz::rpc=debug", Level::info, "jorv_biz::web", false},
      {"jorv_biz::rpc=debug,jorv_biz=warn", Level::debug, "jorv_biz::rpc", true},
      {"error,jorv_biz=info", Level::info, "jorv_biz", true},
      {"error,jorv_biz=info", Level::info, "other", false},
      {"trace,jorv_biz=off", Level::error, "jorv_biz", false},
      {"jorv_biz=info,jorv_biz=error", Level::warn, "jorv_biz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + " / " + c.target);
    const auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->enabled(c.level, c.target), c.want);
  }
}

TEST(LogFilter, FromEnvironment) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
    std::vector<Directive> want;
  };
  const std::vector<Directive> fallback = {{"", Level::info}};
  const std::vector<Case> cases = {
      {"unset", std::nullopt, fallback},
      {"not UTF-8", "warn\xFF", fallback},
      {"one bad piece spoils all", "warn,jorv_biz=loud", fallback},
      {"empty writes nothing", "", {}},
      {"valid", "warn", {{"", Level::warn}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_from_env(c.value).directives(), c.want);
  }
}

TEST(LogColour, FollowsNoColor) {
  EXPECT_TRUE(log_colour(std::nullopt));
  EXPECT_TRUE(log_colour(""));
  EXPECT_TRUE(log_colour("\xFF"));
  EXPECT_FALSE(log_colour("1"));
  EXPECT_FALSE(log_colour("0"));
}

TEST(LogLine, Format) {
  using namespace std::chrono;
  // 2026-12-20T21:21:56.123456Z
  const system_clock::time_point t{seconds(1797801716) + microseconds(123456)};
  struct Case {
    Level level;
    bool colour;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Level::info, false, "2026-12-20T21:21:56.123456Z  INFO jorv_biz: jorv_biz v0.5.0\n"},
      {Level::error, false, "2026-12-20T21:21:56.123456Z ERROR jorv_biz: jorv_biz v0.5.0\n"},
      {Level::info, true,
       "\x1b[2m2026-12-20T21:21:56.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mjorv_biz:\x1b[0m "
       "jorv_biz v0.5.0\n"},
      {Level::trace, true,
       "\x1b[2m2026-12-20T21:21:56.123456Z\x1b[0m \x1b[35mTRACE\x1b[0m \x1b[2mjorv_biz:\x1b[0m "
       "jorv_biz v0.5.0\n"},
      {Level::debug, true,
       "\x1b[2m2026-12-20T21:21:56.123456Z\x1b[0m \x1b[34mDEBUG\x1b[0m \x1b[2mjorv_biz:\x1b[0m "
       "jorv_biz v0.5.0\n"},
      {Level::warn, true,
       "\x1b[2m2026-12-20T21:21:56.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mjorv_biz:\x1b[0m "
       "jorv_biz v0.5.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_line(t, c.level, "jorv_biz", "jorv_biz v0.5.0", c.colour), c.want);
  }
  EXPECT_EQ(format_line(system_clock::time_point{}, Level::warn, "a::b", "x {} y", false),
            "1970-01-01T00:00:00.000000Z  WARN a::b: x {} y\n");
}

}  // namespace
}  // namespace jorv_biz
