// The fatal stop: for conditions the program cannot go on from, on any thread.
#pragma once

#include <string_view>

// Boost's form of the caller's place: it wraps std::source_location where the library has one,
// and the compiler's built-ins where it does not (clang 14 with libstdc++ 12, the fuzz build).
#include <boost/assert/source_location.hpp>

namespace jorv_biz {

// Writes "thread '{name}' panicked at {file}:{line}:{column}:\n{message}\n" to standard
// error in one write, then calls std::abort(). The main thread is named "main"; other
// threads go by their system thread name.
[[noreturn]] void fatal(std::string_view message,
                        boost::source_location where = BOOST_CURRENT_LOCATION);

}  // namespace jorv_biz
