// The error type of the supervisor SDK layer: one message, already in its final wording.
#pragma once

#include <string>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace jorv_proc_sdk {

struct Error {
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

// Lets Result<T>::value() throw; reaching it is a bug.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace jorv_proc_sdk
