/*
 * Checks the styling decision as a table of raw variable values, where a row covers one rule or a
 * clash between two.
 */
#include "jorv_proc_sdk/environment.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jorv_proc_sdk {
namespace {

TEST(Environment, DecidesStyling) {
  using Env = std::optional<std::string>;
  struct Case {
    std::string name;
    // Rows are filled by position, so the order of these members has to match the columns of the
    // table.
    Env no_color, clicolor_force, clicolor, term;
    bool tty, want;
  };
  // Differs from the "" in some rows: "" leaves NO_COLOR without effect, yet makes CLICOLOR_FORCE
  // force.
  const Env unset;
  const std::vector<Case> cases = {
      {"terminal", unset, unset, unset, "xterm", true, true},
      {"terminal without TERM", unset, unset, unset, unset, true, true},
      {"pipe", unset, unset, unset, "xterm", false, false},
      {"dumb terminal", unset, unset, unset, "dumb", true, false},
      {"NO_COLOR wins over force", "1", "1", unset, "xterm", true, false},
      {"empty NO_COLOR is unset", "", unset, unset, "xterm", true, true},
      {"force into a pipe", unset, "1", unset, unset, false, true},
      {"force on a dumb terminal", unset, "yes", unset, "dumb", false, true},
      {"force 0 is no force", unset, "0", unset, "xterm", false, false},
      {"empty force forces", unset, "", unset, unset, false, true},
      {"CLICOLOR 0", unset, unset, "0", "xterm", true, false},
      {"CLICOLOR 1 still needs a terminal", unset, unset, "1", "xterm", false, false},
      {"force beats CLICOLOR 0", unset, "1", "0", unset, false, true},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure message, since the rows share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(use_styling(c.no_color, c.clicolor_force, c.clicolor, c.term, c.tty), c.want);
  }
}

}  // namespace
}  // namespace jorv_proc_sdk
