// The supervisor's error type: why it, or one of its actions, cannot start.
#pragma once

#include <string>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace jorv_proc_dev {

// Why the supervisor, or one of its actions, cannot start: one line for the log.
struct SetupError {
  std::string message;
};

[[noreturn]] void throw_exception_from_error(const SetupError& e, const boost::source_location& loc);

template <class T>
using Setup = boost::system::result<T, SetupError>;

}  // namespace jorv_proc_dev
