/*
 * Builds the whole report as one string before any output, hands it to standard error in a single
 * call and aborts, so the report does not depend on the logging setup.
 */
#include "jorv_biz/fatal.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "posix/fd.hpp"

namespace jorv_biz {
namespace {

std::string current_thread_name() {
  // On Linux the main thread's id equals the process id.
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  return name;
}

// The compiler records absolute paths; the report names the file from the source tree.
std::string_view source_file(std::string_view file) {
  const auto pos = file.rfind("/src/");
  // "/build/src/a/b.cpp" becomes "src/a/b.cpp": the last "/src/" counts, and pos + 1 drops its
  // leading slash.
  return pos == std::string_view::npos ? file : file.substr(pos + 1);
}

}  // namespace

void fatal(std::string_view message, boost::source_location where) {
  const std::string report =
      fmt::format("thread '{}' panicked at {}:{}:{}:\n{}\n", current_thread_name(),
                  source_file(where.file_name()), where.line(), where.column(), message);
  std::string_view unwritten = report;
  posix::write_all(STDERR_FILENO, unwritten);
  std::abort();
}

}  // namespace jorv_biz
