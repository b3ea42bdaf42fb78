// The fatal stop: for conditions the program cannot go on from, on any thread.
#pragma once

#include <source_location>
#include <string_view>

namespace jorv_biz {

// Writes "thread '{name}' panicked at {file}:{line}:{column}:\n{message}\n" to standard
// error in one write, then calls std::abort(). The main thread is named "main"; other
// threads go by their system thread name.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace jorv_biz
