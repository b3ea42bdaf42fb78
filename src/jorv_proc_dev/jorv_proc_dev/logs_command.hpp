// `jorv_proc_dev logs [ACTION…] [-n N] [-f]`: the ends of the actions' logs, each line after
// its action's name, and what is added to them afterwards.
//   LogsPrinter printer(sources, {.lines = 10, .follow = true}, stdout);
//   printer.print_tails();
//   while (!interrupted) { printer.poll(); wait_a_little(); }
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "jorv_proc_sdk/records.hpp"
#include "posix/fd.hpp"

namespace jorv_proc_dev {

// One action's log: `path` is written, `path.1`, `path.2`, … are its older files.
struct LogSource {
  std::string name;
  std::string path;
};

// The logs of the actions named in `asked` (of every action, each once, when empty), as the
// supervisor's status tells them; else the line that names an unknown action.
std::variant<std::vector<LogSource>, std::string> log_sources(
    const std::vector<jorv_proc_sdk::ServiceDetail>& services, const std::vector<std::string>& asked);

struct LogsLook {
  std::uint64_t lines = 10;
  // Lines left unfinished wait for their end rather than being shown at the end of a tail.
  bool follow = false;
  // Colour codes (ESC[…m) passed on, else dropped; other controls are escaped either way.
  bool colour = false;
};

// The line as shown after `prefix`, with its line feed.
std::string show_log_line(std::string_view prefix, std::string_view line, bool colour);

// Reads the logs and writes their lines to `out`; never writes to a log.
class LogsPrinter {
 public:
  LogsPrinter(const std::vector<LogSource>& sources, LogsLook look, std::FILE* out);

  // The last `look.lines` lines of each log in turn, from its older files as far as needed.
  void print_tails();
  // What was added to each log since, across rotations, in whole lines (a line alone longer
  // than the bound is shown in pieces).
  void poll();
  // Shows what is left of unfinished lines.
  void finish();

 private:
  struct Followed {
    LogSource source;
    std::string prefix;
    posix::Fd fd;
    ino_t inode = 0;
    dev_t device = 0;
    std::string pending;  // the line begun and not yet ended
  };

  void print_tail(Followed& f);
  bool open_current(Followed& f);
  // Reads `fd` from where it stands to its end (or `budget` bytes) into `f`'s lines.
  void drain(Followed& f, int fd, std::uint64_t budget);
  void take(Followed& f, std::string_view bytes);
  void emit(Followed& f, std::string_view line);

  std::vector<Followed> followed_;
  LogsLook look_;
  std::FILE* out_;
};

}  // namespace jorv_proc_dev
