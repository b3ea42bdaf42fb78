// The program's entry point: parse, choose the mode, run it, report.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "jorv_biz/backend_mode.hpp"
#include "jorv_biz/command_line.hpp"
#include "jorv_biz/error.hpp"
#include "jorv_biz/runtime.hpp"
#include "jorv_biz/socket_paths.hpp"
#include "jorv_biz/start_mode.hpp"
#include "jorv_biz/stop_mode.hpp"

namespace {

void print(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

bool styling_for(int fd) {
  using jorv_biz::process_env;
  // isatty returns 1 for a terminal and 0 otherwise, also on error, so a pipe, a file or a closed
  // descriptor counts as no terminal.
  return jorv_proc_sdk::use_styling(process_env("NO_COLOR"), process_env("CLICOLOR_FORCE"),
                                    process_env("CLICOLOR"), process_env("TERM"), ::isatty(fd) == 1);
}

int run(int argc, char** argv) {
  const std::vector<std::string> words(argv, argv + argc);
  auto parsed = jorv_biz::parse_command_line(
      words, jorv_biz::Styling{styling_for(STDOUT_FILENO), styling_for(STDERR_FILENO)});
  if (const auto* exit = std::get_if<jorv_biz::ParseExit>(&parsed)) {
    print(stdout, exit->out);
    print(stderr, exit->err);
    return exit->status;
  }
  // The ParseExit case has returned above. Were neither alternative held, get would throw and main
  // would report an internal error.
  const auto args = std::get<jorv_biz::Args>(parsed);

  // Start is tested first, so it would win if both flags were set; with neither set the backend
  // runs. The mode is only chosen here and starts inside run_mode.
  const auto mode = args.start  ? jorv_biz::run_start_mode
                    : args.stop ? jorv_biz::run_stop_mode
                                : jorv_biz::run_backend_mode;
  const auto result = jorv_biz::run_mode(mode);
  if (!result) {
    print(stderr, jorv_biz::render(result.error()));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    // After the report control falls through to status 1, the same status as a mode that returns
    // an error.
    print(stderr, jorv_biz::render(jorv_biz::internal_error(std::current_exception())));
  }
  return 1;
}
