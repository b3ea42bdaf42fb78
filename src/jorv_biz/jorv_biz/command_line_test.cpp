/*
 * Checks the parser through its public functions, comparing complete output texts and exit
 * statuses. The expected screens are written out by hand, so a change of wording or spacing in the
 * parser has to be repeated here. Tables of cases cover the words that end the parse, those that
 * only set flags, and the name shown in the usage line. Styling stays off except in the one test
 * about it, and the similarity score is also tested directly.
 */
#include "jorv_biz/command_line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jorv_biz {
namespace {

// The screen without styling, for a program invoked as "jorv_biz". The two bytes of padding after
// "--start" and three after "--stop", on top of the two-space gap, line the help texts up with the
// one after "--version".
const std::string help_screen =
    "Jorv Biz \xE2\x80\x94 business data management backend\n"
    "\n"
    "Usage: jorv_biz [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --start    Register all components with jorv_proc and start them (idempotent)\n"
    "      --stop     Stop all components via jorv_proc\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// Has the program name fixed in its usage line, so it fits only cases whose first word ends in
// "jorv_biz". An empty `tip` stands for no tip paragraph at all.
std::string usage_error(const std::string& description, const std::string& tip = "") {
  std::string s = "error: " + description + "\n\n";
  if (!tip.empty()) s += "  tip: a similar argument exists: '" + tip + "'\n\n";
  return s + "Usage: jorv_biz [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// One row: the words given and the three fields of the ParseExit they must produce. A row fills
// either `out` with status 0 or `err` with status 2.
struct ExitCase {
  std::string name;
  std::vector<std::string> argv;
  std::string out, err;
  int status;
};

TEST(CommandLine, PrintsOrRejects) {
  // Several rows fix an order of checks. "--start --help" gives help although a flag is already
  // set, "-h --bogus" never reaches the unknown option, and "--bogus --help" fails before help is
  // seen. "-hV" and "-Vh" show that the first letter of a cluster wins, and "-xh" that an unknown
  // first letter is reported without the rest.
  const std::vector<ExitCase> cases = {
      {"long help", {"jorv_biz", "--help"}, help_screen, "", 0},
      {"short help", {"jorv_biz", "-h"}, help_screen, "", 0},
      {"help after a valid flag", {"jorv_biz", "--start", "--help"}, help_screen, "", 0},
      {"help ends the parse", {"jorv_biz", "-h", "--bogus"}, help_screen, "", 0},
      {"cluster read flag by flag", {"jorv_biz", "-hV"}, help_screen, "", 0},
      {"version", {"jorv_biz", "--version"}, "jorv_biz 0.5.0\n", "", 0},
      {"short version", {"jorv_biz", "-V"}, "jorv_biz 0.5.0\n", "", 0},
      {"version first in cluster", {"jorv_biz", "-Vh"}, "jorv_biz 0.5.0\n", "", 0},
      {"error before help", {"jorv_biz", "--bogus", "--help"}, "",
       usage_error("unexpected argument '--bogus' found"), 2},
      {"start twice", {"jorv_biz", "--start", "--start"}, "",
       usage_error("the argument '--start' cannot be used multiple times"), 2},
      {"stop twice around start", {"jorv_biz", "--stop", "--start", "--stop"}, "",
       usage_error("the argument '--stop' cannot be used multiple times"), 2},
      {"value on a flag", {"jorv_biz", "--start=now"}, "",
       usage_error("unexpected value 'now' for '--start' found; no more were expected"), 2},
      {"empty value on a flag", {"jorv_biz", "--stop="}, "",
       usage_error("unexpected value '' for '--stop' found; no more were expected"), 2},
      {"value on help", {"jorv_biz", "--help=x"}, "",
       usage_error("unexpected value 'x' for '--help' found; no more were expected"), 2},
      {"unknown short", {"jorv_biz", "-s"}, "", usage_error("unexpected argument '-s' found"), 2},
      {"unknown short reported alone", {"jorv_biz", "-xh"}, "",
       usage_error("unexpected argument '-x' found"), 2},
      {"unknown non-ascii short", {"jorv_biz", "-\xC3\xA9t"}, "",
       usage_error("unexpected argument '-\xC3\xA9' found"), 2},
      {"positional word", {"jorv_biz", "start"}, "",
       usage_error("unexpected argument 'start' found"), 2},
      {"lone dash", {"jorv_biz", "-"}, "", usage_error("unexpected argument '-' found"), 2},
      {"word after double dash", {"jorv_biz", "--", "--start"}, "",
       usage_error("unexpected argument '--start' found"), 2},
      {"second double dash", {"jorv_biz", "--", "--"}, "",
       usage_error("unexpected argument '--' found"), 2},
      {"near start", {"jorv_biz", "--stat"}, "",
       usage_error("unexpected argument '--stat' found", "--start"), 2},
      {"near stop", {"jorv_biz", "--stp"}, "",
       usage_error("unexpected argument '--stp' found", "--stop"), 2},
      {"unknown option with a value names the option", {"jorv_biz", "--strat=1"}, "",
       usage_error("unexpected argument '--strat' found", "--start"), 2},
      {"unknown option with a value, no tip", {"jorv_biz", "--xyz=a=b"}, "",
       usage_error("unexpected argument '--xyz' found"), 2},
      {"no option name before the value", {"jorv_biz", "--=x"}, "",
       usage_error("unexpected argument '--=x' found"), 2},
      {"near version", {"jorv_biz", "--verison"}, "",
       usage_error("unexpected argument '--verison' found", "--version"), 2},
      {"nothing similar", {"jorv_biz", "--xyz"}, "",
       usage_error("unexpected argument '--xyz' found"), 2},
      {"invalid UTF-8", {"jorv_biz", "--start", "\xFF"}, "",
       usage_error("invalid UTF-8 was detected in one or more arguments"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_command_line(c.argv, Styling{});
    // Stops the test here if flags came back, since std::get on the wrong alternative would throw.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
    // Compares both streams and the status at once, so text on the wrong stream fails as well. The
    // parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(std::get<ParseExit>(r), (ParseExit{c.out, c.err, c.status}));
  }
}

TEST(CommandLine, ParsesFlags) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    Args want;
  };
  // Words without even an invocation path must parse like a bare call, with both flags false. A
  // final "--" is accepted because no word follows it.
  const std::vector<Case> cases = {
      {"nothing", {"jorv_biz"}, {}},
      {"no words at all", {}, {}},
      {"start", {"jorv_biz", "--start"}, {true, false}},
      {"stop", {"jorv_biz", "--stop"}, {false, true}},
      {"both, stop first", {"jorv_biz", "--stop", "--start"}, {true, true}},
      {"double dash alone", {"jorv_biz", "--start", "--"}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_command_line(c.argv, Styling{});
    ASSERT_TRUE(std::holds_alternative<Args>(r));
    EXPECT_EQ(std::get<Args>(r), c.want);
  }
}

TEST(CommandLine, UsageNamesTheInvokedFile) {
  struct Case {
    std::string argv0, want;
  };
  // The two rows with a bad byte differ in where it stands: in a directory it is ignored, in the
  // file name it brings the default name back.
  const std::vector<Case> cases = {
      {"/opt/bin/jorv_biz", "jorv_biz"},
      {"./biz2", "biz2"},
      {"biz2", "biz2"},
      {"/opt/bin/biz2/", "biz2"},
      {"/opt/\xFF/biz2", "biz2"},
      {"/opt/bin/b\xFFz", "jorv_biz"},
      {"", "jorv_biz"},
      {"/", "jorv_biz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    const auto help = parse_command_line({c.argv0, "--help"}, Styling{});
    // The line feeds at both ends pin the whole line, so a name with part of the path left on it
    // would not match.
    EXPECT_NE(std::get<ParseExit>(help).out.find("\nUsage: " + c.want + " [OPTIONS]\n"),
              std::string::npos);
    // An unknown short flag is used to reach the usage line on the error stream, which must show
    // the same name as help.
    const auto err = parse_command_line({c.argv0, "-x"}, Styling{});
    EXPECT_NE(std::get<ParseExit>(err).err.find("\nUsage: " + c.want + " [OPTIONS]\n"),
              std::string::npos);
    // The version line must not follow the invoked name, so the expected text is the same for each
    // row.
    const auto version = parse_command_line({c.argv0, "-V"}, Styling{});
    EXPECT_EQ(std::get<ParseExit>(version).out, "jorv_biz 0.5.0\n");
  }
}

TEST(CommandLine, StylesOnlyTheStreamAskedFor) {
  // The spaces between the columns are as many as in the plain screen: the escape codes must not
  // count towards the padding.
  const std::string styled_help =
      "Jorv Biz \xE2\x80\x94 business data management backend\n"
      "\n"
      "\x1b[1;4mUsage:\x1b[0m \x1b[1mjorv_biz\x1b[0m [OPTIONS]\n"
      "\n"
      "\x1b[1;4mOptions:\x1b[0m\n"
      "      \x1b[1m--start\x1b[0m    Register all components with jorv_proc and start them (idempotent)\n"
      "      \x1b[1m--stop\x1b[0m     Stop all components via jorv_proc\n"
      "  \x1b[1m-h\x1b[0m, \x1b[1m--help\x1b[0m     Print help\n"
      "  \x1b[1m-V\x1b[0m, \x1b[1m--version\x1b[0m  Print version\n";
  // The braces set `out` first, then `err`. Help goes to standard output, so only the first may
  // style it, and the next check swaps them to show that the second has no effect.
  EXPECT_EQ(std::get<ParseExit>(parse_command_line({"jorv_biz", "-h"}, {true, false})).out,
            styled_help);
  EXPECT_EQ(std::get<ParseExit>(parse_command_line({"jorv_biz", "-h"}, {false, true})).out,
            help_screen);

  // The quotes around the tip and around "--help" stay outside the styled part.
  const std::string styled_error =
      "\x1b[1;31merror:\x1b[0m unexpected argument '--stat' found\n"
      "\n"
      "  tip: a similar argument exists: '\x1b[32m--start\x1b[0m'\n"
      "\n"
      "\x1b[1;4mUsage:\x1b[0m \x1b[1mjorv_biz\x1b[0m [OPTIONS]\n"
      "\n"
      "For more information, try '\x1b[1m--help\x1b[0m'.\n";
  EXPECT_EQ(std::get<ParseExit>(parse_command_line({"jorv_biz", "--stat"}, {false, true})).err,
            styled_error);
  EXPECT_EQ(std::get<ParseExit>(parse_command_line({"jorv_biz", "--stat"}, {true, false})).err,
            usage_error("unexpected argument '--stat' found", "--start"));
}

TEST(CommandLine, JaroSimilarity) {
  struct Case {
    std::string_view a, b;
    double want;
  };
  // "dixon" and "dicksonx" have a window of 3, which leaves the x unmatched: 4 matches give (4/5 +
  // 4/8 + 1) / 3 = 0.766667. "stp" against "start" stays below the 0.7 that a tip needs, while
  // against "stop" it passes.
  constexpr Case cases[] = {
      {"martha", "marhta", 0.944444},
      {"dixon", "dicksonx", 0.766667},
      {"stat", "start", 0.933333},
      {"stp", "stop", 0.916667},
      {"stp", "start", 0.688889},
      {"abc", "abc", 1.0},
      {"abc", "xyz", 0.0},
      {"", "start", 0.0},
      {"", "", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    // The expected values are rounded to six decimals, hence the tolerance; the second check swaps
    // the arguments, which must not change the score.
    EXPECT_NEAR(jaro_similarity(c.a, c.b), c.want, 1e-5);
    EXPECT_NEAR(jaro_similarity(c.b, c.a), c.want, 1e-5);
  }
}

}  // namespace
}  // namespace jorv_biz
